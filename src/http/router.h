// The HTTP router of the console: routes with path parameters, route groups,
// global middlewares, a no-route handler, and the per-request `Context` that
// handlers read the request from and write the answer into.
//
// Matching rules:
//  - a path is split at "/"; a segment written ":name" matches exactly one
//    non-empty segment and binds it by that name;
//  - a fixed segment takes precedence over a parameter at the same place
//    ("/api/models/custom/list" beats "/api/models/:id"); when the fixed
//    branch has no route further down, the parameter branch is tried;
//  - a path that differs from a route of the same method only by a trailing
//    slash is redirected to that route: 301 for GET, 307 otherwise (the query
//    string is kept);
//  - a known path with an unregistered method matches no route.
// Every request runs the global middlewares first, then the matched handler,
// the redirect, or the no-route handler: paths under "/api/" and "/ws" get
// 404 {"code":404,"message":"not found"}; other paths go to the fallback set
// with SetFallback (the front-end), or a plain-text 404 when none is set.
//
// Handlers are plain synchronous functions. They run on a pool thread of the
// application's io_context, concurrently with each other, and must stay short
// (no sleeping, no waiting on other tasks).
//
// Thread-safety: register routes, middlewares and the fallback before the
// server starts; afterwards the router is read-only and Serve may be called
// from any number of threads.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace telvaro::http {

// A connection taken over by a handler (WebSocket upgrade); defined in
// http/upgrade.h, which carries the Beast types.
struct UpgradedConnection;
using HijackHandler = std::function<void(std::unique_ptr<UpgradedConnection>)>;

using Header = std::pair<std::string, std::string>;

// The parsed request, filled by the server (or by a test).
struct Request {
  std::string method;     // "GET", "POST", ... as sent (case-sensitive)
  std::string raw_path;   // path of the target as sent, percent-encoded
  std::string path;       // raw_path percent-decoded; what routes match
  std::string raw_query;  // after "?", without it; "" when absent
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string body;
  std::string remote_ip;        // peer address without port
  bool websocket_upgrade = false;  // "Connection: upgrade" + "Upgrade: websocket" on a GET
};

// The answer being built. Nothing is sent until the chain has finished.
struct Response {
  int status = 200;
  std::vector<Header> headers;  // besides Content-Type/Content-Length
  std::string content_type;     // empty: no Content-Type header
  std::string body;
  bool written = false;  // a handler chose status/body (JSON, Data, Status...)
};

// A registered route: its method and its path pattern as registered
// ("/api/devices/:id"). Metrics and the API document name routes by these.
struct Route {
  std::string method;
  std::string pattern;
};

class Context;
// A handler or middleware. Middlewares call c.Next() to run the rest of the
// chain, or c.Abort...() to stop it.
using Handler = std::function<void(Context&)>;

class Context {
 public:
  explicit Context(Request req) : req_(std::move(req)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  const Request& Req() const { return req_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& Body() const { return req_.body; }
  // Replaces the path seen by later handlers (the front-end fallback serves
  // "/" for client-side routes).
  void SetPath(std::string path) { req_.path = std::move(path); }

  // The route the request matched, or null (no route, a trailing-slash
  // redirect, the front-end fallback). Valid for the router's life.
  const Route* MatchedRoute() const { return route_; }
  // A path parameter bound by ":name"; "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  // First value of a query parameter, percent-decoded ("+" is a blank).
  std::optional<std::string> GetQuery(std::string_view name) const;
  std::string Query(std::string_view name) const { return GetQuery(name).value_or(""); }
  std::string QueryOr(std::string_view name, std::string_view def) const;
  // All query parameters in order, decoded.
  const std::vector<Header>& QueryParams() const;
  // First value of a request header, name compared case-insensitively; "" when absent.
  std::string GetHeader(std::string_view name) const;
  // The client address: the first entry of X-Forwarded-For when every entry
  // of it is an IP address, else X-Real-IP when it is one, else the peer.
  std::string ClientIP() const;
  bool IsWebSocketUpgrade() const { return req_.websocket_upgrade; }

  // ---- response ----
  // Writes `j` as the body with status `status` and the JSON content type;
  // '<', '>' and '&' in strings are escaped. A value that cannot be encoded
  // (a non-finite number) turns the answer into 500 with an empty body and
  // an attached error.
  void JSON(int status, const util::Json& j);
  void Data(int status, std::string_view content_type, std::string body);
  void Status(int status);
  void SetHeader(std::string_view name, std::string_view value);
  // Location header plus status (3xx), empty body.
  void Redirect(int status, std::string_view location);
  const Response& Resp() const { return resp_; }
  Response& MutableResp() { return resp_; }
  int StatusCode() const { return resp_.status; }
  bool Written() const { return resp_.written; }

  // ---- chain ----
  void Next();
  void Abort();
  void AbortWithStatus(int status);
  bool IsAborted() const;

  // Attaches an error text to the request; the request log reports it.
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Takes the connection over once the chain has finished: the server sends
  // no answer and hands the stream and the request to `h` instead. Only
  // meaningful for a WebSocket upgrade request; the status reads 101 for the
  // request log.
  void Hijack(HijackHandler h);
  HijackHandler TakeHijack() { return std::move(hijack_); }
  bool Hijacked() const { return static_cast<bool>(hijack_); }

 private:
  friend class Router;

  Request req_;
  Response resp_;
  std::vector<Header> params_;
  const Route* route_ = nullptr;
  mutable std::optional<std::vector<Header>> query_;  // parsed on first use
  std::vector<std::string> errors_;
  HijackHandler hijack_;

  // The chain being run: global middlewares followed by one final handler.
  const std::vector<Handler>* globals_ = nullptr;
  const Handler* final_ = nullptr;
  std::size_t index_ = 0;  // next handler to run; past the end when aborted
};

class Router;

// The body a route takes unless it was registered with its own limit, and
// the limit of requests that match no route.
inline constexpr std::size_t kDefaultBodyLimit = 1u << 20;

// How the server treats a route's requests.
struct RouteOptions {
  // The largest body the route takes (0: kDefaultBodyLimit); the server
  // refuses a larger one with 413.
  std::size_t body_limit = 0;
  // The handler may work for seconds (bulk writes, whole-configuration
  // imports and exports): the server runs it on a thread of its own, one
  // request at a time, never on the pool that answers everything else.
  bool long_running = false;
};

// Routes registered under a common prefix ("/api").
class RouteGroup {
 public:
  RouteGroup(Router& r, std::string prefix) : router_(&r), prefix_(std::move(prefix)) {}
  void Handle(std::string_view method, std::string_view path, Handler h, RouteOptions opts = {});
  void GET(std::string_view path, Handler h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { Handle("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { Handle("DELETE", path, std::move(h)); }
  RouteGroup Group(std::string_view prefix) const;

 private:
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  // In debug mode every registered route is printed to standard output.
  explicit Router(bool debug = false);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a global middleware; they run in the order added.
  void Use(Handler mw);
  // Registers a route. `path` starts with "/". Registering the same method and
  // path twice, or two parameter names at one place, is a programming error
  // and aborts. `opts` says how the server treats its requests.
  void Handle(std::string_view method, std::string_view path, Handler h, RouteOptions opts = {});
  void GET(std::string_view path, Handler h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { Handle("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { Handle("DELETE", path, std::move(h)); }
  RouteGroup Group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }

  // The handler for paths outside "/api/" and "/ws" that match no route.
  void SetFallback(Handler h) { fallback_ = std::move(h); }

  // Runs the global middlewares and the request's handler on `c`.
  void Serve(Context& c) const;
  // The body limit of the route that `method` and the decoded `path` match;
  // kDefaultBodyLimit when none does.
  std::size_t BodyLimit(std::string_view method, std::string_view path) const;
  // Whether the route that `method` and the decoded `path` match is long
  // running (false when none matches).
  bool LongRunning(std::string_view method, std::string_view path) const;

  // Every registered route, in the order registered.
  const std::deque<Route>& Routes() const { return routes_; }

 private:
  struct Node;
  struct Match;
  bool Lookup(std::string_view method, std::string_view path, Match& m) const;
  static const Node* MatchNode(const Node* n, const std::vector<std::string_view>& segs, std::size_t i,
                                  std::vector<Header>& params);

  bool debug_;
  std::vector<Handler> globals_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // one per method
  Handler fallback_;
  Handler no_route_;
  std::deque<Route> routes_;  // stable addresses: nodes and contexts point into it
};

// Percent-decoding of a path ("+" kept) or of a query component ("+" is a
// blank). nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace telvaro::http

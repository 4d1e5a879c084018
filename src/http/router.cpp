/*
 * Matches requests to handlers and runs them behind the global middlewares. Handle builds one tree
 * of path segments per method, and Lookup walks it through MatchNode, collecting parameters. Serve
 * picks the final handler (the route, a trailing-slash redirect or the not-found answer), hands it
 * to the Context and starts the chain with Next. Handlers then fill the Context's response, and
 * Abort keeps the rest of the chain from starting. RouteGroup only joins prefixes before
 * registering on the same router.
 */
#include "http/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace telvaro::http {

namespace {

// Far above any chain length, so once index_ holds it the loop in Next ends and IsAborted reports
// true.
constexpr std::size_t kAborted = std::numeric_limits<std::size_t>::max() / 2;
constexpr const char* kJSONType = "application/json; charset=utf-8";

int HexVal(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes in one pass, so decoded characters are not decoded again: "%2F" gives 2 × 16 + 15 = 47,
// a "/", and "%252F" gives "%2F". A bad escape fails the whole string instead of being kept as
// text.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '%') {
      if (i + 2 >= s.size()) return std::nullopt;  // fewer than two characters follow
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (ch == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // inet_pton needs a terminated string, which a view does not promise. The buffer has the size of
  // an IPv6 address, so it fits both families.
  std::string text(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {}. The path starts with "/".
std::vector<std::string_view> SplitPath(std::string_view path) {
  // The segments are views into the caller's path, so that string must outlive them.
  std::vector<std::string_view> segs;
  if (path.size() <= 1) return segs;
  path.remove_prefix(1);
  while (true) {
    auto pos = path.find('/');
    if (pos == std::string_view::npos) {
      segs.push_back(path);
      break;
    }
    segs.push_back(path.substr(0, pos));
    path.remove_prefix(pos + 1);
  }
  return segs;
}

// Ends the process: a bad route is a mistake in the program, not in a request. The lengths are
// printed explicitly because the views need not be terminated.
[[noreturn]] void RouteBug(const char* what, std::string_view method, std::string_view path) {
  std::fprintf(stderr, "router: %s: %.*s %.*s\n", what, static_cast<int>(method.size()), method.data(),
               static_cast<int>(path.size()), path.data());
  std::abort();
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// ---------------------------------------------------------------- Context

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

// Parses on the first call and keeps the result in query_ for later ones. Order and duplicates are
// kept: "a=1&b&&a=2" gives a=1, b with an empty value, and a=2.
const std::vector<Header>& Context::QueryParams() const {
  if (!query_) {
    query_.emplace();
    std::string_view q = req_.raw_query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (pair.empty()) continue;
      // The pair is split before decoding, so an encoded "&" or "=" inside a value does not cut
      // it.
      auto eq = pair.find('=');
      auto key = QueryUnescape(pair.substr(0, eq));
      auto val = eq == std::string_view::npos ? std::optional<std::string>("") : QueryUnescape(pair.substr(eq + 1));
      if (!key || !val) continue;  // a malformed pair is skipped, the rest still count
      query_->emplace_back(std::move(*key), std::move(*val));
    }
  }
  return *query_;
}

// Returns the first of several equal names; nullopt means absent, while "name=" gives an empty
// string.
std::optional<std::string> Context::GetQuery(std::string_view name) const {
  for (const auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Context::QueryOr(std::string_view name, std::string_view def) const {
  auto v = GetQuery(name);
  // The default stands in only for an absent or malformed parameter; one sent with an empty value
  // stays empty.
  return v ? *v : std::string(def);
}

std::string Context::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : req_.headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string Context::ClientIP() const {
  // X-Forwarded-For: every entry must be an address, the first one is the client.
  std::string xff = GetHeader("X-Forwarded-For");
  if (!xff.empty()) {
    std::vector<std::string_view> items;
    std::string_view rest = xff;
    while (true) {
      auto pos = rest.find(',');
      items.push_back(Trim(rest.substr(0, pos)));
      if (pos == std::string_view::npos) break;
      rest.remove_prefix(pos + 1);
    }
    // One entry that is no address, such as "unknown", discards the whole list, and X-Real-IP and
    // then remote_ip are tried.
    bool all_ip = true;
    for (auto it : items) {
      if (!IsIP(it)) {
        all_ip = false;
        break;
      }
    }
    if (all_ip) return std::string(items.front());
  }
  // Trim returns a view into the temporary header string, which lives only to the end of this
  // statement, so the copy has to be made here.
  std::string real = std::string(Trim(GetHeader("X-Real-IP")));
  if (IsIP(real)) return real;
  return req_.remote_ip;
}

void Context::JSON(int status, const util::Json& j) {
  // Encoding comes before the response is touched. On failure the client gets an empty 500, and
  // the attached error makes RequestLogger log the request at error level.
  auto text = util::Encode(j, /*html_escape=*/true);
  if (!text.ok()) {
    resp_.status = 500;
    resp_.content_type.clear();
    resp_.body.clear();
    resp_.written = true;
    AddError("JSON编码失败: " + text.error().message());
    return;
  }
  Data(status, kJSONType, std::move(*text));
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  resp_.status = status;
  resp_.content_type = std::string(content_type);
  resp_.body = std::move(body);
  resp_.written = true;
}

// Leaves body and content type as they are, so anything a handler set earlier is still sent with
// the new status.
void Context::Status(int status) {
  resp_.status = status;
  resp_.written = true;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : resp_.headers) {
    if (EqualFold(k, name)) {
      v = std::string(value);
      return;
    }
  }
  resp_.headers.emplace_back(std::string(name), std::string(value));
}

void Context::Redirect(int status, std::string_view location) {
  SetHeader("Location", location);
  resp_.status = status;
  resp_.content_type.clear();
  resp_.body.clear();
  resp_.written = true;
}

// Runs the rest of the chain; with three middlewares n is 4 and index 3 is the final handler.
// index_ moves on before the call, so a nested Next continues with the following handler and the
// outer loop finds nothing left. A middleware that returns without calling Next does not stop the
// chain; only Abort does.
void Context::Next() {
  const std::size_t n = globals_->size() + 1;
  while (index_ < n) {
    std::size_t i = index_++;
    if (i < globals_->size()) {
      (*globals_)[i](*this);
    } else {
      (*final_)(*this);
    }
  }
}

void Context::Abort() { index_ = kAborted; }

void Context::AbortWithStatus(int status) {
  Status(status);
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAborted; }

// Only stores the handler and marks the response as 101, so the takeover can still be withdrawn,
// as AnswerCrash does through TakeHijack.
void Context::Hijack(HijackHandler h) {
  hijack_ = std::move(h);
  resp_.status = 101;
  resp_.written = true;
}

// ---------------------------------------------------------------- Router

struct Router::Node {
  // std::less<> allows lookups by string_view, so matching a segment needs no temporary string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  // One parameter child per node, so routes that share a position must also share the parameter's
  // name.
  std::unique_ptr<Node> param;
  std::string param_name;  // of `param`
  Handler handler;
  std::size_t body_limit = kDefaultBodyLimit;
  bool long_running = false;
  const Route* route = nullptr;  // set with handler
};

struct Router::Match {
  const Handler* handler = nullptr;
  std::size_t body_limit = kDefaultBodyLimit;
  bool long_running = false;
  const Route* route = nullptr;
  std::vector<Header> params;
};

Router::Router(bool debug) : debug_(debug) {
  // The lambda holds `this`, so the router must stay at its address. fallback_ is read per request
  // and may therefore be set after construction.
  no_route_ = [this](Context& c) {
    const std::string& p = c.Path();
    // API and socket paths get a JSON 404, so the fallback does not answer a mistyped API call.
    if (p.starts_with("/api/") || p == "/ws") {
      util::Json j = util::Json::object();
      j["code"] = 404;
      j["message"] = "not found";
      c.JSON(404, j);
    } else if (fallback_) {
      fallback_(c);
    } else {
      c.Data(404, "text/plain; charset=utf-8", "404 page not found");
    }
  };
}

// Defaulted here because destroying the trees needs the complete Node type.
Router::~Router() = default;

void Router::Use(Handler mw) { globals_.push_back(std::move(mw)); }

void Router::Handle(std::string_view method, std::string_view path, Handler h, RouteOptions opts) {
  if (path.empty() || path.front() != '/') RouteBug("path must start with /", method, path);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (auto seg : SplitPath(path)) {
    // A lone ":" has no name and is treated as a fixed segment.
    if (seg.size() > 1 && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(name);
      } else if (n->param_name != name) {
        RouteBug("conflicting parameter names", method, path);
      }
      n = n->param.get();
    } else {
      auto& child = n->fixed[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->handler) RouteBug("route registered twice", method, path);
  n->handler = std::move(h);
  // Zero means not given and keeps the node's default limit.
  if (opts.body_limit != 0) n->body_limit = opts.body_limit;
  n->long_running = opts.long_running;
  // The node keeps a pointer to this entry, so routes_ must not move its elements when it grows.
  n->route = &routes_.emplace_back(Route{std::string(method), std::string(path)});
  if (debug_) {
    std::printf("[路由] %-7.*s %.*s\n", static_cast<int>(method.size()), method.data(),
                static_cast<int>(path.size()), path.data());
    std::fflush(stdout);
  }
}

// Tries the fixed child first and falls back to the parameter. With routes /a/b/c and /a/:x/d, the
// path /a/b/d enters "b", finds no "d" there, returns and matches with x = "b". A failed call
// leaves params as it found them.
const Router::Node* Router::MatchNode(const Node* n, const std::vector<std::string_view>& segs, std::size_t i,
                                      std::vector<Header>& params) {
  // A node that is only a step towards longer routes has no handler and does not match.
  if (i == segs.size()) return n->handler ? n : nullptr;
  auto it = n->fixed.find(segs[i]);
  if (it != n->fixed.end()) {
    if (const Node* h = MatchNode(it->second.get(), segs, i + 1, params)) return h;
  }
  // An empty segment does not fill a parameter, so "/a/" does not match "/a/:x" and is left to the
  // redirect in Serve.
  if (n->param && !segs[i].empty()) {
    params.emplace_back(n->param_name, std::string(segs[i]));
    if (const Node* h = MatchNode(n->param.get(), segs, i + 1, params)) return h;
    params.pop_back();
  }
  return nullptr;
}

bool Router::Lookup(std::string_view method, std::string_view path, Match& m) const {
  auto it = trees_.find(method);
  if (it == trees_.end() || path.empty() || path.front() != '/') return false;
  m.params.clear();
  const Node* n = MatchNode(it->second.get(), SplitPath(path), 0, m.params);
  if (n == nullptr) return false;
  // Points into the tree, so the match is usable only while the router lives.
  m.handler = &n->handler;
  m.body_limit = n->body_limit;
  m.long_running = n->long_running;
  m.route = n->route;
  return true;
}

std::size_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  Match m;
  // A request without a route gets the default limit, so its body is bounded too.
  return Lookup(method, path, m) ? m.body_limit : kDefaultBodyLimit;
}

bool Router::LongRunning(std::string_view method, std::string_view path) const {
  Match m;
  return Lookup(method, path, m) && m.long_running;
}

void Router::Serve(Context& c) const {
  Match m;
  // Declared at this level because final_ may point to it while Next runs; it must not move into
  // the block below.
  Handler redirect;
  const Handler* final_handler = &no_route_;
  const std::string& path = c.req_.path;
  const std::string& method = c.req_.method;
  if (Lookup(method, path, m)) {
    c.params_ = std::move(m.params);
    c.route_ = m.route;
    final_handler = m.handler;
  } else if (path != "/" && !path.empty()) {
    // Trailing-slash redirect, computed on the path as sent so that the
    // Location keeps its encoding.
    const std::string& raw = c.req_.raw_path;
    std::string alt, location;
    // The raw path must end in a slash as well: if it was sent as "%2F", cutting one character
    // would break the escape, so alt stays empty and nothing is redirected.
    if (path.back() == '/' && !raw.empty() && raw.back() == '/') {
      alt = path.substr(0, path.size() - 1);
      location = raw.substr(0, raw.size() - 1);
    } else if (path.back() != '/') {
      alt = path + "/";
      location = raw + "/";
    }
    Match m2;
    if (!alt.empty() && Lookup(method, alt, m2)) {
      if (!c.req_.raw_query.empty()) location += "?" + c.req_.raw_query;
      // Clients may turn a redirected POST into a GET after a 301; 307 makes them repeat the
      // method and body.
      int code = method == "GET" ? 301 : 307;
      redirect = [code, location](Context& ctx) { ctx.Redirect(code, location); };
      final_handler = &redirect;
    }
  }
  // The middlewares run for unmatched requests too, so 404s and redirects are logged and carry
  // CORS headers, and a pre-flight needs no route of its own.
  c.globals_ = &globals_;
  c.final_ = final_handler;
  c.index_ = 0;
  c.Next();
}

// ---------------------------------------------------------------- RouteGroup

namespace {

// Puts exactly one slash at the seam: "/api/" with "x" or "/x" gives "/api/x". An empty path
// returns the prefix unchanged, while "/" gives "/api/", which is a different route from "/api".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler h, RouteOptions opts) {
  router_->Handle(method, JoinPath(prefix_, path), std::move(h), opts);
}

// The new group carries the full joined prefix, so groups can nest to any depth and the parent
// need not outlive them.
RouteGroup RouteGroup::Group(std::string_view prefix) const { return RouteGroup(*router_, JoinPath(prefix_, prefix)); }

}  // namespace telvaro::http

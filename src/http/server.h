// The console's HTTP/1.1 server: accepts connections on all interfaces and
// answers every request through one Router.
//
// Runtime: the server runs on the application's io_context; whoever owns the
// io_context runs it on its thread pool. Each connection is a session on its
// own strand: requests of one connection are answered in order
// (keep-alive), different connections concurrently. Route handlers run
// synchronously on the pool thread that read the request, except long
// requests: those of routes registered as long running (RouteOptions) and
// those with a large body (above kDefaultBodyLimit, which only routes
// registered with a larger limit take). They run one at a time, in arrival
// order, on one thread the server keeps for them, so that bulk writes and
// whole-configuration imports never hold a pool thread and short requests,
// device ticks and pushes go on meanwhile. At most 8 wait behind the one
// being handled; one more is answered 503 {"code":503,"message":"服务繁忙，
// 请稍后再试"} and its connection closed.
//
// Limits per connection:
//  - a request (header and body) must arrive within `read_timeout` of the
//    previous answer, so idle keep-alive connections are dropped after it;
//    writing one answer has the same limit;
//  - a body above the route's limit (Router::BodyLimit, at most
//    `body_limit`) is refused with 413 and the connection is closed: when
//    Content-Length announces it, before any of the body is read; a chunked
//    body as soon as it passes the limit.
//
// WebSocket: a handler may take over an upgrade request's connection with
// Context::Hijack; the server then hands the stream and request over (see
// http/upgrade.h) and forgets the connection.
//
// Thread-safety: Start, Port and Shutdown may be called from any thread, but
// Shutdown blocks and must not run on a thread of the io_context's pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/result.h"

namespace boost::asio { class io_context; }

namespace telvaro::http {

class Router;
namespace detail { class ServerCore; }

struct ServerOptions {
  uint16_t port = 8080;  // 0: any free port (see HttpServer::Port)
  std::size_t body_limit = 64u << 20;  // bytes; the ceiling of every route's own limit
  std::chrono::milliseconds read_timeout{60'000};
};

class HttpServer {
 public:
  // `ioc` must outlive the server and every connection it accepted; the
  // router is shared so that connections still finishing after the server
  // object is gone keep it alive.
  HttpServer(boost::asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions opts);
  // Stops accepting and closes every connection at once (no waiting).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds all interfaces at the port and starts accepting. Fails when the
  // port cannot be opened (for example it is in use). Call once.
  Status Start();
  // The bound port (the chosen one when the options said 0); 0 before Start.
  uint16_t Port() const;

  // Graceful stop: stops accepting, closes idle connections, lets requests
  // in progress finish (their connections close after the answer), and waits
  // until every connection is gone or `limit` has passed. When the limit
  // passes first, the remaining connections are closed and an error is
  // returned. Later calls return at once.
  Status Shutdown(std::chrono::milliseconds limit);

  // Number of open connections (hijacked ones no longer count).
  std::size_t Connections() const;

 private:
  std::shared_ptr<detail::ServerCore> impl_;
};

}  // namespace telvaro::http

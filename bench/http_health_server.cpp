// Load target for wrk: the console's HTTP server with the production router
// (request log, recovery, CORS, envelope) answering GET /api/health, and, on
// a second port, the same server with a bare router answering a fixed text
// at /plain as the in-run reference for the cost of the middlewares and the
// envelope.
//
//   http_health_server [threads]
// prints "health_port=<p> plain_port=<q>" and serves until SIGINT/SIGTERM.
// bench/http_health_wrk.sh drives it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "http/router.h"
#include "api/routes.h"
#include "http/server.h"

int main(int argc, char** argv) {
  using namespace telvaro::http;
  using telvaro::api::SetupRouter;
  int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  if (threads < 1) threads = 1;

  boost::asio::io_context ioc;
  auto full = SetupRouter(false, {});
  auto plain = std::make_shared<Router>(false);
  plain->GET("/plain", [](Context& c) { c.Data(200, "text/plain; charset=utf-8", "ok"); });

  HttpServer health_srv(ioc, full, ServerOptions{.port = 0});
  HttpServer plain_srv(ioc, plain, ServerOptions{.port = 0});
  for (auto* s : {&health_srv, &plain_srv}) {
    auto st = s->Start();
    if (!st.ok()) {
      std::fprintf(stderr, "start failed: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  std::printf("health_port=%u plain_port=%u\n", health_srv.Port(), plain_srv.Port());
  std::fflush(stdout);

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });

  std::promise<void> stop;
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  (void)health_srv.Shutdown(std::chrono::seconds(5));
  (void)plain_srv.Shutdown(std::chrono::seconds(5));
  ioc.stop();
  for (auto& t : pool) t.join();
  return 0;
}

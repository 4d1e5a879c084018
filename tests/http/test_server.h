// A real HttpServer on 127.0.0.1 at a free port, run by two pool threads of
// its own io_context, for the duration of one test.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"

namespace telvaro::http::testing {

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<Router> router, ServerOptions opts = {}) {
    opts.port = 0;
    server_ = std::make_unique<HttpServer>(ioc_, std::move(router), opts);
    auto st = server_->Start();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer() {
    (void)server_->Shutdown(std::chrono::seconds(2));
    server_.reset();
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_->Port(); }
  HttpServer& server() { return *server_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(ioc_);
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
};

}  // namespace telvaro::http::testing

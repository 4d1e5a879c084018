#include "forwarder/modbus/workers.h"

#include <algorithm>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace telvaro::forwarder::modbus {

struct SessionWorkers::Loop {
  // Concurrency hint 1: the loop is run by one thread, so it never wakes
  // another one (posts from other threads still lock).
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      boost::asio::make_work_guard(io)};
  std::thread thread;
};

SessionWorkers::SessionWorkers(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    Loop* l = loop.get();
    l->thread = std::thread([l] { l->io.run(); });
    loops_.push_back(std::move(loop));
  }
}

SessionWorkers::~SessionWorkers() {
  for (auto& l : loops_) {
    l->guard.reset();
    l->io.stop();
  }
  for (auto& l : loops_) l->thread.join();
}

boost::asio::io_context& SessionWorkers::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

}  // namespace telvaro::forwarder::modbus

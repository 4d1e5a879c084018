// Event loops for Modbus client connections: a fixed set of threads, each
// running its own io_context alone, with connections spread over them in
// turn.
//
// Why not the shared pool: a request/answer exchange on one connection is a
// chain of short steps, and on a multi-thread io_context every readiness
// event wakes a second thread to take over the event loop (a futex wake and a
// context switch per request, about a quarter of a request's time on
// loopback). A loop run by exactly one thread never hands off, and with one
// loop per core many connections still use every core.
//
// Thread-safety: Next may be called from any thread. The destructor stops
// the loops and joins their threads; every server using them must have
// stopped first.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace telvaro::forwarder::modbus {

class SessionWorkers {
 public:
  // `threads` loops (at least 1), started at once.
  explicit SessionWorkers(std::size_t threads);
  ~SessionWorkers();
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;

  // The loop for the next connection (round robin).
  boost::asio::io_context& Next();
  std::size_t Size() const { return loops_.size(); }

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace telvaro::forwarder::modbus

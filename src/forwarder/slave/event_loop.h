// Event loops for protocol connections: a fixed set of threads, each
// running one epoll loop of its own, with connections dealt to them in turn.
//
// Why not the shared io_context, nor an io_context per thread: a master's
// request and its answer are a few short steps, and what costs is what the
// loop does around them. Measured (bench/modbus_server_bench, CPU per
// request), Asio's reactor spends per request a read that finds nothing
// (its edge-triggered registration always tries first), the scheduler's
// locks and operation objects, and on a multi-thread io_context a hand-off
// to a second thread. This loop waits level-triggered, so a ready
// connection costs one epoll_wait (shared by every connection ready at
// once), one read and one write, and nothing is allocated per request. The
// wait has no timeout of its own: a timerfd set to the earliest timer wakes
// it, and is set again only when the earliest timer changes.
//
// What runs on a loop: the Handler of each watched descriptor, timers and
// posted functions, one at a time on the loop's thread, in no promised
// order between kinds. A handler must not block. A handler is never
// destroyed from inside a callback of its loop (one wait's events are
// dispatched one after another, and a later one may be its): unwatch it,
// ignore what it is still told, and let a posted function or a timer drop
// the last reference.
//
// Thread-safety: EventLoops::Next and EventLoop::Post may be called from any
// thread; everything else of an EventLoop only on its own thread (from a
// handler, a timer or a posted function). The destructor stops the threads
// and joins them, then destroys the timers and posted functions not run
// (and what they hold) on the caller's thread; a watched handler is not
// called after that. Every user must have stopped using the loops first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace telvaro::forwarder {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  // What a watched descriptor reports to.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The descriptor has data, or its peer closed (a read tells which), or
    // it failed: hang-ups and errors are reported here even while the
    // descriptor is watched for neither reading nor writing.
    virtual void OnReadable() = 0;
    // The descriptor takes more output.
    virtual void OnWritable() = 0;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread: runs fn on the loop's thread soon.
  void Post(std::function<void()> fn);
  // Whether the caller runs on this loop's thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // ---- the loop's own thread only ----
  // Reports the descriptor's readiness to `h` (not owned; it must stay
  // valid while watched): readable when `read`, writable when `write`,
  // level-triggered. Called again, it changes what is watched; with both
  // false the descriptor stays registered and reports nothing.
  void Watch(int fd, Handler* h, bool read, bool write);
  // Stops reporting the descriptor (call before closing it).
  void Unwatch(int fd);
  // Runs fn once at `when` (or soon after). Cancel before it ran destroys it
  // unrun.
  TimerId At(Clock::time_point when, std::function<void()> fn);
  void Cancel(TimerId id);

 private:
  friend class EventLoops;
  void Run();
  void Stop();
  void Wake();
  void RunPosted();
  // Runs the timers that are due (the timerfd fired).
  void RunTimers();

  // Arms timerfd_ for the earliest timer when that changed.
  void ArmTimerFd();

  int epfd_ = -1;
  int wakefd_ = -1;   // an eventfd: Post and Stop wake the loop with it
  int timerfd_ = -1;  // fires at the earliest timer, so a wait needs no timeout of its own
  Clock::time_point armedFor_ = Clock::time_point::max();
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // postMu_ guards posted_.
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;

  // Loop thread only.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, Clock::time_point> timerAt_;
  TimerId nextTimer_ = 1;
  std::unordered_map<int, Handler*> watched_;
};

// A fixed set of loops, each run by a thread of its own.
class EventLoops {
 public:
  // `threads` loops (at least 1), started at once.
  explicit EventLoops(std::size_t threads);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop for the next connection (round robin).
  EventLoop& Next();
  std::size_t Size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace telvaro::forwarder

// The lifecycle primitives of background tasks: the stop signal a loop
// watches, and the counter of live tasks a host waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace telvaro::runtime {

// A one-way stop flag, optionally derived from a parent: a derived signal
// counts as fired once it or any ancestor fired. Fire is never undone.
// Thread-safe; readers take one atomic load per generation. Tick loops poll it
// when they wake, so firing a parent ends the loops derived from it at their
// next wake-up (at most one tick period later); the engine additionally
// cancels the timers of the instances it stops itself.
class StopSignal {
 public:
  StopSignal() = default;
  explicit StopSignal(std::shared_ptr<const StopSignal> parent) : parent_(std::move(parent)) {}

  static std::shared_ptr<StopSignal> Derive(std::shared_ptr<const StopSignal> parent) {
    return std::make_shared<StopSignal>(std::move(parent));
  }

  void Fire() { fired_.store(true, std::memory_order_release); }
  bool Fired() const {
    for (const StopSignal* s = this; s != nullptr; s = s->parent_.get())
      if (s->fired_.load(std::memory_order_acquire)) return true;
    return false;
  }

 private:
  std::shared_ptr<const StopSignal> parent_;
  std::atomic<bool> fired_{false};
};

// Counts live background tasks (the engine's tick loops, the App's tasks).
// The engine never waits on it; the application host and the tests may, with
// a time limit.
class TaskCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    {
      std::lock_guard lock(mu_);
      --n_;
    }
    cv_.notify_all();
  }
  int64_t Count() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // True when the count reached 0 within `limit`. Never call it on a pool
  // thread that the counted tasks need.
  bool WaitZero(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return n_ <= 0; });
  }

 private:
  // mu_ guards n_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

}  // namespace telvaro::runtime

// The simulated clock: the one source of "now" for the whole simulation.
//
// Simulated time = simAnchor + (monotonic time since anchorWall) × speed.
// The monotonic reading makes simulated time immune to changes of the host's
// wall clock. Elapsed real nanoseconds are converted to double, multiplied by
// the speed and truncated toward zero to whole nanoseconds.
//
// Thread-safety: every method may be called from any thread. `Now` and `Speed`
// are lock-free readers (a sequence lock over the anchor): they never block
// each other, allocate nothing and make one monotonic clock reading. `SetSpeed`
// and `SetTime` serialise among themselves on a mutex and publish a new anchor;
// a reader that overlaps a write simply retries.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "util/timeutil.h"

namespace telvaro::simclock {

// A monotonic time source in nanoseconds (any fixed origin). Tests inject one
// to move real time by hand; production uses std::chrono::steady_clock.
using MonotonicFn = int64_t (*)(void* ctx);

// The fastest speed the clock runs at (a simulated day in under a second).
inline constexpr double kMaxSpeed = 100000;
// The slowest speed an operator may set (a simulated second per 1000 s);
// slower ones would only look like a stopped clock.
inline constexpr double kMinSpeed = 0.001;

class Clock {
 public:
  // Simulated time starts at `initial` and advances at `speed` (a speed not
  // greater than 0, or not finite, is taken as 1.0; one above kMaxSpeed as
  // kMaxSpeed). `mono`/`ctx` replace the steady clock;
  // `ctx` must outlive the clock.
  Clock(util::Time initial, double speed, MonotonicFn mono = nullptr, void* ctx = nullptr);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  util::Time Now() const;
  double Speed() const;

  // Changes the speed without a jump in simulated time; s <= 0 (or NaN or
  // infinite) → 1.0, s > kMaxSpeed → kMaxSpeed. Simulated time saturates at
  // the ends of its range instead of wrapping.
  void SetSpeed(double s);
  // Sets the simulated time to t, keeping the speed.
  void SetTime(util::Time t);
  // Sets the given local time of day on the current simulated date;
  // out-of-range values carry into the neighbouring units (25:00 is 01:00
  // of the next day).
  void SetTimeOfDay(int hour, int minute);

  // Simulated time elapsed since the last anchoring.
  util::Duration ElapsedSim() const;
  // The simulated time the clock was last set to (SetTime, SetTimeOfDay),
  // or its initial time; a speed change does not move it.
  util::Time SetAt() const;

 private:
  struct Anchor {
    int64_t wall;  // monotonic ns
    int64_t sim;   // simulated ns since the epoch
    double speed;
  };
  int64_t mono() const;
  Anchor load() const;  // a consistent copy of the anchor (seqlock read)
  void store(const Anchor& a);  // caller holds write_mu_
  static int64_t scaled(int64_t real_ns, double speed);
  static int64_t plus(int64_t a, int64_t b);  // saturating a + b
  static double normalized(double speed);

  MonotonicFn mono_fn_;
  void* mono_ctx_;

  // write_mu_ serialises writers; readers never take it.
  std::mutex write_mu_;
  // Sequence counter: odd while a writer is between its two increments.
  std::atomic<uint64_t> seq_{0};
  // The anchor, stored field by field as atomics and read under seq_.
  std::atomic<int64_t> anchor_wall_{0};
  std::atomic<int64_t> sim_anchor_{0};
  std::atomic<double> speed_{1.0};
  // Simulated ns since the epoch of the last SetTime (or the initial time).
  std::atomic<int64_t> set_at_{0};
};

}  // namespace telvaro::simclock

#include "simclock/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace telvaro::simclock {

Clock::Clock(util::Time initial, double speed, MonotonicFn mono, void* ctx) : mono_fn_(mono), mono_ctx_(ctx) {
  std::lock_guard lock(write_mu_);
  store({this->mono(), initial.time_since_epoch().count(), normalized(speed)});
  set_at_.store(initial.time_since_epoch().count());
}

int64_t Clock::mono() const {
  if (mono_fn_ != nullptr) return mono_fn_(mono_ctx_);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sequence lock without fences: the writer marks the counter odd, stores the
// fields with release (so a reader that sees a new field also sees the odd
// counter), then marks it even with release. The reader loads the fields with
// acquire (so its second counter read cannot move above them) and retries
// when the counter was odd or changed.
Clock::Anchor Clock::load() const {
  for (;;) {
    const uint64_t s1 = seq_.load(std::memory_order_acquire);
    if (s1 & 1U) continue;  // a writer is mid-update
    Anchor a{anchor_wall_.load(std::memory_order_acquire), sim_anchor_.load(std::memory_order_acquire),
             speed_.load(std::memory_order_acquire)};
    if (seq_.load(std::memory_order_relaxed) == s1) return a;
  }
}

void Clock::store(const Anchor& a) {
  const uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  anchor_wall_.store(a.wall, std::memory_order_release);
  sim_anchor_.store(a.sim, std::memory_order_release);
  speed_.store(a.speed, std::memory_order_release);
  seq_.store(s + 2, std::memory_order_release);
}

int64_t Clock::scaled(int64_t real_ns, double speed) {
  // Beyond ±2^63 ns (about 292 years per anchoring) the result saturates
  // instead of invoking an undefined float-to-integer conversion.
  const double v = static_cast<double>(real_ns) * speed;
  constexpr double kLimit = 9.2233720368547748e18;  // 2^63
  if (!(v < kLimit)) return v != v ? 0 : std::numeric_limits<int64_t>::max();
  if (!(v > -kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncates toward zero
}

int64_t Clock::plus(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

double Clock::normalized(double speed) {
  if (!(speed > 0) || !std::isfinite(speed)) return 1.0;
  return std::min(speed, kMaxSpeed);
}

util::Duration Clock::ElapsedSim() const {
  const Anchor a = load();
  return util::Duration(scaled(mono() - a.wall, a.speed));
}

util::Time Clock::Now() const {
  const Anchor a = load();
  return util::Time(util::Duration(plus(a.sim, scaled(mono() - a.wall, a.speed))));
}

double Clock::Speed() const { return speed_.load(std::memory_order_acquire); }

void Clock::SetSpeed(double s) {
  s = normalized(s);
  std::lock_guard lock(write_mu_);
  const Anchor old = load();
  const int64_t now = mono();
  store({now, plus(old.sim, scaled(now - old.wall, old.speed)), s});
}

void Clock::SetTime(util::Time t) {
  std::lock_guard lock(write_mu_);
  const Anchor old = load();
  store({mono(), t.time_since_epoch().count(), old.speed});
  set_at_.store(t.time_since_epoch().count());
}

util::Time Clock::SetAt() const { return util::Time(util::Duration(set_at_.load())); }

void Clock::SetTimeOfDay(int hour, int minute) {
  const util::LocalTime now = util::ToLocal(Now());
  SetTime(util::FromLocal(now.year, now.month, now.day, hour, minute, 0, 0));
}

}  // namespace telvaro::simclock

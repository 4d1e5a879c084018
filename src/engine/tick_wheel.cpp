#include "engine/tick_wheel.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "runtime/periodic_timer.h"

namespace telvaro::engine {

namespace asio = boost::asio;

struct TickWheel::Slot {
  explicit Slot(asio::io_context& io) : strand(asio::make_strand(io)) {}

  // Keeps the members `keep` approves of; the others leave. Swap-removal:
  // the order of the rest changes, which nothing relies on.
  template <typename Keep>
  void filter(Keep keep) {
    for (std::size_t i = 0; i < members.size();) {
      if (keep(*members[i])) {
        ++i;
        continue;
      }
      std::shared_ptr<Member> m = std::move(members[i]);
      members[i] = std::move(members.back());
      members.pop_back();
      m->OnLeave({});
    }
  }

  void admit(std::shared_ptr<Member> m) {
    if (closed || !m->OnFirst()) return m->OnLeave({});
    members.push_back(std::move(m));
  }
  void pass(Clock::time_point slot) {
    filter([slot](Member& m) { return m.OnSlot(slot); });
  }
  void sweep() {
    sweepPosted.store(false, std::memory_order_release);
    filter([](Member& m) { return !m.Gone(); });
  }
  void close(const boost::system::error_code& ec) {
    closed = true;
    std::vector<std::shared_ptr<Member>> leaving;
    leaving.swap(members);
    for (auto& m : leaving) m->OnLeave(ec);
  }

  Strand strand;
  // Guarded by the wheel's mu_. Weak: the timer's handlers hold the slot.
  std::weak_ptr<runtime::PeriodicTimer> timer;
  bool timerStarted = false;
  std::atomic<bool> sweepPosted{false};
  // Strand-owned.
  std::vector<std::shared_ptr<Member>> members;
  bool closed = false;  // the timer ended: joins leave at once
};

std::size_t TickWheel::SlotsFor(std::chrono::nanoseconds period) {
  const auto n = period / std::chrono::milliseconds(15);
  return static_cast<std::size_t>(std::clamp<decltype(n)>(n, 1, 64));
}

TickWheel::TickWheel(asio::io_context& io, std::chrono::nanoseconds period)
    : io_(io), period_(period), epoch_(Clock::now()) {
  if (period <= std::chrono::nanoseconds::zero()) std::abort();
  const std::size_t n = SlotsFor(period);
  slots_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_shared<Slot>(io));
}

TickWheel::~TickWheel() { Stop(); }

const TickWheel::Strand& TickWheel::StrandOf(std::size_t slot) const { return slots_.at(slot)->strand; }

std::size_t TickWheel::SlotNow() const {
  const auto n = static_cast<int64_t>(slots_.size());
  const int64_t phase = (Clock::now() - epoch_) % period_ / std::chrono::nanoseconds(1);
  // The last slot whose offset (i·period/n) is not after the phase.
  const int64_t i = static_cast<int64_t>(static_cast<__int128>(phase) * n / period_.count());
  return static_cast<std::size_t>(std::clamp<int64_t>(i, 0, n - 1));
}

void TickWheel::Join(std::size_t index, std::shared_ptr<Member> member) {
  const std::shared_ptr<Slot>& slot = slots_.at(index);
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && !slot->timerStarted) {
      slot->timerStarted = true;
      // The slot's grid: the epoch shifted by the slot's share of the period;
      // the first call at the next such point after now.
      const auto offset = std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<__int128>(period_.count()) * static_cast<int64_t>(index) /
                               static_cast<int64_t>(slots_.size())));
      const auto now = Clock::now();
      auto first = epoch_ + offset;
      if (first <= now) first += ((now - first) / period_ + 1) * period_;
      slot->timer = runtime::PeriodicTimer::StartAt(
          slot->strand, period_, first,
          [slot, first, period = period_](std::chrono::nanoseconds late) {
            // The grid point of this call: `late` was taken against it a
            // moment before now, so round to the nearest one.
            const auto since = Clock::now() - late - first;
            slot->pass(first + (since + period / 2) / period * period);
            return true;
          },
          [slot](const boost::system::error_code& ec) {
            slot->close(ec == asio::error::operation_aborted ? boost::system::error_code{} : ec);
          });
    }
    if (stopped_) {
      asio::post(slot->strand, [member = std::move(member)] { member->OnLeave({}); });
      return;
    }
  }
  asio::post(slot->strand, [slot, member = std::move(member)]() mutable { slot->admit(std::move(member)); });
}

void TickWheel::Sweep(std::size_t index) {
  const std::shared_ptr<Slot>& slot = slots_.at(index);
  if (slot->sweepPosted.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(slot->strand, [slot] { slot->sweep(); });
}

void TickWheel::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& slot : slots_)
    if (auto timer = slot->timer.lock()) timer->Stop();
}

}  // namespace telvaro::engine

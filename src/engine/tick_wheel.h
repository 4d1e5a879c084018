// The shared tick scheduler of the running devices. A device does not own a
// timer: it joins one of a fixed number of slots that share one period grid,
// spread evenly over the period, and each slot's single timer ticks all its
// members in one pass. A fleet of 100,000 devices thus costs 64 timer wake-ups
// a period instead of 100,000, and the ticks of one slot run back to back on
// one thread without crossing the io_context's queue.
//
// Each slot is a strand of the shared io_context. Everything a member does at
// its slot (its ticks, its first tick, the commands posted to it) runs on
// that strand, one at a time, so the state a device's ticks and its commands
// share needs no lock.
//
// Phase: a member joins the slot whose phase lies at or just before the
// moment it joins, so after its first tick (run at once on the slot's strand)
// its next tick comes between (1 - 1/slots) and one period later, and then
// every period on the grid. A slot's pass that outlasts the period skips the
// slots it missed (runtime::PeriodicTimer), never queues them.
//
// Thread-safety: SlotNow, Join, Sweep, StrandOf and Stop may be called from any thread.
// Members' functions run on their slot's strand only.
//
// Ownership: the engine owns the wheel; each slot lives as long as its timer's
// handlers or the wheel hold it; a slot holds its members. The io_context must
// outlive every pending handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

namespace telvaro::runtime {
class PeriodicTimer;
}

namespace telvaro::engine {

class TickWheel {
 public:
  using Clock = std::chrono::steady_clock;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // One participant: a device's run. All three run on its slot's strand.
  class Member {
   public:
    virtual ~Member() = default;
    // Once, when the member has joined, before any slot: false leaves at
    // once (OnLeave follows).
    virtual bool OnFirst() = 0;
    // At every pass of the slot, `slot` being the grid point the pass
    // belongs to: false leaves the wheel (OnLeave follows).
    virtual bool OnSlot(Clock::time_point slot) = 0;
    // Whether the member wants to leave; checked by sweeps.
    virtual bool Gone() const = 0;
    // Exactly once, after the member left (by OnFirst or OnSlot returning
    // false, a sweep finding it gone, an error of its slot's timer, or Stop).
    // `ec` is the timer's error in that case, empty otherwise.
    virtual void OnLeave(const boost::system::error_code& ec) = 0;
  };

  // The number of slots for a period: one per 15 ms of it, between 1 and 64.
  static std::size_t SlotsFor(std::chrono::nanoseconds period);

  // `period` must be positive. Slot timers start with their first member.
  TickWheel(boost::asio::io_context& io, std::chrono::nanoseconds period);
  ~TickWheel();  // Stop
  TickWheel(const TickWheel&) = delete;
  TickWheel& operator=(const TickWheel&) = delete;

  std::chrono::nanoseconds Period() const { return period_; }
  std::size_t Slots() const { return slots_.size(); }

  // The slot whose phase lies at or just before now: where a device that
  // starts now belongs.
  std::size_t SlotNow() const;
  // Places the member in a slot (index below Slots(), normally SlotNow() of
  // a moment ago) and posts its OnFirst to that slot's strand.
  void Join(std::size_t slot, std::shared_ptr<Member> member);
  // The strand of a slot (index below Slots()).
  const Strand& StrandOf(std::size_t slot) const;
  // Asks a slot to drop the members that are Gone() without waiting for its
  // next pass (the members then leave in that sweep). Cheap to call often:
  // one sweep is posted however many calls come before it runs.
  void Sweep(std::size_t slot);
  // Stops every slot's timer; the members of each slot leave on its strand.
  // Later Joins are refused (the member leaves without its first tick).
  void Stop();

 private:
  struct Slot;

  boost::asio::io_context& io_;
  const std::chrono::nanoseconds period_;
  const Clock::time_point epoch_;
  std::vector<std::shared_ptr<Slot>> slots_;
  // mu_ guards the slots' timers and stopped_.
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace telvaro::engine

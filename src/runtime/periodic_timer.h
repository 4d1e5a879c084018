// A periodic timer on a strand: calls a handler at every slot of a fixed
// period grid until the handler, Stop or an error of the wait ends the loop.
// It carries the recurring work of the services (device ticks, the push hub's
// throttle, the environment refresh, script playback, the counter flush).
//
// Grid: the slots are anchor + k·period, where the anchor is the moment Start
// was called. The timer waits with expires_at(slot), never expires_after, so
// a slow handler does not shift later slots. The first call comes at the
// anchor itself (FirstCall::kAtOnce) or one period later (kAfterPeriod). After
// each call the next slot is the first one strictly after the handler
// returned: slots that passed while the handler or the strand was busy are
// skipped, never queued, so a late wake-up gives one call however many slots
// it missed. The handler is told how late its call started against its slot.
//
// End of the loop, and the error code `done` receives:
// - the handler returned false: success (an empty code);
// - Stop was called: operation_aborted. The pending wait is cancelled; a call
//   in progress finishes; no further call starts, not even the first one when
//   Stop comes before it;
// - the wait completed with any other error: that error. The loop does not
//   retry; the owner decides what it means (log it, end its task).
// `done` runs exactly once, on the strand, after the last call has returned.
// Then the timer drops the handler and `done`, releasing what they hold. If
// the io_context is stopped or destroyed before the loop ends, `done` never
// runs and the handlers are destroyed with the pending operation.
//
// Thread-safety: Start and Stop may be called from any thread. The handler and
// `done` run only on the strand, one at a time, never concurrently with each
// other or with other work on that strand.
//
// Ownership and lifetime: the timer lives as long as any of its pending
// operations (the posted start or stop, the wait) or a caller holds it. The
// io_context behind the strand must outlive every pending operation. An owner
// that keeps a shared_ptr to the timer must not be held (strongly) by the
// handler or `done`, or the two keep each other alive when the io_context
// goes away first; such an owner keeps a weak_ptr instead. Dropping every
// pointer does not end the loop: call Stop.
//
// Cost: one steady timer, the two functions and a few fields; a call
// allocates nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

namespace telvaro::runtime {

class PeriodicTimer : public std::enable_shared_from_this<PeriodicTimer> {
  // Keeps the constructor to Start.
  class Token {
    explicit Token() = default;
    friend class PeriodicTimer;
  };

 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Clock = std::chrono::steady_clock;
  // One call at a slot; `late` is how long after its slot the call started
  // (not negative). Returns whether the loop goes on.
  using Handler = std::function<bool(std::chrono::nanoseconds late)>;
  // The end of the loop, with the reason (see above).
  using Done = std::function<void(const boost::system::error_code& ec)>;

  enum class FirstCall {
    kAtOnce,       // at the anchor, as soon as the strand runs it
    kAfterPeriod,  // one period after the anchor
  };

  // Starts a loop with its grid anchored now. `period` must be positive and
  // `handler` non-empty (either broken invariant aborts); `done` may be empty.
  static std::shared_ptr<PeriodicTimer> Start(const Strand& strand, std::chrono::nanoseconds period, FirstCall first,
                                              Handler handler, Done done = {});
  // The same with the grid anchored at `firstSlot` instead of now: the first
  // call comes at that slot (at once, with its lateness, when it has passed).
  // Several timers started on one anchor and period share one grid, so their
  // calls keep fixed phases against each other.
  static std::shared_ptr<PeriodicTimer> StartAt(const Strand& strand, std::chrono::nanoseconds period,
                                                Clock::time_point firstSlot, Handler handler, Done done = {});

  // Ends the loop without waiting for it (see above). Any thread, any number
  // of times; after the loop has ended it does nothing.
  void Stop();

  // For Start (std::make_shared); not callable from outside.
  PeriodicTimer(Token, const Strand& strand, std::chrono::nanoseconds period, Handler handler, Done done);
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand>;

  // Loop steps, each on the strand.
  void begin(FirstCall first);
  void beginAt();
  void call();
  void wait();
  void onWait(const boost::system::error_code& ec);
  void finish(const boost::system::error_code& ec);

  const std::chrono::nanoseconds period_;
  // Set by Stop from any thread; read on the strand.
  std::atomic<bool> stopped_{false};
  // Strand-owned from here on. The timer's executor is the strand, so its
  // completions run there.
  bool ended_ = false;
  Clock::time_point slot_;
  Timer timer_;
  Handler handler_;
  Done done_;
};

}  // namespace telvaro::runtime

/*
 * Runs a handler along a fixed grid of time slots, as a chain of steps on one strand. A start
 * function posts the first step; from there call() runs the handler, moves slot_ on and arms
 * wait(), whose completion leads back to call(). Each way out goes through finish(). Stop only
 * sets a flag and posts a cancel, so the steps test the flag before they go on.
 */
#include "runtime/periodic_timer.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace telvaro::runtime {

namespace asio = boost::asio;

std::shared_ptr<PeriodicTimer> PeriodicTimer::Start(const Strand& strand, std::chrono::nanoseconds period,
                                                    FirstCall first, Handler handler, Done done) {
  if (period <= std::chrono::nanoseconds::zero() || !handler) std::abort();
  auto t = std::make_shared<PeriodicTimer>(Token{}, strand, period, std::move(handler), std::move(done));
  asio::post(strand, [t, first] { t->begin(first); });
  return t;
}

std::shared_ptr<PeriodicTimer> PeriodicTimer::StartAt(const Strand& strand, std::chrono::nanoseconds period,
                                                      Clock::time_point firstSlot, Handler handler, Done done) {
  if (period <= std::chrono::nanoseconds::zero() || !handler) std::abort();
  auto t = std::make_shared<PeriodicTimer>(Token{}, strand, period, std::move(handler), std::move(done));
  t->slot_ = firstSlot;  // not shared yet: the posted start below is the first to read it
  asio::post(strand, [t] { t->beginAt(); });
  return t;
}

PeriodicTimer::PeriodicTimer(Token, const Strand& strand, std::chrono::nanoseconds period, Handler handler, Done done)
    : period_(period), slot_(Clock::now()), timer_(strand), handler_(std::move(handler)), done_(std::move(done)) {}

void PeriodicTimer::Stop() {
  // Only the first Stop posts a cancel; later ones see the flag already set and return.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  // The timer belongs to the strand: cancel it there. A wait that completed
  // before the cancel sees the flag instead.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

void PeriodicTimer::begin(FirstCall first) {
  if (stopped_.load(std::memory_order_acquire)) return finish(asio::error::operation_aborted);
  if (first == FirstCall::kAtOnce) return call();
  // slot_ still holds the anchor taken in the constructor, so time spent queued on the strand does
  // not move the grid.
  slot_ += period_;
  wait();
}

void PeriodicTimer::beginAt() {
  if (stopped_.load(std::memory_order_acquire)) return finish(asio::error::operation_aborted);
  if (slot_ <= Clock::now()) return call();
  wait();
}

void PeriodicTimer::call() {
  // A false result is looked at before the stop flag, so a handler that ends the loop itself
  // reports success even when Stop came during the call.
  if (!handler_(Clock::now() - slot_)) return finish({});
  if (stopped_.load(std::memory_order_acquire)) return finish(asio::error::operation_aborted);
  // The next slot strictly after now; the ones the call outlasted are skipped.
  const auto now = Clock::now();
  slot_ += period_;
  // With a period of 10, slot 0 and a call ending at 35, slot_ becomes 10, then (35 - 10) / 10 + 1
  // = 3 periods more give 40. The + 1 also moves a slot equal to now onward.
  if (slot_ <= now) slot_ += ((now - slot_) / period_ + 1) * period_;
  wait();
}

void PeriodicTimer::wait() {
  timer_.expires_at(slot_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->onWait(ec); });
}

void PeriodicTimer::onWait(const boost::system::error_code& ec) {
  if (ec) return finish(ec);
  if (stopped_.load(std::memory_order_acquire)) return finish(asio::error::operation_aborted);
  call();
}

void PeriodicTimer::finish(const boost::system::error_code& ec) {
  if (ended_) return;
  ended_ = true;
  // Release what the functions hold even if `done` throws.
  Handler handler = std::move(handler_);
  Done done = std::move(done_);
  handler_ = nullptr;
  done_ = nullptr;
  if (done) done(ec);
}

}  // namespace telvaro::runtime

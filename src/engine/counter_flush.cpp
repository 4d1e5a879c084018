// The periodic counter flush of the engine: a timer on a strand of its own
// that saves the running devices' counters in parts.
#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "engine/engine.h"
#include "logger/logger.h"
#include "runtime/periodic_timer.h"

namespace telvaro::engine {

namespace asio = boost::asio;

// State of one flush loop, shared by flush_, the timer's handlers and the posted parts, so it
// outlives whichever ends first.
struct Engine::Flush {
  Flush(asio::io_context& io, CounterFlushOptions o, runtime::TaskCounter* w)
      : strand(asio::make_strand(io)), opts(std::move(o)), wg(w) {}
  bool stopped() const { return opts.stop && opts.stop->Fired(); }

  runtime::PeriodicTimer::Strand strand;
  const CounterFlushOptions opts;
  runtime::TaskCounter* const wg;
  // The loop's timer; weak: the timer's handler holds this record.
  std::weak_ptr<runtime::PeriodicTimer> timer;
  bool flushing = false;  // strand-owned: a flush is under way
};

void Engine::StartCounterFlush(CounterFlushOptions opts, runtime::TaskCounter* wg) {
  auto f = std::make_shared<Flush>(io_, std::move(opts), wg);
  {
    std::lock_guard lock(flushMu_);
    // The first call wins. StopCounterFlush leaves flush_ set, so a later call starts no second
    // loop.
    if (flush_) return;
    flush_ = f;
  }
  // Counted before the timer starts, so a waiter on wg cannot see zero during the set-up; the
  // completion handler below gives it back.
  if (wg != nullptr) wg->Add();
  const auto period = f->opts.period > std::chrono::nanoseconds::zero() ? f->opts.period : std::chrono::seconds(30);
  f->timer = runtime::PeriodicTimer::Start(
      f->strand, period, runtime::PeriodicTimer::FirstCall::kAfterPeriod,
      [this, f](std::chrono::nanoseconds) {
        if (f->stopped()) return false;
        if (f->flushing) return true;  // the last one is still under way
        f->flushing = true;
        // A flush counts separately, since its posted parts can outlast the timer.
        if (f->wg != nullptr) f->wg->Add();
        flushPart(f, std::make_shared<const std::vector<std::string>>(CounterDevices()), 0);
        return true;
      },
      [f](const boost::system::error_code& ec) {
        if (ec && ec != asio::error::operation_aborted)
          logger::L().Warn("累计量落盘定时器异常", {logger::Err(ec.message())});
        if (f->wg != nullptr) f->wg->Done();
      });
}

void Engine::StopCounterFlush() {
  std::shared_ptr<Flush> f;
  {
    std::lock_guard lock(flushMu_);
    f = flush_;
  }
  if (!f) return;
  // This ends the timer, not a flush under way; flushPart quits early when opts.stop has fired.
  if (auto t = f->timer.lock()) t->Stop();
}

void Engine::flushPart(const std::shared_ptr<Flush>& f, std::shared_ptr<const std::vector<std::string>> ids,
                       std::size_t begin) {
  if (!f->stopped() && begin < ids->size()) {
    // A part of 0 is raised to 1, or begin would not advance. With 2500 ids and a part of 1000 the
    // ranges start at 0, 1000 and 2000.
    const std::size_t part = std::max<std::size_t>(f->opts.part, 1);
    const std::size_t end = std::min(ids->size(), begin + part);
    FlushCounters(*ids, begin, end);
    if (end < ids->size()) {
      // Posting instead of looping lets other handlers run and frees saveMu_ between parts.
      asio::post(f->strand, [this, f, ids = std::move(ids), end]() mutable { flushPart(f, std::move(ids), end); });
      return;
    }
  }
  // Also reached with no ids or after a stop, so flushing and wg are released in those cases too.
  if (f->opts.afterFlush) f->opts.afterFlush();
  f->flushing = false;
  if (f->wg != nullptr) f->wg->Done();
}

}  // namespace telvaro::engine

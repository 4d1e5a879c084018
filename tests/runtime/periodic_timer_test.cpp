#include "runtime/periodic_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace telvaro::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using FirstCall = PeriodicTimer::FirstCall;

// An io_context run by a few threads from Run until the pool is destroyed.
class Pool {
 public:
  ~Pool() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  void Run(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  PeriodicTimer::Strand MakeStrand() { return asio::make_strand(io); }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

// Records the end of a loop: how often `done` ran and with which code.
class DoneProbe {
 public:
  PeriodicTimer::Done Callback() {
    return [this](const boost::system::error_code& ec) {
      std::lock_guard lock(mu_);
      ++count_;
      code_ = ec;
      cv_.notify_all();
    };
  }
  bool Wait(milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return count_ > 0; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  boost::system::error_code Code() {
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  boost::system::error_code code_;
};

// One handler call as the handler saw it.
struct Call {
  Clock::time_point at;   // when the handler started
  nanoseconds late{};     // what the timer reported
  Clock::time_point end;  // when the handler returned
  Clock::time_point slot() const { return at - late; }
};

// The index of the grid slot a call belongs to, and how far the slot the
// call implies (its start minus its reported lateness) lies from that grid
// point. Both clock readings are taken a few instructions apart, so the
// residual is tiny unless the thread was preempted in between.
struct GridPos {
  int64_t index;
  nanoseconds residual;
};
GridPos Locate(const Call& c, Clock::time_point anchor, nanoseconds period) {
  const nanoseconds offset = c.slot() - anchor;
  const int64_t index = std::llround(static_cast<double>(offset.count()) / static_cast<double>(period.count()));
  return {index, offset - index * period};
}

// ---------------------------------------------------------------------------

// The handler ends the loop after a fixed number of calls; the calls must sit
// on the grid anchored at Start, begin at slot 0 or 1, and never be queued:
// the slot of each call lies after the end of the previous call, so a handler
// slower than the period makes the timer skip slots.
TEST(PeriodicTimer, CallsFollowTheGridAndSkipMissedSlots) {
  struct Case {
    const char* name;
    FirstCall first;
    double work;      // handler duration, in periods
    int64_t minStep;  // smallest slot step between consecutive calls
  };
  const Case cases[] = {
      {"first call at once, quick handler", FirstCall::kAtOnce, 0, 1},
      {"first call after a period, quick handler", FirstCall::kAfterPeriod, 0, 1},
      // A timer re-armed from the end of the call would drift by 0.4 period
      // per call and leave the grid after two calls.
      {"handler of 0.4 period", FirstCall::kAfterPeriod, 0.4, 1},
      // Ends 2.5 periods after its slot: the next free slot is 3 further on.
      {"handler of 2.5 periods", FirstCall::kAtOnce, 2.5, 3},
  };
  constexpr nanoseconds kPeriod = 30ms;
  constexpr std::size_t kCalls = 5;
  // Preemption between two clock readings; far below a period.
  constexpr nanoseconds kSlack = kPeriod / 4;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoneProbe probe;
    Pool pool;
    pool.Run();
    std::mutex mu;
    std::vector<Call> calls;
    const auto work = std::chrono::duration_cast<nanoseconds>(kPeriod * c.work);

    const auto anchor = Clock::now();
    auto timer = PeriodicTimer::Start(
        pool.MakeStrand(), kPeriod, c.first,
        [&](nanoseconds late) {
          Call call{Clock::now(), late, {}};
          if (work > nanoseconds::zero()) std::this_thread::sleep_for(work);
          call.end = Clock::now();
          std::lock_guard lock(mu);
          calls.push_back(call);
          return calls.size() < kCalls;
        },
        probe.Callback());
    const auto started = Clock::now();
    ASSERT_TRUE(probe.Wait());
    EXPECT_FALSE(probe.Code()) << probe.Code().message();

    // No call after the handler said stop.
    std::this_thread::sleep_for(3 * kPeriod);
    std::lock_guard lock(mu);
    ASSERT_EQ(calls.size(), kCalls);
    EXPECT_EQ(probe.Count(), 1);

    const nanoseconds startSlack = kSlack + (started - anchor);
    std::optional<GridPos> prev;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      const Call& call = calls[i];
      const GridPos pos = Locate(call, anchor, kPeriod);
      EXPECT_GE(call.late.count(), 0);
      EXPECT_LT(std::chrono::abs(pos.residual), startSlack) << "off the grid";
      if (i == 0) {
        EXPECT_EQ(pos.index, c.first == FirstCall::kAtOnce ? 0 : 1);
      } else {
        EXPECT_GE(pos.index - prev->index, c.minStep);
        EXPECT_GT(call.slot(), calls[i - 1].end - startSlack) << "a slot that passed during the previous call";
      }
      prev = pos;
    }
  }
}

// A strand kept busy by other work for ten periods: the slots that passed
// meanwhile give one late call, not a burst of calls once the strand is free.
TEST(PeriodicTimer, BusyStrandCoalescesMissedSlots) {
  constexpr nanoseconds kPeriod = 20ms;
  constexpr nanoseconds kBusy = 10 * kPeriod;
  DoneProbe probe;
  Pool pool;
  pool.Run();
  const auto strand = pool.MakeStrand();
  std::mutex mu;
  std::vector<Call> calls;
  Clock::time_point busyEnd{};

  auto timer = PeriodicTimer::Start(
      strand, kPeriod, FirstCall::kAtOnce,
      [&](nanoseconds late) {
        std::lock_guard lock(mu);
        calls.push_back({Clock::now(), late, Clock::now()});
        if (calls.size() == 1) {
          // Runs on the strand after this call, before the next slot.
          asio::post(strand, [&] {
            std::this_thread::sleep_for(kBusy);
            std::lock_guard lock(mu);
            busyEnd = Clock::now();
          });
        }
        return true;
      },
      probe.Callback());

  // Five periods after the busy stretch, then stop.
  auto busyOver = [&] {
    std::lock_guard lock(mu);
    return busyEnd != Clock::time_point{};
  };
  for (int i = 0; i < 1000 && !busyOver(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(busyOver());
  std::this_thread::sleep_for(5 * kPeriod);
  const auto stopAt = Clock::now();
  timer->Stop();
  ASSERT_TRUE(probe.Wait());

  std::lock_guard lock(mu);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_GE(calls[1].at, busyEnd) << "the strand ran nothing else while busy";
  EXPECT_GE(calls[1].late, kBusy - kPeriod) << "the first call after the stretch waited through it";
  // On the grid: one call for the stretch, then one per slot until the stop
  // (and one that may have begun as Stop was called). Queued slots would add
  // about ten calls right after the stretch.
  const auto after = std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.at >= busyEnd; });
  EXPECT_LE(after, (stopAt - busyEnd) / kPeriod + 3);
}

// Stop from another thread in each phase of the loop: no call starts after
// it, a call in progress completes, `done` runs once with operation_aborted
// after the last call, and the timer lets go of its handler and `done`.
TEST(PeriodicTimer, StopEndsTheLoopOnce) {
  enum class When { kBeforeFirstCall, kWhileWaiting, kDuringCall, kFromSeveralThreads };
  struct Case {
    const char* name;
    When when;
    FirstCall first;
    nanoseconds period;
    std::size_t minCalls, maxCalls;
  };
  const Case cases[] = {
      {"before the first call", When::kBeforeFirstCall, FirstCall::kAtOnce, 10ms, 0, 0},
      // An hour-long wait must be cancelled, not waited out.
      {"while waiting for the next slot", When::kWhileWaiting, FirstCall::kAtOnce, 1h, 1, 1},
      {"during a call", When::kDuringCall, FirstCall::kAtOnce, 5ms, 1, 1},
      {"from several threads at once", When::kFromSeveralThreads, FirstCall::kAfterPeriod, 5ms, 3, SIZE_MAX},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoneProbe probe;
    Pool pool;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t calls = 0;
    bool inCall = false, release = false, callAfterDone = false, doneDuringCall = false;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> tokenRef = token;

    auto onDone = probe.Callback();
    auto timer = PeriodicTimer::Start(
        pool.MakeStrand(), c.period, c.first,
        [&, token](nanoseconds) {
          std::unique_lock lock(mu);
          if (probe.Count() > 0) callAfterDone = true;
          ++calls;
          inCall = true;
          cv.notify_all();
          if (c.when == When::kDuringCall) cv.wait(lock, [&] { return release; });
          inCall = false;
          return true;
        },
        [&, token, onDone](const boost::system::error_code& ec) {
          {
            std::lock_guard lock(mu);
            doneDuringCall = inCall;
          }
          onDone(ec);
        });
    token.reset();

    auto waitCalls = [&](std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 10s, [&] { return calls >= n; });
    };
    switch (c.when) {
      case When::kBeforeFirstCall:
        // The pool runs nothing yet: the first call is still only posted.
        timer->Stop();
        pool.Run();
        break;
      case When::kWhileWaiting:
        pool.Run();
        ASSERT_TRUE(waitCalls(1));
        std::this_thread::sleep_for(10ms);
        timer->Stop();
        break;
      case When::kDuringCall: {
        pool.Run();
        ASSERT_TRUE(waitCalls(1));
        std::thread([&] { timer->Stop(); }).join();
        std::this_thread::sleep_for(4 * c.period);  // several slots pass meanwhile
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
        break;
      }
      case When::kFromSeveralThreads: {
        pool.Run(3);
        ASSERT_TRUE(waitCalls(3));
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { timer->Stop(); });
        for (auto& t : stoppers) t.join();
        break;
      }
    }
    ASSERT_TRUE(probe.Wait());
    EXPECT_EQ(probe.Code(), asio::error::operation_aborted);
    std::this_thread::sleep_for(30ms);
    timer->Stop();  // after the end: nothing happens
    std::this_thread::sleep_for(10ms);

    EXPECT_EQ(probe.Count(), 1);
    std::lock_guard lock(mu);
    EXPECT_GE(calls, c.minCalls);
    EXPECT_LE(calls, c.maxCalls);
    EXPECT_FALSE(callAfterDone);
    EXPECT_FALSE(doneDuringCall);
    EXPECT_TRUE(tokenRef.expired()) << "the handler and done are released once the loop has ended";
  }
}

// Several timers share one strand on a pool of four threads: their calls and
// their `done` callbacks run on the strand, one at a time.
TEST(PeriodicTimer, CallsRunOnTheStrandOneAtATime) {
  constexpr int kTimers = 3;
  constexpr std::size_t kCalls = 25;
  Pool pool;
  pool.Run(4);
  const auto strand = pool.MakeStrand();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0}, offStrand{0}, ended{0};
  std::atomic<std::size_t> calls{0};
  std::vector<std::shared_ptr<PeriodicTimer>> timers;

  for (int i = 0; i < kTimers; ++i) {
    auto count = std::make_shared<std::size_t>(0);  // touched on the strand only
    timers.push_back(PeriodicTimer::Start(
        strand, 2ms, i % 2 ? FirstCall::kAtOnce : FirstCall::kAfterPeriod,
        [&, count](nanoseconds) {
          if (!strand.running_in_this_thread()) ++offStrand;
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::sleep_for(1ms);  // long enough for another thread to barge in
          inside.fetch_sub(1);
          ++calls;
          return ++*count < kCalls;
        },
        [&](const boost::system::error_code&) {
          if (!strand.running_in_this_thread()) ++offStrand;
          ++ended;
        }));
  }
  for (int i = 0; i < 2000 && ended.load() < kTimers; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ended.load(), kTimers);
  EXPECT_EQ(calls.load(), kTimers * kCalls);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(offStrand.load(), 0);
}

}  // namespace
}  // namespace telvaro::runtime

#include "simclock/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace telvaro::simclock {
namespace {

using namespace std::chrono_literals;
using util::Time;

// Real time moved by hand.
struct FakeMono {
  std::atomic<int64_t> ns{1'000'000'000};
  static int64_t Read(void* ctx) { return static_cast<FakeMono*>(ctx)->ns.load(); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

const Time kStart = Time(1'714'525'200'000'000'000ns);  // 2024-05-01T01:00:00Z

TEST(Clock, AdvancesByRealTimeTimesSpeed) {
  struct Case {
    double speed;
    std::chrono::nanoseconds real;
    std::chrono::nanoseconds sim;
  };
  const Case cases[] = {
      {1.0, 1500ms, 1500ms},
      {3600, 1s, 1h},
      {0.5, 2s, 1s},
      {0.5, 3ns, 1ns},  // 1.5 ns truncated toward zero
      {0, 1s, 1s},      // not positive: 1.0
      {-3, 1s, 1s},
  };
  for (const auto& c : cases) {
    FakeMono m;
    Clock clk(kStart, c.speed, &FakeMono::Read, &m);
    EXPECT_EQ(clk.Now(), kStart);
    m.Advance(c.real);
    EXPECT_EQ(clk.Now(), kStart + c.sim) << "speed " << c.speed;
    EXPECT_EQ(clk.ElapsedSim(), c.sim);
  }
}

TEST(Clock, SetSpeedKeepsTimeAndClampsBadSpeeds) {
  FakeMono m;
  Clock clk(kStart, 1.0, &FakeMono::Read, &m);
  m.Advance(10s);
  clk.SetSpeed(3600);
  EXPECT_EQ(clk.Now(), kStart + 10s);  // no jump
  EXPECT_EQ(clk.Speed(), 3600);
  m.Advance(2s);
  EXPECT_EQ(clk.Now(), kStart + 10s + 2h);
  for (double bad : {0.0, -3.0, std::nan("")}) {
    clk.SetSpeed(bad);
    EXPECT_EQ(clk.Speed(), 1.0);
  }
  EXPECT_EQ(clk.Now(), kStart + 10s + 2h);
  m.Advance(1s);
  EXPECT_EQ(clk.Now(), kStart + 11s + 2h);
}

// Speeds beyond the clock's range are clamped, and simulated time stops at
// the ends of its range instead of wrapping to the past.
TEST(Clock, ExtremeSpeedsAndTimesSaturate) {
  FakeMono mono;
  Clock c(kStart, 1.0, &FakeMono::Read, &mono);
  c.SetSpeed(1e308);
  EXPECT_EQ(c.Speed(), kMaxSpeed);
  c.SetSpeed(std::numeric_limits<double>::infinity());
  EXPECT_EQ(c.Speed(), 1.0);

  c.SetSpeed(kMaxSpeed);
  c.SetTime(Time(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() - 1'000'000'000)));
  mono.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(c.Now().time_since_epoch().count(), std::numeric_limits<int64_t>::max());
  c.SetSpeed(2.0);  // re-anchoring at the end keeps it there
  EXPECT_EQ(c.Now().time_since_epoch().count(), std::numeric_limits<int64_t>::max());
  EXPECT_GT(c.Now(), kStart);
}

TEST(Clock, SetTimeKeepsSpeed) {
  FakeMono m;
  Clock clk(kStart, 0.5, &FakeMono::Read, &m);
  EXPECT_EQ(clk.SetAt(), kStart);
  m.Advance(1h);
  const Time t = kStart - 24h;
  clk.SetTime(t);
  EXPECT_EQ(clk.Now(), t);
  EXPECT_EQ(clk.Speed(), 0.5);
  m.Advance(4s);
  EXPECT_EQ(clk.Now(), t + 2s);
  // SetAt follows the time set, not a change of speed.
  clk.SetSpeed(3);
  EXPECT_EQ(clk.SetAt(), t);
  clk.SetTimeOfDay(6, 30);
  EXPECT_EQ(clk.SetAt(), clk.Now());
}

TEST(Clock, SteadyClockByDefault) {
  const Time wall = util::WallNow();
  Clock clk(wall, 1.0);
  const Time a = clk.Now();
  const Time after = util::WallNow();
  EXPECT_GE(a, wall);
  EXPECT_LE(a - wall, (after - wall) + 1ms);
  // Time only moves forward at a positive speed.
  const Time b = clk.Now();
  EXPECT_GE(b, a);
}

// Readers running while writers re-anchor must always see a time made from
// one consistent anchor: with a frozen monotonic source every anchor written
// below yields exactly one of two instants.
TEST(Clock, ReadersNeverSeeTornAnchors) {
  FakeMono m;
  const Time t1 = kStart, t2 = kStart + 1000h;
  Clock clk(t1, 1.0, &FakeMono::Read, &m);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Time n = clk.Now();
        if (n != t1 && n != t2) bad++;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    clk.SetTime(i % 2 ? t1 : t2);
    clk.SetSpeed(i % 3 + 1);  // keeps the time: the monotonic source is frozen
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace telvaro::simclock

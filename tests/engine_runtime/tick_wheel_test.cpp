#include "engine/tick_wheel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace telvaro::engine {
namespace {

using namespace std::chrono_literals;

// A member that counts what the wheel does to it.
struct Probe : TickWheel::Member {
  std::atomic<int> firsts{0}, slots{0}, leaves{0};
  std::atomic<bool> gone{false};
  int leaveAfterSlots = -1;  // OnSlot answers false at this count
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  std::vector<TickWheel::Clock::time_point> at;  // strand-owned

  bool OnFirst() override {
    ++firsts;
    return !gone;
  }
  bool OnSlot(TickWheel::Clock::time_point slot) override {
    if (inside.fetch_add(1) != 0) overlap = true;
    at.push_back(slot);
    const int n = ++slots;
    inside.fetch_sub(1);
    return !gone && n != leaveAfterSlots;
  }
  bool Gone() const override { return gone; }
  void OnLeave(const boost::system::error_code&) override { ++leaves; }
};

class TickWheelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  static bool WaitFor(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

TEST(TickWheelSlots, OnePer15msOfThePeriodUpTo64) {
  const struct {
    std::chrono::nanoseconds period;
    std::size_t slots;
  } cases[] = {{1ms, 1}, {15ms, 1}, {29ms, 1}, {30ms, 2}, {150ms, 10}, {1s, 64}, {1h, 64}};
  for (const auto& c : cases) EXPECT_EQ(TickWheel::SlotsFor(c.period), c.slots) << c.period.count();
}

// Without a pass (an hour's period), joining, sweeping and stopping alone
// decide who leaves, each exactly once.
TEST_F(TickWheelTest, MembersLeaveOnceBySweepRefusalOrStop) {
  auto wheel = std::make_unique<TickWheel>(io_, 1h);
  auto stays = std::make_shared<Probe>(), swept = std::make_shared<Probe>(), refuses = std::make_shared<Probe>();
  refuses->gone = true;  // OnFirst says no
  const std::size_t slot = wheel->SlotNow();
  ASSERT_LT(slot, wheel->Slots());
  for (auto& p : {stays, swept, refuses}) wheel->Join(slot, p);
  ASSERT_TRUE(WaitFor([&] { return stays->firsts == 1 && swept->firsts == 1 && refuses->leaves == 1; }));

  swept->gone = true;
  wheel->Sweep(slot);
  wheel->Sweep(slot);
  ASSERT_TRUE(WaitFor([&] { return swept->leaves == 1; }));
  EXPECT_EQ(stays->leaves, 0);

  wheel->Stop();
  ASSERT_TRUE(WaitFor([&] { return stays->leaves == 1; }));
  auto late = std::make_shared<Probe>();
  wheel->Join(slot, late);
  ASSERT_TRUE(WaitFor([&] { return late->leaves == 1; }));
  EXPECT_EQ(late->firsts, 0) << "a stopped wheel ticks nobody";
  wheel.reset();
  std::this_thread::sleep_for(20ms);
  for (auto& p : {stays, swept, refuses, late}) {
    EXPECT_EQ(p->leaves, 1);
    EXPECT_EQ(p->slots, 0);
  }
}

// Passes follow each slot's grid one period apart, never overlap for a
// member, and end for a member at its refusal; slots keep their phases.
TEST_F(TickWheelTest, PassesKeepThePeriodAndTheSlotsPhases) {
  constexpr auto kPeriod = 60ms;  // 4 slots, 15 ms apart
  TickWheel wheel(io_, kPeriod);
  ASSERT_EQ(wheel.Slots(), 4u);
  std::vector<std::shared_ptr<Probe>> probes;
  for (std::size_t s = 0; s < wheel.Slots(); ++s) {
    probes.push_back(std::make_shared<Probe>());
    probes.back()->leaveAfterSlots = 6;
    wheel.Join(s, probes.back());
  }
  ASSERT_TRUE(WaitFor([&] {
    for (auto& p : probes)
      if (p->leaves != 1) return false;
    return true;
  }));
  for (std::size_t s = 0; s < probes.size(); ++s) {
    const Probe& p = *probes[s];
    EXPECT_FALSE(p.overlap);
    ASSERT_EQ(p.slots, 6) << "no pass after the refusal";
    for (std::size_t k = 1; k < p.at.size(); ++k) {
      // Grid points, not wake-up times: exact multiples of the period.
      EXPECT_EQ((p.at[k] - p.at[0]) % kPeriod, std::chrono::nanoseconds::zero());
      EXPECT_GT(p.at[k], p.at[k - 1]);
    }
    // Every slot's grid is the first slot's shifted by its share.
    const auto shift = (p.at[0] - probes[0]->at[0]) % kPeriod;
    EXPECT_EQ((shift + kPeriod) % kPeriod, kPeriod * static_cast<int64_t>(s) / 4) << s;
  }
}

}  // namespace
}  // namespace telvaro::engine

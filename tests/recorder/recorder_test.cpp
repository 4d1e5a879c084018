/*
 * Checks that a recorder keeps the captured operations as steps, each with an offset in simulated
 * seconds since Start. The fixture drives a simulated clock from a hand-moved counter, so offsets
 * are exact and no test sleeps. Steps are kept only between Start and Stop, and Stop hands them
 * out and ends the recording.
 */
#include "recorder/recorder.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace telvaro::recorder {
namespace {

using namespace std::chrono_literals;

// Stands in for the clock's time source: a plain function plus a context pointer. The counter is
// atomic because capturing threads may read it at the same time.
struct FakeMono {
  std::atomic<int64_t> ns{0};
  static int64_t Read(void* ctx) { return static_cast<FakeMono*>(ctx)->ns.load(); }
};

class Rec : public ::testing::Test {
 protected:
  void AdvanceReal(std::chrono::nanoseconds d) { mono.ns += d.count(); }
  // Declaration order matters: the clock holds a pointer to mono and the recorder one to the
  // clock, so each must be built before its user and destroyed after it.
  FakeMono mono;
  const util::Time t0 = util::Time(1'714'525'200'000'000'000ns);
  simclock::Clock clock{t0, 1.0, &FakeMono::Read, &mono};
  Recorder rec{&clock};
};

TEST_F(Rec, IdleCaptureKeepsNothing) {
  rec.Capture(kStartDevice, {{"device_uuid", "d1"}});
  EXPECT_FALSE(rec.Status().active);
  EXPECT_EQ(rec.Status().count, 0);
  EXPECT_TRUE(rec.Stop().empty());
}

TEST_F(Rec, StepsInOrderWithSimulatedOffsets) {
  clock.SetSpeed(10);
  rec.Start();
  rec.Capture(kStartDevice, {{"device_uuid", "d1"}});
  AdvanceReal(2s);
  rec.Capture(kSendControl, {{"device_uuid", "d1"}, {"field", "active_set"}, {"value", 5000.5}});
  AdvanceReal(250ms);
  rec.Capture(kStopDevice, {{"device_uuid", "d1"}});
  EXPECT_EQ(rec.Status().count, 3);
  EXPECT_TRUE(rec.Status().active);

  const auto steps = rec.Stop();
  ASSERT_EQ(steps.size(), 3U);
  EXPECT_EQ(steps[0].Type, "start_device");
  EXPECT_EQ(steps[0].OffsetSeconds, 0);
  EXPECT_EQ(steps[1].Type, "send_control");
  EXPECT_EQ(steps[1].OffsetSeconds, 20);  // 2 s real at speed 10
  EXPECT_EQ(steps[1].Payload["value"], 5000.5);
  // 2.25 s of real time at speed 10.
  EXPECT_EQ(steps[2].OffsetSeconds, 22.5);
  EXPECT_FALSE(rec.Status().active);
  EXPECT_TRUE(rec.Stop().empty());  // a second Stop hands out nothing
}

TEST_F(Rec, RestartDiscardsAndClockMovesOffsets) {
  rec.Start();
  rec.Capture(kStartDevice, {{"device_uuid", "a"}});
  AdvanceReal(5s);
  rec.Start();  // restart: steps dropped, offsets from here
  EXPECT_EQ(rec.Status().count, 0);
  // The restart came at t0 + 5 s, so this step lies exactly one hour, 3600 s, after it.
  clock.SetTime(t0 + 5s + 1h);  // forward: the step carries the new time
  rec.Capture(kSetSimClock, {{"set_time", true}, {"hour", 1}, {"minute", 0}, {"speed", 1}});
  clock.SetTime(t0 - 1h);  // back before the start: 0
  rec.Capture(kSetSimClock, {{"set_time", true}, {"hour", 0}, {"minute", 0}, {"speed", 1}});
  const auto steps = rec.Stop();
  ASSERT_EQ(steps.size(), 2U);
  EXPECT_EQ(steps[0].OffsetSeconds, 3600);
  EXPECT_EQ(steps[1].OffsetSeconds, 0);
}

TEST_F(Rec, PayloadIsCopiedAtCapture) {
  rec.Start();
  util::Json payload = {{"scenario_id", "s1"}, {"params", {{"noise", 0.1}}}};
  rec.Capture(kUpdateScenarioParams, payload);
  // The nested value is changed as well, to show that the recorder shares no part of the caller's
  // object.
  payload["scenario_id"] = "changed";
  payload["params"]["noise"] = 9;
  rec.Capture(kStartForwarder, nullptr);  // not an object: kept as {}
  const auto steps = rec.Stop();
  ASSERT_EQ(steps.size(), 2U);
  EXPECT_EQ(steps[0].Payload["scenario_id"], "s1");
  EXPECT_EQ(steps[0].Payload["params"]["noise"], 0.1);
  EXPECT_TRUE(steps[1].Payload.is_object());
  EXPECT_TRUE(steps[1].Payload.empty());
}

TEST(RecorderNoClock, CapturesNothingWithoutAClock) {
  Recorder rec;
  rec.Start();
  rec.Capture(kStartDevice, {{"device_uuid", "d"}});
  EXPECT_EQ(rec.Status().count, 0);
  // Start still marks the recorder active; only the steps are dropped, as there is no time to give
  // them.
  EXPECT_TRUE(rec.Status().active);
}

TEST(RecorderConcurrency, ConcurrentCapturesAllKept) {
  FakeMono mono;
  simclock::Clock clock{util::WallNow(), 1.0, &FakeMono::Read, &mono};
  Recorder rec{&clock};
  rec.Start();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    ts.emplace_back([t, &rec] {
      for (int i = 0; i < 250; ++i) rec.Capture(kSendControl, {{"device_uuid", std::to_string(t)}, {"value", i}});
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads with 250 captures each. Only the total is checked, since the order between threads
  // is not fixed.
  EXPECT_EQ(rec.Status().count, 1000);
  EXPECT_EQ(rec.Stop().size(), 1000U);
}

}  // namespace
}  // namespace telvaro::recorder

// The device operations on a real engine and store: what is recorded, and
// the restore of the devices stored as running.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/device_ops.h"
#include "recorder/recorder.h"
#include "engine_runtime/fixture.h"

namespace telvaro::ops {
namespace {

using namespace std::chrono_literals;
using engine::testing::Noon;

constexpr const char* kInverter = "sg110hx";
constexpr const char* kSteady = R"({"smoothing":1,"noise":0})";

class DeviceOpsTest : public engine::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    recorder_ = std::make_unique<recorder::Recorder>(clock_.get());
  }
  void TearDown() override {
    ops_.reset();
    EngineTest::TearDown();
  }
  void MakeOps(std::chrono::nanoseconds period) {
    MakeEngine(period);
    ops_ = std::make_unique<DeviceOps>(*engine_, stores_->config, *recorder_);
  }

  std::unique_ptr<recorder::Recorder> recorder_;
  std::unique_ptr<DeviceOps> ops_;
};

TEST_F(DeviceOpsTest, ActionsOnStoppedDevicesAreRecorded) {
  MakeOps(1h);
  recorder_->Start();
  Status s = ops_->SendControl("ghost", {"active_set", 1500.5});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "device not running");
  EXPECT_EQ(s.error().code(), ErrCode::kState);
  ops_->SetInterrupt("ghost", true);
  EXPECT_FALSE(engine_->IsDeviceInterrupted("ghost"));
  EXPECT_TRUE(alarms_.Recent(0).empty());
  auto steps = recorder_->Stop();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Type, "send_control");
  EXPECT_EQ(steps[0].Payload, util::Json::parse(R"({"device_uuid":"ghost","field":"active_set","value":1500.5})"));
  EXPECT_EQ(steps[1].Type, "set_device_interrupt");
  EXPECT_EQ(steps[1].Payload, util::Json::parse(R"({"device_uuid":"ghost","enabled":true})"));
}

TEST_F(DeviceOpsTest, RestoreStartsDevicesStoredAsRunning) {
  MakeOps(1h);
  // As the application wires it: the cache publishes on the bus, stamped
  // with simulated time.
  cache_.SetBus(&bus_);
  cache_.SetClock([this] { return clock_->Now(); });
  AddScenario("S", "inverter", kSteady);
  Device("run1", kInverter, "S", "running");
  Device("stop1", kInverter, "S", "stopped");
  Device("nomodel", "missing_model", "S", "running");
  auto events = bus_.Subscribe("t");
  recorder_->Start();
  ops_->RestoreRunning();

  EXPECT_EQ(engine_->RunningDevices(), std::vector<std::string>{"run1"});
  auto started = LogLines("引擎启动，加载运行中设备");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["count"], 2);
  auto missing = LogLines("型号不存在，无法启动设备");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["model"], "missing_model");
  ASSERT_TRUE(WaitFor([&] { return events->Size() > 0; }));
  auto ev = events->TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->DeviceID, "run1");
  EXPECT_LT(std::chrono::abs((*ev)->Timestamp - Noon()), std::chrono::seconds(30));
  EXPECT_TRUE(recorder_->Stop().empty());  // a restore is no operator action
}

// A bulk start reads its devices' counters in one query per group of 1000:
// a device with a stored row, in the first group or the next, continues from
// it; one without starts from 0. A device running already or listed twice
// starts once; every device is stored as running and its start recorded.
TEST_F(DeviceOpsTest, StartManyContinuesStoredCountersOfEveryGroup) {
  MakeOps(1h);
  AddScenario("S", "inverter", kSteady);
  std::vector<model::DeviceInstance> devs;
  for (int i = 0; i < 1003; ++i) {
    const bool stored = i < 3 || i >= 1000;  // the rest only in the engine
    devs.push_back(Device("bulk-" + std::to_string(i), kInverter, "S", "stopped", stored));
  }
  const auto row = [](const std::string& uuid, double total) {
    model::DeviceCounter c;
    c.DeviceUUID = uuid;
    c.TotalEnergy = total;
    c.RunHours = 10;
    c.LastDay = 21;
    return c;
  };
  ASSERT_TRUE(stores_->counters.BatchSaveCounters({row("bulk-0", 1234.5), row("bulk-1002", 987.25)}).ok());
  ASSERT_TRUE(engine_->StartDevice(devs[1]).ok());
  devs.push_back(devs[2]);
  recorder_->Start();

  auto n = ops_->StartMany(devs);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, devs.size());
  EXPECT_EQ(engine_->RunningDevices().size(), 1003u);
  const auto total = [&](const std::string& uuid) {
    auto inst = engine_->Get(uuid);
    if (!inst) return -1.0;
    auto c = inst->SnapshotCounter(clock_->Now());
    return c ? c->TotalEnergy : -1.0;
  };
  EXPECT_GE(total("bulk-0"), 1234.5);
  EXPECT_LT(total("bulk-0"), 1235);
  EXPECT_GE(total("bulk-1002"), 987.25);
  EXPECT_LT(total("bulk-1002"), 988);
  EXPECT_GE(total("bulk-1001"), 0);
  EXPECT_LT(total("bulk-1001"), 1);
  for (const char* uuid : {"bulk-0", "bulk-2", "bulk-1002"}) {
    auto d = stores_->config.GetDevice(uuid);
    ASSERT_TRUE(d.ok() && d->has_value()) << uuid;
    EXPECT_EQ((*d)->Status, "running") << uuid;
  }
  auto logged = LogLines("批量启动设备仿真");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["count"], static_cast<int64_t>(devs.size()));
  EXPECT_EQ(recorder_->Stop().size(), devs.size());
}

}  // namespace
}  // namespace telvaro::ops

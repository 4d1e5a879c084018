// The device operations on a real engine and store: what is recorded, and
// the restore of the devices stored as running.
#include <memory>
#include <string>
#include <thread>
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
  // What cannot run is not left stored as running.
  auto nomodel = stores_->config.GetDevice("nomodel");
  ASSERT_TRUE(nomodel.ok() && nomodel->has_value());
  EXPECT_EQ((*nomodel)->Status, model::RunStatus::kStopped);
  EXPECT_EQ(LogLines("恢复设备仿真失败,置为停止").size(), 1u);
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
    c.Set("total_energy", total);
    c.Set("run_hours", 10);
    c.Set("last_day", 21);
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
    return c ? c->Get("total_energy") : -1.0;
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
    EXPECT_EQ((*d)->Status, model::RunStatus::kRunning) << uuid;
  }
  auto logged = LogLines("批量启动设备仿真");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["count"], static_cast<int64_t>(devs.size()));
  EXPECT_EQ(recorder_->Stop().size(), devs.size());
}

TEST_F(DeviceOpsTest, AStartThatFailsStoresNothing) {
  MakeOps(1h);
  AddScenario("S", "inverter", kSteady);
  Device("nomodel", "missing_model", "S");
  recorder_->Start();
  auto r = ops_->Start("nomodel", Origin::kConsole);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "启动失败: 型号不存在: missing_model");
  EXPECT_FALSE(engine_->IsRunning("nomodel"));
  auto d = stores_->config.GetDevice("nomodel");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->Status, model::RunStatus::kStopped);
  EXPECT_TRUE(recorder_->Stop().empty());
  // A bulk start answers the failure and keeps the device that did start.
  auto good = Device("good", kInverter, "S", "stopped");
  auto bad = Device("nomodel", "missing_model", "S", "stopped", false);
  auto n = ops_->StartMany({good, bad});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "启动失败: 型号不存在: missing_model");
  EXPECT_EQ(engine_->RunningDevices(), std::vector<std::string>{"good"});
  auto g = stores_->config.GetDevice("good");
  ASSERT_TRUE(g.ok() && g->has_value());
  EXPECT_EQ((*g)->Status, model::RunStatus::kRunning);
}

TEST_F(DeviceOpsTest, RunningDevicesRefuseUpdateAndDelete) {
  MakeOps(1h);
  AddScenario("S", "inverter", kSteady);
  Device("d1", kInverter, "S");
  ASSERT_TRUE(ops_->Start("d1", Origin::kConsole).ok());
  bool edited = false;
  auto up = ops_->Update("d1", [&](model::DeviceInstance&) {
    edited = true;
    return std::string();
  });
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "设备运行中，请先停止再修改");
  EXPECT_FALSE(edited);
  Status del = ops_->Delete("d1");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message(), "设备运行中，请先停止再删除");

  ops_->Stop("d1");
  up = ops_->Update("d1", [](model::DeviceInstance& d) {
    d.Name = "改名";
    return std::string();
  });
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ((*stores_->config.GetDevice("d1"))->Name, "改名");
  // An edit that refuses leaves the record as it was.
  up = ops_->Update("d1", [](model::DeviceInstance& d) {
    d.Name = "不保存";
    return std::string("参数错误");
  });
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "参数错误");
  EXPECT_EQ((*stores_->config.GetDevice("d1"))->Name, "改名");
  EXPECT_TRUE(ops_->Delete("d1").ok());
  EXPECT_FALSE(stores_->config.GetDevice("d1")->has_value());
  EXPECT_EQ(ops_->Update("nobody", [](model::DeviceInstance&) { return std::string(); }).error().message(),
            "设备不存在");
}

// A start and a delete of the same device, sent at once, are ordered: either
// the device was deleted and does not run, or it runs, exists and is stored
// as running. Never a deleted device that ticks.
TEST_F(DeviceOpsTest, AStartRacingADeleteLeavesNoGhost) {
  MakeOps(1h);
  AddScenario("S", "inverter", kSteady);
  constexpr int kDevices = 200;
  for (int i = 0; i < kDevices; ++i) Device("race-" + std::to_string(i), kInverter, "S");
  std::thread starter([&] {
    for (int i = 0; i < kDevices; ++i) (void)ops_->Start("race-" + std::to_string(i), Origin::kConsole);
  });
  std::thread deleter([&] {
    for (int i = 0; i < kDevices; ++i) (void)ops_->Delete("race-" + std::to_string(i));
  });
  starter.join();
  deleter.join();
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = "race-" + std::to_string(i);
    auto d = stores_->config.GetDevice(id);
    ASSERT_TRUE(d.ok());
    if (d->has_value()) {
      EXPECT_TRUE(engine_->IsRunning(id)) << id;
      EXPECT_EQ((*d)->Status, model::RunStatus::kRunning) << id;
    } else {
      EXPECT_FALSE(engine_->IsRunning(id)) << id;
    }
  }
}

}  // namespace
}  // namespace telvaro::ops

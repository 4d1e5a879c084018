#include <atomic>
#include <cmath>
#include <future>
#include <set>

#include "engine/kinds/registry.h"
#include "engine_runtime/fixture.h"
#include "util/strings.h"

namespace telvaro::engine::testing {
namespace {

constexpr const char* kInverter = "sg110hx";
constexpr const char* kMeter = "adw300";
constexpr const char* kWeather = "weather_station";
// Full smoothing and no noise: a tick's power is exactly its target.
constexpr const char* kSteady = R"({"smoothing":1,"noise":0})";

TEST(TickPeriod, SecondsWithFallbackAndOverride) {
  struct Case {
    int64_t seconds;
    std::chrono::nanoseconds override;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : {Case{0, {}, 1s}, Case{-5, {}, 1s}, Case{3, {}, 3s}, Case{3, 20ms, 20ms}}) {
    EngineConfig cfg;
    cfg.TickSeconds = c.seconds;
    cfg.TickPeriod = c.override;
    EXPECT_EQ(tickPeriod(cfg), c.want) << c.seconds;
  }
}

TEST(HashDeviceID, CodePointsInWrappingArithmetic) {
  EXPECT_EQ(hashDeviceID(""), 0);
  EXPECT_EQ(hashDeviceID("abc"), 96354);  // (97*31 + 98)*31 + 99
  // Multi-byte characters count once, by code point (é = 233, ✓ = 10003).
  EXPECT_EQ(hashDeviceID("dev-é✓"), 2959766530);
  EXPECT_EQ(hashDeviceID("\xff"), 0xFFFD);  // an invalid byte is U+FFFD
  EXPECT_EQ(hashDeviceID("123e4567-e89b-12d3-a456-426614174000"), 3354040071355750744);  // wrapped
}

TEST(FieldInfo, EveryPointByFieldLaterPointWins) {
  model::DeviceModel dm;
  for (auto [name, field, cat] : {std::array<const char*, 3>{"甲", "x", "measure"}, {"乙", "y", "signal"},
                                  {"丙", "x", "control"}}) {
    model::PointDefinition p;
    p.Name = name;
    p.Field = field;
    p.Category = cat;
    dm.Points.push_back(p);
  }
  auto info = Instance::BuildFieldInfo(dm);
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ(info->at("x").Name, "丙");
  EXPECT_EQ(info->at("x").Category, "control");
  EXPECT_EQ(info->at("y").Name, "乙");
}

TEST(DescribeAlarm, MessagesAndSeverities) {
  struct Case {
    const char* type;
    double cur, prev;
    const char* sev;
    const char* msg;
  };
  const Case cases[] = {
      {"status_flip", 37120, 2, "info", "状态翻转：待机→运行"},
      {"status_flip", 21760, 37120, "critical", "状态翻转：运行→故障"},
      {"status_flip", 2, 21760, "warning", "状态翻转：故障→待机"},
      {"status_flip", 1.5, 1e6, "info", "状态翻转：状态1e+06→状态1.5"},
      {"power_overlimit", 52600, 50000, "warning", "功率越限：52600W(超限功率指令50000W)"},
      {"power_overlimit", 52600.5, 49999.5, "warning", "功率越限：52600W(超限功率指令50000W)"},  // half to even
      {"power_recovered", 2.5, 50000, "info", "功率越限恢复：2W"},
      {"power_recovered", 49000, 50000, "info", "功率越限恢复：49000W"},
      {"something_else", 1, 0, "info", "something_else"},
  };
  for (const Case& c : cases) {
    auto [sev, msg] = kinds::describeAlarm(c.type, c.cur, c.prev);
    EXPECT_EQ(sev, c.sev) << c.type << " " << c.cur;
    EXPECT_EQ(msg, c.msg) << c.type << " " << c.cur;
  }
}

// ---- alarm evaluation, driven directly on an instance that is not running ----

class AlarmEval : public EngineTest {
 protected:
  std::shared_ptr<Instance> Make(const std::string& uuid, const char* modelID, int64_t watchdog = 0) {
    Services svc;
    svc.cache = &cache_;
    svc.alarmBus = &alarms_;
    svc.clock = clock_.get();
    auto dev = Device(uuid, modelID, "", "stopped", false);
    dev.SetpointWatchdog = watchdog;
    auto dm = registry_->GetModel(modelID);
    return Instance::NewInstance(dev, dm, *kinds::Find(dm->Type), svc, wheel_);
  }
  TickWheel wheel_{io_, std::chrono::hours(1)};
};

TEST_F(AlarmEval, StatusFlipAgainstLastPublishedStatus) {
  auto inv = Make("inv-1", kInverter);
  InstanceProbe::EvaluateAlarms(*inv, {{"work_status", 37120}}, Noon());
  EXPECT_TRUE(alarms_.Recent(0).empty()) << "nothing published yet: no flip";

  struct Step {
    double prev, cur;
    const char* sev;  // nullptr: no alarm
    const char* msg;
  };
  const Step steps[] = {
      {2, 37120, "info", "状态翻转：待机→运行"},
      {37120, 21760, "critical", "状态翻转：运行→故障"},
      {21760, 2, "warning", "状态翻转：故障→待机"},
      {2, 2, nullptr, nullptr},
      {2, NAN, "info", "状态翻转：待机→状态NaN"},
  };
  for (const Step& s : steps) {
    cache_.Set("inv-1", cache::ValueMap{{"work_status", s.prev}});
    const size_t before = alarms_.Recent(0).size();
    InstanceProbe::EvaluateAlarms(*inv, {{"work_status", s.cur}}, Noon());
    auto all = alarms_.Recent(0);
    if (s.sev == nullptr) {
      EXPECT_EQ(all.size(), before) << s.prev << "->" << s.cur;
      continue;
    }
    ASSERT_EQ(all.size(), before + 1) << s.prev << "->" << s.cur;
    const auto& a = all.front();
    EXPECT_EQ(a.Type, "status_flip");
    EXPECT_EQ(a.Field, "work_status");
    EXPECT_EQ(a.Severity, s.sev);
    EXPECT_EQ(a.Message, s.msg);
    EXPECT_EQ(a.PrevValue, s.prev);
    EXPECT_EQ(a.DeviceID, "inv-1");
    EXPECT_EQ(a.DeviceName, "设备inv-1");
    EXPECT_EQ(a.DeviceType, "inverter");
    EXPECT_EQ(a.Timestamp, Noon());
  }
}

// The limit a master wrote holds for the watchdog's time of simulated time
// after the latest write, then falls back to the rated power with a warning;
// other controls do not refresh it, and without a watchdog it stays.
TEST_F(AlarmEval, SetpointWatchdogRestoresRatedPowerAfterItsTimeout) {
  const double rated = static_cast<double>(registry_->GetModel(kInverter)->RatedPower);
  ASSERT_GT(rated, 50000);
  auto inv = Make("inv-w", kInverter, 60);
  const auto limit = [&] { return InstanceProbe::OverridesOf(*inv).at("active_set"); };

  InstanceProbe::ApplyControl(*inv, {"active_set", 50000});
  auto t0 = InstanceProbe::ActiveSetAt(*inv);
  ASSERT_TRUE(t0.has_value());
  InstanceProbe::CheckSetpointWatchdog(*inv, *t0 + std::chrono::milliseconds(59999));
  EXPECT_EQ(limit(), 50000) << "before the timeout";
  EXPECT_TRUE(alarms_.Recent(0).empty());

  // A refreshing write 50 s later restarts the count; another field does not.
  clock_->SetTime(*t0 + std::chrono::seconds(50));
  InstanceProbe::ApplyControl(*inv, {"active_set", 50000});
  const auto t1 = InstanceProbe::ActiveSetAt(*inv);
  ASSERT_TRUE(t1.has_value());
  clock_->SetTime(*t1 + std::chrono::seconds(30));
  InstanceProbe::ApplyControl(*inv, {"remote_ctrl", 1});
  InstanceProbe::CheckSetpointWatchdog(*inv, *t0 + std::chrono::seconds(100));
  EXPECT_EQ(limit(), 50000) << "refreshed at +50 s: still held at +100 s";
  EXPECT_TRUE(alarms_.Recent(0).empty());

  InstanceProbe::CheckSetpointWatchdog(*inv, *t1 + std::chrono::seconds(60));
  EXPECT_EQ(limit(), rated);
  auto all = alarms_.Recent(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Type, "setpoint_watchdog");
  EXPECT_EQ(all[0].Severity, "warning");
  EXPECT_EQ(all[0].Field, "active_set");
  EXPECT_EQ(all[0].PrevValue, 50000);
  EXPECT_EQ(all[0].CurValue, rated);
  EXPECT_EQ(all[0].Message, util::Sprintf("功率设定看门狗超时：限值50000W 恢复为额定功率%.0fW", rated));
  EXPECT_EQ(all[0].Timestamp, *t1 + std::chrono::seconds(60));
  // Fallen back once; later checks change nothing until the next write.
  InstanceProbe::CheckSetpointWatchdog(*inv, *t1 + std::chrono::seconds(600));
  EXPECT_EQ(alarms_.Recent(0).size(), 1u);

  auto off = Make("inv-off", kInverter, 0);
  InstanceProbe::ApplyControl(*off, {"active_set", 40000});
  EXPECT_FALSE(InstanceProbe::ActiveSetAt(*off).has_value());
  InstanceProbe::CheckSetpointWatchdog(*off, *t0 + std::chrono::hours(24));
  EXPECT_EQ(InstanceProbe::OverridesOf(*off).at("active_set"), 40000);
}

TEST_F(AlarmEval, PowerLimitHysteresis) {
  auto inv = Make("inv-2", kInverter);
  // No limit written: the scenario's own limit does not count.
  InstanceProbe::EvaluateAlarms(*inv, {{"active_power", 90000}}, Noon());
  EXPECT_TRUE(alarms_.Recent(0).empty());

  InstanceProbe::ApplyControl(*inv, {"active_set", 50000});
  struct Step {
    double p;
    const char* type;  // nullptr: no alarm
    const char* msg;
  };
  const Step steps[] = {
      {52000, nullptr, nullptr},
      {52600, "power_overlimit", "功率越限：52600W(超限功率指令50000W)"},
      {60000, nullptr, nullptr},
      {50500, nullptr, nullptr},
      {49000, "power_recovered", "功率越限恢复：49000W"},
      {49500, nullptr, nullptr},
      {52501, "power_overlimit", "功率越限：52501W(超限功率指令50000W)"},
      {50000, "power_recovered", "功率越限恢复：50000W"},  // at the limit counts as back
  };
  for (const Step& s : steps) {
    const size_t before = alarms_.Recent(0).size();
    InstanceProbe::EvaluateAlarms(*inv, {{"active_power", s.p}}, Noon());
    auto all = alarms_.Recent(0);
    if (s.type == nullptr) {
      EXPECT_EQ(all.size(), before) << s.p;
      continue;
    }
    ASSERT_EQ(all.size(), before + 1) << s.p;
    EXPECT_EQ(all.front().Type, s.type);
    EXPECT_EQ(all.front().Message, s.msg);
    EXPECT_EQ(all.front().CurValue, s.p);
    EXPECT_EQ(all.front().PrevValue, 50000);
    EXPECT_EQ(all.front().Field, "active_power");
  }

  // Over the limit, then the limit is removed: no recovery, the state stands
  // and a later positive limit continues from it.
  InstanceProbe::EvaluateAlarms(*inv, {{"active_power", 60000}}, Noon());
  ASSERT_TRUE(InstanceProbe::OverLimit(*inv));
  const size_t held = alarms_.Recent(0).size();
  InstanceProbe::ApplyControl(*inv, {"active_set", 0});
  InstanceProbe::EvaluateAlarms(*inv, {{"active_power", 1000}}, Noon());
  EXPECT_TRUE(InstanceProbe::OverLimit(*inv));
  EXPECT_EQ(alarms_.Recent(0).size(), held);
  InstanceProbe::ApplyControl(*inv, {"active_set", 2000});
  InstanceProbe::EvaluateAlarms(*inv, {{"active_power", 1000}}, Noon());
  EXPECT_EQ(alarms_.Recent(0).front().Type, "power_recovered");
}

TEST_F(AlarmEval, FlipComesBeforePowerAlarmInOneTick) {
  auto inv = Make("inv-3", kInverter);
  InstanceProbe::ApplyControl(*inv, {"active_set", 1000});
  cache_.Set("inv-3", cache::ValueMap{{"work_status", 2}});
  InstanceProbe::EvaluateAlarms(*inv, {{"work_status", 37120}, {"active_power", 5000}}, Noon());
  auto all = alarms_.Recent(0);  // newest first
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Type, "status_flip");
  EXPECT_EQ(all[0].Type, "power_overlimit");
}

TEST_F(AlarmEval, MetersAndWeatherStationsRaiseNothing) {
  for (const char* m : {kMeter, kWeather}) {
    auto inst = Make(std::string("x-") + m, m);
    InstanceProbe::ApplyControl(*inst, {"active_set", 10});
    cache_.Set(std::string("x-") + m, cache::ValueMap{{"work_status", 2}});
    InstanceProbe::EvaluateAlarms(*inst, {{"work_status", 21760}, {"active_power", 1e6}}, Noon());
  }
  EXPECT_TRUE(alarms_.Recent(0).empty());
}

// ---- the running engine ----

TEST_F(EngineTest, FirstValuesAtStartAndCommandsDoNotTick) {
  MakeEngine(1h);  // no timer tick can come during the test
  AddScenario("S", "inverter", kSteady);
  const auto dev = Device("d1", kInverter, "S");
  ASSERT_TRUE(engine_->StartDevice(dev).ok());
  auto inst = engine_->Get("d1");
  ASSERT_TRUE(inst);
  // A tick is counted once its values are stored.
  ASSERT_TRUE(WaitFor([&] { return inst->Ticks() >= 1; })) << "first tick at start";
  ASSERT_TRUE(Value("d1", "active_power").has_value());
  EXPECT_EQ(inst->Ticks(), 1u);
  const double p0 = *Value("d1", "active_power");
  EXPECT_GT(p0, 50000);
  auto meta = cache_.GetDeviceMeta("d1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Name, "设备d1");
  EXPECT_EQ(meta->Type, "inverter");
  EXPECT_EQ(meta->Scenario, "工况S");
  ASSERT_TRUE(meta->FieldInfo);
  EXPECT_EQ(meta->FieldInfo->at("active_set").Category, "control");
  EXPECT_EQ(LogLines("设备仿真启动").at(0)["type"], "inverter");

  ASSERT_TRUE(engine_->SendControl("d1", {"active_set", 1000}).ok());
  ASSERT_TRUE(WaitFor([&] { return inst->PendingControls() == 0; }));
  EXPECT_EQ(inst->Ticks(), 1u) << "a command must not cause a tick";
  EXPECT_EQ(*Value("d1", "active_power"), p0);
  EXPECT_EQ(InstanceProbe::OverridesOf(*inst).at("active_set"), 1000);

  // Starting it again changes nothing.
  ASSERT_TRUE(engine_->StartDevice(dev).ok());
  EXPECT_EQ(engine_->Get("d1"), inst);
  EXPECT_EQ(LogLines("设备仿真启动").size(), 1u);
}

TEST_F(EngineTest, CommandTakesEffectAtTheNextTick) {
  MakeEngine(30ms);
  AddScenario("S", "inverter", kSteady);
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "S")).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("d1", "active_power").value_or(0) > 50000; }));
  ASSERT_TRUE(engine_->SendControl("d1", {"active_set", 1000}).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("d1", "active_power").value_or(1e9) <= 1000; }));
  EXPECT_GT(*Value("d1", "active_power"), 900);
  // remote_ctrl = 0 shuts the inverter down.
  ASSERT_TRUE(engine_->SendControl("d1", {"remote_ctrl", 0}).ok());
  EXPECT_TRUE(WaitFor([&] { return Value("d1", "active_power") == 0.0; }));
}

TEST_F(EngineTest, ThirtyThirdPendingCommandIsDroppedButSucceeds) {
  MakeEngine(1h, /*startPool=*/false);  // the strand takes nothing until the pool runs
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "")).ok());
  auto inst = engine_->Get("d1");
  for (int i = 1; i <= 33; ++i) {
    Status s = engine_->SendControl("d1", {"active_set", double(i)});
    EXPECT_TRUE(s.ok()) << i;
  }
  EXPECT_EQ(inst->PendingControls(), 32);
  auto warn = LogLines("控制通道已满,丢弃命令");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["dev"], "d1");
  EXPECT_EQ(warn[0]["field"], "active_set");

  StartPool();
  ASSERT_TRUE(WaitFor([&] { return inst->PendingControls() == 0; }));
  EXPECT_EQ(InstanceProbe::OverridesOf(*inst).at("active_set"), 32) << "the last accepted command wins; the 33rd was lost";
  // Room again once the strand took them.
  EXPECT_TRUE(engine_->SendControl("d1", {"active_set", 40}).ok());
  EXPECT_EQ(LogLines("控制通道已满,丢弃命令").size(), 1u);
}

TEST_F(EngineTest, InterruptedDevicePublishesNothingButKeepsAlarming) {
  MakeEngine(20ms);
  AddScenario("S", "inverter", kSteady);
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "S")).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("d1", "work_status") == 37120.0; }));

  engine_->SetDeviceInterrupt("d1", true);
  EXPECT_TRUE(engine_->IsDeviceInterrupted("d1"));
  auto ci = Alarms("comm_interrupt");
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].Severity, "critical");
  EXPECT_EQ(ci[0].Message, "通讯中断");
  EXPECT_EQ(ci[0].Field, "interrupt");
  EXPECT_EQ(ci[0].CurValue, 1);
  EXPECT_EQ(ci[0].PrevValue, 0);
  EXPECT_EQ(ci[0].DeviceType, "inverter");

  // An edited scenario takes effect at the next tick: the device faults. The
  // cache keeps the status from before the interruption, so every tick flips
  // against it again.
  // A tick that passed its interruption check before the flag was set may
  // still publish: take the reference after two further ticks.
  auto inst = engine_->Get("d1");
  const uint64_t t0 = inst->Ticks();
  ASSERT_TRUE(WaitFor([&] { return inst->Ticks() >= t0 + 2; }));
  const auto stamp = cache_.GetPoint("d1", "work_status")->Updated;
  SetScenarioParams("S", R"({"smoothing":1,"noise":0,"fault_code":3})");
  ASSERT_TRUE(WaitFor([&] { return Alarms("status_flip").size() >= 3; }));
  auto flips = Alarms("status_flip");
  EXPECT_EQ(flips[0].Message, "状态翻转：运行→故障");
  EXPECT_EQ(flips[0].Severity, "critical");
  EXPECT_EQ(*Value("d1", "work_status"), 37120);
  EXPECT_EQ(cache_.GetPoint("d1", "work_status")->Updated, stamp) << "nothing published while interrupted";

  engine_->SetDeviceInterrupt("d1", true);  // every call raises one
  EXPECT_EQ(Alarms("comm_interrupt").size(), 2u);
  engine_->SetDeviceInterrupt("d1", false);
  auto cr = Alarms("comm_recovered");
  ASSERT_EQ(cr.size(), 1u);
  EXPECT_EQ(cr[0].Severity, "info");
  EXPECT_EQ(cr[0].Message, "通讯恢复");
  EXPECT_EQ(cr[0].CurValue, 0);
  EXPECT_EQ(cr[0].PrevValue, 1);
  EXPECT_TRUE(WaitFor([&] { return Value("d1", "work_status") == 21760.0; }));

  // A restart begins uninterrupted.
  engine_->SetDeviceInterrupt("d1", true);
  engine_->StopDevice("d1");
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "S", "stopped", false)).ok());
  EXPECT_FALSE(engine_->IsDeviceInterrupted("d1"));
}

TEST_F(EngineTest, SameRandomSequencePerDevice) {
  MakeEngine(1h);
  AddScenario("S", "inverter", R"({"smoothing":1})");
  // The line voltage draws one number after the power noise; it depends on
  // nothing but the random source.
  auto firstVoltage = [&](const std::string& uuid) {
    clock_->SetTime(Noon());
    EXPECT_TRUE(engine_->StartDevice(Device(uuid, kInverter, "S", "stopped", false)).ok());
    EXPECT_TRUE(WaitFor([&] { return engine_->Get(uuid) && engine_->Get(uuid)->Ticks() == 1; }));
    const double v = Value(uuid, "ua").value_or(-1);
    engine_->StopDevice(uuid);
    return v;
  };
  const double a1 = firstVoltage("5f0c1a5e-0000-4000-8000-000000000001");
  const double b = firstVoltage("5f0c1a5e-0000-4000-8000-000000000002");
  // The same UUID again, as another engine (a later run) would see it.
  engine_->StopAll();
  engine_.reset();
  MakeEngine(1h, /*startPool=*/false);  // the pool is still running
  const double a2 = firstVoltage("5f0c1a5e-0000-4000-8000-000000000001");
  EXPECT_NE(a1, 380.0);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
}

TEST_F(EngineTest, CountersRestoredSavedAtStopAndFlushed) {
  MakeEngine(20ms);
  AddScenario("INV", "inverter", kSteady);
  AddScenario("MET", "meter", R"({"current":50})");
  AddScenario("WX", "weather", "{}");
  model::DeviceCounter inv;
  inv.DeviceUUID = "inv";
  inv.Set("daily_energy", 5);
  inv.Set("total_energy", 1234.5);
  inv.Set("run_hours", 10);
  inv.Set("last_day", 21);
  model::DeviceCounter met;
  met.DeviceUUID = "met";
  met.Set("ep_positive", 777);
  met.Set("eq_negative", 3);
  ASSERT_TRUE(stores_->counters.BatchSaveCounters({inv, met}).ok());

  // One engine tick restores: the first tick integrates nothing.
  ASSERT_TRUE(engine_->StartDevice(Device("inv", kInverter, "INV")).ok());
  ASSERT_TRUE(engine_->StartDevice(Device("met", kMeter, "MET")).ok());
  ASSERT_TRUE(engine_->StartDevice(Device("wx", kWeather, "WX")).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("inv", "total_energy") && Value("met", "ep_positive"); }));
  EXPECT_GE(*Value("inv", "total_energy"), 1234.5);
  EXPECT_LT(*Value("inv", "total_energy"), 1240);
  EXPECT_GE(*Value("met", "ep_positive"), 777);

  // An hour of simulated time per real second: the counters grow.
  clock_->SetSpeed(3600);
  ASSERT_TRUE(WaitFor([&] { return Value("inv", "total_energy").value_or(0) > 1240; }));
  engine_->FlushCounters();
  auto row = stores_->counters.GetCounter("inv");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_GT((*row)->Get("total_energy"), 1240);
  EXPECT_EQ((*row)->Get("last_day"), 21);
  auto mrow = stores_->counters.GetCounter("met");
  ASSERT_TRUE(mrow.ok() && mrow->has_value());
  EXPECT_GT((*mrow)->Get("ep_positive"), 777);
  EXPECT_EQ((*mrow)->Get("total_energy"), 0);
  auto wrow = stores_->counters.GetCounter("wx");
  ASSERT_TRUE(wrow.ok());
  EXPECT_FALSE(wrow->has_value()) << "weather stations have no counters";

  // Stop saves the device's own counters at the clock's time.
  clock_->SetSpeed(1);
  const double flushed = (*row)->Get("total_energy");
  engine_->StopDevice("inv");
  const util::Time stoppedAt = clock_->Now();
  row = stores_->counters.GetCounter("inv");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_GE((*row)->Get("total_energy"), flushed);
  EXPECT_LE(std::chrono::abs(stoppedAt - (*row)->UpdatedAt), std::chrono::seconds(5));
  EXPECT_FALSE(engine_->IsRunning("inv"));
  EXPECT_TRUE(cache_.GetDeviceMeta("inv")) << "metadata stays after a single stop";
}

// What is written to a writable point is what the device publishes for it,
// kept with its counters (as "ctl:" + field) and so back after a restart;
// a point never written reads as before, and a write to a field that is no
// writable point acts (or not) but is never published as written.
TEST_F(EngineTest, WrittenSetpointsReadBackAndSurviveARestart) {
  MakeEngine(20ms);
  AddScenario("S", "inverter", kSteady);
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "S")).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("d1", "active_power").value_or(0) > 90000; }));
  EXPECT_FALSE(Value("d1", "active_set")) << "never written: nothing published (reads 0)";
  EXPECT_EQ(Value("d1", "active_set_pct"), 100.0) << "never written: no percentage limit";
  EXPECT_EQ(Value("d1", "limit_status"), 0.0);

  const std::pair<const char*, double> writes[] = {
      {"active_set", 50000}, {"q_mode", 1}, {"pf_set", -0.95}, {"active_power", 5}};
  for (const auto& [f, v] : writes) ASSERT_TRUE(engine_->SendControl("d1", {f, v}).ok());
  const auto settled = [&] {
    return Value("d1", "active_set") == 50000.0 && Value("d1", "pf_set") == -0.95 && Value("d1", "q_mode") == 1.0 &&
           Value("d1", "active_power") == 50000.0;
  };
  ASSERT_TRUE(WaitFor(settled)) << "the written set-points read back; the measurement stays measured";
  EXPECT_NEAR(*Value("d1", "reactive_power"), -50000 * std::tan(std::acos(0.95)), 1e-6) << "leading: Q < 0";
  EXPECT_EQ(Value("d1", "limit_status"), 1.0);
  EXPECT_FALSE(Value("d1", "remote_ctrl")) << "still never written";

  engine_->FlushCounters();
  auto row = stores_->counters.GetCounter("d1");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Get("ctl:active_set"), 50000);
  EXPECT_EQ((*row)->Get("ctl:pf_set"), -0.95);
  EXPECT_EQ((*row)->Get("ctl:active_power", -1), 5) << "every write is held, also one no point publishes";
  EXPECT_EQ((*row)->Get("ctl:remote_ctrl", -1), -1);

  engine_->StopDevice("d1");
  cache_.Set("d1", physics::Values{{"active_set", 0}, {"pf_set", 0}, {"active_power", 0}});  // forget what was seen
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "S", "stopped", false)).ok());
  ASSERT_TRUE(WaitFor(settled)) << "back after the restart, before any new write";
  EXPECT_EQ(Value("d1", "remote_ctrl"), std::nullopt);
}

// The set-point watchdog's fallback is what the limit then holds and reads.
TEST_F(EngineTest, WatchdogFallbackReadsBack) {
  MakeEngine(20ms);
  AddScenario("S", "inverter", kSteady);
  auto dev = Device("w", kInverter, "S", "stopped", false);
  dev.SetpointWatchdog = 60;
  ASSERT_TRUE(engine_->StartDevice(dev).ok());
  ASSERT_TRUE(engine_->SendControl("w", {"active_set", 40000}).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("w", "active_set") == 40000.0; }));
  clock_->SetTime(clock_->Now() + 61s);
  const double rated = static_cast<double>(registry_->GetModel(kInverter)->RatedPower);
  ASSERT_TRUE(WaitFor([&] { return Value("w", "active_set") == rated; }));
  EXPECT_EQ(Alarms("setpoint_watchdog").size(), 1u);
}

// A converter stored before written controls were kept the general way
// (its own counters "ctl_<field>" with the mask "ctl_written") still reads
// its set-points back; a later write is kept the new way and wins.
TEST_F(EngineTest, ConverterStoredTheOldWayReadsItsSetpoints) {
  MakeEngine(20ms);
  AddScenario("P", "pcs", R"({"noise":0,"p_ratio":0.1,"q_ratio":0,"ramp":10})");
  model::DeviceCounter old;
  old.DeviceUUID = "pcs";
  old.Set("charge_total", 12);
  old.Set("ctl_p_set", -40);
  old.Set("ctl_q_set", 7);  // not in the mask: never written
  old.Set("ctl_ramp_rate", 2.5);
  old.Set("ctl_remote", 0);
  old.Set("ctl_on_off", 0);
  old.Set("ctl_written", 1 | 4);  // p_set, ramp_rate
  ASSERT_TRUE(stores_->counters.SaveCounter(old).ok());

  ASSERT_TRUE(engine_->StartDevice(Device("pcs", "pcs100", "P")).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("pcs", "p_set").has_value(); }));
  EXPECT_EQ(Value("pcs", "p_set"), -40.0);
  EXPECT_EQ(Value("pcs", "ramp_rate"), 2.5);
  EXPECT_EQ(Value("pcs", "q_set"), 0.0) << "the scenario's: the stored 7 was never written";
  EXPECT_EQ(Value("pcs", "remote"), 1.0);
  EXPECT_EQ(Value("pcs", "charge_total"), 12.0);

  ASSERT_TRUE(engine_->SendControl("pcs", {"p_set", 30}).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("pcs", "p_set") == 30.0; }));
  engine_->StopDevice("pcs");
  auto row = stores_->counters.GetCounter("pcs");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Get("ctl:p_set"), 30);
  EXPECT_EQ((*row)->Get("ctl:ramp_rate"), 2.5);
  cache_.Set("pcs", physics::Values{{"p_set", 0}, {"ramp_rate", 0}});  // forget what was seen
  ASSERT_TRUE(engine_->StartDevice(Device("pcs", "pcs100", "P", "stopped", false)).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("pcs", "ramp_rate") == 2.5; }));
  EXPECT_EQ(Value("pcs", "p_set"), 30.0) << "the later write, not the old row";
}

// Written controls change a device's stored keys: the save after a new one
// writes it, and the next writes nothing when nothing changed.
TEST_F(EngineTest, NewWrittenControlIsSavedOnce) {
  MakeEngine(20ms);
  clock_->SetTime(util::FromLocal(2024, 6, 21, 2, 0, 0));  // night: the counters stand still
  AddScenario("INV", "inverter", kSteady);
  ASSERT_TRUE(engine_->StartDevice(Device("inv", kInverter, "INV")).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("inv", "total_energy").has_value(); }));
  const auto changes = [&] {
    auto c = engine_->Get("inv")->CounterChanges(clock_->Now());
    std::vector<std::string> keys;
    if (c)
      for (const auto& kv : c->Values) keys.push_back(kv.first);
    return keys;
  };
  engine_->FlushCounters();
  EXPECT_TRUE(changes().empty());
  ASSERT_TRUE(engine_->SendControl("inv", {"remote_ctrl", 1}).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("inv", "remote_ctrl") == 1.0; }));
  engine_->FlushCounters();
  EXPECT_TRUE(changes().empty());
  auto row = stores_->counters.GetCounter("inv");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Get("ctl:remote_ctrl"), 1);
  // Another control: the key list grows, the new key is written.
  ASSERT_TRUE(engine_->SendControl("inv", {"active_set", 1000}).ok());
  ASSERT_TRUE(WaitFor([&] { return Value("inv", "active_set") == 1000.0; }));
  const auto keys = changes();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ctl:active_set"), keys.end());
}

TEST_F(EngineTest, FlushWithOnlyWeatherStationsWritesNothing) {
  MakeEngine(1h);
  AddScenario("WX", "weather", "{}");
  ASSERT_TRUE(engine_->StartDevice(Device("wx", kWeather, "WX")).ok());
  engine_->FlushCounters();
  engine_->StopDevice("wx");
  auto lease = db_->Borrow();
  store::Stmt st(*lease, "SELECT COUNT(DISTINCT device_uuid) FROM device_counter_values");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Col(0).getInt64(), 0);
}

// The periodic flush goes in parts over a list taken at its start: a part
// saves only its own devices, and a device stopped meanwhile keeps what its
// stop saved.
TEST_F(EngineTest, FlushInPartsSavesItsDevicesAndLeavesAStopsSave) {
  MakeEngine(20ms);
  AddScenario("INV", "inverter", kSteady);
  AddScenario("MET", "meter", R"({"current":50})");
  AddScenario("WX", "weather", "{}");
  ASSERT_TRUE(engine_->StartDevice(Device("b-inv", kInverter, "INV")).ok());
  ASSERT_TRUE(engine_->StartDevice(Device("a-met", kMeter, "MET")).ok());
  ASSERT_TRUE(engine_->StartDevice(Device("c-wx", kWeather, "WX")).ok());
  const auto ids = engine_->CounterDevices();
  EXPECT_EQ(ids, (std::vector<std::string>{"a-met", "b-inv"}));  // in order, no weather station

  clock_->SetSpeed(3600);
  ASSERT_TRUE(WaitFor([&] {
    return Value("b-inv", "total_energy").value_or(0) > 0 && Value("a-met", "ep_positive").value_or(0) > 0;
  }));
  auto saved = [&](const std::string& id) {
    auto row = stores_->counters.GetCounter(id);
    EXPECT_TRUE(row.ok());
    return row.ok() ? *row : std::nullopt;
  };
  engine_->FlushCounters(ids, 0, 1);
  ASSERT_TRUE(saved("a-met"));
  EXPECT_GT(saved("a-met")->Get("ep_positive"), 0);
  EXPECT_FALSE(saved("b-inv")) << "outside the part";

  engine_->StopDevice("b-inv");
  ASSERT_TRUE(saved("b-inv"));
  const double atStop = saved("b-inv")->Get("total_energy");
  engine_->FlushCounters(ids, 1, 2);  // b-inv no longer runs: nothing to write
  EXPECT_EQ(saved("b-inv")->Get("total_energy"), atStop);
  engine_->FlushCounters(ids, 2, 9);  // past the end: nothing
  EXPECT_EQ(saved("b-inv")->Get("total_energy"), atStop);
  clock_->SetSpeed(1);
}

// A save writes the counters that changed since they were stored: an
// inverter in the dark and a meter's unchanged registers write nothing, and
// what a failed batch did not write goes out with the next one.
TEST_F(EngineTest, FlushWritesWhatChangedSinceItWasStored) {
  MakeEngine(20ms);
  clock_->SetTime(util::FromLocal(2024, 6, 21, 2, 0, 0));  // night: no light without a station
  AddScenario("INV", "inverter", kSteady);
  AddScenario("MET", "meter", R"({"current":50})");
  const util::Time storedAt = util::FromLocal(2024, 6, 20, 23, 0, 0);
  model::DeviceCounter inv;
  inv.DeviceUUID = "inv";
  inv.Set("daily_energy", 0);
  inv.Set("total_energy", 100);
  inv.Set("run_hours", 7);
  inv.Set("last_day", 21);
  inv.UpdatedAt = storedAt;
  model::DeviceCounter met;
  met.DeviceUUID = "met";
  met.Set("ep_positive", 5);
  met.Set("eq_negative", 2);
  met.UpdatedAt = storedAt;
  ASSERT_TRUE(stores_->counters.BatchSaveCounters({inv, met}).ok());
  const auto Sql = [&](const std::string& text) {
    auto lease = db_->Borrow();
    store::Stmt(*lease, text).Exec();
  };
  const auto writtenSince = [&](const std::string& uuid) {
    auto lease = db_->Borrow();
    store::Stmt st(*lease, "SELECT key FROM device_counter_values WHERE device_uuid = ? AND updated_at != ? ORDER BY key");
    st.Bind(uuid);
    st.Bind(util::FormatDB(storedAt));
    std::vector<std::string> keys;
    while (st.Step()) keys.push_back(st.Col(0).getString());
    return keys;
  };

  ASSERT_TRUE(engine_->StartDevice(Device("inv", kInverter, "INV")).ok());
  ASSERT_TRUE(engine_->StartDevice(Device("met", kMeter, "MET")).ok());
  clock_->SetSpeed(3600);
  ASSERT_TRUE(WaitFor([&] { return Value("met", "ep_positive").value_or(0) > 5; }));
  // A batch that fails writes nothing and leaves the changes to the next.
  Sql("CREATE TRIGGER no_met BEFORE INSERT ON device_counter_values WHEN NEW.device_uuid = 'met' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  engine_->FlushCounters();
  EXPECT_TRUE(writtenSince("met").empty());
  Sql("DROP TRIGGER no_met");
  engine_->FlushCounters();
  EXPECT_TRUE(writtenSince("inv").empty()) << "nothing changed in the dark";
  // The meter's positive registers grew; its negative ones did not (the one
  // never stored is written once, as 0).
  EXPECT_EQ(writtenSince("met"), (std::vector<std::string>{"ep_negative", "ep_positive", "eq_positive"}));
  clock_->SetSpeed(1);
  engine_->StopDevice("inv");
  EXPECT_TRUE(writtenSince("inv").empty()) << "nor at its stop";
  auto row = stores_->counters.GetCounter("inv");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Get("total_energy"), 100);
}

TEST_F(EngineTest, ScheduleWithoutSlotsPublishesNothing) {
  MakeEngine(10ms);
  model::Schedule sc;
  sc.ID = "empty";
  sc.Name = "空计划";
  sc.DevType = "inverter";
  ASSERT_TRUE(stores_->config.CreateSchedule(sc).ok());
  auto d = Device("d1", kInverter, "", "stopped", false);
  d.Mode = "schedule";
  d.ScheduleID = "empty";
  ASSERT_TRUE(engine_->StartDevice(d).ok());
  ASSERT_TRUE(WaitFor([&] { return engine_->Get("d1")->Ticks() >= 3; }));
  EXPECT_FALSE(cache_.GetDevice("d1"));
  auto skipped = LogLines("工况调度失败，跳过本次tick");
  ASSERT_GE(skipped.size(), 3u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["uuid"], "d1");
  EXPECT_EQ(skipped[0]["error"], "运行计划无时段");
}

TEST_F(EngineTest, StopAllEndsEveryLoopAndRemovesMetadata) {
  MakeEngine(5ms);
  AddScenario("S", "inverter", kSteady);
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(engine_->StartDevice(Device("d" + std::to_string(i), kInverter, "S", "stopped", false)).ok());
  ASSERT_TRUE(WaitFor([&] { return cache_.Snapshot().size() == 30; }));
  EXPECT_EQ(engine_->Tasks().Count(), 30);

  // Commands and interrupts race with stops on other threads.
  std::atomic<bool> done{false};
  std::thread noise([&] {
    for (int n = 0; !done; ++n) {
      const std::string id = "d" + std::to_string(n % 30);
      (void)engine_->SendControl(id, {"active_set", double(n)});
      engine_->SetDeviceInterrupt(id, n % 2 == 0);
      if (n % 64 == 0) engine_->FlushCounters();
    }
  });
  for (int i = 0; i < 10; ++i) engine_->StopDevice("d" + std::to_string(i));
  engine_->StopAll();
  done = true;
  noise.join();
  EXPECT_TRUE(engine_->RunningDevices().empty());
  EXPECT_TRUE(engine_->Tasks().WaitZero(3s)) << "every tick loop ended";
  EXPECT_FALSE(cache_.GetDeviceMeta("d20"));
  EXPECT_TRUE(cache_.GetDeviceMeta("d5")) << "stopped one by one before: metadata kept";
  EXPECT_TRUE(cache_.GetDevice("d20")) << "values outlive the instances";
  EXPECT_EQ(LogLines("引擎已停止所有设备仿真").size(), 1u);
  EXPECT_EQ(LogLines("设备仿真停止").size(), 30u);

  // The engine's stop signal is not re-armed: a device started now ticks
  // once, then its loop ends, while the engine still lists it.
  ASSERT_TRUE(engine_->StartDevice(Device("late", kInverter, "S")).ok());
  EXPECT_TRUE(engine_->Tasks().WaitZero(3s));
  EXPECT_TRUE(engine_->IsRunning("late"));
  EXPECT_EQ(engine_->Get("late")->Ticks(), 1u);
  EXPECT_TRUE(Value("late", "active_power"));
}

// StopAll while a tick is under way: the tick completes and its values stay,
// but it must not bring back the metadata StopAll removed. The observer runs
// on the strand just before a timer tick, so holding it there keeps that tick
// under way until StopAll has returned.
TEST_F(EngineTest, TickUnderWayAtStopAllLeavesNoMetadata) {
  std::atomic<bool> held{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  MakeEngine(5ms, true, [&held, &entered, go](std::chrono::nanoseconds) {
    if (held.exchange(true)) return;
    entered.set_value();
    go.wait();
  });
  AddScenario("S", "inverter", kSteady);
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "S", "stopped", false)).ok());
  const bool underWay = entered.get_future().wait_for(3s) == std::future_status::ready;
  engine_->StopAll();
  release.set_value();
  ASSERT_TRUE(underWay);
  EXPECT_TRUE(engine_->Tasks().WaitZero(3s));
  EXPECT_EQ(engine_->Get("d1"), nullptr);
  EXPECT_FALSE(cache_.GetDeviceMeta("d1"));
  EXPECT_TRUE(cache_.GetDevice("d1")) << "values outlive the instance";
}

TEST_F(EngineTest, RootSignalEndsLoopsAtTheirNextWake) {
  MakeEngine(5ms);
  AddScenario("S", "inverter", kSteady);
  ASSERT_TRUE(engine_->StartDevice(Device("d1", kInverter, "S")).ok());
  ASSERT_TRUE(WaitFor([&] { return engine_->Get("d1")->Ticks() >= 2; }));
  root_->Fire();
  EXPECT_TRUE(engine_->Tasks().WaitZero(3s));
  EXPECT_TRUE(engine_->IsRunning("d1")) << "the instance stays listed until StopAll";
}

}  // namespace
}  // namespace telvaro::engine::testing

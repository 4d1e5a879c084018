// Storage: the battery model (state of charge on the simulated clock, the
// allowed powers and how they taper, the cell spread, alarm levels), the
// converter model (ramp, clamping to the battery's limits, efficiencies,
// energy), and the two kinds paired on their wire: the unit's SOC after an
// hour at full discharge, the clamp at the SOC floor, controls that read
// back and survive a restart, SOC that survives a restart.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kinds/bms/bms.h"
#include "engine/kinds/pcs/pcs.h"
#include "engine/kinds/registry.h"
#include "engine/kinds/wires.h"
#include "physics/tz.h"

namespace telvaro::engine::kinds {
namespace {

using physics::Uniform;
using namespace std::chrono_literals;

const util::Time kT0 = util::FromLocal(2024, 6, 21, 0, 0, 0);

BmsInput Battery(double energy = 200, double power = 100) {
  BmsInput in;
  in.RatedEnergy = energy;
  in.MaxPower = power;
  in.Fade = 0;
  in.Noise = 0;
  return in;
}

// Ticks the battery every `step` for `total`, the first tick at kT0.
Values RunBattery(BmsState& st, const BmsInput& in, std::chrono::seconds step, std::chrono::seconds total) {
  Rand rng(1);
  Values v = BmsTick(st, in, kT0, rng);
  for (auto t = step; t <= total; t += step) v = BmsTick(st, in, kT0 + t, rng);
  return v;
}

TEST(BmsModel, SocFollowsTheDcPowerOnTheSimulatedClock) {
  struct Case {
    const char* name;
    double soc0, soh, dcPower, hours, soc1;
  };
  const Case cases[] = {
      // 100 kW AC through a 0.95 discharge efficiency, one hour, 200 kWh.
      {"discharge 100 kW AC", 80, 100, 100 / 0.95, 1, 80 - 100 * 100 / (200 * 0.95)},
      // 100 kW AC charging through a 0.95 charge efficiency.
      {"charge 100 kW AC", 30, 100, -100 * 0.95, 1, 30 + 100 * 100 * 0.95 / 200},
      {"usable capacity shrinks with SOH", 80, 80, 80, 1, 80 - 100 * 80 / 160.0},
      {"idle", 63, 100, 0, 5, 63},
      {"empties no further than 0", 10, 100, 100, 1, 0},
      {"fills no further than 100", 95, 100, -100, 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto step : {1s, 60s, 3600s}) {  // ×1 ticks, minutes, one tick per simulated hour (×3600)
      BmsState st;
      st.Soc = c.soc0;
      st.Soh = c.soh;
      BmsInput in = Battery();
      in.DcPower = c.dcPower;
      in.SocMin = 0;  // the model integrates whatever flows; the converter keeps to the limits
      const Values v = RunBattery(st, in, step, std::chrono::seconds(static_cast<int64_t>(c.hours * 3600)));
      EXPECT_NEAR(v.at("soc"), c.soc1, 1e-9) << step.count() << " s steps";
      EXPECT_EQ(v.at("soh"), c.soh) << "no fade";
    }
  }
  // SOH fades by Fade per equivalent full cycle (2 × rated energy through).
  BmsState st;
  st.Soc = 100;
  BmsInput in = Battery();
  in.Fade = 0.01;
  in.DcPower = 100;
  RunBattery(st, in, 60s, 2h);
  EXPECT_NEAR(st.Soh, 100 - 0.01 * 200 / 400, 1e-12);
}

TEST(BmsModel, AllowedPowerTapersNearTheLimitsAndWithTemperature) {
  struct Case {
    const char* name;
    double soc, cabin, insulation;
    double charge, discharge;  // kW of 100
    int alarmWord, protectWord;
  };
  const int socLow = 1 << kSocLow, socHigh = 1 << kSocHigh, hot = 1 << kOverTemperature,
            insul = 1 << kInsulationLow;
  const Case cases[] = {
      {"middle", 50, 25, 5000, 100, 100, 0, 0},
      {"at the floor", 5, 25, 5000, 100, 0, socLow, socLow},
      {"half way down the taper", 7.5, 25, 5000, 100, 50, socLow, 0},
      {"low alarm, full power", 10, 25, 5000, 100, 100, socLow, 0},
      {"half way up the taper", 97.5, 25, 5000, 50, 100, socHigh, 0},
      {"full", 100, 25, 5000, 0, 100, socHigh, socHigh},
      // Idle cells sit 1 °C under the cabin at their coolest, 1.5 °C over at their hottest.
      {"cold: 4 °C coolest cell", 50, 5, 5000, 40, 40, 0, 0},
      {"hot: 51.5 °C hottest cell", 50, 50, 5000, 35, 35, hot, 0},
      {"over temperature protection", 50, 54, 5000, 0, 0, hot, hot},
      {"insulation low", 50, 25, 400, 100, 100, insul, 0},
      {"insulation protection", 50, 25, 80, 0, 0, insul, insul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmsState st;
    st.Soc = c.soc;
    BmsInput in = Battery();
    in.CabinTemp = c.cabin;
    in.Insulation = c.insulation;
    Rand rng(3);
    const Values v = BmsTick(st, in, kT0, rng);
    EXPECT_NEAR(v.at("allow_charge_p"), c.charge, 1e-9);
    EXPECT_NEAR(v.at("allow_discharge_p"), c.discharge, 1e-9);
    EXPECT_EQ(v.at("alarm_word"), c.alarmWord);
    EXPECT_EQ(v.at("protect_word"), c.protectWord);
    EXPECT_EQ(v.at("bms_state"), c.protectWord ? 2 : c.alarmWord ? 1 : 0);
  }
}

TEST(BmsModel, CellsSpreadNearEmptyAndFullAndUnderCurrent) {
  struct Case {
    double soc, dcPower, spread;
  };
  // 200 kWh: one rack of 240 cells of 260.4 Ah, 0.42 mΩ each.
  const double ah = 200000 / (240 * 3.2), r = 0.11 / ah;
  const double i100 = 100000 / (240 * CellOcv(50));
  const Case cases[] = {
      {50, 0, 0.015},
      {5, 0, 0.015 * (1 + 4 * 10 / 15.0)},
      {0, 0, 0.015 * 5},
      {97, 0, 0.015 * (1 + 4 * 12 / 15.0)},
      {50, 100, 0.015 + 0.2 * i100 * r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soc);
    BmsState st;
    st.Soc = c.soc;
    BmsInput in = Battery();
    in.DcPower = c.dcPower;
    Rand rng(3);
    const Values v = BmsTick(st, in, kT0, rng);
    EXPECT_NEAR(v.at("cell_v_max") - v.at("cell_v_min"), c.spread, 1e-12);
    EXPECT_NEAR(v.at("cell_v_avg"), CellOcv(c.soc) - (c.dcPower * 1000 / (240 * CellOcv(c.soc))) * r, 1e-12);
    EXPECT_NEAR(v.at("rack_voltage"), 240 * v.at("cell_v_avg"), 1e-9);
  }
  // The extreme cells are drawn once and stay.
  BmsState st;
  Rand rng(11);
  BmsInput in = Battery(2000, 1000);
  const Values a = BmsTick(st, in, kT0, rng);
  const Values b = BmsTick(st, in, kT0 + 1s, rng);
  for (const char* f : {"cell_v_max_no", "cell_v_min_no", "cell_t_max_no", "cell_t_min_no"}) {
    EXPECT_EQ(a.at(f), b.at(f)) << f;
    EXPECT_GE(a.at(f), 1) << f;
    EXPECT_LE(a.at(f), 10 * 240) << f;  // ten racks
  }
}

PcsInput Converter(double pset, double ramp = 0) {
  PcsInput in;
  in.RatedPower = 100;
  in.PSet = pset;
  in.Ramp = ramp;
  in.Noise = 0;
  return in;
}

TEST(PcsModel, RampsClampsAndCountsEnergy) {
  struct Case {
    const char* name;
    PcsInput in;
    std::vector<double> p;  // per tick, one simulated second apart
    int state;              // of the last tick
    bool limited;
  };
  auto with = [](PcsInput in, auto change) {
    change(in);
    return in;
  };
  const Case cases[] = {
      {"ramps up at 10 %/s", Converter(35, 10), {0, 10, 20, 30, 35, 35}, kPcsDischarging, false},
      {"ramps down to charge", Converter(-25, 10), {0, -10, -20, -25}, kPcsCharging, false},
      {"steps without a ramp", Converter(60), {60, 60}, kPcsDischarging, false},
      {"rating bounds the set-point", Converter(250), {100}, kPcsDischarging, false},
      {"battery allows 30 kW out", with(Converter(80), [](auto& in) { in.AllowDischarge = 30; }), {30, 30},
       kPcsDischarging, true},
      {"battery takes nothing", with(Converter(-50), [](auto& in) { in.AllowCharge = 0; }), {0, 0}, kPcsStandby,
       true},
      {"stopped", with(Converter(50), [](auto& in) { in.On = false; }), {0}, kPcsStop, false},
      {"fault", with(Converter(50), [](auto& in) { in.FaultCode = 3; }), {0}, kPcsFault, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcsState st;
    Rand rng(1);
    Values v;
    for (std::size_t i = 0; i < c.p.size(); ++i) {
      v = PcsTick(st, c.in, kT0 + std::chrono::seconds(i), rng);
      EXPECT_NEAR(v.at("p"), c.p[i], 1e-9) << "tick " << i;
    }
    EXPECT_EQ(v.at("run_state"), c.state);
    EXPECT_EQ(v.at("bms_limited"), c.limited ? 1 : 0);
    EXPECT_EQ((static_cast<int>(v.at("status_word")) & kPcsBitBmsLimited) != 0, c.limited);
  }

  // One hour at 100 kW: DC side through the efficiency, energy counted; the
  // next day's first tick starts today's count again.
  for (double p : {100.0, -100.0}) {
    SCOPED_TRACE(p);
    PcsState st;
    Rand rng(1);
    PcsInput in = Converter(p);
    in.DcVoltage = 760;
    Values v;
    for (int minute = 0; minute <= 60; ++minute) v = PcsTick(st, in, kT0 + std::chrono::minutes(minute), rng);
    const double dc = p > 0 ? p / 0.95 : p * 0.95;
    EXPECT_NEAR(v.at("dc_power"), dc, 1e-9);
    EXPECT_NEAR(v.at("dc_current"), dc * 1000 / 760, 1e-9);
    EXPECT_NEAR(v.at(p > 0 ? "discharge_today" : "charge_today"), 100, 1e-9);
    EXPECT_NEAR(v.at(p > 0 ? "discharge_total" : "charge_total"), 100, 1e-9);
    EXPECT_EQ(v.at(p > 0 ? "charge_today" : "discharge_today"), 0);
    EXPECT_NEAR(v.at("ia"), 100.0 / 3 * 1000 / 230, 1e-9);
    EXPECT_NEAR(v.at("pa") + v.at("pb") + v.at("pc"), p, 1e-9);
    (void)PcsTick(st, in, util::FromLocal(2024, 6, 21, 23, 59, 50), rng);
    v = PcsTick(st, in, util::FromLocal(2024, 6, 22, 0, 0, 20), rng);
    EXPECT_NEAR(v.at(p > 0 ? "discharge_today" : "charge_today"), 100 * 30 / 3600.0, 1e-9);
  }
}

// Whatever the set-point, the ramp, the noise and the battery's limits do
// from one tick to the next, the converter's power is within the limits.
TEST(PcsModel, NeverExceedsTheBatteryLimits) {
  Rand draw(2024);
  for (int run = 0; run < 50; ++run) {
    PcsState st;
    Rand rng(static_cast<uint64_t>(run));
    PcsInput in = Converter(0, Uniform(draw) < 0.3 ? 0 : 100 * Uniform(draw));
    in.Noise = 0.05 * Uniform(draw);
    for (int tick = 0; tick < 200; ++tick) {
      in.PSet = 300 * Uniform(draw) - 150;
      if (tick % 7 == 0) {
        in.AllowCharge = 100 * Uniform(draw) * (Uniform(draw) < 0.2 ? 0 : 1);
        in.AllowDischarge = 100 * Uniform(draw) * (Uniform(draw) < 0.2 ? 0 : 1);
      }
      const Values v = PcsTick(st, in, kT0 + std::chrono::seconds(tick), rng);
      ASSERT_LE(v.at("p"), in.AllowDischarge) << "run " << run << " tick " << tick;
      ASSERT_GE(v.at("p"), -in.AllowCharge) << "run " << run << " tick " << tick;
      ASSERT_LE(v.at("dc_power"), in.AllowDischarge / in.EffDischarge + 1e-9);
      ASSERT_GE(v.at("dc_power"), -in.AllowCharge * in.EffCharge - 1e-9);
      ASSERT_LE(std::abs(st.P), 100 + 1e-9) << "within the rating";
    }
  }
}

// ---- the kinds, paired ----

class FakeHost final : public Host {
 public:
  bool AlarmsOn() const override { return true; }
  void Raise(Alarm a, util::Time) override { alarms.push_back(std::move(a)); }
  std::optional<double> Published(const std::string&) const override { return std::nullopt; }
  std::shared_ptr<Wire> Pair(const std::string& key) override { return wires->Get(key); }
  std::unique_ptr<Watch> WatchDevice(const std::string& uuid, const std::vector<std::string>& fields) override {
    struct Fixed final : Watch {
      const double* v;
      bool Read(std::span<double> out) const override {
        out[0] = *v;
        return true;
      }
    };
    (void)fields;
    watched = uuid;
    auto w = std::make_unique<Fixed>();
    w->v = &meterP;
    return w;
  }
  std::shared_ptr<Wires> wires = std::make_shared<Wires>();
  std::vector<Alarm> alarms;
  std::string watched;
  double meterP = 0;
};

model::DeviceModel Model(const char* type, double kw, double kwh) {
  model::DeviceModel dm;
  dm.Type = type;
  dm.RatedPower = static_cast<int64_t>(kw * 1000);
  dm.RatedEnergy = static_cast<int64_t>(kwh * 1000);
  return dm;
}

// A PCS and its BMS ticking one after the other on the simulated clock.
struct Unit {
  explicit Unit(double kw = 100, double kwh = 200) : pcsModel(Model("pcs", kw, kwh)), bmsModel(Model("bms", kw, kwh)) {
    pcsDev.UUID = "pcs-1";
    bmsDev.UUID = "bms-1";
    bmsDev.Settings["pcs"] = "pcs-1";
    pcs = Find("pcs")->NewState(pcsModel, pcsDev);
    bms = Find("bms")->NewState(bmsModel, bmsDev);
  }
  // One step at `t`: the converter, then the battery.
  void Step(util::Time t) {
    host.alarms.clear();
    pcsValues = pcs->Tick(TickInput{pcsParams, t, rng, nullptr, 0.1}, host);
    bmsValues = bms->Tick(TickInput{bmsParams, t, rng, nullptr, 0.1}, host);
    bms->EvaluateAlarms(bmsValues, t, host);
  }
  model::DeviceModel pcsModel, bmsModel;
  model::DeviceInstance pcsDev, bmsDev;
  std::unique_ptr<State> pcs, bms;
  FakeHost host;
  Rand rng{9};
  Params pcsParams = *util::Parse(R"({"noise":0,"ramp":0})");
  Params bmsParams = *util::Parse(R"({"noise":0,"fade":0,"initial_soc":80})");
  Values pcsValues, bmsValues;
};

TEST(StorageUnit, AnHourAtFullDischargeTakesRatedOverEfficiency) {
  // At ×3600 a one-second tick is a simulated hour; the battery integrates
  // what the converter drew on the same step.
  for (auto step : {3600s, 60s}) {
    SCOPED_TRACE(step.count());
    Unit u;
    u.pcs->ApplyControl("p_set", 100, kT0);
    for (auto t = 0s; t <= 1h; t += step) u.Step(kT0 + t);
    EXPECT_NEAR(u.bmsValues.at("soc"), 80 - 100 * 100 / (200 * 0.95), 1e-9);
    EXPECT_NEAR(u.pcsValues.at("discharge_today"), 100, 1e-9);
    EXPECT_EQ(u.pcsValues.at("bms_limited"), 0);
    EXPECT_EQ(u.bmsValues.at("paired"), 1);
  }
  // Charging one hour at 100 kW uses the charge efficiency.
  Unit u;
  u.bmsParams = *util::Parse(R"({"noise":0,"fade":0,"initial_soc":20})");
  u.pcs->ApplyControl("p_set", -100, kT0);
  for (auto t = 0s; t <= 1h; t += 60s) u.Step(kT0 + t);
  EXPECT_NEAR(u.bmsValues.at("soc"), 20 + 100 * 100 * 0.95 / 200, 1e-9);
}

TEST(StorageUnit, TheFloorStopsDischargeAndTheStatusBitSaysWhy) {
  Unit u;
  u.bmsParams = *util::Parse(R"({"noise":0,"fade":0,"initial_soc":6})");
  u.pcs->ApplyControl("p_set", 80, kT0);
  u.Step(kT0);  // the converter has no limits yet: the battery has not ticked
  EXPECT_EQ(u.pcsValues.at("status_word"), kPcsBitRunning | kPcsBitRemote | kPcsBitNoBms);
  u.Step(kT0 + 1s);  // SOC 6 %: 20 kW allowed
  EXPECT_NEAR(u.pcsValues.at("p"), 20, 1e-9);
  EXPECT_EQ(u.pcsValues.at("bms_limited"), 1);
  EXPECT_EQ(u.pcsValues.at("status_word"), kPcsBitRunning | kPcsBitRemote | kPcsBitBmsLimited);
  EXPECT_EQ(u.pcsValues.at("p_set"), 80) << "the set-point reads back as written";
  // Down to the floor, where nothing more comes out.
  for (auto t = 2s; t <= 2h; t += 60s) u.Step(kT0 + t);
  EXPECT_NEAR(u.bmsValues.at("soc"), 5, 0.05);
  EXPECT_NEAR(u.pcsValues.at("p"), 0, 1.0);
  EXPECT_EQ(u.pcsValues.at("bms_limited"), 1);
  EXPECT_GE(u.bmsValues.at("soc"), 5 - 1e-9) << "the one-step lag overshoots the floor by less than a step";
  // The battery raised its SOC alarms on the way, and the converter was
  // never above what the battery allowed on the step before.
  EXPECT_GT(u.bmsValues.at("alarm_word"), 0);
}

TEST(StorageUnit, SocAlarmsRiseAndRecoverByLevel) {
  const model::DeviceModel dm = Model("bms", 100, 200);
  model::DeviceInstance dev;  // unpaired: the scenario gives the DC power
  auto bms = Find("bms")->NewState(dm, dev);
  FakeHost host;
  Rand rng(1);
  util::Time t = kT0;
  struct Step {
    double dcPower;  // kW for the next simulated hour
    const char* type;
    const char* severity;
    const char* message;
  };
  // From 12 %, each hour moves the SOC by 0.5 % per kW (200 kWh), the
  // power given for the hour that ends at the tick.
  const Step steps[] = {
      {0, nullptr, nullptr, nullptr},
      {5, "soc_low", "warning", "SOC过低告警：9.5%"},
      {10, "soc_low", "critical", "SOC过低保护：4.5%"},
      {-4, "soc_low", "warning", "SOC过低告警：6.5%"},
      {-8, "soc_low_recovered", "info", "SOC过低恢复：10.5%"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.dcPower);
    host.alarms.clear();
    const Params p = *util::Parse(R"({"noise":0,"fade":0,"initial_soc":12,"dc_power":)" + std::to_string(s.dcPower) + "}");
    const Values v = bms->Tick(TickInput{p, t, rng, nullptr, 0.1}, host);
    bms->EvaluateAlarms(v, t, host);
    t += 1h;
    if (s.type == nullptr) {
      EXPECT_TRUE(host.alarms.empty());
      continue;
    }
    ASSERT_EQ(host.alarms.size(), 1u);
    EXPECT_EQ(host.alarms[0].Type, s.type);
    EXPECT_EQ(host.alarms[0].Severity, s.severity);
    EXPECT_EQ(host.alarms[0].Message, s.message);
  }
}

TEST(StorageUnit, SocAndWrittenControlsSurviveARestart) {
  Unit u;
  u.pcs->ApplyControl("p_set", -40, kT0);
  u.pcs->ApplyControl("ramp_rate", 2.5, kT0);
  u.Step(kT0);
  u.Step(kT0 + 1h);
  const double soc = 80 + 40 * 0.95 / 200 * 100;
  ASSERT_NEAR(u.bmsValues.at("soc"), soc, 1e-9);
  ASSERT_NEAR(u.pcsValues.at("p"), -40, 1e-9);
  model::DeviceCounter pc, bc;
  u.pcs->SaveCounters(pc);
  u.bms->SaveCounters(bc);

  Unit again;
  again.pcs->RestoreCounters(pc);
  again.bms->RestoreCounters(bc);
  again.Step(kT0 + 2h);
  EXPECT_NEAR(again.bmsValues.at("soc"), soc, 1e-9) << "not the scenario's initial 80 %";
  EXPECT_EQ(again.pcsValues.at("p_set"), -40);
  EXPECT_EQ(again.pcsValues.at("ramp_rate"), 2.5);
  EXPECT_EQ(again.pcsValues.at("on_off"), 1) << "never written: what is in force";
  EXPECT_NEAR(again.pcsValues.at("charge_total"), 40, 1e-9);
  again.Step(kT0 + 2h + 1s);
  EXPECT_NEAR(again.pcsValues.at("p"), -2.5, 1e-9) << "the written ramp: 2.5 kW in the first second";
}

TEST(StorageUnit, LocalModeAndPeakShaving) {
  Unit u;
  u.pcsParams = *util::Parse(R"({"noise":0,"ramp":0,"p_ratio":-0.5})");
  u.pcs->ApplyControl("p_set", 30, kT0);
  u.pcs->ApplyControl("remote", 0, kT0);
  u.Step(kT0);
  u.Step(kT0 + 1s);
  EXPECT_NEAR(u.pcsValues.at("p"), -50, 1e-9) << "local: the scenario's set-point";
  EXPECT_EQ(u.pcsValues.at("p_set"), 30) << "the written one still reads back";
  EXPECT_EQ(u.pcsValues.at("remote"), 0);

  // Shaving: the load above the threshold, while it exceeds it.
  Unit s;
  s.pcsDev.Settings["load_meter"] = "meter-1";
  s.pcsParams = *util::Parse(R"({"noise":0,"ramp":0,"p_ratio":0,"shave_threshold":200})");
  struct Case {
    double load, p;
  };
  util::Time t = kT0;
  for (const Case c : {Case{150, 0}, Case{260, 60}, Case{900, 100}, Case{199, 0}}) {
    s.host.meterP = c.load;
    s.Step(t += 1s);
    s.Step(t += 1s);
    EXPECT_NEAR(s.pcsValues.at("p"), c.p, 1e-9) << c.load;
  }
  EXPECT_EQ(s.host.watched, "meter-1");
}

TEST(StorageKinds, Registered) {
  for (const char* name : {"pcs", "bms"}) {
    const Kind* k = Find(name);
    ASSERT_NE(k, nullptr) << name;
    EXPECT_FALSE(k->Describe().SignNote.empty()) << name;
    EXPECT_NE(k->Describe().SignNote.find("放电为正"), std::string::npos) << name;
  }
  const auto schedules = BuiltinSchedules();
  const auto tou = std::find_if(schedules.begin(), schedules.end(), [](auto& s) { return s.ID == "schedule_storage_tou"; });
  ASSERT_NE(tou, schedules.end());
  EXPECT_EQ(tou->DevType, "pcs");
  const auto scenarios = BuiltinScenarios();
  for (const auto& slot : tou->Slots) {
    EXPECT_TRUE(std::any_of(scenarios.begin(), scenarios.end(), [&](auto& s) { return s.ID == slot.ScenarioID; }))
        << slot.ScenarioID;
    EXPECT_EQ(slot.ScheduleID, tou->ID);
  }
}

}  // namespace
}  // namespace telvaro::engine::kinds

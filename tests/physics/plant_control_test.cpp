// The grid connection point and the plant power controller on a station of
// real device kinds (station_harness.h): the grid-point meter's sign and
// balance, unmarked meters unchanged, and the AGC loop over 20 inverters:
// a step 100 % → 50 % → 80 % of the plant's rated power settles within the
// stated time and band, never overshoots beyond the stated bound, never
// asks an inverter for more than its rating; a target below the technical
// minimum is reported "not reachable"; storage covers what PV cannot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kinds/controller/controller.h"
#include "engine/kinds/meter/model.h"
#include "engine/kinds/station_power.h"
#include "physics/tz.h"
#include "station_harness.h"

namespace telvaro::engine::kinds {
namespace {

using namespace std::chrono_literals;
using testing::StationHarness;

const model::DeviceSettings kPoi = {{kGridPointSetting, kGridPointOn}};

class GridPoint : public telvaro::testing::ZoneTest {};

TEST_F(GridPoint, SignAndBalance) {
  struct Case {
    const char* name;
    double pvW, pvVar;        // each of two inverters
    double pcsKw, pcsKvar;    // + discharge
    double loadKw, loadKvar;  // consumption
    double p, q;              // at the POI, export positive
  };
  const Case cases[] = {
      {"generation only", 50'000, 10'000, 0, 0, 0, 0, 100, 20},
      {"load only", 0, 0, 0, 0, 30, 10, -30, -10},
      {"storage charging", 40'000, 0, -50, 5, 10, 0, 20, 5},
      {"storage discharging at night", 0, 0, 60, 0, 15, 3, 45, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationHarness s;
    auto& poi = s.Add("meter", 0, R"({"noise":0,"voltage":230,"unbalance":0})", kPoi);
    for (int i = 0; i < 2; ++i)
      s.Publish(s.Add("inverter", 110'000, "{}", {}, true), {{"active_power", c.pvW}, {"reactive_power", c.pvVar}});
    s.Publish(s.Add("pcs", 100'000, "{}", {}, true), {{"p", c.pcsKw}, {"q", c.pcsKvar}});
    s.Publish(s.Add("meter", 0, "{}", {}, true), {{"p", c.loadKw}, {"q", c.loadKvar}});
    s.Publish(s.Add("weather", 0, "{}", {}, true), {{"p", 999}});  // exchanges nothing
    // A box transformer's meter measures what is already counted.
    s.Publish(s.Add("meter", 0, "{}", {{kGridPointSetting, kGridPointPassThrough}}, true), {{"p", 777}, {"q", 7}});
    const util::Time t0 = util::FromLocal(2024, 6, 21, 12, 0, 0);
    s.Round(t0);
    s.Round(t0 + 1h);
    EXPECT_NEAR(s.Value(poi, "p"), c.p, 1e-9);
    EXPECT_NEAR(s.Value(poi, "q"), c.q, 1e-9);
    EXPECT_NEAR(s.Value(poi, "pa") + s.Value(poi, "pb") + s.Value(poi, "pc"), c.p, 1e-9);
    EXPECT_NEAR(s.Value(poi, "qa") * 3, c.q, 1e-9);
    const double sTotal = std::hypot(c.p, c.q);
    EXPECT_NEAR(s.Value(poi, "s"), sTotal, 1e-9);
    EXPECT_NEAR(s.Value(poi, "pf"), c.p / sTotal, 1e-12) << "negative while importing";
    EXPECT_NEAR(s.Value(poi, "ia"), sTotal / 3 * 1000 / 230, 1e-9);
    EXPECT_NEAR(s.Value(poi, "ua"), 230, 1e-9) << "a stiff grid";
    // One hour at the exchange: exported energy counts up, imported down.
    EXPECT_NEAR(s.Value(poi, "ep_positive"), std::max(c.p, 0.0), 1e-9);
    EXPECT_NEAR(s.Value(poi, "ep_negative"), std::max(-c.p, 0.0), 1e-9);
    EXPECT_NEAR(s.Value(poi, "ep_total"), c.p, 1e-9);
    EXPECT_NEAR(s.Value(poi, "eq_positive"), std::max(c.q, 0.0), 1e-9);
    EXPECT_NEAR(s.Value(poi, "eq_negative"), std::max(-c.q, 0.0), 1e-9);
  }
}

TEST_F(GridPoint, VoltageRisesWithExportOverAWeakGrid) {
  StationHarness s;
  auto& poi = s.Add("meter", 0, R"({"noise":0,"voltage":230,"unbalance":0,"short_circuit":10000,"xr_ratio":0})", kPoi);
  s.Publish(s.Add("inverter", 1'000'000, "{}", {}, true), {{"active_power", 1'000'000}, {"reactive_power", 0}});
  s.Round(util::FromLocal(2024, 6, 21, 12, 0, 0));
  EXPECT_NEAR(s.Value(poi, "ua"), 230 * 1.1, 1e-9) << "1 MW over 10 MVA of a resistive grid: +10 %";
}

TEST_F(GridPoint, UnmarkedMetersAndMeterWithoutStationMeasureTheirLoad) {
  const std::string params = R"({"noise":0.03,"current":40,"voltage":220,"pf":0.9})";
  const util::Time t0 = util::FromLocal(2024, 6, 21, 12, 0, 0);
  // What a meter computes on its own.
  MeterState ref;
  Rand rng(7);
  MeterInput x;
  x.Voltage = 220, x.Current = 40, x.PF = 0.9, x.Unbalance = 0.05, x.Noise = 0.03, x.Smoothing = 0.1;
  const Values r1 = MeterTick(ref, x, t0, rng);
  const Values r2 = MeterTick(ref, x, t0 + 1s, rng);

  StationHarness s;
  auto& load = s.Add("meter", 0, params);
  s.Publish(s.Add("inverter", 110'000, "{}", {}, true), {{"active_power", 90'000}});
  s.Round(t0);
  EXPECT_EQ(load.values, r1);
  s.Round(t0 + 1s);
  EXPECT_EQ(load.values, r2);

  // Marked, but without a station: the host lists no roster.
  model::DeviceModel dm;
  dm.Type = "meter";
  model::DeviceInstance dev;
  dev.Settings = kPoi;
  auto alone = Find("meter")->NewState(dm, dev);
  struct NoStation final : Host {
    bool AlarmsOn() const override { return false; }
    void Raise(Alarm, util::Time) override {}
    std::optional<double> Published(const std::string&) const override { return std::nullopt; }
  } none;
  Rand rng2(7);
  const Params p = *util::Parse(params);
  EXPECT_EQ(alone->Tick(TickInput{p, t0, rng2, nullptr, 0.1}, none), r1);
}

// ---- the AGC loop ----

// A step's figures from the POI's samples (simulated seconds from the step).
struct Figures {
  double response = -1, settling = -1, overshoot = 0, steadyError = 0;
};
Figures Measure(const std::vector<std::pair<double, double>>& samples, double from, double to, double band,
                double rated) {
  Figures f;
  const double step = to - from;
  for (const auto& [t, p] : samples) {
    if (f.response < 0 && (p - from) / step >= 0.9) f.response = t;
    f.overshoot = std::max(f.overshoot, (p - to) / std::abs(step) * (step > 0 ? 100 : -100));
    if (std::abs(p - to) > band) f.settling = -1;
    else if (f.settling < 0) f.settling = t;
  }
  f.steadyError = std::abs(samples.back().second - to) / rated * 100;
  return f;
}

// 20 inverters of 110 kW at full sun without noise, their grid-point meter
// and the controller, ticking controller first (the longest lag: it sees
// the meter's last value, which saw the inverters' last values).
struct Plant {
  explicit Plant(const std::string& ctrlParams = "{}") {
    ctrl = &s.Add("controller", 0, ctrlParams);
    poi = &s.Add("meter", 0, R"({"noise":0})", kPoi);
    for (int i = 0; i < 20; ++i) inverters.push_back(&s.Add("inverter", 110'000, R"({"noise":0})"));
  }
  void Write(const std::string& field, double v) { ctrl->state->ApplyControl(field, v, t); }
  // Runs `rounds` rounds of `dt`; checks every tick that no inverter is
  // asked for, or gives, more than its rating.
  std::vector<std::pair<double, double>> Run(int rounds, std::chrono::seconds dt) {
    std::vector<std::pair<double, double>> samples;
    for (int i = 0; i < rounds; ++i) {
      t += dt;
      const std::size_t before = s.sent.size();
      s.Round(t);
      for (std::size_t k = before; k < s.sent.size(); ++k)
        if (s.sent[k].field == "active_set") {
          EXPECT_GE(s.sent[k].value, 1) << "0 would lift the limit";
          EXPECT_LE(s.sent[k].value, 110'000 + 1e-6);
          ++setpoints;
        }
      for (auto* inv : inverters) EXPECT_LE(s.Value(*inv, "active_power"), 110'000 + 1e-6);
      samples.emplace_back((i + 1) * static_cast<double>(dt.count()), s.Value(*poi, "p"));
    }
    return samples;
  }
  StationHarness s;
  StationHarness::Dev* ctrl;
  StationHarness::Dev* poi;
  std::vector<StationHarness::Dev*> inverters;
  // Late morning: the sun changes little over the two hours a run at 60 s
  // per cycle spans.
  util::Time t = util::FromLocal(2024, 6, 21, 11, 20, 0);
  int setpoints = 0;
};

class Agc : public telvaro::testing::ZoneTest {};

// The bounds the point table states for a step of the plant's active power
// (in control cycles: the device tick), with the inverters' default
// smoothing.
constexpr double kSettleCycles = 40;
constexpr double kOvershootPct = 1;
constexpr double kSteadyErrorPct = 0.3;  // after 50 cycles; the trim takes it on to 0

TEST_F(Agc, StepsSettleWithinTheStatedBoundsAtX1AndX60) {
  for (const auto dt : {1s, 60s}) {
    SCOPED_TRACE(dt.count());
    Plant plant;
    const double rated = 20 * 110;
    const double cycle = static_cast<double>(dt.count());
    plant.Run(60, 1s);  // the inverters reach their available power
    const double available = plant.s.Value(*plant.poi, "p");
    ASSERT_GT(available, 0.8 * rated);
    ASSERT_LT(available, rated) << "the panels' temperature derates them";
    EXPECT_EQ(plant.s.sent.size(), 0u) << "AGC is off until enabled";

    // 100 %: above what the sun gives. The POI stays at the available power.
    plant.Write("agc_enable", 1);
    plant.Write("p_target", rated);
    plant.Run(30, dt);
    const double upper = plant.s.Value(*plant.ctrl, "p_max");  // the sun moved on at 60 s per cycle
    EXPECT_GE(upper, available - 0.01 * rated);
    EXPECT_LT(upper, rated);
    EXPECT_NEAR(plant.s.Value(*plant.poi, "p"), upper, 0.01 * rated);
    EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_unreachable"), 1);
    EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_reached"), 0);

    double from = plant.s.Value(*plant.poi, "p");
    for (const double share : {0.5, 0.8}) {
      SCOPED_TRACE(share);
      const double to = share * rated;
      plant.Write("p_target", to);
      const int before = plant.setpoints;
      const auto samples = plant.Run(50, dt);
      const Figures f = Measure(samples, from, to, 0.01 * rated, rated);
      std::printf("AGC step %.0f→%.0f kW, %.0f s per cycle: response %.0f s, settling %.0f s, overshoot %.2f %%, "
                  "steady-state error %.3f %% of rated\n",
                  from, to, cycle, f.response, f.settling, f.overshoot, f.steadyError);
      EXPECT_GT(f.settling, 0) << "settled";
      EXPECT_LE(f.settling, kSettleCycles * cycle);
      EXPECT_LE(f.overshoot, kOvershootPct);
      EXPECT_LE(f.steadyError, kSteadyErrorPct);
      EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_reached"), 1);
      EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_unreachable"), 0);
      // The controller measures the same step itself.
      EXPECT_NEAR(plant.s.Value(*plant.ctrl, "settle_time"), f.settling, cycle);
      EXPECT_NEAR(plant.s.Value(*plant.ctrl, "resp_time"), f.response, cycle);
      EXPECT_NEAR(plant.s.Value(*plant.ctrl, "overshoot"), std::max(f.overshoot, 0.0), 0.1) << "it sees a tick later";
      EXPECT_LT(plant.setpoints - before, 20 * 50) << "set-points go out when they change, not every tick";
      from = samples.back().second;
    }
    // Turning AGC off releases every inverter to its rating.
    plant.Write("agc_enable", 0);
    const std::size_t sentBefore = plant.s.sent.size();
    plant.Run(60, 1s);
    ASSERT_EQ(plant.s.sent.size(), sentBefore + 20);
    for (std::size_t k = sentBefore; k < plant.s.sent.size(); ++k) EXPECT_EQ(plant.s.sent[k].value, 110'000);
    EXPECT_GT(plant.s.Value(*plant.poi, "p"), 0.8 * rated + 0.02 * rated);
  }
}

TEST_F(Agc, BelowTheTechnicalMinimumIsNotReachable) {
  Plant plant(R"({"min_ratio":0.1})");
  plant.Run(30, 1s);
  plant.Write("agc_enable", 1);
  plant.Write("p_target", 100);  // kW: below 10 % of 2200 kW
  plant.Run(80, 1s);
  EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_unreachable"), 1);
  EXPECT_NEAR(plant.s.Value(*plant.ctrl, "p_min"), 220, 1e-6);
  EXPECT_NEAR(plant.s.Value(*plant.poi, "p"), 220, 0.01 * 2200) << "held at the technical minimum";
  EXPECT_EQ(static_cast<int>(plant.s.Value(*plant.ctrl, "status_word")) & kPpcBitPUnreachable, kPpcBitPUnreachable);
  plant.Write("p_target", 500);
  plant.Run(80, 1s);
  EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_unreachable"), 0);
  EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_reached"), 1);
}

TEST_F(Agc, StorageCoversWhatPvCannotAndLoadsAreFedForward) {
  Plant plant;
  auto& pcs = plant.s.Add("pcs", 500'000, R"({"noise":0,"ramp":100})");
  auto& load = plant.s.Add("meter", 0, "{}", {}, true);
  plant.s.Publish(load, {{"p", 100}, {"q", 0}});
  plant.Run(60, 1s);
  const double before = plant.s.Value(*plant.poi, "p");  // PV − the load
  plant.Write("agc_enable", 1);
  plant.Write("p_target", before + 200);  // 200 kW beyond what PV gives: storage
  plant.Run(120, 1s);
  EXPECT_NEAR(plant.s.Value(*plant.poi, "p"), before + 200, 0.01 * 2700);
  EXPECT_NEAR(plant.s.Value(pcs, "p"), 200, 0.01 * 2700);
  EXPECT_EQ(plant.s.Value(*plant.ctrl, "p_reached"), 1);
  EXPECT_NEAR(plant.s.Value(*plant.ctrl, "p_max"), before + 500, 0.01 * 2700) << "PV, storage, less the load";
  // Below PV's minimum (0) the battery charges, the inverters held at 1 W.
  plant.Write("p_target", -300);
  plant.Run(120, 1s);
  EXPECT_NEAR(plant.s.Value(*plant.poi, "p"), -300, 0.01 * 2700);
  EXPECT_NEAR(plant.s.Value(pcs, "p"), -200, 0.01 * 2700);
  EXPECT_NEAR(plant.s.Value(*plant.ctrl, "p_min"), -600, 1);
}

// AVC over the inverters' fixed-Q mode: a reactive target at the grid point
// is reached within the inverters' apparent-power rating (P priority), and
// one beyond what they can give is reported not reachable.
TEST_F(Agc, ReactiveTargetsWithinTheApparentPowerRating) {
  Plant plant;
  plant.Run(60, 1s);
  const double rated = 20 * 110;
  struct Case {
    double target;  // kvar at the POI
    bool reachable;
  };
  for (const Case c : {Case{300, true}, Case{-400, true}, Case{5000, false}}) {
    SCOPED_TRACE(c.target);
    plant.Write("avc_enable", 1);
    plant.Write("avc_mode", 0);
    plant.Write("q_target", c.target);
    plant.Run(80, 1s);
    for (auto* inv : plant.inverters) {
      const double p = plant.s.Value(*inv, "active_power"), q = plant.s.Value(*inv, "reactive_power");
      EXPECT_LE(std::hypot(p, q), 110'000 * (1 + 1e-9)) << "P first, Q within the rest of the rating";
      EXPECT_EQ(q > 0, c.target > 0);
    }
    EXPECT_EQ(plant.s.Value(*plant.ctrl, "q_unreachable"), c.reachable ? 0 : 1);
    if (c.reachable) {
      EXPECT_NEAR(plant.s.Value(*plant.poi, "q"), c.target, 0.01 * rated);
      EXPECT_EQ(plant.s.Value(*plant.ctrl, "q_reached"), 1);
    } else {
      EXPECT_LT(plant.s.Value(*plant.poi, "q"), c.target);
      EXPECT_NEAR(plant.s.Value(*plant.poi, "q"), plant.s.Value(*plant.ctrl, "q_max"), 0.01 * rated);
    }
  }
}

TEST_F(Agc, ASecondControllerStandsBy) {
  Plant plant;
  auto& second = plant.s.Add("controller", 0, R"({"agc_enable":1})");
  plant.Run(5, 1s);
  EXPECT_EQ(plant.s.Value(second, "standby"), 1);
  EXPECT_EQ(plant.s.Value(*plant.ctrl, "standby"), 0);
  EXPECT_TRUE(plant.s.sent.empty()) << "the one in standby sends nothing";
  ASSERT_EQ(plant.s.alarms.size(), 1u) << "raised once";
  EXPECT_EQ(plant.s.alarms[0].Type, "controller_standby");
  EXPECT_NE(plant.s.alarms[0].Message.find(plant.ctrl->record.UUID), std::string::npos);
}

}  // namespace
}  // namespace telvaro::engine::kinds

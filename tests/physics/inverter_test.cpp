#include "engine/kinds/inverter/model.h"

#include <cmath>

#include <gtest/gtest.h>

#include "physics/tz.h"

namespace telvaro::engine::kinds {
namespace {

using physics::Uniform;

using namespace std::chrono_literals;

class Inverter : public testing::ZoneTest {
 protected:
  // Noise-free input at full sun that reaches its target in one tick.
  static InverterInput Sunny() {
    InverterInput in;
    in.RatedPower = 110000;
    in.Irradiance = 1000;
    in.AmbientTemp = 25;
    in.CosPhi = 0.99;
    in.Smoothing = 1;
    return in;
  }
  const util::Time t0 = util::FromLocal(2024, 5, 1, 12, 0, 0);
  Rand rng{42};
};

TEST_F(Inverter, TargetDeratingLimitsAndOrders) {
  struct Case {
    const char* name;
    double irr, ambient, limit, fault;
    bool shutdown, limitFail;
    double rated, wantP, wantStatus;
  };
  const Case cases[] = {
      {"rated sun 25C", 1000, 25, 0, 0, false, false, 110000, 96250, 37120},
      {"cold panel above rating", 1000, -20, 0, 0, false, false, 110000, 110000 * 1.055, 37120},
      {"hot 60C", 1000, 60, 0, 0, false, false, 110000, 110000 * 0.735, 37120},
      {"floor 0.7 at 80C", 1000, 80, 0, 0, false, false, 110000, 77000, 37120},
      {"limit 50 kW", 1000, 25, 50000, 0, false, false, 110000, 50000, 37120},
      {"limit ignored", 1000, 25, 50000, 0, false, true, 110000, 96250, 37120},
      {"limit above target", 1000, 25, 100000, 0, false, false, 110000, 96250, 37120},
      {"fault 3", 1000, 25, 0, 3, false, false, 110000, 0, 21760},
      {"shutdown", 1000, 25, 0, 0, true, false, 110000, 0, 2},
      {"night", 0, 25, 0, 0, false, false, 110000, 0, 2},
      {"negative irradiance", -50, 25, 0, 0, false, false, 110000, 0, 2},
      {"rated 0", 1000, 25, 0, 0, false, false, 0, 0, 2},
  };
  for (const auto& c : cases) {
    InverterState st;
    InverterInput in = Sunny();
    in.Irradiance = c.irr;
    in.AmbientTemp = c.ambient;
    in.PowerLimit = c.limit;
    in.FaultCode = c.fault;
    in.Shutdown = c.shutdown;
    in.LimitFail = c.limitFail;
    in.RatedPower = c.rated;
    const Values v = InverterTick(st, in, t0, rng);
    EXPECT_NEAR(v.at("active_power"), c.wantP, 1e-6) << c.name;
    EXPECT_EQ(v.at("work_status"), c.wantStatus) << c.name;
    EXPECT_EQ(v.at("fault_code"), c.fault) << c.name;
    EXPECT_EQ(v.size(), 28U);
  }
}

TEST_F(Inverter, FaultDropsOutputInOneTick) {
  InverterState st;
  InverterInput in = Sunny();
  in.Smoothing = 0.1;
  for (int i = 0; i < 5; ++i) InverterTick(st, in, t0 + i * 1s, rng);
  ASSERT_GT(st.CurP, 0);
  in.FaultCode = 3;
  const Values v = InverterTick(st, in, t0 + 5s, rng);
  EXPECT_EQ(st.CurP, 0);
  EXPECT_EQ(v.at("active_power"), 0);
}

TEST_F(Inverter, SmoothingApproachesTarget) {
  for (double k : {0.1, 0.0, -1.0}) {  // 0 and below are taken as 0.1
    InverterState st;
    InverterInput in = Sunny();
    in.Smoothing = k;
    for (int n = 1; n <= 10; ++n) {
      InverterTick(st, in, t0 + n * 1s, rng);
      EXPECT_NEAR(st.CurP, 96250 * (1 - std::pow(0.9, n)), 1e-6) << "k " << k << " n " << n;
    }
  }
  InverterState st;
  InverterInput in = Sunny();
  in.Smoothing = 3;  // above 1: one tick
  InverterTick(st, in, t0, rng);
  EXPECT_EQ(st.CurP, 96250);
}

TEST_F(Inverter, AcAndDcSides) {
  InverterState st;
  InverterInput in = Sunny();
  in.CosPhi = 0.9;
  Values v = InverterTick(st, in, t0, rng);
  const double p = v.at("active_power");
  EXPECT_NEAR(v.at("reactive_power") / p, 0.4843, 1e-4);
  EXPECT_NEAR(v.at("dc_power"), p / 0.98, 1e-9);
  EXPECT_NEAR(v.at("efficiency"), 98, 1e-9);
  EXPECT_EQ(v.at("apperent_power"), p);
  EXPECT_EQ(v.at("power_factor"), 0.9);
  EXPECT_EQ(v.at("rated_power"), 110);
  const double u = v.at("ua");
  const double iSum = v.at("ia") + v.at("ib") + v.at("ic");
  EXPECT_NEAR(iSum / (p / (std::sqrt(3.0) * u * 0.9)), 1, 0.01);
  EXPECT_NEAR(v.at("mppt1_i"), 0.5 * v.at("dc_power") / v.at("mppt1_v"), 1e-9);
  EXPECT_EQ(v.at("mppt1_v"), v.at("mppt2_v"));

  in.CosPhi = 1;
  EXPECT_EQ(InverterTick(st, in, t0, rng).at("reactive_power"), 0);
  in.CosPhi = 0;  // taken as 0.99
  v = InverterTick(st, in, t0, rng);
  EXPECT_EQ(v.at("power_factor"), 0.99);
  EXPECT_GT(v.at("reactive_power"), 0);

  // Without output everything but the noisy nominal voltages is 0.
  in.Irradiance = 0;
  in.Noise = 0.03;
  v = InverterTick(st, in, t0, rng);
  for (const char* f : {"ia", "ib", "ic", "reactive_power", "dc_power", "mppt1_i", "efficiency"}) {
    EXPECT_EQ(v.at(f), 0) << f;
  }
  EXPECT_NEAR(v.at("ua"), 380, 380 * 0.03 * 0.01);
  EXPECT_NEAR(v.at("mppt1_v"), 600, 600 * 0.025);
  EXPECT_NEAR(v.at("temp_inner"), 35, 1);
}

TEST_F(Inverter, NoiseStaysWithinAmplitudeAndKeepsStateClean) {
  InverterState st;
  InverterInput in = Sunny();
  in.Noise = 0.03;
  for (int i = 0; i < 200; ++i) {
    const Values v = InverterTick(st, in, t0, rng);
    EXPECT_EQ(st.CurP, 96250);
    EXPECT_NEAR(v.at("active_power"), 96250, 96250 * 0.03);
    EXPECT_NEAR(v.at("temp_inner"), 35 + v.at("active_power") / 110000 * 30, 1);
  }
}

TEST_F(Inverter, DrawOrderAndCount) {
  // Producing: noise, line voltage, three currents, tracker voltage, inner temperature.
  struct Case {
    double irr;
    int draws;
  };
  for (const Case c : {Case{1000, 7}, Case{0, 3}}) {
    Rand a{7}, b{7};
    InverterState st;
    InverterInput in = Sunny();
    in.Irradiance = c.irr;
    in.Noise = 0.5;
    const Values v = InverterTick(st, in, t0, a);
    if (c.irr > 0) {
      const double r0 = Uniform(b);
      EXPECT_DOUBLE_EQ(v.at("active_power"), 96250 + (r0 - 0.5) * 96250 * 2 * 0.5);
      EXPECT_DOUBLE_EQ(v.at("ua"), 380 * (1 + (Uniform(b) - 0.5) * 0.5 * 0.01));
      b.discard(5);  // three currents, tracker voltage, inner temperature
    } else {
      EXPECT_DOUBLE_EQ(v.at("ua"), 380 * (1 + (Uniform(b) - 0.5) * 0.5 * 0.01));
      EXPECT_DOUBLE_EQ(v.at("mppt1_v"), 600 * (1 + (Uniform(b) - 0.5) * 0.05));
      b.discard(1);
    }
    EXPECT_EQ(a(), b()) << "draws for irradiance " << c.irr;
  }
}

TEST_F(Inverter, EnergyAndRunHours) {
  InverterState st;
  InverterInput in = Sunny();
  in.RatedPower = 1e6;
  in.PowerLimit = 50000;
  Values v = InverterTick(st, in, t0, rng);  // first tick adds nothing
  EXPECT_EQ(v.at("daily_energy"), 0);
  EXPECT_EQ(st.LastDay, 1);
  v = InverterTick(st, in, t0 + 1h, rng);
  EXPECT_NEAR(v.at("daily_energy"), 50, 1e-9);
  EXPECT_NEAR(v.at("total_energy"), 50, 1e-9);
  EXPECT_EQ(v.at("daily_feed"), v.at("daily_energy"));
  EXPECT_EQ(v.at("total_feed"), v.at("total_energy"));
  EXPECT_NEAR(v.at("run_hours"), 1, 1e-12);

  // Clock set back: no energy, no hours.
  v = InverterTick(st, in, t0 - 5h, rng);
  EXPECT_NEAR(v.at("total_energy"), 50, 1e-9);
  EXPECT_NEAR(v.at("run_hours"), 1, 1e-12);

  // A new day of the month resets the daily energy before this tick's share.
  const util::Time next = util::FromLocal(2024, 5, 2, 0, 30, 0);
  st.LastTick = next - 30min;
  v = InverterTick(st, in, next, rng);
  EXPECT_NEAR(v.at("daily_energy"), 25, 1e-9);
  EXPECT_NEAR(v.at("total_energy"), 75, 1e-9);
  EXPECT_EQ(st.LastDay, 2);

  // Restored counters with an older LastDay reset on the first tick too.
  InverterState restored;
  restored.DailyEnergy = 12;
  restored.TotalEnergy = 100;
  restored.LastDay = 30;
  v = InverterTick(restored, in, t0, rng);
  EXPECT_EQ(v.at("daily_energy"), 0);
  EXPECT_EQ(v.at("total_energy"), 100);

  // Idle time counts no run hours.
  in.Irradiance = 0;
  InverterTick(st, in, next + 1h, rng);
  EXPECT_NEAR(st.RunHours, 1.5, 1e-12);
}

TEST_F(Inverter, SameSeedSameValues) {
  InverterInput in = Sunny();
  in.Noise = 0.03;
  Rand a{99}, b{99};
  InverterState sa, sb;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(InverterTick(sa, in, t0 + i * 1s, a), InverterTick(sb, in, t0 + i * 1s, b));
  }
}

// The two written limits: the tighter one holds, and says so.
TEST_F(Inverter, LimitInWattsAndPercentTighterHolds) {
  struct Case {
    const char* name;
    double watts, pct;  // 0 W: none; below 0 %: none
    double wantP;
    bool limited;
  };
  const Case cases[] = {
      {"none", 0, -1, 96250, false},
      {"watts only", 50000, -1, 50000, true},
      {"percent only", 0, 50, 55000, true},
      {"watts tighter", 50000, 60, 50000, true},
      {"percent tighter", 80000, 40, 44000, true},
      {"percent 100 above the sun", 0, 100, 96250, false},
      {"percent 0 holds at 0", 80000, 0, 0, true},
  };
  for (const auto& c : cases) {
    InverterState st;
    InverterInput in = Sunny();
    in.PowerLimit = c.watts;
    in.PowerLimitPct = c.pct;
    InverterReport r;
    const Values v = InverterTick(st, in, t0, rng, &r);
    EXPECT_NEAR(v.at("active_power"), c.wantP, 1e-6) << c.name;
    EXPECT_EQ((r.LimitStatus & kLimitBySetpoint) != 0, c.limited) << c.name;
    EXPECT_EQ(r.Available, 96250) << c.name << ": what it would give without a limit";
  }
  // Faulted or shut down nothing is available; a limit ignored is no limit.
  InverterState st;
  InverterInput in = Sunny();
  in.PowerLimitPct = 10;
  in.LimitFail = true;
  InverterReport r;
  EXPECT_EQ(InverterTick(st, in, t0, rng, &r).at("active_power"), 96250);
  EXPECT_EQ(r.LimitStatus, 0);
  in.Shutdown = true;
  InverterTick(st, in, t0, rng, &r);
  EXPECT_EQ(r.Available, 0);
}

// With a ramp rate no tick moves the power by more than the rate times the
// simulated time since the previous one, whatever the targets and the
// spacing of the ticks; the power never exceeds what the light gives, and
// losing the light drops it at once.
TEST_F(Inverter, RampLimitsEveryTicksChange) {
  InverterState st;
  InverterInput in = Sunny();
  in.RampRate = 10;  // 11 kW/s on 110 kW
  Rand pick{5};
  util::Time t = t0;
  InverterTick(st, in, t, rng);
  EXPECT_EQ(st.CurP, 0) << "the first tick has no time to ramp in";
  int ramped = 0;
  for (int i = 0; i < 400; ++i) {
    const auto dt = std::chrono::milliseconds(100 + static_cast<int>(Uniform(pick) * 2900));
    if (i % 20 == 0) in.PowerLimitPct = Uniform(pick) * 120;  // a new target now and then
    in.Irradiance = i % 97 == 96 ? 300 : 1000;                // a cloud, briefly
    const double before = st.CurP;
    t += dt;
    InverterReport r;
    InverterTick(st, in, t, rng, &r);
    const double step = 0.10 * 110000 * std::chrono::duration<double>(dt).count();
    if (in.Irradiance == 1000) {
      ASSERT_LE(std::abs(st.CurP - before), step + 1e-6) << "tick " << i;
    }
    ASSERT_LE(st.CurP, r.Available + 1e-9) << "tick " << i;
    const double target = std::min(r.Available, in.PowerLimitPct / 100 * 110000);
    if ((r.LimitStatus & kLimitByRamp) != 0) {
      ++ramped;
    } else {
      ASSERT_NEAR(st.CurP, std::min(target, r.Available), 1e-6) << "tick " << i << ": not held back, on target";
    }
  }
  EXPECT_GT(ramped, 20);
  in.Irradiance = 0;
  InverterTick(st, in, t + 1s, rng);
  EXPECT_EQ(st.CurP, 0);
}

// Fixed power factor and fixed Q, signed, with the apparent-power rating
// cutting Q (P priority) at high output.
TEST_F(Inverter, ReactiveModesAndApparentPowerLimit) {
  const double tan95 = std::tan(std::acos(0.95));
  const double p = 96250;  // 25 °C at full sun
  const double room = std::sqrt(110000.0 * 110000 - p * p);
  struct Case {
    const char* name;
    int mode;
    double pf, qset, wantQ;
    bool capped;
  };
  const Case cases[] = {
      {"pf 0.95 lagging", kQModeFixedPf, 0.95, 0, p * tan95, false},
      {"pf 0.95 leading", kQModeFixedPf, -0.95, 0, -p * tan95, false},
      {"pf 1", kQModeFixedPf, 1, 0, 0, false},
      {"pf 0 is unity", kQModeFixedPf, 0, 0, 0, false},
      {"pf 0.8 beyond the rating", kQModeFixedPf, 0.8, 0, room, true},
      {"pf -0.8 beyond the rating", kQModeFixedPf, -0.8, 0, -room, true},
      {"q 20 kvar", kQModeFixedQ, 1, 20000, 20000, false},
      {"q -20 kvar", kQModeFixedQ, 1, -20000, -20000, false},
      {"q 80 kvar capped", kQModeFixedQ, 1, 80000, room, true},
  };
  for (const auto& c : cases) {
    InverterState st;
    InverterInput in = Sunny();
    in.QMode = c.mode;
    in.PfSet = c.pf;
    in.QSet = c.qset;
    InverterReport r;
    const Values v = InverterTick(st, in, t0, rng, &r);
    ASSERT_EQ(v.at("active_power"), p) << c.name;
    EXPECT_NEAR(v.at("reactive_power"), c.wantQ, 1e-6) << c.name;
    EXPECT_EQ((r.LimitStatus & kLimitByApparent) != 0, c.capped) << c.name;
    const double s = std::hypot(p, c.wantQ);
    EXPECT_NEAR(v.at("apperent_power"), s, 1e-6) << c.name;
    EXPECT_NEAR(v.at("power_factor"), std::copysign(p / s, c.wantQ), 1e-12) << c.name;
    const double iSum = v.at("ia") + v.at("ib") + v.at("ic");
    EXPECT_NEAR(iSum / (s / (std::sqrt(3.0) * v.at("ua"))), 1, 0.01) << c.name << ": the currents carry S";
  }
  // At full output nothing is left for Q.
  InverterState st;
  InverterInput in = Sunny();
  in.AmbientTemp = -20;  // 116 kW on a 110 kVA rating
  in.QMode = kQModeFixedQ;
  in.QSet = 10000;
  InverterReport r;
  const Values v = InverterTick(st, in, t0, rng, &r);
  EXPECT_EQ(v.at("reactive_power"), 0);
  EXPECT_EQ(r.LimitStatus, kLimitByApparent);
  // Not producing: no Q whatever the mode.
  in.Irradiance = 0;
  EXPECT_EQ(InverterTick(st, in, t0, rng, &r).at("reactive_power"), 0);
  EXPECT_EQ(r.LimitStatus, 0);
}

// Q(U): the default curve (380 V, dead band ±2 %, 44 % of the rating at
// ±8 %) in a table of line voltages, and through a tick.
TEST_F(Inverter, QuDroopFollowsItsCurve) {
  const QuCurve c;
  const double s = 110000, qmax = 0.44 * s;
  struct Case {
    double u, wantQ;
  };
  const Case cases[] = {
      {380, 0},          {387.6, 0},          {372.4, 0},           // the dead band's edges
      {393.3, -qmax / 4}, {366.7, qmax / 4},                         // 3.5 %: a quarter of the way
      {395.2, -qmax / 3}, {364.8, qmax / 3},                         // 4 %
      {410.4, -qmax},    {349.6, qmax},                              // 8 %: full
      {450, -qmax},      {300, qmax},                                // beyond: held
  };
  for (const auto& k : cases) EXPECT_NEAR(QuDroop(c, k.u, s), k.wantQ, 1e-6) << k.u << " V";

  QuCurve narrow;
  narrow.Deadband = 1;
  narrow.Full = 1;  // a step at the dead band's edge
  EXPECT_EQ(QuDroop(narrow, 384, s), -qmax);
  EXPECT_EQ(QuDroop(narrow, 383.6, s), 0);

  InverterState st;
  InverterInput in = Sunny();
  in.Irradiance = 400;  // low output: the rating leaves room for the curve
  in.QMode = kQModeQU;
  in.GridVoltage = 395.2;
  const Values v = InverterTick(st, in, t0, rng);
  EXPECT_NEAR(v.at("ua"), 395.2, 1e-9);
  EXPECT_NEAR(v.at("reactive_power"), -qmax / 3, 1e-6);
}

}  // namespace
}  // namespace telvaro::engine::kinds

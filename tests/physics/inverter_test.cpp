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

}  // namespace
}  // namespace telvaro::engine::kinds

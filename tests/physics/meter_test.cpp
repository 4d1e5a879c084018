/*
 * Drives MeterTick with known inputs and checks the phase values, totals, energy counters and
 * random draws it returns. Each test owns a MeterState that carries smoothed values, counters and
 * the last time from tick to tick, so the order and times of the calls matter. Most tests switch
 * noise off and smoothing to 1, which lets one tick reach the input and be compared with
 * hand-worked figures.
 */
#include "engine/kinds/meter/model.h"

#include <cmath>

#include <gtest/gtest.h>

#include "physics/tz.h"

namespace telvaro::engine::kinds {
namespace {

using physics::Uniform;

using namespace std::chrono_literals;

class Meter : public testing::ZoneTest {
 protected:
  // Smoothing 1 jumps straight to the input instead of creeping up from the zero start state.
  static MeterInput Exact(double pf = 0.95, double unbalance = 0) {
    MeterInput in;
    in.Voltage = 220;
    in.Current = 10;
    in.PF = pf;
    in.Unbalance = unbalance;
    in.Noise = 0;
    in.Smoothing = 1;
    return in;
  }
  const util::Time t0 = util::FromLocal(2024, 5, 1, 12, 0, 0);
  Rand rng{1};
};

// Per phase, 220 * 10 / 1000 = 2.2 apparent, times 0.95 = 2.09 active, and sqrt(2.2² - 2.09²) =
// 0.687 reactive. Totals are three times that, and line voltage is 220 * sqrt(3).
TEST_F(Meter, WorkedExample) {
  MeterState st;
  const Values v = MeterTick(st, Exact(), t0, rng);
  EXPECT_EQ(v.size(), 31U);
  for (const char* f : {"ua", "ub", "uc"}) EXPECT_DOUBLE_EQ(v.at(f), 220) << f;
  for (const char* f : {"ia", "ib", "ic"}) EXPECT_DOUBLE_EQ(v.at(f), 10) << f;
  EXPECT_NEAR(v.at("pa"), 2.09, 1e-12);
  EXPECT_NEAR(v.at("sa"), 2.2, 1e-12);
  EXPECT_NEAR(v.at("qa"), 0.687, 5e-4);
  EXPECT_NEAR(v.at("p"), 6.27, 1e-12);
  EXPECT_NEAR(v.at("s"), 6.6, 1e-12);
  EXPECT_NEAR(v.at("q"), std::sqrt(6.6 * 6.6 - 6.27 * 6.27), 1e-9);
  for (const char* f : {"uab", "ubc", "uca"}) EXPECT_NEAR(v.at(f), 381.05, 0.005) << f;
  for (const char* f : {"pfa", "pfb", "pfc", "pf"}) EXPECT_DOUBLE_EQ(v.at(f), 0.95) << f;
  EXPECT_DOUBLE_EQ(v.at("freq"), 50);
}

TEST_F(Meter, UnbalanceScalesVoltageAndCurrent) {
  MeterState st;
  const Values v = MeterTick(st, Exact(0.95, 0.3), t0, rng);
  // At 0.3 the factors are 1 - 0.3 * 0.3, 1 + 0.2 * 0.3 and 1 + 0.1 * 0.3; they sum to 3, so the
  // mean stays nominal.
  const struct {
    const char *u, *i;
    double f;
  } phases[] = {{"ua", "ia", 0.91}, {"ub", "ib", 1.06}, {"uc", "ic", 1.03}};
  for (const auto& ph : phases) {
    EXPECT_NEAR(v.at(ph.u), 220 * ph.f, 1e-9) << ph.u;
    EXPECT_NEAR(v.at(ph.i), 10 * ph.f, 1e-9) << ph.i;
  }
  EXPECT_NEAR(v.at("uab"), (0.91 + 1.06) * 220 * std::sqrt(3.0) / 2, 1e-9);
}

TEST_F(Meter, CapacitiveFlowExports) {
  MeterState st;
  st.EpPositive = 100;
  // The first tick only sets the starting time; the second, an hour later, makes the energy equal
  // the power.
  MeterTick(st, Exact(-0.92), t0, rng);
  const Values v = MeterTick(st, Exact(-0.92), t0 + 1h, rng);
  EXPECT_LT(v.at("pa"), 0);
  EXPECT_LT(v.at("p"), 0);
  EXPECT_LT(v.at("qa"), 0);
  EXPECT_LT(v.at("q"), 0);
  EXPECT_NEAR(v.at("ep_negative"), -v.at("p"), 1e-9);
  EXPECT_NEAR(v.at("eq_negative"), -v.at("q"), 1e-9);
  EXPECT_EQ(v.at("ep_positive"), 100);
  EXPECT_NEAR(v.at("ep_total"), 100 + v.at("p"), 1e-9);
  EXPECT_EQ(v.at("eq_positive"), 0);
}

TEST_F(Meter, EnergyOnSimulatedTime) {
  MeterState st;
  Values v = MeterTick(st, Exact(), t0, rng);
  EXPECT_EQ(v.at("ep_positive"), 0);  // first tick
  v = MeterTick(st, Exact(), t0 + 30min, rng);
  EXPECT_NEAR(v.at("ep_positive"), 6.27 / 2, 1e-9);
  EXPECT_NEAR(v.at("eq_positive"), v.at("q") / 2, 1e-9);
  v = MeterTick(st, Exact(), t0, rng);  // set back: nothing added
  EXPECT_NEAR(v.at("ep_positive"), 6.27 / 2, 1e-9);
  EXPECT_EQ(v.at("ep_negative"), 0);
}

TEST_F(Meter, SmoothingStepResponse) {
  MeterState st;
  MeterInput in = Exact();
  in.Smoothing = 0.1;
  Values v;
  // Ten ticks at the same instant show that smoothing counts ticks, not elapsed time: 10 * (1 -
  // 0.9^10) = 6.513.
  for (int n = 0; n < 10; ++n) v = MeterTick(st, in, t0, rng);
  EXPECT_NEAR(v.at("ia"), 6.513, 1e-3);
  EXPECT_NEAR(st.CurPF, 0.95 * (1 - std::pow(0.9, 10)), 1e-12);
}

TEST_F(Meter, NoiseAndDrawOrder) {
  // Equal seeds let b replay the draws a makes, so reordering them inside MeterTick breaks these
  // checks.
  Rand a{5}, b{5};
  MeterState st;
  MeterInput in = Exact(0.95, 0.1);
  in.Noise = 0.2;
  const Values v = MeterTick(st, in, t0, a);
  const PhaseFactors f = PhaseFactorsFor(0.1);
  EXPECT_DOUBLE_EQ(v.at("ua"), (f.a + (Uniform(b) - 0.5) * 2 * 0.2 * 0.005) * 220);
  EXPECT_DOUBLE_EQ(v.at("ub"), (f.b + (Uniform(b) - 0.5) * 2 * 0.2 * 0.005) * 220);
  EXPECT_DOUBLE_EQ(v.at("uc"), (f.c + (Uniform(b) - 0.5) * 2 * 0.2 * 0.005) * 220);
  EXPECT_DOUBLE_EQ(v.at("ia"), (f.a + (Uniform(b) - 0.5) * 2 * 0.2) * 10);
  // Skips the draws for ib and ic, which come between ia and freq.
  b.discard(2);
  EXPECT_DOUBLE_EQ(v.at("freq"), 50 * (1 + 0.2 * (Uniform(b) - 0.5) * 0.001));
  EXPECT_EQ(a(), b());  // seven draws in all

  // Large noise can never make a current negative.
  in.Noise = 3;
  // Noise 3 moves the factor by up to 3 either way, so about a third of the draws would go below
  // zero without a floor.
  for (int i = 0; i < 100; ++i) {
    const Values w = MeterTick(st, in, t0, a);
    EXPECT_GE(w.at("ia"), 0);
    EXPECT_GE(w.at("ib"), 0);
    EXPECT_GE(w.at("ic"), 0);
  }
}

}  // namespace
}  // namespace telvaro::engine::kinds

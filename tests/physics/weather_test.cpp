/*
 * Drives the weather station model through WeatherTick and checks the readings it returns. Each
 * test starts from the fixture's quiet noon input and changes just what it studies: dim light,
 * noisy humidity, steady rain or a moving wind. The WeatherState handed from tick to tick holds
 * what builds up over simulated time, so in the rain test the order of the ticks decides the
 * result. The generator is passed in as well, which lets the wind test replay the model's draws.
 */
#include "engine/kinds/weather/model.h"

#include <gtest/gtest.h>

#include "physics/tz.h"

namespace telvaro::engine::kinds {
namespace {

using physics::Uniform;

using namespace std::chrono_literals;

class Weather : public testing::ZoneTest {
 protected:
  static WeatherInput Quiet() {
    WeatherInput in;
    in.Irradiance = 800;
    in.Temp = 28;
    in.WindSpeed = 3;
    in.Humidity = 40;
    in.Noise = 0;
    return in;
  }
  const util::Time t0 = util::FromLocal(2024, 5, 1, 12, 0, 0);
  Rand rng{3};
};

TEST_F(Weather, FractionsWithoutNoise) {
  WeatherState st;
  const Values v = WeatherTick(st, Quiet(), t0, rng);
  EXPECT_EQ(v.size(), 29U);
  // With Noise at 0 these readings are exact fractions or offsets of the input: rad_diff is 0.2 ×
  // 800 = 160 and rad_direct 0.7 × 800 = 560. The daily sum is 0 because a first tick has no time
  // behind it.
  const struct {
    const char* f;
    double want;
  } cases[] = {
      {"rad_total1", 800}, {"rad_total2", 800}, {"rad_diff", 160},     {"rad_direct", 560},
      {"rad_net", 680},    {"rad_par", 360},    {"rad_uv", 40},        {"lux", 96000},
      {"dew_point", 16},   {"soil_humi1", 20},  {"env_humi", 40},      {"temp1", 28},
      {"env_temp", 28},    {"temp2", 27.5},     {"temp3", 28.3},       {"temp4", 27.8},
      {"temp5", 28.1},     {"sunny_interval", 1}, {"wind_speed", 3},   {"rad_total1_daily", 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(v.at(c.f), c.want, 1e-9) << c.f;
  // These readings still vary with Noise at 0, so only a band around the centre can be checked.
  EXPECT_NEAR(v.at("wind_speed_2m"), 3, 0.15);
  EXPECT_NEAR(v.at("pressure"), 1013, 2.5);
  EXPECT_NEAR(v.at("co2"), 420, 10);
  EXPECT_NEAR(v.at("battery"), 12.5, 0.1);
  EXPECT_NEAR(v.at("pm25"), 35, 10);
  EXPECT_NEAR(v.at("evap"), (8 + 14), 2.2);

  WeatherInput dim = Quiet();
  dim.Irradiance = 10;
  EXPECT_EQ(WeatherTick(st, dim, t0, rng).at("sunny_interval"), 0);
}

TEST_F(Weather, HumidityClampedUnderNoise) {
  WeatherState st;
  for (double h : {99.0, 1.0}) {
    WeatherInput in = Quiet();
    in.Humidity = h;
    in.Noise = 0.5;
    bool clamped = false;
    for (int i = 0; i < 200; ++i) {
      const double got = WeatherTick(st, in, t0, rng).at("env_humi");
      EXPECT_GE(got, 0);
      EXPECT_LE(got, 100);
      clamped = clamped || got == 0 || got == 100;
    }
    // Without a reading at a bound, the range checks above would also pass for a model that never
    // clamps.
    EXPECT_TRUE(clamped) << h;
  }
}

TEST_F(Weather, RainAndExposureOnSimulatedTime) {
  WeatherState st;
  WeatherInput in = Quiet();
  in.Rainfall = 15;
  WeatherTick(st, in, t0, rng);
  WeatherTick(st, in, t0 + 30min, rng);
  WeatherTick(st, in, t0 + 90min, rng);
  WeatherTick(st, in, t0 + 60min, rng);  // clock set back: nothing
  // Counted time is 30 + 60 min, nothing for the step back, then 30 min from the new time: 2 h ×
  // 15 = 30.
  Values v = WeatherTick(st, in, t0 + 90min, rng);  // 2 h counted in all
  EXPECT_NEAR(v.at("rain_interval"), 30, 1e-9);
  v = WeatherTick(st, in, t0 + 90min + 1s, rng);
  // One second at 800 is 800 × 1 / 1e6 = 8e-4.
  EXPECT_NEAR(v.at("rad_total1_daily"), 8e-4, 1e-12);
}

TEST_F(Weather, WindDirectionWrapsAndDrawOrder) {
  // The fifth draw moves the direction by 10 × (r − 0.5); search seeds for a
  // step over 360° and one below 0°.
  bool up = false, down = false;
  for (uint64_t seed = 0; seed < 200 && !(up && down); ++seed) {
    for (double start : {358.0, 2.0}) {
      // Two generators with one seed: the model consumes a, while b repeats the same sequence to
      // predict its result.
      Rand a{seed}, b{seed};
      WeatherState st;
      st.WindDir = start;
      WeatherInput in = Quiet();
      in.Noise = 0.1;
      const Values v = WeatherTick(st, in, t0, a);
      b.discard(4);
      double want = start + 10 * (Uniform(b) - 0.5);
      if (want >= 360) {
        want -= 360;
        up = true;
      }
      if (want < 0) {
        want += 360;
        down = true;
      }
      EXPECT_DOUBLE_EQ(v.at("wind_dir"), want);
      EXPECT_DOUBLE_EQ(st.WindDir, want);
      // 4 skipped, 1 used and 7 skipped make 12, so both generators must now give the same next
      // number. An added or removed draw in the model breaks this.
      b.discard(7);
      EXPECT_EQ(a(), b());  // twelve draws per tick
    }
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(down);
}

}  // namespace
}  // namespace telvaro::engine::kinds

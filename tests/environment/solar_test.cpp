/*
 * Checks the sun and temperature formulas against tables of expected values, along with the
 * lookups for cloud factor and declination and the string hash. The functions take all their input
 * as arguments, so the cases are independent and may be reordered. Season and weather are plain
 * words, and the tables also fix what an unknown word yields.
 */
#include "environment/solar.h"

#include <cmath>

#include <gtest/gtest.h>

#include "physics/tz.h"

namespace telvaro::environment {
namespace {

class Solar : public testing::ZoneTest {
 protected:
};

// The date is the same in all cases: the season comes from its word, so only the time of day
// matters here.
util::Time At(int h, int m, int s = 0) { return util::FromLocal(2024, 5, 1, h, m, s); }

TEST_F(Solar, ClearSkyAtLatitude30) {
  const struct {
    const char* season;
    util::Time t;
    double want;
  } cases[] = {
      {"summer", At(12, 0), 948.5},  {"winter", At(12, 0), 486.2}, {"spring", At(12, 0), 796.2},
      {"autumn", At(12, 0), 796.2},  {"summer", At(6, 0), 95.0},   {"summer", At(18, 0), 95.0},
      {"winter", At(5, 0), 0},       {"winter", At(6, 0), 0},      {"summer", At(0, 0), 0},
      {"other", At(12, 0), 948.5},   {"summer", At(12, 0, 59), 948.5},  // seconds ignored
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ClearSkyIrradiance(30.27, c.season, c.t), c.want, 0.05)
        << c.season << " " << util::FormatDisplay(c.t);
  }
}

// Summer swings 6 degrees around 30, with its peak at 11:00, its low at 23:00 and its mean at
// 05:00. Weather shifts the whole curve: rain takes 36 to 32 and 24 to 20.
TEST_F(Solar, AmbientTemperatureCurve) {
  const struct {
    const char *season, *weather;
    util::Time t;
    double want;
  } cases[] = {
      {"summer", "sunny", At(11, 0), 36}, {"summer", "sunny", At(23, 0), 24},
      {"summer", "sunny", At(5, 0), 30},  {"summer", "rainy", At(11, 0), 32},
      {"summer", "rainy", At(23, 0), 20}, {"summer", "cloudy", At(5, 0), 29},
      {"winter", "overcast", At(5, 0), 6}, {"spring", "fog", At(5, 0), 20},
      {"autumn", "sunny", At(5, 0), 22},  {"monsoon", "sunny", At(5, 0), 25},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(AmbientTemp(c.season, c.weather, c.t), c.want, 1e-9)
        << c.season << " " << c.weather << " " << util::FormatDisplay(c.t);
  }
}

// A half sine from 06:00 to 19:00: 09:15 is a quarter of the 13 hours, so sin(45°) = sqrt(0.5).
TEST_F(Solar, DaylightCurve) {
  const struct {
    util::Time t;
    double want;
  } cases[] = {{At(5, 59), 0},    {At(19, 1), 0},          {At(12, 30), 1},     {At(6, 0), 0},
               {At(0, 0), 0},     {At(9, 15), std::sqrt(0.5)}, {At(15, 45), std::sqrt(0.5)}};
  for (const auto& c : cases) EXPECT_NEAR(DaylightFactor(c.t), c.want, 1e-12) << util::FormatDisplay(c.t);
  // Rounding can leave a tiny remainder at the end of the sine; it must not be negative.
  EXPECT_GE(DaylightFactor(At(19, 0)), 0);
}

TEST(Tables, FactorsAndHash) {
  EXPECT_EQ(CloudFactor("sunny"), 1);
  EXPECT_EQ(CloudFactor("cloudy"), 0.7);
  EXPECT_EQ(CloudFactor("overcast"), 0.3);
  EXPECT_EQ(CloudFactor("rainy"), 0.2);
  EXPECT_EQ(CloudFactor("Sunny"), 1);
  EXPECT_EQ(SolarDeclination("winter"), -23.45);
  EXPECT_EQ(SolarDeclination(""), 23.45);
  EXPECT_EQ(hashString(""), 2166136261U);
  EXPECT_EQ(hashString("a"), 0xe40c292cU);
  EXPECT_EQ(hashString("foobar"), 0xbf9cf968U);
}

}  // namespace
}  // namespace telvaro::environment

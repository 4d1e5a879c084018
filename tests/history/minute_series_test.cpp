// The compact minute ring: what it gives back, how exactly, and which
// minutes it holds across gaps, wrap-around, clock jumps and resizes.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "history/minute_series.h"

namespace {

using telvaro::history::MinuteSeries;

constexpr int64_t kT0 = 29'000'000;  // some minute since the epoch (not a block's first)

TEST(MinuteSeries, KeepsValuesWithinTheBlockPrecision) {
  // Each case: values written on consecutive minutes of one hour; every one
  // must come back within 1e-4 of the largest magnitude in the hour.
  const std::vector<std::vector<double>> cases = {
      {0, 0, 0, 0},                                // night: exact zeros
      {1.5, 2.25, -3.125, 100},                    // small mixed signs
      {52000.5, 51999.25, 48000, 0.5},             // large power in W
      {0.001, 0.002, 1e6, 0.001},                  // a large value after small ones rescales the block
      {-40.2, 38.7, 1e-9, 65535.9},                // tiny next to large
      {123456789.0, 987654321.0, 5.0, 42.0},       // counters
  };
  for (const auto& vals : cases) {
    MinuteSeries s(1, 60);
    for (std::size_t i = 0; i < vals.size(); ++i) s.Put(kT0 + static_cast<int64_t>(i), std::vector<double>{vals[i]}, false);
    double maxAbs = 0;
    for (double v : vals) maxAbs = std::max(maxAbs, std::abs(v));
    for (std::size_t i = 0; i < vals.size(); ++i) {
      const double got = s.Get(0, kT0 + static_cast<int64_t>(i));
      EXPECT_NEAR(got, vals[i], maxAbs * 1e-4) << "value " << vals[i];
      if (vals[i] == 0) {
        EXPECT_EQ(got, 0.0);
      }
    }
  }
}

TEST(MinuteSeries, GapsHoldOrGoMissingAndNonFiniteIsMissing) {
  MinuteSeries s(2, 120);
  s.Put(kT0, std::vector<double>{10, 20}, false);
  s.Put(kT0 + 3, std::vector<double>{11, 21}, true);  // held: the previous values in between
  EXPECT_EQ(s.Get(0, kT0 + 1), 10);
  EXPECT_EQ(s.Get(1, kT0 + 2), 20);
  s.Put(kT0 + 6, std::vector<double>{12, NAN}, false);  // not held: missing in between
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 + 4)));
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 + 5)));
  EXPECT_EQ(s.Get(0, kT0 + 6), 12);
  EXPECT_TRUE(std::isnan(s.Get(1, kT0 + 6)));
  s.Put(kT0 + 7, {}, false);  // a missing minute
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 + 7)));
  // Outside what is held.
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 - 1)));
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 + 8)));
  EXPECT_EQ(s.First(), kT0);
  EXPECT_EQ(s.Last(), kT0 + 7);
}

TEST(MinuteSeries, WrapsRoundTheRetentionAndRelearnsTheScale) {
  MinuteSeries s(1, 120);  // two hours
  // A day of a PV curve: large at noon, then small values in the same slots.
  for (int64_t m = 0; m < 120; ++m) s.Put(kT0 + m, std::vector<double>{50000.0 + static_cast<double>(m)}, false);
  for (int64_t m = 120; m < 420; ++m) s.Put(kT0 + m, std::vector<double>{0.01 * static_cast<double>(m)}, false);
  EXPECT_EQ(s.First(), kT0 + 300);
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 + 299)));
  // Once the large values have left the ring they no longer limit the
  // precision of the small ones.
  for (int64_t m = 300; m < 420; ++m) EXPECT_NEAR(s.Get(0, kT0 + m), 0.01 * static_cast<double>(m), 4.2 * 1e-4) << m;
  // A jump beyond the retention keeps nothing of before.
  s.Put(kT0 + 1000, std::vector<double>{7}, true);
  EXPECT_EQ(s.First(), kT0 + 1000);
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 + 419)));
}

TEST(MinuteSeries, BackInTimeClearsAndResizeKeepsTheNewest) {
  MinuteSeries s(1, 60);
  for (int64_t m = 0; m < 50; ++m) s.Put(kT0 + m, std::vector<double>{static_cast<double>(m)}, false);
  MinuteSeries copy(1, 60);
  for (int64_t m = 0; m < 50; ++m) copy.Put(kT0 + m, std::vector<double>{static_cast<double>(m)}, false);
  copy.Resize(180);  // longer: everything stays
  EXPECT_EQ(copy.Minutes(), 180u);
  EXPECT_EQ(copy.Get(0, kT0), 0);
  EXPECT_EQ(copy.Get(0, kT0 + 49), 49);
  s.Resize(1);  // one block: the newest 60 minutes at most
  EXPECT_EQ(s.Minutes(), 60u);
  EXPECT_EQ(s.Get(0, kT0 + 49), 49);
  s.AddField();
  EXPECT_EQ(s.Fields(), 2u);
  EXPECT_EQ(s.Get(0, kT0 + 10), 10);
  EXPECT_TRUE(std::isnan(s.Get(1, kT0 + 10)));
  s.Put(kT0 + 20, std::vector<double>{1, 2}, false);  // before Last(): the clock went back
  EXPECT_EQ(s.First(), kT0 + 20);
  EXPECT_TRUE(std::isnan(s.Get(0, kT0 + 10)));
  EXPECT_EQ(s.Get(1, kT0 + 20), 2);
  // 24 h of two fields: 5,760 bytes of mantissas and 48 of exponents.
  EXPECT_EQ(MinuteSeries(2, 1440).Bytes(), 5808u);
}

}  // namespace

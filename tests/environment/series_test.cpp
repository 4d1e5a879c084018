// Measured weather series: what the CSV reader accepts, the first bad line's
// message, and linear interpolation on the simulated clock.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "environment/series.h"

namespace telvaro::environment {
namespace {

// The expected instants are built from local calendar fields; Day0 below is compared with such an
// instant, so parser and test must agree on the time zone.
util::Time Local(int y, int mo, int d, int h, int mi, int s) { return util::FromLocal(y, mo, d, h, mi, s); }

TEST(WeatherSeries, BadLinesAreNamedWithTheirReason) {
  const struct {
    std::string csv, message;
  } cases[] = {
      {"12:00,100\n", "序列至少需要 2 个采样点"},
      {"12:00,100\n12:01\n", "第 2 行: 列数不足"},
      {"12:00,100\n12:61,100\n", "第 2 行: 时间格式错误"},
      {"12:00,100\n2026-06-01 12:01,100\n", "第 2 行: 时间格式前后不一致（带日期与不带日期混用）"},
      {"12:00,100\n12:00,100\n", "第 2 行: 时间必须递增"},
      {"12:00,100\n11:59,100\n", "第 2 行: 时间必须递增"},
      {"12:00,100\n13:00:01,100\n", "第 2 行: 采样间隔必须在 1 秒到 1 小时之间"},
      {"12:00:00.0,100\n12:00:00.5,100\n", "第 2 行: 采样间隔必须在 1 秒到 1 小时之间"},
      {"time,ghi\n12:00,1500.5\n", "第 2 行: 辐照度必须在 0-1500 W/m² 之间"},
      {"12:00,-1\n", "第 1 行: 辐照度必须在 0-1500 W/m² 之间"},
      {"12:00,100,71\n", "第 1 行: 温度必须在 -50-70 之间"},
      {"12:00,100,20,-1\n", "第 1 行: 风速必须在 0-75 之间"},
      {"12:00,100,warm\n", "第 1 行: 温度不是数字"},
      {"time,temp\n12:00,20\n", "第 1 行: 表头需要时间列和辐照度列"},
      {"# comment\n\n12:00,100\n12:01,1e999\n", "第 4 行: 辐照度不是数字"},
  };
  for (const auto& c : cases) {
    auto s = Series::Parse(c.csv);
    ASSERT_FALSE(s.ok()) << c.csv;
    // The whole message is compared, so a change to its wording, unit or line number has to be
    // made in this table too.
    EXPECT_EQ(s.error().message(), c.message) << c.csv;
  }
}

// Columns are found by their header names, not their position: here temperature comes before time.
// The same input also carries a byte order mark, semicolons and CRLF line ends, and none of them
// may leak into a name or a value.
TEST(WeatherSeries, ColumnsByHeaderAndTheThreeTimestampForms) {
  auto s = Series::Parse("\xEF\xBB\xBF温度;时间;辐照度;风速\r\n20.5;06:00;0;1\r\n21;06:00:30;10;\r\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->Dated());
  EXPECT_TRUE(s->HasTemp());
  EXPECT_TRUE(s->HasWind());
  ASSERT_EQ(s->Samples().size(), 2u);
  // Without dates an offset is seconds since midnight: 06:00:30 gives 21600 + 30 = 21630.
  EXPECT_EQ(s->Samples()[1].Offset, 6 * 3600 + 30);
  EXPECT_EQ(s->Samples()[1].Ghi, 10);
  // An empty cell becomes NaN for that sample alone; HasWind stays true because the column exists
  // and the first row fills it.
  EXPECT_TRUE(std::isnan(s->Samples()[1].Wind));
  EXPECT_EQ(s->MinStep(), 30);

  auto dated = Series::Parse("2026-06-01 23:59:00,5\n2026-06-02T00:01:00,7\n");
  ASSERT_TRUE(dated.ok()) << dated.error().message();
  EXPECT_TRUE(dated->Dated());
  // Offsets count from local midnight of the first sample's date, not from the first sample, so
  // 00:01 on the next day is 86400 + 60.
  EXPECT_EQ(dated->Day0(), Local(2026, 6, 1, 0, 0, 0));
  EXPECT_EQ(dated->Samples()[1].Offset, 86400 + 60);
  EXPECT_FALSE(dated->HasTemp());
}

TEST(WeatherSeries, ValuesAreInterpolatedLinearlyOnTheSimulatedClock) {
  auto s = Series::Parse("timestamp,ghi,temp\n2026-06-01 12:00:00,800,30\n2026-06-01 12:10:00,200,24\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  const struct {
    util::Time t;
    const char* replay;
    bool present;
    double ghi, temp;
  } cases[] = {
      {Local(2026, 6, 1, 12, 2, 30), kReplayOnce, true, 650, 28.5},   // a quarter of the way
      {Local(2026, 6, 1, 12, 10, 0), kReplayOnce, true, 200, 24},     // on a sample
      {Local(2026, 6, 1, 11, 59, 59), kReplayOnce, false, 0, 0},      // before the series
      {Local(2026, 6, 2, 12, 5, 0), kReplayOnce, false, 0, 0},        // another day
      {Local(2027, 1, 15, 12, 5, 0), kReplayDaily, true, 500, 27},    // any day, by time of day
      {Local(2027, 1, 15, 3, 0, 0), kReplayDaily, true, 800, 30},     // before the first: it holds
      {Local(2027, 1, 15, 23, 0, 0), kReplayDaily, true, 200, 24},    // after the last: it holds
  };
  for (const auto& c : cases) {
    auto v = s->At(c.t, c.replay);
    // This must stop the test on a mismatch, since the lines below dereference the optional.
    ASSERT_EQ(v.has_value(), c.present) << util::FormatDisplay(c.t) << " " << c.replay;
    if (!v) continue;
    EXPECT_NEAR(v->Ghi, c.ghi, 1e-9) << util::FormatDisplay(c.t);
    ASSERT_TRUE(v->Temp);
    EXPECT_NEAR(*v->Temp, c.temp, 1e-9) << util::FormatDisplay(c.t);
    EXPECT_FALSE(v->Wind);
  }
  // A series without dates has nothing to play once.
  auto undated = Series::Parse("12:00,1\n12:01,2\n");
  ASSERT_TRUE(undated.ok());
  EXPECT_FALSE(undated->At(Local(2026, 6, 1, 12, 0, 30), kReplayOnce));
  // Half a minute into the one-minute step between 1 and 2 gives 1.5; daily replay needs no date.
  EXPECT_NEAR(undated->At(Local(2026, 6, 1, 12, 0, 30), kReplayDaily)->Ghi, 1.5, 1e-9);
}

}  // namespace
}  // namespace telvaro::environment

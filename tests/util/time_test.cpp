/*
 * Checks conversions between instants, their text forms and local calendar fields. The fixture
 * sets TZ to Asia/Shanghai for each test, so the expected +08:00 texts do not depend on the
 * machine. The zone belongs to the whole process, so the fixture puts the old one back afterwards.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "util/timeutil.h"

namespace telvaro::util {
namespace {

class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because setenv can invalidate the pointer from getenv. had_ keeps an unset
    // TZ apart from an empty one.
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TimeFormat, AllTextForms) {
  Time t = FromLocal(2024, 5, 1, 9, 5, 3, 42'000'000);
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T09:05:03.042+08:00");
  EXPECT_EQ(FormatDisplay(t), "2024-05-01 09:05:03");
  EXPECT_EQ(FormatDB(t), "2024-05-01 09:05:03.042+08:00");
  EXPECT_EQ(FormatLogTs(t), "2024-05-01 09:05:03.042");
  Time whole = FromLocal(2024, 5, 1, 9, 5, 3);
  EXPECT_EQ(FormatDB(whole), "2024-05-01 09:05:03+08:00");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST_F(TimeFormat, ParseRoundTrips) {
  // All nine fraction digits must survive both text forms.
  Time t = FromLocal(2023, 12, 31, 23, 59, 59, 123456789);
  for (const auto& text : {FormatRFC3339(t), FormatDB(t)}) {
    auto r = ParseTime(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, t) << text;
  }
  auto z = ParseTime("2024-01-01T00:00:00Z");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(FormatRFC3339(*z), "2024-01-01T08:00:00+08:00");
  EXPECT_TRUE(IsZero(*ParseTime("0001-01-01T00:00:00Z")));
  EXPECT_TRUE(IsZero(*ParseTime(FormatDB(kZeroTime))));
  for (const char* bad : {"", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+0800x", "yesterday"})
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
}

TEST_F(TimeFormat, LocalBreakdown) {
  LocalTime lt = ToLocal(FromLocal(2024, 3, 1, 14, 30, 0));
  EXPECT_EQ(lt.year, 2024);
  EXPECT_EQ(lt.month, 3);
  EXPECT_EQ(lt.day, 1);
  EXPECT_EQ(lt.hour, 14);
  EXPECT_EQ(lt.minute, 30);
  EXPECT_EQ(lt.offset_seconds, 8 * 3600);
  // yday counts from 0: the 60 days of January and February in a leap year come before 1 March.
  EXPECT_EQ(lt.yday, 31 + 29);
  EXPECT_EQ(lt.weekday, 5);  // a Friday
}

}  // namespace
}  // namespace telvaro::util

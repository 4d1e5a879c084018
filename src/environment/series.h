// Measured weather days replayed on a station: a time series of global
// horizontal irradiance (GHI), and optionally air temperature and wind
// speed, read from CSV text and interpolated linearly on the simulated clock.
//
// CSV: one sample per line, "timestamp,ghi[,temp[,wind]]". A first line
// whose second column is not a number is a header naming the columns
// (timestamp/time/时间, ghi/irradiance/辐照度, temp/temperature/温度,
// wind/wind_speed/风速, in any order; timestamp and ghi required). A
// timestamp is a local date and time ("2026-06-01 12:00", "...:30",
// "2026-06-01T12:00:30", RFC 3339 with an offset) or a time of day alone
// ("12:00:30"); one series uses one form. Samples come in increasing time,
// 1 s to 1 h apart. Values must be physical: GHI 0-1500 W/m², temperature
// -50-70 °C, wind 0-75 m/s. Blank lines and lines starting with "#" are
// skipped.
//
// Replay: "daily" repeats the series every day (every N days when it spans
// N days), by local time of day; "once" plays the dated series where its
// dates are and nothing outside them. Between two samples values are
// interpolated linearly; before the first and after the last sample of a
// daily series the nearest sample holds.
//
// Pure: no I/O, no locks; a Series is immutable once parsed and may be
// shared between threads.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/timeutil.h"

namespace telvaro::environment {

inline constexpr const char* kReplayDaily = "daily";
inline constexpr const char* kReplayOnce = "once";

// The most samples one series holds (a week at one per second).
inline constexpr std::size_t kMaxSeriesSamples = 7 * 86400;

struct SeriesSample {
  double Offset = 0;  // seconds since local midnight of the series' first day
  double Ghi = 0;     // W/m²
  double Temp = std::numeric_limits<double>::quiet_NaN();  // °C; NaN: not given
  double Wind = std::numeric_limits<double>::quiet_NaN();  // m/s; NaN: not given
};

// What a series gives at one moment.
struct SeriesValue {
  double Ghi = 0;
  std::optional<double> Temp;
  std::optional<double> Wind;
};

class Series {
 public:
  // Parses and checks CSV text. The first bad line fails the whole series
  // with "第 N 行: <reason>" (N counts from 1, the header included).
  static Result<Series> Parse(std::string_view csv);

  // The values at simulated time `t` for a replay mode ("daily" or
  // "once"); nothing when a "once" replay is outside the series (or has no
  // dates).
  std::optional<SeriesValue> At(util::Time t, std::string_view replay) const;

  const std::vector<SeriesSample>& Samples() const { return samples_; }
  // Whether timestamps carried dates, and the first one's local midnight.
  bool Dated() const { return dated_; }
  util::Time Day0() const { return day0_; }
  bool HasTemp() const { return hasTemp_; }
  bool HasWind() const { return hasWind_; }
  // Smallest and largest spacing of consecutive samples, in seconds.
  double MinStep() const { return minStep_; }
  double MaxStep() const { return maxStep_; }

 private:
  SeriesValue interpolate(double offset) const;

  std::vector<SeriesSample> samples_;
  bool dated_ = false;
  util::Time day0_ = util::kZeroTime;
  bool hasTemp_ = false, hasWind_ = false;
  double minStep_ = 0, maxStep_ = 0;
};

}  // namespace telvaro::environment

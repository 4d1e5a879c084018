/*
 * Turns CSV text into a checked list of samples on one time axis, and reads values off that axis
 * for a simulated moment. Parse splits each line into fields, converts the timestamp to an offset
 * in seconds and rejects the text at the first broken rule. At maps a moment to an offset
 * according to the replay mode, and interpolate blends the two samples around it. The lookup
 * relies on what Parse enforces: offsets strictly increase, and a parsed series has at least two
 * samples.
 */
#include "environment/series.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "util/strings.h"

namespace telvaro::environment {
namespace {

constexpr double kDay = 86400;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\xEF' ||
                        s.front() == '\xBB' || s.front() == '\xBF'))
    s.remove_prefix(1);  // blanks and a UTF-8 byte-order mark
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  // The separator is chosen per line: a comma if there is one, else a semicolon, else a tab. A
  // line with none of them comes back as a single field.
  const char sep = line.find(',') != std::string_view::npos ? ',' : (line.find(';') != std::string_view::npos ? ';' : '\t');
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = line.find(sep, at);
    std::string_view f = Trim(line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    // The quotes are dropped after trimming, so blanks inside them stay part of the field.
    if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
    out.push_back(f);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

std::optional<double> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be a number, so "12abc" fails. The finite check matters because
  // from_chars accepts "nan" and "inf", and NaN marks a value that was not given in a sample.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Digits at [at, at+n) as a number; -1 when they are not all digits.
int Digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "HH:MM" or "HH:MM:SS" at the start of s: seconds of the day (24:00:00 is
// the day's end); -1 when malformed. `rest` gets what follows.
double TimeOfDay(std::string_view s, std::string_view* rest) {
  // Digits returns -1 past the end of the text, so a short string is turned away before s[2] is
  // read.
  const int h = Digits(s, 0, 2), m = Digits(s, 3, 2);
  if (h < 0 || m < 0 || s.size() < 5 || s[2] != ':' || h > 24 || m > 59) return -1;
  double sec = 0;
  std::size_t at = 5;
  if (s.size() > 5 && s[5] == ':') {
    const int ss = Digits(s, 6, 2);
    if (ss < 0 || ss > 59) return -1;
    sec = ss;
    at = 8;
    if (s.size() > at && s[at] == '.') {  // a fraction of a second
      std::size_t e = at + 1;
      while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
      // The slice starts at the dot, so "12:00:30.25" adds 0.25 to 30 seconds. A dot without
      // digits adds nothing.
      if (auto f = Number(s.substr(at, e - at))) sec += *f;
      at = e;
    }
  }
  const double total = h * 3600.0 + m * 60.0 + sec;
  // Hour 24 passes the earlier check, and this limit leaves only its first instant: 24:00 gives
  // 86400 and is accepted, 24:00:01 gives 86401 and is not.
  if (total > kDay) return -1;
  if (rest) *rest = s.substr(at);
  return total;
}

struct Stamp {
  bool dated = false;
  util::Time at = util::kZeroTime;  // dated: the instant
  double secondOfDay = 0;           // undated: seconds since midnight
};

// Dashes at positions 4 and 7 mark a dated stamp; anything else must be a bare time of day with
// nothing after it. Either way the time part goes through TimeOfDay.
std::optional<Stamp> ParseStamp(std::string_view s) {
  Stamp st;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    const int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    if (s.size() == 10) return std::nullopt;  // a date needs its time
    if (s[10] != ' ' && s[10] != 'T') return std::nullopt;
    std::string_view rest;
    const double sec = TimeOfDay(s.substr(11), &rest);
    if (sec < 0) return std::nullopt;
    st.dated = true;
    if (rest.empty()) {
      // No zone follows, so the time counts from local midnight of that date. Rounding to whole
      // nanoseconds keeps fractions of a second.
      st.at = util::FromLocal(y, mo, d, 0, 0, 0) + std::chrono::nanoseconds(static_cast<int64_t>(std::llround(sec * 1e9)));
    } else {
      auto t = util::ParseTime(s);  // with a zone: "Z" or "+08:00"
      if (!t) return std::nullopt;
      st.at = *t;
    }
    return st;
  }
  std::string_view rest;
  const double sec = TimeOfDay(s, &rest);
  if (sec < 0 || !rest.empty()) return std::nullopt;
  st.secondOfDay = sec;
  return st;
}

util::Time LocalMidnight(util::Time t) {
  const auto l = util::ToLocal(t);
  return util::FromLocal(l.year, l.month, l.day, 0, 0, 0);
}

std::string LineError(std::size_t line, const std::string& why) {
  return util::Sprintf("第 %zu 行: ", line) + why;
}

}  // namespace

Result<Series> Series::Parse(std::string_view csv) {
  Series out;
  int colTime = 0, colGhi = 1, colTemp = 2, colWind = 3;
  bool headerSeen = false, formSet = false;
  std::size_t lineNo = 0;
  double lastOffset = 0;
  std::size_t at = 0;
  while (at <= csv.size()) {
    const std::size_t nl = csv.find('\n', at);
    std::string_view line = Trim(csv.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    // Moving past the end after the last line is what ends the loop. A text that ends in a newline
    // gives one more empty line, which is skipped below.
    at = nl == std::string_view::npos ? csv.size() + 1 : nl + 1;
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    auto f = SplitFields(line);
    // Only the first line that is neither blank nor a comment can be a header. Once headerSeen is
    // set, text where a number belongs is an error.
    if (!headerSeen && out.samples_.empty() && (f.size() < 2 || !Number(f[1]))) {
      // A header: the columns by name.
      headerSeen = true;
      // Clears the default positions, so a column that the header does not name counts as absent.
      // Unknown names are ignored, and a repeated name takes its last position.
      colTime = colGhi = colTemp = colWind = -1;
      for (std::size_t i = 0; i < f.size(); ++i) {
        std::string name(f[i]);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const int idx = static_cast<int>(i);
        if (name == "timestamp" || name == "time" || name == "datetime" || name == "时间") colTime = idx;
        else if (name == "ghi" || name == "irradiance" || name == "辐照度" || name == "总辐照度") colGhi = idx;
        else if (name == "temp" || name == "temperature" || name == "温度" || name == "环境温度") colTemp = idx;
        else if (name == "wind" || name == "wind_speed" || name == "风速") colWind = idx;
      }
      if (colTime < 0 || colGhi < 0) return Error(LineError(lineNo, "表头需要时间列和辐照度列"), ErrCode::kInvalid);
      continue;
    }
    headerSeen = true;
    // Only time and irradiance are required: with time in column 2 and irradiance in column 0, a
    // line needs 3 fields. Shorter lines may still leave out temperature or wind.
    const auto need = static_cast<std::size_t>(std::max(colTime, colGhi)) + 1;
    if (f.size() < need) return Error(LineError(lineNo, "列数不足"), ErrCode::kInvalid);
    auto stamp = ParseStamp(f[static_cast<std::size_t>(colTime)]);
    if (!stamp) return Error(LineError(lineNo, "时间格式错误"), ErrCode::kInvalid);
    // The first sample settles the form for the whole series and, when dated, the midnight from
    // which the offsets count. With a first sample at 06:00, its offset is 21600 and 06:00 the
    // next day is 108000.
    if (!formSet) {
      formSet = true;
      out.dated_ = stamp->dated;
      if (out.dated_) out.day0_ = LocalMidnight(stamp->at);
    } else if (stamp->dated != out.dated_) {
      return Error(LineError(lineNo, "时间格式前后不一致（带日期与不带日期混用）"), ErrCode::kInvalid);
    }
    SeriesSample s;
    s.Offset = out.dated_ ? std::chrono::duration<double>(stamp->at - out.day0_).count() : stamp->secondOfDay;
    auto ghi = Number(f[static_cast<std::size_t>(colGhi)]);
    if (!ghi) return Error(LineError(lineNo, "辐照度不是数字"), ErrCode::kInvalid);
    if (*ghi < 0 || *ghi > 1500) return Error(LineError(lineNo, "辐照度必须在 0-1500 W/m² 之间"), ErrCode::kInvalid);
    s.Ghi = *ghi;
    // Reads a column that may be missing. An absent or empty field returns no error and leaves the
    // sample's NaN in place; a bad value returns the reason, to which the caller adds the line
    // number.
    const auto optional = [&](int col, double lo, double hi, const char* what, double& into, bool& seen) -> std::string {
      if (col < 0 || static_cast<std::size_t>(col) >= f.size() || f[static_cast<std::size_t>(col)].empty()) return "";
      auto v = Number(f[static_cast<std::size_t>(col)]);
      if (!v) return std::string(what) + "不是数字";
      if (*v < lo || *v > hi) return util::Sprintf("%s必须在 %g-%g 之间", what, lo, hi);
      into = *v;
      seen = true;
      return "";
    };
    if (auto e = optional(colTemp, -50, 70, "温度", s.Temp, out.hasTemp_); !e.empty())
      return Error(LineError(lineNo, e), ErrCode::kInvalid);
    if (auto e = optional(colWind, 0, 75, "风速", s.Wind, out.hasWind_); !e.empty())
      return Error(LineError(lineNo, e), ErrCode::kInvalid);
    if (!out.samples_.empty()) {
      const double step = s.Offset - lastOffset;
      if (step <= 0) return Error(LineError(lineNo, "时间必须递增"), ErrCode::kInvalid);
      if (step < 1 - 1e-9 || step > 3600 + 1e-9)
        return Error(LineError(lineNo, "采样间隔必须在 1 秒到 1 小时之间"), ErrCode::kInvalid);
      // The first spacing is taken as it is, because minStep_ starts at 0 and a plain minimum
      // would stay there.
      out.minStep_ = out.samples_.size() == 1 ? step : std::min(out.minStep_, step);
      out.maxStep_ = std::max(out.maxStep_, step);
    }
    if (out.samples_.size() >= kMaxSeriesSamples)
      return Error(LineError(lineNo, util::Sprintf("采样点超过 %zu 个", kMaxSeriesSamples)), ErrCode::kInvalid);
    lastOffset = s.Offset;
    out.samples_.push_back(s);
  }
  if (out.samples_.size() < 2) return Error("序列至少需要 2 个采样点", ErrCode::kInvalid);
  return out;
}

// Needs at least one sample, which At checks first. Offsets outside the series take the nearest
// end sample, with a weight of 0.
SeriesValue Series::interpolate(double offset) const {
  const auto& v = samples_;
  auto it = std::upper_bound(v.begin(), v.end(), offset, [](double x, const SeriesSample& s) { return x < s.Offset; });
  const SeriesSample* a;
  const SeriesSample* b;
  double w = 0;
  if (it == v.begin()) {
    a = b = &v.front();
  } else if (it == v.end()) {
    a = b = &v.back();
  } else {
    b = &*it;
    a = &*(it - 1);
    // The divisor cannot be zero, since Parse refuses equal offsets. For samples at 0 and 900 s
    // with a GHI of 100 and 400, offset 300 gives a weight of 1/3 and a GHI of 200.
    w = (offset - a->Offset) / (b->Offset - a->Offset);
  }
  const auto lerp = [w](double x, double y) { return x + (y - x) * w; };
  SeriesValue out;
  out.Ghi = std::max(0.0, lerp(a->Ghi, b->Ghi));
  // A value given on only one side of the interval holds on its own.
  const auto blend = [&](double x, double y) -> std::optional<double> {
    if (std::isnan(x) && std::isnan(y)) return std::nullopt;
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return lerp(x, y);
  };
  if (hasTemp_) out.Temp = blend(a->Temp, b->Temp);
  if (hasWind_) out.Wind = blend(a->Wind, b->Wind);
  return out;
}

std::optional<SeriesValue> Series::At(util::Time t, std::string_view replay) const {
  if (samples_.empty()) return std::nullopt;
  if (replay == kReplayOnce) {
    if (!dated_) return std::nullopt;
    const double pos = std::chrono::duration<double>(t - day0_).count();
    // Both ends belong to the series: the exact moment of the first or last sample still gives a
    // value.
    if (pos < samples_.front().Offset || pos > samples_.back().Offset) return std::nullopt;
    return interpolate(pos);
  }
  // Daily: by local time of day, every `period` days for a longer series.
  const util::Time midnight = LocalMidnight(t);
  const double secondOfDay = std::chrono::duration<double>(t - midnight).count();
  // The number of days before the replay repeats: a last offset of 90000 gives 2, while 86400
  // gives 1. The small slack keeps rounding noise at an exact day's end from adding a day.
  const int64_t period = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(samples_.back().Offset / kDay - 1e-9)));
  double pos = secondOfDay;
  if (period > 1) {
    // Noon stands for the local date because it stays on the same UTC day for common zone offsets.
    // At UTC+8 it is 04:00 UTC, whereas local midnight would fall on the previous UTC day.
    const auto l = util::ToLocal(t);
    // A day number that grows by one each local day.
    const int64_t days = std::chrono::floor<std::chrono::days>(
                             util::FromLocal(l.year, l.month, l.day, 12, 0, 0).time_since_epoch())
                             .count();
    // The day count modulo the period picks the series day, whatever dates the series carries.
    // With a period of 3, day 20000 gives 2, so noon reads offset 43200 + 172800 = 216000. The
    // second modulo keeps days before the epoch from giving a negative index.
    pos += static_cast<double>(((days % period) + period) % period) * kDay;
  }
  return interpolate(pos);
}

}  // namespace telvaro::environment

/*
 * Converts between instants, broken-down local time and text. The formatters go through ToLocal,
 * which adds a cached zone offset and does the calendar arithmetic itself, so libc is asked only
 * when a thread moves to another 15-minute window. FromLocal leaves the zone rules to mktime.
 * ParseTime needs no host zone, since it works from the offset in the text. The zero instant
 * bypasses the arithmetic and is carried as year 1 in both directions.
 */
#include "util/timeutil.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace telvaro::util {
namespace {

using namespace std::chrono;

constexpr int64_t kOffsetWindow = 900;  // zone changes happen on 15-min boundaries

int OffsetAt(int64_t unix_seconds) {
  // Per-thread cache of the zone offset over a 15-minute window.
  thread_local int64_t cached_window = INT64_MIN;
  thread_local int cached_offset = 0;
  // Rounds down for negative times as well: -1 gives window -1, where plain division would give 0
  // and merge the windows on both sides of 1970.
  const int64_t w = unix_seconds >= 0 ? unix_seconds / kOffsetWindow : (unix_seconds - kOffsetWindow + 1) / kOffsetWindow;
  if (w != cached_window) {
    time_t tt = static_cast<time_t>(unix_seconds);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    cached_offset = static_cast<int>(tmv.tm_gmtoff);
    cached_window = w;
  }
  return cached_offset;
}

void AppendFraction(std::string& out, int64_t nanos) {
  // Without this return, trimming the zeros would leave a bare dot. 42000000 becomes ".042000000"
  // and then ".042".
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string f(buf);
  while (f.back() == '0') f.pop_back();
  out += f;
}

void AppendOffset(std::string& out, int off, bool z_for_utc) {
  if (off == 0 && z_for_utc) {
    out += 'Z';
    return;
  }
  char buf[16];
  // The sign is written separately, so the division works on the magnitude: -12600 gives "-03:30".
  int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  out += buf;
}

std::string DateTime(const LocalTime& lt, char sep) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", lt.year, lt.month, lt.day, sep, lt.hour,
                lt.minute, lt.second);
  return buf;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  return sys_days(year_month_day(year(static_cast<int>(y)), month(static_cast<unsigned>(m)),
                                 day(static_cast<unsigned>(d))))
      .time_since_epoch()
      .count();
}

const LocalTime kZeroLocal{};

}  // namespace

Time WallNow() { return time_point_cast<nanoseconds>(system_clock::now()); }

LocalTime ToLocal(Time t) {
  // The zero instant is the smallest Time value, which the arithmetic below would turn into a date
  // in 1677.
  if (IsZero(t)) return kZeroLocal;
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 need a borrow: -1 ns becomes second -1
  // with 999999999 ns, keeping `nanos` non-negative.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  LocalTime lt;
  lt.offset_seconds = OffsetAt(secs);
  // With the offset added, the local reading can be split up as if it were UTC.
  const int64_t local = secs + lt.offset_seconds;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // The same borrow for days: local second -1 is day -1 with 86399 left, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const year_month_day ymd{sys_days(std::chrono::days(days))};
  lt.year = static_cast<int>(ymd.year());
  lt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  lt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  lt.hour = static_cast<int>(rem / 3600);
  lt.minute = static_cast<int>((rem / 60) % 60);
  lt.second = static_cast<int>(rem % 60);
  lt.nanos = frac;
  lt.weekday = static_cast<int>(weekday(sys_days(std::chrono::days(days))).c_encoding());
  lt.yday = static_cast<int>(days - DaysFromCivil(lt.year, 1, 1));
  return lt;
}

Time FromLocal(int y, int mo, int d, int h, int mi, int s, int64_t nanos) {
  struct tm tmv {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies. It also carries excess
  // fields over: month 13 of 2024 becomes January 2025.
  tmv.tm_isdst = -1;
  const time_t tt = mktime(&tmv);
  return Time(seconds(tt)) + nanoseconds(nanos);
}

std::string FormatRFC3339(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  LocalTime lt = ToLocal(t);
  std::string out = DateTime(lt, 'T');
  AppendFraction(out, lt.nanos);
  AppendOffset(out, lt.offset_seconds, true);
  return out;
}

std::string FormatDisplay(Time t) {
  if (IsZero(t)) return "0001-01-01 00:00:00";
  return DateTime(ToLocal(t), ' ');
}

std::string FormatDB(Time t) {
  if (IsZero(t)) return "0001-01-01 00:00:00+00:00";
  LocalTime lt = ToLocal(t);
  std::string out = DateTime(lt, ' ');
  AppendFraction(out, lt.nanos);
  AppendOffset(out, lt.offset_seconds, false);
  return out;
}

std::string FormatLogTs(Time t) {
  LocalTime lt = ToLocal(t);
  char buf[16];
  // Cuts to milliseconds without rounding: 42999999 ns prints as ".042".
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(lt.nanos / 1'000'000));
  return DateTime(lt, ' ') + buf;
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Error("无法解析时间: " + std::string(s), ErrCode::kInvalid); };
  // Reads exactly `n` digits at `pos`, checking the bounds itself, and leaves `out` untouched on
  // failure.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test must precede the indexed reads, which reach up to s[16].
  if (!num(0, 4, y) || s.size() < 19 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec))
    return bad();
  // Second 60 is let through for leap seconds; the sum below makes 23:59:60 the same instant as
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  size_t p = 19;
  int64_t nanos = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the ninth are consumed but dropped, so `nanos` stays below one second.
      if (digits < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++digits;
      }
      ++p;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!num(p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  // Has to come before the year check, which would refuse year 1. Only a zero offset matches.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 && offset == 0) return kZeroTime;
  // Beyond the nanosecond range (about 1678..2262) the instant cannot be held.
  if (y < 1678 || y > 2261) return bad();
  const int64_t days = DaysFromCivil(y, mo, d);
  // Subtracting the offset gives UTC: 09:05:03+08:00 becomes 01:05:03. The year limits above keep
  // the product with 1'000'000'000 within 64 bits.
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Time(nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace telvaro::util

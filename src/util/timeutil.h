// The program's one time type and every text form of it. Simulated and wall
// times are both instants (`Time`); local-time views use the host's zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace telvaro::util {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The "unset" instant (a record field never filled). Formats as year 1.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

// Current wall-clock time.
Time WallNow();

// Broken-down local time of an instant.
struct LocalTime {
  int year = 1, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;       // 0..999'999'999
  int weekday = 0;         // 0 = Sunday
  int yday = 0;            // 0-based day of the year
  int offset_seconds = 0;  // east of UTC
};
// Thread-safe; caches the zone offset so hot paths do not take libc's zone lock.
LocalTime ToLocal(Time t);
// The instant of a local wall-clock reading (normalises out-of-range fields).
Time FromLocal(int year, int month, int day, int hour, int minute, int second, int64_t nanos = 0);

// "2024-05-01T09:05:03.042+08:00": RFC 3339, local zone, fraction trimmed
// ("Z" for a zero offset). The zero instant gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t);
// "2024-05-01 09:05:03" in the local zone.
std::string FormatDisplay(Time t);
// Database text form: "2024-05-01 09:05:03.042+08:00" (fraction trimmed,
// offset always numeric).
std::string FormatDB(Time t);
// Log "ts": "2024-05-01 09:05:03.042" in the local zone.
std::string FormatLogTs(Time t);

// Parse RFC 3339 (with "T" or a blank between date and time, optional
// fraction, "Z" or a numeric offset). Accepts every form written above and the
// zero instant's text.
Result<Time> ParseTime(std::string_view text);

}  // namespace telvaro::util

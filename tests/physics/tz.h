// Pins the process time zone for tests that read local hours and days.
#pragma once

#include <cstdlib>
#include <ctime>

namespace telvaro::testing {

// Asia/Shanghai (UTC+8, no daylight saving) for the whole test process; set
// before the first local-time conversion so no cached offset disagrees.
inline void PinShanghaiZone() {
  static const bool done = [] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    return true;
  }();
  (void)done;
}

}  // namespace telvaro::testing

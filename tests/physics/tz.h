// Pins the process time zone for tests that read local hours and days.
#pragma once

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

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

// A fixture base that pins the zone before the fixture's members (which often
// hold local times) are built.
class ZoneTest : public ::testing::Test {
 protected:
  ZoneTest() { PinShanghaiZone(); }
};

}  // namespace telvaro::testing

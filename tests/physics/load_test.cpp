/*
 * Checks how a load type, capacity, parameters, local time and ambient temperature become a target
 * power. Tables of worked cases run TargetPower first with empty parameters, which pins the
 * built-in hours and temperatures, then with JSON that replaces some of them. The number lookup
 * and the per-type capacities are then tested alone, without a clock.
 */
#include <gtest/gtest.h>

#include "engine/physics/params.h"
#include "engine/kinds/meter/load.h"
#include "physics/tz.h"

namespace telvaro::engine::kinds::load {
namespace {

class LoadProfiles : public testing::ZoneTest {
 protected:
};

// 2024-05-01 is a Wednesday, 2024-05-04 a Saturday.
util::Time Wed(int h, int m) { return util::FromLocal(2024, 5, 1, h, m, 0); }
util::Time Sat(int h, int m) { return util::FromLocal(2024, 5, 4, h, m, 0); }

TEST_F(LoadProfiles, WorkedValues) {
  const Params none = Params::object();
  struct Case {
    const char* type;
    double capacity;
    util::Time t;
    double ambient;
    double want;
  };
  // Charging holds full power from 08:00 and tapers near 17:00: at 16:00, 8 of 9 hours are gone,
  // so 60000 * (0.2 + 0.444) is about 38667. Cooling rises linearly over 2 degrees above 26, so 27
  // gives half of 5000. Rows a minute before an hour pin which side of the boundary is included. A
  // capacity of 0 or -5 falls back to the type's default, while 20000 scales the office's midday
  // 40 % to 8000.
  const Case cases[] = {
      {"charging", 0, Wed(14, 0), 25, 60000},
      {"charging", 0, Wed(16, 0), 25, 60000 * (0.2 + (1 - 8.0 / 9) * 4)},
      {"charging", 0, Wed(17, 0), 25, 0},
      {"charging", 0, Wed(7, 59), 25, 0},
      {"charging", 0, Wed(8, 0), 25, 60000},
      {"hvac", 0, Wed(12, 0), 27, 2500},
      {"hvac", 0, Wed(12, 0), 28, 5000},
      {"hvac", 0, Wed(12, 0), 35, 5000},
      {"hvac", 0, Wed(12, 0), 26, 0},
      {"lighting", 0, Wed(18, 0), 25, 2850},
      {"lighting", 0, Wed(7, 59), 25, 2850},
      {"lighting", 0, Wed(8, 0), 25, 60},
      {"kitchen", 0, Wed(7, 30), 25, 15000},
      {"kitchen", 0, Wed(12, 0), 25, 15000},
      {"kitchen", 0, Wed(10, 0), 25, 1500},
      {"kitchen", 0, Wed(6, 30), 25, 1500},  // window edge: triangle 0
      {"kitchen", 0, Wed(18, 0), 25, 15000 * (0.1 + 0.9 * 0.5)},
      {"office", 0, Wed(12, 30), 25, 4000},
      {"office", 0, Sat(10, 0), 25, 1000},
      {"office", 0, Wed(8, 30), 25, 5250},
      {"office", 0, Wed(7, 59), 25, 1000},
      {"office", 0, Wed(13, 30), 25, 9500},
      {"office", 0, Wed(17, 45), 25, 10000 * (0.1 + 0.25 * 0.85 * 2)},
      {"office", 0, Wed(18, 0), 25, 1000},
      {"pump", 0, Wed(3, 0), 25, 10000},
      {"pump", 2500, Wed(3, 0), 25, 2500},
      {"office", 20000, Wed(12, 30), 25, 8000},
      {"charging", -5, Wed(14, 0), 25, 60000},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(TargetPower(c.type, c.capacity, none, c.t, c.ambient), c.want, 1e-6)
        << c.type << " " << util::FormatDisplay(c.t) << " ambient " << c.ambient;
  }
}

TEST_F(LoadProfiles, ParametersOverrideDefaults) {
  struct Case {
    const char* type;
    const char* params;
    util::Time t;
    double ambient;
    double want;
  };
  // A window of 17 to 8 gives 0 at noon, so charging does not wrap past midnight in that row. With
  // setpoint 20 and deadband 4, 21 degrees is a quarter of the band: 5000 / 4 = 1250.
  const Case cases[] = {
      {"charging", R"({"plug_hour":10})", Wed(9, 0), 25, 0},
      {"charging", R"({"plug_hour":"10"})", Wed(9, 0), 25, 60000},  // text is not a number
      {"charging", R"({"plug_hour":17,"unplug_hour":8})", Wed(12, 0), 25, 0},
      {"hvac", R"({"setpoint":20,"deadband":4})", Wed(12, 0), 21, 1250},
      {"lighting", R"({"on_hour":20,"off_hour":6})", Wed(19, 0), 25, 60},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(TargetPower(c.type, 0, *util::Parse(c.params), c.t, c.ambient), c.want, 1e-6)
        << c.type << " " << c.params;
  }
}

// The fallback 7 differs from every stored number, so a result of 7 proves the entry was rejected:
// "230" is not parsed and true does not become 1.
TEST(ParamFloat, OnlyNumbersCount) {
  const Params p = *util::Parse(
      R"({"f":1.5,"i":230,"neg":-3,"s":"230","b":true,"n":null,"l":[1],"o":{"a":1}})");
  const struct {
    const char* key;
    double want;
  } cases[] = {{"f", 1.5}, {"i", 230}, {"neg", -3}, {"s", 7}, {"b", 7},
               {"n", 7},   {"l", 7},   {"o", 7},    {"missing", 7}};
  for (const auto& c : cases) EXPECT_EQ(paramFloat(p, c.key, 7), c.want) << c.key;
  EXPECT_EQ(paramFloat(Params(), "f", 7), 7);       // null params
  EXPECT_EQ(paramFloat(*util::Parse("[1]"), "f", 7), 7);
}

// These are the full-scale figures behind the zero-capacity rows above, so changing one also
// shifts those results.
TEST(DefaultCapacity, ByLoadType) {
  const struct {
    const char* type;
    double want;
  } cases[] = {{"charging", 60000}, {"hvac", 5000}, {"lighting", 3000}, {"kitchen", 15000},
               {"office", 10000},   {"pump", 10000}, {"", 10000}};
  for (const auto& c : cases) EXPECT_EQ(DefaultCapacity(c.type), c.want) << c.type;
}

}  // namespace
}  // namespace telvaro::engine::kinds::load

// The value synthesis of the device kinds: a kind's state turns the
// scenario's parameters, the station's environment and the control overrides
// into the point values of a tick.
#include <gtest/gtest.h>

#include "engine/kinds/inverter/inverter.h"
#include "engine/kinds/meter/meter.h"
#include "engine/kinds/registry.h"
#include "environment/solar.h"
#include "physics/tz.h"

namespace telvaro::engine::kinds {
namespace {

// A device that raises nothing and has published nothing.
struct QuietHost final : Host {
  // With alarms off and no published values, a tick's result depends only on its inputs and the
  // device state.
  bool AlarmsOn() const override { return false; }
  void Raise(Alarm, util::Time) override {}
  std::optional<double> Published(const std::string&) const override { return std::nullopt; }
};

// Gives each run a new device state but keeps the model, overrides and random source as members.
// Overrides set by a test therefore apply to all its later runs until they are changed.
class Synth : public testing::ZoneTest {
 protected:
  // One tick of a fresh device of the kind `type` (none without such a
  // kind), with the overrides `ov` written to it first.
  std::optional<physics::Values> Run(const std::string& type, const char* params, util::Time t,
                                     const environment::Snapshot* env = nullptr, std::string loadType = "") {
    // An unknown type ends here with no value, before any state is made.
    const Kind* kind = Find(type);
    if (kind == nullptr) return std::nullopt;
    dm.Type = type;
    dm.RatedPower = 110000;
    // Set on every run, so a load type from an earlier call doesn't carry over.
    dev.LoadType = std::move(loadType);
    auto st = kind->NewState(dm, dev);
    // The overrides are written at the tick's own time and before it, so this very tick must
    // already follow them.
    for (const auto& [field, value] : ov) st->ApplyControl(field, value, t);
    // The text is dereferenced unchecked, so callers must pass valid JSON.
    const Params p = *util::Parse(params);
    QuietHost host;
    return st->Tick(TickInput{p, t, rng, env, 1}, host);
  }
  model::DeviceModel dm;
  model::DeviceInstance dev;
  // Wednesday 2024-05-01; 12:30 is the peak of the daylight curve.
  const util::Time noon = util::FromLocal(2024, 5, 1, 12, 30, 0);
  const util::Time night = util::FromLocal(2024, 5, 1, 2, 0, 0);
  Overrides ov;
  // The fixed seed makes noisy runs repeatable. The sequence goes on from one run to the next
  // within a test, so adding a run shifts the numbers of the later ones.
  physics::Rand rng{11};
};

// The expected powers follow from 110000 W rated power, the light, and a loss of 0.4 % per degree
// of panel temperature above 25 °C. At full light the factor is 0.875, giving 96250 W. With
// cloud_factor 0.5 the panel is at 40.625 °C and the factor 0.9375, so 110000 * 0.5 * 0.9375 =
// 51562.5 W.
TEST_F(Synth, InverterLightAndOrders) {
  EXPECT_DOUBLE_EQ(Run("inverter", R"({"noise":0})", noon)->at("active_power"), 96250);
  EXPECT_DOUBLE_EQ(Run("inverter", R"({"noise":0,"cloud_factor":0.5})", noon)->at("active_power"), 51562.5);  // panel 40.625 °C
  EXPECT_EQ(Run("inverter", R"({"noise":0})", night)->at("active_power"), 0);

  environment::Snapshot env;
  env.Irradiance = 500;
  env.Temp = 30;  // panel 45.625 °C, derating 0.9175
  // The station's measured light replaces the daylight curve and the cloud factor: 110000 * 0.5 *
  // 0.9175 = 50462.5 W, with no trace of the 0.1.
  EXPECT_DOUBLE_EQ(Run("inverter", R"({"noise":0,"cloud_factor":0.1})", noon, &env)->at("active_power"), 50462.5);

  // Shows which order wins at noon, where 96250 W is the unlimited power. An active_set of 0 also
  // lifts the scenario's own limit instead of falling back to it, whereas a remote_ctrl of 0 or a
  // fault brings the power to 0.
  const struct {
    const char* name;
    Overrides ov;
    const char* params;
    double want;
  } cases[] = {
      {"scenario limit", {}, R"({"noise":0,"power_limit":50000})", 50000},
      {"active_set wins", {{"active_set", 30000}}, R"({"noise":0,"power_limit":50000})", 30000},
      {"active_set 0 removes the limit", {{"active_set", 0}}, R"({"noise":0,"power_limit":50000})", 96250},
      {"limit_fail", {}, R"({"noise":0,"power_limit":50000,"limit_fail":1})", 96250},
      {"remote_ctrl 0", {{"remote_ctrl", 0}}, R"({"noise":0})", 0},
      {"remote_ctrl 1", {{"remote_ctrl", 1}}, R"({"noise":0})", 96250},
      {"fault", {}, R"({"noise":0,"fault_code":3})", 0},
  };
  for (const auto& c : cases) {
    ov = c.ov;
    EXPECT_DOUBLE_EQ(Run("inverter", c.params, noon)->at("active_power"), c.want) << c.name;
  }
  // Clears the overrides so the power factor checks don't depend on which case came last.
  ov.clear();
  // A number given as text is ignored, so "0.9" leaves the default 0.99.
  EXPECT_EQ(Run("inverter", R"({"noise":0,"cos_phi":"0.9"})", noon)->at("power_factor"), 0.99);
  EXPECT_EQ(Run("inverter", R"({"noise":0,"cos_phi":0.9})", noon)->at("power_factor"), 0.9);
}

TEST_F(Synth, MeterTargets) {
  const double officeNoon = 4000.0 / (3 * 220 * 0.95);  // office at 12:30 on a weekday: 40 % of 10 kW
  // Current is power / (3 * voltage * power factor). For hvac at 27 °C that is 2500 / (3 * 220 *
  // 0.95), about 3.99 A, and at 25 °C there is no load. A power factor or voltage of 0 must give 0
  // A, not a division by zero.
  const struct {
    const char* name;
    const char* params;
    const char* loadType;
    bool withEnv;
    double wantU, wantI;
  } cases[] = {
      {"defaults", "{}", "", false, 220, 0},
      {"voltage text ignored", R"({"voltage":"230","current":10})", "general", false, 220, 10},
      {"current", R"({"voltage":230,"current":10})", "", false, 230, 10},
      {"office default capacity", "{}", "office", false, 220, officeNoon},
      {"office capacity", R"({"capacity":20000})", "office", false, 220, 2 * officeNoon},
      {"profile pf 0", R"({"pf":0})", "office", false, 220, 0},
      {"profile voltage 0", R"({"voltage":0})", "office", false, 0, 0},
      {"hvac without station: 25 °C", "{}", "hvac", false, 220, 0},
      {"hvac at station 27 °C", "{}", "hvac", true, 220, 2500.0 / (3 * 220 * 0.95)},
  };
  environment::Snapshot env;
  env.Temp = 27;
  for (const auto& c : cases) {
    util::Json params = *util::Parse(c.params);
    // Noise and phase unbalance are switched off in every case, so phase a shows the exact target.
    params["noise"] = 0;
    params["unbalance"] = 0;
    // The dumped text is a temporary that lives until the end of this statement, long enough for
    // Run to parse it.
    const auto v = Run("meter", params.dump().c_str(), noon, c.withEnv ? &env : nullptr, c.loadType);
    ASSERT_TRUE(v.has_value());
    EXPECT_DOUBLE_EQ(v->at("ua"), c.wantU) << c.name;
    EXPECT_NEAR(v->at("ia"), c.wantI, 1e-9) << c.name;
  }
}

// Station readings win over the scenario's parameters: 321 and 17 appear, not 999 and 40. Without
// a station the defaults apply, and at night the irradiance is 0 even when the scenario asks for
// 500.
TEST_F(Synth, WeatherSources) {
  environment::Snapshot env;
  env.Irradiance = 321;
  env.Temp = 17;
  auto v = Run("weather", R"({"noise":0,"irradiance":999,"temp":40})", noon, &env);
  EXPECT_DOUBLE_EQ(v->at("rad_total1"), 321);
  EXPECT_DOUBLE_EQ(v->at("temp1"), 17);
  v = Run("weather", R"({"noise":0})", noon);
  EXPECT_DOUBLE_EQ(v->at("rad_total1"), 800);
  EXPECT_DOUBLE_EQ(v->at("temp1"), 28);
  EXPECT_DOUBLE_EQ(v->at("wind_speed"), 3);
  EXPECT_DOUBLE_EQ(v->at("env_humi"), 40);
  v = Run("weather", R"({"noise":0,"irradiance":500})", night);
  EXPECT_EQ(v->at("rad_total1"), 0);
}

TEST_F(Synth, DefaultsAloneAndUnknownType) {
  // Default noise 0.03 / 0.05 around the default operating points.
  EXPECT_NEAR(Run("inverter", "{}", noon)->at("active_power"), 96250, 96250 * 0.03);
  EXPECT_NEAR(Run("weather", "{}", noon)->at("rad_total1"), 800, 800 * 0.05);
  const auto m = Run("meter", "{}", noon);
  EXPECT_EQ(m->at("ia"), 0);
  // The default unbalance moves phase a below nominal: 220 * 0.985 = 216.7 V. The noise around
  // that is small, at most 0.033 V.
  EXPECT_NEAR(m->at("ua"), 220 * (1 - 0.3 * 0.05), 220 * 0.03 * 0.005);
  EXPECT_FALSE(Run("pump", "{}", noon).has_value());
  EXPECT_EQ(Find("pump"), nullptr);
  // Checks that the registry creates the matching class, not merely some device state.
  const auto meter = Find("meter")->NewState(dm, dev);
  EXPECT_NE(dynamic_cast<MeterDevice*>(meter.get()), nullptr);
  EXPECT_EQ(dynamic_cast<InverterDevice*>(meter.get()), nullptr);
}

// A missing key and a stored 0 differ: a missing active_set yields the fallback 5, a stored one
// yields 0. Likewise only a written remote_ctrl of 0 shuts down; no entry, or a value such as 2,
// does not.
TEST(Overrides, Accessors) {
  const Overrides none;
  const Overrides zero{{"remote_ctrl", 0}, {"active_set", 0}};
  const Overrides on{{"remote_ctrl", 2}};
  EXPECT_EQ(ctrlFloat(none, "active_set", 5), 5);
  EXPECT_EQ(ctrlFloat(zero, "active_set", 5), 0);
  EXPECT_FALSE(ctrlShutdown(none));
  EXPECT_TRUE(ctrlShutdown(zero));
  EXPECT_FALSE(ctrlShutdown(on));
}

}  // namespace
}  // namespace telvaro::engine::kinds

// A station through the real engine: the roster a device sees follows the
// starts and stops of its station's devices (and of no other station), a
// grid-point meter measures what the station's inverters give, and a plant
// controller's set-points reach the inverters through the engine's control
// path and bring the grid point to the target.
#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"

namespace telvaro::engine::testing {
namespace {

class StationEngineTest : public EngineTest {
 protected:
  model::DeviceInstance Member(const std::string& uuid, const std::string& modelID, const std::string& scenario,
                               const std::string& station, model::DeviceSettings settings = {}) {
    model::DeviceInstance d = Device(uuid, modelID, scenario, "stopped", false);
    d.StationID = station;
    d.Settings = std::move(settings);
    return d;
  }
  double V(const std::string& uuid, const std::string& field) { return Value(uuid, field).value_or(NAN); }
};

TEST_F(StationEngineTest, RosterGridPointAndControllerCommands) {
  MakeEngine(20ms);
  AddScenario("inv", "inverter", R"({"noise":0,"smoothing":0.5})");
  AddScenario("poi", "meter", R"({"noise":0})");
  AddScenario("ppc", "controller", "{}");
  const std::vector<std::string> inverters = {"i1", "i2", "i3"};
  ASSERT_TRUE(engine_->StartDevice(Member("ctl", "ppc", "ppc", "s1")).ok());
  ASSERT_TRUE(engine_->StartDevice(Member("poi", "adw300", "poi", "s1", {{"grid_point", "1"}})).ok());
  for (const auto& id : inverters) ASSERT_TRUE(engine_->StartDevice(Member(id, "sg110hx", "inv", "s1")).ok());
  ASSERT_TRUE(engine_->StartDevice(Member("other", "sg110hx", "inv", "s2")).ok());

  ASSERT_TRUE(WaitFor([&] { return V("ctl", "inverter_count") == 3 && V("ctl", "poi_meter") == 1; }));
  // The grid point follows the sum of the station's inverters (not s2's).
  const auto sum = [&] {
    double s = 0;
    for (const auto& id : inverters) s += V(id, "active_power") / 1000;
    return s;
  };
  ASSERT_TRUE(WaitFor([&] { return sum() > 200 && std::abs(V("poi", "p") - sum()) < 0.01 * sum(); }))
      << V("poi", "p") << " vs " << sum();

  // AGC through the engine's control path, as a master writes it.
  ASSERT_TRUE(engine_->SendControl("ctl", {"agc_enable", 1}).ok());
  ASSERT_TRUE(engine_->SendControl("ctl", {"p_target", 150}).ok());
  EXPECT_TRUE(WaitFor([&] { return std::abs(V("poi", "p") - 150) < 3.3 && V("ctl", "p_reached") == 1; }, 5000ms))
      << V("poi", "p");
  for (const auto& id : inverters) EXPECT_NEAR(V(id, "active_power"), 50'000, 1'500) << "an equal share: " << id;
  EXPECT_GT(V("other", "active_power"), 60'000) << "another station's inverter is not limited";

  // A stop shrinks the roster; the other two take over the share.
  engine_->StopDevice("i3");
  ASSERT_TRUE(WaitFor([&] { return V("ctl", "inverter_count") == 2; }));
  EXPECT_TRUE(WaitFor([&] { return std::abs(V("poi", "p") - 150) < 3.3 && V("ctl", "p_reached") == 1; }, 5000ms))
      << V("poi", "p");
  EXPECT_NEAR(V("i1", "active_power"), 75'000, 2'000);
}

}  // namespace
}  // namespace telvaro::engine::testing

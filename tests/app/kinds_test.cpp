// Device kinds through the whole program: GET /api/device-kinds answers the
// registry of kinds and what the rest of the program takes from it; a model
// of a type no kind simulates does not start.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/kinds/registry.h"
#include "fixture.h"

namespace {

using namespace telvaro::testing;
namespace kinds = telvaro::engine::kinds;

// One test for the registry and the endpoint: every kind answered as the
// registry describes it, and everything that takes the list of kinds
// (scenario types, the device list's type filter, the built-in point tables,
// the kinds' built-in scenarios, the hub's energy fields) agreeing with it.
TEST_F(AppTest, DeviceKindsAnswerTheRegistry) {
  start();
  const Json got = data("GET", "/api/device-kinds");
  const auto& all = kinds::All();
  ASSERT_EQ(got.size(), all.size());
  ASSERT_GE(all.size(), 3u);
  std::set<std::string> names;
  std::set<std::string> energy;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const kinds::Descriptor& d = all[i]->Describe();
    const Json& k = got[i];
    SCOPED_TRACE(d.Name);
    EXPECT_TRUE(names.insert(d.Name).second) << "names are unique";
    EXPECT_EQ(kinds::Find(d.Name), all[i]);
    EXPECT_EQ(k["name"], d.Name);
    EXPECT_EQ(k["label"], d.Label);
    EXPECT_FALSE(d.Label.empty());

    // Parameters with their ranges; the default lies in the range.
    ASSERT_EQ(k["params"].size(), d.Params.size());
    for (std::size_t p = 0; p < d.Params.size(); ++p) {
      const auto& spec = d.Params[p];
      EXPECT_EQ(k["params"][p], (Json{{"key", spec.Key}, {"label", spec.Label}, {"unit", spec.Unit},
                                      {"min", spec.Min}, {"max", spec.Max}, {"default", spec.Default}}));
      EXPECT_LE(spec.Min, spec.Default) << spec.Key;
      EXPECT_LE(spec.Default, spec.Max) << spec.Key;
      EXPECT_FALSE(spec.Label.empty()) << spec.Key;
    }
    ASSERT_EQ(k["counters"].size(), d.Counters.size());
    for (std::size_t c = 0; c < d.Counters.size(); ++c) EXPECT_EQ(k["counters"][c]["key"], d.Counters[c].Key);
    for (const auto& f : d.EnergyFields) energy.insert(f);
    EXPECT_EQ(k["energy_fields"].size(), d.EnergyFields.size());

    // The kind's built-in tables are models of its type, and they have the
    // fields the kind shows first and sums as plant figures.
    Json models = data("GET", "/api/models?type=" + d.Name + "&include_points=1");
    ASSERT_FALSE(models.empty()) << "a kind brings a point table";
    for (const auto& m : models) {
      EXPECT_EQ(m["type"], d.Name);
      std::set<std::string> fields;
      for (const auto& p : m["points"]) fields.insert(p["field"]);
      for (const auto& s : d.Shown) EXPECT_TRUE(fields.count(s.Field)) << m["id"] << " " << s.Field;
      for (const auto& f : d.Figures) EXPECT_TRUE(fields.count(f.Field)) << m["id"] << " " << f.Field;
    }
    ASSERT_EQ(k["figures"].size(), d.Figures.size());
    for (std::size_t f = 0; f < d.Figures.size(); ++f) {
      EXPECT_EQ(k["figures"][f]["key"], d.Figures[f].Key);
      EXPECT_TRUE(d.Figures[f].Quantity == "power" || d.Figures[f].Quantity == "energy");
    }
    ASSERT_EQ(k["shown"].size(), d.Shown.size());
    EXPECT_FALSE(d.Shown.empty());
    ASSERT_EQ(k["settings"].size(), d.Settings.size());
    for (std::size_t s = 0; s < d.Settings.size(); ++s) {
      EXPECT_EQ(k["settings"][s]["key"], d.Settings[s].Key);
      EXPECT_EQ(k["settings"][s]["options"].size(), d.Settings[s].Options.size());
    }

    // The kind's type is accepted where device types are checked.
    Json sc = call("POST", "/api/scenarios", R"({"name":"t","dev_type":")" + d.Name + R"("})");
    EXPECT_EQ(sc["code"], 0) << sc.dump();
    EXPECT_EQ(call("GET", "/api/devices?type=" + d.Name)["code"], 0);
    // Its built-in scenarios exist, of its type.
    for (const auto& s : d.Scenarios) {
      Json stored = data("GET", "/api/scenarios/" + s.ID);
      EXPECT_EQ(stored["dev_type"], d.Name);
      EXPECT_EQ(stored["builtin"], true);
      EXPECT_TRUE(telvaro::util::Parse(s.Params)->is_object()) << s.ID;
    }
  }
  expectRefused("POST", "/api/scenarios", R"({"name":"t","dev_type":"pump"})", "设备类型无效");
  expectRefused("GET", "/api/devices?type=pump", "", "设备类型必须为 " + kinds::NameList());
  // The hub's energy fields are the kinds' (the twelve of the first three
  // kinds among them) and nothing else.
  for (const auto& f : energy) EXPECT_TRUE(kinds::IsEnergyField(f)) << f;
  for (const char* f : {"ep_total", "ep_positive", "ep_negative", "eq_positive", "eq_negative", "daily_energy",
                        "total_energy", "daily_feed", "total_feed", "rain_interval", "run_hours", "rad_total1_daily"})
    EXPECT_TRUE(energy.count(f)) << f;
  EXPECT_FALSE(kinds::IsEnergyField("active_power"));
}

// A model whose type no kind simulates is refused by the engine's start.
TEST_F(AppTest, ModelWithoutKindDoesNotStart) {
  start();
  Json put = call("PUT", "/api/models/pump1/yaml",
                  R"({"yaml_content":"vendor_id: acme\nmodel_id: pump1\nname: 水泵\ntype: pump\npoints:\n  - {name: \"流量\", field: flow, address: 0, quantity: 1, dataType: uint16, byteOrder: ABCD, scale: 1, signed: false, unit: \"\", writable: false, category: measure}\n"})");
  ASSERT_EQ(put["code"], 0) << put.dump();
  const std::string dev = createDevice("水泵1", "pump1");
  ASSERT_FALSE(dev.empty());
  expectRefused("POST", "/api/devices/" + dev + "/start", "", "启动失败: 设备类型不支持仿真: pump（型号 pump1）");
  EXPECT_EQ(data("GET", "/api/devices/" + dev)["status"], "stopped");
  EXPECT_FALSE(app_->Engine()->IsRunning(dev));
}

}  // namespace

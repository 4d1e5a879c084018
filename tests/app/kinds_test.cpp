// Device kinds through the whole program: GET /api/device-kinds answers the
// registry of kinds and what the rest of the program takes from it, and the
// combiner box, a kind added by its folder and one registry line, works end
// to end: created and started over the API, ticking, read by a Modbus and
// an IEC 104 master, alarming on a faulty string, counted in the summary.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/kinds/registry.h"
#include "fixture.h"
#include "forwarder/modbus_master.h"
#include "forwarder_iec104/master.h"
#include "pointtable/registry.h"
#include "ws/ws_client.h"

namespace {

using namespace telvaro::testing;
namespace kinds = telvaro::engine::kinds;
using telvaro::ws::testing::WsClient;

// One test for the registry and the endpoint: every kind answered as the
// registry describes it, and everything that takes the list of kinds
// (scenario types, the device list's type filter, the built-in point tables,
// the kinds' built-in scenarios, the hub's energy fields) agreeing with it.
TEST_F(AppTest, DeviceKindsAnswerTheRegistry) {
  start();
  const Json got = data("GET", "/api/device-kinds");
  const auto& all = kinds::All();
  ASSERT_EQ(got.size(), all.size());
  ASSERT_GE(all.size(), 4u);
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
      EXPECT_TRUE(d.Figures[f].Quantity == "power" || d.Figures[f].Quantity == "energy" ||
                  d.Figures[f].Quantity == "average");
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

class CombinerAppTest : public AppTest {
 protected:
  double value(const std::string& dev, const std::string& field) {
    Json v = deviceValues();
    if (!v.contains(dev) || !v[dev].contains(field)) return -1;
    return v[dev][field]["value"].get<double>();
  }
};

TEST_F(CombinerAppTest, CreatedStartedServedAlarmingAndSummed) {
  start();
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  // Its built-in scenarios came with the kind.
  for (const char* id : {"combiner_normal", "combiner_string_open", "combiner_string_degraded"})
    EXPECT_EQ(data("GET", std::string("/api/scenarios/") + id)["dev_type"], "combiner") << id;

  // String 3 open, no noise: every other string carries the same current.
  Json sc = data("POST", "/api/scenarios",
                 R"({"name":"三串开路","dev_type":"combiner","params":{"noise":0,"spread":0,"fault_string":3}})");
  Json made = data("POST", "/api/devices",
                   R"({"name":"汇流箱1","model_id":"combiner16","station_id":"station_default","scenario_id":")" +
                       sc["id"].get<std::string>() + R"("})");
  const std::string box = made["uuid"];
  EXPECT_EQ(made["vendor_id"], "generic");
  data("POST", "/api/devices/" + box + "/start");
  ASSERT_TRUE(eventually([&] { return value(box, "str1_i") > 1; })) << deviceValues().dump();
  EXPECT_EQ(value(box, "str3_i"), 0);
  EXPECT_GT(value(box, "str3_u"), value(box, "str1_u")) << "an open string shows its open-circuit voltage";
  EXPECT_NEAR(value(box, "bus_current"), 15 * value(box, "str1_i"), 0.01 * value(box, "bus_current"));
  EXPECT_EQ(value(box, "fault_string"), 3);

  // Daylight at noon: the open string is reported.
  Json low;
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : data("GET", "/api/alarms"))
      if (a["device_id"] == box && a["type"] == "string_low") low = a;
    return !low.is_null();
  })) << data("GET", "/api/alarms").dump();
  EXPECT_EQ(low["severity"], "warning");
  EXPECT_EQ(low["field"], "str3_i");
  EXPECT_EQ(low["device_type"], "combiner");
  EXPECT_EQ(low["message"].get<std::string>().rfind("组串电流偏低：第3路 0.00A（平均 ", 0), 0u) << low.dump();

  // A Modbus master reads the strings as the point table encodes them, and
  // marks string 7 faulty through the control point.
  const uint16_t mbPort = freePort();
  const std::string mb =
      data("POST", "/api/forwarders", R"({"name":"汇流箱主站","listen_port":)" + std::to_string(mbPort) + "}")["id"];
  EXPECT_EQ(call("POST", "/api/forwarders/" + mb + "/mappings/device-all", R"({"device_uuid":")" + box + R"("})")["code"], 0);
  auto mbMaps = mappings(mb);
  ASSERT_EQ(mbMaps.size(), 41u);
  data("POST", "/api/forwarders/" + mb + "/start");
  Master modbus(mbPort);
  ASSERT_TRUE(modbus.connected());
  const auto reg = [&](const std::string& field) -> int {
    auto r = modbus.read(mbMaps.at(field)["target_addr"].get<int>(), 1);
    return r.err == 0 ? r.regs[0] : -1;
  };
  // str1_i in hundredths of an ampere, as the value of the same moment.
  EXPECT_TRUE(eventually([&] {
    const double before = value(box, "str1_i");
    const int raw = reg("str1_i");
    const double after = value(box, "str1_i");
    return before == after && raw == static_cast<int>(std::lround(before / 0.01));
  })) << reg("str1_i") << " " << value(box, "str1_i");
  EXPECT_EQ(reg("str3_i"), 0);
  EXPECT_EQ(reg("breaker_status"), 1);
  EXPECT_EQ(modbus.writeOne(mbMaps.at("fault_string")["target_addr"].get<int>(), 7), 0);
  ASSERT_TRUE(eventually([&] { return reg("str7_i") == 0 && reg("str3_i") > 0; }))
      << "the written fault string wins over the scenario's";
  EXPECT_EQ(reg("fault_string"), 7);

  // An IEC 104 master reads the same strings by general interrogation.
  const uint16_t iecPort = freePort();
  const std::string iec = data("POST", "/api/forwarders",
                               R"({"name":"汇流箱104","protocol":"iec104","listen_port":)" + std::to_string(iecPort) +
                                   "}")["id"];
  EXPECT_EQ(call("POST", "/api/forwarders/" + iec + "/mappings/device-all", R"({"device_uuid":")" + box + R"("})")["code"],
            0);
  auto iecMaps = mappings(iec);
  data("POST", "/api/forwarders/" + iec + "/start");
  namespace t104 = telvaro::iec104test;
  t104::Master master(iecPort);
  ASSERT_TRUE(master.connected());
  master.StartDt();
  auto con = master.Next();
  ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
  master.I(t104::Master::Command(t104::kInterrogation, t104::kAct, 1, 0, {20}));
  std::map<std::uint32_t, t104::Object> objects;
  while (auto a = master.NextAsdu()) {
    if (a->type == t104::kInterrogation && a->cause == t104::kActTerm) break;
    if (a->cause == t104::kInroGen)
      for (const auto& o : a->objs) objects[o.ioa] = o;
  }
  const auto ioa = [&](const std::string& field) { return iecMaps.at(field)["ioa"].get<std::uint32_t>(); };
  ASSERT_TRUE(objects.count(ioa("str1_i")) && objects.count(ioa("str7_i"))) << objects.size();
  EXPECT_NEAR(objects[ioa("str1_i")].f(), value(box, "str1_i"), 0.05);
  EXPECT_EQ(objects[ioa("str7_i")].f(), 0.0f);
  EXPECT_GT(objects[ioa("bus_power")].f(), 1000.0f);

  // The summary counts it by its kind and sums its bus power.
  WsClient ws;
  ASSERT_TRUE(ws.Connect(port_, "", 0, "/ws?subscribe=1"));
  std::optional<Json> summary;
  for (int i = 0; i < 20 && !summary; ++i) {
    auto j = ws.NextJson(1500ms);
    if (j && (*j)["type"] == "summary") summary = j;
  }
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["running"], (Json{{"combiner", 1}}));
  EXPECT_EQ((*summary)["running_total"], 1);
  EXPECT_GT((*summary)["combiner_power"].get<double>(), 1000);
  EXPECT_EQ((*summary)["inverter_power"], 0);
  ASSERT_EQ((*summary)["stations"].size(), 1u);
  EXPECT_EQ((*summary)["stations"][0]["running"], 1);
  EXPECT_GT((*summary)["stations"][0]["combiner_power"].get<double>(), 1000);
  ws.Close();

  // Its bus energy is kept when it stops.
  data("POST", "/api/devices/" + box + "/stop");
  auto saved = app_->Stores()->counters.GetCounter(box);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_GT((*saved)->Get("bus_energy"), 0);
}

}  // namespace

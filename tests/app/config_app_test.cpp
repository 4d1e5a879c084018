// Configuration edits seen by the running system: point tables saved while
// devices run, custom models across a restart, scenario edits reaching a
// running device.
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fixture.h"

namespace {

using namespace telvaro::testing;

// A device's field as /api/monitor/device-values shows it (null when absent).
Json fieldOf(const Json& values, const std::string& uuid, const std::string& field) {
  if (!values.contains(uuid) || !values[uuid].contains(field)) return Json();
  return values[uuid][field];
}

TEST_F(AppTest, SavedPointTableAppliesToDevicesStartedAfterwardsOnly) {
  start();
  const std::string before = createDevice("电表旧", "adw300");
  data("POST", "/api/devices/" + before + "/start");
  ASSERT_TRUE(eventually([&] { return !fieldOf(deviceValues(), before, "ua").is_null(); })) << deviceValues().dump();
  const std::string oldName = fieldOf(deviceValues(), before, "ua")["name"];

  // Rename the point of field "ua" in the model's table and save it.
  std::string yaml = data("GET", "/api/models/adw300/yaml")["yaml_content"];
  const std::string anchor = "field: ua";
  ASSERT_NE(yaml.find(anchor), std::string::npos) << yaml;
  const std::size_t at = yaml.rfind(oldName, yaml.find(anchor));
  ASSERT_NE(at, std::string::npos) << "the name precedes the field in the stored table";
  yaml.replace(at, oldName.size(), "A相电压改");
  Json req = Json::object();
  req["yaml_content"] = yaml;
  EXPECT_EQ(call("PUT", "/api/models/adw300/yaml", req.dump())["message"], "保存成功，已热加载");

  const std::string after = createDevice("电表新", "adw300");
  data("POST", "/api/devices/" + after + "/start");
  ASSERT_TRUE(eventually([&] { return !fieldOf(deviceValues(), after, "ua").is_null(); }));
  Json v = deviceValues();
  EXPECT_EQ(fieldOf(v, after, "ua")["name"], "A相电压改");
  EXPECT_EQ(fieldOf(v, before, "ua")["name"], oldName);  // started before the save: keeps its table

  // Restarted, the stopped-and-started device takes the saved table too.
  data("POST", "/api/devices/" + before + "/stop");
  data("POST", "/api/devices/" + before + "/start");
  EXPECT_TRUE(eventually([&] { return fieldOf(deviceValues(), before, "ua")["name"] == "A相电压改"; }));
}

TEST_F(AppTest, ModelSavedUnderNewVendorSurvivesRestart) {
  start();
  const std::string yaml =
      "vendor_id: h12vendor\nmodel_id: pv_test_h12\nseries: T\nname: 测试逆变器\ntype: inverter\n"
      "rated_power: 5000\npoints:\n"
      "  - {name: \"有功功率\", field: active_power, address: 0, quantity: 2, dataType: uint32, byteOrder: ABCD, "
      "scale: 1, signed: false, unit: W, writable: false, category: measure}\n";
  Json req = Json::object();
  req["yaml_content"] = yaml;
  EXPECT_EQ(data("PUT", "/api/models/pv_test_h12/yaml", req.dump())["vendor_id"], "h12vendor");
  const std::string dev = createDevice("新厂家逆变器", "pv_test_h12");
  ASSERT_FALSE(dev.empty());

  stop();
  start();
  const auto hasID = [](const Json& list, const std::string& id) {
    for (const auto& e : list)
      if (e.value("id", "") == id) return true;
    return false;
  };
  EXPECT_TRUE(hasID(data("GET", "/api/vendors?type=inverter"), "h12vendor"));
  Json m = data("GET", "/api/models/pv_test_h12");
  EXPECT_EQ(m["vendor_id"], "h12vendor");
  EXPECT_EQ(m["points"].size(), 1u);
  Json custom = data("GET", "/api/models/custom/list");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]["id"], "pv_test_h12");
  EXPECT_EQ(custom[0]["source"], "custom");
  // A device of that model starts on the restored table.
  data("POST", "/api/devices/" + dev + "/start");
  EXPECT_TRUE(eventually([&] { return !fieldOf(deviceValues(), dev, "active_power").is_null(); }))
      << deviceValues().dump();
}

TEST_F(AppTest, ChangedScenarioParameterReachesRunningDeviceAtNextTick) {
  start();
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  Json sc = data("POST", "/api/scenarios",
                 R"({"name":"测试晴天","dev_type":"inverter","params":{"cloud_factor":1,"cos_phi":0.99,"noise":0}})");
  const std::string scID = sc.value("id", "");
  ASSERT_FALSE(scID.empty()) << sc.dump();
  Json dev = data("POST", "/api/devices",
                  R"({"name":"逆变器","model_id":"sg110hx","station_id":"station_default","mode":"manual",)"
                  R"("scenario_id":")" + scID + R"("})");
  const std::string inv = dev.value("uuid", "");
  data("POST", "/api/devices/" + inv + "/start");
  ASSERT_TRUE(eventually([&] {
    Json p = fieldOf(deviceValues(), inv, "active_power");
    return !p.is_null() && p["value"].get<double>() > 0;
  })) << deviceValues().dump();
  const double producing = fieldOf(deviceValues(), inv, "work_status")["value"];

  // The same scenario, now with a fault code: the device stops producing at
  // its next tick, without being restarted.
  data("PUT", "/api/scenarios/" + scID,
       R"({"name":"测试晴天","dev_type":"inverter","params":{"cloud_factor":1,"cos_phi":0.99,"noise":0,"fault_code":3}})");
  ASSERT_TRUE(eventually([&] {
    Json v = deviceValues();
    return fieldOf(v, inv, "active_power")["value"] == 0 && fieldOf(v, inv, "work_status")["value"] != producing;
  })) << deviceValues().dump();
  EXPECT_TRUE(app_->Engine()->IsRunning(inv));
}

}  // namespace

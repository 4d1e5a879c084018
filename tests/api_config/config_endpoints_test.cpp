// The configuration endpoints over real HTTP: a router from SetupRouter on a
// real server (2 pool threads), a temporary database with its stores, the
// built-in point tables, an environment service, a frozen simulated clock,
// and the simulation operations with their recorder. No engine and no
// forwarders: the device and forwarder endpoints are not served here.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "api/routes.h"
#include "environment/service.h"
#include "ops/simulation_ops.h"
#include "recorder/recorder.h"
#include "simclock/clock.h"
#include "http/http_client.h"
#include "http/test_server.h"
#include "logger/logger.h"
#include "physics/tz.h"
#include "pointtable/registry.h"
#include "store/store.h"
#include "util/json.h"

namespace telvaro::api {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Drives the configuration endpoints end to end: tests send requests through the fixture's Call,
// Data or ExpectFail, then check the JSON envelope and often the store, registry, recorder or log
// file behind it. SetUp builds a new database, registry and server for each test, so a test may
// change built-in records without affecting the next. The monotonic source returns zero
// throughout, which holds the simulated clock at the moment SetUp gives it. Recorded steps exist
// only between the recorder's Start and Stop, and log checks read back the file that SetUp names.
int64_t FrozenMono(void*) { return 0; }

// A small inverter table under a vendor that no built-in table uses.
std::string PvTestYaml(const std::string& modelID, const std::string& pointName = "有功功率") {
  // The text is joined by hand: modelID lands unquoted and pointName inside double quotes, so
  // neither may hold characters that YAML treats specially there. The uint32 power value fills
  // registers 0 and 1, which is why the status point starts at address 2.
  return "vendor_id: h12vendor\nmodel_id: " + modelID +
         "\nseries: T\nname: 测试逆变器\ntype: inverter\nrated_power: 5000\npoints:\n"
         "  - {name: \"" +
         pointName +
         "\", field: p_ac, address: 0, quantity: 2, dataType: uint32, byteOrder: ABCD, scale: 1, "
         "signed: false, unit: W, writable: false, category: measure}\n"
         "  - {name: \"状态\", field: status, address: 2, quantity: 1, dataType: uint16, byteOrder: ABCD, scale: 1, "
         "signed: false, unit: \"\", writable: false, category: signal}\n";
}

// Members are declared so that a borrower follows what it borrows: the stores use the database and
// registry, the recorder uses the clock, and the server uses nearly everything. Implicit
// destruction runs in reverse, so keep that order when adding a member.
class ConfigApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before FromLocal below, so that noon on 21 June is taken in the zone the stations use
    // and not in the zone of the machine running the tests.
    telvaro::testing::PinShanghaiZone();
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and the final path is read back from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "telvaro-h12-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    logFile_ = (dir_ / "app.log").string();
    logger::Options lo;
    // Info is low enough for the success records, such as "创建站点", that tests later count with
    // LogLines.
    lo.Level = "info";
    lo.File = logFile_;
    ASSERT_TRUE(logger::Init(lo).ok());
    auto db = store::Open((dir_ / "sim.db").string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    auto reg = pointtable::LoadBuiltin();
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    registry_ = std::move(*reg);
    stores_ = std::make_unique<store::Stores>(*db_, registry_.get());
    clock_ = std::make_unique<simclock::Clock>(util::FromLocal(2024, 6, 21, 12, 0, 0), 1.0, &FrozenMono, nullptr);
    recorder_ = std::make_unique<recorder::Recorder>(clock_.get());
    // The callback reads stations through stores_, so env_ must be dropped before the stores. The
    // service is not put into Services below; the test that needs it calls Refresh itself, which
    // decides exactly when a weather change takes effect.
    env_ = std::make_unique<environment::Service>(*clock_, [this] { return stores_->config.ListStations(); });
    simulation_ = std::make_unique<ops::SimulationOps>(*clock_, stores_->config, *recorder_);
    Services s;
    // Services holds plain addresses of objects the fixture owns, so these must stay alive as long
    // as the server can answer requests.
    s.config = &stores_->config;
    s.forwarding = &stores_->forwarding;
    s.bundles = &stores_->bundles;
    s.registry = registry_.get();
    s.simulationOps = simulation_.get();
    s.clock = clock_.get();
    s.recorder = recorder_.get();
    server_ = std::make_unique<http::testing::TestServer>(SetupRouter(false, s));
  }

  void TearDown() override {
    // The server goes first so that no request can reach a service being destroyed, then the users
    // of the stores, then the stores, and the database after them. If an assertion stopped SetUp
    // early, this still runs, and resetting a null pointer does nothing.
    server_.reset();
    simulation_.reset();
    env_.reset();
    stores_.reset();
    db_.reset();
    // The logger is shared by the whole process and outlives the fixture, so it is set to a higher
    // level before the directory with its file is removed.
    logger::Options quiet;
    quiet.Level = "error";
    quiet.File = logFile_;
    (void)logger::Init(quiet);
    fs::remove_all(dir_);
  }

  // One request; the parsed envelope (HTTP status 200 expected).
  Json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = http::testing::Fetch(server_->port(), method, target, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.error, "") << method << " " << target;
    // Refusals also arrive with HTTP status 200; success or failure is told by the envelope's
    // code, which Data and ExpectFail check. A test that expects another status cannot use this
    // helper.
    EXPECT_EQ(r.status, 200) << method << " " << target;
    auto j = util::Parse(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : Json();
  }
  Json Data(const std::string& method, const std::string& target, const std::string& body = "") {
    Json j = Call(method, target, body);
    // The fallback 99 is neither 0 nor -1, so an envelope without a code fails here and in
    // ExpectFail alike.
    EXPECT_EQ(j.value("code", 99), 0) << method << " " << target << ": " << j.dump();
    return j["data"];
  }
  // Expects a refusal with exactly `message` and null data.
  void ExpectFail(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& message) {
    Json j = Call(method, target, body);
    EXPECT_EQ(j.value("code", 99), -1) << method << " " << target << " " << body;
    EXPECT_EQ(j.value("message", ""), message) << method << " " << target << " " << body;
    EXPECT_TRUE(j["data"].is_null());
  }

  // Log records whose msg equals `msg`.
  std::vector<Json> LogLines(const std::string& msg) {
    // Pushes out records still buffered in the logger; without it a record written by the request
    // just answered could be missing from the file.
    logger::Sync();
    std::ifstream in(logFile_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = util::Parse(line);
      // The is_object test must precede value(), which throws on other JSON types. Lines that are
      // not JSON are skipped, and the message must match in full, so a longer text with the same
      // start is not counted.
      if (j.ok() && j->is_object() && j->value("msg", "") == msg) out.push_back(*j);
    }
    return out;
  }

  static bool HasID(const Json& list, const std::string& id) {
    // The fallback lets an entry without an id count as no match instead of throwing.
    for (const auto& e : list)
      if (e.value("id", "") == id) return true;
    return false;
  }

  fs::path dir_;
  std::string logFile_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<pointtable::Registry> registry_;
  std::unique_ptr<store::Stores> stores_;
  std::unique_ptr<simclock::Clock> clock_;
  std::unique_ptr<recorder::Recorder> recorder_;
  std::unique_ptr<environment::Service> env_;
  std::unique_ptr<ops::SimulationOps> simulation_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// ---------------------------------------------------------------- models

TEST_F(ConfigApi, VendorsAndModelsWithFilters) {
  Json inv = Data("GET", "/api/vendors?type=inverter");
  ASSERT_TRUE(inv.is_array());
  // Also proves the list is not empty; otherwise the loop after it would pass without checking a
  // single vendor.
  EXPECT_TRUE(HasID(inv, "sungrow"));
  for (const auto& v : inv) EXPECT_EQ(v["type"], "inverter") << v.dump();
  // A lower bound, so adding built-in vendors does not break the test.
  EXPECT_GE(Data("GET", "/api/vendors").size(), 3u);

  Json meters = Data("GET", "/api/models?type=meter");
  EXPECT_TRUE(HasID(meters, "adw300"));
  // An inverter model must be missing from the meter list, which shows that the filter drops
  // entries as well as keeping the right ones.
  EXPECT_FALSE(HasID(meters, "sg110hx"));
  for (const auto& m : meters) EXPECT_FALSE(m.contains("points")) << m.dump();
  // Only "1" asks for points; "true" counts as absent.
  for (const auto& m : Data("GET", "/api/models?type=meter&include_points=1")) EXPECT_FALSE(m["points"].empty());
  for (const auto& m : Data("GET", "/api/models?include_points=true")) EXPECT_FALSE(m.contains("points"));
  Json byVendor = Data("GET", "/api/models?vendor_id=acrel");
  // Stops here on an empty answer, since the loop below would then prove nothing.
  ASSERT_FALSE(byVendor.empty());
  for (const auto& m : byVendor) EXPECT_EQ(m["vendor_id"], "acrel");

  Json adw = Data("GET", "/api/models/adw300");
  EXPECT_EQ(adw["vendor_id"], "acrel");
  EXPECT_EQ(adw["points"].size(), 34u);
  ExpectFail("GET", "/api/models/no_such_model", "", "型号不存在");
  // The fixed path wins over the model ID.
  EXPECT_TRUE(Data("GET", "/api/models/custom/list").is_array());
}

// Follows one edit through its whole life: read the YAML, save a changed copy, see it in the
// running registry and in the stored row, rebuild a registry from that row, then reset. The later
// steps rely on the state left by the earlier ones.
TEST_F(ConfigApi, YamlReadSaveAndReset) {
  Json y = Data("GET", "/api/models/adw300/yaml");
  EXPECT_EQ(y["model_id"], "adw300");
  EXPECT_EQ(y["source"], "default");
  // Kept unchanged because it is both the starting point of the edit and the text that puts the
  // registry back at the end.
  const std::string original = y["yaml_content"];
  YAML::Node doc = YAML::Load(original);
  ASSERT_EQ(doc["points"].size(), 34u);
  // Holds for a missing key as well as for an empty list, as yaml-cpp gives size 0 for both.
  EXPECT_EQ(doc["config_points"].size(), 0u);

  // Only a display name changes, so the point count must still be 34 in the log record checked
  // further down.
  doc["points"][0]["name"] = "改过的名字";
  Json req = Json::object();
  req["yaml_content"] = YAML::Dump(doc);
  Json j = Call("PUT", "/api/models/adw300/yaml", req.dump());
  ASSERT_EQ(j["code"], 0) << j.dump();
  EXPECT_EQ(j["message"], "保存成功，已热加载");
  EXPECT_EQ(j["data"]["id"], "adw300");
  EXPECT_EQ(j["data"]["vendor_id"], "acrel");
  EXPECT_EQ(j["data"]["name"], "ADW300无线计量仪表");
  EXPECT_EQ(j["data"]["type"], "meter");
  EXPECT_EQ(j["data"]["source"], "custom");
  // The saved text comes back character for character, not as a version rewritten from the parsed
  // model.
  EXPECT_EQ(j["data"]["yaml_content"], req["yaml_content"]);

  // In force at once for every later lookup.
  EXPECT_EQ(Data("GET", "/api/models/adw300")["points"][0]["name"], "改过的名字");
  // This is the very registry the server uses, so the check shows that the save replaced the model
  // in memory and not just in the database.
  EXPECT_EQ(registry_->GetModel("adw300")->Points[0].Name, "改过的名字");
  auto saved = LogLines("保存型号yaml");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["model"], "adw300");
  EXPECT_EQ(saved[0]["points"], 34);

  // Stored: the list shows it, and loading the stored rows at start restores it.
  Json list = Data("GET", "/api/models/custom/list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "adw300");
  {
    auto rows = stores_->config.ListCustomModels();
    ASSERT_TRUE(rows.ok());
    // Plays the part of a restart: built-in tables first, then the stored rows on top. The order
    // matters because adw300 exists in both and the row has to win.
    pointtable::Registry fresh;
    ASSERT_TRUE(fresh.LoadAll(pointtable::BuiltinTree()).ok());
    std::vector<pointtable::DBModelItem> items;
    for (const auto& r : *rows) items.push_back({r.ID, r.YamlContent, r.Source});
    ASSERT_TRUE(fresh.LoadFromDB(items).ok());
    EXPECT_EQ(fresh.GetModel("adw300")->Points[0].Name, "改过的名字");
  }

  // Reset drops the row only; the edited model stays until the next start.
  j = Call("DELETE", "/api/models/adw300/yaml");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["message"], "已重置，重启后恢复默认");
  EXPECT_TRUE(j["data"].is_null());
  EXPECT_TRUE(Data("GET", "/api/models/custom/list").empty());
  // Still the edited name, although the custom list is already empty: the row and the model in
  // memory are separate, and the delete touches the row alone.
  EXPECT_EQ(Data("GET", "/api/models/adw300")["points"][0]["name"], "改过的名字");
  EXPECT_EQ(LogLines("重置型号为默认").size(), 1u);
  // Resetting again (nothing stored) still succeeds.
  EXPECT_EQ(Call("DELETE", "/api/models/adw300/yaml")["code"], 0);

  ASSERT_TRUE(registry_->ReloadModel(original, "builtin").ok());  // the test's registry, as it was
}

// The YAML names a vendor but has no section describing one, so the save itself must make
// h12vendor known. It must also appear under the inverter filter, a type that this document gives
// only for the model.
TEST_F(ConfigApi, SavedModelUnderNewVendorAppearsAtOnce) {
  Json req = Json::object();
  req["yaml_content"] = PvTestYaml("pv_test_h12");
  req["name"] = "ignored";
  Json saved = Data("PUT", "/api/models/pv_test_h12/yaml", req.dump());
  EXPECT_EQ(saved["vendor_id"], "h12vendor");
  EXPECT_EQ(saved["type"], "inverter");

  EXPECT_TRUE(HasID(Data("GET", "/api/vendors?type=inverter"), "h12vendor"));
  EXPECT_TRUE(HasID(Data("GET", "/api/models?vendor_id=h12vendor"), "pv_test_h12"));
  Json y = Data("GET", "/api/models/pv_test_h12/yaml");
  EXPECT_NE(y["yaml_content"].get<std::string>().find("pv_test_h12"), std::string::npos);

  // The stored row restores model and vendor in a registry built at start.
  auto rows = stores_->config.ListCustomModels();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  pointtable::Registry fresh;
  ASSERT_TRUE(fresh.LoadAll(pointtable::BuiltinTree()).ok());
  // Shows that the built-in tables lack this model, so finding it after LoadFromDB can only be due
  // to the stored row.
  ASSERT_EQ(fresh.GetModel("pv_test_h12"), nullptr);
  ASSERT_TRUE(fresh.LoadFromDB({{(*rows)[0].ID, (*rows)[0].YamlContent, (*rows)[0].Source}}).ok());
  ASSERT_NE(fresh.GetModel("pv_test_h12"), nullptr);
  EXPECT_EQ(fresh.GetModel("pv_test_h12")->Points.size(), 2u);
  EXPECT_NE(fresh.GetVendor("h12vendor"), nullptr);
}

TEST_F(ConfigApi, YamlRefusals) {
  // Building the body through Json escapes the line breaks and quotes of the YAML text, which
  // plain concatenation would leave as invalid JSON.
  auto body = [](const std::string& text) {
    Json j = Json::object();
    j["yaml_content"] = text;
    return j.dump();
  };
  // The cases follow the order of the checks: request shape and types, then empty content, then
  // validation of the YAML, then a lookup of the path's ID. A missing yaml_content and an empty
  // one give the same answer.
  struct Case {
    const char* target;
    std::string body;
    std::string message;
  } cases[] = {
      {"/api/models/adw300/yaml", "", "参数错误"},
      {"/api/models/adw300/yaml", "[1]", "参数错误"},
      {"/api/models/adw300/yaml", R"({"yaml_content": 5})", "参数错误"},
      {"/api/models/adw300/yaml", "{}", "yaml 内容不能为空"},
      {"/api/models/adw300/yaml", body(""), "yaml 内容不能为空"},
      {"/api/models/adw300/yaml", body("vendor_id: x\nname: y\n"), "yaml 校验失败: model_id 不能为空"},
      // The document registers as h12_other; the path ID names nothing.
      {"/api/models/h12_ghost/yaml", body(PvTestYaml("h12_other")), "型号解析后不存在"},
  };
  for (const auto& c : cases) ExpectFail("PUT", c.target, c.body, c.message);

  Json j = Call("PUT", "/api/models/adw300/yaml", body("points: [1, 2\nmodel_id: {"));
  EXPECT_EQ(j["code"], -1);
  // The parser's own detail follows this prefix and is not fixed here, so rfind with position 0
  // tests just the start of the message. The size check after it makes sure that some detail is
  // there.
  EXPECT_EQ(j["message"].get<std::string>().rfind("yaml 校验失败: yaml 解析失败: ", 0), 0u) << j.dump();
  EXPECT_GT(j["message"].get<std::string>().size(), std::string("yaml 校验失败: yaml 解析失败: ").size());

  ExpectFail("GET", "/api/models/h12_ghost/yaml", "", "型号不存在: h12_ghost");
  EXPECT_TRUE(Data("GET", "/api/models/custom/list").empty());  // nothing stored by any refusal
}

// ---------------------------------------------------------------- stations

TEST_F(ConfigApi, StationCreateDefaultsAndRefusals) {
  // Only the name is sent, so the values checked below are the defaults filled in on creation.
  Json s = Data("POST", "/api/stations", R"({"name":"东厂区"})");
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(s["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(s["season"], "summer");
  EXPECT_EQ(s["weather"], "sunny");
  EXPECT_EQ(s["cloud_event"], "off");
  EXPECT_EQ(s["timezone"], "Asia/Shanghai");
  EXPECT_EQ(s["latitude"], 30.0);
  EXPECT_EQ(s["longitude"], 120.0);
  EXPECT_EQ(Data("GET", "/api/stations/" + s["id"].get<std::string>())["name"], "东厂区");
  auto created = LogLines("创建站点");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["id"], s["id"]);
  EXPECT_EQ(created[0]["name"], "东厂区");

  // The first failing check decides the message: body and types, then name, season, weather and
  // cloud event. For example, {"season":"Summer"} complains about the name, and adding a bad
  // weather to a bad season still reports the season. Values are case-sensitive, so "Summer" is
  // not "summer".
  struct Case {
    std::string body, message;
  } cases[] = {
      {"", "参数错误"},
      {"[]", "参数错误"},
      {R"({"name": 5})", "参数错误"},
      {R"({"name":"a","latitude":"30"})", "参数错误"},
      {"{}", "名称不能为空"},
      {R"({"season":"Summer"})", "名称不能为空"},
      {R"({"name":"a","season":"Summer"})", "季节无效，支持 spring/summer/autumn/winter"},
      {R"({"name":"a","season":"Summer","weather":"x"})", "季节无效，支持 spring/summer/autumn/winter"},
      {R"({"name":"a","weather":"Rainy"})", "天气无效，支持 sunny/cloudy/overcast/rainy"},
      {R"({"name":"a","weather":"rainy","cloud_event":"medium"})", "云事件强度无效，支持 off/weak/strong"},
  };
  for (const auto& c : cases) ExpectFail("POST", "/api/stations", c.body, c.message);
  // An exact count, so it also proves that none of the refused bodies left a station behind.
  EXPECT_EQ(Data("GET", "/api/stations").size(), 2u);  // the built-in station and the one created

  ExpectFail("GET", "/api/stations/nope", "", "站点不存在");
  // The body is not JSON, yet the answer is about the station: existence is checked before the
  // body is parsed. The next line sends the same body to a station that exists and gets the
  // parameter error.
  ExpectFail("PUT", "/api/stations/nope", "not json", "站点不存在");
  ExpectFail("PUT", "/api/stations/station_default", "not json", "参数错误");
  ExpectFail("PUT", "/api/stations/station_default", R"({"cloud_event":"OFF"})", "云事件强度无效，支持 off/weak/strong");
}

TEST_F(ConfigApi, RainyStationLowersIrradianceAndTemperatureAtNextRefresh) {
  env_->Refresh();
  auto before = env_->Snapshot("station_default");
  ASSERT_TRUE(before.has_value());
  // Makes sure there is enough sunlight for the later drop to mean something; at night, both
  // readings could be zero.
  ASSERT_GT(before->Irradiance, 100);  // noon in summer
  Json old = Data("GET", "/api/stations/station_default");

  // Recording spans just the one PUT, so the steps returned by Stop can be compared with an exact
  // count.
  recorder_->Start();
  Json s = Data("PUT", "/api/stations/station_default", R"({"weather":"rainy"})");
  auto steps = recorder_->Stop();
  EXPECT_EQ(s["weather"], "rainy");
  for (const char* k : {"name", "latitude", "longitude", "timezone", "season", "cloud_event"})
    EXPECT_EQ(s[k], old[k]) << k;
  EXPECT_EQ(Data("GET", "/api/stations/station_default")["weather"], "rainy");

  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Type, "set_station_env");
  // The step carries the station ID and all three environment settings, including the two that did
  // not change, so replaying it does not depend on what the station held before.
  EXPECT_EQ(steps[0].Payload.size(), 4u);
  EXPECT_EQ(steps[0].Payload["station_id"], "station_default");
  EXPECT_EQ(steps[0].Payload["season"], old["season"]);
  EXPECT_EQ(steps[0].Payload["weather"], "rainy");
  EXPECT_EQ(steps[0].Payload["cloud_event"], old["cloud_event"]);

  // Unchanged until the service refreshes on its own period.
  EXPECT_EQ(env_->Snapshot("station_default")->Weather, before->Weather);
  // The clock has not moved since the first Refresh, so the sun's position is the same and the
  // lower readings come from the weather setting.
  env_->Refresh();
  auto after = env_->Snapshot("station_default");
  EXPECT_EQ(after->Weather, "rainy");
  EXPECT_LT(after->Irradiance, before->Irradiance);
  EXPECT_LT(after->Temp, before->Temp);

  // Zero coordinates and empty texts keep the stored values.
  Json moved = Data("PUT", "/api/stations/station_default", R"({"latitude":0,"longitude":121.5,"name":""})");
  // A zero latitude is taken as "not given", while the longitude of 121.5 in the same request is
  // applied.
  EXPECT_EQ(moved["latitude"], old["latitude"]);
  EXPECT_EQ(moved["longitude"], 121.5);
  EXPECT_EQ(moved["name"], old["name"]);
}

TEST_F(ConfigApi, StationDeleteRefusedWhileDevicesRemain) {
  std::string id = Data("POST", "/api/stations", R"({"name":"西厂区"})")["id"];
  // The device is written straight to the store; its StationID is what blocks the delete.
  model::DeviceInstance d;
  d.UUID = "h12-dev";
  d.Name = "表计";
  d.VendorID = "acrel";
  d.ModelID = "adw300";
  d.StationID = id;
  ASSERT_TRUE(stores_->config.CreateDevice(d).ok());
  ExpectFail("DELETE", "/api/stations/" + id, "", "站点下还有设备，请先删除或移出设备");
  EXPECT_EQ(Data("GET", "/api/stations/" + id)["id"], id);

  ASSERT_TRUE(stores_->config.DeleteDevice("h12-dev").ok());
  EXPECT_TRUE(Data("DELETE", "/api/stations/" + id).is_null());
  ExpectFail("GET", "/api/stations/" + id, "", "站点不存在");
  auto deleted = LogLines("删除站点");
  // Two deletes were sent but one record exists, so the refused attempt did not log a deletion.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["id"], id);
}

// ---------------------------------------------------------------- scenarios

TEST_F(ConfigApi, ScenarioParamsStoredWithSortedKeysAndReplacedWhole) {
  // The keys are out of order at three depths, including inside an array element, so the expected
  // text proves that sorting reaches nested objects. Params come back as one compact JSON string,
  // not as an object.
  Json s = Data("POST", "/api/scenarios",
                R"({"name":"夜间","dev_type":"meter","params":{"voltage":230,"b":{"z":1,"a":[{"y":1,"x":2}]},"noise":0.05}})");
  const std::string id = s["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(s["builtin"], false);
  EXPECT_EQ(s["params"], R"({"b":{"a":[{"x":2,"y":1}],"z":1},"noise":0.05,"voltage":230})");
  EXPECT_EQ(Data("GET", "/api/scenarios/" + id)["params"], s["params"]);
  EXPECT_EQ(LogLines("创建工况").size(), 1u);
  // An empty object and null both end up as "{}", so readers of params get valid JSON in either
  // case.
  EXPECT_EQ(Data("POST", "/api/scenarios", R"({"name":"空","dev_type":"weather","params":{}})")["params"], "{}");
  EXPECT_EQ(Data("POST", "/api/scenarios", R"({"name":"空","dev_type":"inverter","params":null})")["params"], "{}");

  recorder_->Start();
  // The update sends a new params object and a different dev_type. The old parameters disappear
  // instead of being merged with the new ones, and the type stays "inverter".
  Json upd = Data("PUT", "/api/scenarios/inv_sunny_full", R"({"params":{"noise":0.1},"dev_type":"meter"})");
  EXPECT_EQ(upd["params"], R"({"noise":0.1})");
  EXPECT_EQ(upd["dev_type"], "inverter");
  EXPECT_EQ(upd["name"], "晴天满发");
  // Without params in the body the stored parameters are kept; this differs from sending {}, which
  // clears them further down.
  Json renamed = Data("PUT", "/api/scenarios/inv_sunny_full", R"({"name":"晴天"})");
  auto steps = recorder_->Stop();
  EXPECT_EQ(renamed["params"], R"({"noise":0.1})");
  EXPECT_EQ(renamed["name"], "晴天");
  Json read = Data("GET", "/api/scenarios/inv_sunny_full");
  EXPECT_EQ(read["params"], R"({"noise":0.1})");
  // Changing a built-in scenario does not turn it into a user's own.
  EXPECT_EQ(read["builtin"], true);

  // Only the change that carried parameters is recorded.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Type, "update_scenario_params");
  EXPECT_EQ(steps[0].Payload["scenario_id"], "inv_sunny_full");
  // The recorded step holds params as a JSON object, unlike the endpoint's answer, where the same
  // value is a string.
  EXPECT_EQ(steps[0].Payload["params"], Json::parse(R"({"noise":0.1})"));

  // An empty object clears the parameters.
  EXPECT_EQ(Data("PUT", "/api/scenarios/" + id, R"({"params":{}})")["params"], "{}");

  for (const auto& m : Data("GET", "/api/scenarios?type=meter")) EXPECT_EQ(m["dev_type"], "meter");
  // Strictly more entries without the filter, so the filter must have dropped something.
  EXPECT_GT(Data("GET", "/api/scenarios").size(), Data("GET", "/api/scenarios?type=meter").size());
}

TEST_F(ConfigApi, ScenarioRefusals) {
  // An unknown ID is reported before a garbage body on PUT, as with stations. Deleting an unknown
  // ID is different: the answer is "record not found" and not the "工况不存在" that GET, PUT and copy
  // give.
  struct Case {
    const char* method;
    std::string target, body, message;
  } cases[] = {
      {"POST", "/api/scenarios", "", "参数错误"},
      {"POST", "/api/scenarios", R"({"name":"a","dev_type":"meter","params":[1]})", "参数错误"},
      {"POST", "/api/scenarios", R"({"name":"a","dev_type":"meter","params":"x"})", "参数错误"},
      {"POST", "/api/scenarios", R"({"name":"a"})", "名称和设备类型不能为空"},
      {"POST", "/api/scenarios", R"({"dev_type":"meter"})", "名称和设备类型不能为空"},
      {"POST", "/api/scenarios", R"({"name":"a","dev_type":"Meter"})", "设备类型无效"},
      {"GET", "/api/scenarios/nope", "", "工况不存在"},
      {"PUT", "/api/scenarios/nope", "garbage", "工况不存在"},
      {"PUT", "/api/scenarios/meter_light", R"({"params":3})", "参数错误"},
      {"POST", "/api/scenarios/nope/copy", "", "工况不存在"},
      {"DELETE", "/api/scenarios/meter_light", "", "系统预置工况不允许删除"},
      {"DELETE", "/api/scenarios/nope", "", "record not found"},
  };
  for (const auto& c : cases) ExpectFail(c.method, c.target, c.body, c.message);
}

TEST_F(ConfigApi, ScenarioCopyAndReferencedDelete) {
  Json src = Data("GET", "/api/scenarios/meter_light");
  Json copy = Data("POST", "/api/scenarios/meter_light/copy");
  EXPECT_EQ(copy["name"], "轻载 (副本)");
  EXPECT_EQ(copy["dev_type"], "meter");
  // A copy of a built-in scenario is not built-in itself, and that is what allows the delete at
  // the end of this test.
  EXPECT_EQ(copy["builtin"], false);
  EXPECT_EQ(copy["params"], src["params"]);
  EXPECT_NE(copy["id"], "meter_light");
  const std::string copyID = copy["id"];
  // The suffix is added to the current name without looking for an earlier one, so a copy of a
  // copy carries it twice.
  EXPECT_EQ(Data("POST", "/api/scenarios/" + copyID + "/copy")["name"], "轻载 (副本) (副本)");

  // Referenced by a schedule slot, then by a device.
  std::string sched = Data("POST", "/api/schedules",
                           R"({"name":"p","dev_type":"meter","slots":[{"begin":"00:00","end":"12:00","scenario_id":")" +
                               copyID + R"("}]})")["id"];
  // The schedule has to go before the device is added, so that each refusal below has a single
  // cause and its own message.
  ExpectFail("DELETE", "/api/scenarios/" + copyID, "", "该工况被运行计划引用，请先解除引用再删除");
  EXPECT_TRUE(Data("DELETE", "/api/schedules/" + sched).is_null());
  model::DeviceInstance d;
  d.UUID = "h12-dev";
  d.Name = "表计";
  // The device has no station; its ScenarioID is the field under test.
  d.ModelID = "adw300";
  d.ScenarioID = copyID;
  ASSERT_TRUE(stores_->config.CreateDevice(d).ok());
  ExpectFail("DELETE", "/api/scenarios/" + copyID, "", "该工况被设备引用，请先解除引用再删除");
  ASSERT_TRUE(stores_->config.DeleteDevice("h12-dev").ok());

  EXPECT_TRUE(Data("DELETE", "/api/scenarios/" + copyID).is_null());
  ExpectFail("GET", "/api/scenarios/" + copyID, "", "工况不存在");
  auto deleted = LogLines("删除工况");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["id"], copyID);
}

// ---------------------------------------------------------------- schedules

std::string SlotsBody(const std::string& slots, const std::string& extra = R"("name":"计划","dev_type":"meter")") {
  return "{" + extra + R"(,"slots":)" + slots + "}";
}

TEST_F(ConfigApi, ScheduleCreateUpdateDelete) {
  // The second slot starts at 12:00, the minute at which the first one ends, and the two are
  // accepted together.
  Json s = Data("POST", "/api/schedules",
                SlotsBody(R"([{"begin":"06:00","end":"12:00","scenario_id":"meter_light"},
                              {"begin":"12:00","end":"23:59","scenario_id":"anything"}])"));
  const std::string id = s["id"];
  ASSERT_EQ(s["slots"].size(), 2u);
  // The parent ID is made by the server, so the slots must have been given it after it was
  // created.
  EXPECT_EQ(s["slots"][0]["schedule_id"], id);
  EXPECT_EQ(s["slots"][1]["begin"], "12:00");
  EXPECT_NE(s["slots"][0]["id"], s["slots"][1]["id"]);
  auto created = LogLines("创建运行计划");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["slots"], 2);
  EXPECT_EQ(Data("GET", "/api/schedules/" + id)["slots"].size(), 2u);

  // Every update makes new slot IDs; dev_type stays.
  Json upd = Data("PUT", "/api/schedules/" + id,
                  SlotsBody(R"([{"id":"keep-me","begin":"06:00","end":"12:00","scenario_id":"meter_light"}])",
                            R"("name":"","dev_type":"inverter")"));
  // The request sends an ID of its own for the slot, an empty name and another type: the ID is
  // replaced, the name keeps its old value and the type is left alone.
  ASSERT_EQ(upd["slots"].size(), 1u);
  EXPECT_NE(upd["slots"][0]["id"], "keep-me");
  EXPECT_NE(upd["slots"][0]["id"], s["slots"][0]["id"]);
  EXPECT_EQ(upd["name"], "计划");
  EXPECT_EQ(upd["dev_type"], "meter");
  Json stored = Data("GET", "/api/schedules/" + id);
  ASSERT_EQ(stored["slots"].size(), 1u);
  EXPECT_EQ(stored["slots"][0]["id"], upd["slots"][0]["id"]);

  // An update may remove all the slots, whereas creating a schedule with an empty list is refused.
  Json cleared = Data("PUT", "/api/schedules/" + id, R"({"slots":[]})");
  EXPECT_TRUE(cleared["slots"].empty());
  EXPECT_TRUE(Data("GET", "/api/schedules/" + id)["slots"].empty());

  for (const auto& e : Data("GET", "/api/schedules?type=meter")) EXPECT_EQ(e["dev_type"], "meter");
  EXPECT_TRUE(HasID(Data("GET", "/api/schedules"), "schedule_inv_daily"));

  // Referenced by a device: refused and kept.
  model::DeviceInstance d;
  d.UUID = "h12-dev";
  d.Name = "表计";
  d.ModelID = "adw300";
  d.ScheduleID = id;
  ASSERT_TRUE(stores_->config.CreateDevice(d).ok());
  ExpectFail("DELETE", "/api/schedules/" + id, "", "该运行计划被设备引用，请先解除引用再删除");
  ASSERT_TRUE(stores_->config.DeleteDevice("h12-dev").ok());
  EXPECT_TRUE(Data("DELETE", "/api/schedules/" + id).is_null());
  ExpectFail("GET", "/api/schedules/" + id, "", "运行计划不存在");
  // The second delete finds nothing and gives "record not found", while GET has its own text for a
  // missing schedule.
  ExpectFail("DELETE", "/api/schedules/" + id, "", "record not found");
  // Three deletes were sent (refused, successful, not found) and only the successful one is
  // logged.
  EXPECT_EQ(LogLines("删除运行计划").size(), 1u);
}

TEST_F(ConfigApi, ScheduleRefusals) {
  // A valid slot, used to push a bad one to a later position in the list.
  const std::string ok = R"({"begin":"06:00","end":"07:00","scenario_id":"meter_light"})";
  // Builds a body with one slot in which only the times vary, so the message can depend on nothing
  // else.
  auto one = [](const std::string& b, const std::string& e) {
    return SlotsBody(R"([{"begin":")" + b + R"(","end":")" + e + R"(","scenario_id":"meter_light"}])");
  };
  // Slot numbers in the messages start at 0, so a bad third slot is reported as "时段2". Within a
  // slot, empty fields are checked first, then the HH:MM format, then the order: "24:00" to
  // "24:00" is therefore a format error, while "08:00" to "08:00" fails on order.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"", "参数错误"},
      {SlotsBody("{}"), "参数错误"},
      {SlotsBody(R"([{"begin":800,"end":"09:00","scenario_id":"x"}])"), "参数错误"},
      {SlotsBody("[" + ok + "]", R"("name":"计划")"), "名称和设备类型不能为空"},
      {SlotsBody("[]"), "至少需要一个时段"},
      {R"({"name":"计划","dev_type":"meter"})", "至少需要一个时段"},
      {one("08:00", "08:00"), "时段0：开始时间必须早于结束时间"},
      {one("09:00", "08:00"), "时段0：开始时间必须早于结束时间"},
      {one("8:00", "09:00"), "时段0：时间格式错误（应为 HH:MM）"},
      {one("24:00", "24:00"), "时段0：时间格式错误（应为 HH:MM）"},  // the end of the day is an end only
      {one("00:00", "24:01"), "时段0：时间格式错误（应为 HH:MM）"},
      {one("00:00", "12:60"), "时段0：时间格式错误（应为 HH:MM）"},
      {one("0a:00", "12:00"), "时段0：时间格式错误（应为 HH:MM）"},
      {one("", "12:00"), "时段0：开始/结束/工况不能为空"},
      {SlotsBody(R"([{"begin":"06:00","end":"07:00"}])"), "时段0：开始/结束/工况不能为空"},
      {SlotsBody("[" + ok + "," + ok + R"(,{"begin":"10:00","end":"09:00","scenario_id":"x"}])"),
       "时段2：开始时间必须早于结束时间"},
  };
  const size_t before = Data("GET", "/api/schedules").size();
  for (const auto& c : cases) ExpectFail("POST", "/api/schedules", c.body, c.message);
  EXPECT_EQ(Data("GET", "/api/schedules").size(), before);  // nothing stored

  ExpectFail("GET", "/api/schedules/nope", "", "运行计划不存在");
  ExpectFail("PUT", "/api/schedules/nope", "garbage", "运行计划不存在");
  ExpectFail("PUT", "/api/schedules/schedule_inv_daily", "garbage", "参数错误");
  // The slots are checked before anything is replaced; the read after this finds the old ones
  // still in place.
  ExpectFail("PUT", "/api/schedules/schedule_inv_daily", one("12:00", "11:00"), "时段0：开始时间必须早于结束时间");
  EXPECT_FALSE(Data("GET", "/api/schedules/schedule_inv_daily")["slots"].empty());  // left as it was
}

// ---------------------------------------------------------------- change rules

TEST_F(ConfigApi, ChangeRuleCreateUpdateDeleteAndRefusals) {
  // The two items use different modes, "pct" and "abs", and the fraction 0.5 must come back
  // without rounding.
  Json r = Data("POST", "/api/change-rules",
                R"({"name":"规则","dev_type":"meter","items":[{"point_match":"u*","mode":"pct","threshold":0.5},
                                                            {"point_match":"i*","mode":"abs","threshold":2}]})");
  const std::string id = r["id"];
  ASSERT_EQ(r["items"].size(), 2u);
  EXPECT_EQ(r["items"][0]["rule_id"], id);
  EXPECT_EQ(r["items"][0]["threshold"], 0.5);
  auto created = LogLines("创建变化阈值规则");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["items"], 2);

  Json upd = Data("PUT", "/api/change-rules/" + id,
                  R"({"name":"新规则","dev_type":"weather","items":[{"point_match":"p*","mode":"abs","threshold":1}]})");
  EXPECT_EQ(upd["name"], "新规则");
  // The request asked for "weather", but the type is fixed when the rule is created.
  EXPECT_EQ(upd["dev_type"], "meter");
  ASSERT_EQ(upd["items"].size(), 1u);
  // Items are replaced rather than edited, so IDs from an earlier answer no longer apply after an
  // update.
  EXPECT_NE(upd["items"][0]["id"], r["items"][0]["id"]);
  EXPECT_EQ(Data("GET", "/api/change-rules/" + id)["items"].size(), 1u);
  for (const auto& e : Data("GET", "/api/change-rules?type=meter")) EXPECT_EQ(e["dev_type"], "meter");

  // Puts a valid item ahead of the one under test, so the expected "条目1" also proves that counting
  // starts at 0 and that the second item is the one named.
  auto item = [](const std::string& fields) {
    return R"({"name":"规则","dev_type":"meter","items":[{"point_match":"a","mode":"abs","threshold":1},{)" + fields +
           "}]}";
  };
  // An item's pattern is checked before its mode, and the mode before its threshold. Zero is
  // refused along with negative numbers, while a threshold sent as text is a parameter error for
  // the whole body.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"", "参数错误"},
      {item(R"("point_match":"x","mode":"abs","threshold":"1")"), "参数错误"},
      {R"({"dev_type":"meter","items":[]})", "名称和设备类型不能为空"},
      {R"({"name":"规则","dev_type":"meter","items":[]})", "至少需要一条阈值规则"},
      {item(R"("mode":"abs","threshold":1)"), "条目1：匹配模式不能为空"},
      {item(R"("point_match":"x","mode":"ABS","threshold":1)"), "条目1：模式必须为 abs 或 pct"},
      {item(R"("point_match":"x","mode":"pct","threshold":0)"), "条目1：阈值必须大于0"},
      {item(R"("point_match":"x","mode":"pct","threshold":-1)"), "条目1：阈值必须大于0"},
  };
  const size_t before = Data("GET", "/api/change-rules").size();
  for (const auto& c : cases) ExpectFail("POST", "/api/change-rules", c.body, c.message);
  EXPECT_EQ(Data("GET", "/api/change-rules").size(), before);
  ExpectFail("GET", "/api/change-rules/nope", "", "变化阈值规则不存在");
  ExpectFail("PUT", "/api/change-rules/nope", "garbage", "变化阈值规则不存在");
  // The same item checks apply to updates; the count after this shows that the refused request did
  // not replace the stored item.
  ExpectFail("PUT", "/api/change-rules/" + id, item(R"("point_match":"x","mode":"pct","threshold":0)"),
             "条目1：阈值必须大于0");
  EXPECT_EQ(Data("GET", "/api/change-rules/" + id)["items"].size(), 1u);

  model::DeviceInstance d;
  d.UUID = "h12-dev";
  d.Name = "表计";
  d.ModelID = "adw300";
  d.ChangeRuleID = id;
  ASSERT_TRUE(stores_->config.CreateDevice(d).ok());
  ExpectFail("DELETE", "/api/change-rules/" + id, "", "该变化阈值规则被设备引用，请先解除引用再删除");
  // The refused delete must leave the rule readable, not just return an error.
  EXPECT_EQ(Data("GET", "/api/change-rules/" + id)["id"], id);
  ASSERT_TRUE(stores_->config.DeleteDevice("h12-dev").ok());
  EXPECT_TRUE(Data("DELETE", "/api/change-rules/" + id).is_null());
  ExpectFail("DELETE", "/api/change-rules/" + id, "", "record not found");
  // Of the three deletes sent for this rule, the one that succeeded is the only one logged.
  EXPECT_EQ(LogLines("删除变化阈值规则").size(), 1u);
}

// ---------------------------------------------------------------- store failures

TEST_F(ConfigApi, StoreFailuresAnswerTheirTexts) {
  db_->Close();  // every store call now fails with "数据库未初始化"
  // The texts differ by endpoint: some give a fixed "查询失败", others add the store's error after a
  // prefix, and creating a station passes that error on alone. Clients see these texts, so a
  // change to one has to be made here too.
  struct Case {
    const char* method;
    std::string target, body, message;
  } cases[] = {
      {"GET", "/api/stations", "", "查询失败"},
      {"GET", "/api/scenarios", "", "查询失败: 数据库未初始化"},
      {"GET", "/api/schedules", "", "查询失败"},
      {"GET", "/api/change-rules", "", "查询失败"},
      {"GET", "/api/models/custom/list", "", "查询失败"},
      {"GET", "/api/stations/station_default", "", "查询失败"},  // a failed read is not absence
      {"POST", "/api/stations", R"({"name":"a"})", "数据库未初始化"},
      {"DELETE", "/api/models/adw300/yaml", "", "重置失败: 数据库未初始化"},
  };
  for (const auto& c : cases) ExpectFail(c.method, c.target, c.body, c.message);
  auto logged = LogLines("工况查询失败");
  // One case lists scenarios, so one record is expected; it keeps the store's error in a field of
  // its own, apart from the message.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "数据库未初始化");
  EXPECT_EQ(logged[0]["level"], "ERROR");
}

}  // namespace
}  // namespace telvaro::api

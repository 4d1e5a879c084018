// Hostile and careless requests against the whole App: deep and malformed
// bodies, oversized texts, absurd clock settings, store failures, and the
// built-in schedules saved back unchanged.
#include <SQLiteCpp/Database.h>

#include "app/fixture.h"
#include "simclock/clock.h"

namespace telvaro::testing {
namespace {

// `depth` nested arrays around a number, as JSON text.
std::string Nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Deeply nested values inside otherwise valid records are refused as a whole
// ("参数错误"), and the server keeps serving.
TEST_F(AppTest, DeeplyNestedBodiesAreRefused) {
  start();
  const std::string deep = Nested(22000);
  const std::string scenario = R"({"name":"s","dev_type":"meter","params":{"a":)" + deep + "}}";
  const std::string script =
      R"({"name":"s","steps":[{"type":"set_sim_clock","offset_seconds":0,"payload":{"a":)" + deep + "}}]}";
  expectRefused("POST", "/api/scenarios", scenario, "参数错误");
  expectRefused("PUT", "/api/scenarios/meter_normal", scenario, "参数错误");
  expectRefused("POST", "/api/scripts", script, "参数错误");
  expectRefused("POST", "/api/devices", R"({"name":"n","model_id":"adw300","x":)" + Nested(65) + "}", "参数错误");
  EXPECT_EQ(data("GET", "/api/health")["status"], "running");

  // Nesting a record may really hold still works.
  Json made = data("POST", "/api/scenarios", R"({"name":"s","dev_type":"meter","params":{"a":)" + Nested(20) + "}}");
  EXPECT_FALSE(made.value("id", "").empty());
}

// A body is parsed by its length: a NUL byte or anything after the JSON
// value is refused, and nothing is created.
TEST_F(AppTest, NulAndTrailingBytesAreRefused) {
  start();
  const size_t before = data("GET", "/api/devices").size();
  const std::string body = R"({"name":"n","model_id":"adw300"})";
  for (const std::string& bad : {body + std::string(1, '\0') + "garbage", body + "garbage", body + body,
                                 std::string(R"({"name":"n)") + '\0' + R"(","model_id":"adw300"})"}) {
    expectRefused("POST", "/api/devices", bad, "参数错误");
  }
  EXPECT_EQ(data("GET", "/api/devices").size(), before);
  EXPECT_FALSE(createDevice("n", "adw300").empty());  // the same body alone is fine
}

// Names, descriptions and other texts have limits with their own messages,
// on every create route and on the changes.
TEST_F(AppTest, OverlongTextsAreRefusedWithTheirLimit) {
  start();
  const std::string name129(129, 'n');
  const std::string cjk128 = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "名";
    return s;
  }();
  const std::string nameMsg = "名称不能超过 128 个字符";
  struct Case {
    const char* method;
    std::string target, body, message;
  } cases[] = {
      {"POST", "/api/devices", R"({"name":")" + name129 + R"(","model_id":"adw300"})", nameMsg},
      {"POST", "/api/scenarios", R"({"name":")" + name129 + R"(","dev_type":"meter"})", nameMsg},
      {"POST", "/api/schedules",
       R"({"name":")" + name129 + R"(","dev_type":"meter","slots":[{"begin":"00:00","end":"24:00","scenario_id":"meter_light"}]})",
       nameMsg},
      {"POST", "/api/change-rules",
       R"({"name":")" + name129 + R"(","dev_type":"meter","items":[{"point_match":"ua","mode":"abs","threshold":1}]})",
       nameMsg},
      {"POST", "/api/stations", R"({"name":")" + name129 + R"("})", nameMsg},
      {"POST", "/api/forwarders", R"({"name":")" + name129 + R"(","protocol":"modbus_tcp","listen_port":15555})",
       nameMsg},
      {"POST", "/api/scripts", R"({"name":")" + name129 + R"("})", nameMsg},
      {"POST", "/api/scripts", R"({"name":"s","description":")" + std::string(1025, 'd') + R"("})",
       "描述不能超过 1024 个字符"},
      {"POST", "/api/devices", R"({"name":"n","model_id":"adw300","load_type":")" + std::string(257, 'x') + R"("})",
       "load_type 不能超过 256 个字符"},
      {"POST", "/api/schedules",
       R"({"name":"s","dev_type":"meter","slots":[{"begin":"00:00","end":"24:00","scenario_id":")" +
           std::string(300, 'x') + R"("}]})",
       "scenario_id 不能超过 256 个字符"},
      {"PUT", "/api/scenarios/meter_normal", R"({"name":")" + name129 + R"("})", nameMsg},
      {"PUT", "/api/stations/station_default", R"({"name":")" + name129 + R"("})", nameMsg},
      {"PUT", "/api/models/adw300/yaml", R"({"yaml_content":")" + std::string(256 * 1024 + 1, 'y') + R"("})",
       "yaml 内容不能超过 256 KB"},
  };
  for (const auto& c : cases) expectRefused(c.method, c.target, c.body, c.message);

  // 128 characters are fine, counted as characters, not bytes.
  Json st = data("POST", "/api/stations", R"({"name":")" + cjk128 + R"("})");
  EXPECT_EQ(st.value("name", ""), cjk128);
}

// The clock refuses speeds and times it cannot run at, and never wraps.
TEST_F(AppTest, SimClockRefusesAbsurdSettings) {
  start();
  const Json before = data("GET", "/api/sim-clock");
  const std::string speedMsg = "倍速必须在 0 到 100000 之间（0 表示不变）";
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"speed":1e308})", speedMsg},
      {R"({"speed":100001})", speedMsg},
      {R"({"speed":-1})", speedMsg},
      {R"({"speed":1e-7})", "倍速不能小于 0.001（0 表示不变）"},
      {R"({"set_time":true,"hour":2147483647,"minute":0})", "小时必须在 -24 到 48 之间"},
      {R"({"set_time":true,"hour":-25,"minute":0})", "小时必须在 -24 到 48 之间"},
      {R"({"set_time":true,"hour":1,"minute":100000})", "分钟必须在 -1440 到 1440 之间"},
      {R"({"set_time":true,"hour":2147483648})", "参数错误"},
  };
  for (const auto& c : cases) expectRefused("PUT", "/api/sim-clock", c.body, c.message);
  const Json after = data("GET", "/api/sim-clock");
  EXPECT_EQ(after["speed"], before["speed"]);
  EXPECT_EQ(after["sim_time"].get<std::string>().substr(0, 10), before["sim_time"].get<std::string>().substr(0, 10));

  Json fast = data("PUT", "/api/sim-clock", R"({"speed":100000})");
  EXPECT_EQ(fast["speed"], 100000);
}

// The built-in schedules end their days at "24:00": they can be saved back
// unchanged, and "24:00" is an end only.
TEST_F(AppTest, BuiltInSchedulesSaveBackWith2400) {
  start();
  for (const char* id : {"schedule_meter_factory", "schedule_inv_daily", "schedule_weather_daily"}) {
    Json s = data("GET", std::string("/api/schedules/") + id);
    Json body = Json::object();
    body["name"] = s["name"];
    body["dev_type"] = s["dev_type"];
    body["slots"] = Json::array();
    for (const auto& slot : s["slots"])
      body["slots"].push_back({{"begin", slot["begin"]}, {"end", slot["end"]}, {"scenario_id", slot["scenario_id"]}});
    data("PUT", std::string("/api/schedules/") + id, body.dump());
    Json again = data("GET", std::string("/api/schedules/") + id);
    EXPECT_EQ(again["slots"].back()["end"], "24:00") << id;
  }
  expectRefused("POST", "/api/schedules",
                R"({"name":"s","dev_type":"meter","slots":[{"begin":"24:00","end":"24:00","scenario_id":"meter_light"}]})",
                "时段0：时间格式错误（应为 HH:MM）");
  expectRefused("POST", "/api/schedules",
                R"({"name":"s","dev_type":"meter","slots":[{"begin":"00:00","end":"24:01","scenario_id":"meter_light"}]})",
                "时段0：时间格式错误（应为 HH:MM）");
}

// A store that fails is reported as a failure ("查询失败", logged), never as
// the record's absence.
TEST_F(LoggedAppTest, StoreFailuresAreNotReportedAsAbsence) {
  start();
  const std::string dev = createDevice("d", "adw300");
  Json fw = data("POST", "/api/forwarders", R"({"name":"f","protocol":"modbus_tcp","listen_port":15556})");
  const std::string fwID = fw.value("id", "");
  Json sc = data("POST", "/api/scripts", R"({"name":"s"})");
  const std::string scriptID = sc.value("id", "");
  {
    SQLite::Database raw((dir_ / "sim.db").string(), SQLite::OPEN_READWRITE);
    for (const char* t : {"device_instances", "forwarders", "scenarios", "schedules", "stations", "change_rules",
                          "scripts", "device_points"})
      raw.exec(std::string("ALTER TABLE ") + t + " RENAME TO broken_" + t);
  }
  struct Case {
    const char* method;
    std::string target, body;
  } cases[] = {
      {"GET", "/api/devices/" + dev, ""},
      {"PUT", "/api/devices/" + dev, R"({"name":"x"})"},
      {"POST", "/api/devices/" + dev + "/start", ""},
      {"GET", "/api/forwarders/" + fwID + "/values", ""},
      {"PUT", "/api/forwarders/" + fwID, R"({"name":"x"})"},
      {"POST", "/api/forwarders/" + fwID + "/start", ""},
      {"POST", "/api/forwarders/" + fwID + "/control", R"({"point_id":"p","value":1})"},
      {"GET", "/api/scenarios/meter_normal", ""},
      {"PUT", "/api/scenarios/meter_normal", R"({"name":"x"})"},
      {"POST", "/api/scenarios/meter_normal/copy", ""},
      {"GET", "/api/schedules/schedule_inv_daily", ""},
      {"PUT", "/api/schedules/schedule_inv_daily", R"({"name":"x"})"},
      {"GET", "/api/stations/station_default", ""},
      {"PUT", "/api/stations/station_default", R"({"name":"x"})"},
      {"GET", "/api/scripts/" + scriptID, ""},
      {"PUT", "/api/scripts/" + scriptID, R"({"name":"x"})"},
      {"POST", "/api/scripts/" + scriptID + "/play", ""},
  };
  for (const auto& c : cases) expectRefused(c.method, c.target, c.body, "查询失败");
  EXPECT_GE(logged("数据库读取失败").size(), std::size(cases));
}

// A device stored without its points (a crash between the two writes in an
// older version) gets them at the next start and can be bound.
TEST_F(AppTest, DeviceWithoutPointsIsRepairedAtStart) {
  start();
  const std::string dev = createDevice("d", "adw300");
  Json fw = data("POST", "/api/forwarders", R"({"name":"f","protocol":"modbus_tcp","listen_port":15557})");
  stop();
  {
    SQLite::Database raw((dir_ / "sim.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("DELETE FROM device_points WHERE device_uuid = '" + dev + "'");
  }
  start();
  Json added = data("POST", "/api/forwarders/" + fw.value("id", "") + "/mappings/device-all",
                    R"({"device_uuid":")" + dev + R"("})");
  EXPECT_GT(added.value("added", 0), 0) << added.dump();
}

}  // namespace
}  // namespace telvaro::testing

// The console at fleet scale, end to end over HTTP: the history of a device
// and of the plant (with the events that mark it), a forwarder's traffic log
// and its connections (a real libmodbus master and a raw IEC 104 link), and
// fleet actions on many devices by filter or by UUID.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "forwarder/modbus_master.h"
#include "history/history.h"
#include "simclock/clock.h"
#include "util/timeutil.h"

namespace {

using namespace telvaro::testing;
using telvaro::util::FromLocal;

// RFC 3339 text for a query: its "+" (the zone offset) escaped.
std::string FormatRFC3339(telvaro::util::Time t) {
  std::string out;
  for (char c : telvaro::util::FormatRFC3339(t)) out += c == '+' ? std::string("%2B") : std::string(1, c);
  return out;
}

class FleetTest : public AppTest {
 protected:
  // Moves the simulated clock to `t` and runs one history pass (the App's
  // own pass may run too; both read the same cache).
  void sampleAt(telvaro::util::Time t) {
    app_->Clock()->SetTime(t);
    app_->History()->Sample();
  }
  Json history(const std::string& uuid, const std::string& query) {
    return data("GET", "/api/devices/" + uuid + "/history?" + query);
  }
  // The masters the monitor lists for the forwarder.
  Json activeClients(const std::string& fwd) {
    const Json monitor = data("GET", "/api/monitor");
    for (const auto& f : monitor["forwarders"])
      if (f.value("id", "") == fwd) return f.value("active_clients", Json::array());
    return Json::array();
  }
  std::string createForwarder(const std::string& protocol, uint16_t port) {
    Json f = data("POST", "/api/forwarders",
                  R"({"name":")" + protocol + R"(","protocol":")" + protocol + R"(","listen_port":)" +
                      std::to_string(port) + "}");
    return f.value("id", "");
  }
};

TEST_F(FleetTest, DeviceHistoryKeepsMinutesGapsAndEvents) {
  start();
  const std::string dev = createDevice("逆变器-历史", "sg110hx");
  data("POST", "/api/devices/" + dev + "/start");
  ASSERT_TRUE(eventually([&] { return deviceValues().contains(dev); }));
  const auto t0 = FromLocal(2026, 6, 21, 12, 0, 0);
  // Minutes 12:00-12:04 running, 12:05-12:06 interrupted, 12:07 running.
  for (int m = 0; m < 5; ++m) sampleAt(t0 + std::chrono::minutes(m));
  data("POST", "/api/devices/" + dev + "/interrupt", R"({"enabled":true})");
  sampleAt(t0 + std::chrono::minutes(5));
  sampleAt(t0 + std::chrono::minutes(6));
  data("POST", "/api/devices/" + dev + "/interrupt", R"({"enabled":false})");
  sampleAt(t0 + std::chrono::minutes(7));

  const std::string range = "from=" + FormatRFC3339(t0) + "&to=" + FormatRFC3339(t0 + std::chrono::minutes(8));
  Json h = history(dev, range + "&step=60");
  // The kind's first-shown fields by default, one bucket per minute.
  EXPECT_EQ(h["fields"], Json::parse(R"(["active_power","dc_power"])"));
  EXPECT_EQ(h["step"], 60);
  ASSERT_EQ(h["points"].size(), 8u) << h.dump();
  EXPECT_EQ(h["points"][0][0], telvaro::util::FormatRFC3339(t0));
  for (int m : {0, 1, 2, 3, 4, 7}) EXPECT_TRUE(h["points"][m][1].is_number()) << m << h["points"][m].dump();
  for (int m : {5, 6}) EXPECT_TRUE(h["points"][m][1].is_null()) << "interrupted minute " << m;
  // The interruption and its end are marked at their simulated times.
  std::vector<std::string> kinds;
  for (const auto& e : h["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"interrupt", "restore"})) << h["events"].dump();
  EXPECT_EQ(h["events"][0]["text"], "通讯中断");

  // Five-minute buckets average the minutes they hold.
  Json coarse = history(dev, range + "&step=300");
  ASSERT_EQ(coarse["points"].size(), 2u);
  double sum = 0;
  for (int m = 0; m < 5; ++m) sum += h["points"][m][1].get<double>();
  EXPECT_NEAR(coarse["points"][0][1].get<double>(), sum / 5, std::abs(sum) * 1e-3 + 1e-6);

  // A field asked for is tracked from then on.
  Json asked = history(dev, range + "&fields=mppt1_v&step=60");
  EXPECT_EQ(asked["fields"], Json::parse(R"(["mppt1_v"])"));
  EXPECT_TRUE(asked["points"][3][1].is_null());  // before it was tracked
  sampleAt(t0 + std::chrono::minutes(8));
  const std::string later = "from=" + FormatRFC3339(t0) + "&to=" + FormatRFC3339(t0 + std::chrono::minutes(9));
  EXPECT_TRUE(history(dev, later + "&fields=mppt1_v&step=60")["points"][8][1].is_number());

  // The plant: the running count per minute.
  Json plant = data("GET", "/api/monitor/plant-history?" + range + "&step=60");
  ASSERT_EQ(plant["keys"][0], "running");
  EXPECT_EQ(plant["points"][2][1], 1);

  // A clock set back clears what lies ahead and is marked on every curve.
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":11,"minute":0,"speed":1})");
  app_->History()->Sample();
  Json back = history(dev, range + "&step=60");
  EXPECT_TRUE(back["points"][2][1].is_null());

  const struct {
    std::string query, message;
  } refused[] = {
      {"fields=nope", "字段不存在: nope"},
      {"from=yesterday", "from 时间格式错误，应为 RFC 3339"},
      {"from=" + FormatRFC3339(t0) + "&to=" + FormatRFC3339(t0), "from 必须早于 to"},
      {"step=0", "step 必须在 1-86400 之间"},
      {"from=" + FormatRFC3339(t0 - std::chrono::hours(24)) + "&to=" + FormatRFC3339(t0) + "&step=1",
       "点数过多（最多 10000 个），请加大 step 或缩小时间范围"},
  };
  for (const auto& r : refused) expectRefused("GET", "/api/devices/" + dev + "/history?" + r.query, "", r.message);
  expectRefused("GET", "/api/devices/nobody/history", "", "设备不存在");
}

TEST_F(FleetTest, ModbusTrafficIsLoggedOnlyWhileWatchedAndMastersLeaveOnClose) {
  start();
  const std::string dev = createDevice("逆变器-通信", "sg110hx");
  const uint16_t port = freePort();
  const std::string fwd = createForwarder("modbus_tcp", port);
  data("POST", "/api/forwarders/" + fwd + "/mappings/device-all", R"({"device_uuid":")" + dev + R"("})");
  data("POST", "/api/devices/" + dev + "/start");
  data("POST", "/api/forwarders/" + fwd + "/start");
  const std::string traffic = "/api/forwarders/" + fwd + "/traffic";
  {
    Master master(port);
    ASSERT_TRUE(master.connected());
    EXPECT_EQ(master.read(0, 2).err, 0);  // nobody watches: counted, not logged
    Json first = data("GET", traffic);
    EXPECT_TRUE(first["items"].empty()) << first.dump();
    ASSERT_EQ(first["connections"].size(), 1u);
    EXPECT_EQ(first["connections"][0]["requests"], 1);
    EXPECT_TRUE(first["connections"][0]["state"].is_null());

    EXPECT_EQ(master.read(0, 2).err, 0);
    EXPECT_EQ(master.read(60000, 2).err, EMBXILADD);  // unmapped: exception 02
    Json page = data("GET", traffic + "?since=" + std::to_string(first["next"].get<int64_t>()));
    ASSERT_EQ(page["items"].size(), 2u) << page.dump();
    EXPECT_EQ(page["items"][0]["outcome"], "ok");
    EXPECT_EQ(page["items"][0]["function"], 3);
    EXPECT_EQ(page["items"][0]["quantity"], 2);
    EXPECT_EQ(page["items"][1]["outcome"], "exception:02");
    EXPECT_EQ(page["items"][1]["address"], 60000);
    EXPECT_EQ(page["connections"][0]["exceptions"], 1);
    // Asked again from where it ended: nothing new.
    EXPECT_TRUE(data("GET", traffic + "?since=" + std::to_string(page["next"].get<int64_t>()))["items"].empty());
    EXPECT_EQ(activeClients(fwd).size(), 1u);
  }
  // The master has closed its connection: it leaves both lists at once, not
  // after the 30 s of the activity window.
  EXPECT_TRUE(eventually([&] { return data("GET", traffic)["connections"].empty(); }, 2000ms));
  EXPECT_TRUE(eventually([&] { return activeClients(fwd).empty(); }, 2000ms));
  expectRefused("GET", traffic + "?limit=0", "", "limit 必须在 1-1000 之间");
  expectRefused("GET", "/api/forwarders/nope/traffic", "", "转发器不存在");
}

TEST_F(FleetTest, Iec104ConnectionsShowTheirDataTransferState) {
  start();
  const uint16_t port = freePort();
  const std::string fwd = createForwarder("iec104", port);
  data("POST", "/api/forwarders/" + fwd + "/start");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string traffic = "/api/forwarders/" + fwd + "/traffic";
  ASSERT_TRUE(eventually([&] { return data("GET", traffic)["connections"].size() == 1; }));
  EXPECT_EQ(data("GET", traffic)["connections"][0]["state"], "STOPDT");
  const unsigned char startdt[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
  ASSERT_EQ(::send(fd, startdt, sizeof startdt, 0), static_cast<ssize_t>(sizeof startdt));
  EXPECT_TRUE(eventually([&] { return data("GET", traffic)["connections"][0]["state"] == "STARTDT"; }));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return data("GET", traffic)["connections"].empty(); }, 2000ms));
}

TEST_F(FleetTest, FleetActionsGiveOneResultPerDevice) {
  start();
  // 1,000 devices running, stopped by a filter in one request, each stop a
  // recorded step.
  Json made = data("POST", "/api/devices/bulk",
                   R"({"name_prefix":"批量-","count":1000,"model_id":"sg110hx","station_id":"station_default","start":true})");
  ASSERT_EQ(made["started"], 1000);
  const std::string other = createDevice("其他设备", "sg110hx");
  data("POST", "/api/devices/" + other + "/start");
  data("POST", "/api/scripts/record/start");
  Json stopped = data("POST", "/api/devices/batch", R"({"action":"stop","filter":{"q":"批量-","status":"running"}})");
  EXPECT_EQ(stopped, Json::parse(R"({"total":1000,"ok":1000,"failed":[]})"));
  EXPECT_EQ(data("GET", "/api/scripts/record/status")["count"], 1000);
  data("POST", "/api/scripts/record/stop");
  EXPECT_EQ(data("GET", "/api/devices?status=running&page=1&page_size=5")["total"], 1);
  EXPECT_EQ(data("GET", "/api/devices?q=%E6%89%B9%E9%87%8F-&status=stopped&page=1")["total"], 1000);

  // Sorted lists.
  Json byName = data("GET", "/api/devices?q=%E6%89%B9%E9%87%8F-&sort=name&page=1&page_size=2");
  EXPECT_EQ(byName["items"][0]["name"], "批量-1");
  EXPECT_EQ(byName["items"][1]["name"], "批量-10");
  Json byNameDesc = data("GET", "/api/devices?q=%E6%89%B9%E9%87%8F-&sort=name&order=desc&page=1&page_size=1");
  EXPECT_EQ(byNameDesc["items"][0]["name"], "批量-999");
  expectRefused("GET", "/api/devices?sort=colour", "", "sort 只能是 name/created/status");

  // By UUID: a running device refuses deletion, an unknown one is named.
  const auto uuids = made["uuids"];
  Json del = data("POST", "/api/devices/batch",
                  Json{{"action", "delete"}, {"uuids", Json::array({uuids[0], uuids[1], other, "no-such"})}}.dump());
  EXPECT_EQ(del["total"], 4);
  EXPECT_EQ(del["ok"], 2);
  ASSERT_EQ(del["failed"].size(), 2u);
  EXPECT_EQ(del["failed"][0], Json::parse(R"({"uuid":")" + other + R"(","name":"其他设备","message":"设备运行中，请先停止再删除"})"));
  EXPECT_EQ(del["failed"][1]["message"], "设备不存在");
  EXPECT_EQ(call("GET", "/api/devices/" + uuids[0].get<std::string>())["message"], "设备不存在");

  // Bound to a forwarder in one go: every point of each device mapped.
  const std::string fwd = createForwarder("modbus_tcp", freePort());
  Json bound = data("POST", "/api/devices/batch",
                    Json{{"action", "bind"}, {"forwarder_id", fwd}, {"uuids", Json::array({uuids[2], uuids[3]})}}.dump());
  EXPECT_EQ(bound, Json::parse(R"({"total":2,"ok":2,"failed":[]})"));
  const auto mapped = data("GET", "/api/forwarders/" + fwd + "/mappings");
  EXPECT_GT(mapped.size(), 2u);
  Json noFwd = data("POST", "/api/devices/batch",
                    Json{{"action", "bind"}, {"forwarder_id", "nope"}, {"uuids", Json::array({uuids[4]})}}.dump());
  EXPECT_EQ(noFwd["failed"][0]["message"], "转发器不存在");

  const struct {
    std::string body, message;
  } refused[] = {
      {R"({"action":"fly","uuids":[]})", "action 只能是 start/stop/interrupt/restore/delete/bind"},
      {R"({"action":"stop"})", "请给出 uuids 或 filter 之一"},
      {R"({"action":"bind","uuids":[]})", "forwarder_id 不能为空"},
      {R"({"action":"stop","uuids":[1]})", "参数错误"},
  };
  for (const auto& r : refused) expectRefused("POST", "/api/devices/batch", r.body, r.message);
}

TEST_F(FleetTest, RecordedStepsNameTheirTargets) {
  start();
  const std::string dev = createDevice("逆变器-甲", "sg110hx");
  data("POST", "/api/scripts/record/start");
  data("POST", "/api/devices/" + dev + "/start");
  data("PUT", "/api/sim-clock", R"({"set_time":false,"speed":2})");
  Json rec = data("POST", "/api/scripts/record/stop");
  ASSERT_EQ(rec["steps"].size(), 2u) << rec.dump();
  EXPECT_EQ(rec["steps"][0]["target_name"], "逆变器-甲");
  EXPECT_TRUE(rec["steps"][1]["target_name"].is_null());
  Json saved = data("POST", "/api/scripts", Json{{"name", "甲"}, {"steps", rec["steps"]}}.dump());
  EXPECT_EQ(data("GET", "/api/scripts/" + saved["id"].get<std::string>())["steps"][0]["target_name"], "逆变器-甲");
}

}  // namespace

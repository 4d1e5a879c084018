// The plant figures count what the engine runs: a stopped device keeps its
// last values in the live cache (a forwarder may still serve them) but leaves
// the summary frames, the monitor's running count and the metrics at once.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "ws/ws_client.h"

namespace {

using namespace telvaro::testing;
using telvaro::ws::testing::WsClient;

// The next summary frame of a subscribed console.
std::optional<Json> NextSummary(WsClient& ws) {
  for (int i = 0; i < 40; ++i) {
    auto j = ws.NextJson(1500ms);
    if (!j) return std::nullopt;
    if ((*j)["type"] == "summary") return j;
  }
  return std::nullopt;
}

TEST_F(AppTest, SummaryCountsOnlyWhatTheEngineRuns) {
  start();
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  // Two inverters on one noise-free scenario, so both produce alike.
  Json sc = data("POST", "/api/scenarios", R"({"name":"稳定","dev_type":"inverter","params":{"smoothing":1,"noise":0}})");
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    Json d = data("POST", "/api/devices",
                  R"({"name":"逆变器)" + std::to_string(i) + R"(","model_id":"sg110hx","station_id":"station_default",)"
                  R"("scenario_id":")" + sc["id"].get<std::string>() + R"("})");
    ids[i] = d["uuid"];
    data("POST", "/api/devices/" + ids[i] + "/start");
  }
  ASSERT_TRUE(eventually([&] {
    Json v = deviceValues();
    return v.contains(ids[0]) && v.contains(ids[1]);
  }));

  // A device's published power (the sun moves a little from tick to tick:
  // compared within 1 %).
  const auto power = [&](const std::string& id) { return deviceValues()[id]["active_power"]["value"].get<double>(); };
  const auto near = [](double a, double b) { return std::abs(a - b) <= 0.01 * std::max(std::abs(a), std::abs(b)); };

  WsClient ws;
  ASSERT_TRUE(ws.Connect(port_, "", 0, "/ws?subscribe=1"));
  std::optional<Json> both;
  ASSERT_TRUE(eventually([&] {
    both = NextSummary(ws);
    return both && (*both)["running_total"] == 2 && (*both)["inverter_power"].get<double>() > 0 &&
           near((*both)["inverter_power"], power(ids[0]) + power(ids[1]));
  }, 10000ms)) << (both ? both->dump() : "no summary");

  data("POST", "/api/devices/" + ids[1] + "/stop");
  EXPECT_TRUE(deviceValues().contains(ids[1])) << "its values stay in the cache";
  std::optional<Json> one;
  const bool settled = eventually([&] {
    one = NextSummary(ws);
    return one && (*one)["running_total"] == 1;
  }, 5000ms);
  ASSERT_TRUE(settled) << "a stopped device still counts: " << (one ? one->dump() : "no summary");
  EXPECT_EQ((*one)["running"], (Json{{"inverter", 1}}));
  // Only the running inverter's power.
  EXPECT_TRUE(near((*one)["inverter_power"], power(ids[0]))) << one->dump() << " " << power(ids[0]);
  ASSERT_EQ((*one)["stations"].size(), 1u);
  EXPECT_EQ((*one)["stations"][0]["id"], "station_default");
  EXPECT_EQ((*one)["stations"][0]["running"], 1);
  EXPECT_EQ(data("GET", "/api/monitor")["overview"]["device_running"], 1);

  data("POST", "/api/devices/" + ids[0] + "/stop");
  ASSERT_TRUE(eventually([&] {
    one = NextSummary(ws);
    return one && (*one)["running_total"] == 0;
  }, 5000ms));
  EXPECT_EQ((*one)["running"], Json::object());
  EXPECT_EQ((*one)["inverter_power"], 0);
  EXPECT_EQ((*one)["stations"], Json::array());
  ws.Close();
}

}  // namespace

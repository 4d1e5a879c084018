// Measured weather days over the API: a series is uploaded (its first bad
// line refused with its reason), a station replays it, devices of the
// station follow it, and it travels with the configuration bundle.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "app/fixture.h"
#include "util/strings.h"

namespace telvaro::testing {
namespace {

Json field(const Json& values, const std::string& uuid, const std::string& key) {
  if (!values.contains(uuid) || !values[uuid].contains(key)) return nullptr;
  return values[uuid][key]["value"];
}

std::string Csv(const std::string& text) { return Json(text).dump(); }

TEST_F(AppTest, AStationReplaysAMeasuredDayAndItsDevicesFollowIt) {
  start();
  // The series' own checks answer the upload.
  Json bad = call("POST", "/api/weather-series",
                  R"({"name":"坏","csv":)" + Csv("time,ghi,temp\n12:00,400,20\n11:00,800,30\n") + "}");
  EXPECT_EQ(bad["code"], -1);
  EXPECT_EQ(bad["message"], "第 3 行: 时间必须递增");

  // 400 W/m², 20 °C and 4 m/s at 12:00 rising to 800 W/m², 30 °C and 8 m/s
  // at 13:00.
  Json w = data("POST", "/api/weather-series",
                R"({"name":"实测日","csv":)" + Csv("time,ghi,temp,wind\n12:00,400,20,4\n13:00,800,30,8\n") + "}");
  const std::string series = w.value("id", "");
  ASSERT_FALSE(series.empty()) << w.dump();
  EXPECT_EQ(w["summary"]["samples"], 2);
  EXPECT_EQ(w["summary"]["dated"], false);
  EXPECT_EQ(data("GET", "/api/weather-series").size(), 1u);
  Json preview = data("GET", "/api/weather-series/" + series + "?points=2");
  EXPECT_EQ(preview["points"], Json::parse(R"([["12:00:00",400,20,4],["13:00:00",800,30,8]])"));

  // A station replays it; "once" needs dates, which this series has none of.
  Json st = data("POST", "/api/stations", R"({"name":"实测站","weather_series_id":")" + series + R"("})");
  const std::string station = st.value("id", "");
  EXPECT_EQ(st["weather_replay"], "daily");
  Json once = call("PUT", "/api/stations/" + station, R"({"weather_replay":"once"})");
  EXPECT_EQ(once["message"], "该气象序列不带日期，只能按日循环回放");
  EXPECT_EQ(call("POST", "/api/stations", R"({"name":"x","weather_series_id":"nope"})")["message"],
            "气象序列不存在: nope");

  // A weather station without noise reads the station's sky as it is.
  Json sc = data("POST", "/api/scenarios", R"({"name":"无噪声","dev_type":"weather","params":{"noise":0}})");
  Json dev = data("POST", "/api/devices", R"({"name":"气象站","model_id":"weather_station","mode":"manual",)"
                                          R"("station_id":")" + station + R"(","scenario_id":")" +
                                              sc.value("id", "") + R"("})");
  const std::string wx = dev.value("uuid", "");
  // An inverter of the station without noise or smoothing delay.
  Json isc = data("POST", "/api/scenarios",
                  R"({"name":"稳态","dev_type":"inverter","params":{"cloud_factor":1,"cos_phi":0.99,"noise":0,"smoothing":1}})");
  Json idev = data("POST", "/api/devices", R"({"name":"逆变器","model_id":"sg110hx","mode":"manual",)"
                                           R"("station_id":")" + station + R"(","scenario_id":")" +
                                               isc.value("id", "") + R"("})");
  const std::string inv = idev.value("uuid", "");
  // 12:15 of any day: a quarter of the way, 500 W/m² and 22.5 °C; the
  // clock runs on at speed 1 meanwhile (0.11 W/m² a second).
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":15,"speed":1})");
  data("POST", "/api/devices/" + wx + "/start");
  data("POST", "/api/devices/" + inv + "/start");
  ASSERT_TRUE(eventually([&] {
    Json v = data("GET", "/api/monitor/device-values");
    return !field(v, wx, "rad_total1").is_null();
  }));
  ASSERT_TRUE(eventually([&] {
    Json v = data("GET", "/api/monitor/device-values");
    const Json irr = field(v, wx, "rad_total1");
    return !irr.is_null() && std::abs(irr.get<double>() - 500) < 2 &&
           std::abs(field(v, wx, "env_temp").get<double>() - 22.5) < 0.1 &&
           std::abs(field(v, wx, "wind_speed").get<double>() - 5) < 0.01;
  })) << data("GET", "/api/monitor/device-values")[wx].dump();
  // The inverter turns that light into power: rated 110 kW, derated by the
  // panel's temperature (air + irradiance / 800 × 25 °C, 0.4 % per °C above 25).
  ASSERT_TRUE(eventually([&] {
    Json v = data("GET", "/api/monitor/device-values");
    const Json p = field(v, inv, "active_power");
    if (p.is_null()) return false;
    const double irr = field(v, wx, "rad_total1").get<double>(), air = field(v, wx, "env_temp").get<double>();
    const double want = (1 - (air + irr / 800 * 25 - 25) * 0.004) * irr / 1000 * 110000;
    return std::abs(p.get<double>() - want) < want * 0.005;
  })) << data("GET", "/api/monitor/device-values")[inv].dump();

  // In use, it cannot be deleted; the bundle carries it with the station.
  EXPECT_EQ(call("DELETE", "/api/weather-series/" + series)["message"], "该气象序列被站点 实测站 使用，请先解除引用");
  Json bundle = data("POST", "/api/config/export");
  ASSERT_EQ(bundle["weather_series"].size(), 1u);
  EXPECT_EQ(bundle["weather_series"][0]["content"], "time,ghi,temp,wind\n12:00,400,20,4\n13:00,800,30,8\n");
  // A day at one sample a minute is a long text: the import takes it.
  std::string day = "time,ghi\n";
  for (int m = 0; m < 1440; ++m) day += telvaro::util::Sprintf("%02d:%02d,%d\n", m / 60, m % 60, m % 100);
  Json longOne = bundle["weather_series"][0];
  longOne["id"] = "long-day";
  longOne["content"] = day;
  bundle["weather_series"].push_back(longOne);
  Json imported = data("POST", "/api/config/import", Json{{"bundle", bundle}}.dump());
  EXPECT_EQ(imported["weather_series"], 2);
  Json again = data("GET", "/api/stations/" + station);
  EXPECT_EQ(again["weather_series_id"], series);
  // A bundle whose series does not read is refused with the line at fault.
  bundle["weather_series"][0]["content"] = "12:00,2000\n12:01,1\n";
  EXPECT_EQ(call("POST", "/api/config/import", Json{{"bundle", bundle}}.dump())["message"],
            "导入失败: 配置包校验失败: 气象序列 实测日: 第 1 行: 辐照度必须在 0-1500 W/m² 之间");

  // Released by its station, it can go.
  data("PUT", "/api/stations/" + station, R"({"weather_series_id":""})");
  EXPECT_EQ(call("DELETE", "/api/weather-series/" + series)["code"], 0);
  EXPECT_EQ(data("GET", "/api/weather-series").size(), 1u);  // the long day, unused
}

}  // namespace
}  // namespace telvaro::testing

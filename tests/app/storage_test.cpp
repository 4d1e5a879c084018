// Energy storage through the whole program: a PCS and the BMS paired with it
// by its device setting, created over the API (the setting checked), served
// by Modbus and IEC 104 (set-points written by a master move the converter,
// ramping, and read back), summed in the summary frame and the metrics; the
// battery's SOC kept across a restart and carried, with the pairing, by a
// bundle; PCS+BMS pairs made in bulk.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "forwarder/modbus_master.h"
#include "forwarder_iec104/master.h"
#include "metrics/text_format_parser.h"
#include "ws/ws_client.h"

namespace {

using namespace telvaro::testing;
using telvaro::ws::testing::WsClient;
namespace prom = telvaro::testing::prom;

class StorageAppTest : public AppTest {
 protected:
  std::optional<double> value(const std::string& dev, const std::string& field) {
    Json v = deviceValues();
    if (!v.contains(dev) || !v[dev].contains(field)) return std::nullopt;
    return v[dev][field]["value"].get<double>();
  }
  std::string scenario(const std::string& type, const std::string& params) {
    return data("POST", "/api/scenarios", R"({"name":"t","dev_type":")" + type + R"(","params":)" + params + "}")["id"];
  }
  // A PCS on a quiet standby scenario and its BMS at `soc` %.
  std::pair<std::string, std::string> pair(double soc) {
    const std::string pcs =
        data("POST", "/api/devices",
             R"({"name":"PCS1","model_id":"pcs100","station_id":"station_default","scenario_id":")" +
                 scenario("pcs", R"({"noise":0,"p_ratio":0,"ramp":10})") + R"("})")["uuid"];
    const std::string bms =
        data("POST", "/api/devices",
             R"({"name":"BMS1","model_id":"bms200","station_id":"station_default","scenario_id":")" +
                 scenario("bms", R"({"noise":0,"fade":0,"initial_soc":)" + std::to_string(soc) + "}") +
                 R"(","settings":{"pcs":")" + pcs + R"("}})")["uuid"];
    return {pcs, bms};
  }
};

TEST_F(StorageAppTest, PairedServedRampingAndSummed) {
  start();
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  const auto [pcs, bms] = pair(60);
  EXPECT_EQ(data("GET", "/api/devices/" + bms)["settings"], (Json{{"pcs", pcs}}));

  // The setting is checked against the kind's declaration.
  const std::string base = R"({"name":"BMS2","model_id":"bms200","settings":)";
  expectRefused("POST", "/api/devices", base + R"({"pcs":")" + pcs + R"("}})", "配对储能变流器已被设备“BMS1”关联");
  expectRefused("POST", "/api/devices", base + R"({"pcs":")" + bms + R"("}})", "配对储能变流器必须是储能变流器设备");
  expectRefused("POST", "/api/devices", base + R"({"pcs":"nope"}})", "配对储能变流器：设备不存在");
  expectRefused("POST", "/api/devices", base + R"({"load_type":"hvac"}})", "设备设置项不存在: load_type");
  expectRefused("PUT", "/api/devices/" + bms, R"({"settings":{"pcs":")" + bms + R"("}})", "配对储能变流器不能是设备自身");
  // An edit that does not name the settings keeps them.
  const std::string sc = data("GET", "/api/devices/" + bms)["scenario_id"];
  data("PUT", "/api/devices/" + bms,
       R"({"name":"BMS1","model_id":"bms200","station_id":"station_default","scenario_id":")" + sc + R"("})");
  EXPECT_EQ(data("GET", "/api/devices/" + bms)["settings"], (Json{{"pcs", pcs}}));

  data("POST", "/api/devices/" + pcs + "/start");
  data("POST", "/api/devices/" + bms + "/start");
  // Running, remote, not limited, its battery there (no "no BMS" bit).
  ASSERT_TRUE(eventually([&] { return value(bms, "paired") == 1.0 && value(pcs, "status_word") == 1 + 8; }))
      << deviceValues().dump();
  EXPECT_EQ(value(bms, "soc"), 60.0);
  EXPECT_EQ(value(pcs, "allow_discharge_p"), 100.0);

  // A Modbus master sets a 5 %/s ramp and 40 kW out: the converter ramps
  // there, 5 kW a second, and the set-point reads back as written.
  const uint16_t mbPort = freePort();
  const std::string mb =
      data("POST", "/api/forwarders", R"({"name":"储能主站","listen_port":)" + std::to_string(mbPort) + "}")["id"];
  data("POST", "/api/forwarders/" + mb + "/mappings/device-all", R"({"device_uuid":")" + pcs + R"("})");
  auto mbMaps = mappings(mb);
  data("POST", "/api/forwarders/" + mb + "/start");
  Master modbus(mbPort);
  ASSERT_TRUE(modbus.connected());
  const int pSetAt = mbMaps.at("p_set")["target_addr"].get<int>();
  ASSERT_EQ(modbus.writeOne(mbMaps.at("ramp_rate")["target_addr"].get<int>(), 50), 0);
  ASSERT_EQ(modbus.writeMany(pSetAt, {0, 400}), 0);
  bool between = false;
  ASSERT_TRUE(eventually(
      [&] {
        const double p = value(pcs, "p").value_or(0);
        between = between || (p > 1 && p < 39);
        return p == 40;
      },
      30000ms))
      << deviceValues()[pcs].dump();
  EXPECT_TRUE(between) << "it ramped";
  auto back = modbus.read(pSetAt, 2);
  ASSERT_EQ(back.err, 0);
  EXPECT_EQ(back.regs[0], 0);
  EXPECT_EQ(back.regs[1], 400);
  ASSERT_TRUE(eventually([&] { return value(bms, "soc").value_or(60) < 60; })) << "discharging empties it";

  // An IEC 104 master sends a C_SE_NC_1 of −30 kW: the converter ramps down
  // into charging.
  const uint16_t iecPort = freePort();
  const std::string iec = data("POST", "/api/forwarders",
                               R"({"name":"储能104","protocol":"iec104","listen_port":)" + std::to_string(iecPort) +
                                   "}")["id"];
  data("POST", "/api/forwarders/" + iec + "/mappings/device-all", R"({"device_uuid":")" + pcs + R"("})");
  auto iecMaps = mappings(iec);
  data("POST", "/api/forwarders/" + iec + "/start");
  namespace t104 = telvaro::iec104test;
  t104::Master master(iecPort);
  ASSERT_TRUE(master.connected());
  master.StartDt();
  auto con = master.Next();
  ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
  master.I(t104::Master::Command(t104::kSetFloat, t104::kAct, 1, iecMaps.at("p_set")["ioa"].get<std::uint32_t>(),
                                 t104::Master::Float(-30, 0)));
  auto confirm = master.NextOf(t104::kSetFloat);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->cause, t104::kActCon);
  between = false;
  ASSERT_TRUE(eventually(
      [&] {
        const double p = value(pcs, "p").value_or(0);
        between = between || (p < 38 && p > -28);
        return p == -30;
      },
      40000ms))
      << deviceValues()[pcs].dump();
  EXPECT_TRUE(between) << "it ramped";
  EXPECT_EQ(value(pcs, "p_set"), -30.0);
  EXPECT_EQ(value(pcs, "run_state"), 2.0) << "charging";

  // The summary and the metrics carry the storage power and the SOC.
  WsClient ws;
  ASSERT_TRUE(ws.Connect(port_, "", 0, "/ws?subscribe=1"));
  std::optional<Json> summary;
  for (int i = 0; i < 20 && !summary; ++i) {
    auto j = ws.NextJson(1500ms);
    if (j && (*j)["type"] == "summary") summary = j;
  }
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["running"], (Json{{"bms", 1}, {"pcs", 1}}));
  EXPECT_EQ((*summary)["storage_power"], -30);
  const double soc = (*summary)["storage_soc"].get<double>();
  EXPECT_GT(soc, 50);
  EXPECT_LT(soc, 60);
  ASSERT_EQ((*summary)["stations"].size(), 1u);
  EXPECT_EQ((*summary)["stations"][0]["storage_power"], -30);
  EXPECT_GT((*summary)["stations"][0]["storage_soc"].get<double>(), 50);
  ws.Close();
  const std::string metrics = raw("GET", "/metrics").body;
  const prom::Parsed m = prom::Parse(metrics);
  ASSERT_EQ(m.error, "") << metrics;
  EXPECT_EQ(m.Value("telvaro_plant_figure", {{"figure", "storage_power"}}), -30) << metrics;
  const double plantSoc = m.Value("telvaro_plant_figure", {{"figure", "storage_soc"}}).value_or(-1);
  EXPECT_GT(plantSoc, 50);
  EXPECT_LT(plantSoc, 60);
  EXPECT_EQ(m.Value("telvaro_station_figure", {{"figure", "storage_soc"}, {"station", "station_default"}}), plantSoc);
}

TEST_F(StorageAppTest, SocSurvivesRestartAndBundleWithThePairing) {
  start();
  const auto [pcs, bms] = pair(63);
  const std::string sc = data("GET", "/api/devices/" + bms)["scenario_id"];
  data("POST", "/api/devices/" + pcs + "/start");
  data("POST", "/api/devices/" + bms + "/start");
  ASSERT_TRUE(eventually([&] { return value(bms, "soc") == 63.0; })) << deviceValues().dump();
  // A scenario asking for another SOC now counts only for a battery that
  // has none stored.
  data("PUT", "/api/scenarios/" + sc, R"({"name":"t","dev_type":"bms","params":{"noise":0,"fade":0,"initial_soc":20}})");
  stop();

  start();  // the devices stored as running come back
  ASSERT_TRUE(eventually([&] { return value(bms, "soc").has_value(); })) << deviceValues().dump();
  EXPECT_EQ(value(bms, "soc"), 63.0) << "restart keeps SOC";

  Json bundle = data("POST", "/api/config/export");
  bool carried = false;
  for (const auto& c : bundle["device_counters"])
    carried = carried || (c["device_uuid"] == bms && c["key"] == "soc" && c["value"] == 63);
  EXPECT_TRUE(carried) << bundle["device_counters"].dump();
  stop();

  // Another installation: an empty database takes the bundle.
  std::filesystem::remove(dir_ / "sim.db");
  start();
  Json body = Json::object();
  body["bundle"] = bundle;
  ASSERT_EQ(call("POST", "/api/config/import", body.dump())["code"], 0);
  stop();  // the restart the import asks for
  start();
  EXPECT_EQ(data("GET", "/api/devices/" + bms)["settings"], (Json{{"pcs", pcs}}));
  data("POST", "/api/devices/" + pcs + "/start");
  data("POST", "/api/devices/" + bms + "/start");
  ASSERT_TRUE(eventually([&] { return value(bms, "paired") == 1.0; })) << deviceValues().dump();
  EXPECT_EQ(value(bms, "soc"), 63.0) << "the bundle keeps SOC";
}

TEST_F(StorageAppTest, BulkMakesPairs) {
  start();
  Json r = data("POST", "/api/devices/bulk",
                R"({"model_id":"pcs100","name_prefix":"PCS-","count":3,"number_width":2,"station_id":"station_default",)"
                R"("companion":{"model_id":"bms200","name_prefix":"BMS-"}})");
  ASSERT_EQ(r["count"], 3);
  ASSERT_EQ(r["companion_uuids"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    Json b = data("GET", "/api/devices/" + r["companion_uuids"][i].get<std::string>());
    EXPECT_EQ(b["name"], "BMS-0" + std::to_string(i + 1));
    EXPECT_EQ(b["model_id"], "bms200");
    EXPECT_EQ(b["station_id"], "station_default");
    EXPECT_EQ(b["settings"], (Json{{"pcs", r["uuids"][i]}}));
    EXPECT_EQ(data("GET", "/api/devices/" + r["uuids"][i].get<std::string>())["name"], "PCS-0" + std::to_string(i + 1));
  }
  expectRefused("POST", "/api/devices/bulk",
                R"({"model_id":"adw300","name_prefix":"M","count":2,"companion":{"model_id":"bms200","name_prefix":"B"}})",
                "配对设备的类型不能关联所建设备");
  const std::string lone = createDevice("PCS-单", "pcs100");
  expectRefused("POST", "/api/devices/bulk",
                R"({"model_id":"bms200","name_prefix":"B","count":2,"settings":{"pcs":")" + lone + R"("}})",
                "批量创建时不能让多台设备关联同一设备");

  // Started with their mates: the plant's SOC is the batteries' mean.
  Json started = data("POST", "/api/devices/bulk",
                      R"({"model_id":"pcs100","name_prefix":"S-","count":2,"station_id":"station_default","start":true,)"
                      R"("companion":{"model_id":"bms200","name_prefix":"SB-"}})");
  EXPECT_EQ(started["started"], 4);
  WsClient ws;
  ASSERT_TRUE(ws.Connect(port_, "", 0, "/ws?subscribe=1"));
  std::optional<Json> summary;
  for (int i = 0; i < 20 && !(summary && (*summary)["running"].value("bms", 0) == 2); ++i) {
    auto j = ws.NextJson(1500ms);
    if (j && (*j)["type"] == "summary") summary = j;
  }
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["storage_soc"], 50) << "the mean of two batteries at 50 %, not their sum";
  EXPECT_EQ((*summary)["storage_power"], 0);
}

}  // namespace

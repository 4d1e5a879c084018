// The example plant file through the whole program: imported as a bundle,
// its devices and forwarders started; a dispatcher's IEC 104 master turns
// the plant controller's AGC on and sends an active-power step as a
// C_SE_NC_1 set-point with select-before-operate, and the grid connection
// point's power, reported spontaneously, converges to the target.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "forwarder_iec104/master.h"

namespace {

using namespace telvaro::testing;
namespace t104 = telvaro::iec104test;

Json ReadExample() {
  const char* src = std::getenv("TELVARO_SOURCE_DIR");
  EXPECT_NE(src, nullptr);
  std::ifstream in(fs::path(src ? src : ".") / "examples" / "plant-2mw.json");
  std::stringstream text;
  text << in.rdbuf();
  auto j = telvaro::util::Parse(text.str());
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : Json::object();
}

TEST_F(AppTest, ExamplePlantFollowsAnAgcStepOverIec104) {
  Json plant = ReadExample();
  // Free ports for its slaves; inverters that close half their gap per tick
  // keep the test short (the loop is the same).
  std::string iecID;
  uint16_t iecPort = 0;
  for (auto& f : plant["forwarders"]) {
    f["listen_port"] = freePort();
    if (f["protocol"] == "iec104") iecID = f["id"], iecPort = f["listen_port"];
  }
  for (auto& s : plant["scenarios"])
    if (s["dev_type"] == "inverter") {
      Json p = *telvaro::util::Parse(s["params"].get<std::string>());
      p["smoothing"] = 0.5;
      s["params"] = p.dump();
    }
  // Where the controller's points and the grid point's power are.
  std::map<std::string, std::string> deviceNamed;
  for (const auto& d : plant["devices"]) deviceNamed[d["name"]] = d["uuid"];
  const std::string ctl = deviceNamed.at("场站功率控制器"), poi = deviceNamed.at("并网点电表");
  std::map<std::pair<std::string, std::string>, std::string> pointOf;
  for (const auto& p : plant["device_points"]) pointOf[{p["device_uuid"], p["point_field"]}] = p["point_id"];
  std::map<std::string, uint32_t> ioaOf;  // point -> IOA
  for (const auto& m : plant["forward_mappings"])
    if (m["forwarder_id"] == iecID) ioaOf[m["point_id"]] = m["target_addr"];
  const uint32_t agcIoa = ioaOf.at(pointOf.at({ctl, "agc_enable"}));
  const uint32_t targetIoa = ioaOf.at(pointOf.at({ctl, "p_target"}));
  const uint32_t poiIoa = ioaOf.at(pointOf.at({poi, "p"}));

  start();
  Json body = Json::object();
  body["bundle"] = plant;
  const Json imported = call("POST", "/api/config/import", body.dump());
  ASSERT_EQ(imported["code"], 0) << imported.dump();
  stop();
  start();
  EXPECT_EQ(data("GET", "/api/devices/" + poi)["settings"], (Json{{"grid_point", "1"}}));
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  Json ids = Json::array();
  for (const auto& d : plant["devices"]) ids.push_back(d["uuid"]);
  data("POST", "/api/devices/batch", Json{{"action", "start"}, {"uuids", ids}}.dump());
  data("POST", "/api/forwarders/" + iecID + "/start");

  const auto value = [&](const std::string& dev, const std::string& field) {
    Json v = deviceValues();
    return v.contains(dev) && v[dev].contains(field) ? v[dev][field]["value"].get<double>() : NAN;
  };
  // The plant exports what the sun gives, and the grid point measures it.
  ASSERT_TRUE(eventually([&] { return value(ctl, "inverter_count") == 20 && value(poi, "p") > 500; }, 15000ms))
      << deviceValues()[ctl].dump();
  const double before = value(poi, "p");
  const double target = std::round(before * 0.6);
  const double rated = value(ctl, "rated_power");

  t104::Master master(iecPort);
  ASSERT_TRUE(master.connected());
  master.StartDt();
  auto con = master.Next();
  ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
  // AGC on: a single command, executed at once.
  master.I(t104::Master::Command(t104::kSingleCmd, t104::kAct, 1, agcIoa, {0x01}));
  auto on = master.NextOf(t104::kSingleCmd);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->cause, t104::kActCon);
  // The target: select, then execute.
  master.I(t104::Master::Command(t104::kSetFloat, t104::kAct, 1, targetIoa,
                                 t104::Master::Float(static_cast<float>(target), 0x80)));
  auto selected = master.NextOf(t104::kSetFloat);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->cause, t104::kActCon);
  master.I(t104::Master::Command(t104::kSetFloat, t104::kAct, 1, targetIoa,
                                 t104::Master::Float(static_cast<float>(target), 0x00)));
  auto executed = master.NextOf(t104::kSetFloat);
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->cause, t104::kActCon);

  // Spontaneous reports of the grid point's power come down to the target
  // (within 2 % of the plant's rating); a general interrogation then reads
  // it there too.
  const double band = 0.02 * rated;
  const auto until = std::chrono::steady_clock::now() + 40s;
  double last = before;
  int inBand = 0, reports = 0;
  while (std::chrono::steady_clock::now() < until && inBand < 3) {
    auto a = master.NextAsdu(2000ms);
    if (!a || a->cause != t104::kSpont) continue;
    for (const auto& o : a->objs)
      if (o.ioa == poiIoa) {
        last = o.f();
        ++reports;
        inBand = std::abs(last - target) <= band ? inBand + 1 : 0;
      }
  }
  EXPECT_GE(inBand, 1) << "last reported " << last << " kW for a target of " << target << " kW, " << reports
                       << " reports";
  EXPECT_GT(reports, 1) << "reported as it moved";
  master.I(t104::Master::Command(t104::kInterrogation, t104::kAct, 1, 0, {20}));
  std::optional<double> polled;
  for (int i = 0; i < 200 && !polled; ++i) {
    auto a = master.NextAsdu(2000ms);
    if (!a) break;
    if (a->cause != t104::kInroGen) continue;
    for (const auto& o : a->objs)
      if (o.ioa == poiIoa) polled = o.f();
  }
  ASSERT_TRUE(polled);
  EXPECT_NEAR(*polled, target, band);
  std::printf("grid point %.0f kW → target %.0f kW: %d spontaneous reports, last %.1f kW, interrogated %.1f kW\n", before,
              target, reports, last, *polled);
  EXPECT_EQ(value(ctl, "p_target"), target) << "the target reads back";
  EXPECT_EQ(value(ctl, "agc_enable"), 1);
}

}  // namespace

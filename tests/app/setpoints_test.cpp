// Set-points that read back, through the whole program: a Modbus master
// writes an inverter's limit and reactive-power settings; the same master
// reads them back, an IEC 104 master's general interrogation reports them,
// and after the process restarts on the same database file they read back
// again before anything is written anew. A point never written reads as
// before.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "forwarder/modbus/codec.h"
#include "forwarder/modbus_master.h"
#include "forwarder_iec104/master.h"
#include "pointtable/registry.h"

namespace {

using namespace telvaro::testing;
namespace t104 = telvaro::iec104test;

// One inverter is exposed through a Modbus and an IEC 104 forwarder, and the values written to it
// over Modbus are followed through both protocols and a restart. The fixture turns field names
// into register addresses with the mappings in mb_ and converts between registers and engineering
// values with the built-in point table. mb_ must therefore be filled from the running App before
// readBack or write is used. The test then writes, waits until the device acts on the values,
// interrogates over 104, restarts, and reads again without writing.
class SetpointAppTest : public AppTest {
 protected:
  // Loads the point table on first use and keeps it in the fixture, so the returned reference
  // stays valid for the whole test. The field has to exist in the sg110hx model.
  const telvaro::model::PointDefinition& def(const std::string& field) {
    if (!registry_) {
      auto loaded = telvaro::pointtable::LoadBuiltin();
      registry_ = std::move(*loaded);
    }
    return *registry_->GetModel("sg110hx")->FindPoint(field);
  }
  // The engineering value of `field` as the Modbus master reads it.
  std::optional<double> readBack(Master& m, const std::string& field) {
    const auto& d = def(field);
    auto r = m.read(mb_.at(field)["target_addr"].get<int>(), d.Quantity);
    // A failed read or decode gives an empty value, which equals no number. Polling with
    // eventually then simply goes on while the device has nothing to show yet.
    if (r.err != 0) return std::nullopt;
    auto v = telvaro::forwarder::modbus::Decode(r.regs, d);
    return v.ok() ? std::optional<double>(*v) : std::nullopt;
  }
  // An empty value is never near. The tight default tolerance allows for the rounding of a scaled
  // register such as -0.95, not for a different reading.
  static bool near(std::optional<double> v, double want, double tol = 1e-9) {
    return v && std::abs(*v - want) <= tol;
  }
  // Returns the master's error code, 0 for success; the value is scaled and split into registers
  // by the same definition that readBack decodes with.
  int write(Master& m, const std::string& field, double value) {
    return m.writeMany(mb_.at(field)["target_addr"].get<int>(), *telvaro::forwarder::modbus::Encode(value, def(field)));
  }

  std::unique_ptr<telvaro::pointtable::Registry> registry_;
  std::map<std::string, Json> mb_;
};

TEST_F(SetpointAppTest, WrittenOverModbusReadsBackOverModbusAndIec104AndAfterARestart) {
  start();
  // Noon and a scenario without noise let active_power settle exactly on the 30000 limit, which is
  // compared for equality below.
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  const std::string sc =
      data("POST", "/api/scenarios", R"({"name":"稳","dev_type":"inverter","params":{"noise":0,"smoothing":1}})")["id"];
  const std::string inv = data("POST", "/api/devices",
                               R"({"name":"逆变器1","model_id":"sg110hx","station_id":"station_default","scenario_id":")" +
                                   sc + R"("})")["uuid"];
  data("POST", "/api/devices/" + inv + "/start");

  const uint16_t mbPort = freePort();
  const std::string mb =
      data("POST", "/api/forwarders", R"({"name":"主站","listen_port":)" + std::to_string(mbPort) + "}")["id"];
  data("POST", "/api/forwarders/" + mb + "/mappings/device-all", R"({"device_uuid":")" + inv + R"("})");
  mb_ = mappings(mb);
  data("POST", "/api/forwarders/" + mb + "/start");
  const uint16_t iecPort = freePort();
  const std::string iec = data("POST", "/api/forwarders",
                               R"({"name":"调度104","protocol":"iec104","listen_port":)" + std::to_string(iecPort) +
                                   "}")["id"];
  data("POST", "/api/forwarders/" + iec + "/mappings/device-all", R"({"device_uuid":")" + inv + R"("})");
  const auto iecMaps = mappings(iec);
  data("POST", "/api/forwarders/" + iec + "/start");

  {
    Master modbus(mbPort);
    ASSERT_TRUE(modbus.connected());
    // Waiting for a value other than zero shows that live data arrives, so the zeros checked next
    // are real readings.
    ASSERT_TRUE(eventually([&] { return readBack(modbus, "active_set_pct") == 100.0; })) << "no percentage limit";
    EXPECT_EQ(readBack(modbus, "active_set"), 0.0) << "never written";
    EXPECT_EQ(readBack(modbus, "remote_ctrl"), 0.0) << "never written";

    ASSERT_EQ(write(modbus, "active_set", 30000), 0);
    ASSERT_EQ(write(modbus, "q_mode", 1), 0);
    ASSERT_EQ(write(modbus, "pf_set", -0.95), 0);
    // Waits for the effect too: active_power has to come down to the limit, not just the
    // set-points read back.
    ASSERT_TRUE(eventually([&] {
      return readBack(modbus, "active_set") == 30000.0 && near(readBack(modbus, "pf_set"), -0.95) &&
             readBack(modbus, "q_mode") == 1.0 && readBack(modbus, "active_power") == 30000.0;
    }));
    EXPECT_EQ(readBack(modbus, "remote_ctrl"), 0.0) << "still never written";
    // At 30000 and a power factor of 0.95 the reactive part is 30000 times 0.3287, about 9861,
    // negative for leading. The tolerance of 1 absorbs register rounding.
    EXPECT_TRUE(near(readBack(modbus, "reactive_power"), -30000 * std::tan(std::acos(0.95)), 1)) << "leading";
    EXPECT_TRUE(near(readBack(modbus, "power_factor"), -0.95));
  }

  // The 104 master's general interrogation reports what was written.
  t104::Master master(iecPort);
  ASSERT_TRUE(master.connected());
  master.StartDt();
  auto con = master.Next();
  ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
  // The qualifier 20 asks for the whole station.
  master.I(t104::Master::Command(t104::kInterrogation, t104::kAct, 1, 0, {20}));
  std::map<std::uint32_t, float> reported;
  // Collects float points sent in answer to the interrogation and skips spontaneous ones, until
  // the termination arrives or no further frame comes.
  while (auto a = master.NextAsdu()) {
    if (a->type == t104::kInterrogation && a->cause == t104::kActTerm) break;
    if (a->type == t104::kMeFloat && a->cause == t104::kInroGen)
      for (const auto& o : a->objs) reported[o.ioa] = o.f();
  }
  // A point missing from the report throws here and fails the test instead of passing as 0.
  const auto at = [&](const std::string& field) { return reported.at(iecMaps.at(field)["ioa"].get<std::uint32_t>()); };
  EXPECT_EQ(at("active_set"), 30000.0f);
  EXPECT_EQ(at("pf_set"), -0.95f);
  EXPECT_EQ(at("q_mode"), 1.0f);
  EXPECT_EQ(at("remote_ctrl"), 0.0f);

  // The process stops and starts again on its database file: the device and
  // the forwarder come back running, the set-points with them.
  stop();
  start();
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  // The same port answers without a start request, so the forwarder came back by itself.
  Master again(mbPort);
  ASSERT_TRUE(again.connected());
  ASSERT_TRUE(eventually([&] { return readBack(again, "active_set") == 30000.0; }, 10000ms));
  EXPECT_TRUE(near(readBack(again, "pf_set"), -0.95));
  EXPECT_EQ(readBack(again, "q_mode"), 1.0);
  EXPECT_EQ(readBack(again, "remote_ctrl"), 0.0);
  // Reading back is not enough: the restored limit must also hold the output at 30000.
  EXPECT_TRUE(eventually([&] { return readBack(again, "active_power") == 30000.0; })) << "and act";
}

}  // namespace

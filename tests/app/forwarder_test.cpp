// Forwarders end to end: running devices seen by a WebSocket console and by a
// libmodbus master through a forwarder configured over HTTP, control writes
// that limit the inverter, and the forwarder and mapping endpoints' answers.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "forwarder/manager.h"
#include "forwarder/modbus/codec.h"
#include "recorder/recorder.h"
#include "fixture.h"
#include "forwarder/modbus_master.h"
#include "pointtable/registry.h"
#include "ws/ws_client.h"

namespace {

using namespace telvaro::testing;
using telvaro::ws::testing::WsClient;

// The built-in point tables, as every App loads them.
const telvaro::pointtable::Registry& builtin() {
  // A function-local static, so the tables are loaded once, on the first call, and live until the
  // process exits. The pointers that pointDef() hands out depend on that.
  static const std::unique_ptr<telvaro::pointtable::Registry> reg = telvaro::pointtable::LoadBuiltin().value();
  return *reg;
}

// Returns a pointer into the shared registry, or null for an unknown model. The tests use the
// definition to work out expected widths, types and register contents, so the expectations follow
// the table instead of repeating it.
const telvaro::model::PointDefinition* pointDef(const std::string& model, const std::string& field) {
  // The registry keeps the model alive.
  auto m = builtin().GetModel(model);
  return m ? m->FindPoint(field) : nullptr;
}

// The model must be a built-in one: unlike pointDef(), this dereferences the lookup without a null
// check.
std::size_t pointCount(const std::string& model) { return builtin().GetModel(model)->Points.size(); }

// Helpers on top of the logged-in fixture. They go through the HTTP API, as a console would. In
// the tests, data() serves where the payload matters and call() where the answer's code and
// message are compared as well.
class ForwarderAppTest : public LoggedAppTest {
 protected:
  // Noon, so that the inverter produces.
  void noon() { data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})"); }
  // An inverter on a scenario without smoothing and noise: its active power
  // equals its target (or its limit) from the first tick on.
  std::string steadyInverter(const std::string& name) {
    // The scenario has to exist before the device, because the ID it gets is spliced into the
    // device's body.
    Json sc = data("POST", "/api/scenarios",
                   R"({"name":"稳定满发","dev_type":"inverter","params":{"smoothing":1,"noise":0}})");
    // The name goes into the JSON text unescaped, so callers must pass names without quotes or
    // backslashes.
    Json d = data("POST", "/api/devices",
                  R"({"name":")" + name + R"(","model_id":"sg110hx","station_id":"station_default","scenario_id":")" +
                      sc["id"].get<std::string>() + R"("})");
    // A missing uuid becomes an empty string, which the caller has to check before building URLs
    // from it.
    return d.value("uuid", "");
  }
  // Sends no protocol, so the result is a modbus_tcp forwarder, the default. A test that needs
  // iec104 posts its own body. As with steadyInverter(), an empty return means that no ID came
  // back.
  std::string createForwarder(uint16_t port, const std::string& name = "调度主站") {
    Json f = data("POST", "/api/forwarders",
                  R"({"name":")" + name + R"(","listen_port":)" + std::to_string(port) + "}");
    return f.value("id", "");
  }
  // The forwarder with that ID in the list (newest first), or null.
  Json listed(const std::string& id) {
    for (const auto& f : data("GET", "/api/forwarders"))
      if (f["id"] == id) return f;
    // Becomes a JSON null. Indexing it with "status" gives null again, so a comparison with the
    // expected string fails the test rather than throwing.
    return nullptr;
  }
  // Returns -1 while the device has no active power yet. That value satisfies none of the
  // conditions polled on it (above 25000, equal to 20000 or 15000), so eventually() simply tries
  // again.
  double activePower(const std::string& dev) {
    Json v = deviceValues();
    if (!v.contains(dev) || !v[dev].contains("active_power")) return -1;
    return v[dev]["active_power"]["value"].get<double>();
  }
};

// Follows one console connection through the frames it gets: first a full snapshot, then a tick
// with changes, then an alarm. The order matters, because the delta is checked against the
// snapshot and the alarm is triggered only after both were read.
TEST_F(ForwarderAppTest, ConsoleGetsSnapshotTicksAndAlarmFrames) {
  start();
  noon();
  const std::string meter = createDevice("电表1", "adw300");
  const std::string inv = createDevice("逆变器1", "sg110hx");
  data("POST", "/api/devices/" + meter + "/start");
  data("POST", "/api/devices/" + inv + "/start");
  // Both devices must have values before the console connects, since the first frame is expected
  // to contain both.
  ASSERT_TRUE(eventually([&] {
    Json v = deviceValues();
    return v.contains(meter) && v.contains(inv);
  }));

  WsClient ws;
  ASSERT_TRUE(ws.Connect(port_));
  auto snap = ws.NextJson(2000ms);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["type"], "tick");
  ASSERT_TRUE((*snap)["devices"].contains(meter)) << snap->dump();
  ASSERT_TRUE((*snap)["devices"].contains(inv));
  // A reference into the snapshot, not a copy. It is used again below to check the field names of
  // the delta, so `snap` must stay untouched until then.
  const Json& dev = (*snap)["devices"][inv];
  EXPECT_EQ(dev["name"], "逆变器1");
  EXPECT_EQ(dev["type"], "inverter");
  EXPECT_EQ(dev["fields"]["active_power"]["name"], "总有功功率");
  EXPECT_EQ(dev["fields"]["active_power"]["category"], "measure");
  EXPECT_EQ(dev["fields"]["active_power"]["unit"], "");
  EXPECT_EQ((*snap)["devices"][meter]["type"], "meter");
  // Counts the connection opened above, so this has to run while `ws` is still open.
  EXPECT_EQ(data("GET", "/api/monitor")["overview"]["ws_clients"], 1);

  // Later frames carry only what changed; the next tick changes something.
  std::optional<Json> delta;
  // Ticks that carry the meter alone and frames of other types are skipped. Ten tries of 1.5 s
  // bound the wait to 15 s, and a single silent gap of 1.5 s already fails the test.
  for (int i = 0; i < 10 && !delta; ++i) {
    auto f = ws.NextJson(1500ms);
    ASSERT_TRUE(f) << "no frame after the snapshot";
    if ((*f)["type"] == "tick" && (*f)["devices"].contains(inv)) delta = *f;
  }
  ASSERT_TRUE(delta);
  EXPECT_TRUE((*delta)["timestamp"].is_string());
  // A delta may leave fields out but must not bring in new ones: its keys have to be a subset of
  // the snapshot's.
  for (const auto& [key, fv] : (*delta)["devices"][inv]["fields"].items()) {
    EXPECT_TRUE(dev["fields"].contains(key)) << key;
    EXPECT_TRUE(fv["value"].is_number()) << key;
  }

  // Interrupting the device pushes an alarm frame at once.
  data("POST", "/api/devices/" + inv + "/interrupt", R"({"enabled":true})");
  std::optional<Json> alarm;
  // Ticks keep arriving and may be queued ahead of the alarm, hence the skipping and the larger
  // limit of 20 frames.
  for (int i = 0; i < 20 && !alarm; ++i) {
    auto f = ws.NextJson(1500ms);
    ASSERT_TRUE(f) << "no alarm frame";
    if ((*f)["type"] == "alarm") alarm = *f;
  }
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->begin().key(), "alarm");
  EXPECT_EQ((*alarm)["alarm"]["device_id"], inv);
  EXPECT_EQ((*alarm)["alarm"]["type"], "comm_interrupt");
  ws.Close();
}

// One long scenario in which the steps build on each other: bind the points, start the slave,
// compare raw registers with the published values, limit the inverter over Modbus and then over
// HTTP, interrupt, stop. The inverter has to be the steady one, because its power is compared for
// exact equality.
TEST_F(ForwarderAppTest, ModbusMasterReadsBoundPointsAndWritesLimitTheInverter) {
  start();
  noon();
  const std::string inv = steadyInverter("逆变器1");
  ASSERT_FALSE(inv.empty());
  data("POST", "/api/devices/" + inv + "/start");

  // The port is chosen up front because the forwarder's configuration and the Modbus master both
  // need it. Zero is treated as no port found.
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  Json created = data("POST", "/api/forwarders", R"({"name":"调度主站","listen_port":)" + std::to_string(port) + "}");
  EXPECT_EQ(created["protocol"], "modbus_tcp");
  EXPECT_EQ(created["default_slave_addr"], 1);
  EXPECT_EQ(created["status"], "stopped");
  const std::string fwd = created["id"];

  // The expected number of points comes from the model's table, so adding a point to the model
  // does not break the counts below.
  const std::size_t n = pointCount("sg110hx");
  Json bound = call("POST", "/api/forwarders/" + fwd + "/mappings/device-all", R"({"device_uuid":")" + inv + R"("})");
  EXPECT_EQ(bound["code"], 0);
  EXPECT_EQ(bound["message"], "一键绑定完成");
  EXPECT_EQ(bound["data"]["added"], n);

  // Bound back to back from register 0, each as wide as its data.
  Json maps = data("GET", "/api/forwarders/" + fwd + "/mappings");
  ASSERT_EQ(maps.size(), n);
  // The first register not yet taken. A point of quantity 2 at address 0 must end at 1, which
  // moves `next` to 2, where the following mapping has to begin. The list must therefore arrive in
  // address order. After the loop `next` is the total number of registers and serves as the length
  // of the read below.
  int64_t next = 0;
  std::map<std::string, Json> byField;
  for (const auto& m : maps) {
    const auto* def = pointDef("sg110hx", m["point_field"]);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(m["target_addr"], next);
    EXPECT_EQ(m["quantity"], def->Quantity);
    EXPECT_EQ(m["data_type"], def->DataType);
    EXPECT_EQ(m["end_addr"], next + def->Quantity - 1);
    EXPECT_EQ(m["device_name"], "逆变器1");
    EXPECT_EQ(m["enabled"], true);
    next = m["end_addr"].get<int64_t>() + 1;
    byField[m["point_field"]] = m;
  }
  // Checked here because operator[] on the map would quietly insert a null entry for a missing
  // field, and the later address lookup would then fail far from the cause.
  ASSERT_TRUE(byField.count("active_set"));

  Json startedFwd = data("POST", "/api/forwarders/" + fwd + "/start");
  EXPECT_EQ(startedFwd["status"], "running");
  EXPECT_EQ(startedFwd["listen_port"], port);
  // This test creates a single forwarder, so the totals are 1 and the first list entry is the one
  // meant.
  Json mon = data("GET", "/api/monitor");
  EXPECT_EQ(mon["overview"]["forwarder_total"], 1);
  EXPECT_EQ(mon["overview"]["forwarder_running"], 1);
  EXPECT_EQ(mon["forwarders"][0]["running"], true);
  EXPECT_EQ(mon["forwarders"][0]["mapped_points"], n);
  EXPECT_EQ(mon["forwarders"][0]["forwarded_devices"], 1);

  Master master(port);
  ASSERT_TRUE(master.connected());
  // The registers are the published values encoded with each point's format.
  // Values move every tick, so compare a read framed by two equal value lists.
  std::string mismatch;
  // The lambda retries until one attempt passes completely. `mismatch` keeps the reason of the
  // latest failed attempt and is printed if the polling gives up.
  const bool same = eventually([&] {
    Json before = data("GET", "/api/forwarders/" + fwd + "/values");
    auto r = master.read(0, static_cast<int>(next));
    Json after = data("GET", "/api/forwarders/" + fwd + "/values");
    if (r.err != 0 || before != after || before.size() != n) {
      mismatch = "unstable read";
      return false;
    }
    for (const auto& v : before) {
      const auto* def = pointDef("sg110hx", v["field"]);
      // Encoding the listed value again with the point's own definition gives the exact register
      // words, so the test needs no knowledge of scaling or word order.
      auto want = telvaro::forwarder::modbus::Encode(v["value"].get<double>(), *def);
      const auto addr = v["target_addr"].get<std::size_t>();
      for (std::size_t i = 0; i < want->size(); ++i) {
        // The read began at register 0, so a target address is also an index into `regs`. A
        // two-register point at address 4 is compared with regs[4] and regs[5].
        if (r.regs[addr + i] != (*want)[i]) {
          mismatch = v.dump();
          return false;
        }
      }
    }
    return true;
  });
  EXPECT_TRUE(same) << mismatch;
  Json values = data("GET", "/api/forwarders/" + fwd + "/values");
  // Picks out the control point, the one that the master and the console write next. Its type is
  // uint32, so it spans two 16-bit registers.
  for (const auto& v : values) {
    if (v["field"] != "active_set") continue;
    EXPECT_EQ(v["writable"], true);
    EXPECT_EQ(v["unit"], "W");
    EXPECT_EQ(v["data_type"], "uint32");
    EXPECT_EQ(v["device_uuid"], inv);
    EXPECT_EQ(v["category"], "control");
  }

  // The inverter produces more than 20 kW at noon; a written limit holds it.
  ASSERT_TRUE(eventually([&] { return activePower(inv) > 25000; })) << activePower(inv);
  const int limitAddr = byField["active_set"]["target_addr"];
  auto regs = telvaro::forwarder::modbus::Encode(20000.0, *pointDef("sg110hx", "active_set"));
  // Written in one request, so that both halves of the 32-bit value arrive together. errno is read
  // right after the call, before anything else can overwrite it.
  ASSERT_EQ(master.writeMany(limitAddr, *regs), 0) << modbus_strerror(errno);
  EXPECT_TRUE(eventually([&] { return activePower(inv) == 20000; })) << activePower(inv);

  // The same through the console's control test.
  app_->Recorder()->Start();
  // The console names the point by its ID, where the master used a register address. 15000 differs
  // from the 20000 already in force, so reaching it shows that this second write took effect.
  Json ctl = data("POST", "/api/forwarders/" + fwd + "/control",
                  R"({"point_id":")" + byField["active_set"]["point_id"].get<std::string>() + R"(","value":15000})");
  auto steps = app_->Recorder()->Stop();
  const Json sent = Json::parse(R"({"device_uuid":")" + inv + R"(","field":"active_set","value":15000})");
  EXPECT_EQ(ctl, sent);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Type, "send_control");
  EXPECT_EQ(steps[0].Payload, sent);
  // The list must hold exactly one entry. The earlier write by the Modbus master therefore must
  // not be logged under this message.
  EXPECT_EQ(loggedFields("Web 调试台下发控制"),
            std::vector<Json>{Json::parse(R"({"dev":")" + inv + R"(","field":"active_set","value":15000})")});
  EXPECT_TRUE(eventually([&] { return activePower(inv) == 15000; })) << activePower(inv);

  // A simulated interruption fails reads with exception 04 until lifted.
  Json intr = data("POST", "/api/forwarders/" + fwd + "/interrupt", R"({"enabled":true})");
  EXPECT_EQ(intr, Json::parse(R"({"forwarder_id":")" + fwd + R"(","interrupted":true})"));
  EXPECT_EQ(listed(fwd)["interrupted"], true);
  // EMBXSFAIL is libmodbus's error for exception 04, so the slave still answers while interrupted:
  // the master gets a reply with an exception, not a timeout or a closed connection.
  EXPECT_EQ(master.read(0, 2).err, EMBXSFAIL);
  data("POST", "/api/forwarders/" + fwd + "/interrupt", R"({"enabled":false})");
  // Read through the same Master object, without the test opening a new one.
  EXPECT_EQ(master.read(0, 2).err, 0);

  // Stopped: the port closes, the monitor counts it as not running, and the
  // values are still listed from the cache.
  EXPECT_TRUE(data("POST", "/api/forwarders/" + fwd + "/stop").is_null());
  EXPECT_EQ(loggedFields("启动转发器"),
            std::vector<Json>{Json::parse(R"({"id":")" + fwd + R"(","port":)" + std::to_string(port) + "}")});
  EXPECT_EQ(loggedFields("停止转发器"), std::vector<Json>{Json::parse(R"({"id":")" + fwd + R"("})")});
  mon = data("GET", "/api/monitor");
  EXPECT_EQ(mon["overview"]["forwarder_total"], 1);
  EXPECT_EQ(mon["overview"]["forwarder_running"], 0);
  EXPECT_EQ(listed(fwd)["status"], "stopped");
  // Each try opens a new connection, because the existing master says nothing about whether the
  // port still accepts. Polled, since the port need not be closed the moment the stop is answered.
  EXPECT_TRUE(eventually([&] { return !Master(port).connected(); }));
  EXPECT_EQ(data("GET", "/api/forwarders/" + fwd + "/values").size(), n);
}

// A start and a delete of the same forwarder, sent at once from two
// clients, are ordered: either it was deleted and no slave listens, or it
// exists, is stored as running and its slave runs.
TEST_F(ForwarderAppTest, AStartRacingADeleteLeavesNoListeningGhost) {
  start();
  constexpr int kForwarders = 24;
  std::vector<std::string> ids;
  // The forwarders are all created before the threads start. From then on `ids` is only read, so
  // the threads can share it without a lock.
  for (int i = 0; i < kForwarders; ++i) ids.push_back(createForwarder(freePort(), "竞争" + std::to_string(i)));
  std::thread starter([&] {
    // Answers are ignored because refusals are expected here: a start that comes after the delete
    // finds no forwarder, and a delete that comes after the start is refused because the forwarder
    // runs.
    for (const auto& id : ids) (void)call("POST", "/api/forwarders/" + id + "/start");
  });
  std::thread deleter([&] {
    for (const auto& id : ids) (void)call("DELETE", "/api/forwarders/" + id);
  });
  // Both threads must be finished before the state is judged. In between, a forwarder may
  // legitimately be half way through a start.
  starter.join();
  deleter.join();
  for (const auto& id : ids) {
    // Read from the store directly, which tells a failed query (not ok) from a missing row (ok,
    // but without a value).
    auto f = app_->Stores()->forwarding.GetForwarder(id);
    ASSERT_TRUE(f.ok());
    // A row that is still there means the start came first and the delete was refused, so memory
    // and database must both say running. If the row is gone, the delete came first, and a running
    // slave would have no record through which it could be stopped.
    if (f->has_value()) {
      EXPECT_TRUE(app_->Forwarders()->IsRunning(id)) << id;
      EXPECT_EQ((*f)->Status, telvaro::model::RunStatus::kRunning) << id;
    } else {
      EXPECT_FALSE(app_->Forwarders()->IsRunning(id)) << id;
    }
  }
}

// Uses three forwarders: f1 for the rules and the recorded actions, an iec104 one for its link
// parameters, and f2 on an occupied port. The counts and log checks at the end rely on exactly
// these three having been created, in this order.
TEST_F(ForwarderAppTest, ForwarderLifecycleRulesAndRecordedActions) {
  start();
  const uint16_t p1 = freePort();
  const std::string f1 = createForwarder(p1);
  ASSERT_FALSE(f1.empty());

  // iec104 runs too, with its link parameters stored (defaults where not given).
  const uint16_t p104 = freePort();
  // t1 and t2 are given while k and the deadband are left out, so one answer shows both given
  // values and defaults.
  Json iec = data("POST", "/api/forwarders",
                  R"({"name":"104","protocol":"iec104","iec_t1":12,"iec_t2":5,"listen_port":)" + std::to_string(p104) + "}");
  EXPECT_EQ(iec["protocol"], "iec104");
  EXPECT_EQ(iec["iec_k"], 12);
  EXPECT_EQ(iec["iec_t1"], 12);
  EXPECT_EQ(iec["iec_t2"], 5);
  EXPECT_EQ(iec["iec_deadband"], 0.5);
  // The body holds t2 alone, so it has to be checked against the stored t1: 13 is not below 12 and
  // is refused.
  EXPECT_EQ(call("PUT", "/api/forwarders/" + iec["id"].get<std::string>(), R"({"iec_t2":13})")["message"],
            "t2 必须小于 t1");
  Json r = data("POST", "/api/forwarders/" + iec["id"].get<std::string>() + "/start");
  EXPECT_EQ(listed(iec["id"])["status"], "running");
  // Master serves here as a plain TCP probe. What counts is whether the port accepts a connection,
  // not the protocol spoken on it.
  EXPECT_TRUE(eventually([&] { return Master(p104).connected(); }));
  data("POST", "/api/forwarders/" + iec["id"].get<std::string>() + "/stop");
  EXPECT_TRUE(eventually([&] { return !Master(p104).connected(); }));

  // Change: zero values keep what is stored.
  Json upd = data("PUT", "/api/forwarders/" + f1, R"({"name":"改名","listen_port":0,"default_slave_addr":7})");
  // The zero port left p1 in place, and the protocol, absent from the body, stayed as well.
  EXPECT_EQ(upd["name"], "改名");
  EXPECT_EQ(upd["listen_port"], p1);
  EXPECT_EQ(upd["default_slave_addr"], 7);
  EXPECT_EQ(upd["protocol"], "modbus_tcp");

  // A port held by another program: the start fails and nothing is stored.
  int busy = listenSocket(0);
  ASSERT_GE(busy, 0);
  // Creating on this port succeeds: the occupied port shows up at the start, when the slave tries
  // to listen.
  const std::string f2 = createForwarder(portOf(busy), "被占用");
  r = call("POST", "/api/forwarders/" + f2 + "/start");
  EXPECT_EQ(r["code"], -1);
  // rfind with position 0 tests for a prefix. The rest of the message is compared with the logged
  // error further down, so `r` must not be reassigned before that.
  EXPECT_EQ(r["message"].get<std::string>().rfind("启动失败: ", 0), 0u) << r.dump();
  EXPECT_EQ(listed(f2)["status"], "stopped");
  ::close(busy);

  // Recording begins here, so the iec104 actions and the failed start of f2 are not among the
  // steps.
  app_->Recorder()->Start();
  data("POST", "/api/forwarders/" + f1 + "/start");
  EXPECT_EQ(call("POST", "/api/forwarders/" + f1 + "/start")["message"], "转发器已在运行");
  // The body is not even JSON, yet the answer is about the running state: that check comes before
  // the body is parsed.
  EXPECT_EQ(call("PUT", "/api/forwarders/" + f1, "not json")["message"], "转发器运行中，请先停止再修改");
  EXPECT_EQ(call("DELETE", "/api/forwarders/" + f1)["message"], "转发器运行中，请先停止再删除");
  data("POST", "/api/forwarders/" + f1 + "/interrupt", R"({"enabled":true})");
  data("POST", "/api/forwarders/" + f1 + "/stop");
  // Not running: the switch answers what was asked, the list shows the truth.
  EXPECT_EQ(data("POST", "/api/forwarders/" + f2 + "/interrupt", R"({"enabled":true})")["interrupted"], true);
  data("POST", "/api/forwarders/no-such-id/stop");  // stopping any ID succeeds
  auto steps = app_->Recorder()->Stop();
  std::vector<std::string> got;
  // Type and payload are joined into one string, so a failed comparison prints readable steps in
  // their order.
  for (const auto& s : steps) got.push_back(s.Type + ":" + s.Payload.dump());
  // Eight calls were made and five are recorded. The second start, the change and the delete were
  // refused and leave no step, while the switch on the stopped f2 and the stop of an unknown ID
  // were answered with success and do.
  const std::vector<std::string> want = {
      "start_forwarder:{\"forwarder_id\":\"" + f1 + "\"}",
      "set_forwarder_interrupt:{\"forwarder_id\":\"" + f1 + "\",\"enabled\":true}",
      "stop_forwarder:{\"forwarder_id\":\"" + f1 + "\"}",
      "set_forwarder_interrupt:{\"forwarder_id\":\"" + f2 + "\",\"enabled\":true}",
      "stop_forwarder:{\"forwarder_id\":\"no-such-id\"}",
  };
  EXPECT_EQ(got, want);
  // Stopping f1 cleared its interruption, and f2 never ran, so neither shows one.
  for (const auto& f : data("GET", "/api/forwarders")) EXPECT_EQ(f["interrupted"], false) << f.dump();

  // Stopped again, it restarts without the interruption and can be deleted.
  Json again = data("POST", "/api/forwarders/" + f1 + "/start");
  EXPECT_EQ(again["interrupted"], false);
  EXPECT_EQ(listed(f1)["interrupted"], false);
  data("POST", "/api/forwarders/" + f1 + "/stop");
  EXPECT_TRUE(data("DELETE", "/api/forwarders/" + f1).is_null());
  EXPECT_EQ(call("DELETE", "/api/forwarders/" + f1)["message"], "record not found");
  // The iec104 forwarder and f2 remain.
  EXPECT_EQ(data("GET", "/api/forwarders").size(), 2u);

  auto createdLog = loggedFields("创建转发器");
  ASSERT_EQ(createdLog.size(), 3u);
  EXPECT_EQ(createdLog[0], Json::parse(R"({"id":")" + f1 + R"(","name":"调度主站","port":)" + std::to_string(p1) + "}"));
  auto failedLog = loggedFields("启动转发器监听失败");
  ASSERT_EQ(failedLog.size(), 1u);  // the busy port
  EXPECT_EQ(failedLog[0]["id"], f2);
  EXPECT_EQ("启动失败: " + failedLog[0]["error"].get<std::string>(), r["message"]);
  EXPECT_EQ(loggedFields("切换转发器通讯中断")[0], Json::parse(R"({"id":")" + f1 + R"(","enabled":true})"));
  // One entry, although three deletes of f1 were sent: the one refused while running and the one
  // after the row was gone are not logged as deletions.
  EXPECT_EQ(loggedFields("删除转发器"), std::vector<Json>{Json::parse(R"({"id":")" + f1 + R"("})")});
}

// Makes the database fail in two ways while the App keeps running: first the status update is
// refused, then the whole table is out of reach.
TEST_F(ForwarderAppTest, StatusWriteFailuresUndoTheStartAndListFailuresAreLogged) {
  start();
  const uint16_t port = freePort();
  const std::string fwd = createForwarder(port);
  // A second connection to the App's database file refuses status writes.
  SQLite::Database db((dir_ / "sim.db").string(), SQLite::OPEN_READWRITE);
  // The App uses the same file. With this timeout the second connection waits up to two seconds
  // for a lock instead of failing at once.
  db.setBusyTimeout(2000);
  // The trigger fires for updates that set the status column, and RAISE(ABORT) undoes the
  // statement and hands its text to the caller. That text is what the answer's message is searched
  // for below.
  db.exec("CREATE TRIGGER block_status BEFORE UPDATE OF status ON forwarders "
          "BEGIN SELECT RAISE(ABORT, 'status blocked'); END");

  // The slave had started; it is stopped again and its port freed.
  Json r = call("POST", "/api/forwarders/" + fwd + "/start");
  EXPECT_EQ(r["code"], -1);
  const std::string msg = r["message"];
  EXPECT_EQ(msg.rfind("状态更新失败: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("status blocked"), std::string::npos) << msg;
  EXPECT_EQ(data("GET", "/api/monitor")["overview"]["forwarder_running"], 0);
  EXPECT_TRUE(eventually([&] {
    // Binding the port itself proves that it was released. A failure means it is still held, so
    // the lambda is tried again, and on success the socket is closed so that the test does not
    // keep the port.
    int fd = listenSocket(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }));
  EXPECT_EQ(listed(fwd)["status"], "stopped");
  // A stop writes the status even though the forwarder is not running, so it meets the same
  // trigger.
  EXPECT_EQ(call("POST", "/api/forwarders/" + fwd + "/stop")["message"].get<std::string>().rfind("状态更新失败: ", 0),
            0u);
  // Removed before the next step, so that the missing table is the only cause of the failure that
  // follows.
  db.exec("DROP TRIGGER block_status");

  // With the table renamed the list query fails although the database stays open. The client gets
  // the general message, and the cause goes to the log.
  db.exec("ALTER TABLE forwarders RENAME TO forwarders_away");
  r = call("GET", "/api/forwarders");
  EXPECT_EQ(r["code"], -1);
  EXPECT_EQ(r["message"], "查询失败");
  auto failed = loggedFields("查询转发器列表失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].value("error", "").empty());
}

// Neither the device nor the forwarder is ever started here, so binding, moving, disabling and
// deleting are shown to work on stored data alone.
TEST_F(ForwarderAppTest, MappingsBindMoveDisableAndDelete) {
  start();
  const std::string inv = createDevice("逆变器1", "sg110hx");
  const std::string fwd = createForwarder(freePort());
  const std::string target = "/api/forwarders/" + fwd;

  Json all = data("GET", target + "/all-points?device_uuid=" + inv);
  ASSERT_EQ(all.size(), pointCount("sg110hx"));
  EXPECT_EQ(all[0]["is_mapped"], false);
  // Two 2-register points and a 1-register point, in request order.
  std::map<std::string, std::string> pid;
  // Requests need point IDs, which are generated, so they are looked up by field name.
  for (const auto& p : all) pid[p["point_field"]] = p["point_id"];
  const std::string ids =
      R"({"point_ids":[")" + pid["active_power"] + R"(",")" + pid["reactive_power"] + R"(",")" + pid["grid_freq"] + R"("]})";
  Json b = call("POST", target + "/mappings", ids);
  EXPECT_EQ(b["message"], "绑定成功");
  EXPECT_EQ(b["data"]["added"], 3);
  // Binding the same points again succeeds and adds nothing. The second log entry, with added 0,
  // comes from this call.
  b = call("POST", target + "/mappings", ids);
  EXPECT_EQ(b["message"], "绑定成功");
  EXPECT_EQ(b["data"]["added"], 0);
  EXPECT_EQ(loggedFields("批量绑定 point 到转发器"),
            (std::vector<Json>{Json::parse(R"({"forwarder":")" + fwd + R"(","added":3})"),
                               Json::parse(R"({"forwarder":")" + fwd + R"(","added":0})")}));

  Json maps = data("GET", target + "/mappings");
  ASSERT_EQ(maps.size(), 3u);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const auto& m : maps) ranges.emplace_back(m["target_addr"], m["end_addr"]);
  // Start and end are both inclusive: two registers from 0 give {0,1}, two more give {2,3}, and
  // the single register after them gives {4,4}.
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {2, 3}, {4, 4}}));
  EXPECT_EQ(maps[0]["point_field"], "active_power");
  EXPECT_EQ(maps[2]["point_field"], "grid_freq");

  Json avail = data("GET", target + "/available-points?device_uuid=" + inv);
  EXPECT_EQ(avail.size(), pointCount("sg110hx") - 3);
  for (const auto& p : avail) EXPECT_NE(p["point_id"], pid["grid_freq"]);
  int mapped = 0;
  // Without device_uuid the list is not narrowed to one device. The three points bound above are
  // still the only mapped ones.
  for (const auto& p : data("GET", target + "/all-points")) mapped += p["is_mapped"].get<bool>() ? 1 : 0;
  EXPECT_EQ(mapped, 3);

  // Moving onto another mapping's registers is refused; next to it is fine.
  const std::string first = maps[0]["mapping_id"];
  // The mapping is two registers wide, so at 3 it would cover 3 and 4. That meets the mapping on
  // 2-3 as well as the one on 4, and the message names the one at 2.
  EXPECT_EQ(call("PUT", "/api/mappings/" + first + "/addr", R"({"target_addr":3})")["message"],
            "地址 3 与现有映射（地址 2，占 2 个寄存器）范围重叠");
  EXPECT_TRUE(data("PUT", "/api/mappings/" + first + "/addr", R"({"target_addr":10})").is_null());
  // The list is sorted by address, so after the move the order is 2, 4, 10 and the moved mapping
  // is last.
  EXPECT_EQ(data("GET", target + "/mappings")[2]["target_addr"], 10);

  // A disabled mapping is listed but not published; the values of a stopped
  // forwarder of a device that never ran read 0.
  EXPECT_TRUE(data("PUT", "/api/mappings/" + first + "/enabled", R"({"enabled":false})").is_null());
  EXPECT_EQ(data("GET", target + "/mappings")[2]["enabled"], false);
  Json values = data("GET", target + "/values");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["field"], "reactive_power");
  EXPECT_EQ(values[0]["value"], 0);
  EXPECT_EQ(values[0]["writable"], false);
  EXPECT_EQ(values[0]["unit"], "Var");
  // Switching an unknown mapping succeeds without doing anything, whereas moving an unknown one is
  // refused.
  EXPECT_TRUE(data("PUT", "/api/mappings/no-such/enabled", R"({"enabled":true})").is_null());

  EXPECT_TRUE(data("DELETE", "/api/mappings/" + first).is_null());
  // The second delete finds nothing and still succeeds, so a client may repeat the request.
  EXPECT_TRUE(data("DELETE", "/api/mappings/" + first).is_null());
  EXPECT_EQ(data("GET", target + "/mappings").size(), 2u);
  // The deleted point is free again; binding the whole device fills the rest.
  Json dev = call("POST", target + "/mappings/device-all", R"({"forwarder_id":"ignored","device_uuid":")" + inv + R"("})");
  // Two mappings are still in place, so that many fewer than the model's points are added. The
  // forwarder comes from the path; the forwarder_id in the body has no effect.
  EXPECT_EQ(dev["data"]["added"], pointCount("sg110hx") - 2);
  EXPECT_EQ(data("GET", target + "/available-points?device_uuid=" + inv), Json::array());

  // An ID without a forwarder is not an empty forwarder.
  EXPECT_EQ(call("GET", "/api/forwarders/no-such/mappings")["message"], "转发器不存在");
}

// Table-driven: the cases run against one stopped forwarder and a device that never runs. The
// checks at the end catch a request that was refused but left a change behind.
TEST_F(ForwarderAppTest, BadRequestsAnswerTheirMessages) {
  start();
  const std::string inv = createDevice("逆变器1", "sg110hx");
  const uint16_t port = freePort();
  const std::string fwd = createForwarder(port);
  const std::string f = "/api/forwarders/" + fwd;
  // A real point of a stopped device: the control case with it passes the lookup and fails only at
  // delivery, unlike the case with an unknown point ID.
  std::string pointID = data("GET", f + "/all-points?device_uuid=" + inv)[0]["point_id"];
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    // The message tells which check stopped the request, so the cases also fix the order of
    // checks. A default_slave_addr of 256 is refused as a bad parameter, while 248 is read and
    // then fails the 1-247 range. An empty body sent to an unknown mapping is reported as a bad
    // parameter, not as a missing mapping.
    std::string message;
  } cases[] = {
      {"POST", "/api/forwarders", "", "参数错误"},
      {"POST", "/api/forwarders", "[]", "参数错误"},
      {"POST", "/api/forwarders", R"({"name":"a","listen_port":"5020"})", "参数错误"},
      {"POST", "/api/forwarders", R"({"name":"a","listen_port":5020.5})", "参数错误"},
      {"POST", "/api/forwarders", R"({"name":"a","listen_port":5020,"default_slave_addr":256})", "参数错误"},
      {"POST", "/api/forwarders", R"({"listen_port":5020})", "名称不能为空"},
      {"POST", "/api/forwarders", R"({"name":"a","protocol":"MODBUS_TCP","listen_port":5020})",
       "协议类型无效，支持 modbus_tcp / iec104"},
      {"POST", "/api/forwarders", R"({"name":"a","listen_port":80})", "监听端口无效(允许 502 或 1024-65535)"},
      {"POST", "/api/forwarders", R"({"name":"a","listen_port":-1})", "监听端口无效(允许 502 或 1024-65535)"},
      {"POST", "/api/forwarders", R"({"name":"a","listen_port":)" + std::to_string(port) + "}", "监听端口已被占用"},
      {"POST", "/api/forwarders", R"({"name":"a","listen_port":5020,"default_slave_addr":248})",
       "默认从站地址必须在 1-247 之间"},
      {"PUT", "/api/forwarders/nope", "{}", "转发器不存在"},
      {"PUT", f, "", "参数错误"},
      {"PUT", f, R"({"protocol":"tcp"})", "协议类型无效，支持 modbus_tcp / iec104"},
      {"PUT", f, R"({"listen_port":501})", "监听端口无效(允许 502 或 1024-65535)"},
      {"PUT", f, R"({"default_slave_addr":248})", "默认从站地址必须在 1-247 之间"},
      {"DELETE", "/api/forwarders/nope", "", "record not found"},
      {"POST", "/api/forwarders/nope/start", "", "转发器不存在"},
      {"GET", "/api/forwarders/nope/values", "", "转发器不存在"},
      {"POST", f + "/control", "", "参数错误"},
      {"POST", f + "/control", R"({"value":1})", "参数错误"},
      {"POST", f + "/control", R"({"point_id":"x","value":"1"})", "参数错误"},
      {"POST", f + "/control", R"({"point_id":"nope","value":1})", "点位不存在"},
      {"POST", f + "/control", R"({"point_id":")" + pointID + R"(","value":1})", "下发失败: device not running"},
      {"POST", f + "/interrupt", "", "参数错误"},
      {"POST", f + "/interrupt", R"({"enabled":1})", "参数错误"},
      {"GET", f + "/available-points", "", "device_uuid 不能为空"},
      {"GET", f + "/available-points?device_uuid=", "", "device_uuid 不能为空"},
      {"POST", f + "/mappings", "", "参数错误"},
      {"POST", f + "/mappings", R"({"point_ids":"x"})", "参数错误"},
      {"POST", f + "/mappings", R"({"point_ids":[1]})", "参数错误"},
      {"POST", f + "/mappings", R"({"point_ids":[]})", "请至少选择一个 point"},
      {"POST", f + "/mappings", "{}", "请至少选择一个 point"},
      {"POST", "/api/forwarders/nope/mappings", R"({"point_ids":["x"]})", "转发器不存在"},
      {"POST", f + "/mappings/device-all", "", "参数错误"},
      {"POST", f + "/mappings/device-all", "{}", "device_uuid 不能为空"},
      {"POST", f + "/mappings/device-all", R"({"device_uuid":"nope"})", "该设备尚未生成 point，请检查型号配置"},
      {"POST", "/api/forwarders/nope/mappings/device-all", R"({"device_uuid":")" + inv + R"("})", "转发器不存在"},
      {"PUT", "/api/mappings/nope/addr", "", "参数错误"},
      {"PUT", "/api/mappings/nope/addr", R"({"target_addr":1.5})", "参数错误"},
      {"PUT", "/api/mappings/nope/addr", R"({"target_addr":1})", "映射不存在"},
      {"PUT", "/api/mappings/nope/enabled", "", "参数错误"},
      {"PUT", "/api/mappings/nope/enabled", R"({"enabled":"no"})", "参数错误"},
  };
  for (const auto& tc : cases) expectRefused(tc.method, tc.target, tc.body, tc.message);
  // Nothing changed.
  Json list = data("GET", "/api/forwarders");
  // Still the one forwarder from the setup, with its port and default address as they were.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["listen_port"], port);
  EXPECT_EQ(list[0]["default_slave_addr"], 1);
  EXPECT_EQ(data("GET", f + "/mappings"), Json::array());
}

}  // namespace

namespace {

using namespace telvaro::testing;

// The iec104 counterpart of the register mapping: points become information objects, which have a
// number, a type, a group and a deadband instead of a register range.
TEST_F(ForwarderAppTest, Iec104MappingsListObjectsWithTypeAndGroup) {
  start();
  const std::string inv = createDevice("逆变器1", "sg110hx");
  Json f = data("POST", "/api/forwarders",
                R"({"name":"调度104","protocol":"iec104","listen_port":)" + std::to_string(freePort()) + "}");
  const std::string target = "/api/forwarders/" + f["id"].get<std::string>();
  Json dev = call("POST", target + "/mappings/device-all", R"({"device_uuid":")" + inv + R"("})");
  EXPECT_EQ(dev["data"]["added"], pointCount("sg110hx"));
  Json maps = data("GET", target + "/mappings");
  ASSERT_EQ(maps.size(), pointCount("sg110hx"));
  std::string powerMapping;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Json& m = maps[i];
    // Each point takes one object address whatever its width in registers. Index 0 must have IOA
    // 1, index 1 IOA 2, and so on.
    EXPECT_EQ(m["ioa"], i + 1) << "consecutive IOAs from 1";
    EXPECT_EQ(m["end_addr"], m["target_addr"]);
    EXPECT_EQ(m["quantity"], 1);
    // With nothing configured the type follows the category: 1 (single-point information) for
    // signals, 13 (short floating-point measured value) for the rest.
    EXPECT_EQ(m["effective_type"], m["category"] == "signal" ? 1 : 13) << m["point_field"];
    EXPECT_EQ(m["iec_group"], 0);
    // Remembers the mapping of total_energy, a counter, for which type 15 (integrated totals) is
    // set next.
    if (m["point_field"] == "total_energy") powerMapping = m["mapping_id"];
  }
  ASSERT_FALSE(powerMapping.empty());
  EXPECT_TRUE(data("PUT", "/api/mappings/" + powerMapping + "/iec104", R"({"asdu_type":15,"iec_group":2,"deadband":1.5})")
                  .is_null());
  // The update answers with null, so the list is read again to see what was stored. The configured
  // type now replaces the one derived from the category.
  for (const auto& m : data("GET", target + "/mappings")) {
    if (m["mapping_id"] != powerMapping) continue;
    EXPECT_EQ(m["effective_type"], 15);
    EXPECT_EQ(m["asdu_type"], 15);
    EXPECT_EQ(m["iec_group"], 2);
    EXPECT_EQ(m["deadband"], 1.5);
  }
  // The first three bodies break one rule each and keep the other values valid, so a message can
  // be traced to its rule. 17 lies just past the highest group, and -1 just below the deadband's
  // range.
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"asdu_type":36,"iec_group":0,"deadband":0})", "ASDU 类型无效(允许 1、3、11、13、15)"},
      {R"({"asdu_type":13,"iec_group":17,"deadband":0})", "召唤组必须在 0-16 之间"},
      {R"({"asdu_type":13,"iec_group":0,"deadband":-1})", "死区必须在 0-100% 之间"},
      {R"({"asdu_type":"x"})", "参数错误"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("PUT", "/api/mappings/" + powerMapping + "/iec104", c.body)["message"], c.message) << c.body;
  // The type is a valid one here, so the missing mapping is what gets reported.
  EXPECT_EQ(call("PUT", "/api/mappings/no-such/iec104", R"({"asdu_type":13})")["message"], "映射不存在");
}

}  // namespace

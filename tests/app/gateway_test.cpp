// Forwarders as plant gateways: several devices behind one port under their
// own unit IDs, RTU frames through TCP, and injected link faults set over
// HTTP, recorded and played back; libmodbus as the master.
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <modbus.h>

#include <gtest/gtest.h>

#include "forwarder/modbus/codec.h"
#include "forwarder/modbus/rtu.h"
#include "player/actions.h"
#include "recorder/recorder.h"
#include "fixture.h"
#include "forwarder/modbus_master.h"
#include "pointtable/registry.h"

namespace {

using namespace telvaro::testing;

class GatewayAppTest : public LoggedAppTest {
 protected:
  // A stored inverter on a scenario without smoothing and noise.
  std::string inverter(const std::string& name) {
    if (scenario_.empty()) {
      scenario_ = data("POST", "/api/scenarios",
                       R"({"name":"稳定满发","dev_type":"inverter","params":{"smoothing":1,"noise":0}})")
                      .value("id", "");
    }
    return data("POST", "/api/devices",
                R"({"name":")" + name + R"(","model_id":"sg110hx","station_id":"station_default","scenario_id":")" +
                    scenario_ + R"("})")
        .value("uuid", "");
  }
  std::string gateway(uint16_t port, const std::string& extra = "") {
    return data("POST", "/api/forwarders",
                R"({"name":"通讯管理机","unit_mode":"per_device","listen_port":)" + std::to_string(port) + extra + "}")
        .value("id", "");
  }
  // field -> mapping, of one device in the forwarder's mapping list.
  std::map<std::string, Json> mappingsOf(const std::string& fwd, const std::string& dev) {
    std::map<std::string, Json> out;
    for (const auto& m : data("GET", "/api/forwarders/" + fwd + "/mappings"))
      if (m["device_uuid"] == dev) out[m["point_field"]] = m;
    return out;
  }
  // The cached value of a device's field, or -1.
  double value(const std::string& dev, const std::string& field) {
    Json v = deviceValues();
    if (!v.contains(dev) || !v[dev].contains(field)) return -1;
    return v[dev][field]["value"].get<double>();
  }
  std::string scenario_;
};

const telvaro::model::PointDefinition& activeSetDef() {
  static const auto reg = telvaro::pointtable::LoadBuiltin().value();
  static const auto model = reg->GetModel("sg110hx");
  return *model->FindPoint("active_set");
}

TEST_F(GatewayAppTest, DevicesBehindOneGatewayAnswerUnderTheirOwnUnits) {
  start();
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  const uint16_t port = freePort();
  const std::string fwd = gateway(port);
  Json created;
  for (const auto& f : data("GET", "/api/forwarders"))
    if (f["id"] == fwd) created = f;
  EXPECT_EQ(created["unit_mode"], "per_device");
  EXPECT_EQ(created["unbound_no_answer"], false);
  EXPECT_EQ(created["rtu_baud"], 9600);

  std::vector<std::string> inv;
  for (int i = 1; i <= 3; ++i) {
    inv.push_back(inverter("逆变器" + std::to_string(i)));
    data("POST", "/api/forwarders/" + fwd + "/mappings/device-all", R"({"device_uuid":")" + inv.back() + R"("})");
    data("POST", "/api/devices/" + inv.back() + "/start");
  }
  // Each device under the next free unit, laid out from register 0 of it.
  std::map<std::string, Json> maps[3];
  for (int i = 0; i < 3; ++i) {
    maps[i] = mappingsOf(fwd, inv[i]);
    ASSERT_FALSE(maps[i].empty());
    int64_t lowest = 1 << 20;
    for (const auto& [field, m] : maps[i]) {
      EXPECT_EQ(m["unit"], i + 1) << field;
      lowest = std::min<int64_t>(lowest, m["target_addr"].get<int64_t>());
    }
    EXPECT_EQ(lowest, 0) << "device " << i;
  }
  // The third device moves to unit 7; a taken unit is refused.
  const std::string unitPath = "/api/forwarders/" + fwd + "/devices/";
  expectRefused("PUT", unitPath + inv[2] + "/unit", R"({"unit":1})", "单元地址 1 已被设备 逆变器1 使用");
  expectRefused("PUT", unitPath + inv[2] + "/unit", R"({"unit":248})", "单元地址必须在 1-247 之间");
  expectRefused("PUT", unitPath + "nope/unit", R"({"unit":9})", "该设备未绑定到此转发器");
  EXPECT_EQ(data("PUT", unitPath + inv[2] + "/unit", R"({"unit":7})")["unit"], 7);
  for (const auto& [field, m] : mappingsOf(fwd, inv[2])) EXPECT_EQ(m["unit"], 7) << field;
  const int units[3] = {1, 2, 7};

  ASSERT_EQ(data("POST", "/api/forwarders/" + fwd + "/start")["status"], "running");
  Master master(port);
  ASSERT_TRUE(master.connected());
  // A different limit through each unit's own active_set register reaches
  // its own device only.
  const int limitAddr = maps[0]["active_set"]["target_addr"];
  ASSERT_TRUE(eventually([&] { return value(inv[2], "active_power") > 25000; })) << value(inv[2], "active_power");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(maps[i]["active_set"]["target_addr"], limitAddr) << "the same layout in every unit";
    master.setUnit(units[i]);
    auto regs = telvaro::forwarder::modbus::Encode(5000.0 * (i + 1), activeSetDef());
    ASSERT_EQ(master.writeMany(limitAddr, *regs), 0) << modbus_strerror(errno);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(eventually([&] { return value(inv[i], "active_power") == 5000.0 * (i + 1); }))
        << i << ": " << value(inv[i], "active_power");
    // The system registers answer in every unit.
    master.setUnit(units[i]);
    auto sys = master.read(65520, 3);
    ASSERT_EQ(sys.err, 0) << units[i];
    EXPECT_EQ(sys.regs[0], 12);
    EXPECT_EQ(sys.regs[2], 100);
  }

  // A unit without a device: 0B.
  for (int unit : {3, 247}) {
    master.setUnit(unit);
    EXPECT_EQ(master.read(0, 1).err, EMBXGTAR) << unit;
  }
  // An interrupted device: 0B, its neighbours go on answering.
  data("POST", "/api/devices/" + inv[1] + "/interrupt", R"({"enabled":true})");
  master.setUnit(2);
  EXPECT_EQ(master.read(limitAddr, 2).err, EMBXGTAR);
  EXPECT_EQ(master.writeMany(limitAddr, {1, 0}), EMBXGTAR);
  master.setUnit(1);
  EXPECT_EQ(master.read(limitAddr, 2).err, 0);
  master.setUnit(7);
  EXPECT_EQ(master.read(limitAddr, 2).err, 0);
  // FC3 with quantity 0 and 126: exception 03 (sent raw: libmodbus refuses to).
  for (std::uint8_t qty : {0, 126}) {
    const std::uint8_t req[] = {1, 0x03, 0, 0, 0, qty};
    ASSERT_GT(modbus_send_raw_request(master.ctx(), req, sizeof req), 0);
    std::uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    ASSERT_EQ(modbus_receive_confirmation(master.ctx(), rsp), 9) << int(qty);
    EXPECT_EQ(rsp[7], 0x83) << int(qty);
    EXPECT_EQ(rsp[8], 0x03) << int(qty);
  }
  EXPECT_EQ(master.read(limitAddr, 2).err, 0) << "the connection stays open";
}

// The mapping list pages like the device list: without parameters the same
// array as before; pages of a gateway run by unit, then address, and cover
// every mapping once; q matches a part of a device name, point name or field
// literally; bad paging values are refused with the device list's message.
TEST_F(GatewayAppTest, MappingListPagesAndFilters) {
  start();
  const std::string fwd = gateway(freePort());
  const std::string base = "/api/forwarders/" + fwd + "/mappings";
  std::vector<std::string> inv;
  for (const char* name : {"甲_1", "乙%2", "丙3"}) {
    inv.push_back(inverter(name));
    data("POST", base + "/device-all", R"({"device_uuid":")" + inv.back() + R"("})");
  }
  const Json all = data("GET", base);
  ASSERT_TRUE(all.is_array());
  const int64_t n = static_cast<int64_t>(all.size()) / 3;  // points per inverter
  ASSERT_GT(n, 10);
  ASSERT_EQ(static_cast<int64_t>(all.size()), 3 * n);

  // Pages of 7 cover every mapping once: in a gateway unit by unit with
  // addresses rising in a unit, in a single slave by address.
  const auto walk = [&](const std::string& path, bool byUnit) {
    SCOPED_TRACE(path);
    std::set<std::string> seen;
    int64_t lastUnit = 0, lastAddr = -1;
    for (int64_t page = 1;; ++page) {
      const Json p = data("GET", path + "?page=" + std::to_string(page) + "&page_size=7");
      EXPECT_EQ(p["total"], 3 * n);
      EXPECT_EQ(p["page"], page);
      EXPECT_EQ(p["page_size"], 7);
      if (p["items"].empty() || page > 3 * n) break;
      for (const auto& m : p["items"]) {
        const int64_t unit = byUnit ? m["unit"].get<int64_t>() : 0, addr = m["target_addr"];
        EXPECT_TRUE(unit > lastUnit || (unit == lastUnit && addr > lastAddr)) << m.dump();
        EXPECT_EQ(m["end_addr"].get<int64_t>(), addr + m["quantity"].get<int64_t>() - 1);
        lastUnit = unit;
        lastAddr = addr;
        EXPECT_TRUE(seen.insert(m["mapping_id"]).second) << m.dump();
      }
    }
    EXPECT_EQ(static_cast<int64_t>(seen.size()), 3 * n);
    return lastUnit;
  };
  EXPECT_EQ(walk(base, true), 3);
  const std::string single =
      data("POST", "/api/forwarders", R"({"name":"单从站","listen_port":)" + std::to_string(freePort()) + "}")["id"];
  for (const auto& dev : inv)
    data("POST", "/api/forwarders/" + single + "/mappings/device-all", R"({"device_uuid":")" + dev + R"("})");
  walk("/api/forwarders/" + single + "/mappings", false);

  // Filters, with and without paging.
  const auto devicesOf = [](const Json& items) {
    std::set<std::string> out;
    for (const auto& m : items) out.insert(m["device_name"]);
    return out;
  };
  EXPECT_EQ(devicesOf(data("GET", base + "?q=%E4%B9%99")), (std::set<std::string>{"乙%2"}));  // 乙
  EXPECT_EQ(data("GET", base + "?q=%E4%B9%99").size(), static_cast<size_t>(n));
  EXPECT_EQ(devicesOf(data("GET", base + "?q=%252")), (std::set<std::string>{"乙%2"}));  // a literal %
  EXPECT_EQ(devicesOf(data("GET", base + "?q=_1")), (std::set<std::string>{"甲_1"}));  // a literal _
  const Json byField = data("GET", base + "?q=active_set&page=1&page_size=2");
  EXPECT_EQ(byField["total"], 9);  // active_set, active_set_pct and reactive_set of each
  EXPECT_EQ(byField["items"].size(), 2u);
  EXPECT_EQ(byField["items"][0]["point_field"], "active_set_pct");
  EXPECT_EQ(data("GET", base + "?q=nothing_like_this&page=1")["total"], 0);

  for (const char* bad : {"page=0", "page=-1", "page=x", "page_size=0", "page_size=1001", "page=1.5", "page="})
    expectRefused("GET", base + "?" + bad, "", "分页参数错误: page 从 1 开始, page_size 为 1 到 1000");
}

TEST_F(GatewayAppTest, UnboundUnitsMayGetNoAnswerAndRtuFramesPassThroughTcp) {
  start();
  const uint16_t port = freePort();
  const std::string fwd = data("POST", "/api/forwarders",
                               R"({"name":"串口服务器","protocol":"modbus_rtu_tcp","unit_mode":"per_device",)"
                               R"("unbound_no_answer":true,"rtu_baud":19200,"listen_port":)" +
                                   std::to_string(port) + "}")
                              .value("id", "");
  ASSERT_FALSE(fwd.empty());
  const std::string dev = inverter("逆变器1");
  data("POST", "/api/forwarders/" + fwd + "/mappings/device-all", R"({"device_uuid":")" + dev + R"("})");
  expectRefused("PUT", "/api/forwarders/" + fwd, R"({"rtu_baud":300})", "波特率必须在 1200-115200 之间");
  expectRefused("PUT", "/api/forwarders/" + fwd, R"({"unit_mode":"gateway"})", "单元模式无效，支持 single / per_device");
  ASSERT_EQ(data("POST", "/api/forwarders/" + fwd + "/start")["status"], "running");

  // libmodbus speaks RTU only on serial lines: the frames go raw over TCP.
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  auto rtu = [](const std::vector<std::uint8_t>& f) {
    std::vector<std::uint8_t> out;
    telvaro::forwarder::modbus::AppendRtuFrame(out, f[0], std::span(f).subspan(1));
    return out;
  };
  std::vector<std::uint8_t> got;
  c.Send(rtu({1, 0x03, 0xFF, 0xF2, 0, 1}));  // unit 1: the clock speed register
  ASSERT_TRUE(c.Read(7, &got));
  EXPECT_EQ(got, rtu({1, 0x03, 2, 0, 100}));
  c.Send(rtu({2, 0x03, 0xFF, 0xF2, 0, 1}));  // unbound: silence
  EXPECT_TRUE(c.Silent());
  c.Send(rtu({1, 0x03, 0xFF, 0xF2, 0, 1}));
  ASSERT_TRUE(c.Read(7, &got));
  EXPECT_EQ(got, rtu({1, 0x03, 2, 0, 100}));
}

TEST_F(GatewayAppTest, LinkFaultsAreSetCheckedRecordedAndPlayedBack) {
  start();
  const uint16_t port = freePort();
  const std::string fwd = gateway(port);
  const std::string path = "/api/forwarders/" + fwd + "/faults";
  struct Case {
    std::string body, message;
  } bad[] = {
      {"[]", "参数错误"},
      {R"({"forwarder":{"delay_ms":-1}})", "应答延迟(毫秒)必须在 0-60000 之间"},
      {R"({"forwarder":{"jitter_ms":60001}})", "随机抖动(毫秒)必须在 0-60000 之间"},
      {R"({"forwarder":{"delay_ms":1.5}})", "应答延迟(毫秒)必须是整数"},
      {R"({"forwarder":{"delay_ms":1e308}})", "应答延迟(毫秒)必须在 0-60000 之间"},
      {R"({"forwarder":{"close_after":1e19}})", "断开前请求数必须在 0-1000000 之间"},
      {R"({"forwarder":{"no_answer_pct":101}})", "无应答概率必须在 0-100 之间"},
      {R"({"forwarder":{"busy_pct":"5"}})", "链路故障参数格式错误: busy_pct"},
      {R"({"forwarder":{"corrupt_pct":-0.5}})", "应答损坏概率必须在 0-100 之间"},
      {R"({"forwarder":{"close_after":1000001}})", "断开前请求数必须在 0-1000000 之间"},
      {R"({"seed":-3})", "随机种子必须是非负整数"},
      {R"({"units":[{"unit":0}]})", "单元地址必须在 1-247 之间"},
      {R"({"units":[{"unit":5},{"unit":5}]})", "单元地址重复: 5"},
      {R"({"units":[{"unit":5,"busy_pct":200}]})", "单元 5: 忙应答(异常 06)概率必须在 0-100 之间"},
      {R"({"units":{}})", "链路故障参数格式错误: units"},
  };
  for (const auto& b : bad) expectRefused("PUT", path, b.body, b.message);
  expectRefused("PUT", "/api/forwarders/nope/faults", "{}", "转发器不存在");
  expectRefused("GET", "/api/forwarders/nope/mappings", "", "转发器不存在");
  EXPECT_EQ(data("GET", path)["forwarder"]["busy_pct"], 0);

  // Set while stopped: stored, and in force once started.
  app_->Recorder()->Start();
  const std::string busy = R"({"seed":9,"forwarder":{"busy_pct":100},"units":[{"unit":3,"delay_ms":20}]})";
  Json set = data("PUT", path, busy);
  auto steps = app_->Recorder()->Stop();
  EXPECT_EQ(set["seed"], 9);
  EXPECT_EQ(set["forwarder"]["busy_pct"], 100);
  EXPECT_EQ(set["units"][0]["unit"], 3);
  EXPECT_EQ(set["units"][0]["delay_ms"], 20);
  EXPECT_EQ(data("GET", path), set);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Type, "set_forwarder_faults");
  EXPECT_EQ(steps[0].Payload["forwarder_id"], fwd);
  EXPECT_EQ(steps[0].Payload["faults"], set);
  EXPECT_EQ(loggedFields("设置转发器链路故障").size(), 1u);

  ASSERT_EQ(data("POST", "/api/forwarders/" + fwd + "/start")["status"], "running");
  Master master(port, 3);
  ASSERT_TRUE(master.connected());
  // Unit 3's own profile has no busy rate; every other unit is busy.
  EXPECT_EQ(master.read(65520, 1).err, EMBXGTAR) << "unit 3 is unbound: its own answer";
  master.setUnit(4);
  EXPECT_EQ(master.read(65520, 1).err, EMBXSBUSY);

  // Changed while running, through the recorded step played back.
  const auto clear = telvaro::model::Step{0, "set_forwarder_faults",
                                          Json::parse(R"({"forwarder_id":")" + fwd + R"(","faults":{}})")};
  ASSERT_TRUE(app_->ScriptActions()->Apply(clear).ok());
  EXPECT_EQ(master.read(65520, 1).err, EMBXGTAR);
  EXPECT_EQ(data("GET", path)["forwarder"]["busy_pct"], 0);
  ASSERT_TRUE(app_->ScriptActions()->Apply(steps[0]).ok());
  EXPECT_EQ(master.read(65520, 1).err, EMBXSBUSY);
  auto st = app_->ScriptActions()->Apply(
      telvaro::model::Step{0, "set_forwarder_faults", Json::parse(R"({"forwarder_id":"nope","faults":{}})")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "转发器不存在: nope");
  st = app_->ScriptActions()->Apply(telvaro::model::Step{
      0, "set_forwarder_faults",
      Json::parse(R"({"forwarder_id":")" + fwd + R"(","faults":{"forwarder":{"busy_pct":-1}}})")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "忙应答(异常 06)概率必须在 0-100 之间");

  // The bundle carries them.
  Json bundle = data("POST", "/api/config/export");
  bool carried = false;
  for (const auto& f : bundle["forwarders"])
    if (f["id"] == fwd) carried = f["link_faults"].get<std::string>().find("\"busy_pct\":100") != std::string::npos;
  EXPECT_TRUE(carried) << bundle["forwarders"].dump();

  // An import checks the faults it carries as the endpoint does and stores
  // nothing of a bundle with a bad one.
  const auto importWith = [&](const std::string& faults) {
    Json b = bundle;
    for (auto& f : b["forwarders"])
      if (f["id"] == fwd) f["link_faults"] = faults;
    Json req = Json::object();
    req["bundle"] = b;
    return call("POST", "/api/config/import", req.dump());
  };
  for (const auto& [faults, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"forwarder":{"no_answer_pct":150}})", "无应答概率必须在 0-100 之间"},
           {R"({"units":[{"unit":300}]})", "单元地址必须在 1-247 之间"},
           {R"({"units":[{"unit":2,"delay_ms":60001}]})", "单元 2: 应答延迟(毫秒)必须在 0-60000 之间"},
           {R"({"seed":-1})", "随机种子必须是非负整数"},
           {"{busy", ""}}) {
    SCOPED_TRACE(faults);
    Json r = importWith(faults);
    EXPECT_EQ(r["code"], -1);
    const std::string prefix = "导入失败: 配置包校验失败: 转发器 通讯管理机 的链路故障: ";
    const std::string got = r.value("message", "");
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
    if (!message.empty()) {
      EXPECT_EQ(got, prefix + message);
    }
  }
  EXPECT_EQ(data("GET", path)["forwarder"]["busy_pct"], 100);  // the stored setting is untouched
  EXPECT_EQ(importWith(R"({"forwarder":{"busy_pct":12.5}})")["code"], 0);
  EXPECT_EQ(data("GET", path)["forwarder"]["busy_pct"], 12.5);
}

// The register layout over HTTP: set on create and change (checked), shown
// in the forwarder and in its mapping list (where a master reads each
// point), carried by the bundle; a native gateway answers its units at the
// inverter's documented addresses, input registers by function 04.
TEST_F(GatewayAppTest, NativeLayoutServesTheMakersMap) {
  start();
  data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  const uint16_t port = freePort();
  const std::string fwd = gateway(port, R"(,"register_layout":"native")");
  const std::string inv = inverter("逆变器N");
  data("POST", "/api/forwarders/" + fwd + "/mappings/device-all", R"({"device_uuid":")" + inv + R"("})");
  Json created;
  for (const auto& f : data("GET", "/api/forwarders"))
    if (f["id"] == fwd) created = f;
  EXPECT_EQ(created["register_layout"], "native");
  expectRefused("PUT", "/api/forwarders/" + fwd, R"({"register_layout":"sparse"})", "寄存器布局无效，支持 packed / native");
  expectRefused("POST", "/api/forwarders", R"({"name":"x","listen_port":15555,"register_layout":"sparse"})",
                "寄存器布局无效，支持 packed / native");

  // Each mapping says where a master reads it.
  const auto maps = mappingsOf(fwd, inv);
  EXPECT_EQ(maps.at("active_power")["served_addr"], 5030);
  EXPECT_EQ(maps.at("active_power")["register"], "input");
  EXPECT_EQ(maps.at("remote_ctrl")["served_addr"], 5137);
  EXPECT_EQ(maps.at("remote_ctrl")["register"], "holding");
  EXPECT_NE(maps.at("active_power")["target_addr"], 5030) << "the binding's own address is kept";

  data("POST", "/api/devices/" + inv + "/start");
  ASSERT_EQ(data("POST", "/api/forwarders/" + fwd + "/start")["status"], "running");
  ASSERT_TRUE(eventually([&] { return value(inv, "active_power") > 25000; }));
  Master master(port);
  ASSERT_TRUE(master.connected());
  std::uint16_t regs[2];
  ASSERT_EQ(modbus_read_input_registers(master.ctx(), 4999, 2, regs), 2) << modbus_strerror(errno);
  EXPECT_EQ(regs[1], 1100) << "rated power 110 kW at 0.1 kW";
  ASSERT_EQ(modbus_read_input_registers(master.ctx(), 5030, 2, regs), 2);
  const double served = static_cast<std::int32_t>(std::uint32_t{regs[1]} << 16 | regs[0]);
  EXPECT_NEAR(served, value(inv, "active_power"), 20000);
  EXPECT_EQ(master.read(5030, 2).err, EMBXILADD) << "a measurement is no holding register";
  EXPECT_EQ(master.read(65520, 1).regs, (std::vector<std::uint16_t>{12}));

  // The bundle carries the layout; an import of another value is refused.
  Json bundle = data("POST", "/api/config/export");
  Json* exported = nullptr;
  for (auto& f : bundle["forwarders"])
    if (f["id"] == fwd) exported = &f;
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ((*exported)["register_layout"], "native");
  (*exported)["register_layout"] = "sparse";
  Json req = Json::object();
  req["bundle"] = bundle;
  Json r = call("POST", "/api/config/import", req.dump());
  EXPECT_EQ(r["code"], -1);
  EXPECT_EQ(r.value("message", ""), "导入失败: 配置包校验失败: 转发器 通讯管理机 的寄存器布局无效，支持 packed / native");
}

}  // namespace

// Where a Modbus forwarder serves its points: the "native" layout (each
// device at its point table's own addresses, input registers by function
// 04) in a single slave and in a gateway, its refusal of devices whose
// registers overlap, and reads of one connection that follow the device's
// values while it polls the same range.
#include <gmock/gmock.h>

#include "forwarder/fixture.h"

namespace telvaro::forwarder::testing {
namespace {

// uint32 / int32 "CDAB": the low word first.
std::vector<std::uint16_t> Cdab(std::uint32_t v) {
  return {static_cast<std::uint16_t>(v & 0xFFFF), static_cast<std::uint16_t>(v >> 16)};
}

class LayoutTest : public ForwarderTest {
 protected:
  void SetUp() override {
    ForwarderTest::SetUp();
    if (HasFatalFailure()) return;
    AddDevice("inv", "sg110hx");
    AddDevice("inv2", "sg110hx");
    AddDevice("met", "adw300");
    // Values as a tick would leave them (the devices do not run).
    cache_.Set("inv", cache::ValueMap{{"device_type", 0x2C0}, {"rated_power", 110}, {"active_power", 100000},
                                      {"remote_ctrl", 1}, {"active_set", 110000}});
    cache_.Set("inv2", cache::ValueMap{{"device_type", 0x2C0}, {"rated_power", 110}, {"active_power", 54321}});
    cache_.Set("met", cache::ValueMap{{"ua", 230}});
  }
  // A stored forwarder in the native layout with every point of `devs`.
  model::Forwarder Native(const std::string& id, int64_t port, bool gateway, std::vector<std::string> devs) {
    model::Forwarder f;
    f.ID = id;
    f.Name = "原厂" + id;
    f.Protocol = "modbus_tcp";
    f.ListenPort = port;
    f.DefaultSlaveAddr = 1;
    f.Params.Modbus.RegisterLayout = model::kLayoutNative;
    if (gateway) f.Params.Modbus.UnitMode = model::kUnitModePerDevice;
    EXPECT_TRUE(stores_->forwarding.CreateForwarder(f).ok());
    for (const auto& d : devs) EXPECT_TRUE(stores_->forwarding.AddDeviceAllPoints(id, d).ok());
    return f;
  }
};

// The inverter's measurements are its input registers at the addresses of
// its maker's map (address = documented number - 1); its settings are
// holding registers; the system registers stay where they always are.
TEST_F(LayoutTest, NativeSingleSlaveAnswersAtThePointTablesAddresses) {
  const auto f = Native("N1", 15030, false, {"inv", "met"});
  const std::uint16_t port = StartOnFreePort(f);
  Master m(port);
  ASSERT_TRUE(m.connected());
  struct Case {
    const char* what;
    bool input;
    int addr, n;
    std::vector<std::uint16_t> want;  // empty: exception
    int err = 0;
  };
  const auto power = Cdab(100000);
  const Case cases[] = {
      {"device type and rated power (×0.1) by 04", true, 4999, 2, {0x2C0, 1100}},
      {"active power int32 CDAB by 04", true, 5030, 2, power},
      {"the remote control setting by 03", false, 5137, 1, {1}},
      {"the power limit uint32 CDAB by 03", false, 5076, 2, Cdab(110000)},
      {"the meter's voltage (×0.1) at its own address by 03", false, 0x14, 1, {2300}},
      {"the system registers", false, 65520, 3, {14, 5, 250}},
      {"a measurement is no holding register", false, 5030, 2, {}, EMBXILADD},
      {"a setting is no input register", true, 5137, 1, {}, EMBXILADD},
      {"below the map", true, 0, 1, {}, EMBXILADD},
  };
  for (const Case& c : cases) {
    auto r = c.input ? m.inputs(c.addr, c.n) : m.read(c.addr, c.n);
    if (c.want.empty()) {
      EXPECT_EQ(r.err, c.err) << c.what;
    } else {
      EXPECT_EQ(r.err, 0) << c.what << ": " << modbus_strerror(r.err);
      EXPECT_EQ(r.regs, c.want) << c.what;
    }
  }
  // Writes go to the holding registers at their native address.
  ASSERT_EQ(m.writeMany(5076, Cdab(5000)), 0);
  auto writes = LogLines("收到控制写入");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["dev"], "inv");
  EXPECT_EQ(writes[0]["field"], "active_set");
  EXPECT_EQ(writes[0]["value"], 5000);
  EXPECT_EQ(m.writeOne(5030, 1), EMBXILADD) << "no holding register there";
  EXPECT_EQ(m.writeOne(65520, 1), EMBXILVAL) << "the system registers stay read-only";

  // A disabled mapping leaves its point out, natively too.
  ASSERT_TRUE(mgr_->Stop("N1").ok());
  auto pts = stores_->forwarding.ListAllPointsWithForwarderStatus("N1", "inv");
  for (const auto& p : *pts)
    if (p.PointField == "active_power") ASSERT_TRUE(stores_->forwarding.UpdateMappingEnabled(p.MappingID, false).ok());
  Master again(StartOnFreePort(f));
  EXPECT_EQ(again.inputs(5030, 2).err, EMBXILADD);
  EXPECT_EQ(again.inputs(4999, 2).err, 0);
}

// In a gateway every unit answers its own device's map; an interrupted
// device answers 0B; an unbound unit 0B.
TEST_F(LayoutTest, NativeGatewayUnitsAnswerTheirOwnDevice) {
  const auto f = Native("G1", 15031, true, {"inv", "inv2"});
  Master m(StartOnFreePort(f));
  ASSERT_TRUE(m.connected());
  m.setUnit(1);
  EXPECT_EQ(m.inputs(5030, 2).regs, Cdab(100000));
  m.setUnit(2);
  EXPECT_EQ(m.inputs(5030, 2).regs, Cdab(54321));
  EXPECT_EQ(m.read(65520, 1).regs, (std::vector<std::uint16_t>{14}));
  cache_.SetInterrupted(cache_.Ref("inv2"), true);
  EXPECT_EQ(m.inputs(5030, 2).err, EMBXGTAR);
  cache_.SetInterrupted(cache_.Ref("inv2"), false);
  EXPECT_EQ(m.inputs(5030, 2).err, 0);
  m.setUnit(3);
  EXPECT_EQ(m.inputs(5030, 2).err, EMBXGTAR);
}

// One slave cannot serve two devices whose registers overlap in the same
// table; devices whose maps do not overlap share it.
TEST_F(LayoutTest, NativeSingleSlaveRefusesOverlappingDevices) {
  auto f = Native("N2", 15032, false, {"inv", "inv2"});
  f.ListenPort = 0;
  auto st = mgr_->Start(f);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("原生地址布局下设备 "));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("inv2"));
  EXPECT_THAT(st.error().message(), ::testing::EndsWith("的寄存器地址重叠(输入寄存器 4999)"));
  EXPECT_FALSE(mgr_->IsRunning("N2"));
  // From the console: "启动失败: " before it, the forwarder stored as stopped.
  auto console = fwdOps_->Start("N2", ops::Origin::kConsole);
  ASSERT_FALSE(console.ok());
  EXPECT_THAT(console.error().message(), ::testing::StartsWith("启动失败: 原生地址布局下设备 "));
  EXPECT_EQ((*stores_->forwarding.GetForwarder("N2"))->Status, model::RunStatus::kStopped);
}

// A master polling the same range on one connection gets each new tick's
// values, and an interruption at once, although its answer is kept between
// polls.
TEST_F(LayoutTest, RepeatedReadsFollowTheDevice) {
  auto f = AddForwarder("P1", 15033);
  ASSERT_TRUE(stores_->forwarding.AddDeviceAllPoints("P1", "inv").ok());
  Master m(StartOnFreePort(f));
  ASSERT_TRUE(m.connected());
  auto mapped = stores_->forwarding.ListMappedPointsByForwarder("P1");
  int powerAt = -1;
  for (const auto& p : *mapped)
    if (p.PointField == "active_power") powerAt = static_cast<int>(p.TargetAddr);
  ASSERT_GE(powerAt, 0);
  ASSERT_LT(powerAt + 2, 30);
  const auto window = [&] { return m.read(0, 30); };
  const auto first = window();
  ASSERT_EQ(first.err, 0);
  EXPECT_EQ(std::vector(first.regs.begin() + powerAt, first.regs.begin() + powerAt + 2), Cdab(100000));
  EXPECT_EQ(window().regs, first.regs) << "nothing moved";
  cache_.Set("inv", cache::ValueMap{{"active_power", 77777}});
  auto next = window();
  EXPECT_EQ(std::vector(next.regs.begin() + powerAt, next.regs.begin() + powerAt + 2), Cdab(77777));
  cache_.SetInterrupted(cache_.Ref("inv"), true);
  EXPECT_EQ(window().err, EMBXSFAIL);
  cache_.SetInterrupted(cache_.Ref("inv"), false);
  EXPECT_EQ(window().regs, next.regs);
  // Another range, then the first again.
  EXPECT_EQ(m.read(powerAt, 2).regs, Cdab(77777));
  EXPECT_EQ(window().regs, next.regs);
}

}  // namespace
}  // namespace telvaro::forwarder::testing

// The slave's request handling end to end: libmodbus master -> server ->
// request handler -> cache / engine / clock.
#include <boost/asio/ip/tcp.hpp>

#include "forwarder/modbus/request_handler.h"
#include "forwarder/fixture.h"
#include "store/config_store.h"

namespace telvaro::forwarder::testing {
namespace {

// Follows requests from a libmodbus master through the slave into the cache, the engine and the
// clock, and back as registers or exception replies. SetUp stores two devices, binds their points
// to chosen registers of forwarder F1 and fills the cache before it starts the slave and connects
// one master. Neither device runs until a test starts it, so the cached values stay put for the
// encoding checks. Tests share that master within their own run, so a case that changes its unit
// must restore it. The last test skips the sockets and calls the request handler with a clock of
// its own.
class SlaveTest : public ForwarderTest {
 protected:
  void SetUp() override {
    ForwarderTest::SetUp();
    // A fatal assertion in the base SetUp ends only that call; without this check the setup would
    // go on with members that were never built.
    if (HasFatalFailure()) return;
    model::Scenario s;
    s.ID = "S";
    s.Name = "稳态";
    s.DevType = "inverter";
    s.Params = R"({"smoothing":1,"noise":0})";
    ASSERT_TRUE(stores_->config.CreateScenario(s).ok());
    AddDevice("dev-a", "fwdtest");
    AddDevice("inv", "sg110hx", "S");
    fwd_ = AddForwarder("F1", 15020);
    // Binds all 13 points from register 0 on: nine 2-register points and setpoint fill 0 to 19,
    // then ro_ctrl is at 20, bad_type at 21 and u16_off at 22.
    auto n = stores_->forwarding.AddDeviceAllPoints("F1", "dev-a");
    ASSERT_TRUE(n.ok() && *n == 13) << (n.ok() ? std::to_string(*n) : n.error().message());
    auto pts = stores_->forwarding.ListAllPointsWithForwarderStatus("F1", "dev-a");
    ASSERT_TRUE(pts.ok());
    for (const auto& p : *pts) {
      // Disabled only after binding, so the mapping exists at register 22 and a read there tests
      // the disabled state, not a plain gap.
      if (p.PointField == "u16_off") {
        ASSERT_TRUE(stores_->forwarding.UpdateMappingEnabled(p.MappingID, false).ok());
      }
    }
    // These three bindings leave register 103 free, so a read of 100 to 105 crosses a gap between
    // mapped points.
    Map("F1", "inv", "active_set", 100);   // uint32 CDAB, writable
    Map("F1", "inv", "remote_ctrl", 102);  // uint16, writable
    Map("F1", "inv", "active_power", 104); // int32 CDAB
    Map("F1", "inv", "total_energy", 65518);  // uint32, right below the system registers
    Map("F1", "inv", "temp_inner", 65521);    // hidden by a system register
    Map("F1", "inv", "run_hours", 65534);     // the last two registers
    // The cache holds engineering values, and the slave divides by the scale to get the raw
    // number: -12.3 / 0.1 = -123 = 0xFFFFFF85. The setpoint is left out on purpose, to show what a
    // field without a value reads as.
    cache_.Set("dev-a", cache::ValueMap{
                            {"i32_abcd", -12.3},       // raw -123
                            {"i32_cdab", 100000},      // 0x000186A0
                            {"i32_badc", -2.5},        // raw -250 = 0xFFFFFF06
                            {"i32_dcba", 1234560},     // raw 123456 = 0x0001E240
                            {"u32_abcd", 305419896},   // 0x12345678
                            {"u32_cdab", 30541989.6},  // raw 0x12345678
                            {"u32_badc", 305419896},
                            {"u32_dcba", 610839792},   // raw 0x12345678
                            {"u16_wide", 7},
                            {"u16_off", 9},
                        });
    port_ = StartOnFreePort(fwd_);
    ASSERT_NE(port_, 0);
    master_ = std::make_unique<Master>(port_);
    ASSERT_TRUE(master_->connected());
  }

  model::Forwarder fwd_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Master> master_;
};

TEST_F(SlaveTest, ReadsEncodeTypeByteOrderAndScale) {
  struct Case {
    int addr, n;
    std::vector<std::uint16_t> want;
    const char* what;
  };
  // Worked orders: raw -250 is 0xFFFFFF06, and BADC swaps the bytes inside each word, giving FFFF
  // 06FF. Raw 123456 is 0x0001E240, and DCBA reverses all four bytes, giving 40E2 0100. The
  // longest case ends at register 20, since 21 holds the unsupported type.
  const Case cases[] = {
      {0, 2, {0xFFFF, 0xFF85}, "int32 ABCD ×0.1: -12.3"},
      {2, 2, {0x86A0, 0x0001}, "int32 CDAB: 100000"},
      {4, 2, {0xFFFF, 0x06FF}, "int32 BADC ×0.01: -2.5"},
      {6, 2, {0x40E2, 0x0100}, "int32 DCBA ×10"},
      {8, 2, {0x1234, 0x5678}, "uint32 ABCD"},
      {10, 2, {0x5678, 0x1234}, "uint32 CDAB ×0.1"},
      {12, 2, {0x3412, 0x7856}, "uint32 BADC"},
      {14, 2, {0x7856, 0x3412}, "uint32 DCBA ×2"},
      {16, 2, {7, 0}, "uint16 declared with 2 registers: the extra word is 0"},
      {17, 1, {0}, "only the extra word"},
      {18, 2, {0, 0}, "a field the device never produced reads as 0"},
      {1, 1, {0xFF85}, "second word of a 32-bit point alone"},
      {1, 3, {0xFF85, 0x86A0, 0x0001}, "spanning the end of one point and a whole next one"},
      {3, 2, {0x0001, 0xFFFF}, "spanning halves of two points"},
      {0, 21, {0xFFFF, 0xFF85, 0x86A0, 0x0001, 0xFFFF, 0x06FF, 0x40E2, 0x0100, 0x1234, 0x5678, 0x5678, 0x1234,
               0x3412, 0x7856, 0x7856, 0x3412, 7, 0, 0, 0, 0},
       "the whole device"},
  };
  for (const Case& c : cases) {
    auto r = master_->read(c.addr, c.n);
    EXPECT_EQ(r.err, 0) << c.what << ": " << modbus_strerror(r.err);
    EXPECT_EQ(r.regs, c.want) << c.what;
  }
}

TEST_F(SlaveTest, FailuresBecomeExceptionReplies) {
  struct Case {
    const char* what;
    std::function<int(Master&)> op;
    int want;
  };
  // Builds an operation that runs later, so the inner lambda copies addr and n; references would
  // dangle once readErr has returned.
  auto readErr = [](int addr, int n) { return [=](Master& m) { return m.read(addr, n).err; }; };
  const Case cases[] = {
      {"unmapped register alone", readErr(30, 1), EMBXILADD},
      {"mapped registers around an unmapped one", readErr(100, 6), EMBXILADD},
      {"disabled mapping", readErr(22, 1), EMBXILADD},
      {"unsupported data type fails the read", readErr(21, 1), EMBXILVAL},
      {"unit 2 against address 1",
       [](Master& m) {
         // The master is shared by all the cases, so the error is kept and unit 1 restored before
         // returning; otherwise every later case would address the wrong unit.
         m.setUnit(2);
         int e = m.read(0, 2).err;
         m.setUnit(1);
         return e;
       },
       EMBXILFUN},
      {"read coils",
       [](Master& m) {
         // libmodbus stores one bit per byte, so four coils need four bytes.
         std::uint8_t bits[4];
         return modbus_read_bits(m.ctx(), 0, 4, bits) == 4 ? 0 : errno;
       },
       EMBXILFUN},
      {"write coil", [](Master& m) { return modbus_write_bit(m.ctx(), 0, 1) == 1 ? 0 : errno; }, EMBXILFUN},
      {"read discrete inputs",
       [](Master& m) {
         std::uint8_t bits[4];
         return modbus_read_input_bits(m.ctx(), 0, 4, bits) == 4 ? 0 : errno;
       },
       EMBXILFUN},
      {"read input registers",
       [](Master& m) {
         // Registers 0 and 1 are mapped as holding registers, so the refusal comes from the
         // function code and not from the address.
         std::uint16_t regs[2];
         return modbus_read_input_registers(m.ctx(), 0, 2, regs) == 2 ? 0 : errno;
       },
       EMBXILFUN},
      {"write to system register 65521", [](Master& m) { return m.writeOne(65521, 1); }, EMBXILVAL},
      {"function 6 on a 2-register point", [](Master& m) { return m.writeOne(18, 1); }, EMBXILADD},
      {"function 16 from the second register of a point", [](Master& m) { return m.writeMany(19, {1, 2}); },
       EMBXILADD},
      {"function 16 of 1 register on a 2-register point", [](Master& m) { return m.writeMany(18, {1}); }, EMBXILADD},
      {"write to an unmapped register", [](Master& m) { return m.writeOne(30, 1); }, EMBXILADD},
      {"write to a read-only point", [](Master& m) { return m.writeOne(20, 1); }, EMBXILVAL},
      {"write to a measurement point", [](Master& m) { return m.writeMany(0, {1, 2}); }, EMBXILVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(*master_), c.want) << c.what;
  // The connection survives every exception.
  EXPECT_EQ(master_->read(0, 2).err, 0);
  auto enc = LogLines("读出值编码失败");
  // Of all the cases only the read of register 21 gets as far as encoding a value that cannot be
  // encoded, hence a single warning.
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0]["field"], "bad_type");
  EXPECT_EQ(enc[0]["level"], "WARN");
}

TEST_F(SlaveTest, SystemRegisters) {
  auto r = master_->read(65520, 3);
  ASSERT_EQ(r.err, 0) << modbus_strerror(r.err);
  // Hour, minute and speed times 100: 2.5 gives 250. At that speed a simulated minute lasts 24
  // real seconds, which leaves the test time to read minute 5.
  EXPECT_EQ(r.regs, (std::vector<std::uint16_t>{14, 5, 250}));
  // 65538 is 0x00010002, so with the low word first it is served as 2, 1.
  cache_.Set("inv", cache::ValueMap{{"total_energy", 65536 + 2}, {"temp_inner", 99.9}, {"run_hours", 3}});
  struct Case {
    int addr, n;
    std::vector<std::uint16_t> want;  // empty: exception 02
  };
  const Case cases[] = {
      {65518, 5, {2, 1, 14, 5, 250}},  // a mapped point (CDAB) and the system registers
      {65521, 1, {5}},                 // the system register wins over temp_inner
      {65534, 2, {3, 0}},              // ends exactly at 65535
      {65522, 2, {}},                  // 65523 is unmapped
      {65530, 6, {}},
  };
  for (const Case& c : cases) {
    r = master_->read(c.addr, c.n);
    // A single unmapped register refuses the whole range, even when the range also covers mapped
    // ones such as 65534 and 65535.
    if (c.want.empty()) {
      EXPECT_EQ(r.err, EMBXILADD) << c.addr;
    } else {
      EXPECT_EQ(r.err, 0) << c.addr;
      EXPECT_EQ(r.regs, c.want) << c.addr;
    }
  }
  clock_->SetSpeed(60);
  // At 60 times real time 23:59 lasts one real second, so the read has to follow at once.
  clock_->SetTime(util::FromLocal(2024, 6, 21, 23, 59, 0));
  r = master_->read(65520, 3);
  ASSERT_EQ(r.err, 0);
  EXPECT_EQ(r.regs, (std::vector<std::uint16_t>{23, 59, 6000}));
}

TEST_F(SlaveTest, WritesReachTheRunningDeviceAtItsNextTick) {
  // devices_ keeps the order of the AddDevice calls, so index 1 is the inverter.
  ASSERT_TRUE(engine_->StartDevice(devices_[1]).ok());
  auto power = [&] {
    auto p = cache_.GetPoint("inv", "active_power");
    // -1 marks a missing point, so waiting for a power of 0 cannot succeed just because no value
    // is there.
    return p ? p->Value : -1;
  };
  // Power must first be well above the limit, so that the later fall to 1000 can only follow from
  // the write.
  ASSERT_TRUE(WaitFor([&] { return power() > 50000; }));
  // active_set = 1000 W as uint32 CDAB: low word first.
  ASSERT_EQ(master_->writeMany(100, {1000, 0}), 0);
  // The reply to the write does not wait for the device to act on it; the limit shows up at a
  // later tick, so the value is polled.
  ASSERT_TRUE(WaitFor([&] { return power() <= 1000 && power() > 900; })) << power();
  // And read back through the slave (int32 CDAB).
  auto r = master_->read(104, 2);
  ASSERT_EQ(r.err, 0);
  // Puts the low word first order back together. The high word is widened to unsigned before the
  // shift, and the final cast restores the sign.
  const double served = static_cast<std::int32_t>(std::uint32_t{r.regs[1]} << 16 | r.regs[0]);
  // The device keeps ticking between the two readings, so they may differ slightly.
  EXPECT_NEAR(served, power(), 100);
  EXPECT_LE(served, 1000);
  // Function 6: remote_ctrl = 0 shuts the inverter down.
  ASSERT_EQ(master_->writeOne(102, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return power() == 0; }));
  r = master_->read(104, 2);
  EXPECT_EQ(r.regs, (std::vector<std::uint16_t>{0, 0}));

  auto writes = LogLines("收到控制写入");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["dev"], "inv");
  EXPECT_EQ(writes[0]["field"], "active_set");
  EXPECT_EQ(writes[0]["value"], 1000);
  EXPECT_EQ(writes[1]["field"], "remote_ctrl");
  // The client's port is picked by the system, so only the address part is compared.
  EXPECT_EQ(writes[0]["from"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(SlaveTest, WriteToStoppedDeviceSucceedsAndIsDropped) {
  // The master still gets a success reply although dev-a is not running; only the log tells that
  // the command went nowhere.
  ASSERT_EQ(master_->writeMany(18, {5, 1}), 0);  // 65541 as uint32 CDAB
  auto dropped = LogLines("控制命令未投递(设备可能未运行)");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "DEBUG");
  EXPECT_EQ(dropped[0]["dev"], "dev-a");
  EXPECT_EQ(dropped[0]["field"], "setpoint");
  auto writes = LogLines("收到控制写入");
  ASSERT_EQ(writes.size(), 1u);
  // The receipt is logged even for a dropped command, with the words already joined: 1 * 65536 + 5
  // = 65541.
  EXPECT_EQ(writes[0]["value"], 65541);
}

TEST_F(SlaveTest, InterruptionsFailWithDeviceFailure) {
  // Slave-wide: every holding-register request fails, the client still counts.
  mgr_->SetInterrupt("F1", true);
  EXPECT_TRUE(mgr_->IsInterrupted("F1"));
  EXPECT_EQ(master_->read(0, 2).err, EMBXSFAIL);
  // The system registers belong to no device, yet a slave-wide interruption silences them as well.
  EXPECT_EQ(master_->read(65520, 3).err, EMBXSFAIL);
  EXPECT_EQ(master_->writeMany(18, {1, 0}), EMBXSFAIL);
  auto clients = mgr_->ActiveClients("F1");
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ(clients->at(0).rfind("127.0.0.1:", 0), 0u);
  mgr_->SetInterrupt("F1", false);
  EXPECT_EQ(master_->read(0, 2).err, 0);

  // One device in communication interruption: reads and writes touching it fail.
  ASSERT_TRUE(engine_->StartDevice(devices_[1]).ok());
  // Waits for the first tick, so that the point has a value and the failures below come from the
  // interruption alone.
  ASSERT_TRUE(WaitFor([&] { return cache_.GetPoint("inv", "active_power").has_value(); }));
  engine_->SetDeviceInterrupt("inv", true);
  EXPECT_EQ(master_->read(104, 2).err, EMBXSFAIL);
  // This range also crosses the unmapped register 103, which otherwise gives an illegal address;
  // the interruption takes precedence.
  EXPECT_EQ(master_->read(100, 6).err, EMBXSFAIL);
  EXPECT_EQ(master_->read(105, 1).err, EMBXSFAIL) << "partial overlap";
  EXPECT_EQ(master_->writeOne(102, 1), EMBXSFAIL);
  EXPECT_EQ(master_->read(0, 2).err, 0) << "other devices are served";
  engine_->SetDeviceInterrupt("inv", false);
  // Stops at register 102, just before the gap.
  EXPECT_EQ(master_->read(100, 3).err, 0);
  EXPECT_EQ(master_->read(104, 2).err, 0);
}

TEST(ActiveClients, ThirtySecondWindowSortedByteOrder) {
  util::Time now = util::FromLocal(2024, 6, 21, 12, 0, 0);
  // The handler reads time through a lambda that refers to now, so moving that variable ages the
  // clients without any sleeping.
  modbus::ForwardHandler h(modbus::RegisterMap{}, nullptr, nullptr, nullptr, modbus::UnboundUnit::kException0B,
                           [&] { return now; });
  modbus::RegistersRequest req;
  req.UnitID = 9;  // rejected requests are tracked too
  for (const char* addr : {"127.0.0.1:5000", "10.0.0.2:7", "", "127.0.0.1:40000"}) {
    req.ClientAddr = addr;
    EXPECT_EQ(h.HandleHoldingRegisters(req).exception(), modbus::ExceptionCode::kIllegalFunction);
  }
  // Four requests leave three entries, as the empty address is not listed. The order is that of
  // text, not of numbers: 40000 comes before 5000 because 4 sorts before 5.
  EXPECT_EQ(h.ActiveClients(), (std::vector<std::string>{"10.0.0.2:7", "127.0.0.1:40000", "127.0.0.1:5000"}));
  // Coil and input-register requests do not count.
  modbus::BitsRequest bits;
  bits.ClientAddr = "1.1.1.1:1";
  (void)h.HandleCoils(bits);
  now += std::chrono::seconds(20);
  req.ClientAddr = "10.0.0.2:7";  // polls again
  (void)h.HandleHoldingRegisters(req);
  now += std::chrono::seconds(11);  // the others are 31 s old
  // Its second request at 20 s renewed the entry, which is now 11 s old and is still listed once.
  EXPECT_EQ(h.ActiveClients(), (std::vector<std::string>{"10.0.0.2:7"}));
  now += std::chrono::seconds(30);  // exactly at the cutoff: gone
  EXPECT_TRUE(h.ActiveClients().empty());
}

}  // namespace
}  // namespace telvaro::forwarder::testing

// A forwarder's slave against libmodbus as the master, over real sockets on
// 127.0.0.1, on top of the engine fixture (temporary SQLite database, built-in
// point tables, real cache and engine on a 2-thread io_context): a test table
// with every 32-bit byte order and the forwarder manager.
#pragma once

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/forwarder/manager.h"
#include "engine_runtime/fixture.h"
#include "store/forwarding.h"

namespace telvaro::forwarder::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every 32-bit type and byte order with its own scale, a 16-bit point
// declared with 2 registers, a writable set-point, a read-only control point,
// an unsupported data type and a point whose mapping gets disabled. In this
// order they are bound from register 0 on.
inline constexpr const char* kTestModel = R"(vendor_id: testvendor
model_id: fwdtest
name: 转发测试型号
type: inverter
rated_power: 1000
points:
  - {name: a, field: i32_abcd, address: 0, quantity: 2, dataType: int32, byteOrder: ABCD, scale: 0.1, writable: false, category: measure}
  - {name: b, field: i32_cdab, address: 2, quantity: 2, dataType: int32, byteOrder: CDAB, scale: 1, writable: false, category: measure}
  - {name: c, field: i32_badc, address: 4, quantity: 2, dataType: int32, byteOrder: BADC, scale: 0.01, writable: false, category: measure}
  - {name: d, field: i32_dcba, address: 6, quantity: 2, dataType: int32, byteOrder: DCBA, scale: 10, writable: false, category: measure}
  - {name: e, field: u32_abcd, address: 8, quantity: 2, dataType: uint32, byteOrder: ABCD, scale: 1, writable: false, category: measure}
  - {name: f, field: u32_cdab, address: 10, quantity: 2, dataType: uint32, byteOrder: CDAB, scale: 0.1, writable: false, category: measure}
  - {name: g, field: u32_badc, address: 12, quantity: 2, dataType: uint32, byteOrder: BADC, scale: 1, writable: false, category: measure}
  - {name: h, field: u32_dcba, address: 14, quantity: 2, dataType: uint32, byteOrder: DCBA, scale: 2, writable: false, category: measure}
  - {name: i, field: u16_wide, address: 16, quantity: 2, dataType: uint16, byteOrder: ABCD, scale: 1, writable: false, category: measure}
  - {name: j, field: setpoint, address: 18, quantity: 2, dataType: uint32, byteOrder: CDAB, scale: 1, writable: true, category: control}
  - {name: k, field: ro_ctrl, address: 20, quantity: 1, dataType: uint16, byteOrder: ABCD, scale: 1, writable: false, category: control}
  - {name: l, field: bad_type, address: 21, quantity: 1, dataType: int64, byteOrder: ABCD, scale: 1, writable: false, category: measure}
  - {name: m, field: u16_off, address: 22, quantity: 1, dataType: uint16, byteOrder: ABCD, scale: 1, writable: false, category: measure}
)";

inline util::Time At1405() { return util::FromLocal(2024, 6, 21, 14, 5, 0); }

// A libmodbus master connected to 127.0.0.1:port as unit `unit`.
class Master {
 public:
  Master(std::uint16_t port, int unit = 1) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(ctx_, unit);
    modbus_set_response_timeout(ctx_, 2, 0);
    connected_ = modbus_connect(ctx_) == 0;
  }
  ~Master() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  bool connected() const { return connected_; }
  modbus_t* ctx() { return ctx_; }
  void setUnit(int unit) { modbus_set_slave(ctx_, unit); }

  // The registers, or the errno of the failure (EMBX* for exception replies).
  struct Read {
    std::vector<std::uint16_t> regs;
    int err = 0;
  };
  Read read(int addr, int n) {
    Read r;
    r.regs.resize(n);
    if (modbus_read_registers(ctx_, addr, n, r.regs.data()) != n) {
      r.err = errno;
      r.regs.clear();
    }
    return r;
  }
  // 0 on success, else errno.
  int writeOne(int addr, std::uint16_t v) { return modbus_write_register(ctx_, addr, v) == 1 ? 0 : errno; }
  int writeMany(int addr, std::vector<std::uint16_t> v) {
    const int n = static_cast<int>(v.size());
    return modbus_write_registers(ctx_, addr, n, v.data()) == n ? 0 : errno;
  }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

// The engine fixture plus the test table above, the clock at 14:05 running
// 2.5 times real time, devices ticking every 30 ms, and the forwarder
// manager on the same pool.
class ForwarderTest : public engine::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto st = registry_->ReloadModel(kTestModel, "test");
    ASSERT_TRUE(st.ok()) << st.error().message();
    clock_ = std::make_unique<simclock::Clock>(At1405(), 2.5);
    recorder::Init(clock_.get());
    MakeEngine(30ms);
    mgr_ = std::make_unique<Manager>(io_, store::DB(), &cache_, engine_.get(), registry_, clock_.get());
  }

  void TearDown() override {
    if (mgr_) mgr_->StopAll();
    if (engine_) engine_->StopAll();
    StopPool();
    mgr_.reset();
    EngineTest::TearDown();
  }

  // A stored device of `modelID` (points generated by the store).
  void AddDevice(const std::string& uuid, const std::string& modelID, const std::string& scenario = "") {
    devices_.push_back(Device(uuid, modelID, scenario, "stopped", /*store=*/false));
    auto st = store::CreateDevice(devices_.back());
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // A stored forwarder with a configured port; Start() runs it on a free one.
  model::Forwarder AddForwarder(const std::string& id, int64_t port) {
    model::Forwarder f;
    f.ID = id;
    f.Name = "转发" + id;
    f.Protocol = "modbus_tcp";
    f.ListenPort = port;
    f.DefaultSlaveAddr = 1;
    f.Status = "stopped";
    auto st = store::CreateForwarder(f);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return f;
  }
  // Binds the named points of a device at `addr` (one mapping per call).
  std::string Map(const std::string& fwd, const std::string& dev, const std::string& field, int64_t addr) {
    auto pts = store::ListAllPointsWithForwarderStatus(fwd, dev);
    EXPECT_TRUE(pts.ok());
    for (const auto& p : *pts) {
      if (p.PointField != field) continue;
      auto m = store::AddMappings(fwd, {p.PointID});
      EXPECT_TRUE(m.ok() && m->size() == 1u);
      EXPECT_TRUE(store::UpdateMappingAddr(m->at(0).ID, addr).ok());
      return m->at(0).ID;
    }
    ADD_FAILURE() << "no point " << field;
    return "";
  }
  // Starts the forwarder on a free port and returns the port.
  std::uint16_t StartOnFreePort(model::Forwarder f) {
    f.ListenPort = 0;
    auto st = mgr_->Start(f);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return mgr_->Port(f.ID);
  }

  std::vector<model::DeviceInstance> devices_;
  std::unique_ptr<Manager> mgr_;
};

}  // namespace telvaro::forwarder::testing

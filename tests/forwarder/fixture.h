// A forwarder's slave against libmodbus as the master, over real sockets on
// 127.0.0.1: a temporary SQLite database through store::Init, the built-in
// point tables plus a test table with every 32-bit byte order, the real cache
// and engine on an io_context with 2 threads, and the forwarder manager.
#pragma once

#include <gtest/gtest.h>
#include <modbus.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/cache/sharded_map.h"
#include "app/engine/engine.h"
#include "app/event/alarm.h"
#include "app/event/bus.h"
#include "app/forwarder/manager.h"
#include "app/recorder/recorder.h"
#include "app/simclock/clock.h"
#include "logger/logger.h"
#include "physics/tz.h"
#include "pointtable/registry.h"
#include "store/config_store.h"
#include "store/db.h"
#include "store/forwarding.h"
#include "util/json.h"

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

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::telvaro::testing::PinShanghaiZone();
    std::string tmpl = (fs::temp_directory_path() / "telvaro-fwd-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    logFile_ = (dir_ / "app.log").string();
    logger::Options lo;
    lo.Level = "debug";
    lo.File = logFile_;
    ASSERT_TRUE(logger::Init(lo).ok());
    ASSERT_TRUE(store::Init((dir_ / "sim.db").string()).ok());
    store::SetStatementLogAll(false);
    auto reg = pointtable::Init();
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    registry_ = *reg;
    auto st = registry_->ReloadModel(kTestModel, "test");
    ASSERT_TRUE(st.ok()) << st.error().message();
    clock_ = std::make_unique<simclock::Clock>(At1405(), 2.5);
    recorder::Init(clock_.get());

    engine::EngineConfig cfg;
    cfg.TickPeriod = 30ms;
    engine::Services svc;
    svc.cache = &cache_;
    svc.bus = &bus_;
    svc.alarmBus = &alarms_;
    svc.registry = registry_;
    svc.clock = clock_.get();
    svc.db = store::DB();
    engine_ = std::make_unique<engine::Engine>(cfg, io_, svc);
    engine_->InitCtx(root_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    mgr_ = std::make_unique<Manager>(io_, store::DB(), &cache_, engine_.get(), registry_, clock_.get());
  }

  void TearDown() override {
    if (mgr_) mgr_->StopAll();
    if (engine_) engine_->StopAll();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    mgr_.reset();
    engine_.reset();
    recorder::Init(nullptr);
    store::Close();
    logger::Options quiet;
    quiet.Level = "error";
    quiet.File = logFile_;
    (void)logger::Init(quiet);
    fs::remove_all(dir_);
  }

  // A stored device of `modelID` (points generated by the store).
  void AddDevice(const std::string& uuid, const std::string& modelID, const std::string& scenario = "") {
    model::DeviceInstance d;
    d.UUID = uuid;
    d.Name = "设备" + uuid;
    d.ModelID = modelID;
    d.Mode = "manual";
    d.ScenarioID = scenario;
    d.Status = "stopped";
    auto st = store::CreateDevice(d);
    ASSERT_TRUE(st.ok()) << st.error().message();
    devices_.push_back(d);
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

  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  std::vector<util::Json> LogLines(const std::string& msg) {
    logger::Sync();
    std::ifstream in(logFile_);
    std::vector<util::Json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = util::Parse(line);
      if (j.ok() && j->is_object() && j->value("msg", "") == msg) out.push_back(*j);
    }
    return out;
  }

  fs::path dir_;
  std::string logFile_;
  pointtable::Registry* registry_ = nullptr;
  std::unique_ptr<simclock::Clock> clock_;
  cache::ShardedMap cache_;
  event::EventBus bus_;
  event::AlarmBus alarms_;
  std::shared_ptr<engine::StopSignal> root_ = std::make_shared<engine::StopSignal>();
  std::vector<model::DeviceInstance> devices_;
  // Declared before the engine and the manager: the io_context outlives them.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<Manager> mgr_;
};

}  // namespace telvaro::forwarder::testing

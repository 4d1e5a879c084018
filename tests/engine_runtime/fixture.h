// A running engine on a real io_context (2 pool threads), a temporary SQLite
// database with the stores on it, the built-in point tables, a simulated
// clock pinned to a fixed local noon, and a debug log file the tests read
// back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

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

#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "engine/kinds/inverter/inverter.h"
#include "event/alarm.h"
#include "engine/scheduler.h"
#include "event/bus.h"
#include "simclock/clock.h"
#include "logger/logger.h"
#include "physics/tz.h"
#include "pointtable/registry.h"
#include "store/store.h"
#include "util/json.h"

namespace telvaro::engine::testing {

// The strand-only steps of an instance, for tests that drive them directly
// on an instance whose loop does not run (or wait until its strand is idle).
struct InstanceProbe {
  static void EvaluateAlarms(Instance& i, const physics::Values& values, util::Time now) {
    i.evaluateAlarms(values, now);
  }
  static void ApplyControl(Instance& i, const ControlCmd& cmd) { i.applyControl(cmd); }
  // Reads the overrides held by the instance's state object, so a test can call ApplyControl and
  // then check here what it changed.
  static const kinds::Overrides& OverridesOf(const Instance& i) { return i.state_->Controls(); }
  // The inverter's own state (the instance must be an inverter).
  static kinds::InverterDevice& Inverter(const Instance& i) { return dynamic_cast<kinds::InverterDevice&>(*i.state_); }
  // Goes through Inverter(), whose dynamic_cast to a reference throws std::bad_cast on an instance
  // of another kind rather than yielding null.
  static bool OverLimit(const Instance& i) { return Inverter(i).OverLimit(); }
  static void CheckSetpointWatchdog(Instance& i, util::Time now) {
    Inverter(i).CheckSetpointWatchdog(now, i);
    i.pushRaised();
  }
  static std::optional<util::Time> ActiveSetAt(const Instance& i) { return Inverter(i).ActiveSetAt(); }
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline util::Time Noon() { return util::FromLocal(2024, 6, 21, 12, 0, 0); }

// SetUp builds everything except the engine. A test adds scenarios and devices, then calls
// MakeEngine if it needs one, and TearDown copes with a test that never did.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::telvaro::testing::PinShanghaiZone();
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
    // buffer. The length does not change, which lets the same string serve as the directory path
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "telvaro-engine-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    logFile_ = (dir_ / "app.log").string();
    logger::Options lo;
    lo.Level = "debug";
    lo.File = logFile_;
    ASSERT_TRUE(logger::Init(lo).ok());
    auto db = store::Open((dir_ / "sim.db").string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    auto reg = pointtable::LoadBuiltin();
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    // Ownership stays in registryOwner_; registry_ is the plain pointer handed to the stores and
    // the engine.
    registryOwner_ = std::move(*reg);
    registry_ = registryOwner_.get();
    stores_ = std::make_unique<store::Stores>(*db_, registry_);
    scheduler_ = std::make_unique<Scheduler>(Scheduler::FromStore(stores_->config));
    clock_ = std::make_unique<simclock::Clock>(Noon(), 1.0);
  }

  // The order matters: StopAll runs while pool threads, if started, can still execute handlers,
  // StopPool then joins them, and only after that are the objects they used destroyed, users
  // before what they depend on.
  void TearDown() override {
    if (engine_) engine_->StopAll();
    StopPool();
    engine_.reset();
    scheduler_.reset();
    stores_.reset();
    db_.reset();
    // The logger is process-wide, so without this the debug level chosen in SetUp would outlast
    // the test.
    logger::Options quiet;
    quiet.Level = "error";
    quiet.File = logFile_;
    (void)logger::Init(quiet);
    fs::remove_all(dir_);
  }

  // The engine ticking every `period` (with `onTick` as its tick observer);
  // the pool starts unless told not to.
  void MakeEngine(std::chrono::nanoseconds period, bool startPool = true, TickObserver onTick = {}) {
    EngineConfig cfg;
    cfg.TickPeriod = period;
    cfg.OnTick = std::move(onTick);
    Services svc;
    // Services carries raw pointers to objects the fixture owns, so all of them must stay alive
    // until engine_ is reset.
    svc.scheduler = scheduler_.get();
    svc.cache = &cache_;
    svc.alarmBus = &alarms_;
    svc.registry = registry_;
    svc.clock = clock_.get();
    svc.counters = &stores_->counters;
    engine_ = std::make_unique<Engine>(cfg, io_, svc);
    engine_->InitCtx(root_);
    // Without the pool nothing posted to io_ runs, so a test can drive an instance from its own
    // thread and call StartPool later.
    if (startPool) StartPool();
  }
  void StartPool() {
    // The work guard keeps run() from returning while io_ has nothing queued. Each call adds two
    // more threads.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return without draining queued handlers. Clearing the vector makes a second
  // call harmless, so a test may stop the pool early and TearDown can still call this. The
  // io_context stays stopped, so a later StartPool would get threads that exit at once.
  void StopPool() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void AddScenario(const std::string& id, const std::string& type, const std::string& params) {
    model::Scenario s;
    s.ID = id;
    s.Name = "工况" + id;
    s.DevType = type;
    s.Params = params;
    auto st = stores_->config.CreateScenario(s);
    // A failed ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  void SetScenarioParams(const std::string& id, const std::string& params) {
    auto s = stores_->config.GetScenario(id);
    // Two layers are checked: the lookup itself may fail, or succeed with no such scenario. The &&
    // keeps the second test from touching a failed result.
    ASSERT_TRUE(s.ok() && s->has_value());
    // Starts from a copy of the stored record, so the update changes Params and keeps the name and
    // type.
    model::Scenario sc = **s;
    sc.Params = params;
    ASSERT_TRUE(stores_->config.UpdateScenario(sc).ok());
  }
  // A device record (stored when `store` is set).
  model::DeviceInstance Device(const std::string& uuid, const std::string& modelID, const std::string& scenario,
                               const std::string& status = "stopped", bool store = true) {
    model::DeviceInstance d;
    d.UUID = uuid;
    d.Name = "设备" + uuid;
    d.ModelID = modelID;
    d.Mode = "manual";
    d.ScenarioID = scenario;
    d.Status = model::ParseRunStatus(status);
    if (store) (void)stores_->config.CreateDevice(d);
    return d;
  }

  // Empty when the cache has no such point, which keeps a missing point distinct from a value of
  // 0.
  std::optional<double> Value(const std::string& uuid, const std::string& field) {
    auto p = cache_.GetPoint(uuid, field);
    if (!p) return std::nullopt;
    return p->Value;
  }

  // Polls about every 2 ms against real time, not the simulated clock. The predicate runs on the
  // calling thread while the pool may be working, so what it reads must tolerate concurrent
  // access.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline catches a condition that became true during the final
    // sleep.
    return pred();
  }

  // Log records whose msg equals `msg`.
  std::vector<util::Json> LogLines(const std::string& msg) {
    // Flushes pending records first, so lines logged just before the call are in the file when it
    // is read.
    logger::Sync();
    std::ifstream in(logFile_);
    std::vector<util::Json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = util::Parse(line);
      // Lines that do not parse or are not JSON objects are skipped, and a record without msg
      // compares as an empty string.
      if (j.ok() && j->is_object() && j->value("msg", "") == msg) out.push_back(*j);
    }
    return out;
  }

  // Filtering keeps the bus's order, so front() is the latest alarm of that type.
  std::vector<event::AlarmEvent> Alarms(const std::string& type) {
    std::vector<event::AlarmEvent> out;
    for (auto& a : alarms_.Recent(0))
      if (a.Type == type) out.push_back(a);
    return out;  // newest first
  }

  fs::path dir_;
  std::string logFile_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<pointtable::Registry> registryOwner_;
  pointtable::Registry* registry_ = nullptr;
  std::unique_ptr<store::Stores> stores_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<simclock::Clock> clock_;
  cache::ShardedMap cache_;
  event::EventBus bus_;
  event::AlarmBus alarms_;
  std::shared_ptr<runtime::StopSignal> root_ = std::make_shared<runtime::StopSignal>();
  // Declared before the engine: the io_context must outlive it.
  boost::asio::io_context io_;
  // Initialised from io_, so it must be declared after it. The optional lets StopPool release the
  // guard before the fixture is destroyed.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      boost::asio::make_work_guard(io_)};
  // Must be empty by destruction, since destroying a joinable std::thread terminates the process;
  // StopPool sees to that.
  std::vector<std::thread> threads_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace telvaro::engine::testing

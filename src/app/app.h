// The application: the composition root. It owns every long-lived service of
// the process, builds them in dependency order, hands each the services it
// needs (nothing is looked up through a global), and starts and stops them
// in order. The entry point calls Init, Work, waits for a stop signal and
// calls Stop. Several Apps may live in one process (tests do so), each with
// its own database, ports and services.
//
// Runtime: one io_context, run by a pool of max(2, hardware threads) threads
// owned by the App, carries every asynchronous task: HTTP and WebSocket
// connections, device ticks, the environment refresh, the counter flush, the
// push hub and the Modbus slaves. The pool starts in Work and is joined in
// Stop.
//
// Thread-safety: Init, Work and Stop are called once each, in that order,
// from one thread that is not a pool thread (the entry point's main thread).
// The accessors may be called from any thread once Init has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lifecycle.h"
#include "config/config.h"
#include "model/records.h"
#include "util/embed.h"
#include "util/result.h"
#include "store/db_lock.h"

namespace boost::asio {
class io_context;
}

namespace telvaro::http {
class HttpServer;
class Router;
}  // namespace telvaro::http
namespace telvaro::cache { class ShardedMap; }
namespace telvaro::event {
class EventBus;
class AlarmBus;
}  // namespace telvaro::event
namespace telvaro::engine {
class Engine;
class Plant;
class Scheduler;
}  // namespace telvaro::engine
namespace telvaro::simclock { class Clock; }
namespace telvaro::environment { class Service; }
namespace telvaro::ops {
class ConfigOps;
class DeviceOps;
class ForwarderOps;
class SimulationOps;
class WeatherOps;
class SettingsOps;
}  // namespace telvaro::ops
namespace telvaro::player {
class Player;
class ScriptActions;
}  // namespace telvaro::player
namespace telvaro::pointtable { class Registry; }
namespace telvaro::recorder { class Recorder; }
namespace telvaro::store {
class Database;
struct Stores;
}  // namespace telvaro::store
namespace telvaro::ws { class Hub; }
namespace telvaro::forwarder { class Manager; }
namespace telvaro::history { class Service; }
namespace telvaro::runtime { class PeriodicTimer; }
namespace telvaro::metrics { class Registry; }

namespace telvaro::app {

struct Instruments;

class App {
 public:
  // `distFS` holds the front-end files with paths relative to web/dist
  // ("index.html", "assets/..."); an empty tree serves no front-end.
  App(config::Config cfg, util::FileTree distFS);
  // Stops what is still running (as Stop would) and releases everything.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds and wires every service. With `lockDatabase` it first claims the
  // database file for this process (store::DatabaseLock, held until the App
  // is destroyed): a database another process serves is refused. Fails with
  // "数据库 ... 正被另一个进程使用(...)..." or "数据库初始化失败: ..." or
  // "点表加载失败: ...". Only a process that merely reads (--export) goes
  // without the lock.
  Status Init(bool lockDatabase = true);
  // Starts the thread pool and the seven background tasks; returns once the
  // HTTP port is open (or failed to open).
  void Work();
  // Stops everything in order; returns when the background tasks have ended
  // or after 10 s.
  void Stop();

  // ---- plant files (the command line's --import, --export, --start-all) ----
  // Between Init and Work: imports the bundle through the configuration
  // operation (ops::ConfigOps::Import), then loads its custom point tables and
  // renews the engine's stop signal, so the process runs on it as after a
  // restart. Refused, with nothing changed,
  // when the database already holds devices, forwarders or custom point
  // tables (the built-in stations, scenarios, schedules and rules do not
  // count) unless `replace`: "数据库已有配置（N 台设备、M 个转发器、K 个自定义型号），
  // 未导入；确认替换请加 --replace". Other errors are the import's own.
  Result<model::ImportResult> ImportPlant(const model::ConfigBundle& bundle, bool replace);
  // The stored configuration as a bundle (store::BundleStore::ExportBundle).
  Result<model::ConfigBundle> ExportPlant() const;
  // After Work: waits for the restores, then starts every stored device and
  // then every forwarder not stored as running, through the device and
  // forwarder operations (recorded and logged like the console's starts).
  // Goes on after a failure; fails with the failures listed
  // ("启动失败 2 项: 转发器 plant: ...; ...").
  Status StartAll();

  // The port the HTTP server listens on; 0 when it is not serving (before
  // Work, or the port could not be opened). With server.port 0 the system
  // chooses a free port.
  uint16_t HTTPPort() const;
  // True once the engine and forwarder restores of Work have each made their
  // one pass. They run beside the HTTP server, so a request can arrive before
  // a stored running device is back.
  bool Restored() const { return restoresDone_.load() == 2; }

  // The services, for tests that drive them alongside the HTTP API. Null
  // before Init.
  engine::Engine* Engine() const { return engine_.get(); }
  simclock::Clock* Clock() const { return simClock_.get(); }
  event::AlarmBus* AlarmBus() const { return alarmBus_.get(); }
  store::Stores* Stores() const { return stores_.get(); }
  forwarder::Manager* Forwarders() const { return fwdMgr_.get(); }
  recorder::Recorder* Recorder() const { return recorder_.get(); }
  history::Service* History() const { return history_.get(); }
  player::Player* Player() const { return player_.get(); }
  const player::ScriptActions* ScriptActions() const { return scriptActions_.get(); }
  // The metrics served at GET /metrics.
  const metrics::Registry* Metrics() const { return metrics_.get(); }
  // The router with every route registered (the API, "/metrics", "/ws").
  const http::Router* Router() const { return router_.get(); }


 private:
  void mountSPA();
  void loadCustomModels();
  // Inserts the built-in scenarios, then the built-in schedules, of the
  // device kinds whose IDs nothing stored has (a kind added since the
  // database was made).
  void ensureKindScenarios();
  // The scenarios' part of it.
  void ensureKindScenarioRows();
  void startHTTP();
  void joinPool();

  config::Config cfg_;
  // First, so that it goes last: every service holds series of it.
  std::unique_ptr<metrics::Registry> metrics_;
  std::unique_ptr<Instruments> instruments_;
  // Released after the database is closed (declared before it).
  std::optional<store::DatabaseLock> dbLock_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<pointtable::Registry> registry_;
  std::unique_ptr<store::Stores> stores_;
  std::shared_ptr<http::Router> router_;
  util::FileTree distFS_;

  // Declared before every service that holds asio objects, so it is
  // destroyed after them.
  std::unique_ptr<boost::asio::io_context> ioc_;
  struct WorkGuard;
  std::unique_ptr<WorkGuard> guard_;
  std::vector<std::thread> pool_;

  std::unique_ptr<cache::ShardedMap> cache_;
  std::unique_ptr<event::EventBus> bus_;
  std::unique_ptr<event::AlarmBus> alarmBus_;
  std::unique_ptr<simclock::Clock> simClock_;
  std::unique_ptr<recorder::Recorder> recorder_;
  std::unique_ptr<environment::Service> env_;
  std::unique_ptr<engine::Scheduler> scheduler_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::Plant> plant_;
  std::unique_ptr<history::Service> history_;
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<ops::DeviceOps> deviceOps_;
  std::unique_ptr<forwarder::Manager> fwdMgr_;
  std::unique_ptr<ops::ForwarderOps> forwarderOps_;
  std::unique_ptr<ops::SimulationOps> simulationOps_;
  std::unique_ptr<ops::WeatherOps> weatherOps_;
  std::unique_ptr<ops::SettingsOps> settingsOps_;
  std::unique_ptr<ops::ConfigOps> configOps_;
  std::unique_ptr<player::ScriptActions> scriptActions_;
  std::unique_ptr<player::Player> player_;
  std::unique_ptr<http::HttpServer> httpSrv_;

  // The root stop signal; the engine's signal derives from it.
  std::shared_ptr<runtime::StopSignal> ctx_;
  // The seven background tasks of Work.
  runtime::TaskCounter wg_;

  bool inited_ = false;
  bool working_ = false;
  std::atomic<int> restoresDone_{0};
  bool stopped_ = false;
};

}  // namespace telvaro::app

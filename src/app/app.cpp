#include "app/app.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <set>
#include <string>

#include "api/routes.h"
#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "engine/kinds/registry.h"
#include "engine/plant.h"
#include "engine/scheduler.h"
#include "environment/service.h"
#include "event/alarm.h"
#include "event/bus.h"
#include "forwarder/manager.h"
#include "history/history.h"
#include "app/instruments.h"
#include "ops/config_ops.h"
#include "ops/device_ops.h"
#include "ops/forwarder_ops.h"
#include "ops/origin.h"
#include "ops/simulation_ops.h"
#include "ops/settings_ops.h"
#include "ops/weather_ops.h"
#include "player/actions.h"
#include "player/player.h"
#include "recorder/recorder.h"
#include "runtime/periodic_timer.h"
#include "simclock/clock.h"
#include "ws/hub.h"
#include "http/router.h"
#include "http/server.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "pointtable/registry.h"
#include "store/store.h"
#include "util/strings.h"
#include "util/memory.h"
#include "util/timeutil.h"
#include "web/web.h"

namespace telvaro::app {

namespace asio = boost::asio;

namespace {

// Change events a subscriber (the push hub) may lag behind before the oldest
// are dropped: a large fleet publishes one per device and second, and the
// hub drains between its other work, so the queue covers about 160 ms of a
// 100,000-device fleet (the events it holds are freed once drained).
constexpr std::size_t kEventQueueCapacity = 16384;
constexpr auto kCounterFlushPeriod = std::chrono::seconds(30);
// Devices whose counters one transaction of the periodic flush saves.
constexpr std::size_t kCounterFlushPart = 2000;
constexpr auto kHTTPShutdownLimit = std::chrono::seconds(5);
constexpr auto kTaskWaitLimit = std::chrono::seconds(10);
// After the tasks have ended, how long the pool may take to run out of work
// (closing connections, last timer handlers) before it is stopped outright.
constexpr auto kPoolDrainLimit = std::chrono::seconds(2);

}  // namespace

struct App::WorkGuard {
  explicit WorkGuard(asio::io_context& io) : guard(asio::make_work_guard(io)) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

App::App(config::Config cfg, util::FileTree distFS)
    : cfg_(std::move(cfg)),
      metrics_(std::make_unique<metrics::Registry>()),
      instruments_(std::make_unique<Instruments>(*metrics_)),
      distFS_(distFS),
      ioc_(std::make_unique<asio::io_context>()) {}

App::~App() {
  if (working_ && !stopped_) Stop();
  joinPool();
  // Members go in reverse order of declaration: the services before the
  // io_context (their pending handlers are dropped with it), the stores,
  // the registry and the database after it.
}

Status App::Init(bool lockDatabase) {
  auto& log = logger::L();

  if (lockDatabase) {
    auto lock = store::DatabaseLock::Acquire(cfg_.Database.Path);
    if (!lock) return lock.error();
    dbLock_.emplace(std::move(*lock));
  }

  // Stored configuration and point tables.
  store::DatabaseOptions dbOpts;
  dbOpts.logAllStatements = log.Enabled(logger::Level::kDebug);
  dbOpts.statementSeconds = &instruments_->sqlStatement;
  auto db = store::Open(cfg_.Database.Path, dbOpts);
  if (!db) return db.error().Wrap("数据库初始化失败: ");
  db_ = std::move(*db);

  auto reg = pointtable::LoadBuiltin();
  if (!reg) return reg.error().Wrap("点表加载失败: ");
  registry_ = std::move(*reg);
  stores_ = std::make_unique<store::Stores>(*db_, registry_.get());

  loadCustomModels();
  ensureKindScenarios();
  // A device stored without its points (by an older version interrupted
  // between the two writes) gets them now, or it could never be bound.
  if (auto made = stores_->forwarding.GenerateMissingPoints(); !made) {
    log.Warn("补生成设备点位失败", {logger::Err(made.error())});
  } else if (*made > 0) {
    log.Info("补生成设备点位", {logger::Int("devices", *made)});
  }

  // Live values, time and the environment.
  cache_ = std::make_unique<cache::ShardedMap>();
  bus_ = std::make_unique<event::EventBus>(kEventQueueCapacity);
  alarmBus_ = std::make_unique<event::AlarmBus>();
  simClock_ = std::make_unique<simclock::Clock>(util::WallNow(), 1.0);
  // The cache publishes every change on the bus, stamped with simulated time.
  cache_->SetBus(bus_.get());
  cache_->SetClock([clock = simClock_.get()] { return clock->Now(); });
  recorder_ = std::make_unique<recorder::Recorder>(simClock_.get());
  env_ = std::make_unique<environment::Service>(
      *simClock_, [config = &stores_->config] { return config->ListStations(); },
      [config = &stores_->config](const std::string& id) { return config->GetWeatherSeries(id); });

  // The devices.
  scheduler_ = std::make_unique<engine::Scheduler>(engine::Scheduler::FromStore(stores_->config));
  engine::Services svc;
  svc.scheduler = scheduler_.get();
  svc.cache = cache_.get();
  svc.alarmBus = alarmBus_.get();
  svc.registry = registry_.get();
  svc.env = env_.get();
  svc.clock = simClock_.get();
  svc.counters = &stores_->counters;
  engine::EngineConfig ecfg;
  ecfg.TickSeconds = cfg_.Simulator.TickSeconds;
  ecfg.OnTick = [ticks = &instruments_->deviceTicks, late = &instruments_->tickLateness](std::chrono::nanoseconds l) {
    ticks->Inc();
    late->Observe(std::chrono::duration<double>(l).count());
  };
  engine_ = std::make_unique<engine::Engine>(ecfg, *ioc_, svc);

  ctx_ = std::make_shared<runtime::StopSignal>();
  engine_->InitCtx(ctx_);
  plant_ = std::make_unique<engine::Plant>(*engine_);
  history_ = std::make_unique<history::Service>(*engine_, *plant_, *cache_, *simClock_);

  ws::HubOptions hubOpts;
  hubOpts.droppedFrames = &instruments_->wsDropped;
  hubOpts.clock = simClock_.get();
  hubOpts.maxClients = static_cast<std::size_t>(cfg_.Websocket.MaxClients);
  hubOpts.figures = [plant = plant_.get()] { return plant->Figures(); };
  hub_ = std::make_unique<ws::Hub>(*ioc_, bus_.get(), alarmBus_.get(), cache_.get(), hubOpts);

  // The operator's actions; forwarder slaves hand the writes of outside
  // masters to the device operations, so that they are recorded too.
  deviceOps_ = std::make_unique<ops::DeviceOps>(*engine_, stores_->config, *recorder_);
  fwdMgr_ = std::make_unique<forwarder::Manager>(*ioc_, stores_->forwarding, cache_.get(), deviceOps_.get(),
                                                 registry_.get(), simClock_.get(), bus_.get(), &instruments_->slaves,
                                                 forwarder::SlaveLimits{
                                                     static_cast<std::size_t>(cfg_.Forwarder.Iec104MaxConnectionsPerPeer),
                                                     std::chrono::seconds(cfg_.Forwarder.Iec104SelectTimeoutS)});
  forwarderOps_ = std::make_unique<ops::ForwarderOps>(*fwdMgr_, stores_->forwarding, *deviceOps_, *recorder_);
  simulationOps_ = std::make_unique<ops::SimulationOps>(*simClock_, stores_->config, *recorder_);
  deviceOps_->SetHistory(history_.get());
  simulationOps_->SetHistory(history_.get());
  weatherOps_ = std::make_unique<ops::WeatherOps>(stores_->config);
  ops::Settings defaults;
  defaults.LogLevel = std::string(logger::LevelText(logger::ParseLevel(cfg_.Log.Level)));
  defaults.WsMaxClients = cfg_.Websocket.MaxClients;
  settingsOps_ = std::make_unique<ops::SettingsOps>(
      stores_->config, defaults,
      ops::SettingsOps::Hooks{alarmBus_.get(), [hub = hub_.get()](std::size_t n) { hub->SetMaxClients(n); },
                              [history = history_.get()](int64_t hours) { history->SetHours(hours); },
                              [fwd = fwdMgr_.get()](std::size_t n) { fwd->SetTrafficLogSize(n); }});
  settingsOps_->Restore();
  configOps_ = std::make_unique<ops::ConfigOps>(*deviceOps_, *forwarderOps_, stores_->bundles);
  scriptActions_ = std::make_unique<player::ScriptActions>(*deviceOps_, *forwarderOps_, *simulationOps_);
  player_ = std::make_unique<player::Player>(
      *ioc_, *recorder_, [actions = scriptActions_.get()](const model::Step& step) { return actions->Apply(step); });

  // The console.
  api::Services services;
  services.config = &stores_->config;
  services.forwarding = &stores_->forwarding;
  services.bundles = &stores_->bundles;
  services.registry = registry_.get();
  services.deviceOps = deviceOps_.get();
  services.forwarderOps = forwarderOps_.get();
  services.simulationOps = simulationOps_.get();
  services.weatherOps = weatherOps_.get();
  services.settingsOps = settingsOps_.get();
  services.configOps = configOps_.get();
  services.engine = engine_.get();
  services.plant = plant_.get();
  services.forwarders = fwdMgr_.get();
  services.cache = cache_.get();
  services.clock = simClock_.get();
  services.alarms = alarmBus_.get();
  services.wsClients = [hub = hub_.get()] { return hub->ClientCount(); };
  services.history = history_.get();
  services.recorder = recorder_.get();
  services.player = player_.get();
  services.metrics = metrics_.get();
  AddRuntimeGauges(*metrics_, *plant_, *cache_, *hub_, *simClock_);
  router_ = api::SetupRouter(cfg_.Server.Debug, services);

  hub_->SetupRoute(*router_, "/ws");
  mountSPA();

  inited_ = true;
  log.Info("应用初始化完成");
  return {};
}

void App::loadCustomModels() {
  auto custom = stores_->config.ListCustomModels();
  if (!custom) return;
  std::vector<pointtable::DBModelItem> items;
  items.reserve(custom->size());
  for (const auto& m : *custom) items.push_back({m.ID, m.YamlContent, m.Source});
  if (Status st = registry_->LoadFromDB(items); !st)
    logger::L().Warn("从DB加载自定义型号失败", {logger::Err(st.error())});
}

void App::ensureKindScenarios() {
  ensureKindScenarioRows();
  // Then the kinds' schedules, whose slots name those scenarios.
  auto schedules = engine::kinds::BuiltinSchedules();
  if (schedules.empty()) return;
  auto stored = stores_->config.ListSchedules("");
  if (!stored) {
    logger::L().Warn("预置运行计划检查失败", {logger::Err(stored.error())});
    return;
  }
  std::set<std::string> have;
  for (const auto& s : *stored) have.insert(s.ID);
  for (auto& s : schedules) {
    if (have.count(s.ID)) continue;
    if (Status st = stores_->config.CreateSchedule(s); !st)
      logger::L().Warn("预置运行计划写入失败", {logger::Str("id", s.ID), logger::Err(st.error())});
    else
      logger::L().Info("预置设备种类运行计划", {logger::Str("id", s.ID), logger::Str("type", s.DevType)});
  }
}

void App::ensureKindScenarioRows() {
  auto builtin = engine::kinds::BuiltinScenarios();
  if (builtin.empty()) return;
  // One read of every scenario (a lookup by ID logs each one it misses).
  auto stored = stores_->config.ListScenarios("");
  if (!stored) {
    logger::L().Warn("预置工况检查失败", {logger::Err(stored.error())});
    return;
  }
  std::set<std::string> have;
  for (const auto& s : *stored) have.insert(s.ID);
  for (auto& s : builtin) {
    if (have.count(s.ID)) continue;
    if (Status st = stores_->config.CreateScenario(s); !st)
      logger::L().Warn("预置工况写入失败", {logger::Str("id", s.ID), logger::Err(st.error())});
    else
      logger::L().Info("预置设备种类工况", {logger::Str("id", s.ID), logger::Str("type", s.DevType)});
  }
}

Result<model::ImportResult> App::ImportPlant(const model::ConfigBundle& bundle, bool replace) {
  if (!inited_ || working_) return Error("仅能在启动服务前导入配置包", ErrCode::kState);
  if (!replace) {
    auto devices = stores_->config.ListDevices();
    if (!devices) return devices.error();
    auto forwarders = stores_->forwarding.ListForwarders();
    if (!forwarders) return forwarders.error();
    auto models = stores_->config.ListCustomModels();
    if (!models) return models.error();
    if (!devices->empty() || !forwarders->empty() || !models->empty())
      return Error(util::Sprintf("数据库已有配置（%zu 台设备、%zu 个转发器、%zu 个自定义型号），未导入；确认替换请加 --replace",
                                 devices->size(), forwarders->size(), models->size()),
                   ErrCode::kConflict);
  }
  auto r = configOps_->Import(bundle);
  if (!r) return r;
  // What a restart would do: the bundle's point tables join the registry,
  // the kinds' built-in scenarios are there, and the engine gets a fresh
  // stop signal (stopping everything for the import fired its old one for
  // good, and nothing ran yet).
  loadCustomModels();
  ensureKindScenarios();
  engine_->InitCtx(ctx_);
  return r;
}

Result<model::ConfigBundle> App::ExportPlant() const { return stores_->bundles.ExportBundle(); }

Status App::StartAll() {
  if (!working_) return Error("服务未运行", ErrCode::kState);
  while (!Restored()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> failures;
  int started = 0;
  auto devices = stores_->config.ListDevices();
  if (!devices) return devices.error().Wrap("读设备失败: ");
  for (const auto& d : *devices) {
    if (d.Status == model::RunStatus::kRunning) continue;  // brought back by the restore
    auto r = deviceOps_->Start(d.UUID, ops::Origin::kConsole);
    if (r) ++started;
    else failures.push_back("设备 " + d.Name + ": " + r.error().message());
  }
  auto forwarders = stores_->forwarding.ListForwarders();
  if (!forwarders) return forwarders.error().Wrap("读转发器失败: ");
  for (const auto& f : *forwarders) {
    if (f.Status == model::RunStatus::kRunning) continue;
    auto r = forwarderOps_->Start(f.ID, ops::Origin::kConsole);
    if (r) ++started;
    else failures.push_back("转发器 " + f.Name + ": " + r.error().message());
  }
  logger::L().Info("已启动全部设备和转发器", {logger::Int("started", started),
                                              logger::Int("failed", static_cast<int64_t>(failures.size()))});
  if (failures.empty()) return {};
  std::string text = util::Sprintf("启动失败 %zu 项: ", failures.size());
  for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
  return Error(text, ErrCode::kState);
}

void App::mountSPA() {
  auto& log = logger::L();
  if (distFS_.Empty()) {
    log.Warn("内嵌 dist 子树失败，前端不托管", {logger::Str("error", "web/dist: no embedded files")});
    return;
  }
  const util::FileTree tree = distFS_;
  http::Handler files = web::StaticHandler(tree);
  router_->SetFallback([tree, files](http::Context& c) {
    const std::string& path = c.Path();
    if (path.rfind("/api/", 0) == 0 || path == "/ws") {
      util::Json body = util::Json::object();
      body["code"] = 404;
      body["message"] = "not found";
      c.JSON(404, body);
      return;
    }
    std::string name = path;
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    const bool opens = web::validTreePath(name) && (tree.Find(name) != nullptr || !tree.List(name).empty());
    if (!opens) c.SetPath("/");
    files(c);
  });
  log.Info("内嵌前端已托管（SPA）");
}

void App::Work() {
  if (!inited_ || working_) return;
  working_ = true;

  guard_ = std::make_unique<WorkGuard>(*ioc_);
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) pool_.emplace_back([io = ioc_.get()] { io->run(); });

  // 1. Device restore.
  wg_.Add();
  asio::post(*ioc_, [this] {
    deviceOps_->RestoreRunning();
    if (++restoresDone_ == 2) {
      db_->ReleaseMemory();
      util::ReleaseFreeMemory();
    }
    wg_.Done();
  });
  // 2. Forwarder restore.
  wg_.Add();
  asio::post(*ioc_, [this] {
    forwarderOps_->RestoreRunning();
    if (++restoresDone_ == 2) {
      db_->ReleaseMemory();
      util::ReleaseFreeMemory();
    }
    wg_.Done();
  });
  // 3. Environment refresh, on the devices' tick period.
  wg_.Add();
  env_->Run(*ioc_, engine_->TickPeriod(), [this] { wg_.Done(); });
  // 4. Push hub.
  wg_.Add();
  hub_->Run([this] { wg_.Done(); });
  // 5. Counter flush: every 30 s, 2,000 devices a transaction; afterwards the
  // memory the heaps no longer use goes back to the system.
  engine::CounterFlushOptions flush;
  flush.period = kCounterFlushPeriod;
  flush.part = kCounterFlushPart;
  flush.stop = ctx_;
  flush.afterFlush = [db = db_.get()] {
    // Ticks, frames and requests free as much as they allocate, but the
    // heaps keep their high-water pages; hand them back every period so the
    // resident size tracks what is in use.
    db->ReleaseMemory();
    util::ReleaseFreeMemory();
  };
  engine_->StartCounterFlush(std::move(flush), &wg_);
  // 6. History sampling, on the devices' tick period.
  wg_.Add();
  history_->Run(*ioc_, engine_->TickPeriod(), [this] { wg_.Done(); });
  // 7. HTTP server.
  startHTTP();
}

void App::startHTTP() {
  auto& log = logger::L();
  wg_.Add();
  const std::string addr = util::Sprintf(":%lld", static_cast<long long>(cfg_.Server.Port));
  if (cfg_.Server.Port < 0 || cfg_.Server.Port > 65535) {
    log.Error("HTTP 服务异常", {logger::Str("error", "listen tcp " + addr + ": invalid port")});
    wg_.Done();
    return;
  }
  http::ServerOptions opts;
  opts.port = static_cast<uint16_t>(cfg_.Server.Port);
  httpSrv_ = std::make_unique<http::HttpServer>(*ioc_, router_, opts);
  log.Info("HTTP 服务启动", {logger::Str("addr", addr)});
  if (Status st = httpSrv_->Start(); !st) {
    log.Error("HTTP 服务异常", {logger::Err(st.error())});
    httpSrv_.reset();
    wg_.Done();
  }
  // Otherwise the task ends when Stop has shut the server down.
}

uint16_t App::HTTPPort() const { return httpSrv_ ? httpSrv_->Port() : 0; }

void App::Stop() {
  if (stopped_) return;
  stopped_ = true;
  auto& log = logger::L();
  log.Info("正在停止应用...");

  if (ctx_) ctx_->Fire();
  if (player_) player_->Close();
  if (env_) env_->Stop();
  if (history_) history_->Stop();
  if (engine_) engine_->StopCounterFlush();

  if (httpSrv_) {
    if (Status st = httpSrv_->Shutdown(kHTTPShutdownLimit); !st) log.Warn("HTTP 关闭异常", {logger::Err(st.error())});
    wg_.Done();
  }
  if (engine_) {
    engine_->FlushCounters();
    engine_->StopAll();
  }
  if (fwdMgr_) fwdMgr_->StopAll();
  if (hub_) hub_->Stop();
  if (bus_) bus_->Close();

  if (!working_ || wg_.WaitZero(kTaskWaitLimit)) {
    log.Info("应用已停止");
  } else {
    log.Warn("等待 goroutine 退出超时，强制退出");
  }
  joinPool();
}

void App::joinPool() {
  if (pool_.empty()) return;
  guard_.reset();
  const auto deadline = std::chrono::steady_clock::now() + kPoolDrainLimit;
  while (!ioc_->stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ioc_->stop();
  for (auto& t : pool_) t.join();
  pool_.clear();
}

}  // namespace telvaro::app

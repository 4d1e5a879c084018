/*
 * Runs the simulated devices, one Instance per running device, kept in instances_ under mu_.
 * InitCtx sets the stop signal, Work connects the cache to bus and clock and starts the devices
 * stored as running, and StartDevice and StopDevice change the set later. Control and interrupt
 * calls fetch an instance through Get and act on it without the lock. StopAll saves no counters,
 * so FlushCounters has to come before it.
 */
#include "app/engine/engine.h"

#include "app/recorder/recorder.h"
#include "logger/logger.h"
#include "pointtable/registry.h"
#include "store/config_store.h"
#include "store/counter.h"
#include "util/json.h"

namespace telvaro::engine {

using logger::L;

// A positive TickPeriod wins over TickSeconds: 200 ms set beside 5 s gives a tick every 200 ms.
// With neither positive the tick is 1 s.
std::chrono::nanoseconds tickPeriod(const EngineConfig& cfg) {
  if (cfg.TickPeriod > std::chrono::nanoseconds::zero()) return cfg.TickPeriod;
  if (cfg.TickSeconds > 0) return std::chrono::seconds(cfg.TickSeconds);
  return std::chrono::seconds(1);
}

Engine::Engine(EngineConfig cfg, boost::asio::io_context& io, Services svc)
    : cfg_(std::move(cfg)), io_(io), svc_(svc), tasks_(std::make_shared<runtime::TaskCounter>()),
      stop_(std::make_shared<runtime::StopSignal>()) {
  if (svc_.scheduler == nullptr) {
    auto own = std::make_shared<const Scheduler>();
    svc_.scheduler = own.get();
    svc_.keepAlive = std::move(own);
  }
}

Engine::~Engine() = default;

// Belongs before Work: StartDevice hands each instance the signal held at that moment, and
// instances already running aren't given the new one.
void Engine::InitCtx(std::shared_ptr<const runtime::StopSignal> parent) {
  std::unique_lock lock(mu_);
  stop_ = runtime::StopSignal::Derive(std::move(parent));
}

void Engine::Work() {
  svc_.cache->SetBus(svc_.bus);
  if (svc_.clock != nullptr) {
    const simclock::Clock* clock = svc_.clock;
    svc_.cache->SetClock([clock] { return clock->Now(); });
  }
  auto all = store::ListDevices();
  if (!all.ok()) {
    L().Error("加载运行中设备失败", {logger::Err(all.error())});
    return;
  }
  std::vector<model::DeviceInstance> running;
  for (auto& d : *all)
    if (d.Status == "running") running.push_back(std::move(d));
  L().Info("引擎启动，加载运行中设备", {logger::Int("count", static_cast<int64_t>(running.size()))});
  for (const auto& d : running) (void)StartDevice(d);
}

// Starting a running device does nothing, and an unknown model is only logged. Both return
// success, so IsRunning, not the status, tells whether the device runs.
Status Engine::StartDevice(const model::DeviceInstance& dev) {
  bool missing = false;
  {
    std::unique_lock lock(mu_);
    if (instances_.count(dev.UUID)) return {};
    auto dm = svc_.registry->GetModel(dev.ModelID);
    if (!dm) {
      missing = true;
    } else {
      // Field info is built once per model object and shared by its devices. The entry holds the
      // model too: the key is its address, which another model could reuse if this one were freed.
      auto& mi = fieldInfo_[dm.get()];
      if (!mi.info) mi = ModelInfo{dm, Instance::buildFieldInfo(*dm)};
      auto inst = Instance::NewInstance(dev, std::move(dm), svc_, io_, mi.info);
      instances_.emplace(dev.UUID, inst);
      inst->Run(stop_, tasks_, tickPeriod(cfg_), cfg_.OnTick);
    }
  }
  if (missing) L().Warn("型号不存在，无法启动设备", {logger::Str("model", dev.ModelID)});
  return {};
}

void Engine::StopDevice(const std::string& uuid) {
  std::optional<Error> saveErr;
  {
    std::unique_lock lock(mu_);
    const auto it = instances_.find(uuid);
    if (it == instances_.end()) return;
    // Stopped first, then counted. The save stays inside the lock, so a StartDevice for the same
    // uuid waits until the save has been tried.
    it->second->Stop();
    const util::Time now = svc_.clock ? svc_.clock->Now() : util::WallNow();
    if (auto c = it->second->snapshotCounter(now); c && svc_.db != nullptr) {
      Status s = store::SaveCounter(*c);
      if (!s.ok()) saveErr = s.error();
    }
    instances_.erase(it);
  }
  if (saveErr) L().Warn("落盘累计量失败", {logger::Str("uuid", uuid), logger::Err(*saveErr)});
}

bool Engine::IsRunning(const std::string& uuid) const {
  std::shared_lock lock(mu_);
  return instances_.count(uuid) > 0;
}

std::vector<std::string> Engine::RunningDevices() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(instances_.size());
  for (const auto& [id, inst] : instances_) out.push_back(id);
  return out;
}

std::shared_ptr<Instance> Engine::Get(const std::string& uuid) const {
  std::shared_lock lock(mu_);
  const auto it = instances_.find(uuid);
  return it == instances_.end() ? nullptr : it->second;
}

Status Engine::SendControl(const std::string& uuid, const ControlCmd& cmd) {
  util::Json payload = util::Json::object();
  payload["device_uuid"] = uuid;
  payload["field"] = cmd.Field;
  payload["value"] = cmd.Value;
  // Recorded before the lookup, so commands to devices that aren't running are captured too.
  recorder::Capture(recorder::kSendControl, payload);

  auto inst = Get(uuid);
  if (!inst) return ErrDeviceNotRunning();
  // A full queue drops the command but still returns success, so success doesn't mean the command
  // was applied.
  if (!inst->offerControl(cmd))
    L().Warn("控制通道已满,丢弃命令", {logger::Str("dev", uuid), logger::Str("field", cmd.Field)});
  return {};
}

// Repeating a call on a running device pushes the alarm again: PrevValue is simply the opposite of
// the new state, not the state read before.
void Engine::SetDeviceInterrupt(const std::string& uuid, bool enabled) {
  util::Json payload = util::Json::object();
  payload["device_uuid"] = uuid;
  payload["enabled"] = enabled;
  recorder::Capture(recorder::kSetDeviceInterrupt, payload);

  auto inst = Get(uuid);
  if (!inst) return;
  inst->SetInterrupted(enabled);
  if (svc_.alarmBus == nullptr) return;
  event::AlarmEvent a;
  a.DeviceID = uuid;
  a.DeviceName = inst->Device().Name;
  a.DeviceType = inst->Model().Type;
  a.Type = enabled ? "comm_interrupt" : "comm_recovered";
  a.Severity = enabled ? "critical" : "info";
  a.Field = "interrupt";
  a.CurValue = enabled ? 1 : 0;
  a.PrevValue = enabled ? 0 : 1;
  a.Message = enabled ? "通讯中断" : "通讯恢复";
  a.Timestamp = svc_.clock ? svc_.clock->Now() : util::WallNow();
  svc_.alarmBus->Push(std::move(a));
}

bool Engine::IsDeviceInterrupted(const std::string& uuid) const {
  auto inst = Get(uuid);
  return inst && inst->IsInterrupted();
}

void Engine::FlushCounters() {
  std::vector<model::DeviceCounter> list;
  {
    // Covers only the copying; the database write comes after it, so a slow write doesn't hold up
    // StartDevice or StopDevice.
    std::shared_lock lock(mu_);
    const util::Time now = svc_.clock ? svc_.clock->Now() : util::WallNow();
    for (const auto& [id, inst] : instances_)
      if (auto c = inst->snapshotCounter(now)) list.push_back(std::move(*c));
  }
  if (list.empty() || svc_.db == nullptr) return;
  Status s = store::BatchSaveCounters(list);
  if (!s.ok())
    L().Warn("批量落盘累计量失败", {logger::Int("count", static_cast<int64_t>(list.size())), logger::Err(s.error())});
}

void Engine::StopAll() {
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, inst] : instances_) {
      inst->Stop();
      svc_.cache->RemoveDeviceMeta(id);
    }
    instances_.clear();
    // Fired under the same lock as the clear, so no StartDevice slips in between. A later one is
    // handed the fired signal until InitCtx sets a new one.
    stop_->Fire();
  }
  L().Info("引擎已停止所有设备仿真");
}

}  // namespace telvaro::engine

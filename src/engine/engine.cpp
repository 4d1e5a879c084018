/*
 * Keeps the table of running devices and moves devices in and out of it. StartDevice and
 * StartDevices load saved counters and pass them to launch, which builds an Instance, lists it,
 * joins it to its station and runs it; StopDevice takes it out again and saves its changed
 * counters. Control and interrupt calls look the instance up by uuid and work on it outside the
 * table lock. Where locks nest, the order is the lifecycle stripe of a device, then saveMu_ for
 * counter writes, then mu_ for the table and stop_.
 */
#include "engine/engine.h"

#include <algorithm>
#include <functional>

#include "engine/kinds/registry.h"
#include "logger/logger.h"
#include "pointtable/registry.h"
#include "store/counter.h"
#include "util/strings.h"

namespace telvaro::engine {

using logger::L;

// A positive TickPeriod wins over TickSeconds. With TickPeriod 0 and TickSeconds -3 the result is
// 1 s, so the wheel gets a positive period even from a negative setting.
std::chrono::nanoseconds tickPeriod(const EngineConfig& cfg) {
  if (cfg.TickPeriod > std::chrono::nanoseconds::zero()) return cfg.TickPeriod;
  if (cfg.TickSeconds > 0) return std::chrono::seconds(cfg.TickSeconds);
  return std::chrono::seconds(1);
}

Engine::Engine(EngineConfig cfg, boost::asio::io_context& io, Services svc)
    : cfg_(std::move(cfg)),
      io_(io),
      svc_(svc),
      wheel_(std::make_unique<TickWheel>(io, tickPeriod(cfg_))),
      tasks_(std::make_shared<runtime::TaskCounter>()),
      stop_(std::make_shared<runtime::StopSignal>()) {
  // Null wires, stations and control fall back to the engine's own. registry and cache have no
  // fallback and are used without a check; counters, clock and alarmBus may stay null.
  if (svc_.wires == nullptr) svc_.wires = &wires_;
  if (svc_.stations == nullptr) svc_.stations = &stations_;
  if (svc_.control == nullptr) svc_.control = this;
}

Engine::~Engine() = default;

// Instances keep the signal they were launched with, so a new one reaches later starts only.
void Engine::InitCtx(std::shared_ptr<const runtime::StopSignal> parent) {
  std::unique_lock lock(mu_);
  stop_ = runtime::StopSignal::Derive(std::move(parent));
}

// Two uuids can share a stripe, so a holder of one device's lock must not ask for a second:
// std::mutex is not recursive.
std::mutex& Engine::lifecycleLock(const std::string& uuid) {
  return lifecycle_[std::hash<std::string>{}(uuid) % kLifecycleStripes];
}

cache::FieldInfoMapPtr Engine::fieldInfoFor(const std::shared_ptr<const model::DeviceModel>& dm) {
  std::lock_guard lock(fieldInfoMu_);
  auto& mi = fieldInfo_[dm.get()];
  // The entry holds dm as well as the info: while it lives, the model's address, which is the key,
  // cannot be reused by another model.
  if (!mi.info) mi = ModelInfo{dm, Instance::BuildFieldInfo(*dm)};
  return mi.info;
}

Status Engine::StartDevice(const model::DeviceInstance& dev) {
  std::lock_guard life(lifecycleLock(dev.UUID));
  if (IsRunning(dev.UUID)) return {};
  if (svc_.counters == nullptr) return launch(dev, nullptr, nullptr);
  auto row = svc_.counters->GetCounter(dev.UUID);
  if (!row.ok()) return launch(dev, nullptr, &row.error());
  return launch(dev, row->has_value() ? &**row : nullptr, nullptr);
}

// The caller holds the device's lifecycle lock and has checked that it is not running. Both error
// returns come before the instance is listed or joined, so they leave nothing to undo.
Status Engine::launch(const model::DeviceInstance& dev, const model::DeviceCounter* counter, const Error* loadError) {
  auto dm = svc_.registry->GetModel(dev.ModelID);
  if (!dm) {
    L().Warn("型号不存在，无法启动设备", {logger::Str("model", dev.ModelID)});
    return Error("型号不存在: " + dev.ModelID, ErrCode::kNotFound);
  }
  const kinds::Kind* kind = kinds::Find(dm->Type);
  if (kind == nullptr) {
    L().Warn("设备类型不支持仿真，无法启动设备", {logger::Str("model", dev.ModelID), logger::Str("type", dm->Type)});
    return Error(util::Sprintf("设备类型不支持仿真: %s（型号 %s）", dm->Type.c_str(), dev.ModelID.c_str()),
                 ErrCode::kInvalid);
  }
  auto inst = Instance::NewInstance(dev, dm, *kind, svc_, *wheel_, fieldInfoFor(dm));
  // Restored before the instance is listed, so a flush cannot meet it without its saved counters.
  // After a failed load it starts all the same.
  if (loadError != nullptr)
    L().Warn("加载累计量失败，从0累计", {logger::Str("uuid", dev.UUID), logger::Err(*loadError)});
  else if (counter != nullptr)
    inst->RestoreCounters(*counter);
  std::shared_ptr<const runtime::StopSignal> stop;
  {
    std::unique_lock lock(mu_);
    instances_.emplace(dev.UUID, inst);
    stop = stop_;
  }
  // Joined before Run, so the station knows the device at its first tick.
  svc_.stations->Join(dev.StationID, kinds::StationMember{dev.UUID, dm->Type, static_cast<double>(dm->RatedPower),
                                                          dev.Settings, 0});
  inst->Run(std::move(stop), tasks_, cfg_.OnTick);
  return {};
}

void Engine::StopDevice(const std::string& uuid) {
  std::lock_guard life(lifecycleLock(uuid));
  std::shared_ptr<Instance> inst;
  {
    std::unique_lock lock(mu_);
    const auto it = instances_.find(uuid);
    if (it == instances_.end()) return;
    inst = std::move(it->second);
    instances_.erase(it);
  }
  svc_.stations->Leave(inst->Device().StationID, uuid);
  inst->Stop();
  if (svc_.counters == nullptr) return;
  // Waits for a batch save under way, whose older snapshot could otherwise overwrite this last
  // one.
  std::lock_guard save(saveMu_);
  if (auto c = inst->CounterChanges(svc_.clock ? svc_.clock->Now() : util::WallNow())) {
    if (Status s = svc_.counters->SaveCounter(*c); !s.ok())
      L().Warn("落盘累计量失败", {logger::Str("uuid", uuid), logger::Err(s.error())});
  }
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

std::size_t Engine::RunningCount() const {
  std::shared_lock lock(mu_);
  return instances_.size();
}

// f runs with mu_ held shared: it must not start or stop devices, which need mu_ exclusively and
// would deadlock.
void Engine::ForEachRunning(const std::function<void(const Instance&)>& f) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, inst] : instances_) f(*inst);
}

std::shared_ptr<Instance> Engine::Get(const std::string& uuid) const {
  std::shared_lock lock(mu_);
  const auto it = instances_.find(uuid);
  return it == instances_.end() ? nullptr : it->second;
}

Status Engine::SendControl(const std::string& uuid, const ControlCmd& cmd) {
  auto inst = Get(uuid);
  if (!inst) return ErrDeviceNotRunning();
  // A full queue is only logged; the caller still gets success.
  if (!inst->OfferControl(cmd))
    L().Warn("控制通道已满,丢弃命令", {logger::Str("dev", uuid), logger::Str("field", cmd.Field)});
  return {};
}

void Engine::SetDeviceInterrupt(const std::string& uuid, bool enabled) {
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
  const auto ids = CounterDevices();
  FlushCounters(ids, 0, ids.size());
}

std::vector<std::string> Engine::CounterDevices() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    ids.reserve(instances_.size());
    for (const auto& [id, inst] : instances_)
      if (inst->HasCounters()) ids.push_back(id);
  }
  // In key order the batch writes walk the counter table's index once.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Handles ids from begin up to but not including end, which is cut to the list. mu_ is released
// before the store is written, so a slow write does not hold up table lookups.
void Engine::FlushCounters(const std::vector<std::string>& ids, std::size_t begin, std::size_t end) {
  if (svc_.counters == nullptr) return;
  end = std::min(end, ids.size());
  if (begin >= end) return;
  // Snapshot and save under saveMu_, so a stop's later save comes after.
  std::lock_guard save(saveMu_);
  std::vector<model::DeviceCounter> list;
  std::vector<std::shared_ptr<Instance>> saved;
  list.reserve(end - begin);
  saved.reserve(end - begin);
  {
    std::shared_lock lock(mu_);
    const util::Time now = svc_.clock ? svc_.clock->Now() : util::WallNow();
    for (std::size_t i = begin; i < end; ++i) {
      const auto it = instances_.find(ids[i]);  // gone: stopped meanwhile, saved by its stop
      if (it == instances_.end()) continue;
      // Only what changed since it was stored (nothing at night for a PV
      // device): a fleet's flush writes a fraction of its values.
      if (auto c = it->second->CounterChanges(now)) {
        list.push_back(std::move(*c));
        saved.push_back(it->second);
      }
    }
  }
  if (list.empty()) return;
  Status s = svc_.counters->BatchSaveCounters(list);
  if (!s.ok()) {
    L().Warn("批量落盘累计量失败", {logger::Int("count", static_cast<int64_t>(list.size())), logger::Err(s.error())});
    return;  // written next time
  }
  // Marked after the batch has succeeded; marking earlier would lose the changes of a failed
  // write.
  for (const auto& inst : saved) inst->CountersStored();
}

// Saves no counters and leaves the table empty, so a final FlushCounters has to come before it.
void Engine::StopAll() {
  // Every lifecycle lock, in index order: no start or stop is half done while
  // the table is emptied (a start's instance is both listed and running, or
  // not yet either).
  std::vector<std::unique_lock<std::mutex>> lives;
  lives.reserve(lifecycle_.size());
  for (auto& m : lifecycle_) lives.emplace_back(m);
  std::unordered_map<std::string, std::shared_ptr<Instance>> stopping;
  {
    std::unique_lock lock(mu_);
    // Taking the whole table out lets the instances be stopped without mu_. stop_ is fired but not
    // replaced, so later starts get the fired signal until InitCtx sets a new one.
    stopping.swap(instances_);
    stop_->Fire();
  }
  for (const auto& [id, inst] : stopping) {
    svc_.stations->Leave(inst->Device().StationID, id);
    inst->Stop();
    svc_.cache->RemoveDeviceMeta(id);
  }
  L().Info("引擎已停止所有设备仿真");
}

std::vector<Engine::StartFailure> Engine::StartDevices(const std::vector<model::DeviceInstance>& devs) {
  constexpr size_t kGroup = 1000;
  std::vector<StartFailure> failed;
  // A group shares one counter query, and the locks are released between groups to let single
  // starts and stops in: 2500 devices run as 1000, 1000 and 500.
  for (size_t begin = 0; begin < devs.size(); begin += kGroup) {
    const size_t end = devs.size() - begin > kGroup ? begin + kGroup : devs.size();
    std::vector<std::unique_lock<std::mutex>> lives;
    lives.reserve(lifecycle_.size());
    for (auto& m : lifecycle_) lives.emplace_back(m);
    using Counters = std::unordered_map<std::string, model::DeviceCounter>;
    // Starts as an empty map, so without a counter store the lookup below finds nothing and passes
    // null.
    Result<Counters> rows{Counters{}};
    if (svc_.counters != nullptr) {
      std::vector<std::string> ids;
      ids.reserve(end - begin);
      for (size_t i = begin; i < end; ++i)
        if (!IsRunning(devs[i].UUID)) ids.push_back(devs[i].UUID);
      rows = svc_.counters->GetCounters(ids);
    }
    for (size_t i = begin; i < end; ++i) {
      const auto& dev = devs[i];
      // Checked again for a uuid listed twice in the group: its first entry may have launched it
      // by now.
      if (IsRunning(dev.UUID)) continue;
      Status st;
      if (svc_.counters != nullptr && !rows.ok()) {
        st = launch(dev, nullptr, &rows.error());
      } else {
        const auto it = rows->find(dev.UUID);
        st = launch(dev, it != rows->end() ? &it->second : nullptr, nullptr);
      }
      if (!st) failed.push_back({dev.UUID, st.error()});
    }
  }
  return failed;
}

}  // namespace telvaro::engine

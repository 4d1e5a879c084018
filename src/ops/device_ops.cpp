/*
 * Carries device actions to the engine, the config store and the recorder. Starting, stopping,
 * updating or deleting one device holds the mutex its ID hashes to, while the bulk start, stop,
 * delete and the restore hold the whole set, so these exclude one another. For starts and stops
 * the engine acts first, then the stored status is written from what it reported, then the step is
 * logged and recorded. Control commands and interruptions take no mutex here and are recorded
 * before the engine sees them. RestoreRunning closes the circle by reading the stored statuses
 * back into engine starts.
 */
#include "ops/device_ops.h"
#include "ops/read_failure.h"

#include <functional>
#include <unordered_set>

#include "engine/engine.h"
#include "history/history.h"
#include "recorder/recorder.h"
#include "logger/logger.h"
#include "store/config_store.h"
#include "util/json.h"
#include "util/strings.h"

namespace telvaro::ops {

using logger::L;
using model::RunStatus;

namespace {

util::Json devicePayload(const std::string& uuid) {
  util::Json p = util::Json::object();
  p["device_uuid"] = uuid;
  return p;
}

}  // namespace

std::mutex& DeviceOps::lockOf(const std::string& uuid) {
  // Different devices can share a stripe: hashes 5 and 69 both give index 5 with 64 stripes. Code
  // holding one stripe must therefore never lock a second one, as std::mutex is not recursive and
  // the two may be the same.
  return stripes_[std::hash<std::string>{}(uuid) % kStripes];
}

// The fixed index order keeps two bulk actions from deadlocking each other. The locks live in the
// returned vector, so the caller must keep it in a named variable for as long as it needs them.
std::vector<std::unique_lock<std::mutex>> DeviceOps::lockAll() {
  std::vector<std::unique_lock<std::mutex>> all;
  all.reserve(kStripes);
  for (auto& m : stripes_) all.emplace_back(m);
  return all;
}

Result<model::DeviceInstance> DeviceOps::Start(const std::string& uuid, Origin origin) {
  const bool console = origin == Origin::kConsole;
  std::lock_guard order(lockOf(uuid));
  auto found = devices_.GetDevice(uuid);
  if (!found) return ReadFailure(found.error());
  // Two layers: the outer result tells whether the read worked, the inner optional whether the
  // device exists.
  if (!found->has_value())
    return Error(console ? "设备不存在" : "设备不存在: " + uuid, ErrCode::kNotFound);
  model::DeviceInstance d = std::move(**found);
  if (console && d.Status == RunStatus::kRunning) return Error("设备已在运行", ErrCode::kState);
  if (Status st = engine_.StartDevice(d); !st) return console ? st.error().Wrap("启动失败: ") : st.error();
  (void)devices_.UpdateDeviceStatus(d.UUID, RunStatus::kRunning);
  L().Info("启动设备仿真", {logger::Str("uuid", d.UUID), logger::Str("name", d.Name)});
  // The stripe is still held here, so Capture must not call back into an action that locks the
  // same device.
  recorder_.Capture(recorder::kStartDevice, devicePayload(d.UUID));
  return d;
}

Result<size_t> DeviceOps::StartMany(const std::vector<model::DeviceInstance>& devices) {
  std::vector<engine::Engine::StartFailure> failed;
  std::vector<std::string> started;
  {
    auto order = lockAll();
    failed = engine_.StartDevices(devices);
    std::unordered_set<std::string> refused;
    // The engine reports only failures, so the started devices are the input minus these: three
    // given and one refused leaves two to store, log and record.
    for (const auto& f : failed) refused.insert(f.UUID);
    started.reserve(devices.size());
    for (const auto& d : devices)
      if (!refused.contains(d.UUID)) started.push_back(d.UUID);
    (void)devices_.UpdateDevicesStatus(started, RunStatus::kRunning);
  }
  L().Info("批量启动设备仿真", {logger::Int("count", static_cast<int64_t>(started.size()))});
  for (const auto& uuid : started) recorder_.Capture(recorder::kStartDevice, devicePayload(uuid));
  if (!failed.empty()) return failed.front().Why.Wrap("启动失败: ");
  return started.size();
}

void DeviceOps::Stop(const std::string& uuid) {
  {
    // Nothing checks that the device exists: an unknown ID passes through and is still logged and
    // recorded.
    std::lock_guard order(lockOf(uuid));
    engine_.StopDevice(uuid);
    (void)devices_.UpdateDeviceStatus(uuid, RunStatus::kStopped);
  }
  L().Info("停止设备仿真", {logger::Str("uuid", uuid)});
  recorder_.Capture(recorder::kStopDevice, devicePayload(uuid));
}

Result<model::DeviceInstance> DeviceOps::Update(const std::string& uuid, const DeviceEdit& edit) {
  std::lock_guard order(lockOf(uuid));
  auto found = devices_.GetDevice(uuid);
  if (!found) return ReadFailure(found.error());
  if (!found->has_value()) return Error("设备不存在", ErrCode::kNotFound);
  model::DeviceInstance d = std::move(**found);
  // Both checks are needed: the result of a status write is ignored, so a device can run in the
  // engine while stored as stopped.
  if (d.Status == RunStatus::kRunning || engine_.IsRunning(uuid))
    return Error("设备运行中，请先停止再修改", ErrCode::kConflict);
  // The edit changes a local copy, so a refusal leaves the store untouched. It runs under the
  // stripe and must not call a locking action of this class.
  if (std::string bad = edit(d); !bad.empty()) return Error(std::move(bad), ErrCode::kInvalid);
  if (Status st = devices_.UpdateDevice(d); !st) return st.error();
  return d;
}

Status DeviceOps::Delete(const std::string& uuid) {
  std::lock_guard order(lockOf(uuid));
  auto found = devices_.GetDevice(uuid);
  // A missing device is not refused here; it goes on to DeleteDevice, whose status becomes the
  // answer.
  if (found.ok() && found->has_value() && ((*found)->Status == RunStatus::kRunning || engine_.IsRunning(uuid)))
    return Error("设备运行中，请先停止再删除", ErrCode::kConflict);
  return devices_.DeleteDevice(uuid);
}

Status DeviceOps::SendControl(const std::string& uuid, const engine::ControlCmd& cmd) {
  util::Json payload = devicePayload(uuid);
  payload["field"] = cmd.Field;
  payload["value"] = cmd.Value;
  recorder_.Capture(recorder::kSendControl, payload);
  Status st = engine_.SendControl(uuid, cmd);
  if (st && history_ != nullptr)
    history_->Note(uuid, "command", "写入 " + cmd.Field + " = " + util::FormatG(cmd.Value));
  return st;
}

bool DeviceOps::IsDeviceInterrupted(const std::string& uuid) const { return engine_.IsDeviceInterrupted(uuid); }

void DeviceOps::SetInterrupt(const std::string& uuid, bool enabled) {
  util::Json payload = devicePayload(uuid);
  payload["enabled"] = enabled;
  recorder_.Capture(recorder::kSetDeviceInterrupt, payload);
  engine_.SetDeviceInterrupt(uuid, enabled);
  // The former state is not compared, so setting a running device to the state it already has adds
  // another mark.
  if (history_ != nullptr && engine_.IsRunning(uuid))
    history_->Note(uuid, enabled ? "interrupt" : "restore", enabled ? "通讯中断" : "通讯恢复");
  L().Info("切换设备通讯中断", {logger::Str("uuid", uuid), logger::Bool("enabled", enabled)});
}

void DeviceOps::RestoreRunning() {
  auto all = devices_.ListDevices();
  if (!all.ok()) {
    L().Error("加载运行中设备失败", {logger::Err(all.error())});
    return;
  }
  std::vector<model::DeviceInstance> running;
  for (auto& d : *all)
    if (d.Status == RunStatus::kRunning) running.push_back(std::move(d));
  L().Info("引擎启动，加载运行中设备", {logger::Int("count", static_cast<int64_t>(running.size()))});
  std::vector<engine::Engine::StartFailure> failed;
  {
    auto order = lockAll();
    failed = engine_.StartDevices(running);
    std::vector<std::string> ids;
    // Only the failures need a write, since the others are already stored as running. No step is
    // recorded for a restore.
    for (const auto& f : failed) ids.push_back(f.UUID);
    (void)devices_.UpdateDevicesStatus(ids, RunStatus::kStopped);
  }
  for (const auto& f : failed)
    L().Warn("恢复设备仿真失败,置为停止", {logger::Str("uuid", f.UUID), logger::Err(f.Why)});
}

DeviceOps::BatchResult DeviceOps::Batch(BatchAction action, const std::vector<model::DeviceInstance>& devices) {
  BatchResult r;
  r.Total = devices.size();
  const auto fail = [&](const model::DeviceInstance& d, std::string why) {
    r.Failed.push_back({d.UUID, d.Name, std::move(why)});
  };
  std::vector<std::string> done;  // the devices whose step is recorded
  done.reserve(devices.size());
  switch (action) {
    case BatchAction::kStart: {
      std::vector<model::DeviceInstance> todo;
      {
        auto order = lockAll();
        // Running devices enter neither list. With five given, two running and one refused, Total
        // is 5, Failed holds one and the log counts two.
        for (const auto& d : devices)
          if (!engine_.IsRunning(d.UUID)) todo.push_back(d);
        const auto failed = engine_.StartDevices(todo);
        std::unordered_set<std::string> refused;
        for (const auto& f : failed) refused.insert(f.UUID);
        for (const auto& d : todo)
          if (!refused.contains(d.UUID)) done.push_back(d.UUID);
        (void)devices_.UpdateDevicesStatus(done, RunStatus::kRunning);
        // A start failure carries the ID and the reason, so the name is looked up in the list that
        // was tried.
        for (const auto& f : failed)
          for (const auto& d : todo)
            if (d.UUID == f.UUID) fail(d, f.Why.Wrap("启动失败: ").message());
      }
      L().Info("批量启动设备仿真", {logger::Int("count", static_cast<int64_t>(done.size()))});
      for (const auto& uuid : done) recorder_.Capture(recorder::kStartDevice, devicePayload(uuid));
      break;
    }
    case BatchAction::kStop: {
      {
        auto order = lockAll();
        for (const auto& d : devices) {
          engine_.StopDevice(d.UUID);
          done.push_back(d.UUID);
        }
        (void)devices_.UpdateDevicesStatus(done, RunStatus::kStopped);
      }
      L().Info("批量停止设备仿真", {logger::Int("count", static_cast<int64_t>(done.size()))});
      for (const auto& uuid : done) recorder_.Capture(recorder::kStopDevice, devicePayload(uuid));
      break;
    }
    case BatchAction::kInterrupt:
    case BatchAction::kRestore: {
      const bool on = action == BatchAction::kInterrupt;
      for (const auto& d : devices) {
        util::Json payload = devicePayload(d.UUID);
        payload["enabled"] = on;
        recorder_.Capture(recorder::kSetDeviceInterrupt, payload);
        engine_.SetDeviceInterrupt(d.UUID, on);
        if (history_ != nullptr && engine_.IsRunning(d.UUID))
          history_->Note(d.UUID, on ? "interrupt" : "restore", on ? "通讯中断" : "通讯恢复");
      }
      L().Info("批量切换设备通讯中断",
               {logger::Int("count", static_cast<int64_t>(devices.size())), logger::Bool("enabled", on)});
      break;
    }
    case BatchAction::kDelete: {
      // Points into the caller's list, which must stay unchanged during the call; it runs parallel
      // to the IDs in done.
      std::vector<const model::DeviceInstance*> gone;
      {
        auto order = lockAll();
        for (const auto& d : devices) {
          // The status is the one the caller passed in, not read again under the locks; IsRunning
          // gives the current state.
          if (d.Status == RunStatus::kRunning || engine_.IsRunning(d.UUID)) {
            fail(d, "设备运行中，请先停止再删除");
            continue;
          }
          gone.push_back(&d);
          done.push_back(d.UUID);
        }
        // The deletion counts as a whole. With four devices, one of them running, an error here
        // makes all four failures, and clearing done makes the log count 0.
        if (Status st = devices_.DeleteDevices(done); !st) {
          for (const auto* d : gone) fail(*d, st.error().message());
          done.clear();
        }
      }
      L().Info("批量删除设备", {logger::Int("count", static_cast<int64_t>(done.size()))});
      break;
    }
  }
  return r;
}

void DeviceOps::StopAll() {
  // Flushing comes first, while the devices are still in the engine.
  engine_.FlushCounters();
  engine_.StopAll();
}

}  // namespace telvaro::ops

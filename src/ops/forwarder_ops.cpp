/*
 * Carries out operator actions on forwarders by keeping three parties in step: the store with the
 * wished status, the manager with the live slaves, and the recorder with the script steps. Start,
 * Stop, Update and Delete hold order_ from their first line to their return, so their reads,
 * checks and writes cannot interleave; the other methods do not take it. Failures return early,
 * before anything is recorded. RestoreRunning rebuilds the live side from stored statuses, while
 * StopAll clears it without touching them.
 */
#include "ops/forwarder_ops.h"

#include <unordered_set>
#include "ops/read_failure.h"

#include "forwarder/manager.h"
#include "ops/device_ops.h"
#include "recorder/recorder.h"
#include "logger/logger.h"
#include "store/forwarding.h"
#include "util/json.h"

namespace telvaro::ops {

using logger::L;

namespace {

// Base payload of the recorded forwarder steps; SetFaults and SetInterrupt add their own member to
// it.
util::Json forwarderPayload(const std::string& id) {
  util::Json p = util::Json::object();
  p["forwarder_id"] = id;
  return p;
}

}  // namespace

Result<model::Forwarder> ForwarderOps::Start(const std::string& id, Origin origin) {
  std::lock_guard order(order_);
  const bool console = origin == Origin::kConsole;
  auto found = forwarders_.GetForwarder(id);
  // Two layers of result: the outer one fails when the store could not be read, the inner one is
  // empty when no such forwarder exists.
  if (!found) return ReadFailure(found.error());
  if (!found->has_value())
    return Error(console ? "转发器不存在" : "转发器不存在: " + id, ErrCode::kNotFound);
  model::Forwarder f = std::move(**found);
  // This looks at the stored status, not at the manager. A script passes on and leaves the refusal
  // to manager_.Start.
  if (console && f.Status == model::RunStatus::kRunning) return Error("转发器已在运行", ErrCode::kState);
  if (Status st = manager_.Start(f); !st) {
    L().Warn("启动转发器监听失败", {logger::Str("id", f.ID), logger::Int("port", f.ListenPort), logger::Err(st.error())});
    return console ? st.error().Wrap("启动失败: ") : st.error();
  }
  // The slave is already up here, so a failed write has to take it down again; otherwise it would
  // run while the store still shows the old status.
  if (Status st = forwarders_.UpdateForwarderStatus(f.ID, model::RunStatus::kRunning); !st) {
    (void)manager_.Stop(f.ID);
    return st.error().Wrap("状态更新失败: ");
  }
  L().Info("启动转发器", {logger::Str("id", f.ID), logger::Int("port", f.ListenPort)});
  recorder_.Capture(recorder::kStartForwarder, forwarderPayload(f.ID));
  // f was read before the status write, so the returned copy is brought up to date by hand.
  f.Status = model::RunStatus::kRunning;
  return f;
}

Status ForwarderOps::Stop(const std::string& id) {
  std::lock_guard order(order_);
  (void)manager_.Stop(id);
  // The manager's result is dropped above so that a slave which was not running, or failed to
  // close, still ends up stored as stopped.
  if (Status st = forwarders_.UpdateForwarderStatus(id, model::RunStatus::kStopped); !st) return st.error().Wrap("状态更新失败: ");
  L().Info("停止转发器", {logger::Str("id", id)});
  recorder_.Capture(recorder::kStopForwarder, forwarderPayload(id));
  return {};
}

Result<model::Forwarder> ForwarderOps::Update(const std::string& id, const ForwarderEdit& edit) {
  std::lock_guard order(order_);
  auto found = forwarders_.GetForwarder(id);
  if (!found) return ReadFailure(found.error());
  if (!found->has_value()) return Error("转发器不存在", ErrCode::kNotFound);
  model::Forwarder f = std::move(**found);
  // Either sign of running is enough, because the two can differ: after StopAll a forwarder has no
  // slave but is still stored as running, and is refused here until Stop is called.
  if (f.Status == model::RunStatus::kRunning || manager_.IsRunning(id))
    return Error("转发器运行中，请先停止再修改", ErrCode::kConflict);
  // edit changes only the local copy, so its error leaves the store untouched. It runs with order_
  // held and must not call Start, Stop, Update or Delete, which would lock the same non-recursive
  // mutex again.
  if (std::string bad = edit(f); !bad.empty()) return Error(std::move(bad), ErrCode::kInvalid);
  if (Status st = forwarders_.UpdateForwarder(f); !st) return st.error();
  return f;
}

Status ForwarderOps::Delete(const std::string& id) {
  std::lock_guard order(order_);
  // A missing record is not reported here; it falls through to DeleteForwarder, whose own error
  // reaches the caller.
  auto found = forwarders_.GetForwarder(id);
  if (found.ok() && found->has_value() &&
      ((*found)->Status == model::RunStatus::kRunning || manager_.IsRunning(id)))
    return Error("转发器运行中，请先停止再删除", ErrCode::kConflict);
  if (Status st = forwarders_.DeleteForwarder(id); !st) return st;
  L().Info("删除转发器", {logger::Str("id", id)});
  return {};
}

Status ForwarderOps::SetFaults(const std::string& id, const forwarder::LinkFaults& faults, Origin origin) {
  auto found = forwarders_.GetForwarder(id);
  if (!found || !found->has_value())
    return Error(origin == Origin::kConsole ? "转发器不存在" : "转发器不存在: " + id, ErrCode::kNotFound);
  const util::Json json = forwarder::LinkFaultsJson(faults);
  // The stored text is left empty only when no fault is active and Seed is 0, so a chosen seed
  // survives while the faults are off. The recorded step carries the full JSON either way.
  const std::string text = faults.Active() || faults.Seed != 0 ? util::EncodeLenient(json) : std::string();
  if (Status st = forwarders_.UpdateForwarderFaults(id, text); !st) return st.error().Wrap("保存链路故障失败: ");
  // Comes after the save, so a failed write leaves the running slave's faults as they were. The
  // result only feeds the log line.
  const bool running = manager_.SetFaults(id, faults);
  util::Json payload = forwarderPayload(id);
  payload["faults"] = json;
  recorder_.Capture(recorder::kSetForwarderFaults, payload);
  L().Info("设置转发器链路故障", {logger::Str("id", id), logger::Bool("active", faults.Active()),
                                  logger::Bool("running", running)});
  return {};
}

void ForwarderOps::SetInterrupt(const std::string& id, bool enabled) {
  util::Json payload = forwarderPayload(id);
  payload["enabled"] = enabled;
  // Captured before the switch and without looking the forwarder up, so the step is recorded
  // whether or not a slave runs.
  recorder_.Capture(recorder::kSetForwarderInterrupt, payload);
  manager_.SetInterrupt(id, enabled);
  L().Info("切换转发器通讯中断", {logger::Str("id", id), logger::Bool("enabled", enabled)});
}

Result<PointControl> ForwarderOps::SendPointControl(const std::string& pointID, double value) {
  auto dp = forwarders_.GetDevicePoint(pointID);
  if (!dp) return ReadFailure(dp.error());
  if (!dp->has_value()) return Error("点位不存在", ErrCode::kNotFound);
  // The point only supplies the device and field; the value is passed on as given.
  PointControl sent{(*dp)->DeviceUUID, engine::ControlCmd{(*dp)->PointField, value}};
  if (Status st = devices_.SendControl(sent.DeviceUUID, sent.Cmd); !st) return st.error().Wrap("下发失败: ");
  L().Info("Web 调试台下发控制", {logger::Str("dev", sent.DeviceUUID), logger::Str("field", sent.Cmd.Field),
                                  logger::Float("value", value)});
  return sent;
}

void ForwarderOps::RestoreRunning() {
  auto all = forwarders_.ListForwarders();
  if (!all) {
    L().Error("加载运行中转发器失败", {logger::Err(all.error())});
    return;
  }
  int64_t count = 0;
  for (const auto& f : *all) {
    if (f.Status != model::RunStatus::kRunning) continue;
    // Counted before the start is tried: with three stored as running and one failing, the final
    // log says 3.
    ++count;
    if (Status st = manager_.Start(f); !st) {
      L().Warn("恢复转发器监听失败,置为停止",
               {logger::Str("id", f.ID), logger::Int("port", f.ListenPort), logger::Err(st.error())});
      // Storing it as stopped keeps the store in line with the manager, so a later Update or
      // Delete is not refused. If this write fails too, the loop still goes on to the next
      // forwarder.
      if (Status us = forwarders_.UpdateForwarderStatus(f.ID, model::RunStatus::kStopped); !us)
        L().Warn("更新转发器状态失败", {logger::Str("id", f.ID), logger::Err(us.error())});
    }
  }
  L().Info("转发器运行时恢复完成", {logger::Int("running", count)});
}

void ForwarderOps::StopAll() { manager_.StopAll(); }

DeviceOps::BatchResult ForwarderOps::BindDevices(const std::string& forwarderID,
                                                 const std::vector<model::DeviceInstance>& devices) {
  DeviceOps::BatchResult r;
  r.Total = devices.size();
  std::vector<std::string> ids, pointless;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.UUID);
  // Fills pointless with the devices that have no points; these do not make the call itself fail.
  auto added = forwarders_.AddDevicesAllPoints(forwarderID, ids, pointless);
  const std::unordered_set<std::string> without(pointless.begin(), pointless.end());
  for (const auto& d : devices) {
    // A failed call outranks a missing point, so a device gets at most one entry and the
    // subtraction in the log below cannot go under zero. Five devices with two pointless ones log
    // 3.
    if (!added) r.Failed.push_back({d.UUID, d.Name, added.error().message()});
    else if (without.contains(d.UUID)) r.Failed.push_back({d.UUID, d.Name, "该设备尚未生成 point，请检查型号配置"});
  }
  L().Info("批量绑定设备到转发器", {logger::Str("forwarder", forwarderID),
                                    logger::Int("devices", static_cast<int64_t>(devices.size() - r.Failed.size())),
                                    logger::Int("added", added ? *added : 0)});
  return r;
}

}  // namespace telvaro::ops

#include "ops/device_ops.h"
#include "ops/read_failure.h"

#include "engine/engine.h"
#include "recorder/recorder.h"
#include "logger/logger.h"
#include "store/config_store.h"
#include "util/json.h"

namespace telvaro::ops {

using logger::L;

namespace {

util::Json devicePayload(const std::string& uuid) {
  util::Json p = util::Json::object();
  p["device_uuid"] = uuid;
  return p;
}

}  // namespace

Result<model::DeviceInstance> DeviceOps::Start(const std::string& uuid, Origin origin) {
  const bool console = origin == Origin::kConsole;
  auto found = devices_.GetDevice(uuid);
  if (!found) return ReadFailure(found.error());
  if (!found->has_value())
    return Error(console ? "设备不存在" : "设备不存在: " + uuid, ErrCode::kNotFound);
  model::DeviceInstance d = std::move(**found);
  if (console && d.Status == "running") return Error("设备已在运行", ErrCode::kState);
  if (Status st = engine_.StartDevice(d); !st) return console ? st.error().Wrap("启动失败: ") : st.error();
  (void)devices_.UpdateDeviceStatus(d.UUID, "running");
  L().Info("启动设备仿真", {logger::Str("uuid", d.UUID), logger::Str("name", d.Name)});
  recorder_.Capture(recorder::kStartDevice, devicePayload(d.UUID));
  return d;
}

Result<size_t> DeviceOps::StartMany(const std::vector<model::DeviceInstance>& devices) {
  if (Status st = engine_.StartDevices(devices); !st) return st.error().Wrap("启动失败: ");
  std::vector<std::string> started;
  started.reserve(devices.size());
  for (const auto& d : devices) started.push_back(d.UUID);
  (void)devices_.UpdateDevicesStatus(started, "running");
  L().Info("批量启动设备仿真", {logger::Int("count", static_cast<int64_t>(started.size()))});
  for (const auto& uuid : started) recorder_.Capture(recorder::kStartDevice, devicePayload(uuid));
  return started.size();
}

void DeviceOps::Stop(const std::string& uuid) {
  engine_.StopDevice(uuid);
  (void)devices_.UpdateDeviceStatus(uuid, "stopped");
  L().Info("停止设备仿真", {logger::Str("uuid", uuid)});
  recorder_.Capture(recorder::kStopDevice, devicePayload(uuid));
}

Status DeviceOps::SendControl(const std::string& uuid, const engine::ControlCmd& cmd) {
  util::Json payload = devicePayload(uuid);
  payload["field"] = cmd.Field;
  payload["value"] = cmd.Value;
  recorder_.Capture(recorder::kSendControl, payload);
  return engine_.SendControl(uuid, cmd);
}

bool DeviceOps::IsDeviceInterrupted(const std::string& uuid) const { return engine_.IsDeviceInterrupted(uuid); }

void DeviceOps::SetInterrupt(const std::string& uuid, bool enabled) {
  util::Json payload = devicePayload(uuid);
  payload["enabled"] = enabled;
  recorder_.Capture(recorder::kSetDeviceInterrupt, payload);
  engine_.SetDeviceInterrupt(uuid, enabled);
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
    if (d.Status == "running") running.push_back(std::move(d));
  L().Info("引擎启动，加载运行中设备", {logger::Int("count", static_cast<int64_t>(running.size()))});
  (void)engine_.StartDevices(running);
}

void DeviceOps::StopAll() {
  engine_.FlushCounters();
  engine_.StopAll();
}

}  // namespace telvaro::ops

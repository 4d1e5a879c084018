// The operator's actions on forwarders: start, stop, the simulated
// communication interruption, the console's control test through a mapped
// point, and the restore of the forwarders stored as running when the
// process starts.
//
// This is the one implementation of each of these actions (see
// device_ops.h): it checks what the action needs, writes the forwarder's
// stored status, drives the forwarder manager, records the script step and
// logs. The running state lives in the manager, the wished state in the
// store; they are written in that order, so a failed start is never stored
// as running, and a start whose status cannot be stored is undone.
//
// Owner: the App. The manager, the store, the device operations and the
// recorder must outlive it. Thread-safety: every method may be called from
// any thread; start, stop, update and delete are ordered by one lock (a
// forwarder cannot be deleted between its start's check and its slave
// coming up).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "engine/control.h"
#include "forwarder/slave/link_faults.h"
#include "ops/device_ops.h"
#include "ops/origin.h"
#include "model/records.h"
#include "util/result.h"

namespace telvaro::forwarder {
class Manager;
}
namespace telvaro::recorder {
class Recorder;
}
namespace telvaro::store {
class ForwardingStore;
}

namespace telvaro::ops {

// What the console's control test sent: the device and field the point
// belongs to, and the value.
struct PointControl {
  std::string DeviceUUID;
  engine::ControlCmd Cmd;
};

class ForwarderOps {
 public:
  ForwarderOps(forwarder::Manager& manager, store::ForwardingStore& forwarders, DeviceOps& devices,
               recorder::Recorder& recorder)
      : manager_(manager), forwarders_(forwarders), devices_(devices), recorder_(recorder) {}
  ForwarderOps(const ForwarderOps&) = delete;
  ForwarderOps& operator=(const ForwarderOps&) = delete;

  // Starts the stored forwarder's slave, stores its status "running", logs
  // "启动转发器" and records "start_forwarder"; returns the forwarder with its
  // new status. A slave that fails to start is logged ("启动转发器监听失败");
  // a status that cannot be stored stops the slave again and fails with
  // "状态更新失败: <cause>". Other errors, from the console: "转发器不存在",
  // "转发器已在运行" (stored as running), "启动失败: <manager error>"; from a
  // script: "转发器不存在: <id>" or the manager's error, and a forwarder
  // stored as running is not refused (the manager refuses one that runs).
  Result<model::Forwarder> Start(const std::string& id, Origin origin);

  // Stops the slave if it runs (a failed close is logged by the manager and
  // goes no further), stores the status "stopped", logs "停止转发器" and
  // records "stop_forwarder". Fails only when the status cannot be stored:
  // "状态更新失败: <cause>" (nothing is recorded then).
  Status Stop(const std::string& id);

  // Changes a stored forwarder that does not run: reads it ("转发器不存在"
  // when missing), refuses one stored as running or whose slave runs
  // ("转发器运行中，请先停止再修改", kConflict), lets `edit` change the record
  // (a non-empty text it returns is the error, nothing stored), then saves
  // it (the store's checks: port, parameters). Returns the saved record.
  using ForwarderEdit = std::function<std::string(model::Forwarder&)>;
  Result<model::Forwarder> Update(const std::string& id, const ForwarderEdit& edit);

  // Deletes a forwarder that does not run, with its mappings. Errors: the
  // store's not-found, "转发器运行中，请先停止再删除" (kConflict).
  Status Delete(const std::string& id);

  // Records "set_forwarder_interrupt", switches a running slave's simulated
  // interruption (nothing for one that does not run) and logs
  // "切换转发器通讯中断".
  void SetInterrupt(const std::string& id, bool enabled);

  // Stores the forwarder's injected link faults (they apply from its next
  // start on and travel with the configuration bundle), hands them to its
  // running slave at once, records "set_forwarder_faults" and logs
  // "设置转发器链路故障". Errors: "转发器不存在" (from a script "转发器不存在:
  // <id>"), "保存链路故障失败: <cause>".
  Status SetFaults(const std::string& id, const forwarder::LinkFaults& faults, Origin origin);

  // The console's control test: sends `value` to the device point
  // `pointID` as a control command (recorded as "send_control" by the
  // device operations) and logs "Web 调试台下发控制". Errors: the store's
  // read error, "点位不存在", "下发失败: <cause>" (for example a device that
  // is not running).
  Result<PointControl> SendPointControl(const std::string& pointID, double value);

  // At process start: starts every forwarder stored as running, in the
  // order read; one that fails is logged ("恢复转发器监听失败,置为停止") and
  // stored as stopped. Logs "转发器运行时恢复完成" with how many were stored
  // as running, failed ones included; "加载运行中转发器失败" when the list
  // cannot be read. Records nothing.
  void RestoreRunning();

  // Stops every running slave (a configuration import); stored statuses are
  // left as they are.
  void StopAll();

  // Binds every point of each device to the forwarder in one transaction
  // (the console's fleet action), and logs "批量绑定设备到转发器". One result
  // per device: a device without points fails ("该设备尚未生成 point，请检查
  // 型号配置"), and when the transaction fails (the forwarder is missing:
  // "转发器不存在"; addresses run out, ...) every device fails with its text.
  // Binding is not a recorded step.
  DeviceOps::BatchResult BindDevices(const std::string& forwarderID, const std::vector<model::DeviceInstance>& devices);

 private:
  forwarder::Manager& manager_;
  store::ForwardingStore& forwarders_;
  DeviceOps& devices_;
  recorder::Recorder& recorder_;
  std::mutex order_;
};

}  // namespace telvaro::ops

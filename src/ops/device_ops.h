// The operator's actions on simulated devices: start, stop, control
// commands and the simulated communication interruption, plus the restore of
// the devices stored as running when the process starts.
//
// This is the one implementation of each of these actions: it checks what
// the action needs, writes the device's stored status, drives the engine,
// records the step for the script recorder and logs. The HTTP endpoints, the
// script player and the forwarders' protocol slaves (through the
// engine::DeviceControl interface: a master's write is a recorded control
// command) all come here; nothing else records these steps.
//
// The stored status is the device's wished state; it is written only after
// the engine did what it says, so a device stored as running runs (a
// restore that cannot start one stores it as stopped). The actions that
// change whether a device runs or exists (start, stop, update, delete) are
// ordered per device: a start and a delete of one device never interleave,
// exactly one of them wins.
//
// Owner: the App. The engine, the store and the recorder must outlive it.
// Thread-safety: every method may be called from any thread. Locks: one of
// a fixed set of mutexes chosen by the device ID (all of them, in index
// order, for a bulk start), held across the engine and store calls of that
// action; the engine's locks, the store's and the recorder's (a leaf) are
// taken under it, never the other way round. A start or a stop records its
// step last, once it has happened; a control command or an interruption
// records it first, also when the device does not run.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/control.h"
#include "ops/origin.h"
#include "model/records.h"
#include "util/result.h"

namespace telvaro::engine {
class Engine;
}
namespace telvaro::recorder {
class Recorder;
}
namespace telvaro::history {
class Service;
}
namespace telvaro::store {
class ConfigStore;
}

namespace telvaro::ops {

class DeviceOps final : public engine::DeviceControl {
 public:
  DeviceOps(engine::Engine& engine, store::ConfigStore& devices, recorder::Recorder& recorder)
      : engine_(engine), devices_(devices), recorder_(recorder) {}
  DeviceOps(const DeviceOps&) = delete;
  DeviceOps& operator=(const DeviceOps&) = delete;
  // Where interruptions and the commands a running device took are marked
  // for the curves (may stay null). Set before the first action.
  void SetHistory(history::Service* h) { history_ = h; }

  // Starts the stored device in the engine and, once it runs, stores its
  // status "running" (a failed status write is ignored), logs "启动设备仿真"
  // and records "start_device". Returns the device as it was read (before
  // the status write). Errors, from the console: "设备不存在" (missing or
  // unreadable), "设备已在运行" (stored as running), "启动失败: <engine
  // error>" (for example "型号不存在: <model>"; nothing is stored); from a
  // script: "设备不存在: <uuid>" or the engine's error, and a device stored
  // as running is started all the same (the engine ignores one that runs).
  Result<model::DeviceInstance> Start(const std::string& uuid, Origin origin);

  // Starts devices just created from the console (not read again): all in
  // the engine (Engine::StartDevices: their counters read in one query per
  // group), then the status "running" of those that started in one store
  // write (a failed write is ignored, like Start's), one log line
  // "批量启动设备仿真" with the count, and a "start_device" step per started
  // device for the recorder. When some could not start, the answer is
  // "启动失败: <first engine error>" (those that started stay running and
  // stored so).
  Result<size_t> StartMany(const std::vector<model::DeviceInstance>& devices);

  // Changes a stored device that does not run: reads it ("设备不存在" when
  // missing), refuses one stored as running ("设备运行中，请先停止再修改",
  // kConflict), lets `edit` change the record (a non-empty text it returns
  // is the error, nothing stored), then saves it. Returns the saved record.
  using DeviceEdit = std::function<std::string(model::DeviceInstance&)>;
  Result<model::DeviceInstance> Update(const std::string& uuid, const DeviceEdit& edit);

  // Deletes a device that does not run, with its points, mappings and
  // counters. Errors: the store's not-found, "设备运行中，请先停止再删除"
  // (kConflict).
  Status Delete(const std::string& uuid);

  // Stops the device in the engine (nothing when it is not running), stores
  // its status "stopped" (a failed write is ignored), logs "停止设备仿真" and
  // records "stop_device". Never fails.
  void Stop(const std::string& uuid);

  // Records "send_control" (also for a device that is not running), then
  // hands the command to the engine: "device not running" without a running
  // instance. The console's control test, script steps and the writes of
  // outside masters all arrive here. A command the engine took is marked in
  // the device's history ("写入 <field> = <value>").
  Status SendControl(const std::string& uuid, const engine::ControlCmd& cmd) override;
  bool IsDeviceInterrupted(const std::string& uuid) const override;

  // Records "set_device_interrupt", switches a running device's simulated
  // interruption (with its alarm; nothing for a stopped device), marks it in
  // the device's history ("通讯中断" / "通讯恢复") and logs "切换设备通讯中断".
  void SetInterrupt(const std::string& uuid, bool enabled);

  // At process start: starts in the engine every device stored as running,
  // in the order read ("引擎启动，加载运行中设备" with their count;
  // "加载运行中设备失败" when the list cannot be read). One that cannot start
  // is logged ("恢复设备仿真失败,置为停止") and stored as stopped; nothing
  // else is written. Blocking (store reads); the host runs it once as a
  // task of its own.
  void RestoreRunning();

  // Saves every running device's counters, then stops every device in the
  // engine for good (a configuration import); stored statuses are left as
  // they are.
  void StopAll();

  // A fleet action on many devices at once (the console's multi-select).
  enum class BatchAction { kStart, kStop, kInterrupt, kRestore, kDelete };
  struct BatchFailure {
    std::string UUID, Name, Message;
  };
  struct BatchResult {
    std::size_t Total = 0;
    std::vector<BatchFailure> Failed;
  };
  // Carries the action out on every device given (as read from the store),
  // with every device's order lock held (as StartMany does), and answers one
  // result per device: ok, or its failure. What the action stores is one
  // store write for all (the statuses; the deletion); each device's step is
  // recorded as its single action records it, and one log line tells the
  // count ("批量启动设备仿真", "批量停止设备仿真", "批量切换设备通讯中断",
  // "批量删除设备"). Per action:
  // - start: devices that run already count as done; the others start as
  //   StartMany starts them (failures "启动失败: <engine error>");
  // - stop: as Stop, the statuses in one write;
  // - interrupt / restore: as SetInterrupt (a device that does not run
  //   counts as done, as the single action answers it);
  // - delete: devices that run fail ("设备运行中，请先停止再删除"); the others
  //   go in one transaction (its error is every one's failure).
  BatchResult Batch(BatchAction action, const std::vector<model::DeviceInstance>& devices);

 private:
  static constexpr std::size_t kStripes = 64;
  std::mutex& lockOf(const std::string& uuid);
  // Every stripe, in index order.
  std::vector<std::unique_lock<std::mutex>> lockAll();

  std::array<std::mutex, kStripes> stripes_;
  engine::Engine& engine_;
  store::ConfigStore& devices_;
  recorder::Recorder& recorder_;
  history::Service* history_ = nullptr;
};

}  // namespace telvaro::ops

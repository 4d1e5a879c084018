// The device engine: owns the simulated devices that are running. Each
// running device is an Instance (instance.h) of its model's device kind
// (kinds/registry.h) ticking on a fixed wall-clock period against the
// simulated clock; the engine's TickWheel (tick_wheel.h) drives all of them
// from a few shared timers on the shared io_context. The engine starts and
// stops instances, routes control commands and communication interrupts to
// them, and keeps their counters in the counter store (at stop, and by the
// periodic counter flush it runs). Its table of running instances is the one
// count of running devices (plant.h reads it). It knows nothing of
// operators: persisting a device's stored status and recording actions
// belong to the operations layer (ops), which is how everyone else starts
// and stops devices.
//
// Owner: the App, for the life of the process. The io_context must outlive
// the engine, and the services in `Services` must outlive every tick handler
// (call StopAll, then stop the io_context, before destroying them).
//
// Thread-safety: every public method may be called from any thread. Nothing
// here blocks on a tick: stopping fires a flag and cancels a timer.
//
// Locks, in this order: a device's lifecycle lock (one of a fixed set of
// mutexes chosen by the device ID: it serialises starting and stopping one
// device, counter load and save included; StopAll takes them all, in index
// order), then saveMu_ (orders counter saves, so that a periodic flush never
// overwrites a stop's later values; held across the batch write, so a stop
// may wait for a flush in progress), then the engine lock mu_
// (reader-writer, over instances_), then an instance's start/stop lock, then
// its state lock. fieldInfoMu_, the registry's lock, the stations' rosters
// (kinds/stations.h) and the store's connection pool are leaves taken under
// a lifecycle lock; flushMu_ is a leaf. A device joins its station's roster
// when it starts and leaves it when it stops (kinds::Host::StationDevices);
// a device's commands to others (kinds::Host::Command) come to SendControl
// from its strand after its tick, with none of its locks held. The engine lock is
// held only while the instance table is read or changed: counter loads and
// saves, the cache, the alarm bus and logging are called outside it, so
// readers such as IsDeviceInterrupted (asked by every Modbus read) never wait
// for the database.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <functional>

#include "engine/control.h"
#include "engine/instance.h"
#include "engine/tick_wheel.h"
#include "runtime/lifecycle.h"
#include "model/records.h"
#include "util/result.h"

namespace telvaro::runtime {
class PeriodicTimer;
}

namespace telvaro::engine {

struct EngineConfig {
  int64_t TickSeconds = 1;  // simulator.tick_seconds; not positive means 1 s
  // When positive, replaces TickSeconds (tests and benchmarks tick faster).
  std::chrono::nanoseconds TickPeriod{0};
  // Optional, see TickObserver.
  TickObserver OnTick;
};

// TickSeconds × 1 s when positive, else 1 s; a positive TickPeriod wins.
std::chrono::nanoseconds tickPeriod(const EngineConfig& cfg);

// The periodic counter flush (Engine::StartCounterFlush).
struct CounterFlushOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  // Devices whose counters one transaction saves; each part is a task of
  // its own on the flush's strand, so a pool thread turns to ticks and
  // requests between parts of a large fleet.
  std::size_t part = 2000;
  // Ends the loop at its next period once fired, and a flush under way
  // after its current part (may be null).
  std::shared_ptr<const runtime::StopSignal> stop;
  // Runs on the flush's strand after each flush (may be empty).
  std::function<void()> afterFlush;
};

class Engine final : public DeviceControl {
 public:
  // `svc.scheduler`, `svc.cache` and `svc.registry` are required.
  Engine(EngineConfig cfg, boost::asio::io_context& io, Services svc);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Derives the engine's stop signal from the host's root signal (may be
  // null). Call before StartDevice; without it the engine has a
  // signal of its own.
  void InitCtx(std::shared_ptr<const runtime::StopSignal> parent);

  // Starts the device unless it runs already (success): its counters are
  // loaded from the counter store (a failed load is logged,
  // "加载累计量失败，从0累计", and the device counts from 0), then its tick
  // loop starts. A model missing from the registry is logged
  // ("型号不存在，无法启动设备"), nothing starts and the answer is
  // "型号不存在: <model id>" (kNotFound); so is a model whose type no device
  // kind simulates ("设备类型不支持仿真，无法启动设备"; the answer
  // "设备类型不支持仿真: <type>（型号 <model id>）", kInvalid).
  Status StartDevice(const model::DeviceInstance& dev);
  // A device StartDevices could not start, and why (StartDevice's errors).
  struct StartFailure {
    std::string UUID;
    Error Why;
  };
  // Starts each device, in order, exactly as StartDevice does (a device that
  // runs already, or comes twice, starts once; a failed counter read is
  // logged per device, which counts from 0), but reads the counters of up
  // to 1000 devices with one query. While a group of up to 1000 starts,
  // every lifecycle lock is held (in index order, as StopAll takes them), so
  // no start or stop comes between the counter read and the start. Returns
  // the devices that did not start (in order; none when all did).
  std::vector<StartFailure> StartDevices(const std::vector<model::DeviceInstance>& devs);
  // Stops the instance, forgets it and saves its counters (those that
  // changed since they were stored); an unknown UUID is ignored. The
  // device's cache values and metadata stay.
  void StopDevice(const std::string& uuid);
  bool IsRunning(const std::string& uuid) const;
  std::vector<std::string> RunningDevices() const;  // no particular order
  std::size_t RunningCount() const;
  // Calls `f` for every running instance, in no particular order, with the
  // engine's lock held shared: `f` must be short and must not call the
  // engine.
  void ForEachRunning(const std::function<void(const Instance&)>& f) const;

  // Offers the command to the device: ErrDeviceNotRunning without an
  // instance, success otherwise (also when the device's queue was full and
  // the command was dropped with a warning).
  Status SendControl(const std::string& uuid, const ControlCmd& cmd) override;
  // For a running device sets its communication-interrupt flag and pushes
  // "comm_interrupt" or "comm_recovered" (on every call). Nothing for a
  // stopped device.
  void SetDeviceInterrupt(const std::string& uuid, bool enabled);
  bool IsDeviceInterrupted(const std::string& uuid) const override;

  // Saves the counters of every running device whose kind keeps counters in
  // one batch: those whose value changed since they were last stored (at
  // start, by a stop, a flush), so a device that did not change writes
  // nothing. A failed batch is logged and written by the next one.
  void FlushCounters();
  // The same in parts: the UUIDs of those devices in ascending order, then
  // the counters of those of ids[begin, end) that still run, saved in one
  // batch per call.
  std::vector<std::string> CounterDevices() const;
  void FlushCounters(const std::vector<std::string>& ids, std::size_t begin, std::size_t end);
  // Starts the periodic flush: every opts.period on the grid from now (the
  // first one period from now) it saves the counters of CounterDevices()
  // in parts, skipping a period while the last flush is still under way,
  // until StopCounterFlush or opts.stop. `wg` (may be null; must outlive the
  // loop) counts the loop until it has ended and each flush until its last
  // part. A second start does nothing. A timer error is logged
  // ("累计量落盘定时器异常").
  void StartCounterFlush(CounterFlushOptions opts, runtime::TaskCounter* wg);
  // Ends the periodic flush: no further flush starts; one under way ends
  // after its current part only if opts.stop fired.
  void StopCounterFlush();
  // Forgets every instance and fires the engine's stop signal for good, then
  // stops the instances and removes their cache metadata (counters are not
  // saved).
  void StopAll();

  cache::ShardedMap* Cache() const { return svc_.cache; }
  // The devices' tick period (tickPeriod of the configuration).
  std::chrono::nanoseconds TickPeriod() const { return tickPeriod(cfg_); }
  // The running instance of a device, or null (tests, metrics).
  std::shared_ptr<Instance> Get(const std::string& uuid) const;
  // Tick loops that have not ended yet, over the engine's life.
  runtime::TaskCounter& Tasks() { return *tasks_; }

 private:
  // Starting and stopping one device is serialised by one of these, picked
  // by a hash of its ID; different devices mostly proceed in parallel.
  static constexpr std::size_t kLifecycleStripes = 64;
  std::mutex& lifecycleLock(const std::string& uuid);
  // Builds, registers and runs the instance of a device that is not running,
  // under its lifecycle lock. `counter` is its stored counter row (null: none
  // stored); `loadError`, when not null, the failed load of it (logged; the
  // device counts from 0). A model missing from the registry is logged,
  // nothing starts and that is the error.
  Status launch(const model::DeviceInstance& dev, const model::DeviceCounter* counter, const Error* loadError);
  // The shared field information of a model's devices.
  cache::FieldInfoMapPtr fieldInfoFor(const std::shared_ptr<const model::DeviceModel>& dm);
  // The periodic counter flush's state, on its strand.
  struct Flush;
  // Saves ids[begin, begin + part) and queues the next part on the flush's
  // strand; after the last one ends the flush. Flush strand only.
  void flushPart(const std::shared_ptr<Flush>& f, std::shared_ptr<const std::vector<std::string>> ids,
                 std::size_t begin);

  EngineConfig cfg_;
  boost::asio::io_context& io_;
  // The wires of paired devices and the stations' rosters, unless the
  // services bring theirs.
  kinds::Wires wires_;
  kinds::Stations stations_;
  Services svc_;
  // Stopped when the engine is destroyed (its slots' members leave).
  std::unique_ptr<TickWheel> wheel_;
  std::shared_ptr<runtime::TaskCounter> tasks_;
  std::array<std::mutex, kLifecycleStripes> lifecycle_;
  // saveMu_ orders counter saves (StopDevice, FlushCounters): a snapshot and
  // its save happen under it, so saves reach the store in snapshot order.
  std::mutex saveMu_;

  // The field information shared by the devices of one model, keyed by the
  // model object (held here, so the key is never reused). A model replaced
  // in the registry is a new object with its own entry.
  struct ModelInfo {
    std::shared_ptr<const model::DeviceModel> model;
    cache::FieldInfoMapPtr info;
  };

  // mu_ guards instances_ and stop_.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Instance>> instances_;
  std::shared_ptr<runtime::StopSignal> stop_;

  // fieldInfoMu_ guards fieldInfo_.
  std::mutex fieldInfoMu_;
  std::unordered_map<const model::DeviceModel*, ModelInfo> fieldInfo_;

  // flushMu_ guards flush_ (the periodic flush, once started).
  std::mutex flushMu_;
  std::shared_ptr<Flush> flush_;
};

}  // namespace telvaro::engine

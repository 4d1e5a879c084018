// The device engine: owns the simulated devices that are running. Each
// running device is an Instance (instance.h): a strand with a steady timer on
// the shared io_context, ticking on a fixed wall-clock period against the
// simulated clock. The engine starts and stops instances, restores the devices
// stored as running, routes control commands and communication interrupts to
// them, and keeps their energy counters in the store.
//
// Owner: the App, for the life of the process. The io_context must outlive
// the engine, and the services in `Services` must outlive every tick handler
// (call StopAll, then stop the io_context, before destroying them).
//
// Thread-safety: every public method may be called from any thread. Nothing
// here blocks on a tick: stopping fires a flag and cancels a timer.
//
// Locks, in this order: the engine lock mu_ (reader-writer, over instances_),
// then an instance's start/stop lock, then its state lock. The engine lock is
// held across the store and cache calls of StartDevice (counter load, cache
// metadata), StopDevice (counter save) and StopAll (metadata removal), which
// makes each of those one critical section; every other call out (recorder,
// alarm bus, logger, the batch save) happens with no engine lock held. Actions
// are recorded before any engine lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/engine/control.h"
#include "app/engine/instance.h"
#include "app/runtime/lifecycle.h"
#include "model/records.h"
#include "util/result.h"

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

class Engine {
 public:
  // `svc.cache` and `svc.registry` are required. Without `svc.scheduler` the
  // engine resolves scenarios with its own store-backed Scheduler.
  Engine(EngineConfig cfg, boost::asio::io_context& io, Services svc);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Derives the engine's stop signal from the host's root signal (may be
  // null). Call before Work and StartDevice; without it the engine has a
  // signal of its own.
  void InitCtx(std::shared_ptr<const runtime::StopSignal> parent);

  // Attaches the event bus and the clock to the cache, then starts every
  // stored device whose status is "running", in the order read. Blocking
  // (store reads): the host runs it once as its own task.
  void Work();

  // Starts the device unless it runs already. A model missing from the
  // registry is logged ("型号不存在，无法启动设备") and nothing starts. Always
  // succeeds.
  Status StartDevice(const model::DeviceInstance& dev);
  // Stops the instance, saves its counters and forgets it; an unknown UUID
  // is ignored. The device's cache values and metadata stay.
  void StopDevice(const std::string& uuid);
  bool IsRunning(const std::string& uuid) const;
  std::vector<std::string> RunningDevices() const;  // no particular order

  // Records "send_control", then offers the command to the device:
  // ErrDeviceNotRunning without an instance, success otherwise (also when the
  // device's queue was full and the command was dropped with a warning).
  Status SendControl(const std::string& uuid, const ControlCmd& cmd);
  // Records "set_device_interrupt"; for a running device sets its
  // communication-interrupt flag and pushes "comm_interrupt" or
  // "comm_recovered" (on every call). Nothing else for a stopped device.
  void SetDeviceInterrupt(const std::string& uuid, bool enabled);
  bool IsDeviceInterrupted(const std::string& uuid) const;

  // Saves the counters of every running inverter and meter in one batch.
  void FlushCounters();
  // Stops every instance, removes their cache metadata and forgets them
  // (counters are not saved), then fires the engine's stop signal for good.
  void StopAll();

  cache::ShardedMap* Cache() const { return svc_.cache; }
  // The running instance of a device, or null (tests, metrics).
  std::shared_ptr<Instance> Get(const std::string& uuid) const;
  // Tick loops that have not ended yet, over the engine's life.
  runtime::TaskCounter& Tasks() { return *tasks_; }

 private:
  EngineConfig cfg_;
  boost::asio::io_context& io_;
  Services svc_;
  std::shared_ptr<runtime::TaskCounter> tasks_;

  // The field information shared by the devices of one model, keyed by the
  // model object (held here, so the key is never reused). A model replaced
  // in the registry is a new object with its own entry.
  struct ModelInfo {
    std::shared_ptr<const model::DeviceModel> model;
    cache::FieldInfoMapPtr info;
  };

  // mu_ guards instances_, stop_ and fieldInfo_.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Instance>> instances_;
  std::shared_ptr<runtime::StopSignal> stop_;
  std::unordered_map<const model::DeviceModel*, ModelInfo> fieldInfo_;
};

}  // namespace telvaro::engine

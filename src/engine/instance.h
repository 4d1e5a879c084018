// One running simulated device: its physics state, control overrides and
// alarm state, and its runs on the engine's tick wheel.
//
// Runtime model: a device has no timer of its own. Run joins it to a slot of
// the engine's TickWheel (tick_wheel.h), chosen when the instance is built;
// its first tick runs at once on that slot's strand, and then every pass of
// the slot ticks it, on the slot's period grid; a pass that falls due while
// the previous one still runs is coalesced and missed periods are skipped,
// never queued. Control commands are posted to the same strand, at most
// `controlChBuf` at a time; the strand applies each as an override without
// ticking.
//
// Ownership: the Engine holds instances by shared_ptr, and so does a run's
// Loop, which the wheel holds until the run leaves it, and every posted
// command; an instance stays alive until its last handler has run or been
// destroyed. The services it points to (cache, buses, clock, environment,
// scheduler) and the wheel must outlive every handler, i.e. stay alive until
// the io_context has stopped running them.
//
// Thread-safety: Run, Stop, OfferControl, SetInterrupted, IsInterrupted and
// SnapshotCounter may be called from any thread. The overrides, the
// over-limit state and the random source belong to the slot's strand: the
// tick, the alarm evaluation and applied commands run on it (or in a test,
// while the io_context runs no handlers).
//
// Locks, in this order: mu_ (Run and Stop), then the wheel's lock (Run), or
// stateMu_ (physics state). Neither is held while calling the cache, the
// buses or the logger, except that Run registers the device's metadata and a
// tick writes a changed scenario into that metadata in the cache under mu_.
// An instance never touches the database: its owner loads and saves counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "cache/sharded_map.h"
#include "engine/control.h"
#include "engine/scheduler.h"
#include "engine/synth.h"
#include "engine/tick_wheel.h"
#include "environment/service.h"
#include "event/alarm.h"
#include "event/bus.h"
#include "runtime/lifecycle.h"
#include "simclock/clock.h"
#include "model/point_table.h"
#include "model/records.h"

namespace telvaro::pointtable {
class Registry;
}
namespace telvaro::store {
class CounterStore;
}

namespace telvaro::engine {

namespace testing {
struct InstanceProbe;
}

// The shared services an engine and its instances work with. None is owned.
struct Services {
  const Scheduler* scheduler = nullptr;  // required
  cache::ShardedMap* cache = nullptr;    // required
  event::AlarmBus* alarmBus = nullptr;   // no alarms when null
  const pointtable::Registry* registry = nullptr;  // required by Engine
  const environment::Service* env = nullptr;       // devices run without weather when null
  const simclock::Clock* clock = nullptr;          // wall-clock time when null
  // Where energy and run-time counters are loaded from at start and saved to
  // at stop and by FlushCounters; without it they start at 0 and are never
  // saved (tests, benchmarks).
  store::CounterStore* counters = nullptr;
};

// The control field of an inverter's active-power limit.
inline constexpr const char* kActiveSetField = "active_set";

// Called on the device's strand before every tick with how late the tick
// started against its slot on the period grid, the first tick against the
// moment the run began (metrics, benchmarks).
using TickObserver = std::function<void(std::chrono::nanoseconds lateness)>;

// The seed of a device's random source: h = h*31 + c over the Unicode code
// points of the UUID text (invalid UTF-8 bytes count as U+FFFD), in wrapping
// 64-bit arithmetic from 0.
int64_t hashDeviceID(std::string_view uuid);

// Severity and message of an alarm type; ("info", type) for unknown types.
std::pair<std::string, std::string> describeAlarm(const std::string& type, double cur, double prev);

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // A device that is not running, with fresh physics state and an empty
  // override map, placed in the wheel's slot of this moment (SlotNow). `dm`
  // must not be null. `fieldInfo` is the cache's field information of `dm`
  // when the caller shares one map between the devices of a model (it is
  // immutable); null builds the instance's own at Run.
  static std::shared_ptr<Instance> NewInstance(model::DeviceInstance dev, std::shared_ptr<const model::DeviceModel> dm,
                                               const Services& svc, TickWheel& wheel,
                                               cache::FieldInfoMapPtr fieldInfo = nullptr);
  // The field information of a model: every point's field -> {display name,
  // category}, a later point of the same field replacing an earlier one.
  static cache::FieldInfoMapPtr BuildFieldInfo(const model::DeviceModel& dm);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Takes over stored counters (inverter energy and run hours, meter
  // energies); call before Run. Nothing for other device types.
  void RestoreCounters(const model::DeviceCounter& c);
  // Starts a run: metadata registered in the cache, then the device joins
  // its wheel slot, which runs the first tick at once. Does nothing while
  // already running. `parent` may be null (the run then ends only through
  // Stop): once it fires, the run ends at its next tick, after one tick
  // when it fired before the run began; `wg` counts the run until it has
  // left the wheel (may be null). The engine runs an instance once and
  // builds a new one for the next start; a Run after Stop would go on from
  // the state the instance has.
  void Run(std::shared_ptr<const runtime::StopSignal> parent, std::shared_ptr<runtime::TaskCounter> wg,
           TickObserver observer = {});
  // Ends the run without waiting: no further tick starts (not even the first
  // one when Stop comes before it) and the slot is asked to drop the device;
  // a tick in progress completes (and may still publish once) but no longer
  // touches the device's cache metadata, so the owner may remove that once
  // Stop has returned. Does nothing when not running.
  void Stop();
  // Whether Run started a loop that Stop has not stopped.
  bool Running() const;

  // Offers a control command to the strand without waiting; false (and the
  // command dropped) when controlChBuf commands are already pending.
  bool OfferControl(ControlCmd cmd);
  // Commands offered and not yet applied.
  int64_t PendingControls() const { return pending_.load(std::memory_order_acquire); }

  // The flag lives in the device's live cache entry, where the protocol
  // slaves read it; Stop clears it.
  void SetInterrupted(bool on) { svc_.cache->SetInterrupted(cacheRef_, on); }
  bool IsInterrupted() const { return svc_.cache->Interrupted(cacheRef_); }

  // The device's counters at `now` for inverters and meters (under the state
  // lock for reading); nothing for other types.
  std::optional<model::DeviceCounter> SnapshotCounter(util::Time now) const;

  // Ticks run by the loop so far (the first one included).
  uint64_t Ticks() const { return ticks_.load(std::memory_order_acquire); }

  const model::DeviceInstance& Device() const { return dev_; }
  const model::DeviceModel& Model() const { return *dm_; }


 private:
  struct Loop;
  // Tests drive the strand-only steps below directly, on an instance whose
  // loop does not run.
  friend struct testing::InstanceProbe;

  Instance(model::DeviceInstance dev, std::shared_ptr<const model::DeviceModel> dm, const Services& svc,
           TickWheel& wheel, cache::FieldInfoMapPtr fieldInfo);

  void initPhysicsState();
  util::Time simNow() const;

  // ---- strand only (or while the io_context runs no handlers) ----
  // One tick of the run `lp`: resolve, synthesise, evaluate alarms, publish
  // unless interrupted.
  void tick(Loop& lp);
  // Checks a tick's values for status flips and power-limit crossings and
  // pushes the alarms.
  void evaluateAlarms(const physics::Values& values, util::Time now);
  event::AlarmEvent makeAlarm(const std::string& type, const std::string& field, double cur, double prev,
                              util::Time now) const;
  // Stores a command as an override (what a posted command does); a write of
  // the active-power limit also restarts the set-point watchdog.
  void applyControl(const ControlCmd& cmd);
  // The set-point watchdog (DeviceInstance::SetpointWatchdog): an inverter's
  // active-power limit that no write has refreshed for that many simulated
  // seconds falls back to the rated power, with a "setpoint_watchdog"
  // warning.
  void checkSetpointWatchdog(util::Time now);

  const model::DeviceInstance dev_;
  const std::shared_ptr<const model::DeviceModel> dm_;
  const Services svc_;
  const cache::FieldInfoMapPtr fieldInfo_;  // may be null
  TickWheel& wheel_;
  const std::size_t slot_;  // the device's slot of the wheel

  // mu_ serialises Run and Stop and guards the two fields of the current run
  // (both null while not running): its own stop signal, and the Loop itself,
  // only ever compared (a tick of an ended run holds its Loop, so the address
  // is not reused while that tick runs).
  mutable std::mutex mu_;
  std::shared_ptr<runtime::StopSignal> runStop_;
  const Loop* runLoop_ = nullptr;
  // The device's cache entry, found when the instance is made.
  const cache::ShardedMap::DeviceRef cacheRef_;

  // stateMu_ guards state_: written by the tick and RestoreCounters, read by
  // SnapshotCounter from other threads.
  mutable std::shared_mutex stateMu_;
  PhysicsState state_;

  // Strand-owned.
  Overrides overrides_;
  bool overLimit_ = false;
  // When the active-power limit was last written (simulated time), while the
  // watchdog guards one.
  std::optional<util::Time> activeSetAt_;

  std::atomic<int64_t> pending_{0};
  std::atomic<uint64_t> ticks_{0};
};

}  // namespace telvaro::engine

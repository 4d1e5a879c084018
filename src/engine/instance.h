// One running simulated device: its kind's state (engine/kinds: the model,
// control overrides, counters and alarm state), the plant figures it last
// published, and its runs on the engine's tick wheel.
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
// Thread-safety: Run, Stop, OfferControl, SetInterrupted, IsInterrupted,
// SnapshotCounter and Figure may be called from any thread. The kind's state
// and the random source belong to the slot's strand: the tick, the alarm
// evaluation and applied commands run on it (or in a test, while the
// io_context runs no handlers); stateMu_ lets SnapshotCounter read the
// counters from other threads (see kinds::State for which calls hold it).
//
// Locks, in this order: mu_ (Run and Stop), then the wheel's lock (Run), or
// stateMu_ (the kind's state). Neither is held while calling the buses or
// the logger, nor while writing the cache: Run registers the device's
// metadata and a tick writes a changed scenario into that metadata under mu_,
// and the kind's alarm evaluation reads a published value from the cache
// (kinds::Host::Published). Alarms a state raises are pushed once its call
// has returned. An instance never touches the database: its owner loads and
// saves counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "cache/sharded_map.h"
#include "engine/control.h"
#include "engine/kinds/kind.h"
#include "engine/kinds/stations.h"
#include "engine/kinds/wires.h"
#include "engine/scheduler.h"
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
  const environment::Service* env = nullptr;       // devices run without a station sky when null
  const simclock::Clock* clock = nullptr;          // wall-clock time when null
  // Where energy and run-time counters are loaded from at start and saved to
  // at stop and by FlushCounters; without it they start at 0 and are never
  // saved (tests, benchmarks).
  store::CounterStore* counters = nullptr;
  // The wires of paired devices (kinds::Host::Pair); without it a device
  // is paired with nothing. The Engine supplies its own when this is null.
  kinds::Wires* wires = nullptr;
  // The rosters of the stations' running devices (kinds::Host::
  // StationDevices); without it a device sees no station. The Engine
  // supplies its own when this is null and keeps it up to date.
  kinds::Stations* stations = nullptr;
  // Where a device's commands to other devices go (kinds::Host::Command);
  // without it they are dropped. The Engine supplies itself when null.
  DeviceControl* control = nullptr;
};

// Called on the device's strand before every tick with how late the tick
// started against its slot on the period grid, the first tick against the
// moment the run began (metrics, benchmarks).
using TickObserver = std::function<void(std::chrono::nanoseconds lateness)>;

// The seed of a device's random source: h = h*31 + c over the Unicode code
// points of the UUID text (invalid UTF-8 bytes count as U+FFFD), in wrapping
// 64-bit arithmetic from 0.
int64_t hashDeviceID(std::string_view uuid);

class Instance : public std::enable_shared_from_this<Instance>, private kinds::Host {
 public:
  // A device that is not running, with a fresh state of `kind` (the kind of
  // the model's type, looked up by the caller) and no overrides, placed in
  // the wheel's slot of this moment (SlotNow). `dm` must not be null. `kind`
  // lives for the process. `fieldInfo` is the cache's field information of
  // `dm` when the caller shares one map between the devices of a model (it
  // is immutable); null builds the instance's own at Run.
  static std::shared_ptr<Instance> NewInstance(model::DeviceInstance dev, std::shared_ptr<const model::DeviceModel> dm,
                                               const kinds::Kind& kind, const Services& svc, TickWheel& wheel,
                                               cache::FieldInfoMapPtr fieldInfo = nullptr);
  // The field information of a model: every point's field -> {display name,
  // category}, a later point of the same field replacing an earlier one.
  static cache::FieldInfoMapPtr BuildFieldInfo(const model::DeviceModel& dm);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Takes over stored counters (the kind's keys) and takes them as stored;
  // call before Run.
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

  // Whether the device keeps values across runs: its kind's counters, or the
  // controls written to its model's writable points.
  bool HasCounters() const { return keepsValues_; }
  // The device's counters and written controls at `now` (under the state
  // lock for reading); nothing when it keeps none (HasCounters).
  std::optional<model::DeviceCounter> SnapshotCounter(util::Time now) const;
  // What a save has to write at `now`: the counters whose value differs from
  // the value last stored (every one before the first save, except those a
  // restore took over); nothing when none changed or the kind keeps none.
  // CountersStored then records this snapshot's values as stored. The owner
  // calls both under one lock of its own (the engine's save lock), a save
  // between them.
  std::optional<model::DeviceCounter> CounterChanges(util::Time now) const;
  void CountersStored();

  // The device's part of plant figure `i` of its kind (the kind's
  // Descriptor::Figures[i]): the field's value it last published, 0 before
  // its first publication (and for a value that is not finite).
  double Figure(std::size_t i) const { return figures_[i].load(std::memory_order_relaxed); }

  // Ticks run by the loop so far (the first one included).
  uint64_t Ticks() const { return ticks_.load(std::memory_order_acquire); }

  const model::DeviceInstance& Device() const { return dev_; }
  const model::DeviceModel& Model() const { return *dm_; }
  const kinds::Kind& Kind() const { return kind_; }
  // The kind's position in the registry (kinds::All()).
  std::size_t KindIndex() const { return kindIndex_; }


 private:
  struct Loop;
  // Tests drive the strand-only steps below directly, on an instance whose
  // loop does not run.
  friend struct testing::InstanceProbe;

  Instance(model::DeviceInstance dev, std::shared_ptr<const model::DeviceModel> dm, const kinds::Kind& kind,
           const Services& svc, TickWheel& wheel, cache::FieldInfoMapPtr fieldInfo);

  util::Time simNow() const;

  // kinds::Host.
  bool AlarmsOn() const override { return svc_.alarmBus != nullptr; }
  void Raise(kinds::Alarm a, util::Time at) override;
  std::optional<double> Published(const std::string& field) const override;
  std::shared_ptr<kinds::Wire> Pair(const std::string& key) override;
  std::unique_ptr<kinds::Watch> WatchDevice(const std::string& uuid, const std::vector<std::string>& fields) override;
  uint64_t StationVersion() const override { return roster_ ? roster_->Version() : 0; }
  std::shared_ptr<const kinds::StationMembers> StationDevices() override;
  void Command(const std::string& uuid, const std::string& field, double value) override;

  // ---- strand only (or while the io_context runs no handlers) ----
  // One tick of the run `lp`: resolve, compute the kind's values, evaluate
  // its alarms, publish unless interrupted.
  void tick(Loop& lp);
  // The kind's alarm evaluation of a tick's values; its alarms pushed.
  void evaluateAlarms(const physics::Values& values, util::Time now);
  // Hands a command to the kind's state (what a posted command does).
  void applyControl(const ControlCmd& cmd);
  // Pushes the alarms raised since the last push, in order.
  void pushRaised();
  // Sends the commands to other devices given since the last send, in order.
  void sendCommands();
  // Keeps the tick's values of the kind's plant figures.
  void keepFigures(const physics::Values& values);
  // Puts the written value of each writable point of the model that was
  // written into a tick's values (replacing what the kind computed, or
  // added after its fields, in the model's order).
  void readBack(physics::Values& values) const;

  const model::DeviceInstance dev_;
  const std::shared_ptr<const model::DeviceModel> dm_;
  const kinds::Kind& kind_;
  const kinds::Descriptor& desc_;  // kind_.Describe()
  const std::size_t kindIndex_;
  const Services svc_;
  const cache::FieldInfoMapPtr fieldInfo_;  // may be null
  TickWheel& wheel_;
  const std::size_t slot_;  // the device's slot of the wheel
  // The fields of the model's writable points, in the model's order: what
  // readBack looks for among the written controls.
  const std::vector<std::string> writable_;
  const bool keepsValues_;  // HasCounters

  // mu_ serialises Run and Stop and guards the two fields of the current run
  // (both null while not running): its own stop signal, and the Loop itself,
  // only ever compared (a tick of an ended run holds its Loop, so the address
  // is not reused while that tick runs).
  mutable std::mutex mu_;
  std::shared_ptr<runtime::StopSignal> runStop_;
  const Loop* runLoop_ = nullptr;
  // The device's cache entry, found when the instance is made.
  const cache::ShardedMap::DeviceRef cacheRef_;

  // stateMu_ guards what state_ saves as counters: held exclusively by the
  // tick, applied commands and RestoreCounters, shared by SnapshotCounter
  // from other threads. The pointer itself never changes.
  mutable std::shared_mutex stateMu_;
  const std::unique_ptr<kinds::State> state_;

  // The values as last stored (NaN: not stored), and those of the last
  // CounterChanges, in the order the state writes its keys, with a
  // fingerprint of the written controls' keys among them (a new written
  // control moves the positions); guarded by the owner's save lock
  // (RestoreCounters comes before the owner lists the instance).
  std::vector<double> stored_;
  std::size_t storedKeys_ = 0;
  mutable std::vector<double> snapshot_;
  mutable std::size_t snapshotKeys_ = 0;

  // The roster of the device's station (null without one), found when the
  // instance is made.
  const std::shared_ptr<kinds::Roster> roster_;

  // Strand-owned: alarms raised by the state's call under way, its commands
  // to other devices, and where each plant figure's field was in the last
  // tick's values.
  std::vector<event::AlarmEvent> raised_;
  std::vector<std::pair<std::string, ControlCmd>> commands_;
  std::vector<std::size_t> figureAt_;
  // The published values of the kind's plant figures (one per
  // Descriptor::Figures entry); written by the strand, read anywhere.
  const std::unique_ptr<std::atomic<double>[]> figures_;

  std::atomic<int64_t> pending_{0};
  std::atomic<uint64_t> ticks_{0};
};

}  // namespace telvaro::engine

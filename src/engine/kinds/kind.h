// A device kind: everything the program knows of one kind of simulated
// device (inverter, meter, ...) behind one small interface, so that the
// engine, the push hub, the metrics, the API and the console take the list of
// kinds from the registry (registry.h) instead of naming kinds.
//
// A kind is a folder below engine/kinds/ with its model, its state and its
// built-in point tables (tables/<vendor>/*.yaml, embedded by the point-table
// registry under the kind's folder name). It provides:
//  - its Descriptor: name, Chinese label, scenario parameters, persisted
//    counters, plant figures, energy fields, the fields the console shows
//    first, the device settings it uses and the built-in scenarios it brings;
//  - a State per running device, made from the device's model and record:
//    one tick's point values, control commands, counters to save and restore,
//    alarm evaluation.
//
// Kinds are immutable singletons for the life of the process; every method
// of a Kind may be called from any thread. A State belongs to one device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/physics/common.h"
#include "engine/physics/params.h"
#include "environment/service.h"
#include "model/point_table.h"
#include "model/records.h"
#include "util/timeutil.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

// Control overrides of a running device: point field -> last written value.
using Overrides = std::unordered_map<std::string, double>;

// The override for `field` when one was written (0 included), else `fallback`.
double ctrlFloat(const Overrides& ov, const std::string& field, double fallback);

// A scenario parameter the kind reads (paramFloat), as the console edits it.
struct ParamSpec {
  std::string Key;
  std::string Label;  // Chinese
  std::string Unit;   // "" for plain numbers
  double Min = 0;
  double Max = 0;
  double Default = 0;  // what the model takes when the scenario omits it
};

// A value the kind keeps across runs (DeviceCounter key).
struct CounterSpec {
  std::string Key;
  std::string Label;
  std::string Unit;
};

// A plant figure: the sum of one field over the running devices of the kind,
// sent as `Key` in the push hub's summary frames (for the plant and each
// station). Several kinds may add to one key.
struct FigureSpec {
  std::string Key;
  std::string Field;
  std::string Label;
  std::string Unit;      // of the field's values: "W", "kW", "kWh"
  // "power" (a curve of the plant), "energy", or "average": the mean of
  // the field over the devices that add to the key (a state of charge),
  // not their sum.
  std::string Quantity;
};

// A field the console shows first for a device of the kind (the first one
// is its headline in the device list).
struct ShownField {
  std::string Field;
  std::string Unit;
};

// A device setting the kind uses, which the console's device form offers for
// devices of the kind: a member of the device record ("load_type"), or a
// member of its "settings" object (InSettings; the API refuses there a key
// no kind of the device's model declares).
struct SettingSpec {
  struct Option {
    std::string Value;
    std::string Label;
  };
  std::string Key;    // the device record's JSON member, or the settings key
  std::string Label;
  std::string Input;  // "select": one of Options; "device": the UUID of a device of DeviceType ("" for none)
  std::vector<Option> Options;
  std::string DeviceType;   // for "device": the kind of the device named
  bool InSettings = false;  // kept in DeviceInstance::Settings
};

// A built-in scenario the kind brings: the application inserts it at start
// when no scenario has its ID.
struct ScenarioSpec {
  std::string ID;
  std::string Name;
  std::string Params;  // JSON object text
};

// A built-in daily schedule the kind brings: inserted at start, with its
// slots, when no schedule has its ID. Its slots name scenarios of the kind
// (built-in ones); slot i gets the ID "<schedule ID>_s<i>" (from 1).
struct ScheduleSpec {
  struct Slot {
    std::string Begin;  // "HH:MM"
    std::string End;    // "HH:MM", "24:00" closes the day
    std::string ScenarioID;
  };
  std::string ID;
  std::string Name;
  std::vector<Slot> Slots;
};

// A field the console shows as a gauge on a device's page (a percentage or
// another bounded value), between Min and Max.
struct GaugeSpec {
  std::string Field;
  std::string Label;
  std::string Unit;
  double Min = 0;
  double Max = 100;
};

struct Descriptor {
  std::string Name;   // the model type of its point tables ("inverter")
  std::string Label;  // Chinese ("逆变器")
  std::vector<ParamSpec> Params;
  std::vector<CounterSpec> Counters;  // none: nothing is saved
  std::vector<FigureSpec> Figures;
  // Fields that move a little on every tick (energy registers): the push
  // hub sends them at most once per its energy period.
  std::vector<std::string> EnergyFields;
  std::vector<ShownField> Shown;
  std::vector<SettingSpec> Settings;
  std::vector<ScenarioSpec> Scenarios;
  std::vector<ScheduleSpec> Schedules = {};
  std::vector<GaugeSpec> Gauges = {};
  // What the console says of the signs of the kind's power fields (the
  // storage kinds' "放电为正，充电为负"); "" for none.
  std::string SignNote = {};
};

// One alarm of a device, as a state raises it; the engine adds the device,
// an ID and the time.
struct Alarm {
  std::string Type;      // "status_flip", ...
  std::string Severity;  // "critical", "warning", "info"
  std::string Field;
  double Cur = 0;
  double Prev = 0;
  std::string Message;  // Chinese
};

// What two paired devices exchange (a storage PCS and its BMS): a few
// numbers each side writes on its own tick and the other reads on its next
// one, whatever the outside sees of either (an interrupted device still
// exchanges: the interruption is of its outside links, not of its wiring).
// The kinds that share a wire agree on the meaning of each number; NaN
// means "not given" (the writer is not running). Any thread may read and
// write; each number is written by one side only.
struct Wire {
  static constexpr std::size_t kSize = 8;
  Wire() {
    for (auto& v : Values) v.store(kNone, std::memory_order_relaxed);
  }
  static constexpr double kNone = __builtin_nan("");
  double Get(std::size_t i) const { return Values[i].load(std::memory_order_relaxed); }
  void Put(std::size_t i, double v) { Values[i].store(v, std::memory_order_relaxed); }
  std::array<std::atomic<double>, kSize> Values;
};

// A view of another device's live values: the fields named when it was
// made, read by slot under one read lock of the device's live entry (what
// that device last published, 0 for a field it never wrote).
class Watch {
 public:
  virtual ~Watch() = default;
  // out[i] is the value of the i-th field; `out` holds at least as many.
  // False when the device has published nothing yet.
  virtual bool Read(std::span<double> out) const = 0;
};

// One running device of a station, as the engine lists it
// (Host::StationDevices). Copied when it starts: a later edit of the device
// record shows at its next start.
struct StationMember {
  std::string UUID;
  std::string Type;       // its kind's name (its model's type)
  double RatedPower = 0;  // W, its model's
  model::DeviceSettings Settings;
  uint64_t Seq = 0;  // increases with every start in the engine: lower started earlier
};
using StationMembers = std::vector<StationMember>;

// What a state sees of its device while it runs (the engine's instance).
class Host {
 public:
  virtual ~Host() = default;
  // Whether raised alarms go anywhere; a state may skip its evaluation when
  // they do not.
  virtual bool AlarmsOn() const = 0;
  // Raises an alarm stamped `at` (simulated time). Alarms raised during one
  // step go out in order once the step is over.
  virtual void Raise(Alarm a, util::Time at) = 0;
  // The value of `field` the device last published (what outside readers
  // see), if it ever did. Not the value of the tick under way: an
  // interrupted device publishes nothing.
  virtual std::optional<double> Published(const std::string& field) const = 0;
  // The wire of the pair named `key` (the UUID of the device the pair is
  // known by; both sides ask with the same key), shared by every device of
  // the engine asking for it while one holds it; null when the host wires
  // nothing. Ask once (at the first tick), never per tick.
  virtual std::shared_ptr<Wire> Pair(const std::string& key) {
    (void)key;
    return nullptr;
  }
  // A view of the live values of device `uuid`, its fields resolved once;
  // null when the host has no live values. Ask once, never per tick.
  virtual std::unique_ptr<Watch> WatchDevice(const std::string& uuid, const std::vector<std::string>& fields) {
    (void)uuid, (void)fields;
    return nullptr;
  }
  // The version of the roster of the device's station: it moves whenever a
  // device of the station starts or stops; 0 for a device without a station
  // (and a host that lists none). One atomic load: ask on every tick, and
  // ask StationDevices (and resolve watches) only when it moved.
  virtual uint64_t StationVersion() const { return 0; }
  // The running devices of the device's station, itself included, in the
  // order they started (Seq); null without a station. The list is built once
  // per roster version and shared by every device asking for it.
  virtual std::shared_ptr<const StationMembers> StationDevices() { return nullptr; }
  // Writes `value` to control point `field` of device `uuid` the way a
  // master's write does: offered to that device's strand once the current
  // step (Tick) is over, kept as its override and honoured by its next
  // tick. A device that does not run, or whose queue is full, drops it.
  // Not recorded as an operator action. Send changes, not every tick.
  virtual void Command(const std::string& uuid, const std::string& field, double value) {
    (void)uuid, (void)field, (void)value;
  }
};

// The inputs of one tick.
struct TickInput {
  const engine::Params& Params;          // the scenario's parameters (an object)
  util::Time Now;                         // simulated time
  Rand& Rng;                              // the device's own random source
  const environment::Snapshot* Env;       // the station's sky; null without one
  double Smoothing;                       // paramFloat "smoothing", default 0.1
};

// The prefix of a written control among a device's stored values: the
// control "active_set" is kept as "ctl:active_set". A kind's own counter keys
// are plain identifiers, so the two never clash.
inline constexpr std::string_view kControlKeyPrefix = "ctl:";

// The simulation of one running device. The engine calls it from the
// device's strand only, one call at a time: Tick and ApplyControl with the
// device's state lock held exclusively, EvaluateAlarms without it (it may
// change only what SaveCounters does not read), RestoreCounters before the
// first tick. SaveCounters may come from any thread, under the state lock
// held shared.
//
// Written controls: every write (ApplyControl) is held as an override for
// the device's life and kept with its counters, so that a restart (and a
// bundle, which carries the counters) brings it back; the engine publishes
// the override of each writable point of the model as that point's value
// (a set-point reads back what was written). A kind may change an override
// itself (the inverter's set-point watchdog does); that is then what is held.
class State {
 public:
  virtual ~State() = default;

  // Every point value of one tick (the same fields in the same order every
  // tick). May raise alarms that belong before the values (a timed-out
  // set-point).
  virtual Values Tick(const TickInput& in, Host& host) = 0;
  // Alarms about a tick's values, after Tick.
  virtual void EvaluateAlarms(const Values& values, util::Time now, Host& host) {
    (void)values, (void)now, (void)host;
  }
  // A write to a control point: kept as an override that later ticks honour
  // (what a kind makes of it is its own). `now` is simulated time.
  virtual void ApplyControl(const std::string& field, double value, util::Time now) {
    (void)now;
    overrides_[field] = value;
  }
  // The kind's counters (Descriptor::Counters, SaveOwnCounters), then every
  // written control as kControlKeyPrefix + field, in field order.
  void SaveCounters(model::DeviceCounter& out) const;
  // Takes over stored written controls (as overrides), then the kind's
  // counters (RestoreOwnCounters, which sees the restored overrides); keys
  // neither knows are ignored.
  void RestoreCounters(const model::DeviceCounter& in);

  // The overrides written so far.
  const Overrides& Controls() const { return overrides_; }

 protected:
  // The kind's own counters into `out`; nothing without.
  virtual void SaveOwnCounters(model::DeviceCounter& out) const { (void)out; }
  // Takes over the kind's stored counters.
  virtual void RestoreOwnCounters(const model::DeviceCounter& in) { (void)in; }

  Overrides overrides_;
};

// The light and the air a PV device works in: the station's irradiance and
// temperature; without a station, 1000 W/m² on the daylight curve times the
// scenario's cloud_factor (default 1), at 25 °C.
struct Sky {
  double Irradiance = 0;  // W/m²
  double AmbientTemp = 0;  // °C
};
Sky PvSky(const TickInput& in);

class Kind {
 public:
  virtual ~Kind() = default;
  virtual const Descriptor& Describe() const = 0;
  // A fresh state for a device of the kind. `dm` and `dev` outlive it (the
  // engine's instance holds both).
  virtual std::unique_ptr<State> NewState(const model::DeviceModel& dm, const model::DeviceInstance& dev) const = 0;
};

}  // namespace telvaro::engine::kinds

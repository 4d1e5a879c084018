// Stored and transfer records of the configuration database.
//
// Each stored record is both a table row (its column mapping lives in
// store/schema.h) and a JSON object of the HTTP API (ToJson / FromJson in
// model/records_json.h). Fields are declared in column order, which is also
// the key order of the JSON object. Timestamps left at util::kZeroTime are
// "unset"; the store fills them on insert.
//
// Plain values: no locking, copy freely.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/run_status.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace telvaro::model {

using util::Time;

// A site with a location and the weather settings driving its environment.
struct Station {
  std::string ID;
  std::string Name;
  double Latitude = 0;    // default 30.0 on insert when 0
  double Longitude = 0;   // default 120.0 on insert when 0
  std::string Timezone;   // default "Asia/Shanghai"
  std::string Season;     // default "summer"
  std::string Weather;    // default "sunny"
  std::string CloudEvent; // default "off"
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
  // A measured weather series replayed instead of the synthetic sky ("":
  // none), and how: "daily" (default) or "once" (environment/series.h).
  std::string WeatherSeriesID;
  std::string WeatherReplay;
};

// A measured weather day (or days) kept for replay on stations: the CSV text
// as it was uploaded (environment/series.h describes it) and what reading it
// found, as a JSON object text (samples, dated, start, end, min_step,
// max_step, has_temp, has_wind). Never changed once stored; deleted only
// while no station uses it.
struct WeatherSeries {
  std::string ID;
  std::string Name;
  std::string Content;
  std::string Summary;
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
};

// A named parameter set for one device type; Params is JSON object text.
struct Scenario {
  std::string ID;
  std::string Name;
  std::string DevType;
  std::string Params;
  bool BuiltIn = false;  // JSON key "builtin", column "built_in"
};

struct TimeSlot {
  std::string ID;
  std::string ScheduleID;
  std::string Begin;  // "HH:MM"
  std::string End;    // "HH:MM", "24:00" closes the day
  std::string ScenarioID;
};

// A daily plan choosing a scenario by time of day; read and written with its slots.
struct Schedule {
  std::string ID;
  std::string Name;
  std::string DevType;
  std::vector<TimeSlot> Slots;
};

struct ThresholdItem {
  std::string ID;
  std::string RuleID;
  std::string PointMatch;
  std::string Mode;  // "abs" or "pct"
  double Threshold = 0;
};

// A named set of change thresholds; read and written with its items.
struct ChangeRule {
  std::string ID;
  std::string Name;
  std::string DevType;
  std::vector<ThresholdItem> Items;
};

// A stored sequence of recorded operator actions; StepsJSON is a JSON array of Step.
struct Script {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string StepsJSON;
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
};

// One recorded action (element of Script::StepsJSON). Not a table.
struct Step {
  double OffsetSeconds = 0;
  std::string Type;
  util::Json Payload = util::Json::object();
};

// A device's settings of its kind (engine/kinds SettingSpec with Stored
// "settings"): key -> text value, stored as one JSON object (column
// "settings"); a key the kind does not declare is never stored.
using DeviceSettings = std::map<std::string, std::string>;

// One simulated device.
struct DeviceInstance {
  std::string UUID;
  std::string Name;
  std::string VendorID;
  std::string ModelID;
  std::string Mode;  // default "manual"
  std::string ScenarioID;
  std::string ScheduleID;
  std::string ChangeRuleID;
  std::string StationID;
  std::string LoadType;
  // Seconds of simulated time an active-power limit written by a master
  // holds without a refreshing write before it falls back to rated power;
  // 0 (default) = no watchdog.
  int64_t SetpointWatchdog = 0;
  RunStatus Status = RunStatus::kStopped;
  DeviceSettings Settings;  // JSON "settings": an object of texts
  bool Interrupted = false;  // not stored
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;

  // The value of setting `key`; "" when not set.
  const std::string& Setting(const std::string& key) const {
    static const std::string none;
    const auto it = Settings.find(key);
    return it == Settings.end() ? none : it->second;
  }
};

// One point of one device, generated from the device's model.
struct DevicePoint {
  uint64_t ID = 0;  // auto-numbered
  std::string DeviceUUID;
  std::string PointField;
  std::string PointID;
  std::string PointName;
  std::string Category;
  Time CreatedAt = util::kZeroTime;
};

// The IEC 104 settings of one mapping (used by "iec104" forwarders, whose
// mappings' TargetAddr is the information object address).
struct Iec104MappingParams {
  int64_t AsduType = 0;  // 0: by the point's category; else 1, 3, 11, 13 or 15
  int64_t Group = 0;     // interrogation group 1-16; 0: none
  double Deadband = 0;   // percent; 0: the forwarder's
};

// Binds one device point to an address of one forwarder: a register address
// (Modbus) or an information object address (IEC 104), with the protocol's
// own settings beside it.
struct ForwardMapping {
  std::string ID;
  std::string ForwarderID;
  std::string PointID;
  int64_t TargetAddr = 0;
  bool Enabled = false;  // default true on insert
  // The gateway unit (1-247) of the point's device, the same for all of one
  // device's mappings in a forwarder; 0 in records from before units.
  int64_t Unit = 0;
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
  // Columns "asdu_type", "iec_group", "deadband"; JSON keys the same.
  Iec104MappingParams Iec104;

  // Runs before every insert: an empty ID gets a fresh random UUID.
  void BeforeCreate();
};

inline constexpr const char* kUnitModeSingle = "single";
inline constexpr const char* kUnitModePerDevice = "per_device";
// Where a Modbus forwarder serves each device's points: at the mappings'
// addresses, one point after another ("packed", the default), or at the
// addresses of the device model's own point table ("native").
inline constexpr const char* kLayoutPacked = "packed";
inline constexpr const char* kLayoutNative = "native";

// The settings of a Modbus forwarder ("modbus_tcp", "modbus_rtu_tcp"). Zero
// values take the defaults on insert.
struct ModbusParams {
  // "single" (default): one slave at DefaultSlaveAddr. "per_device": a
  // gateway, each bound device under its own unit with its own registers.
  std::string UnitMode;
  bool UnboundNoAnswer = false;  // gateway: an unbound unit gets no answer instead of 0B
  int64_t RtuBaud = 0;           // "modbus_rtu_tcp": the line's baud rate, default 9600
  std::string RegisterLayout;    // kLayoutPacked (default) or kLayoutNative
};

// The link and reporting settings of an "iec104" forwarder: windows k and
// w, timeouts t0-t3 in seconds, cyclic period in seconds (0: off), deadband
// of measurements in percent. Zero values take the defaults on insert
// (except the cyclic period, whose 0 switches it off).
struct Iec104Params {
  int64_t K = 0;         // default 12
  int64_t W = 0;         // default 8
  int64_t T0 = 0;        // default 30
  int64_t T1 = 0;        // default 15
  int64_t T2 = 0;        // default 10
  int64_t T3 = 0;        // default 20
  int64_t Cyclic = 0;
  double Deadband = 0;   // default 0.5
};

// The per-protocol settings of a forwarder, stored together as one JSON
// column ("params"; model/records_json.h gives its form). Every forwarder
// carries both protocols' settings, so a change of protocol keeps them.
struct ForwarderParams {
  ModbusParams Modbus;
  Iec104Params Iec104;
  // Injected link faults of the transport as JSON text, "" = none (the
  // setting is parsed by the slaves, forwarder/slave/link_faults.h).
  std::string LinkFaults;

  // Fills the zero values with their defaults (the insert rule).
  void FillDefaults();
};

// One protocol slave published to outside masters (Modbus TCP, Modbus RTU
// over TCP, IEC 104).
struct Forwarder {
  std::string ID;
  std::string Name;
  std::string Protocol;  // default "modbus_tcp" (model/protocol.h lists them)
  int64_t ListenPort = 0;
  uint8_t DefaultSlaveAddr = 0;  // default 1; the common address for IEC 104
  RunStatus Status = RunStatus::kStopped;
  bool Interrupted = false;      // not stored
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
  ForwarderParams Params;        // column "params" (JSON)

  // Runs before every insert: the parameters' defaults.
  void BeforeCreate() { Params.FillDefaults(); }
};

// A point table stored in the database.
struct DeviceModelCustom {
  std::string ID;
  std::string VendorID;
  std::string Name;
  std::string Type;
  std::string YamlContent;
  std::string Source;  // default "custom"
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
};

// What a running device keeps across its runs (energy and run-time counters
// today; later any per-device state worth persisting), as key -> value pairs:
// each device kind names its own keys (engine/kinds), so a new kind needs no
// new columns. UpdatedAt is the simulated time of the snapshot. Not a table:
// stored as one DeviceCounterValue row per key.
struct DeviceCounter {
  std::string DeviceUUID;
  // In the order the kind wrote them; each key at most once.
  std::vector<std::pair<std::string, double>> Values;
  Time UpdatedAt = util::kZeroTime;

  // The value of `key`, `def` when the device has none.
  double Get(std::string_view key, double def = 0) const;
  // Sets `key`, adding it when absent.
  void Set(std::string_view key, double value);
};

// One stored value of a device's DeviceCounter: a row of
// "device_counter_values", keyed by (device_uuid, key).
struct DeviceCounterValue {
  static constexpr const char* kTableName = "device_counter_values";

  std::string DeviceUUID;
  std::string Key;
  double Value = 0;
  Time UpdatedAt = util::kZeroTime;
};

struct SystemConfig {
  std::string Key;
  std::string Value;
};

// The exported / imported configuration.
struct ConfigBundle {
  int64_t Version = 0;
  Time ExportedAt = util::kZeroTime;
  std::vector<Station> Stations;
  std::vector<Scenario> Scenarios;
  std::vector<Schedule> Schedules;
  std::vector<ChangeRule> ChangeRules;
  std::vector<DeviceModelCustom> DeviceModelCustoms;
  std::vector<DeviceInstance> Devices;
  std::vector<DevicePoint> DevicePoints;
  std::vector<Forwarder> Forwarders;
  std::vector<ForwardMapping> ForwardMappings;
  std::vector<WeatherSeries> WeatherSeriesList;  // JSON key "weather_series"
  // What the devices keep across runs (state of charge, energy counters);
  // JSON key "device_counters". A bundle without any leaves the stored
  // counters as they are.
  std::vector<DeviceCounterValue> DeviceCounters;
};

struct ImportResult {
  bool RequireRestart = false;
  int64_t Stations = 0;
  int64_t Scenarios = 0;
  int64_t Schedules = 0;
  int64_t ChangeRules = 0;
  int64_t DeviceModelCustoms = 0;
  int64_t Devices = 0;
  int64_t DevicePoints = 0;
  int64_t Forwarders = 0;
  int64_t ForwardMappings = 0;
  int64_t WeatherSeries = 0;
};

// A mapped point of a forwarder joined with its device.
struct PointWithDevice : DevicePoint {
  std::string DeviceName;
  std::string ModelID;
  int64_t TargetAddr = 0;
  std::string MappingID;
  bool Enabled = false;
  Iec104MappingParams Iec104;  // as ForwardMapping
  int64_t Unit = 0;  // the mapping's gateway unit
};

// A device point seen from one forwarder.
struct DevicePointWithStatus : DevicePoint {
  std::string DeviceName;
  std::string ModelID;
  bool IsMapped = false;
  int64_t TargetAddr = 0;
  std::string MappingID;
  bool Enabled = false;
  int64_t Unit = 0;  // the mapping's gateway unit
};

}  // namespace telvaro::model

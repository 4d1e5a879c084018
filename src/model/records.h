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
  bool Interrupted = false;  // not stored
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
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

// Binds one device point to a register address of one forwarder.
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
  // IEC 104 forwarders only (TargetAddr is then the IOA): the ASDU type
  // (0: by the point's category), the interrogation group (0: none, 1-16)
  // and the deadband in percent (0: the forwarder's).
  int64_t AsduType = 0;
  int64_t IecGroup = 0;
  double Deadband = 0;

  // Runs before every insert: an empty ID gets a fresh random UUID.
  void BeforeCreate();
};

inline constexpr const char* kUnitModeSingle = "single";
inline constexpr const char* kUnitModePerDevice = "per_device";

// One Modbus TCP slave published to outside masters.
struct Forwarder {
  std::string ID;
  std::string Name;
  std::string Protocol;  // default "modbus_tcp"
  int64_t ListenPort = 0;
  uint8_t DefaultSlaveAddr = 0;  // default 1
  // "single" (default): one slave at DefaultSlaveAddr. "per_device": a
  // gateway, each bound device under its own unit with its own registers.
  std::string UnitMode;
  bool UnboundNoAnswer = false;  // gateway: an unbound unit gets no answer instead of 0B
  int64_t RtuBaud = 0;           // "modbus_rtu_tcp": the line's baud rate, default 9600
  std::string LinkFaults;        // injected link faults as JSON text, "" = none
  RunStatus Status = RunStatus::kStopped;
  bool Interrupted = false;      // not stored
  Time CreatedAt = util::kZeroTime;
  Time UpdatedAt = util::kZeroTime;
  // IEC 104 link and reporting parameters (stored for every forwarder, used
  // by "iec104" ones): windows k and w, timeouts t0-t3 in seconds, cyclic
  // period in seconds (0: off), deadband of measurements in percent.
  int64_t IecK = 0;         // default 12
  int64_t IecW = 0;         // default 8
  int64_t IecT0 = 0;        // default 30
  int64_t IecT1 = 0;        // default 15
  int64_t IecT2 = 0;        // default 10
  int64_t IecT3 = 0;        // default 20
  int64_t IecCyclic = 0;
  double IecDeadband = 0;   // default 0.5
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
};

// A mapped point of a forwarder joined with its device.
struct PointWithDevice : DevicePoint {
  std::string DeviceName;
  std::string ModelID;
  int64_t TargetAddr = 0;
  std::string MappingID;
  bool Enabled = false;
  int64_t AsduType = 0;  // as ForwardMapping
  int64_t IecGroup = 0;
  double Deadband = 0;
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

// The store of the operator configuration: devices, stations, scenarios,
// schedules (with slots), change rules (with items), scripts and custom
// point tables.
//
// A lookup that finds no row returns an empty optional and no error. Inserts
// apply the insert rule (declared defaults for zero values and unset
// timestamps, written back into the record handed in); full saves write every
// column by key and set updated_at. Refused deletes return an Error with code
// kConflict and change nothing. Thread-safe: every call borrows its own
// connection; explicit transactions are atomic, nothing else is.
//
// Lifetime: the database and the stores handed to the constructor must
// outlive the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/records.h"
#include "util/result.h"

namespace telvaro::store {

class CounterStore;
class Database;
class ForwardingStore;

class ConfigStore {
 public:
  // A device's points are generated and deleted with it through `points`;
  // its counter row is deleted with it through `counters`.
  ConfigStore(Database& db, ForwardingStore& points, CounterStore& counters)
      : db_(db), points_(points), counters_(counters) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // ---- devices ----
  // Every device, newest first.
  Result<std::vector<model::DeviceInstance>> ListDevices() const;
  Result<std::optional<model::DeviceInstance>> GetDevice(const std::string& uuid) const;
  // A filtered page of the devices, newest first. Empty filter fields match
  // everything; `NameContains` matches a part of the name literally (no
  // wildcards); `ModelIDs` restricts to those models when `ByModel` (an
  // empty list then matches nothing). `Limit` < 0: no limit.
  struct DeviceFilter {
    std::string NameContains;
    bool ByModel = false;
    std::vector<std::string> ModelIDs;
    std::string Status;
    std::string StationID;
    // The order: "" (newest first, as without a filter), "name", "created"
    // or "status", ascending unless Desc (ties in insertion order, the same
    // direction).
    std::string Sort;
    bool Desc = false;
    int64_t Offset = 0;
    int64_t Limit = -1;
  };
  struct DevicePage {
    std::vector<model::DeviceInstance> Items;
    int64_t Total = 0;  // devices matching the filter, over all pages
  };
  Result<DevicePage> ListDevicesPage(const DeviceFilter& f) const;
  // Inserts the device and its points generated from its model
  // (ForwardingStore::PointsOf) in one transaction. When the points cannot be
  // generated (no tables, unknown model) the device is stored alone and that
  // error returned.
  Status CreateDevice(model::DeviceInstance& d);
  // Inserts the devices and all their points in one transaction: all of
  // them or, when a device's points cannot be generated or a write fails,
  // none (that error is returned).
  Status CreateDevices(std::vector<model::DeviceInstance>& ds);
  Status UpdateDevice(model::DeviceInstance& d);
  // Each of the three writes first checks the device (store::CheckDevice)
  // and that the station, scenario, schedule and change rule it names exist
  // ("站点不存在: <id>", "工况不存在: <id>", "运行计划不存在: <id>",
  // "变化阈值规则不存在: <id>"), in its write transaction: nothing is
  // written when a check fails.
  // Sets status (and updated_at); no error when no row matches.
  Status UpdateDeviceStatus(const std::string& uuid, model::RunStatus status);
  // The same for many devices, in one transaction.
  Status UpdateDevicesStatus(const std::vector<std::string>& uuids, model::RunStatus status);
  // Removes the device's mappings, points and the device in one write
  // transaction, then its counter row ("record not found" when it does not
  // exist). Whether a device may be
  // deleted (not while it runs) is the operations layer's rule.
  Status DeleteDevice(const std::string& uuid);
  // Deletes the listed devices that exist, with their mappings, points and
  // counter rows, in one transaction (all or, on an error, none).
  Status DeleteDevices(const std::vector<std::string>& uuids);

  // ---- stations ----
  Result<std::vector<model::Station>> ListStations() const;  // newest first
  Result<std::optional<model::Station>> GetStation(const std::string& id) const;
  // Fills empty season, weather, cloud event and time zone, then inserts.
  Status CreateStation(model::Station& s);
  Status UpdateStation(model::Station& s);
  // Refused while a device names the station; a missing id succeeds.
  Status DeleteStation(const std::string& id);
  // Create and update refuse a station naming a weather series that is not
  // stored ("气象序列不存在: <id>", kNotFound), in the same transaction.

  // ---- settings (system_configs) ----
  // The stored value of a key, or nothing.
  Result<std::optional<std::string>> GetSetting(const std::string& key) const;
  // Inserts or replaces the value of a key.
  Status PutSetting(const std::string& key, const std::string& value);

  // ---- measured weather series ----
  // Every series without its content (newest first).
  Result<std::vector<model::WeatherSeries>> ListWeatherSeries() const;
  // Every series with its content (configuration export).
  Result<std::vector<model::WeatherSeries>> ListWeatherSeriesFull() const;
  Result<std::optional<model::WeatherSeries>> GetWeatherSeries(const std::string& id) const;
  // Inserts a series whose content the caller has checked.
  Status CreateWeatherSeries(model::WeatherSeries& w);
  // Refused while a station uses it ("该气象序列被站点 <name> 使用，请先解除引用",
  // kConflict); a missing id succeeds.
  Status DeleteWeatherSeries(const std::string& id);

  // ---- scenarios ----
  // By device type, built-in first, then name; all types when devType is empty.
  Result<std::vector<model::Scenario>> ListScenarios(const std::string& devType) const;
  Result<std::optional<model::Scenario>> GetScenario(const std::string& id) const;
  Status CreateScenario(model::Scenario& s);
  Status UpdateScenario(model::Scenario& s);
  // Refuses built-in scenarios and scenarios named by a device or a time slot.
  Status DeleteScenario(const std::string& id);

  // ---- schedules ----
  // By device type then name, each with its slots (slots in no declared order).
  Result<std::vector<model::Schedule>> ListSchedules(const std::string& devType) const;
  Result<std::optional<model::Schedule>> GetSchedule(const std::string& id) const;
  // The slots of one schedule ordered by begin (text order), for resolution.
  Result<std::vector<model::TimeSlot>> ListTimeSlots(const std::string& scheduleID) const;
  Status CreateSchedule(model::Schedule& s);
  // Replaces the slots: deletes the stored ones, then saves the schedule with
  // the slots it carries, in one transaction.
  Status UpdateSchedule(model::Schedule& s);
  Status DeleteSchedule(const std::string& id);

  // ---- scenarios and slots for the running devices ----
  // The rows of GetScenario and ListTimeSlots, held in memory once read, so
  // that a device tick runs no SQL. Every write of scenarios or schedules
  // through this store, and a bundle import (ForgetPlans), drops what is
  // held: the next read loads the written rows. Edits made to the file by
  // another program are seen after a restart. A null scenario: no such row.
  using HeldScenario = std::shared_ptr<const model::Scenario>;
  using HeldSlots = std::shared_ptr<const std::vector<model::TimeSlot>>;
  Result<HeldScenario> ScenarioForTick(const std::string& id) const;
  Result<HeldSlots> TimeSlotsForTick(const std::string& scheduleID) const;
  // Drops every held scenario and slot list (after a write that bypassed
  // the methods above, such as the bundle import).
  void ForgetPlans() const;

  // ---- change rules ----
  Result<std::vector<model::ChangeRule>> ListChangeRules(const std::string& devType) const;
  Result<std::optional<model::ChangeRule>> GetChangeRule(const std::string& id) const;
  Status CreateChangeRule(model::ChangeRule& r);
  Status UpdateChangeRule(model::ChangeRule& r);
  Status DeleteChangeRule(const std::string& id);

  // ---- scripts ----
  Result<std::vector<model::Script>> ListScripts() const;  // most recently changed first
  Result<std::optional<model::Script>> GetScript(const std::string& id) const;
  Status SaveScript(model::Script& s);
  Status DeleteScript(const std::string& id);

  // ---- custom point tables ----
  Result<std::vector<model::DeviceModelCustom>> ListCustomModels() const;  // by type, then name
  // Refuses an empty ID ("型号ID不能为空"); inserts or replaces by ID.
  Status SaveCustomModel(model::DeviceModelCustom& m);
  Status DeleteCustomModel(const std::string& id);

 private:
  class PlanWrite;
  // What ScenarioForTick and TimeSlotsForTick hold. A read that started
  // before a ForgetPlans (generation changed) does not store its rows: they
  // may predate the write.
  struct Plans {
    std::shared_mutex mu;  // guards the members below
    uint64_t generation = 0;
    std::unordered_map<std::string, HeldScenario> scenarios;
    std::unordered_map<std::string, HeldSlots> slots;
  };

  Database& db_;
  ForwardingStore& points_;
  CounterStore& counters_;
  mutable Plans plans_;
};

// The steps of a script as stored in its steps_json text.
// No script or empty StepsJSON: empty list. Otherwise the parsed array, or
// the parse error.
Result<std::vector<model::Step>> DecodeSteps(const model::Script* s);
// "[]" for no steps; payload keys in ascending order, shortest numbers.
Result<std::string> EncodeSteps(const std::vector<model::Step>& steps);

}  // namespace telvaro::store

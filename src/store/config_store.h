// Stores of the operator configuration: devices, stations, scenarios,
// schedules (with slots), change rules (with items), scripts and custom
// point tables, all on the process-wide handle DB().
//
// A lookup that finds no row returns an empty optional and no error. Inserts
// apply the insert rule (declared defaults for zero values and unset
// timestamps, written back into the record handed in); full saves write every
// column by key and set updated_at. Refused deletes return an Error with code
// kConflict and change nothing. Thread-safe: every call borrows its own
// connection; explicit transactions are atomic, nothing else is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "util/result.h"

namespace telvaro::store {

// ---- devices ----
// Every device, newest first.
Result<std::vector<model::DeviceInstance>> ListDevices();
Result<std::optional<model::DeviceInstance>> GetDevice(const std::string& uuid);
// Inserts the device, then generates its points from its model
// (GenerateDevicePoints). A failed generation leaves the device stored.
Status CreateDevice(model::DeviceInstance& d);
Status UpdateDevice(model::DeviceInstance& d);
// Sets status (and updated_at); no error when no row matches.
Status UpdateDeviceStatus(const std::string& uuid, const std::string& status);
// Refuses a device stored as running; removes its mappings, points and
// counter row, then the device ("record not found" when it does not exist).
Status DeleteDevice(const std::string& uuid);

// ---- stations ----
Result<std::vector<model::Station>> ListStations();  // newest first
Result<std::optional<model::Station>> GetStation(const std::string& id);
// Fills empty season, weather, cloud event and time zone, then inserts.
Status CreateStation(model::Station& s);
Status UpdateStation(model::Station& s);
// Refused while a device names the station; a missing id succeeds.
Status DeleteStation(const std::string& id);

// ---- scenarios ----
// By device type, built-in first, then name; all types when devType is empty.
Result<std::vector<model::Scenario>> ListScenarios(const std::string& devType);
Result<std::optional<model::Scenario>> GetScenario(const std::string& id);
Status CreateScenario(model::Scenario& s);
Status UpdateScenario(model::Scenario& s);
// Refuses built-in scenarios and scenarios named by a device or a time slot.
Status DeleteScenario(const std::string& id);

// ---- schedules ----
// By device type then name, each with its slots (slots in no declared order).
Result<std::vector<model::Schedule>> ListSchedules(const std::string& devType);
Result<std::optional<model::Schedule>> GetSchedule(const std::string& id);
// The slots of one schedule ordered by begin (text order), for resolution.
Result<std::vector<model::TimeSlot>> ListTimeSlots(const std::string& scheduleID);
Status CreateSchedule(model::Schedule& s);
// Replaces the slots: deletes the stored ones, then saves the schedule with
// the slots it carries, in one transaction.
Status UpdateSchedule(model::Schedule& s);
Status DeleteSchedule(const std::string& id);

// ---- change rules ----
Result<std::vector<model::ChangeRule>> ListChangeRules(const std::string& devType);
Result<std::optional<model::ChangeRule>> GetChangeRule(const std::string& id);
Status CreateChangeRule(model::ChangeRule& r);
Status UpdateChangeRule(model::ChangeRule& r);
Status DeleteChangeRule(const std::string& id);

// ---- scripts ----
Result<std::vector<model::Script>> ListScripts();  // most recently changed first
Result<std::optional<model::Script>> GetScript(const std::string& id);
Status SaveScript(model::Script& s);
Status DeleteScript(const std::string& id);
// No script or empty StepsJSON: empty list. Otherwise the parsed array, or
// the parse error.
Result<std::vector<model::Step>> DecodeSteps(const model::Script* s);
// "[]" for no steps; payload keys in ascending order, shortest numbers.
Result<std::string> EncodeSteps(const std::vector<model::Step>& steps);

// ---- custom point tables ----
Result<std::vector<model::DeviceModelCustom>> ListCustomModels();  // by type, then name
// Refuses an empty ID ("型号ID不能为空"); inserts or replaces by ID.
Status SaveCustomModel(model::DeviceModelCustom& m);
Status DeleteCustomModel(const std::string& id);

}  // namespace telvaro::store

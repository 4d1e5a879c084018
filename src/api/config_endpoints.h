// The configuration endpoint groups of the console: vendors and device models
// (with the editable point-table YAML), scenarios, schedules, change rules and
// stations. Each register function adds its group's routes to the "/api"
// group in the order of the route table; registerRoutes calls them in this
// order: models, scenarios, schedules, change rules, stations.
//
// The handlers keep no state; they reach the stores (process-wide database),
// the point-table registry (pointtable::Global) and the action recorder
// (process-wide) directly. Every answer is enveloped (api/response.h).
//
// The small request-body readers below are shared by these groups. They
// follow the console's decoding rules: the body must be one JSON object
// ("null" reads as an object without keys); a missing or null key leaves the
// field at its zero value; a key holding a value of the wrong JSON type fails
// the whole request ("参数错误"); unknown keys are ignored.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/router.h"
#include "util/json.h"

namespace telvaro::api {

// GET /api/vendors, GET /api/models, GET /api/models/custom/list,
// GET /api/models/:id and GET/PUT/DELETE /api/models/:id/yaml.
void registerModelRoutes(RouteGroup& api);
// /api/scenarios: list, read, create, change, delete, copy.
void registerScenarioRoutes(RouteGroup& api);
// /api/schedules: list, read, create, change, delete.
void registerScheduleRoutes(RouteGroup& api);
// /api/change-rules: list, read, create, change, delete.
void registerChangeRuleRoutes(RouteGroup& api);
// /api/stations: list, read, create, change, delete.
void registerStationRoutes(RouteGroup& api);

// Handlers (one per route; see the register functions above).
void ListVendors(Context& c);
void ListModels(Context& c);
void ListCustomModelsAdmin(Context& c);
void GetModel(Context& c);
void GetModelYaml(Context& c);
void SaveModelYaml(Context& c);
void ResetModelYaml(Context& c);

void ListScenarios(Context& c);
void GetScenario(Context& c);
void CreateScenario(Context& c);
void UpdateScenario(Context& c);
void DeleteScenario(Context& c);
void CopyScenario(Context& c);

void ListSchedules(Context& c);
void GetSchedule(Context& c);
void CreateSchedule(Context& c);
void UpdateSchedule(Context& c);
void DeleteSchedule(Context& c);

void ListChangeRules(Context& c);
void GetChangeRule(Context& c);
void CreateChangeRule(Context& c);
void UpdateChangeRule(Context& c);
void DeleteChangeRule(Context& c);

void ListStations(Context& c);
void GetStation(Context& c);
void CreateStation(Context& c);
void UpdateStation(Context& c);
void DeleteStation(Context& c);

namespace body {

// The request body as a JSON object; nullopt when it is empty, malformed or
// not an object ("null" gives an empty object).
inline std::optional<util::Json> Object(const Context& c) {
  auto j = util::Parse(c.Body());
  if (!j.ok()) return std::nullopt;
  if (j->is_null()) return util::Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Reads `key` of object `o` into `out` when present and not null. False when
// the value has the wrong JSON type (the field is left unchanged then).
inline bool Text(const util::Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

inline bool Number(const util::Json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// A copy of `j` whose objects (at every depth) list their keys in ascending
// byte order, so that stored JSON text does not depend on the sender's order.
inline util::Json SortedKeys(const util::Json& j) {
  if (j.is_array()) {
    util::Json a = util::Json::array();
    for (const auto& v : j) a.push_back(SortedKeys(v));
    return a;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  keys.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  util::Json o = util::Json::object();
  for (const auto& k : keys) o[k] = SortedKeys(j.at(k));
  return o;
}

}  // namespace body

}  // namespace telvaro::api

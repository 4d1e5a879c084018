// The configuration endpoint groups of the console: vendors and device models
// (with the editable point-table YAML), scenarios, schedules, change rules and
// stations. Each register function adds its group's routes to the "/api"
// group in the order of the route table; registerRoutes calls them in this
// order: models, scenarios, schedules, change rules, stations.
//
// The handlers keep no state; they reach the stores (process-wide database),
// the point-table registry (pointtable::Global) and the action recorder
// (process-wide) directly. Every answer is enveloped (api/response.h);
// request bodies are read with api/body.h.
#pragma once

#include "api/router.h"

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

}  // namespace telvaro::api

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

#include "http/router.h"

namespace telvaro::api {

// GET /api/vendors, GET /api/models, GET /api/models/custom/list,
// GET /api/models/:id and GET/PUT/DELETE /api/models/:id/yaml.
void registerModelRoutes(http::RouteGroup& api);
// /api/scenarios: list, read, create, change, delete, copy.
void registerScenarioRoutes(http::RouteGroup& api);
// /api/schedules: list, read, create, change, delete.
void registerScheduleRoutes(http::RouteGroup& api);
// /api/change-rules: list, read, create, change, delete.
void registerChangeRuleRoutes(http::RouteGroup& api);
// /api/stations: list, read, create, change, delete.
void registerStationRoutes(http::RouteGroup& api);

// Handlers (one per route; see the register functions above).
void ListVendors(http::Context& c);
void ListModels(http::Context& c);
void ListCustomModelsAdmin(http::Context& c);
void GetModel(http::Context& c);
void GetModelYaml(http::Context& c);
void SaveModelYaml(http::Context& c);
void ResetModelYaml(http::Context& c);

void ListScenarios(http::Context& c);
void GetScenario(http::Context& c);
void CreateScenario(http::Context& c);
void UpdateScenario(http::Context& c);
void DeleteScenario(http::Context& c);
void CopyScenario(http::Context& c);

void ListSchedules(http::Context& c);
void GetSchedule(http::Context& c);
void CreateSchedule(http::Context& c);
void UpdateSchedule(http::Context& c);
void DeleteSchedule(http::Context& c);

void ListChangeRules(http::Context& c);
void GetChangeRule(http::Context& c);
void CreateChangeRule(http::Context& c);
void UpdateChangeRule(http::Context& c);
void DeleteChangeRule(http::Context& c);

void ListStations(http::Context& c);
void GetStation(http::Context& c);
void CreateStation(http::Context& c);
void UpdateStation(http::Context& c);
void DeleteStation(http::Context& c);

}  // namespace telvaro::api

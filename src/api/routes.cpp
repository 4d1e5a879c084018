#include "api/routes.h"

#include "api/config_endpoints.h"
#include "api/config_io.h"
#include "api/endpoints.h"
#include "api/forwarder_endpoints.h"
#include "http/middleware.h"
#include "api/response.h"
#include "api/script_endpoints.h"
#include "util/timeutil.h"

namespace telvaro::api {

std::shared_ptr<http::Router> SetupRouter(bool debug) {
  auto r = std::make_shared<http::Router>(debug);
  r->Use(http::RequestLogger());
  r->Use(http::Recovery());
  r->Use(http::corsMiddleware());
  r->GET("/api/health", healthCheck);
  registerRoutes(*r);
  return r;
}

void healthCheck(http::Context& c) {
  util::Json data = util::Json::object();
  data["status"] = "running";
  data["timestamp"] = util::FormatDisplay(util::WallNow());
  data["service"] = "telvaro";
  OK(c, data);
}

void registerRoutes(http::Router& r) {
  http::RouteGroup api = r.Group("/api");
  // Endpoint groups register here, one call per group, in this order:
  // models and vendors; scenarios, schedules, change rules, stations;
  // simulated clock, monitor, alarms; forwarders and mappings; devices;
  // configuration bundle and scripts.
  registerModelRoutes(api);
  registerScenarioRoutes(api);
  registerScheduleRoutes(api);
  registerChangeRuleRoutes(api);
  registerStationRoutes(api);
  registerMonitorRoutes(api);
  registerForwarderRoutes(api);
  registerDeviceRoutes(api);
  registerConfigIORoutes(api);
  registerScriptRoutes(api);
}

}  // namespace telvaro::api

/*
 * Assembles the console's router and answers the health and OpenAPI routes, which need no
 * services. SetupRouter installs the middlewares, then the plain routes, then hands one Routes
 * object to each register function to add its endpoints. Those endpoints reach the services
 * through a shared copy, not through the caller's reference.
 */
#include "api/routes.h"

#include "api/endpoints.h"
#include "api/metrics.h"
#include "api/response.h"
#include "http/middleware.h"
#include "util/embed.h"
#include "util/timeutil.h"

TELVARO_DECLARE_EMBED(openapi);

namespace telvaro::api {

std::shared_ptr<http::Router> SetupRouter(bool debug, const Services& services) {
  auto r = std::make_shared<http::Router>(debug);
  if (services.metrics) r->Use(HTTPMetrics(*services.metrics));
  r->Use(http::RequestLogger());
  r->Use(http::Recovery());
  r->Use(http::corsMiddleware());
  r->GET("/api/health", healthCheck);
  r->GET("/api/openapi.json", ServeOpenAPI);
  // Captures the pointer by value, since `services` is a reference that may be gone when a request
  // arrives; the registry must outlive the router.
  if (const metrics::Registry* reg = services.metrics)
    r->GET("/metrics", [reg](http::Context& c) { ServeMetrics(*reg, c); });

  // Each bound handler holds a share of this copy, so it outlives the local `api`.
  Routes api(r->Group("/api"), std::make_shared<const Services>(services));
  // The endpoint groups, in the order of the route table: models and
  // vendors; scenarios, schedules, change rules, stations; simulated clock,
  // monitor, alarms; forwarders and mappings; devices; configuration bundle
  // and scripts.
  registerModelRoutes(api);
  registerModelYamlRoutes(api);
  registerScenarioRoutes(api);
  registerScheduleRoutes(api);
  registerChangeRuleRoutes(api);
  registerStationRoutes(api);
  registerWeatherRoutes(api);
  registerSettingsRoutes(api);
  registerClockRoutes(api);
  registerMonitorRoutes(api);
  registerAlarmRoutes(api);
  registerForwarderRoutes(api);
  registerMappingRoutes(api);
  registerDeviceRoutes(api);
  registerConfigIORoutes(api);
  registerScriptRoutes(api);
  registerDeviceKindRoutes(api);
  registerSheetRoutes(api);
  registerHistoryRoutes(api);
  return r;
}

std::string_view OpenAPIDocument() {
  // Looked up once, on the first call; a missing entry stays null and gives an empty text.
  static const std::string_view* doc = util::FileTree(telvaro_embed_openapi()).Find("openapi.json");
  return doc != nullptr ? *doc : std::string_view();
}

void ServeOpenAPI(http::Context& c) {
  c.Data(200, "application/json; charset=utf-8", std::string(OpenAPIDocument()));
}

void healthCheck(http::Context& c) {
  util::Json data = util::Json::object();
  data["status"] = "running";
  // Wall time, not the simulated clock.
  data["timestamp"] = util::FormatDisplay(util::WallNow());
  data["service"] = "telvaro";
  OK(c, data);
}

}  // namespace telvaro::api

// Assembly of the console's router: middlewares, health check and the route
// table of the endpoint groups.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "api/services.h"
#include "http/router.h"

namespace telvaro::api {

// A router with the global middlewares (the HTTP metrics when
// `services.metrics` is set, request log, recovery, CORS, in that order),
// GET "/api/health", GET "/api/openapi.json", GET "/metrics" (with
// `services.metrics`) and every
// endpoint group, whose handlers reach
// `services`. With `debug`, registered routes are printed to standard
// output. The front-end fallback and "/ws" are mounted later by the host.
std::shared_ptr<http::Router> SetupRouter(bool debug, const Services& services);

// GET "/api/openapi.json": the OpenAPI 3.1 document of every route of this
// router and of "/ws" (application/json, no envelope).
void ServeOpenAPI(http::Context& c);
// The document's text, as compiled into the program.
std::string_view OpenAPIDocument();

// GET "/api/health": {"status": "running", "timestamp": local wall-clock time
// "2024-05-01 09:05:03", "service": "telvaro"}.
void healthCheck(http::Context& c);

// A handler of the console API: the request and the services it may use.
using Endpoint = void (*)(const Services& s, http::Context& c);

// The "/api" route group with the services every endpoint receives.
class Routes {
 public:
  Routes(http::RouteGroup group, std::shared_ptr<const Services> services)
      : group_(std::move(group)), services_(std::move(services)) {}

  void GET(std::string_view path, Endpoint e) { group_.GET(path, bind(e)); }
  void POST(std::string_view path, Endpoint e, http::RouteOptions opts = {}) {
    group_.Handle("POST", path, bind(e), opts);
  }
  void PUT(std::string_view path, Endpoint e) { group_.PUT(path, bind(e)); }
  void DELETE(std::string_view path, Endpoint e) { group_.DELETE(path, bind(e)); }

 private:
  http::Handler bind(Endpoint e) const {
    return [s = services_, e](http::Context& c) { e(*s, c); };
  }

  http::RouteGroup group_;
  std::shared_ptr<const Services> services_;
};

}  // namespace telvaro::api

// Assembly of the console's router: middlewares, health check and the route
// table of the endpoint groups.
#pragma once

#include <memory>

#include "http/router.h"

namespace telvaro::api {

// A router with the global middlewares (request log, recovery, CORS, in that
// order), GET "/api/health" and every endpoint group of registerRoutes. With
// `debug`, registered routes are printed to standard output. The front-end
// fallback and "/ws" are mounted later by the application.
std::shared_ptr<http::Router> SetupRouter(bool debug);

// GET "/api/health": {"status": "running", "timestamp": local wall-clock time
// "2024-05-01 09:05:03", "service": "telvaro"}.
void healthCheck(http::Context& c);

// The route table of the endpoint groups under "/api", in registration order.
void registerRoutes(http::Router& r);

}  // namespace telvaro::api

// The program's metrics over HTTP: GET /metrics in the Prometheus text format
// (outside /api, no envelope) and the middleware that counts and times every
// HTTP request by the route pattern it matched.
#pragma once

#include "http/router.h"

namespace telvaro::metrics { class Registry; }

namespace telvaro::api {

// A global middleware (installed first, so that it sees every answer):
// telvaro_http_requests_total{route, method, status} and
// telvaro_http_request_duration_seconds{route, method}. `route` is the
// matched pattern ("/api/devices/:id") or "unmatched"; `method` of an
// unmatched request is one of the common methods or "other". Adds its two
// families to `reg`, which must outlive the router.
http::Handler HTTPMetrics(metrics::Registry& reg);

// Answers the registry's text (content type text/plain; version=0.0.4).
void ServeMetrics(const metrics::Registry& reg, http::Context& c);

}  // namespace telvaro::api

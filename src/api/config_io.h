// The configuration bundle endpoints: POST /api/config/export answers the
// whole stored configuration as one bundle; POST /api/config/import replaces
// it with a bundle (body {"bundle": {...}}).
//
// An import first stops every running device and forwarder (even when the
// bundle is then refused) and stores everything it writes as stopped; the new
// configuration, custom point tables included, takes effect after a restart
// of the process, which the success message asks for.
//
// The handlers keep no state; they reach the stores directly and the engine
// and the forwarder manager through api/deps.h.
#pragma once

#include "http/router.h"

namespace telvaro::api {

// POST /config/export and POST /config/import.
void registerConfigIORoutes(http::RouteGroup& api);

void ExportConfig(http::Context& c);
void ImportConfig(http::Context& c);

}  // namespace telvaro::api

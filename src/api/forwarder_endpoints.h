// The forwarder and mapping endpoints of the console API: configure the
// Modbus TCP forwarders, bind device points to their registers, start and
// stop them, watch the values they publish, send test control values and
// simulate a communication interruption.
//
// The handlers are thin: validation and storage live in the forwarding store
// (store/forwarding.h), running slaves in the forwarder manager. Changes to a
// forwarder or its mappings never touch a running slave; they act from its
// next start. Every answer is enveloped (api/response.h); request bodies are
// read with api/body.h.
#pragma once

#include <optional>
#include <string>

#include "http/router.h"
#include "model/point_table.h"

namespace telvaro::api {

// /api/forwarders: list, create, change, delete, start, stop, values,
// control, interrupt, mappings, all-points, available-points, bind points,
// bind a whole device; /api/mappings/:id: move, enable, delete.
void registerForwarderRoutes(http::RouteGroup& api);

// Forwarders (forwarder.cpp).
void ListForwarders(http::Context& c);
void CreateForwarder(http::Context& c);
void UpdateForwarder(http::Context& c);
void DeleteForwarder(http::Context& c);
void StartForwarder(http::Context& c);
void StopForwarder(http::Context& c);
void GetForwarderValues(http::Context& c);
void SendForwarderControl(http::Context& c);
void SetForwarderInterrupt(http::Context& c);

// Mappings (forward_mapping.cpp).
void ListForwarderMappings(http::Context& c);
void ListForwarderAllPoints(http::Context& c);
void ListUnmappedPoints(http::Context& c);
void AddMappings(http::Context& c);
void AddDeviceAll(http::Context& c);
void UpdateMappingAddr(http::Context& c);
void UpdateMappingEnabled(http::Context& c);
void DeleteMapping(http::Context& c);

// The definition of the point with value key `field` in the model `modelID`
// of the process-wide registry; nothing when the registry, the model or the
// point is missing.
std::optional<model::PointDefinition> findPointDefinition(const std::string& modelID, const std::string& field);

}  // namespace telvaro::api

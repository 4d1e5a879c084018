// The endpoint groups of the console API owned by this file set: devices and
// their communication interrupt; the simulated clock, the monitor overview and
// the alarm list. Each group registers its routes on the "/api" group; the
// handlers are exposed for tests.
#pragma once

#include "api/router.h"
#include "util/json.h"

namespace telvaro::api {

// GET/POST/PUT/DELETE /devices..., POST /devices/:uuid/{start,stop,interrupt}.
void registerDeviceRoutes(RouteGroup& api);
// GET/PUT /sim-clock, GET /monitor, GET /monitor/device-values,
// GET/DELETE /alarms, DELETE /alarms/:id.
void registerMonitorRoutes(RouteGroup& api);

void ListDevices(Context& c);
void GetDevice(Context& c);
void CreateDevice(Context& c);
void UpdateDevice(Context& c);
void DeleteDevice(Context& c);
void StartDevice(Context& c);
void StopDevice(Context& c);
void SetDeviceInterrupt(Context& c);

void GetMonitor(Context& c);
void GetDeviceValues(Context& c);
void ListAlarms(Context& c);
void ClearAlarms(Context& c);
void RemoveAlarm(Context& c);
void GetSimClock(Context& c);
void SetSimClock(Context& c);

// Decodes a request body that must be a JSON object (null reads as an empty
// object). False for an empty, malformed or non-object body.
bool decodeObjectBody(const Context& c, util::Json& out);
// Reads an optional string member: absent or null leaves `out` empty; false
// when the member has another type.
bool readString(const util::Json& obj, const char* key, std::string& out);
// Reads an optional boolean member (absent or null: false).
bool readBool(const util::Json& obj, const char* key, bool& out);

}  // namespace telvaro::api

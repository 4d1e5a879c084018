// The endpoint groups of the console API owned by this file set: devices and
// their communication interrupt; the simulated clock, the monitor overview and
// the alarm list. Each group registers its routes on the "/api" group; the
// handlers are exposed for tests.
#pragma once

#include "http/router.h"

namespace telvaro::api {

// GET/POST/PUT/DELETE /devices..., POST /devices/:uuid/{start,stop,interrupt}.
void registerDeviceRoutes(http::RouteGroup& api);
// GET/PUT /sim-clock, GET /monitor, GET /monitor/device-values,
// GET/DELETE /alarms, DELETE /alarms/:id.
void registerMonitorRoutes(http::RouteGroup& api);

void ListDevices(http::Context& c);
void GetDevice(http::Context& c);
void CreateDevice(http::Context& c);
void UpdateDevice(http::Context& c);
void DeleteDevice(http::Context& c);
void StartDevice(http::Context& c);
void StopDevice(http::Context& c);
void SetDeviceInterrupt(http::Context& c);

void GetMonitor(http::Context& c);
void GetDeviceValues(http::Context& c);
void ListAlarms(http::Context& c);
void ClearAlarms(http::Context& c);
void RemoveAlarm(http::Context& c);
void GetSimClock(http::Context& c);
void SetSimClock(http::Context& c);

}  // namespace telvaro::api

// The endpoint groups of the console API owned by this file set: devices and
// their communication interrupt; the simulated clock, the monitor overview and
// the alarm list. Each group registers its routes on the "/api" group; the
// handlers are exposed for tests.
#pragma once

#include "api/router.h"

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

}  // namespace telvaro::api

// The program's metrics as the App wires them: the families fed by the
// services' hooks (statement timing, device ticks, WebSocket drops, the
// forwarders' traffic) and the gauges read from the services at every scrape.
// The HTTP families belong to the router's middleware (api/metrics.h).
//
// Owner: the App, next to the registry (which must outlive it).
#pragma once

#include "metrics/metrics.h"
#include "metrics/slave_traffic.h"

namespace telvaro::cache { class ShardedMap; }
namespace telvaro::engine { class Plant; }
namespace telvaro::simclock { class Clock; }
namespace telvaro::ws { class Hub; }

namespace telvaro::app {

struct Instruments {
  explicit Instruments(metrics::Registry& reg);

  metrics::Histogram& sqlStatement;  // telvaro_sqlite_statement_duration_seconds
  metrics::Counter& deviceTicks;     // telvaro_device_ticks_total
  metrics::Histogram& tickLateness;  // telvaro_device_tick_lateness_seconds
  metrics::Counter& wsDropped;       // telvaro_websocket_dropped_frames_total
  metrics::SlaveTrafficFamily slaves;  // telvaro_forwarder_requests_total, telvaro_forwarder_masters
};

// Gauges read at scrape time: telvaro_devices_running{type} (per device
// kind, from the plant figures), telvaro_plant_figure{figure} and
// telvaro_station_figure{figure, station} (the kinds' plant figures),
// telvaro_cache_devices, telvaro_cache_points, telvaro_websocket_clients,
// telvaro_simulated_clock_speed_ratio, process_resident_memory_bytes and
// process_open_fds. The services must outlive the registry's use.
void AddRuntimeGauges(metrics::Registry& reg, const engine::Plant& plant, const cache::ShardedMap& cache,
                      const ws::Hub& hub, const simclock::Clock& clock);

}  // namespace telvaro::app

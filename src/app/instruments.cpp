/*
 * Registers the program's metrics in two ways. The Instruments constructor creates the families
 * that are fed as things happen and keeps references to their series. AddRuntimeGauges instead
 * installs callbacks that read the current value from a service or the process when the registry
 * runs them. Those callbacks capture the services by reference, which is why the services have to
 * stay alive as long as the registry can be scraped.
 */
#include "app/instruments.h"

#include <map>
#include <string>

#include "cache/sharded_map.h"
#include "engine/plant.h"
#include "simclock/clock.h"
#include "ws/hub.h"

namespace telvaro::app {

namespace {

// Tick lateness in seconds: a tick on time is well under a millisecond late;
// a busy pool shows in the tens of milliseconds; a tick period late and more
// means ticks are being skipped.
std::vector<double> latenessBuckets() { return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}; }

}  // namespace

// The families here have no labels, so With({}) names their single series. Binding it once lets
// the hooks update a member directly, without looking up the family by name.
Instruments::Instruments(metrics::Registry& reg)
    : sqlStatement(reg.AddHistogram("telvaro_sqlite_statement_duration_seconds",
                                    "Time each SQLite statement took, from preparing to its end.", {},
                                    metrics::LatencyBuckets())
                       .With({})),
      deviceTicks(reg.AddCounter("telvaro_device_ticks_total", "Device ticks run, over all running devices.").With({})),
      tickLateness(reg.AddHistogram("telvaro_device_tick_lateness_seconds",
                                    "How late each device tick started against its slot on the tick grid.", {},
                                    latenessBuckets())
                       .With({})),
      wsDropped(reg.AddCounter("telvaro_websocket_dropped_frames_total",
                               "Frames not sent to a console browser because its send queue was full.")
                    .With({})),
      slaves(reg) {}

void AddRuntimeGauges(metrics::Registry& reg, const engine::Plant& plant, const cache::ShardedMap& cache,
                      const ws::Hub& hub, const simclock::Clock& clock) {
  // Every device kind gets a series, so that a plant with none of one kind
  // still shows 0.
  reg.AddGaugeFunc("telvaro_devices_running", "Devices whose simulation runs, by device type.", {"type"},
                   [&plant](const metrics::Emit& emit) {
                     for (const auto& [kind, n] : plant.RunningByKind()) emit({kind}, static_cast<double>(n));
                   });
  // The kinds' plant figures (storage power, average SOC, ...), one walk of
  // the running devices per scrape for both families.
  reg.AddGaugeFunc("telvaro_plant_figure",
                   "The device kinds' plant figures over the running devices (a sum, or a mean such as the "
                   "storage state of charge), in the unit of the kind's field.",
                   {"figure"}, [&plant](const metrics::Emit& emit) {
                     // Keys and Plant.Sums run in parallel: Sums[i] is the value of the figure
                     // named Keys[i]. The loop is bounded by Keys, so Sums must be at least as
                     // long.
                     const auto fig = plant.Figures();
                     for (std::size_t i = 0; i < fig.Keys.size(); ++i) emit({fig.Keys[i]}, fig.Plant.Sums[i]);
                   });
  reg.AddGaugeFunc("telvaro_station_figure", "The same per station (\"\" for devices without one).",
                   {"figure", "station"}, [&plant](const metrics::Emit& emit) {
                     const auto fig = plant.Figures();
                     // One series per pair of station and figure: 3 stations with 5 figures give
                     // 15. The values in emit follow the order of the label names above, figure
                     // before station; swapping them would mislabel every series.
                     for (const auto& [id, t] : fig.Stations)
                       for (std::size_t i = 0; i < fig.Keys.size(); ++i) emit({fig.Keys[i], id}, t.Sums[i]);
                   });
  reg.AddGaugeFunc("telvaro_cache_devices", "Devices with values in the live cache.", {},
                   [&cache](const metrics::Emit& emit) { emit({}, static_cast<double>(cache.Count().devices)); });
  // Counts the cache anew instead of sharing the result of the devices gauge, so the two figures
  // of one scrape can differ slightly in time while values are being added.
  reg.AddGaugeFunc("telvaro_cache_points", "Point values held in the live cache.", {},
                   [&cache](const metrics::Emit& emit) { emit({}, static_cast<double>(cache.Count().points)); });
  reg.AddGaugeFunc("telvaro_websocket_clients", "Console browsers connected over WebSocket.", {},
                   [&hub](const metrics::Emit& emit) { emit({}, static_cast<double>(hub.ClientCount())); });
  // At 1 the simulation keeps real time; at 60 a simulated hour passes in a real minute.
  reg.AddGaugeFunc("telvaro_simulated_clock_speed_ratio", "Simulated seconds per real second.", {},
                   [&clock](const metrics::Emit& emit) { emit({}, clock.Speed()); });
  // This gauge and the next use the conventional Prometheus process names, without the program's
  // prefix, so that common dashboards find them. They capture nothing, since the values belong to
  // the process and not to a service.
  reg.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                   [](const metrics::Emit& emit) { emit({}, metrics::ResidentMemoryBytes()); });
  reg.AddGaugeFunc("process_open_fds", "Number of open file descriptors.", {},
                   [](const metrics::Emit& emit) { emit({}, metrics::OpenFileDescriptors()); });
}

}  // namespace telvaro::app

// The environment service: one sky per station. It recomputes a `Snapshot`
// for every stored station once per refresh period (real time) and hands
// copies to the device ticks.
//
// Owner: the App, for the life of the process. The refresh loop runs as a
// periodic timer (runtime::PeriodicTimer) on a strand of the shared
// io_context (no thread of its own); the Service must outlive that loop, i.e.
// stay alive until Stop() was called and the loop's `done` callback ran, or
// until the io_context stopped running.
//
// Thread-safety: Snapshot() may be called from any thread (shared lock, returns
// a copy). Refresh() takes the lock for writing only for the computation; the
// station query and the clock reading happen before. Run()/Stop() may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "environment/series.h"
#include "simclock/clock.h"
#include "model/records.h"
#include "util/result.h"
#include "util/timeutil.h"

namespace boost::asio {
class io_context;
}
namespace telvaro::runtime {
class PeriodicTimer;
}

namespace telvaro::environment {

// One station's environment at one simulated moment.
struct Snapshot {
  std::string StationID;
  util::Time SimNow = util::kZeroTime;
  double Irradiance = 0;   // W/m², never negative
  double Temp = 0;         // °C
  std::string Weather;     // the station's weather word
  double CloudFactor = 1;  // the weather's irradiance factor
  double CloudDrop = 1;    // the passing-cloud factor, 1 without a cloud
  // Set while a measured series drives the station (its irradiance and,
  // when the series has them, temperature and wind); the weather word and
  // clouds then do not apply.
  bool Replayed = false;
  std::optional<double> WindSpeed;  // m/s, from the series only
};

// Per-station memory of the cloud-event model.
struct StationState {
  Snapshot snapshot;
  std::mt19937_64 rng;     // seeded with hashString(station id)
  double cloudDrop = 1;
  util::Time cloudUntil = util::kZeroTime;
  util::Time nextCloudAt = util::kZeroTime;
};

// The cloud-event model, once per station per refresh: returns the current
// cloud factor and updates `st` (see the table in service.cpp).
double cloudEventModulator(StationState& st, const std::string& cloudEvent, util::Time now);

class Service {
 public:
  // Reads every stored station (the App lists them from the configuration
  // store).
  using StationLister = std::function<Result<std::vector<model::Station>>()>;
  // Reads one stored weather series (nothing when there is none).
  using SeriesLoader = std::function<Result<std::optional<model::WeatherSeries>>(const std::string& id)>;

  // `clock` must outlive the service; `lister` and `loader` are called from
  // the refresh loop's strand. Without a loader stations ignore their
  // weather series.
  Service(const simclock::Clock& clock, StationLister lister, SeriesLoader loader = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Refreshes at once, then every `period` of real time (not positive: 1 s)
  // on a steady timer of `io`, skipping missed periods, until Stop(). `done`
  // runs on `io` once the loop has ended; an unexpected error of the timer
  // also ends it (logged). A second Run while a loop is active does nothing
  // (its `done` is not called).
  void Run(boost::asio::io_context& io, std::chrono::nanoseconds period, std::function<void()> done = {});
  // Ends the loop: cancels the pending wait; a refresh in progress finishes.
  void Stop();

  // A copy of the station's last snapshot; nothing until the first refresh
  // after the station was stored.
  std::optional<environment::Snapshot> Snapshot(const std::string& stationID) const;

  // One refresh: read the stations (and the weather series they use that
  // are not read yet), take the simulated time, recompute every station and
  // forget deleted ones. A failed read keeps the old snapshots; a series
  // that cannot be read or parsed is logged and the station keeps the
  // synthetic sky. Called by one thread at a time (the loop's strand).
  void Refresh();

 private:
  // The series a station uses, parsed; null when it has none or it failed.
  // Refresh's thread only.
  std::shared_ptr<const Series> seriesFor(const model::Station& s);
  // Caller holds mu_ for writing.
  void compute(const model::Station& s, util::Time now, const Series* series);

  const simclock::Clock& clock_;
  StationLister lister_;
  SeriesLoader loader_;
  // Parsed series by ID (a stored series never changes; a configuration
  // import that brings another under the same ID takes effect after a
  // restart, as the import says). Refresh's thread only; series no station
  // uses any more are dropped. Null: the series is missing or unreadable.
  std::unordered_map<std::string, std::shared_ptr<const Series>> series_;

  // mu_ guards states_.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, StationState> states_;

  // loop_mu_ guards loop_ (the timer of the active refresh loop, if any).
  std::mutex loop_mu_;
  std::shared_ptr<runtime::PeriodicTimer> loop_;
};

}  // namespace telvaro::environment

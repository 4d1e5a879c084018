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

  // `clock` must outlive the service; `lister` is called from the refresh
  // loop's strand.
  Service(const simclock::Clock& clock, StationLister lister);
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

  // One refresh: read the stations, take the simulated time, recompute every
  // station and forget deleted ones. A failed read keeps the old snapshots.
  void Refresh();

 private:
  void compute(const model::Station& s, util::Time now);  // caller holds mu_ for writing

  const simclock::Clock& clock_;
  StationLister lister_;

  // mu_ guards states_.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, StationState> states_;

  // loop_mu_ guards loop_ (the timer of the active refresh loop, if any).
  std::mutex loop_mu_;
  std::shared_ptr<runtime::PeriodicTimer> loop_;
};

}  // namespace telvaro::environment

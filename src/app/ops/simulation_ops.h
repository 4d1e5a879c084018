// The operator's actions on the conditions the devices run under: the
// simulated clock, a station's weather and a scenario's parameters.
//
// This is the one implementation of each of these actions (see
// device_ops.h): it applies the change, stores it, records the script step
// and logs. Reading and checking the request (the console's body rules, a
// script step's payload) stays with the caller, which hands over the record
// it wants stored.
//
// Owner: the App. The clock, the store and the recorder must outlive it.
// Thread-safety: every method may be called from any thread; the object
// holds no state of its own.
#pragma once

#include <optional>

#include "model/records.h"
#include "util/json.h"
#include "util/result.h"

namespace telvaro::recorder {
class Recorder;
}
namespace telvaro::simclock {
class Clock;
}
namespace telvaro::store {
class ConfigStore;
}

namespace telvaro::ops {

// A change of the simulated clock as the operator asked for it.
struct ClockChange {
  bool SetTime = false;  // move to Hour:Minute of the current simulated day
  int Hour = 0;          // values past the day or hour roll over
  int Minute = 0;
  double Speed = 0;      // taken when greater than 0
};

class SimulationOps {
 public:
  SimulationOps(simclock::Clock& clock, store::ConfigStore& config, recorder::Recorder& recorder)
      : clock_(clock), config_(config), recorder_(recorder) {}
  SimulationOps(const SimulationOps&) = delete;
  SimulationOps& operator=(const SimulationOps&) = delete;

  // Applies the change (time first, then speed) and records "set_sim_clock"
  // with the change as asked, whatever it changed. Never fails.
  void SetClock(const ClockChange& change);

  // Saves the station (a full save) and records "set_station_env" with its
  // season, weather and cloud event; the environment service picks the
  // change up at its next refresh. Fails with the store's error (nothing
  // recorded then).
  Status UpdateStation(model::Station& station);

  // Saves the scenario (a full save); running devices use it from their next
  // tick. When the operator gave new parameters (`params`, an object, an
  // empty one included) records "update_scenario_params" with them. Fails
  // with the store's error (nothing recorded then).
  Status UpdateScenario(model::Scenario& scenario, const std::optional<util::Json>& params);

 private:
  simclock::Clock& clock_;
  store::ConfigStore& config_;
  recorder::Recorder& recorder_;
};

}  // namespace telvaro::ops

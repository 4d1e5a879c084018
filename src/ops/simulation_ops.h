// The operator's actions on the conditions the devices run under: the
// simulated clock, a station's weather and a scenario's parameters.
//
// This is the one implementation of each of these actions (see
// device_ops.h): it reads the stored record, applies the change, stores it,
// records the script step and logs. Reading the request (the console's body
// rules and word lists, a script step's payload) stays with the caller, which
// hands over the change it asks for.
//
// Owner: the App. The clock, the store and the recorder must outlive it.
// Thread-safety: every method may be called from any thread; the object
// holds no state of its own.
#pragma once

#include <optional>
#include <string>

#include "ops/origin.h"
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
namespace telvaro::history {
class Service;
}

namespace telvaro::ops {

// A change of the simulated clock as the operator asked for it.
struct ClockChange {
  bool SetTime = false;  // move to Hour:Minute of the current simulated day
  int Hour = 0;          // values past the day or hour roll over: -24..48
  int Minute = 0;        // -1440..1440
  double Speed = 0;      // taken when greater than 0; simclock::kMinSpeed..kMaxSpeed
};

// A change of a station: empty texts and zero coordinates keep what is
// stored.
struct StationChange {
  std::string Name;
  double Latitude = 0;
  double Longitude = 0;
  std::string Timezone;
  std::string Season;
  std::string Weather;
  std::string CloudEvent;
  // The weather series: nothing keeps the stored one, "" removes it.
  std::optional<std::string> WeatherSeriesID;
  std::string WeatherReplay;  // "" keeps the stored replay
};

// A change of a scenario: an empty name keeps the stored one; parameters,
// when given, replace the stored ones whole (an empty object included).
struct ScenarioChange {
  std::string Name;
  std::optional<util::Json> Params;
};

class SimulationOps {
 public:
  SimulationOps(simclock::Clock& clock, store::ConfigStore& config, recorder::Recorder& recorder)
      : clock_(clock), config_(config), recorder_(recorder) {}
  SimulationOps(const SimulationOps&) = delete;
  SimulationOps& operator=(const SimulationOps&) = delete;
  // Where clock settings are marked for the curves (may stay null). Set
  // before the first action.
  void SetHistory(history::Service* h) { history_ = h; }

  // Applies the change (time first, then speed) and records "set_sim_clock"
  // with the change as asked, whatever it changed; a time setting is marked
  // in the plant's history ("设置时钟: <new time>").
  // Refuses (changing nothing) a speed that is not finite, negative or above
  // simclock::kMaxSpeed, and with SetTime an hour or minute outside its range.
  Status SetClock(const ClockChange& change);

  // Applies the change to the stored station, saves it (a full save) and
  // records "set_station_env" with its season, weather and cloud event; the
  // environment service picks the change up at its next refresh. Returns the
  // station as saved. Errors: "站点不存在" from the console, "站点不存在:
  // <id>" from a script (missing or unreadable); the store's error (nothing
  // recorded then).
  Result<model::Station> UpdateStation(const std::string& id, const StationChange& change, Origin origin);

  // Applies the change to the stored scenario (parameters as JSON text with
  // keys in ascending order) and saves it (a full save); running devices use
  // it from their next tick. When the change carries parameters, records
  // "update_scenario_params" with them. Returns the scenario as saved.
  // Errors: "工况不存在" from the console, "工况不存在: <id>" from a script;
  // the store's error (nothing recorded then).
  Result<model::Scenario> UpdateScenario(const std::string& id, const ScenarioChange& change, Origin origin);

 private:
  simclock::Clock& clock_;
  store::ConfigStore& config_;
  recorder::Recorder& recorder_;
  history::Service* history_ = nullptr;
};

}  // namespace telvaro::ops

/*
 * Applies an operator's change to the clock, a station or a scenario, then captures it as a
 * recorder step.
 */
#include "app/ops/simulation_ops.h"

#include "app/recorder/recorder.h"
#include "app/simclock/clock.h"
#include "store/config_store.h"

namespace telvaro::ops {

void SimulationOps::SetClock(const ClockChange& change) {
  if (change.SetTime) clock_.SetTimeOfDay(change.Hour, change.Minute);
  if (change.Speed > 0) clock_.SetSpeed(change.Speed);
  // The payload holds all four values, used or not: a change of speed alone to 60 records hour 0
  // and minute 0 with set_time false, so a reader must check set_time first.
  util::Json payload = util::Json::object();
  payload["hour"] = change.Hour;
  payload["minute"] = change.Minute;
  payload["set_time"] = change.SetTime;
  payload["speed"] = change.Speed;
  recorder_.Capture(recorder::kSetSimClock, payload);
}

Status SimulationOps::UpdateStation(model::Station& station) {
  if (Status st = config_.UpdateStation(station); !st) return st;
  util::Json payload = util::Json::object();
  // Read after the save, so the step carries the record as the store left it. Only the environment
  // fields go in, although the whole station was saved.
  payload["station_id"] = station.ID;
  payload["season"] = station.Season;
  payload["weather"] = station.Weather;
  payload["cloud_event"] = station.CloudEvent;
  recorder_.Capture(recorder::kSetStationEnv, payload);
  return {};
}

Status SimulationOps::UpdateScenario(model::Scenario& scenario, const std::optional<util::Json>& params) {
  if (Status st = config_.UpdateScenario(scenario); !st) return st;
  if (params) {
    util::Json payload = util::Json::object();
    payload["scenario_id"] = scenario.ID;
    payload["params"] = *params;
    recorder_.Capture(recorder::kUpdateScenarioParams, payload);
  }
  return {};
}

}  // namespace telvaro::ops

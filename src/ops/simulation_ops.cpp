/*
 * Changes the simulated clock, a station or a scenario on the operator's behalf. SetClock checks
 * the whole request before it touches the clock. The station and scenario updates share one path:
 * read the stored record, lay the given fields over it, save it whole, then record a script step.
 * An error at any point returns before the recorder is reached, so a refused change leaves no step
 * behind.
 */
#include "ops/simulation_ops.h"
#include "ops/weather_ops.h"
#include "ops/read_failure.h"

#include <cmath>

#include "history/history.h"
#include "recorder/recorder.h"
#include "simclock/clock.h"
#include "store/config_store.h"
#include "util/timeutil.h"

namespace telvaro::ops {

Status SimulationOps::SetClock(const ClockChange& change) {
  // The finite test is needed on its own: NaN compares false with both bounds and would pass them.
  if (!std::isfinite(change.Speed) || change.Speed < 0 || change.Speed > simclock::kMaxSpeed)
    return Error("倍速必须在 0 到 100000 之间（0 表示不变）", ErrCode::kInvalid);
  // Zero means no change, which leaves a gap between 0 and the minimum that has to be refused
  // separately.
  if (change.Speed > 0 && change.Speed < simclock::kMinSpeed)
    return Error("倍速不能小于 0.001（0 表示不变）", ErrCode::kInvalid);
  if (change.SetTime && (change.Hour < -24 || change.Hour > 48))
    return Error("小时必须在 -24 到 48 之间", ErrCode::kInvalid);
  if (change.SetTime && (change.Minute < -1440 || change.Minute > 1440))
    return Error("分钟必须在 -1440 到 1440 之间", ErrCode::kInvalid);
  // Nothing is set until the checks are done, so a bad speed cannot leave the time already moved.
  if (change.SetTime) clock_.SetTimeOfDay(change.Hour, change.Minute);
  if (change.Speed > 0) clock_.SetSpeed(change.Speed);
  // Reads the clock back after setting it, so the note shows the time it settled on rather than
  // the hour and minute asked for, which may roll over.
  if (change.SetTime && history_ != nullptr)
    history_->Note("", "clock", "设置时钟: " + util::FormatDisplay(clock_.Now()));
  // Holds the request as given: hour and minute are included even when set_time is false, and a
  // speed of 0 again means unchanged.
  util::Json payload = util::Json::object();
  payload["hour"] = change.Hour;
  payload["minute"] = change.Minute;
  payload["set_time"] = change.SetTime;
  payload["speed"] = change.Speed;
  recorder_.Capture(recorder::kSetSimClock, payload);
  return {};
}

Result<model::Station> SimulationOps::UpdateStation(const std::string& id, const StationChange& change,
                                                    Origin origin) {
  auto found = config_.GetStation(id);
  if (!found) return ReadFailure(found.error());
  if (!found->has_value())
    return Error(origin == Origin::kConsole ? "站点不存在" : "站点不存在: " + id, ErrCode::kNotFound);
  model::Station s = std::move(**found);
  if (!change.Name.empty()) s.Name = change.Name;
  // Each coordinate is judged alone: latitude 0 with longitude 120.5 moves only the longitude.
  if (change.Latitude != 0) s.Latitude = change.Latitude;
  if (change.Longitude != 0) s.Longitude = change.Longitude;
  if (!change.Timezone.empty()) s.Timezone = change.Timezone;
  if (!change.Season.empty()) s.Season = change.Season;
  if (!change.Weather.empty()) s.Weather = change.Weather;
  if (!change.CloudEvent.empty()) s.CloudEvent = change.CloudEvent;
  // Optional because an empty text has its own meaning here, removing the series, and cannot also
  // stand for no change.
  if (change.WeatherSeriesID) s.WeatherSeriesID = *change.WeatherSeriesID;
  if (!change.WeatherReplay.empty()) s.WeatherReplay = change.WeatherReplay;
  // Checks the merged station, not the change, since a new weather setting may have to fit a
  // series that was stored earlier. It comes before the save, so a refusal leaves the stored
  // station alone.
  if (Status st = CheckStationWeather(config_, s); !st) return st.error();
  if (Status st = config_.UpdateStation(s); !st) return st.error();

  util::Json payload = util::Json::object();
  // Taken from the merged station, so even a plain rename records the season, weather and cloud
  // event now in force.
  payload["station_id"] = s.ID;
  payload["season"] = s.Season;
  payload["weather"] = s.Weather;
  payload["cloud_event"] = s.CloudEvent;
  recorder_.Capture(recorder::kSetStationEnv, payload);
  return s;
}

Result<model::Scenario> SimulationOps::UpdateScenario(const std::string& id, const ScenarioChange& change,
                                                      Origin origin) {
  auto found = config_.GetScenario(id);
  if (!found) return ReadFailure(found.error());
  if (!found->has_value())
    return Error(origin == Origin::kConsole ? "工况不存在" : "工况不存在: " + id, ErrCode::kNotFound);
  // The device type never changes; parameters are replaced, not merged.
  model::Scenario s = std::move(**found);
  if (!change.Name.empty()) s.Name = change.Name;
  // Kept outside the block so that the sorted parameters which were saved are also the ones
  // recorded after the save.
  std::optional<util::Json> params;
  if (change.Params) {
    // Sorting or encoding can fail; both happen before the save, so the stored scenario is then
    // unchanged.
    auto sorted = util::SortedKeys(*change.Params);
    if (!sorted) return sorted.error();
    params = std::move(*sorted);
    auto text = util::Encode(*params);
    if (!text) return text.error();
    s.Params = std::move(*text);
  }
  if (Status st = config_.UpdateScenario(s); !st) return st.error();

  // A change of name alone is saved but records no step.
  if (params) {
    util::Json payload = util::Json::object();
    payload["scenario_id"] = s.ID;
    payload["params"] = *params;
    recorder_.Capture(recorder::kUpdateScenarioParams, payload);
  }
  return s;
}

}  // namespace telvaro::ops

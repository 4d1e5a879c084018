// The weather-station kind: automatic weather stations (model.h). A device
// reports its station's irradiance and temperature (without a station: the
// scenario's, the irradiance on the daylight curve) and the scenario's wind,
// humidity and rain. It keeps nothing across runs and raises no alarms.
#pragma once

#include "engine/kinds/kind.h"
#include "engine/kinds/weather/model.h"

namespace telvaro::engine::kinds {

const Kind& WeatherKind();

// One running weather station.
class WeatherDevice final : public State {
 public:
  Values Tick(const TickInput& in, Host& host) override;

 private:
  WeatherState st_;
};

}  // namespace telvaro::engine::kinds

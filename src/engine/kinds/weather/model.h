// Automatic weather-station model: one call per tick derives radiation
// components, temperature channels, dew point, humidity, pressure, CO2,
// evaporation, light, battery and particulates with noise, lets the wind
// direction wander and accumulates rainfall on the simulated clock.
#pragma once

#include "engine/physics/common.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

struct WeatherInput {
  double Irradiance = 0;  // W/m²
  double Temp = 0;        // °C
  double WindSpeed = 0;   // m/s
  double Humidity = 0;    // %RH
  double Rainfall = 0;    // mm/h
  double Noise = 0;       // relative amplitude
};

// Per running station; created zeroed and never persisted.
struct WeatherState {
  double WindDir = 0;       // °, kept in [0, 360)
  double RainInterval = 0;  // mm since the device started
  util::Time LastTick = util::kZeroTime;
};

// Updates `st` in place and returns the 29 point values. Twelve draws per
// tick, in order: irradiance, wind speed, 2-minute wind, 10-minute wind, wind
// direction, temperature, humidity, pressure, CO2, evaporation, PM2.5, battery.
Values WeatherTick(WeatherState& st, const WeatherInput& in, util::Time now, Rand& rng);

}  // namespace telvaro::engine::kinds

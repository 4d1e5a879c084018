// Sky and air of a station: clear-sky irradiance from latitude, season and
// time of day, the daylight curve for devices without a station, and the daily
// ambient-temperature curve. Pure functions; hours are local (the simulated
// clock's zone) with minutes as a fraction, seconds ignored.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/timeutil.h"

namespace telvaro::environment {

// Solar declination of a season in degrees: summer 23.45, winter −23.45,
// spring and autumn 0, anything else 23.45.
double SolarDeclination(std::string_view season);
// Base temperature of a season in °C: spring 20, summer 30, autumn 22,
// winter 8, anything else 25.
double SeasonBaseTemp(std::string_view season);
// Irradiance factor of a weather word: cloudy 0.7, overcast 0.3, rainy 0.2,
// sunny and anything else 1.
double CloudFactor(std::string_view weather);
// Temperature offset of a weather word in °C: cloudy −1, overcast −2,
// rainy −4, sunny and anything else 0.
double WeatherTempOffset(std::string_view weather);

// Local hour of day of t with minutes as a fraction (09:45:59 → 9.75).
double HourOfDay(util::Time t);

// Global horizontal irradiance under a clear sky in W/m² (never negative):
// solar noon at 12:00 local, air mass 1/sin(altitude), 1367 × sinAlt ×
// 0.7^(AM^0.678).
double ClearSkyIrradiance(double latitudeDeg, std::string_view season, util::Time t);
// 0 before 06:00 and after 19:00, otherwise sin((h − 6)/13 × π); 1 at 12:30.
double DaylightFactor(util::Time t);
// Season base + 6 × sin((h − 5)/24 × 2π) + the weather's offset.
double AmbientTemp(std::string_view season, std::string_view weather, util::Time t);

// FNV-1a (32 bit) of the string's bytes: the seed of a station's randomness.
uint32_t hashString(std::string_view s);

}  // namespace telvaro::environment

/*
 * Turns season and weather words, a latitude and a time into irradiance and temperature figures.
 * HourOfDay feeds all three daily curves, and the word tables supply their constants.
 * ClearSkyIrradiance takes no weather, so applying CloudFactor is left to the caller.
 */
#include "environment/solar.h"

#include <cmath>
#include <numbers>

namespace telvaro::environment {

double SolarDeclination(std::string_view season) {
  if (season == "spring" || season == "autumn") return 0;
  if (season == "winter") return -23.45;
  return 23.45;  // summer and anything else
}

double SeasonBaseTemp(std::string_view season) {
  if (season == "spring") return 20;
  if (season == "summer") return 30;
  if (season == "autumn") return 22;
  if (season == "winter") return 8;
  return 25;
}

double CloudFactor(std::string_view weather) {
  if (weather == "cloudy") return 0.7;
  if (weather == "overcast") return 0.3;
  if (weather == "rainy") return 0.2;
  return 1;
}

double WeatherTempOffset(std::string_view weather) {
  if (weather == "cloudy") return -1;
  if (weather == "overcast") return -2;
  if (weather == "rainy") return -4;
  return 0;
}

double HourOfDay(util::Time t) {
  const util::LocalTime lt = util::ToLocal(t);
  return lt.hour + lt.minute / 60.0;
}

double ClearSkyIrradiance(double latitudeDeg, std::string_view season, util::Time t) {
  constexpr double kDeg = std::numbers::pi / 180;
  const double lat = latitudeDeg * kDeg;
  const double decl = SolarDeclination(season) * kDeg;
  // The sun moves 15 degrees an hour, so 09:00 gives -45 degrees and 15:00 gives +45, with equal
  // irradiance.
  const double hourAngle = 15 * (HourOfDay(t) - 12) * kDeg;
  const double sinAlt = std::sin(lat) * std::sin(decl) + std::cos(lat) * std::cos(decl) * std::cos(hourAngle);
  // Leaving here at night also keeps the division below from a zero and pow from a negative base,
  // which would give NaN.
  if (sinAlt <= 0) return 0;
  const double airMass = 1 / sinAlt;
  const double ghi = 1367 * sinAlt * std::pow(0.7, std::pow(airMass, 0.678));
  return ghi > 0 ? ghi : 0;
}

double DaylightFactor(util::Time t) {
  const double h = HourOfDay(t);
  if (h < 6 || h > 19) return 0;
  const double f = std::sin((h - 6) / 13 * std::numbers::pi);
  return f > 0 ? f : 0;
}

double AmbientTemp(std::string_view season, std::string_view weather, util::Time t) {
  const double h = HourOfDay(t);
  // The sine peaks at 11:00 and bottoms at 23:00: a cloudy summer day reaches 30 + 6 - 1 = 35.
  return SeasonBaseTemp(season) + 6 * std::sin((h - 5) / 24 * 2 * std::numbers::pi) + WeatherTempOffset(weather);
}

uint32_t hashString(std::string_view s) {
  uint32_t h = 2166136261U;
  for (const char c : s) {
    // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
    // change the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  return h;
}

}  // namespace telvaro::environment

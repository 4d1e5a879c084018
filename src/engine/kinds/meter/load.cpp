/*
 * Turns a load type and the local hour, weekday or air temperature into a target power in W.
 * TargetPower settles the capacity and the hour once, then hands them to one profile, which scales
 * the capacity by a fraction. Nothing is kept between calls, so the result can jump from one
 * minute to the next; smoothing is left to the meter model.
 */
#include "engine/kinds/meter/load.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds::load {
namespace {

double Charging(double cap, const Params& params, double h) {
  const double plug = paramFloat(params, "plug_hour", 8);
  const double unplug = paramFloat(params, "unplug_hour", 17);
  // An empty or reversed window gives no load, which also keeps the division below away from zero.
  if (h < plug || h >= unplug || plug >= unplug) return 0;
  const double progress = (h - plug) / (unplug - plug);
  if (progress < 0.8) return cap;
  // At 16.1 h in a window of 8 to 17 h, progress is 0.9 and the factor 0.2 + 0.1 · 4 = 0.6.
  return cap * (0.2 + (1 - progress) * 0.8 / 0.2);  // 100 % down to 20 % over the last fifth
}

double Hvac(double cap, const Params& params, double ambient) {
  const double setpoint = paramFloat(params, "setpoint", 26);
  const double deadband = paramFloat(params, "deadband", 2);
  if (ambient <= setpoint) return 0;
  const double delta = ambient - setpoint;
  // Tested before the division, so a deadband of 0 means full power at once.
  if (delta >= deadband) return cap;
  return cap * std::clamp(delta / deadband, 0.0, 1.0);
}

double Lighting(double cap, const Params& params, double h) {
  const double on = paramFloat(params, "on_hour", 18);
  const double off = paramFloat(params, "off_hour", 8);
  // The "or" carries the lit period over midnight: with 18 and 8, both 23 h and 3 h are lit.
  return (h >= on || h < off) ? 0.95 * cap : 0.02 * cap;
}

double Kitchen(double cap, double h) {
  struct Window {
    double from, to;
  };
  constexpr Window kMeals[] = {{6.5, 8.5}, {11, 13}, {17.5, 19.5}};
  double intensity = 0;
  for (const auto& w : kMeals) {
    if (h < w.from || h > w.to) continue;
    const double half = (w.to - w.from) / 2;
    // A triangle peaking mid-meal: 11.5 h gives 0.5, hence 55 % of capacity.
    const double tri = half > 0 ? 1 - std::abs(h - (w.from + half)) / half : 0;
    intensity = std::max(intensity, tri);
  }
  return cap * (0.1 + 0.9 * intensity);
}

double Office(double cap, const util::LocalTime& lt, double h) {
  if (lt.weekday == 0 || lt.weekday == 6) return 0.1 * cap;
  double f = 0.1;
  if (h < 8 || h >= 18) {
    f = 0.1;
  } else if (h < 9) {
    f = 0.1 + (h - 8) * 0.85;
  } else if (h < 12) {
    f = 0.95;
  } else if (h < 13.5) {
    f = 0.4;
  } else if (h < 17.5) {
    f = 0.95;
  } else {
    // Twice the morning slope, as this ramp lasts half an hour: 17.75 h gives 0.525.
    f = 0.1 + (18 - h) * 0.85 * 2;
  }
  return f * cap;
}

}  // namespace

double DefaultCapacity(std::string_view loadType) {
  if (loadType == "charging") return 60000;
  if (loadType == "hvac") return 5000;
  if (loadType == "lighting") return 3000;
  if (loadType == "kitchen") return 15000;
  return 10000;  // office and every word without a profile
}

double TargetPower(std::string_view loadType, double capacity, const Params& params, util::Time now,
                   double ambientTemp) {
  const double cap = capacity > 0 ? capacity : DefaultCapacity(loadType);
  const util::LocalTime lt = util::ToLocal(now);
  const double h = lt.hour + lt.minute / 60.0;
  if (loadType == "charging") return Charging(cap, params, h);
  if (loadType == "hvac") return Hvac(cap, params, ambientTemp);
  if (loadType == "lighting") return Lighting(cap, params, h);
  if (loadType == "kitchen") return Kitchen(cap, h);
  if (loadType == "office") return Office(cap, lt, h);
  return cap;
}

}  // namespace telvaro::engine::kinds::load

/*
 * Turns one tick's input into a full set of readings: it adds noise to the base quantities, moves
 * the wind direction and the rain total on in the state, then derives the remaining channels by
 * fixed factors and offsets. The draws come from one generator in statement order, so moving a
 * line that calls Uniform changes the values a seeded device reports.
 */
#include "engine/kinds/weather/model.h"

#include <algorithm>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::SmoothingFactor;
using physics::Uniform;

Values WeatherTick(WeatherState& st, const WeatherInput& in, util::Time now, Rand& rng) {
  // Noise is a fraction of the reading: with 0.05, an input of 800 falls between 760 and 840. The
  // floor at 0 matters once Noise exceeds 1, where the factor can turn negative.
  const double irr = std::max(in.Irradiance * (1 + (Uniform(rng) - 0.5) * 2 * in.Noise), 0.0);
  const double wind = std::max(in.WindSpeed * (1 + (Uniform(rng) - 0.5) * 2 * in.Noise), 0.0);
  const double wind2m = wind * (1 + (Uniform(rng) - 0.5) * 0.1);
  const double wind10m = wind * (1 + (Uniform(rng) - 0.5) * 0.1);

  st.WindDir += 10 * (Uniform(rng) - 0.5);  // random walk, at most ±5° per tick
  // One turn is enough, as a step leaves the range by at most 5°: from 2, a step of -4 gives -2,
  // stored as 358.
  if (st.WindDir < 0) {
    st.WindDir += 360;
    if (st.WindDir >= 360) st.WindDir = 0;  // -1e-17 + 360 rounds to 360
  } else if (st.WindDir >= 360) {
    st.WindDir -= 360;
  }

  // Noise acts here as an absolute swing, twice its value in °C: 0.05 gives at most ±0.1 °C.
  const double temp = in.Temp + (Uniform(rng) - 0.5) * 2 * in.Noise * 2;
  // At 28 °C and 40 % humidity this gives 28 - 60 / 5 = 16 °C.
  const double dewPoint = temp - (100 - in.Humidity) / 5;  // humidity before noise
  const double humi = std::clamp(in.Humidity + (Uniform(rng) - 0.5) * 2 * in.Noise * 5, 0.0, 100.0);
  const double pressure = 1013 + 5 * (Uniform(rng) - 0.5);
  const double co2 = 420 + 20 * (Uniform(rng) - 0.5);
  const double evap = (0.01 * irr + 0.5 * temp) * (1 + (Uniform(rng) - 0.5) * 0.2);

  // The step must be taken before LastTick is overwritten. It is 0 on the first tick and after the
  // clock was set back, so no rain is added then, and counting goes on from the new time.
  const double dt = HoursSince(st.LastTick, now);
  st.LastTick = now;
  st.RainInterval += in.Rainfall * dt;

  const double pm25 = 35 + (Uniform(rng) - 0.5) * 20;
  const double battery = 12.5 + (Uniform(rng) - 0.5) * 0.2;

  Values v;
  v.reserve(29);
  v.Append("env_temp", temp);
  v.Append("temp1", temp);
  v.Append("temp2", temp - 0.5);
  v.Append("temp3", temp + 0.3);
  v.Append("temp4", temp - 0.2);
  v.Append("temp5", temp + 0.1);
  v.Append("dew_point", dewPoint);
  v.Append("env_humi", humi);
  v.Append("soil_humi1", humi * 0.5);
  v.Append("co2", co2);
  v.Append("evap", evap);
  v.Append("pressure", pressure);
  v.Append("rad_total1", irr);
  v.Append("rad_total2", irr);
  v.Append("rad_diff", 0.2 * irr);
  v.Append("rad_direct", 0.7 * irr);
  v.Append("rad_net", 0.85 * irr);
  v.Append("rad_par", 0.45 * irr);
  v.Append("rad_uv", 0.05 * irr);
  v.Append("wind_dir", st.WindDir);
  v.Append("wind_speed", wind);
  v.Append("wind_speed_2m", wind2m);
  v.Append("wind_speed_10m", wind10m);
  v.Append("rain_interval", st.RainInterval);
  v.Append("sunny_interval", irr > 10 ? 1 : 0);
  // Covers the step since the previous tick only: 800 W/m² over half an hour gives 0.5 * 800 *
  // 0.0036 = 1.44.
  v.Append("rad_total1_daily", dt * irr * 0.0036);
  v.Append("lux", 120 * irr);
  v.Append("battery", battery);
  v.Append("pm25", pm25);
  return v;
}

}  // namespace telvaro::engine::kinds

/*
 * Dispatches one tick of a device by its model type and builds the input that the type's physics
 * model needs. computeByType selects the branch and makes sure its state record exists; the helper
 * then fills the input from the parameters and, where there is one, the station snapshot, and
 * hands it on with the state and the random source. Control overrides reach the inverter branch
 * alone, through ctrlFloat and ctrlShutdown.
 */
#include "engine/synth.h"

#include "engine/load/profiles.h"
#include "environment/solar.h"

namespace telvaro::engine {
namespace {

physics::Values Inverter(const model::DeviceModel& dm, physics::InverterState& st, const Overrides& ov,
                         const Params& params, util::Time now, physics::Rand& rng, const environment::Snapshot* env,
                         double smoothing) {
  physics::InverterInput in;
  if (env != nullptr) {
    in.Irradiance = env->Irradiance;
    in.AmbientTemp = env->Temp;
  } else {
    // Without a snapshot the sky is estimated from the time: a daylight factor of 0.5 and a
    // cloud_factor of 0.8 give 1000 * 0.5 * 0.8 = 400. With a snapshot, cloud_factor is not read.
    in.Irradiance = 1000 * environment::DaylightFactor(now) * paramFloat(params, "cloud_factor", 1);
    in.AmbientTemp = 25;
  }
  in.RatedPower = static_cast<double>(dm.RatedPower);
  in.CosPhi = paramFloat(params, "cos_phi", 0.99);
  // A written active_set wins over the power_limit parameter, which in turn wins over 0. A written
  // 0 counts as a set value and does not fall back.
  in.PowerLimit = ctrlFloat(ov, "active_set", paramFloat(params, "power_limit", 0));
  in.FaultCode = paramFloat(params, "fault_code", 0);
  in.Shutdown = ctrlShutdown(ov);
  in.LimitFail = paramFloat(params, "limit_fail", 0) > 0;
  in.Noise = paramFloat(params, "noise", 0.03);
  in.Smoothing = smoothing;
  return physics::InverterTick(st, in, now, rng);
}

physics::Values Meter(const model::DeviceInstance& dev, physics::MeterState& st, const Params& params,
                      util::Time now, physics::Rand& rng, const environment::Snapshot* env, double smoothing) {
  const double voltage = paramFloat(params, "voltage", 220);
  const double pf = paramFloat(params, "pf", 0.95);
  double current = 0;
  // A general or unnamed load takes its current straight from the parameters; the other load types
  // derive it from a target power below.
  if (dev.LoadType.empty() || dev.LoadType == "general") {
    current = paramFloat(params, "current", 0);
  } else {
    const double capacity = paramFloat(params, "capacity", load::DefaultCapacity(dev.LoadType));
    const double ambient = env != nullptr ? env->Temp : 25;
    const double target = load::TargetPower(dev.LoadType, capacity, params, now, ambient);
    // Splits the target power over three phases: 62700 at 220 V and a pf of 0.95 gives 62700 / 627
    // = 100. A zero or negative voltage or pf yields no current, which also avoids dividing by
    // zero.
    current = (voltage > 0 && pf > 0) ? target / (3 * voltage * pf) : 0;
  }
  physics::MeterInput in;
  in.Voltage = voltage;
  in.Current = current;
  in.PF = pf;
  in.Unbalance = paramFloat(params, "unbalance", 0.05);
  in.Noise = paramFloat(params, "noise", 0.03);
  in.Smoothing = smoothing;
  return physics::MeterTick(st, in, now, rng);
}

physics::Values Weather(physics::WeatherState& st, const Params& params, util::Time now, physics::Rand& rng,
                        const environment::Snapshot* env) {
  physics::WeatherInput in;
  if (env != nullptr) {
    in.Irradiance = env->Irradiance;
    in.Temp = env->Temp;
  } else {
    // The irradiance parameter is scaled by daylight, so the default 800 becomes 400 at a factor
    // of 0.5.
    in.Irradiance = paramFloat(params, "irradiance", 800) * environment::DaylightFactor(now);
    in.Temp = paramFloat(params, "temp", 28);
  }
  in.WindSpeed = paramFloat(params, "wind_speed", 3);
  in.Humidity = paramFloat(params, "humidity", 40);
  in.Rainfall = paramFloat(params, "rainfall", 0);
  in.Noise = paramFloat(params, "noise", 0.05);
  return physics::WeatherTick(st, in, now, rng);
}

}  // namespace

double ctrlFloat(const Overrides& ov, const std::string& field, double fallback) {
  const auto it = ov.find(field);
  return it == ov.end() ? fallback : it->second;
}

bool ctrlShutdown(const Overrides& ov) {
  const auto it = ov.find("remote_ctrl");
  return it != ov.end() && it->second == 0;
}

PhysicsState NewPhysicsState(std::string_view modelType) {
  PhysicsState st;
  if (modelType == "inverter") st.inverter.emplace();
  if (modelType == "meter") st.meter.emplace();
  if (modelType == "weather") st.weather.emplace();
  return st;
}

std::optional<physics::Values> computeByType(const model::DeviceModel& dm, const model::DeviceInstance& dev,
                                             PhysicsState& st, const Overrides& ov, const Params& params,
                                             util::Time now, physics::Rand& rng,
                                             const environment::Snapshot* env, double smoothing) {
  if (dm.Type == "inverter") {
    // Created only when missing: the record carries over from tick to tick, so replacing an
    // existing one would discard what earlier ticks left in it.
    if (!st.inverter) st.inverter.emplace();
    return Inverter(dm, *st.inverter, ov, params, now, rng, env, smoothing);
  }
  if (dm.Type == "meter") {
    if (!st.meter) st.meter.emplace();
    return Meter(dev, *st.meter, params, now, rng, env, smoothing);
  }
  if (dm.Type == "weather") {
    if (!st.weather) st.weather.emplace();
    return Weather(*st.weather, params, now, rng, env);
  }
  return std::nullopt;
}

}  // namespace telvaro::engine

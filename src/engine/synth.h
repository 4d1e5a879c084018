// Per-type value synthesis: turns the scenario parameters, the station
// environment and the control overrides of one device into its complete set
// of point values, by filling the input record of the device type's model and
// calling it. Pure apart from the state record and random source handed in;
// called by the device's own task under its state lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/load/params.h"
#include "engine/physics/common.h"
#include "engine/physics/inverter.h"
#include "engine/physics/meter.h"
#include "engine/physics/weather.h"
#include "environment/service.h"
#include "model/point_table.h"
#include "model/records.h"

namespace telvaro::engine {

// Control overrides of a running device: point field -> last written value.
using Overrides = std::unordered_map<std::string, double>;

// The override for `field` when one was written (0 included), else `fallback`.
double ctrlFloat(const Overrides& ov, const std::string& field, double fallback);
// True exactly when `remote_ctrl` was written and equals 0.
bool ctrlShutdown(const Overrides& ov);

// The physics state of one device: only the record of its model type exists.
struct PhysicsState {
  std::optional<physics::InverterState> inverter;
  std::optional<physics::MeterState> meter;
  std::optional<physics::WeatherState> weather;
};
// A fresh zeroed state for a model type ("inverter", "meter", "weather");
// any other type gets none.
PhysicsState NewPhysicsState(std::string_view modelType);

// Computes the point values of one tick. `dm` gives the type and rated power,
// `dev` the load type of a meter; `env` is the station snapshot or null;
// `smoothing` comes from the tick (paramFloat "smoothing", default 0.1).
// Returns nothing for a model type without a model. A state record missing
// for the type is created zeroed.
std::optional<physics::Values> computeByType(const model::DeviceModel& dm, const model::DeviceInstance& dev,
                                             PhysicsState& st, const Overrides& ov, const Params& params,
                                             util::Time now, physics::Rand& rng,
                                             const environment::Snapshot* env, double smoothing);

}  // namespace telvaro::engine

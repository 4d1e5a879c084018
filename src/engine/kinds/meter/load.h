// Load profiles of metered loads: a target power in W from the device's load
// type, the time of day, the weekday and the station temperature. Pure
// functions of their arguments.
#pragma once

#include <string_view>

#include "engine/physics/params.h"
#include "util/timeutil.h"

namespace telvaro::engine::kinds::load {

// Rated power of a load type in W: charging 60000, hvac 5000, lighting 3000,
// kitchen 15000, office 10000, any other word 10000.
double DefaultCapacity(std::string_view loadType);

// Target power in W at simulated time `now` (local hour and weekday). A
// capacity of 0 or less takes DefaultCapacity. Profile parameters are read
// from `params` with paramFloat. A type without a profile returns the capacity.
double TargetPower(std::string_view loadType, double capacity, const Params& params, util::Time now,
                   double ambientTemp);

}  // namespace telvaro::engine::kinds::load

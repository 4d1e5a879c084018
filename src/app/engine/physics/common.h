// Shared vocabulary of the device models: the per-device random source, the
// value map a model returns and the simulated-time step between ticks.
// Everything here is pure: no I/O, no locks, no global state.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

#include "util/field_values.h"
#include "util/timeutil.h"

namespace telvaro::engine::physics {

// A device's own pseudo-random source; seeded from the device id by the
// engine, so a device draws the same sequence in every run.
using Rand = std::mt19937_64;

// One uniform draw in [0, 1) with 53 random bits.
inline double Uniform(Rand& r) { return static_cast<double>(r() >> 11) * 0x1.0p-53; }

// Point field -> value in engineering units.
using Values = util::FieldValues;

// Hours of simulated time from `last` to `now`: 0 when `last` is the zero
// instant (first tick) or when the clock was set back.
inline double HoursSince(util::Time last, util::Time now) {
  if (util::IsZero(last) || now <= last) return 0;
  return static_cast<double>((now - last).count()) / 3.6e12;
}

// Smoothing factor as the models use it: not positive -> 0.1, above 1 -> 1.
inline double SmoothingFactor(double k) {
  if (k <= 0) return 0.1;
  return k > 1 ? 1 : k;
}

}  // namespace telvaro::engine::physics

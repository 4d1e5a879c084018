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
#include "util/xoshiro.h"

namespace telvaro::engine::physics {

// A device's own pseudo-random source; seeded from the device id by the
// engine, so a device draws the same sequence in every run. 32 bytes of
// state, where a Mersenne twister holds 2.5 KB per device, which a fleet of
// 100,000 devices pays in full; its quality is ample for measurement noise.
using Rand = util::Xoshiro256;

// One uniform draw in [0, 1) with 53 random bits, from any 64-bit source.
template <typename Gen>
inline double Uniform(Gen& r) {
  return static_cast<double>(r() >> 11) * 0x1.0p-53;
}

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

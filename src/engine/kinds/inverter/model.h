// Grid-tied PV inverter model: one call per tick computes every point of the
// inverter from irradiance, air temperature, rating and operating orders, and
// integrates energy and running hours on the simulated clock.
#pragma once

#include <cstdint>

#include "engine/physics/common.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

struct InverterInput {
  double RatedPower = 0;   // W
  double Irradiance = 0;   // W/m²
  double AmbientTemp = 0;  // °C
  double CosPhi = 0;       // 0 is taken as 0.99
  double PowerLimit = 0;   // W; 0 or less: none
  double FaultCode = 0;    // above 0: faulted
  bool Shutdown = false;   // remote shutdown in force
  bool LimitFail = false;  // the power limit is ignored
  double Noise = 0;        // relative amplitude
  double Smoothing = 0;    // fraction of the gap closed per tick
};

// Per running inverter; created zeroed. DailyEnergy, TotalEnergy, RunHours
// and LastDay are the persisted counters.
struct InverterState {
  double CurP = 0;         // W, smoothed, before noise
  double DailyEnergy = 0;  // kWh
  double TotalEnergy = 0;  // kWh
  double RunHours = 0;     // h
  util::Time LastTick = util::kZeroTime;
  int64_t LastDay = 0;     // day of the month of the previous tick; 0 before the first
};

inline constexpr double kInverterStatusFault = 21760;      // 0x5500
inline constexpr double kInverterStatusProducing = 37120;  // 0x9100
inline constexpr double kInverterStatusIdle = 2;

// Updates `st` in place and returns the 28 point values. Draws, in order: the
// power noise (when the smoothed power is above 0), the line voltage, three
// phase currents (when producing), the tracker voltage, the inner temperature.
Values InverterTick(InverterState& st, const InverterInput& in, util::Time now, Rand& rng);

}  // namespace telvaro::engine::kinds

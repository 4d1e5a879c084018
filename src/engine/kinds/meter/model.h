// Three-phase energy meter model: one call per tick computes voltages,
// currents, powers, power factors, frequency and the four energy registers.
// Currents follow the target with first-order smoothing; the phases are
// unbalanced on purpose by `Unbalance`.
#pragma once

#include "engine/physics/common.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

struct MeterInput {
  double Voltage = 0;    // V, nominal phase voltage
  double Current = 0;    // A, target per phase
  double PF = 0;         // target power factor; negative: power flows back
  double Unbalance = 0;  // phase unbalance
  double Noise = 0;      // relative amplitude
  double Smoothing = 0;  // fraction of the gap closed per tick
};

// Per running meter; created zeroed. The four energy registers are the
// persisted counters.
struct MeterState {
  double CurIA = 0, CurIB = 0, CurIC = 0;  // A, smoothed, before noise
  double CurPF = 0;
  double EpPositive = 0;  // kWh imported
  double EqPositive = 0;  // kvarh
  double EpNegative = 0;  // kWh exported
  double EqNegative = 0;  // kvarh
  util::Time LastTick = util::kZeroTime;
};

// Per-phase scale of voltage and current for an unbalance u.
struct PhaseFactors {
  double a, b, c;
};
inline PhaseFactors PhaseFactorsFor(double u) { return {1 - 0.3 * u, 1 + 0.2 * u, 1 + 0.1 * u}; }

// Updates `st` in place and returns the 31 point values. Draws, in order:
// ua, ub, uc, ia, ib, ic, freq.
Values MeterTick(MeterState& st, const MeterInput& in, util::Time now, Rand& rng);

}  // namespace telvaro::engine::kinds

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

// A meter at a station's grid connection point: it measures what the
// station exchanges, P and Q (kW, kvar; export positive), exactly, shared
// equally by the phases. Its phase voltages rise with the export over the
// grid's impedance, ΔU/U = (P·R + Q·X) / ShortCircuit with R and X the
// impedance's share at its X/R ratio (none when ShortCircuit ≤ 0, a stiff
// grid), times the unbalance's phase factors and the noise as MeterTick's;
// the frequency as MeterTick's. pf = P / S (negative while importing, 1 at
// no load). The energy registers count by the sign: ep_positive what was
// exported, ep_negative what was imported; eq_positive and eq_negative the
// reactive energy sent out and taken in.
struct PoiInput {
  double P = 0;             // kW, export positive
  double Q = 0;             // kvar, export positive
  double Voltage = 0;       // V, nominal phase voltage
  double Unbalance = 0;
  double Noise = 0;
  double ShortCircuit = 0;  // kVA, the grid's short-circuit power; 0: stiff
  double XR = 5;            // the grid impedance's X/R ratio
};

// The same 31 values in the same order as MeterTick. Draws, in order: ua,
// ub, uc, freq.
Values PoiTick(MeterState& st, const PoiInput& in, util::Time now, Rand& rng);

}  // namespace telvaro::engine::kinds

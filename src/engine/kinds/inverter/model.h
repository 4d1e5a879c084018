// Grid-tied PV inverter model: one call per tick computes every point of the
// inverter from irradiance, air temperature, rating and operating orders, and
// integrates energy and running hours on the simulated clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/physics/common.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

// Reactive-power modes (InverterInput::QMode).
inline constexpr int kQModeScenario = 0;  // the scenario's cos_phi, as ever
inline constexpr int kQModeFixedPf = 1;   // PfSet
inline constexpr int kQModeFixedQ = 2;    // QSet
inline constexpr int kQModeQU = 3;        // Q(U) droop on the line voltage

// The Q(U) curve: no reactive power while the line voltage is within
// ±Deadband % of Nominal; beyond it Q grows linearly to ±Qmax % of the
// apparent-power rating at ±Full % and stays there. Low voltage gives Q > 0
// (over-excited: vars into the grid, raising the voltage), high voltage
// Q < 0.
struct QuCurve {
  double Nominal = 380;  // V, line
  double Deadband = 2;   // % of Nominal, each side
  double Full = 8;       // % of Nominal where Qmax is reached
  double Qmax = 44;      // % of the apparent-power rating
};

// Q of the curve at line voltage `u`, for apparent-power rating `s` (var).
double QuDroop(const QuCurve& c, double u, double s);

struct InverterInput {
  double RatedPower = 0;   // W; also the apparent-power rating (VA)
  double Irradiance = 0;   // W/m²
  double AmbientTemp = 0;  // °C
  double CosPhi = 0;       // 0 is taken as 0.99
  double PowerLimit = 0;   // W; 0 or less: none
  double PowerLimitPct = -1;  // % of RatedPower; below 0: none (0 holds the output at 0)
  double FaultCode = 0;    // above 0: faulted
  bool Shutdown = false;   // remote shutdown in force
  bool LimitFail = false;  // the power limits are ignored
  double Noise = 0;        // relative amplitude
  double Smoothing = 0;    // fraction of the gap closed per tick
  // % of RatedPower per simulated second that the power may move towards
  // its target; 0 or less: the smoothing instead.
  double RampRate = 0;
  double GridVoltage = 380;  // V, line, before noise
  int QMode = kQModeScenario;
  double PfSet = 1;  // signed: > 0 over-excited (Q > 0), < 0 under-excited; 0 or |PfSet| ≥ 1: unity
  double QSet = 0;   // var; > 0 over-excited (vars into the grid)
  QuCurve Qu;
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

// Bits of the limit status word (limit_status).
inline constexpr int kLimitBySetpoint = 1 << 0;  // a power limit cut the target
inline constexpr int kLimitByApparent = 1 << 1;  // the apparent-power rating cut Q
inline constexpr int kLimitByRamp = 1 << 2;      // the ramp rate held the power back this tick

// Room a tick's values are made with: the 28 of InverterTick and what the
// kind adds after them (no reallocation on a tick).
inline constexpr std::size_t kInverterValueRoom = 32;

// What a tick found besides its point values.
struct InverterReport {
  double Available = 0;  // W: the target without any limit (0 when faulted or shut down)
  int LimitStatus = 0;   // kLimitBy* bits
};

// Updates `st` in place and returns the 28 point values (and, when `report`
// is not null, fills it). Draws, in order: the power noise (when the
// smoothed power is above 0), the line voltage, three phase currents (when
// producing), the tracker voltage, the inner temperature.
//
// Active power: the target is the available power cut to the tighter of
// PowerLimit and PowerLimitPct (unless LimitFail). Without a ramp rate the
// power approaches it by the smoothing and drops at once when the target is
// 0; with one it moves towards it by at most RampRate % of RatedPower per
// simulated second (nothing on the first tick), drops at once only when
// nothing is available, and never exceeds the available power.
//
// Reactive power: in mode kQModeScenario Q = p·tan(acos(CosPhi)), the
// apparent power published is p and the power factor is CosPhi, as ever.
// In the other modes Q follows the mode while producing (0 otherwise),
// with P priority: |Q| ≤ √(RatedPower² − p²), the cut setting
// kLimitByApparent; the apparent power published is √(p² + Q²), the power
// factor p / S signed as Q (1 without output), and the phase currents carry
// S.
Values InverterTick(InverterState& st, const InverterInput& in, util::Time now, Rand& rng,
                    InverterReport* report = nullptr);

}  // namespace telvaro::engine::kinds

// Storage converter (PCS) model: one call per tick moves the active power
// towards its set-point at the ramp rate, within the rating and the power
// its battery allows, and computes the AC side per phase, the DC side, the
// temperatures and the charged and discharged energy on the simulated clock.
//
// Sign convention: discharge is positive, charge negative (P, the set-point,
// the DC power, the currents).
//   target = PSet clamped to ±RatedPower (0 when stopped or faulted), then
//            to [−AllowCharge, AllowDischarge] (the battery's limits; the
//            status bit "power limited by BMS" is set when this cut it)
//   P moves towards target by at most Ramp % of RatedPower per simulated
//            second (at once when Ramp ≤ 0; not at all on the first tick,
//            which starts at 0), and is then clamped to the battery's limits
//            again, so that it never exceeds them in any tick;
//            stopped or faulted: 0 at once.
//   Q = QSet clamped to what the rating leaves: |Q| ≤ √(Rated² − P²).
//   DC power = P / EffDischarge when discharging, P × EffCharge when charging.
// The phases share P and Q equally; each phase voltage is GridVoltage and
// its current S/3 / U. Module and cabinet temperatures move towards
// Ambient + 5 + 35 × load and Ambient + 3 + 12 × load (load = |P| / Rated)
// by the smoothing factor each tick (they start there). Energy counts |P|
// over the tick's simulated time into charged or discharged energy, today
// and total; "today" restarts on the first tick of a new day.
//
// With Noise 0 every value is exact; noise scales the published P and Q by
// 1 + Noise × (2u − 1) (the published P still within the battery's limits),
// the phase voltages by 1 + 0.01 × Noise × (2u − 1) and moves the frequency
// by 0.02 × Noise × (2u − 1) Hz.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/physics/common.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

// Operating states (run_state).
inline constexpr int kPcsStop = 0;
inline constexpr int kPcsStandby = 1;
inline constexpr int kPcsCharging = 2;
inline constexpr int kPcsDischarging = 3;
inline constexpr int kPcsFault = 4;

// Bits of status_word.
inline constexpr int kPcsBitRunning = 1 << 0;
inline constexpr int kPcsBitBmsLimited = 1 << 1;
inline constexpr int kPcsBitFault = 1 << 2;
inline constexpr int kPcsBitRemote = 1 << 3;
inline constexpr int kPcsBitNoBms = 1 << 4;

struct PcsInput {
  double RatedPower = 0;  // kW
  double PSet = 0;        // kW, + discharge
  double QSet = 0;        // kvar
  double Ramp = 0;        // % of RatedPower per second
  double EffCharge = 0.95;
  double EffDischarge = 0.95;
  // The battery's allowed powers (kW); infinite without a battery.
  double AllowCharge = std::numeric_limits<double>::infinity();
  double AllowDischarge = std::numeric_limits<double>::infinity();
  bool HasBms = false;       // a paired battery gives the limits
  double DcVoltage = 0;      // V, the battery's; 0: 800 V
  bool On = true;            // started (on_off 1)
  double FaultCode = 0;      // above 0: faulted
  bool Remote = true;        // remote control (for the status word)
  double GridVoltage = 230;  // V, phase
  double Frequency = 50;     // Hz
  double AmbientTemp = 25;   // °C
  double Noise = 0;
  double Smoothing = 0.1;
};

// Per running converter. The energies and LastDay are persisted counters.
struct PcsState {
  double P = 0;  // kW, before noise
  double Q = 0;  // kvar
  double ModuleTemp = 0, CabinetTemp = 0;
  bool Started = false;
  double ChargeToday = 0, DischargeToday = 0;  // kWh
  double ChargeTotal = 0, DischargeTotal = 0;  // kWh
  int64_t LastDay = 0;  // day of the month of the previous tick; 0 before the first
  util::Time LastTick = util::kZeroTime;
};

// Updates `st` and returns the point values: run_state, status_word,
// bms_limited, p, q, s, pf, freq, ua, ub, uc, ia, ib, ic, pa, pb, pc, qa, qb,
// qc, sa, sb, sc, dc_voltage, dc_current, dc_power, module_temp,
// cabinet_temp, allow_charge_p, allow_discharge_p (NaN-free: the rating
// without a battery), charge_today, discharge_today, charge_total,
// discharge_total, fault_code. Draws per tick, in order: the P and Q noise,
// three phase voltage noises and the frequency noise.
Values PcsTick(PcsState& st, const PcsInput& in, util::Time now, Rand& rng);

}  // namespace telvaro::engine::kinds

// PV combiner-box model: N strings of modules in parallel on one DC bus.
// One call per tick computes every string's current and voltage from the
// irradiance and the air temperature, the bus voltage, current and power,
// the cabinet temperature, the surge protector's and the breaker's status,
// and integrates the bus energy on the simulated clock.
//
// Per string at cell temperature Tc = Ta + G/800 × 25 and g = G/1000:
//   I = Imp × g × (1 + 0.0005 × (Tc − 25)) × m_k
//   V = Vmp × (1 − 0.0035 × (Tc − 25)) × max(0.85, 1 + 0.05 ln g)   (0 in the dark)
// m_k = 1 + Spread × o_k, o_k in [−1, 1) drawn once per device (the
// string-to-string mismatch). A faulty string carries FaultRatio × I; at
// ratio 0 it is open: no current, and its voltage is the open-circuit
// voltage 1.2 × V. With the breaker open no string carries current and every
// voltage reads 1.2 × V. Noise scales currents by 1 + Noise × (2u − 1) and
// voltages by 1 + 0.1 × Noise × (2u − 1); with Noise 0 every value is exact.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/physics/common.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

// The most strings a combiner box has.
inline constexpr int kMaxCombinerStrings = 24;

struct CombinerInput {
  int Strings = 0;             // 0 .. kMaxCombinerStrings
  double Irradiance = 0;       // W/m²
  double AmbientTemp = 0;      // °C
  double StringCurrent = 0;    // A, a string's maximum-power current at STC
  double StringVoltage = 0;    // V, a string's maximum-power voltage at STC
  double Spread = 0;           // relative string-to-string mismatch
  double Noise = 0;            // relative amplitude of the measurement noise
  int FaultString = 0;         // 1-based; 0 or out of range: none
  double FaultRatio = 0;       // the faulty string's share of its current; 0: open
  bool SpdFault = false;       // surge protector failed
  bool BreakerOpen = false;    // output breaker open
};

// Per running box; created empty. BusEnergy is the persisted counter.
struct CombinerState {
  std::vector<double> Offsets;  // o_k, drawn at the first tick
  double BusEnergy = 0;         // kWh
  util::Time LastTick = util::kZeroTime;
};

// Field names of string k (1 .. kMaxCombinerStrings): "str<k>_i", "str<k>_u".
const std::string& StringCurrentField(int k);
const std::string& StringVoltageField(int k);
// Where string k's current is in the values of CombinerTick.
inline std::size_t StringCurrentIndex(int k) { return 8 + static_cast<std::size_t>(k); }

// Updates `st` in place and returns the point values: bus_voltage,
// bus_current, bus_power, cabinet_temp, spd_status (1: failed),
// breaker_status (1: closed), bus_energy, fault_string, fault_ratio, then
// str1_i .. strN_i and str1_u .. strN_u. Draws, in order: at the first tick
// (or when the number of strings changes) one offset per string; then per
// tick each string's current noise and voltage noise, string by string, the
// bus voltage noise and the cabinet temperature noise.
Values CombinerTick(CombinerState& st, const CombinerInput& in, util::Time now, Rand& rng);

}  // namespace telvaro::engine::kinds

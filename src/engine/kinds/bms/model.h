// Battery (BMS) model: one call per tick integrates the state of charge from
// the DC power its converter draws, on the simulated clock, and computes the
// battery's voltages, currents, cell extremes, temperatures, insulation, the
// power it allows and its alarm levels.
//
// The battery is racks of kCellsPerRack LFP cells in series, as many racks
// in parallel as RatedEnergy / kRackEnergy (at least one); a cell's capacity
// is RatedEnergy / (racks × kCellsPerRack × 3.2 V).
//   SOC −= P_dc × dt / (RatedEnergy × SOH / 100) × 100     (P_dc > 0: discharge)
//   SOH −= Fade × |P_dc| × dt / (2 × RatedEnergy)           (Fade: % per equivalent full cycle)
// clamped to [0, 100]. A cell's open-circuit voltage follows the LFP curve
// of CellOcv; under current I (a rack's share of P_dc at that voltage) it
// reads OCV − I × R with R = 0.11 Ω·Ah / capacity. The cells spread around
// their average by CellSpread × (1 + 4 × edge) + 0.2 × |I| × R, where edge
// grows from 0 to 1 as the SOC goes from 15 % to 0 % or from 85 % to 100 %;
// the highest and the lowest cell (voltage and temperature) are the same
// cells for the device's life, drawn at its first tick. The cells' average
// temperature moves towards CabinTemp + 2 × load + 8 × load² (load = |P_dc| /
// MaxPower) by the smoothing factor each tick (it starts there).
//
// Allowed power (kW), each in [0, MaxPower]:
//   charge    = MaxPower × clamp((SocMax − SOC) / Taper) × f_T
//   discharge = MaxPower × clamp((SOC − SocMin) / Taper) × f_T
//   f_T = clamp(T_min / 10) × clamp((55 − T_max) / 10)   (1 from 10 °C to 45 °C)
// and 0 where a protection (an alarm at level 2) forbids it: cell over
// voltage stops charging, cell under voltage discharging, over temperature
// and low insulation both.
//
// With Noise 0 every value is exact; noise scales the cell voltages by
// 1 + 0.002 × Noise × (2u − 1), adds Noise × (2u − 1) °C to the
// temperatures and scales the insulation by 1 + 0.05 × Noise × (2u − 1).
#pragma once

#include <array>
#include <cstdint>

#include "engine/physics/common.h"

namespace telvaro::engine::kinds {

using physics::Rand;
using physics::Values;

inline constexpr int kCellsPerRack = 240;
inline constexpr double kRackEnergy = 200;  // kWh of one rack, to count the racks

// The conditions a BMS watches, in the bit order of its alarm words.
enum BmsCondition : std::size_t {
  kSocLow = 0,
  kSocHigh,
  kCellOverVoltage,
  kCellUnderVoltage,
  kOverTemperature,
  kInsulationLow,
  kBmsConditions
};

// Level 1 (alarm) and level 2 (protection) thresholds of each condition.
struct BmsThreshold {
  double Alarm;
  double Protect;
  bool Above;  // the condition is a value at or above the thresholds
};
inline constexpr std::array<BmsThreshold, kBmsConditions> kBmsThresholds = {{
    {10, 5, false},       // SOC %
    {95, 98, true},       // SOC %
    {3.60, 3.65, true},   // highest cell, V
    {2.90, 2.80, false},  // lowest cell, V
    {50, 55, true},       // hottest cell, °C
    {500, 100, false},    // insulation, kΩ
}};

struct BmsInput {
  double RatedEnergy = 0;  // kWh
  double MaxPower = 0;     // kW
  double DcPower = 0;      // kW, + discharge, − charge
  double CabinTemp = 25;   // °C, the container's air
  double SocMin = 5;       // %
  double SocMax = 100;     // %
  double Taper = 5;        // % of SOC over which the allowed power tapers
  double CellSpread = 0.015;  // V
  double Insulation = 5000;   // kΩ
  double Fade = 0;            // % of SOH per equivalent full cycle
  double Noise = 0;
  double Smoothing = 0.1;
};

// Per running battery. Soc and Soh are the persisted counters; the kind
// sets them (restored, or the scenario's initial values) before the first
// tick.
struct BmsState {
  double Soc = 50;   // %
  double Soh = 100;  // %
  double CellTemp = 0;  // °C, average, smoothed
  bool Started = false;
  // Cell numbers (1-based over every rack) of the extremes, drawn at the
  // first tick.
  int MaxVCell = 0, MinVCell = 0, MaxTCell = 0, MinTCell = 0;
  util::Time LastTick = util::kZeroTime;
};

// The racks of a battery of `ratedEnergy` kWh.
int BmsRacks(double ratedEnergy);
// A cell's open-circuit voltage at `soc` (%).
double CellOcv(double soc);
// The level (0, 1 alarm, 2 protection) of `value` against a condition's
// thresholds.
int BmsLevel(BmsCondition c, double value);

// Updates `st` and returns the point values: soc, soh, bms_state (0 normal,
// 1 alarm, 2 protection), batt_status (0 idle, 1 charging, 2 discharging),
// rack_voltage, rack_current (A per rack, + discharge), dc_power,
// cell_v_max, cell_v_max_no, cell_v_min, cell_v_min_no, cell_v_avg,
// cell_t_max, cell_t_max_no, cell_t_min, cell_t_min_no, cell_t_avg,
// insulation, allow_charge_p, allow_discharge_p, alarm_word, protect_word
// (bit i: condition i at level ≥ 1, at level 2), available_energy (kWh).
// Draws at the first tick four cell numbers; then per tick, in order, the
// cell voltage noise, three temperature noises and the insulation noise.
Values BmsTick(BmsState& st, const BmsInput& in, util::Time now, Rand& rng);

}  // namespace telvaro::engine::kinds

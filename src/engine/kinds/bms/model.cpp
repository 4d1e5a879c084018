/*
 * Steps a simulated battery through time and derives its readings from the new state. A tick first
 * moves charge and health by the energy that flowed, then works out voltages and temperatures from
 * them, grades those against the thresholds, and finally cuts the allowed power by the grades.
 * Only BmsState carries over between calls; the rest is computed afresh. The order of the random
 * draws and of the returned values matters, since callers read some results by position.
 */
#include "engine/kinds/bms/model.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::Uniform;

namespace {

constexpr double kNominalCell = 3.2;         // V
constexpr double kResistanceAh = 0.11;       // Ω·Ah: a cell's resistance times its capacity
constexpr double kEdgeBand = 15;             // % of SOC where the spread grows
constexpr double kFullTempLow = 10;          // °C: full power from here ...
constexpr double kFullTempHigh = 45;         // ... to here
constexpr double kTempBand = 10;             // °C to 0 beyond those

double Signed(Rand& rng) { return 2 * Uniform(rng) - 1; }
double Clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// The LFP open-circuit curve: (SOC %, V), linear between.
constexpr std::array<std::pair<double, double>, 10> kOcv = {{
    {0, 2.80}, {5, 3.10}, {10, 3.20}, {20, 3.25}, {40, 3.28},
    {60, 3.30}, {80, 3.32}, {90, 3.34}, {95, 3.37}, {100, 3.45},
}};

// The min keeps the number within 1..cells even if the product reaches cells. With 240 cells a
// draw of 0.5 gives cell 121.
int CellNumber(Rand& rng, int cells) {
  return 1 + std::min(cells - 1, static_cast<int>(Uniform(rng) * cells));
}

}  // namespace

// Rounds to the nearest rack, halves upwards: 500 kWh is 2.5 racks and becomes 3. At least one
// rack remains even for zero energy, so later divisions by the cell count hold.
int BmsRacks(double ratedEnergy) { return std::max(1, static_cast<int>(std::lround(ratedEnergy / kRackEnergy))); }

// Finds the first curve point at or above soc and interpolates from the one before it. At 50 %
// that is the 40..60 segment: 3.28 + 0.02 × 10 / 20 = 3.29 V.
double CellOcv(double soc) {
  soc = std::clamp(soc, 0.0, 100.0);
  for (std::size_t i = 1; i < kOcv.size(); ++i) {
    if (soc > kOcv[i].first) continue;
    const auto [s0, v0] = kOcv[i - 1];
    const auto [s1, v1] = kOcv[i];
    return v0 + (v1 - v0) * (soc - s0) / (s1 - s0);
  }
  return kOcv.back().second;
}

// Protection is tested first because a value past it is past the alarm threshold too. Thresholds
// are inclusive: an SOC of exactly 10 % is level 1, exactly 5 % level 2.
int BmsLevel(BmsCondition c, double value) {
  const BmsThreshold& t = kBmsThresholds[c];
  if (t.Above) return value >= t.Protect ? 2 : value >= t.Alarm ? 1 : 0;
  return value <= t.Protect ? 2 : value <= t.Alarm ? 1 : 0;
}

Values BmsTick(BmsState& st, const BmsInput& in, util::Time now, Rand& rng) {
  const int racks = BmsRacks(in.RatedEnergy);
  const int cells = racks * kCellsPerRack;
  if (!st.Started) {
    st.MaxVCell = CellNumber(rng, cells);
    st.MinVCell = CellNumber(rng, cells);
    st.MaxTCell = CellNumber(rng, cells);
    st.MinTCell = CellNumber(rng, cells);
  }

  // The charge moves by what flowed since the last tick.
  const double dt = HoursSince(st.LastTick, now);
  // Moved on only after dt was taken from it, and even when nothing is integrated, so no interval
  // is counted twice.
  st.LastTick = now;
  if (in.RatedEnergy > 0 && dt > 0) {
    const double usable = in.RatedEnergy * st.Soh / 100;
    // A worn battery moves faster for the same energy. At 200 kWh and full health, 100 kW for 0.1
    // h takes 5 points off the SOC; at 50 % health it takes 10. Zero health skips the division.
    if (usable > 0) st.Soc = std::clamp(st.Soc - in.DcPower * dt / usable * 100, 0.0, 100.0);
    // Charging and discharging both wear the battery, hence the absolute power and the 2: a full
    // cycle passes the rated energy twice.
    st.Soh = std::clamp(st.Soh - in.Fade * std::abs(in.DcPower) * dt / (2 * in.RatedEnergy), 0.0, 100.0);
  }

  // For 200 kWh this is 200000 / (240 × 3.2), about 260 Ah, which gives a cell resistance near
  // 0.42 mΩ.
  const double capacity = in.RatedEnergy > 0 ? in.RatedEnergy * 1000 / (cells * kNominalCell) : 0;  // Ah
  const double r = capacity > 0 ? kResistanceAh / capacity : 0;
  const double ocv = CellOcv(st.Soc);
  // Uses the open-circuit voltage, since the voltage under load itself depends on this current. At
  // 100 kW, one rack and 50 % SOC: 100000 / (240 × 3.29), about 127 A.
  const double current = in.DcPower * 1000 / (racks * kCellsPerRack * ocv);  // A per rack
  // In mid-range both terms are negative and clamp to 0. At 5 % SOC the first is 10 / 15, so
  // CellSpread is multiplied by about 3.7.
  const double edge = Clamp01(std::max((kEdgeBand - st.Soc) / kEdgeBand, (st.Soc - (100 - kEdgeBand)) / kEdgeBand));
  const double spread = in.CellSpread * (1 + 4 * edge) + 0.2 * std::abs(current) * r;
  const double avgV = (ocv - current * r) * (1 + 0.002 * in.Noise * Signed(rng));
  const double maxV = avgV + spread / 2, minV = avgV - spread / 2;

  // Not capped at 1, so power beyond MaxPower heats the cells further. At full load the target is
  // 10 °C above the cabin.
  const double load = in.MaxPower > 0 ? std::abs(in.DcPower) / in.MaxPower : 0;
  const double target = in.CabinTemp + 2 * load + 8 * load * load;
  // Started is still false on the first tick, so the temperature begins at its target instead of
  // climbing from 0 °C. It may be set only after this.
  if (!st.Started) st.CellTemp = target;
  else st.CellTemp += physics::SmoothingFactor(in.Smoothing) * (target - st.CellTemp);
  st.Started = true;
  // Each of these lines draws its own noise; reordering them changes the values a given random
  // sequence produces.
  const double avgT = st.CellTemp + in.Noise * Signed(rng);
  const double maxT = st.CellTemp + 1.5 + 3 * load + in.Noise * Signed(rng);
  const double minT = st.CellTemp - 1 - load + in.Noise * Signed(rng);
  const double insulation = in.Insulation * (1 + 0.05 * in.Noise * Signed(rng));

  // Graded on the same noisy readings that are returned, so the alarm words agree with the
  // published values.
  std::array<int, kBmsConditions> level{};
  level[kSocLow] = BmsLevel(kSocLow, st.Soc);
  level[kSocHigh] = BmsLevel(kSocHigh, st.Soc);
  level[kCellOverVoltage] = BmsLevel(kCellOverVoltage, maxV);
  level[kCellUnderVoltage] = BmsLevel(kCellUnderVoltage, minV);
  level[kOverTemperature] = BmsLevel(kOverTemperature, maxT);
  level[kInsulationLow] = BmsLevel(kInsulationLow, insulation);
  // An SOC of 4 % alone sets bit 0 in both words and makes worst 2.
  int alarmWord = 0, protectWord = 0, worst = 0;
  for (std::size_t i = 0; i < kBmsConditions; ++i) {
    if (level[i] >= 1) alarmWord |= 1 << i;
    if (level[i] >= 2) protectWord |= 1 << i;
    worst = std::max(worst, level[i]);
  }

  // The coldest cell limits the cold side and the hottest the warm side. A coldest cell at 5 °C
  // halves the power, as does a hottest one at 50 °C.
  const double fT = Clamp01((minT - (kFullTempLow - kTempBand)) / kTempBand) *
                    Clamp01(((kFullTempHigh + kTempBand) - maxT) / kTempBand);
  // A taper of 0 turns into a near-vertical step and avoids 0 / 0 exactly at the SOC limit.
  const double taper = in.Taper > 0 ? in.Taper : 1e-9;
  // With SocMax 100 and Taper 5, an SOC of 98 % allows 2 / 5 of MaxPower for charging. Past a
  // limit the ratio is negative and clamps to 0.
  double allowCharge = in.MaxPower * Clamp01((in.SocMax - st.Soc) / taper) * fT;
  double allowDischarge = in.MaxPower * Clamp01((st.Soc - in.SocMin) / taper) * fT;
  // Voltage protections block only the direction that would make them worse, so the battery can
  // still be brought back. The SOC levels cut nothing here; SocMin and SocMax do that.
  if (level[kCellOverVoltage] == 2) allowCharge = 0;
  if (level[kCellUnderVoltage] == 2) allowDischarge = 0;
  if (level[kOverTemperature] == 2 || level[kInsulationLow] == 2) allowCharge = allowDischarge = 0;

  // Small flows count as idle: below 0.1 kW for a 100 kW battery, and never less than 1 W as the
  // cutoff.
  const double cutoff = 1e-3 * std::max(in.MaxPower, 1.0);
  const int status = in.DcPower > cutoff ? 2 : in.DcPower < -cutoff ? 1 : 0;

  // Add new values at the end: BmsDevice::Tick picks several of these by index.
  Values v;
  v.reserve(23);
  v.Append("soc", st.Soc);
  v.Append("soh", st.Soh);
  v.Append("bms_state", worst);
  v.Append("batt_status", status);
  v.Append("rack_voltage", avgV * kCellsPerRack);
  v.Append("rack_current", current);
  v.Append("dc_power", in.DcPower);
  v.Append("cell_v_max", maxV);
  v.Append("cell_v_max_no", st.MaxVCell);
  v.Append("cell_v_min", minV);
  v.Append("cell_v_min_no", st.MinVCell);
  v.Append("cell_v_avg", avgV);
  v.Append("cell_t_max", maxT);
  v.Append("cell_t_max_no", st.MaxTCell);
  v.Append("cell_t_min", minT);
  v.Append("cell_t_min_no", st.MinTCell);
  v.Append("cell_t_avg", avgT);
  v.Append("insulation", insulation);
  v.Append("allow_charge_p", allowCharge);
  v.Append("allow_discharge_p", allowDischarge);
  v.Append("alarm_word", alarmWord);
  v.Append("protect_word", protectWord);
  v.Append("available_energy", in.RatedEnergy * st.Soh / 100 * st.Soc / 100);
  return v;
}

}  // namespace telvaro::engine::kinds

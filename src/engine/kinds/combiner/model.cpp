/*
 * Computes one tick of the combiner box from the weather, the string data and the fault settings.
 * CombinerTick first makes sure each string has its offset, then derives the healthy current and
 * voltage, applies mismatch, faults and noise string by string, and sums the bus. CombinerState
 * carries the offsets, the energy and the last tick time from call to call.
 */
#include "engine/kinds/combiner/model.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::Uniform;

namespace {

constexpr double kCurrentTempCoeff = 0.0005;   // 1/K
constexpr double kVoltageTempCoeff = -0.0035;  // 1/K
constexpr double kOpenCircuitFactor = 1.2;     // Voc / Vmp

// 2u − 1: one draw in [−1, 1).
double Signed(Rand& rng) { return 2 * Uniform(rng) - 1; }

// The field names of strings 1 .. kMaxCombinerStrings, made once.
struct Names {
  std::vector<std::string> current, voltage;
  Names() {
    for (int k = 1; k <= kMaxCombinerStrings; ++k) {
      current.push_back("str" + std::to_string(k) + "_i");
      voltage.push_back("str" + std::to_string(k) + "_u");
    }
  }
};
const Names& names() {
  static const Names n;
  return n;
}

}  // namespace

// Numbers outside 1 to kMaxCombinerStrings throw std::out_of_range; k = 0 wraps to a huge index
// and throws too.
const std::string& StringCurrentField(int k) { return names().current.at(static_cast<std::size_t>(k - 1)); }
const std::string& StringVoltageField(int k) { return names().voltage.at(static_cast<std::size_t>(k - 1)); }

Values CombinerTick(CombinerState& st, const CombinerInput& in, util::Time now, Rand& rng) {
  const int n = std::clamp(in.Strings, 0, kMaxCombinerStrings);
  if (static_cast<int>(st.Offsets.size()) != n) {
    st.Offsets.resize(static_cast<std::size_t>(n));
    for (double& o : st.Offsets) o = Signed(rng);
  }

  const double g = std::max(in.Irradiance / 1000, 0.0);
  const double cellTemp = in.AmbientTemp + in.Irradiance / 800 * 25;
  const double current = in.StringCurrent * g * (1 + kCurrentTempCoeff * (cellTemp - 25));
  // The logarithm needs g above 0, hence the dark case. The 0.85 floor takes over below about 50
  // W/m². At 800 W/m² and 25 °C air the cell is at 50 °C, and 620 V becomes about 559 V.
  const double voltage =
      g > 0 ? in.StringVoltage * (1 + kVoltageTempCoeff * (cellTemp - 25)) * std::max(0.85, 1 + 0.05 * std::log(g)) : 0;
  const double openVoltage = kOpenCircuitFactor * voltage;

  std::vector<double> si(static_cast<std::size_t>(n)), su(static_cast<std::size_t>(n));
  double busCurrent = 0;
  for (int k = 1; k <= n; ++k) {
    const std::size_t i = static_cast<std::size_t>(k - 1);
    double share = 1 + in.Spread * st.Offsets[i];
    bool open = in.BreakerOpen;
    if (k == in.FaultString) {
      if (in.FaultRatio > 0) share *= in.FaultRatio;
      else open = true;
    }
    // Both draws are made even for an open string, so a fault does not shift the random sequence
    // of the strings after it.
    const double iNoise = 1 + in.Noise * Signed(rng);
    const double uNoise = 1 + 0.1 * in.Noise * Signed(rng);
    si[i] = open ? 0 : std::max(current * share * iNoise, 0.0);
    su[i] = (open ? openVoltage : voltage) * uNoise;
    busCurrent += si[i];
  }
  const double busVoltage = (in.BreakerOpen ? openVoltage : voltage) * (1 + 0.1 * in.Noise * Signed(rng));
  const double busPower = busVoltage * busCurrent;
  const double capacity = n * in.StringCurrent;
  const double load = capacity > 0 ? busCurrent / capacity : 0;
  const double cabinetTemp = in.AmbientTemp + 3 + 12 * load + 10 * in.Noise * Signed(rng);

  const double dt = HoursSince(st.LastTick, now);
  st.LastTick = now;
  // W times hours over 1000 gives kWh: 50,000 W for 0.1 h adds 5 kWh.
  st.BusEnergy += busPower * dt / 1000;

  Values v;
  v.reserve(9 + 2 * static_cast<std::size_t>(n));
  // The order is fixed: StringCurrentIndex counts on exactly nine values before str1_i.
  v.Append("bus_voltage", busVoltage);
  v.Append("bus_current", busCurrent);
  v.Append("bus_power", busPower);
  v.Append("cabinet_temp", cabinetTemp);
  v.Append("spd_status", in.SpdFault ? 1 : 0);
  v.Append("breaker_status", in.BreakerOpen ? 0 : 1);
  v.Append("bus_energy", st.BusEnergy);
  v.Append("fault_string", in.FaultString >= 1 && in.FaultString <= n ? in.FaultString : 0);
  v.Append("fault_ratio", in.FaultRatio);
  const Names& fields = names();
  for (std::size_t i = 0; i < si.size(); ++i) v.Append(fields.current[i], si[i]);
  for (std::size_t i = 0; i < su.size(); ++i) v.Append(fields.voltage[i], su[i]);
  return v;
}

}  // namespace telvaro::engine::kinds

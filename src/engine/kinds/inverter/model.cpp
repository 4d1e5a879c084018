#include "engine/kinds/inverter/model.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::SmoothingFactor;
using physics::Uniform;

Values InverterTick(InverterState& st, const InverterInput& in, util::Time now, Rand& rng) {
  // Target power from light, panel temperature and orders.
  const double irrFactor = std::max(in.Irradiance / 1000, 0.0);
  const double panelTemp = in.AmbientTemp + in.Irradiance / 800 * 25;
  const double tempDerating = std::max(1 - (panelTemp - 25) * 0.004, 0.7);
  double targetP = tempDerating * irrFactor * in.RatedPower;
  if (in.FaultCode > 0 || in.Shutdown) targetP = 0;
  if (in.PowerLimit > 0 && targetP > in.PowerLimit && !in.LimitFail) targetP = in.PowerLimit;
  if (targetP < 0) targetP = 0;

  // First-order smoothing; losing the target (fault, shutdown, night) drops at once.
  const double k = SmoothingFactor(in.Smoothing);
  if (targetP == 0) {
    st.CurP = 0;
  } else {
    st.CurP += k * (targetP - st.CurP);
  }

  double p = st.CurP;
  if (p > 0) p = std::max(st.CurP + (Uniform(rng) - 0.5) * st.CurP * 2 * in.Noise, 0.0);

  // AC side.
  const double cosPhi = in.CosPhi == 0 ? 0.99 : in.CosPhi;
  const double uLine = 380 * (1 + (Uniform(rng) - 0.5) * in.Noise * 0.01);
  double ia = 0, ib = 0, ic = 0;
  if (p > 0 && uLine > 0) {
    const double iTotal = p / (std::sqrt(3.0) * uLine * cosPhi);
    ia = iTotal / 3 * (1 + (Uniform(rng) - 0.5) * 0.02);
    ib = iTotal / 3 * (1 + (Uniform(rng) - 0.5) * 0.02);
    ic = iTotal / 3 * (1 + (Uniform(rng) - 0.5) * 0.02);
  }
  const double q = (cosPhi > 0 && cosPhi < 1) ? p * std::tan(std::acos(cosPhi)) : 0;

  // DC side: two trackers sharing the DC power.
  const double pDc = p / 0.98;
  const double mpptV = 600 * (1 + (Uniform(rng) - 0.5) * 0.05);
  const double mpptI = mpptV > 0 ? 0.5 * pDc / mpptV : 0;

  // Energy and running hours on simulated time.
  const double dt = HoursSince(st.LastTick, now);
  st.LastTick = now;
  const int64_t day = util::ToLocal(now).day;
  if (st.LastDay != 0 && st.LastDay != day) st.DailyEnergy = 0;
  st.LastDay = day;
  st.DailyEnergy += p * dt / 1000;
  st.TotalEnergy += p * dt / 1000;
  if (p > 0) st.RunHours += dt;

  double status = kInverterStatusIdle;
  if (in.FaultCode > 0) {
    status = kInverterStatusFault;
  } else if (p > 0) {
    status = kInverterStatusProducing;
  }

  const double load = in.RatedPower == 0 ? 0 : p / in.RatedPower;
  const double tempInner = 35 + load * 30 + (Uniform(rng) - 0.5) * 2;

  Values v;
  v.reserve(28);
  v.Append("device_type", 17);
  v.Append("output_type", 2);
  v.Append("grid_freq", 50);
  v.Append("rated_power", in.RatedPower / 1000);
  v.Append("daily_energy", st.DailyEnergy);
  v.Append("total_energy", st.TotalEnergy);
  v.Append("run_hours", st.RunHours);
  v.Append("temp_inner", tempInner);
  v.Append("apperent_power", p);
  v.Append("mppt1_v", mpptV);
  v.Append("mppt2_v", mpptV);
  v.Append("mppt1_i", mpptI);
  v.Append("mppt2_i", mpptI);
  v.Append("dc_power", pDc);
  v.Append("ua", uLine);
  v.Append("ub", uLine);
  v.Append("uc", uLine);
  v.Append("ia", ia);
  v.Append("ib", ib);
  v.Append("ic", ic);
  v.Append("active_power", p);
  v.Append("reactive_power", q);
  v.Append("power_factor", cosPhi);
  v.Append("efficiency", pDc > 0 ? p / pDc * 100 : 0);
  v.Append("work_status", status);
  v.Append("fault_code", in.FaultCode);
  v.Append("daily_feed", st.DailyEnergy);
  v.Append("total_feed", st.TotalEnergy);
  return v;
}

}  // namespace telvaro::engine::kinds

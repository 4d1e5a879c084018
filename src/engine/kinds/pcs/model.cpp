/*
 * Advances a converter by one tick and turns the result into its published values. The steps run
 * in order of dependence: limits, ramped P, the Q that P leaves room for, energy, temperatures,
 * then the noisy AC figures, the DC side and the status. PcsState keeps P and Q exact; noise goes
 * into the returned values only, so it neither builds up over ticks nor reaches the energy
 * counters.
 */
#include "engine/kinds/pcs/model.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::Uniform;

namespace {

constexpr double kDefaultDcVoltage = 800;  // V

double Signed(Rand& rng) { return 2 * Uniform(rng) - 1; }

}  // namespace

Values PcsTick(PcsState& st, const PcsInput& in, util::Time now, Rand& rng) {
  const double rated = std::max(in.RatedPower, 0.0);
  const double dt = HoursSince(st.LastTick, now);
  st.LastTick = now;
  const bool fault = in.FaultCode > 0;
  const bool running = in.On && !fault;
  // Negative limits count as 0, which keeps −allowC ≤ allowD, as std::clamp below requires.
  const double allowC = std::max(in.AllowCharge, 0.0), allowD = std::max(in.AllowDischarge, 0.0);

  double target = running ? std::clamp(in.PSet, -rated, rated) : 0;
  bool limited = false;
  if (target > allowD) target = allowD, limited = true;
  if (target < -allowC) target = -allowC, limited = true;

  if (!running) {
    st.P = 0;
  } else if (in.Ramp <= 0) {
    st.P = target;
  } else {
    // dt is in hours, hence 3600: Ramp 10 at a rating of 100 kW gives a step of 10 kW for one
    // second. Within one step of the target, P lands on it exactly and does not overshoot.
    const double step = in.Ramp / 100 * rated * dt * 3600;
    st.P = std::abs(target - st.P) <= step ? target : st.P + std::copysign(step, target - st.P);
  }
  // A limit that falls faster than the ramp wins: with P at 50, a step of 10 and AllowDischarge
  // now 20, the ramp gives 40 and this clamp 20.
  st.P = std::clamp(st.P, -allowC, allowD);
  // At a rating of 100 and P at 60 this leaves 80 kvar; the max keeps the root real if P is above
  // a rating that was lowered.
  const double qRoom = std::sqrt(std::max(rated * rated - st.P * st.P, 0.0));
  st.Q = running ? std::clamp(in.QSet, -qRoom, qRoom) : 0;

  // Energy of the tick at its new power.
  const int64_t day = util::ToLocal(now).day;
  if (st.LastDay != 0 && st.LastDay != day) st.ChargeToday = st.DischargeToday = 0;
  st.LastDay = day;
  if (st.P > 0) {
    st.DischargeToday += st.P * dt;
    st.DischargeTotal += st.P * dt;
  } else if (st.P < 0) {
    st.ChargeToday -= st.P * dt;
    st.ChargeTotal -= st.P * dt;
  }

  const double load = rated > 0 ? std::abs(st.P) / rated : 0;
  const double moduleTarget = in.AmbientTemp + 5 + 35 * load;
  const double cabinetTarget = in.AmbientTemp + 3 + 12 * load;
  // Without this the temperatures would climb from 0 °C after a start.
  if (!st.Started) {
    st.ModuleTemp = moduleTarget;
    st.CabinetTemp = cabinetTarget;
  } else {
    const double k = physics::SmoothingFactor(in.Smoothing);
    st.ModuleTemp += k * (moduleTarget - st.ModuleTemp);
    st.CabinetTemp += k * (cabinetTarget - st.CabinetTemp);
  }
  st.Started = true;

  const double p = std::clamp(st.P * (1 + in.Noise * Signed(rng)), -allowC, allowD);
  const double q = st.Q * (1 + in.Noise * Signed(rng));
  const double s = std::hypot(p, q);
  const double pf = s > 0 ? std::abs(p) / s : 1;
  double u[3];
  for (double& x : u) x = in.GridVoltage * (1 + 0.01 * in.Noise * Signed(rng));
  const double freq = in.Frequency + 0.02 * in.Noise * Signed(rng);
  const double dcPower = st.P > 0 ? st.P / in.EffDischarge : st.P * in.EffCharge;
  const double dcVoltage = in.DcVoltage > 0 ? in.DcVoltage : kDefaultDcVoltage;

  int state = kPcsStandby;
  // A fault outranks a stop, and power within 0.1 % of the rating reads as standby.
  if (fault) state = kPcsFault;
  else if (!in.On) state = kPcsStop;
  else if (st.P > 1e-3 * rated) state = kPcsDischarging;
  else if (st.P < -1e-3 * rated) state = kPcsCharging;
  int word = 0;
  if (running) word |= kPcsBitRunning;
  if (limited) word |= kPcsBitBmsLimited;
  if (fault) word |= kPcsBitFault;
  if (in.Remote) word |= kPcsBitRemote;
  if (!in.HasBms) word |= kPcsBitNoBms;

  Values v;
  v.reserve(35);
  v.Append("run_state", state);
  v.Append("status_word", word);
  v.Append("bms_limited", limited ? 1 : 0);
  v.Append("p", p);
  v.Append("q", q);
  v.Append("s", s);
  v.Append("pf", pf);
  v.Append("freq", freq);
  v.Append("ua", u[0]);
  v.Append("ub", u[1]);
  v.Append("uc", u[2]);
  // kVA to VA per phase: S 69 at 230 V gives 100 A. A dead grid publishes 0 instead of dividing by
  // zero.
  v.Append("ia", u[0] > 0 ? s / 3 * 1000 / u[0] : 0);
  v.Append("ib", u[1] > 0 ? s / 3 * 1000 / u[1] : 0);
  v.Append("ic", u[2] > 0 ? s / 3 * 1000 / u[2] : 0);
  v.Append("pa", p / 3);
  v.Append("pb", p / 3);
  v.Append("pc", p / 3);
  v.Append("qa", q / 3);
  v.Append("qb", q / 3);
  v.Append("qc", q / 3);
  v.Append("sa", s / 3);
  v.Append("sb", s / 3);
  v.Append("sc", s / 3);
  v.Append("dc_voltage", dcVoltage);
  v.Append("dc_current", dcPower * 1000 / dcVoltage);
  v.Append("dc_power", dcPower);
  v.Append("module_temp", st.ModuleTemp);
  v.Append("cabinet_temp", st.CabinetTemp);
  v.Append("allow_charge_p", std::isfinite(allowC) ? allowC : rated);
  v.Append("allow_discharge_p", std::isfinite(allowD) ? allowD : rated);
  v.Append("charge_today", st.ChargeToday);
  v.Append("discharge_today", st.DischargeToday);
  v.Append("charge_total", st.ChargeTotal);
  v.Append("discharge_total", st.DischargeTotal);
  v.Append("fault_code", in.FaultCode);
  return v;
}

}  // namespace telvaro::engine::kinds

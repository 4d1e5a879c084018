/*
 * Simulates one inverter tick, from light to published values. InverterTick derives the available
 * power, cuts it to the tighter limit, moves the stored power CurP towards that target by ramp or
 * smoothing, and adds noise to get the output. Reactive power, currents, DC values, energy and
 * status all follow from that output. InverterState carries the power, counters and last tick time
 * between calls, so calls for one device must come in time order. QuDroop supplies the reactive
 * power wanted in the voltage-droop mode.
 */
#include "engine/kinds/inverter/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::SmoothingFactor;
using physics::Uniform;

// Low voltage gives positive Q and high voltage negative. With nominal 380, deadband 2, full 8 and
// Qmax 44, a voltage of 361 is 5 % low: 3 of the 6 points beyond the deadband, so half of 44 %, or
// 22 % of s.
double QuDroop(const QuCurve& c, double u, double s) {
  if (!(c.Nominal > 0)) return 0;
  const double dev = (u - c.Nominal) / c.Nominal * 100;  // % of nominal
  const double beyond = std::abs(dev) - c.Deadband;
  if (!(beyond > 0)) return 0;
  const double span = c.Full - c.Deadband;
  // Without a span between deadband and full deviation the curve becomes a step straight to full
  // Q, and the division is avoided.
  const double share = span > 0 ? std::min(beyond / span, 1.0) : 1.0;
  const double q = share * c.Qmax / 100 * s;
  return dev < 0 ? q : -q;
}

Values InverterTick(InverterState& st, const InverterInput& in, util::Time now, Rand& rng, InverterReport* report) {
  // What the light and the panel temperature give, unless faulted or off.
  const double irrFactor = std::max(in.Irradiance / 1000, 0.0);
  const double panelTemp = in.AmbientTemp + in.Irradiance / 800 * 25;
  // Loses 0.4 % per degree above 25 and gains as much below, but never falls under 0.7. Irradiance
  // 800 at ambient 25 gives a panel at 50, a factor of 0.9 and so 72 % of the rating.
  const double tempDerating = std::max(1 - (panelTemp - 25) * 0.004, 0.7);
  double available = tempDerating * irrFactor * in.RatedPower;
  if (in.FaultCode > 0 || in.Shutdown) available = 0;
  if (available < 0) available = 0;

  // The tighter of the two limits holds.
  double limit = in.PowerLimit > 0 ? in.PowerLimit : std::numeric_limits<double>::infinity();
  if (in.PowerLimitPct >= 0) limit = std::min(limit, in.PowerLimitPct / 100 * in.RatedPower);
  int limits = 0;  // kLimitBy* bits
  double targetP = available;
  if (targetP > limit && !in.LimitFail) {
    targetP = limit;
    limits |= kLimitBySetpoint;
  }

  // Must be read before LastTick is overwritten further down, or the ramp and the energy would see
  // no elapsed time.
  const double dt = HoursSince(st.LastTick, now);
  if (in.RampRate > 0) {
    // At most the ramp per simulated second; losing the light (or a fault,
    // or shutdown) still drops at once, and the power never exceeds what
    // the light gives.
    if (available == 0) {
      st.CurP = 0;
    } else {
      // The factor 3600 turns hours into seconds: 10 % per second on 100000 W allows 10000 W in a
      // one-second tick.
      const double step = in.RampRate / 100 * in.RatedPower * dt * 3600;
      const double gap = targetP - st.CurP;
      if (std::abs(gap) > step) limits |= kLimitByRamp;
      st.CurP += std::clamp(gap, -step, step);
      // Fading light cuts the power at once, even where the ramp would allow only a slower
      // descent.
      st.CurP = std::min(st.CurP, available);
    }
  } else if (targetP == 0) {
    // First-order smoothing; losing the target (fault, shutdown, night) drops at once.
    st.CurP = 0;
  } else {
    st.CurP += SmoothingFactor(in.Smoothing) * (targetP - st.CurP);
  }

  double p = st.CurP;
  // The noise goes into p alone. CurP stays smooth, so the noise does not build up from tick to
  // tick.
  if (p > 0) p = std::max(st.CurP + (Uniform(rng) - 0.5) * st.CurP * 2 * in.Noise, 0.0);

  // AC side.
  const double uLine = in.GridVoltage * (1 + (Uniform(rng) - 0.5) * in.Noise * 0.01);
  // Zero is replaced because the current below is divided by this value.
  double cosPhi = in.CosPhi == 0 ? 0.99 : in.CosPhi;
  double q = 0;
  double apparent = p;
  double iTotal = 0;  // of the three phases
  if (in.QMode == kQModeScenario) {
    if (p > 0 && uLine > 0) iTotal = p / (std::sqrt(3.0) * uLine * cosPhi);
    q = (cosPhi > 0 && cosPhi < 1) ? p * std::tan(std::acos(cosPhi)) : 0;
  } else {
    double want = 0;
    if (p > 0) {
      switch (in.QMode) {
        case kQModeFixedPf: {
          const double pf = std::abs(in.PfSet);
          // The sign of PfSet picks the direction: 80000 W at -0.8 gives -60000 var. A magnitude
          // of 0, or of 1 and above, leaves Q at 0.
          if (pf > 0 && pf < 1) want = std::copysign(p * std::tan(std::acos(pf)), in.PfSet);
          break;
        }
        case kQModeFixedQ:
          want = in.QSet;
          break;
        case kQModeQU:
          want = QuDroop(in.Qu, uLine, in.RatedPower);
          break;
        default:
          break;
      }
    }
    // P priority: Q gets what the rating leaves.
    const double room = std::sqrt(std::max(in.RatedPower * in.RatedPower - p * p, 0.0));
    q = want;
    // With a rating of 100000 and 80000 W active, 60000 var remain, so a wish for 75000 is cut and
    // flagged. Noise can lift p above the rating; the root then gives 0 instead of NaN.
    if (std::abs(want) > room) {
      q = std::copysign(room, want);
      limits |= kLimitByApparent;
    }
    apparent = std::hypot(p, q);
    // Recomputed from the Q actually delivered, which the cut may have reduced, and signed like Q.
    cosPhi = apparent > 0 ? std::copysign(p / apparent, q) : 1;
    if (p > 0 && uLine > 0) iTotal = apparent / (std::sqrt(3.0) * uLine);
  }
  double ia = 0, ib = 0, ic = 0;
  if (p > 0 && uLine > 0) {
    ia = iTotal / 3 * (1 + (Uniform(rng) - 0.5) * 0.02);
    ib = iTotal / 3 * (1 + (Uniform(rng) - 0.5) * 0.02);
    ic = iTotal / 3 * (1 + (Uniform(rng) - 0.5) * 0.02);
  }
  if (report != nullptr) *report = InverterReport{available, limits};

  // DC side: two trackers sharing the DC power.
  const double pDc = p / 0.98;
  const double mpptV = 600 * (1 + (Uniform(rng) - 0.5) * 0.05);
  const double mpptI = mpptV > 0 ? 0.5 * pDc / mpptV : 0;

  // Energy and running hours on simulated time.
  st.LastTick = now;
  const int64_t day = util::ToLocal(now).day;
  // Runs before this tick's energy is added, so that energy counts towards the new day. A LastDay
  // of 0 means no day is recorded yet and clears nothing.
  if (st.LastDay != 0 && st.LastDay != day) st.DailyEnergy = 0;
  st.LastDay = day;
  // Watts times hours over 1000 gives kWh: 50000 W for 0.1 h adds 5.
  st.DailyEnergy += p * dt / 1000;
  st.TotalEnergy += p * dt / 1000;
  if (p > 0) st.RunHours += dt;

  // A fault takes precedence over everything else, while a shutdown reads as idle because its
  // output is 0.
  double status = kInverterStatusIdle;
  if (in.FaultCode > 0) {
    status = kInverterStatusFault;
  } else if (p > 0) {
    status = kInverterStatusProducing;
  }

  const double load = in.RatedPower == 0 ? 0 : p / in.RatedPower;
  const double tempInner = 35 + load * 30 + (Uniform(rng) - 0.5) * 2;

  Values v;
  v.reserve(kInverterValueRoom);
  v.Append("device_type", 17);
  v.Append("output_type", 2);
  v.Append("grid_freq", 50);
  v.Append("rated_power", in.RatedPower / 1000);
  v.Append("daily_energy", st.DailyEnergy);
  v.Append("total_energy", st.TotalEnergy);
  v.Append("run_hours", st.RunHours);
  v.Append("temp_inner", tempInner);
  v.Append("apperent_power", apparent);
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

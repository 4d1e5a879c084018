/*
 * Advances one three-phase meter by a tick: it moves currents and power factor toward their
 * inputs, adds noise, derives the powers and integrates them into energy counters. MeterState
 * carries the smoothed values, the counters and the last tick time from call to call. Seven draws
 * come from the device's Rand in a fixed order, so adding or moving one changes every later value
 * of a seeded run.
 */
#include "app/engine/physics/meter.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::physics {
namespace {

// At a power factor of 1, rounding can leave s² - p² slightly below zero; the guard then gives 0
// instead of NaN.
double SqrtPositive(double v) { return v > 0 ? std::sqrt(v) : 0; }

}  // namespace

Values MeterTick(MeterState& st, const MeterInput& in, util::Time now, Rand& rng) {
  const double k = SmoothingFactor(in.Smoothing);
  // Each tick closes the fraction k of the remaining gap: from 0 toward 100 with k = 0.1 the
  // current reads 10, then 19.
  st.CurIA += (in.Current - st.CurIA) * k;
  st.CurIB += (in.Current - st.CurIB) * k;
  st.CurIC += (in.Current - st.CurIC) * k;
  st.CurPF += (in.PF - st.CurPF) * k;

  const PhaseFactors f = PhaseFactorsFor(in.Unbalance);
  const double ua = (f.a + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  const double ub = (f.b + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  const double uc = (f.c + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  // Large noise can push the factor below zero, hence the floor at 0.
  const double ia = std::max((f.a + (Uniform(rng) - 0.5) * 2 * in.Noise) * st.CurIA, 0.0);
  const double ib = std::max((f.b + (Uniform(rng) - 0.5) * 2 * in.Noise) * st.CurIB, 0.0);
  const double ic = std::max((f.c + (Uniform(rng) - 0.5) * 2 * in.Noise) * st.CurIC, 0.0);

  const double pf = st.CurPF;
  const double sa = ia * ua / 1000, sb = ib * ub / 1000, sc = ic * uc / 1000;
  const double pa = ia * ua * pf / 1000, pb = ib * ub * pf / 1000, pc = ic * uc * pf / 1000;
  double qa = SqrtPositive(sa * sa - pa * pa);
  double qb = SqrtPositive(sb * sb - pb * pb);
  double qc = SqrtPositive(sc * sc - pc * pc);
  const double s = sa + sb + sc;
  const double p = pa + pb + pc;
  double q = SqrtPositive(s * s - p * p);  // from the totals, not summed
  // The roots above are never negative, so the reactive powers take their sign from the power
  // factor here.
  if (pf < 0) {
    qa = -qa;
    qb = -qb;
    qc = -qc;
    q = -q;
  }

  const double half3 = std::sqrt(3.0) / 2;
  const double freq = 50 * (1 + in.Noise * (Uniform(rng) - 0.5) * 0.001);

  // The present power counts for the whole interval: 36 kW over one second adds 0.01 kWh. The
  // first tick has dt = 0 and only sets LastTick.
  const double dt = HoursSince(st.LastTick, now);
  st.LastTick = now;
  if (p > 0) {
    st.EpPositive += p * dt;
  } else {
    st.EpNegative += -p * dt;
  }
  if (q > 0) {
    st.EqPositive += q * dt;
  } else {
    st.EqNegative += -q * dt;
  }

  Values v;
  v.reserve(31);
  v["ua"] = ua;
  v["ub"] = ub;
  v["uc"] = uc;
  // With 220 V on both phases this gives 440 × 0.866, about 381 V.
  v["uab"] = (ua + ub) * half3;
  v["ubc"] = (ub + uc) * half3;
  v["uca"] = (uc + ua) * half3;
  v["ia"] = ia;
  v["ib"] = ib;
  v["ic"] = ic;
  v["pa"] = pa;
  v["pb"] = pb;
  v["pc"] = pc;
  v["p"] = p;
  v["qa"] = qa;
  v["qb"] = qb;
  v["qc"] = qc;
  v["q"] = q;
  v["sa"] = sa;
  v["sb"] = sb;
  v["sc"] = sc;
  v["s"] = s;
  v["pfa"] = pf;
  v["pfb"] = pf;
  v["pfc"] = pf;
  v["pf"] = pf;
  v["freq"] = freq;
  v["ep_total"] = st.EpPositive - st.EpNegative;
  v["ep_positive"] = st.EpPositive;
  v["ep_negative"] = st.EpNegative;
  v["eq_positive"] = st.EqPositive;
  v["eq_negative"] = st.EqNegative;
  return v;
}

}  // namespace telvaro::engine::physics

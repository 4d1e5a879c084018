#include "engine/kinds/meter/model.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::SmoothingFactor;
using physics::Uniform;

namespace {

double SqrtPositive(double v) { return v > 0 ? std::sqrt(v) : 0; }

}  // namespace

Values MeterTick(MeterState& st, const MeterInput& in, util::Time now, Rand& rng) {
  const double k = SmoothingFactor(in.Smoothing);
  st.CurIA += (in.Current - st.CurIA) * k;
  st.CurIB += (in.Current - st.CurIB) * k;
  st.CurIC += (in.Current - st.CurIC) * k;
  st.CurPF += (in.PF - st.CurPF) * k;

  const PhaseFactors f = PhaseFactorsFor(in.Unbalance);
  const double ua = (f.a + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  const double ub = (f.b + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  const double uc = (f.c + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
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
  if (pf < 0) {
    qa = -qa;
    qb = -qb;
    qc = -qc;
    q = -q;
  }

  const double half3 = std::sqrt(3.0) / 2;
  const double freq = 50 * (1 + in.Noise * (Uniform(rng) - 0.5) * 0.001);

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
  v.Append("ua", ua);
  v.Append("ub", ub);
  v.Append("uc", uc);
  v.Append("uab", (ua + ub) * half3);
  v.Append("ubc", (ub + uc) * half3);
  v.Append("uca", (uc + ua) * half3);
  v.Append("ia", ia);
  v.Append("ib", ib);
  v.Append("ic", ic);
  v.Append("pa", pa);
  v.Append("pb", pb);
  v.Append("pc", pc);
  v.Append("p", p);
  v.Append("qa", qa);
  v.Append("qb", qb);
  v.Append("qc", qc);
  v.Append("q", q);
  v.Append("sa", sa);
  v.Append("sb", sb);
  v.Append("sc", sc);
  v.Append("s", s);
  v.Append("pfa", pf);
  v.Append("pfb", pf);
  v.Append("pfc", pf);
  v.Append("pf", pf);
  v.Append("freq", freq);
  v.Append("ep_total", st.EpPositive - st.EpNegative);
  v.Append("ep_positive", st.EpPositive);
  v.Append("ep_negative", st.EpNegative);
  v.Append("eq_positive", st.EqPositive);
  v.Append("eq_negative", st.EqNegative);
  return v;
}

}  // namespace telvaro::engine::kinds

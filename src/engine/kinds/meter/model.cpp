/*
 * Computes the electrical values of one meter tick and integrates its energy registers. MeterTick
 * starts from a current and power factor and derives the powers; PoiTick starts from known powers
 * and derives the currents. Both fill a Phases and end in Publish, which advances the registers
 * and the tick time in MeterState. Positive active energy is therefore consumption for a load
 * meter, but export at a grid point.
 */
#include "engine/kinds/meter/model.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds {

using physics::HoursSince;
using physics::SmoothingFactor;
using physics::Uniform;

namespace {

// Rounding can leave S² − P² slightly below zero near unity power factor; this gives 0 there
// instead of NaN.
double SqrtPositive(double v) { return v > 0 ? std::sqrt(v) : 0; }

// One measurement of the three phases (kW, kvar, kVA).
struct Phases {
  double ua, ub, uc, ia, ib, ic;
  double pa, pb, pc, qa, qb, qc, sa, sb, sc;
  double p, q, s, pf, freq;
};

// Counts the energy of the tick by the sign of P and Q and lays the values
// out in the meter's order.
Values Publish(MeterState& st, const Phases& m, util::Time now) {
  // The elapsed time must be taken before LastTick is overwritten.
  const double dt = HoursSince(st.LastTick, now);
  st.LastTick = now;
  if (m.p > 0) {
    st.EpPositive += m.p * dt;
  } else {
    // Negated so that the register counts upwards: −6 kW over ten minutes adds 1 kWh.
    st.EpNegative += -m.p * dt;
  }
  if (m.q > 0) {
    st.EqPositive += m.q * dt;
  } else {
    st.EqNegative += -m.q * dt;
  }

  const double half3 = std::sqrt(3.0) / 2;
  Values v;
  v.reserve(31);
  v.Append("ua", m.ua);
  v.Append("ub", m.ub);
  v.Append("uc", m.uc);
  // The mean of two phase voltages times √3: 220 V on both gives about 381 V.
  v.Append("uab", (m.ua + m.ub) * half3);
  v.Append("ubc", (m.ub + m.uc) * half3);
  v.Append("uca", (m.uc + m.ua) * half3);
  v.Append("ia", m.ia);
  v.Append("ib", m.ib);
  v.Append("ic", m.ic);
  v.Append("pa", m.pa);
  v.Append("pb", m.pb);
  v.Append("pc", m.pc);
  v.Append("p", m.p);
  v.Append("qa", m.qa);
  v.Append("qb", m.qb);
  v.Append("qc", m.qc);
  v.Append("q", m.q);
  v.Append("sa", m.sa);
  v.Append("sb", m.sb);
  v.Append("sc", m.sc);
  v.Append("s", m.s);
  v.Append("pfa", m.pf);
  v.Append("pfb", m.pf);
  v.Append("pfc", m.pf);
  v.Append("pf", m.pf);
  v.Append("freq", m.freq);
  // The net of both directions, so it can fall or go negative.
  v.Append("ep_total", st.EpPositive - st.EpNegative);
  v.Append("ep_positive", st.EpPositive);
  v.Append("ep_negative", st.EpNegative);
  v.Append("eq_positive", st.EqPositive);
  v.Append("eq_negative", st.EqNegative);
  return v;
}

double Frequency(double noise, Rand& rng) { return 50 * (1 + noise * (Uniform(rng) - 0.5) * 0.001); }

}  // namespace

Values MeterTick(MeterState& st, const MeterInput& in, util::Time now, Rand& rng) {
  const double k = SmoothingFactor(in.Smoothing);
  // Each tick closes the fraction k of the gap: with k = 0.1, a step from 0 to 100 A reads 10, 19,
  // then 27.1.
  st.CurIA += (in.Current - st.CurIA) * k;
  st.CurIB += (in.Current - st.CurIB) * k;
  st.CurIC += (in.Current - st.CurIC) * k;
  st.CurPF += (in.PF - st.CurPF) * k;

  Phases m{};
  const PhaseFactors f = PhaseFactorsFor(in.Unbalance);
  m.ua = (f.a + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  m.ub = (f.b + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  m.uc = (f.c + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * in.Voltage;
  // Clamped because large noise could otherwise push a small phase factor below zero.
  m.ia = std::max((f.a + (Uniform(rng) - 0.5) * 2 * in.Noise) * st.CurIA, 0.0);
  m.ib = std::max((f.b + (Uniform(rng) - 0.5) * 2 * in.Noise) * st.CurIB, 0.0);
  m.ic = std::max((f.c + (Uniform(rng) - 0.5) * 2 * in.Noise) * st.CurIC, 0.0);

  const double pf = st.CurPF;
  m.pf = pf;
  m.sa = m.ia * m.ua / 1000, m.sb = m.ib * m.ub / 1000, m.sc = m.ic * m.uc / 1000;
  m.pa = m.ia * m.ua * pf / 1000, m.pb = m.ib * m.ub * pf / 1000, m.pc = m.ic * m.uc * pf / 1000;
  m.qa = SqrtPositive(m.sa * m.sa - m.pa * m.pa);
  m.qb = SqrtPositive(m.sb * m.sb - m.pb * m.pb);
  m.qc = SqrtPositive(m.sc * m.sc - m.pc * m.pc);
  m.s = m.sa + m.sb + m.sc;
  m.p = m.pa + m.pb + m.pc;
  m.q = SqrtPositive(m.s * m.s - m.p * m.p);  // from the totals, not summed
  // The square root loses the sign of Q, so it is taken from the smoothed power factor.
  if (pf < 0) {
    m.qa = -m.qa;
    m.qb = -m.qb;
    m.qc = -m.qc;
    m.q = -m.q;
  }
  m.freq = Frequency(in.Noise, rng);
  return Publish(st, m, now);
}

Values PoiTick(MeterState& st, const PoiInput& in, util::Time now, Rand& rng) {
  double rise = 0;
  if (in.ShortCircuit > 0) {
    const double z = std::hypot(1.0, in.XR);
    // 1/z and XR/z are the resistive and reactive shares of the grid impedance. Exporting 500 kW
    // with Q = 0 and XR = 5 into 10000 kVA raises the voltage by about 0.98 %, 220 V to 222.2 V;
    // importing lowers it.
    rise = (in.P / z + in.Q * in.XR / z) / in.ShortCircuit;
  }
  const double u = in.Voltage * (1 + rise);
  Phases m{};
  const PhaseFactors f = PhaseFactorsFor(in.Unbalance);
  m.ua = (f.a + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * u;
  m.ub = (f.b + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * u;
  m.uc = (f.c + (Uniform(rng) - 0.5) * 2 * in.Noise * 0.005) * u;
  m.p = in.P;
  m.q = in.Q;
  m.pa = m.pb = m.pc = in.P / 3;
  m.qa = m.qb = m.qc = in.Q / 3;
  m.sa = m.sb = m.sc = std::hypot(m.pa, m.qa);
  m.s = std::hypot(in.P, in.Q);
  // Power is split evenly, so unequal phase voltages show up as unequal currents. These carry no
  // sign, and a dead phase reads 0.
  m.ia = m.ua > 0 ? m.sa * 1000 / m.ua : 0;
  m.ib = m.ub > 0 ? m.sb * 1000 / m.ub : 0;
  m.ic = m.uc > 0 ? m.sc * 1000 / m.uc : 0;
  // Takes the sign of P, and is 1 when nothing flows.
  m.pf = m.s > 0 ? in.P / m.s : 1;
  m.freq = Frequency(in.Noise, rng);
  return Publish(st, m, now);
}

}  // namespace telvaro::engine::kinds

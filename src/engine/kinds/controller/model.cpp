/*
 * Turns a plant target into device set-points and measures how the plant follows. LoopStep
 * computes one total command per call, with the caller's LoopState carrying the integral and the
 * stall count from one call to the next. Share splits an active-power total over PV and storage,
 * and QShare splits a total by capability; neither keeps state. StepWatch ignores samples until
 * Start has armed it, then updates its figures with each Sample.
 */
#include "engine/kinds/controller/model.h"

#include <algorithm>
#include <cmath>

namespace telvaro::engine::kinds::ppc {

LoopOutput LoopStep(LoopState& st, const LoopInput& in, const LoopGains& g) {
  LoopOutput out;
  // Sorted because std::clamp is undefined when the lower bound exceeds the upper.
  const double lo = std::min(in.Lo, in.Hi), hi = std::max(in.Lo, in.Hi);
  const double tol = in.Tolerance * in.Rated;
  out.Reference = std::clamp(in.Target, lo, hi);
  out.Error = out.Reference - in.Measured;
  const double devLo = std::min(in.DevLo, in.DevHi), devHi = std::max(in.DevLo, in.DevHi);
  // The trim acts near the target only: a step is the feed-forward's.
  const bool near = std::abs(out.Error) < g.Band * in.Rated;
  // Uses the integral left by the previous call, as st.I is updated only below. With Rated 1000
  // and default gains, an error of 10 adds 2 now and 0.2 to the next command.
  const double raw = out.Reference + in.Offset + (near ? g.Kp * out.Error : 0) + st.I;
  out.Command = std::clamp(raw, devLo, devHi);
  const bool atHi = raw >= devHi, atLo = raw <= devLo;
  // Nor does it integrate further into the bound the command sits on.
  if (near && !(atHi && out.Error > 0) && !(atLo && out.Error < 0)) {
    const double iMax = g.IMax * in.Rated;
    st.I = std::clamp(st.I + g.Ki * out.Error, -iMax, iMax);
  }
  const bool stalled = ((atHi && out.Error > tol) || (atLo && out.Error < -tol));
  st.Saturated = stalled ? st.Saturated + 1 : 0;
  out.Reached = std::abs(in.Target - in.Measured) <= tol;
  out.Unreachable = in.Target > hi + tol || in.Target < lo - tol || st.Saturated >= kStallCycles;
  return out;
}

Shares Share(double command, const std::vector<PvUnit>& pv, const std::vector<StorageUnit>& storage) {
  Shares s;
  double min = 0, avail = 0, charge = 0, discharge = 0;
  for (const PvUnit& u : pv) {
    const double a = std::max(u.Avail, 0.0);
    // A unit with less available than its minimum counts with what it has, which keeps min from
    // exceeding avail.
    min += std::min(u.Min, a);
    avail += a;
  }
  for (const StorageUnit& u : storage) charge += std::max(u.Charge, 0.0), discharge += std::max(u.Discharge, 0.0);

  const double pvPart = std::clamp(command, min, std::max(min, avail));
  double rest = command - pvPart;  // + discharge, − charge
  rest = std::clamp(rest, -charge, discharge);
  // Available 60 and 40, minimum 10 each, command 60: the ratio is (60 - 20) / (100 - 20) = 0.5
  // and the limits are 35 and 25. Without any span the ratio is 1, which avoids dividing by zero.
  s.Ratio = avail > min ? std::clamp((pvPart - min) / (avail - min), 0.0, 1.0) : 1.0;
  // Released inverters: whatever they can give, up to their rating.
  const bool release = command >= avail;
  s.Pv.reserve(pv.size());
  for (const PvUnit& u : pv) {
    const double a = std::max(u.Avail, 0.0), m = std::min(u.Min, a);
    s.Pv.push_back(release ? u.Rated : m + s.Ratio * (a - m));
  }
  s.PvTotal = pvPart;
  s.Storage.reserve(storage.size());
  for (const StorageUnit& u : storage) {
    double p = 0;
    if (rest > 0 && discharge > 0) p = rest * std::max(u.Discharge, 0.0) / discharge;
    if (rest < 0 && charge > 0) p = rest * std::max(u.Charge, 0.0) / charge;
    s.Storage.push_back(p);
  }
  s.StorageTotal = rest;
  return s;
}

std::vector<double> QShare(double command, const std::vector<double>& cap) {
  double total = 0;
  for (double c : cap) total += std::max(c, 0.0);
  const double q = std::clamp(command, -total, total);
  std::vector<double> out;
  out.reserve(cap.size());
  for (double c : cap) out.push_back(total > 0 ? q * std::max(c, 0.0) / total : 0);
  return out;
}

void StepWatch::Start(double t, double from, double to, double band) {
  active_ = true;
  t0_ = t, from_ = from, to_ = to, band_ = band;
  response_ = kNone, settling_ = kNone, overshoot_ = 0;
  settled_ = false;
  last_ = from;
}

void StepWatch::Sample(double t, double value) {
  if (!active_) return;
  last_ = value;
  const double step = to_ - from_;
  const double dt = t - t0_;
  // Dividing by the signed step serves both directions: from 100 down to 50, a value of 48 has
  // covered 104 % and overshoots by 4 %.
  if (std::isnan(response_) && std::abs(step) > 0 && (value - from_) / step >= 0.9) response_ = dt;
  if (std::abs(step) > 0) overshoot_ = std::max(overshoot_, (value - to_) / step * 100);
  const bool in = std::abs(value - to_) <= band_;
  if (in && !settled_) {
    settled_ = true;
    settling_ = dt;
  } else if (!in) {
    // Leaving the band voids the settling time; the next entry sets a new one.
    settled_ = false;
  }
}

double StepWatch::SteadyError(double rated) const {
  if (!active_ || !settled_ || rated <= 0) return kNone;
  return std::abs(to_ - last_) / rated * 100;
}

}  // namespace telvaro::engine::kinds::ppc

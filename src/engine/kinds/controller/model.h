// The plant power controller's control law (AGC for active power, AVC for
// reactive power), pure: one call per control cycle (the device's tick).
//
// One loop per quantity, on the grid connection point (POI):
//   r   = the target clamped to the POI's adjustable range [Lo, Hi]
//   e   = r − measured POI value
//   u   = r + Offset + trim          the devices' total command, clamped to
//                                    the devices' range [DevLo, DevHi]
// Offset is what lies between the devices and the POI (the loads the grid
// point meter subtracts), fed forward. The PI trim, Kp·e + I with
// I += Ki·e per cycle, acts only while |e| < Band: a step is carried by the
// feed-forward alone (devices approach it at their own ramps, so the trim
// neither kicks fast devices past the target nor winds up while slow ones
// travel), and the trim takes out what remains (losses, loads the meter
// does not see, devices short of their estimate). I never integrates
// further into a bound u already sits on (anti-windup) and stays within
// ±IMax.
//
// Default gains (LoopGains), per control cycle: Kp 0.2, Ki 0.02, Band 2 %
// of the plant's rated power, IMax 10 %. Measured on 20 inverters at their
// default smoothing (10 % of the gap per tick) with two ticks of
// measurement lag: a step of 40 % of rated settles within 1 % of rated in
// 36 cycles, overshoot below 1 %; devices that follow within a tick settle
// in 3 cycles without overshoot.
//
// Distribution of the active-power command (Share): PV first, in
// proportion to what each inverter can give between its technical minimum
// and its available power: set_i = Min_i + α·(Avail_i − Min_i), the same α
// for all; storage covers what PV cannot: the part of the command above
// the PV's available power is discharged, the part below the PV's minimum
// is charged, shared among the converters in proportion to what each may
// discharge or charge (its BMS's allowance). α ≥ 1 releases the inverters
// (their limit goes to their rated power).
//
// Reactive power (QShare): in proportion to each device's reactive
// capability, √(S² − P²) with S its rated power (active power has
// priority).
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace telvaro::engine::kinds::ppc {

struct LoopGains {
  double Kp = 0.2;
  double Ki = 0.02;
  double Band = 0.02;  // of the plant's rated power: the trim acts within it
  double IMax = 0.10;  // of the plant's rated power
};

struct LoopState {
  double I = 0;
  int Saturated = 0;  // cycles in a row u sat on a bound with |e| above the tolerance
};

struct LoopInput {
  double Target = 0;
  double Measured = 0;
  double Lo = 0, Hi = 0;        // the POI's adjustable range
  double Offset = 0;            // devices − POI, fed forward
  double DevLo = 0, DevHi = 0;  // the devices' range
  double Rated = 0;             // the plant's rated power (scales Band, IMax, Tolerance)
  double Tolerance = 0.01;      // of Rated: "reached" within it
};

struct LoopOutput {
  double Command = 0;  // the devices' total
  double Reference = 0;  // r
  double Error = 0;      // r − measured
  bool Reached = false;    // |target − measured| within the tolerance
  bool Unreachable = false;  // the target lies outside [Lo, Hi], or u has sat on a bound for StallCycles
};

inline constexpr int kStallCycles = 10;

LoopOutput LoopStep(LoopState& st, const LoopInput& in, const LoopGains& g);

// One inverter as Share sees it (kW).
struct PvUnit {
  double Rated = 0;
  double Avail = 0;  // what it can give now
  double Min = 0;    // its technical minimum
};
// One storage converter (kW): what its battery allows.
struct StorageUnit {
  double Charge = 0;     // ≥ 0
  double Discharge = 0;  // ≥ 0
};

struct Shares {
  std::vector<double> Pv;       // kW limit of each inverter
  std::vector<double> Storage;  // kW set-point of each converter, + discharge
  double Ratio = 0;             // α, clamped to [0, 1]
  double PvTotal = 0, StorageTotal = 0;
};

Shares Share(double command, const std::vector<PvUnit>& pv, const std::vector<StorageUnit>& storage);

// Reactive set-points (kvar) of devices with capability cap[i] ≥ 0 for a
// total `command`, clamped to ±Σcap.
std::vector<double> QShare(double command, const std::vector<double>& cap);

// The figures of a step response a dispatcher checks, measured on the
// simulated clock from the moment the target moved: response time (the
// first time the POI has covered 90 % of the step), settling time (from
// which it stays within the band, ± tolerance × rated, of the target),
// overshoot (the largest excursion beyond the target, in % of the step),
// steady-state error (|target − POI| in % of rated, once settled). NaN
// while not known.
class StepWatch {
 public:
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  // A new step from `from` to `to` at `t` (seconds of simulated time).
  void Start(double t, double from, double to, double band);
  void Sample(double t, double value);
  bool Active() const { return active_; }
  double Response() const { return response_; }
  double Settling() const { return settled_ ? settling_ : kNone; }
  double Overshoot() const { return active_ ? overshoot_ : kNone; }
  double SteadyError(double rated) const;

 private:
  bool active_ = false;
  double t0_ = 0, from_ = 0, to_ = 0, band_ = 0;
  double response_ = kNone, settling_ = kNone, overshoot_ = 0;
  bool settled_ = false;
  double last_ = 0;
};

}  // namespace telvaro::engine::kinds::ppc

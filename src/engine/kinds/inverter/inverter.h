// The inverter kind: grid-tied PV inverters (model.h). A device follows the
// station's irradiance and temperature (without a station: the daylight curve
// times the scenario's cloud_factor at 25 °C), keeps its energy and run-time
// counters, and raises status flips and power-limit crossings. It honours
// what is written to its control fields:
//   active_set      active-power limit, W (0: none; the scenario's
//                   power_limit while never written)
//   active_set_pct  active-power limit, % of rated power (0 holds the output
//                   at 0); the tighter of the two holds; both under the
//                   device's set-point watchdog
//   remote_ctrl     0 shuts the inverter down, anything else runs it
//   ramp_rate       % of rated power per simulated second for moving to a
//                   new target; 0 or never written: the scenario's smoothing
//   q_mode          0 the scenario's cos_phi (as ever), 1 fixed power factor
//                   pf_set, 2 fixed reactive power reactive_set, 3 Q(U) droop
//                   on the line voltage (scenario grid_voltage, curve
//                   qu_nominal / qu_deadband / qu_full / qu_qmax)
//   pf_set          signed power factor: > 0 over-excited (lagging, Q > 0,
//                   vars into the grid), < 0 under-excited (leading, Q < 0)
//   reactive_set    var, > 0 into the grid
// The apparent-power rating is the rated power (VA); in modes 1 to 3 the
// reactive power is cut to what it leaves beside the active power (P
// priority). Besides the model's fields it publishes available_power (W,
// what it would deliver now without any limit), limit_status (model.h's
// kLimitBy* bits) and active_set_pct (100 while none is written).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/kinds/inverter/model.h"
#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

const Kind& InverterKind();

// The control fields of an inverter's active-power limits: in W (0 or
// less: none) and in % of the rated power (0 holds the output at 0).
inline constexpr const char* kActiveSetField = "active_set";
inline constexpr const char* kActiveSetPctField = "active_set_pct";

// True exactly when `remote_ctrl` was written and equals 0.
bool ctrlShutdown(const Overrides& ov);

// Severity and message of an inverter alarm type; ("info", type) for
// unknown types.
std::pair<std::string, std::string> describeAlarm(const std::string& type, double cur, double prev);

// One running inverter.
class InverterDevice final : public State {
 public:
  InverterDevice(const model::DeviceModel& dm, const model::DeviceInstance& dev) : dm_(dm), dev_(dev) {}

  // Checks the set-point watchdog, then computes the tick.
  Values Tick(const TickInput& in, Host& host) override;
  // Status flips against the published status, then the active-power limit
  // with its hysteresis band (limit .. 1.05 × limit).
  void EvaluateAlarms(const Values& values, util::Time now, Host& host) override;
  // Stores the override; a write of the active-power limit also restarts
  // the set-point watchdog.
  void ApplyControl(const std::string& field, double value, util::Time now) override;

  // The set-point watchdog (DeviceInstance::SetpointWatchdog): an
  // active-power limit that no write of either limit has refreshed for that
  // many simulated seconds falls back to the rated power (active_set then
  // holds, and reads back, the rated power; active_set_pct 100), with a
  // "setpoint_watchdog" warning. A limit restored at start is guarded from
  // the first tick.
  void CheckSetpointWatchdog(util::Time now, Host& host);
  // The tighter of the written limits in W (active_set above 0,
  // active_set_pct of the rating); infinity when none is written.
  double WrittenLimit() const;

  // For tests: whether the power is over the limit, and when the limit was
  // last written while the watchdog guards one.
  bool OverLimit() const { return overLimit_; }
  std::optional<util::Time> ActiveSetAt() const { return activeSetAt_; }
  const InverterState& Physics() const { return st_; }

 private:
  void SaveOwnCounters(model::DeviceCounter& out) const override;
  void RestoreOwnCounters(const model::DeviceCounter& in) override;
  const model::DeviceModel& dm_;
  const model::DeviceInstance& dev_;
  InverterState st_;
  bool overLimit_ = false;
  std::optional<util::Time> activeSetAt_;
  bool armRestored_ = false;  // arm the watchdog at the first tick
};

}  // namespace telvaro::engine::kinds

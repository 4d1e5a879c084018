// The inverter kind: grid-tied PV inverters (model.h). A device follows the
// station's irradiance and temperature (without a station: the daylight curve
// times the scenario's cloud_factor at 25 °C), honours an active-power limit
// written to "active_set" (with the device's set-point watchdog) and a
// remote shutdown written to "remote_ctrl", keeps its energy and run-time
// counters, and raises status flips and power-limit crossings.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/kinds/inverter/model.h"
#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

const Kind& InverterKind();

// The control field of an inverter's active-power limit.
inline constexpr const char* kActiveSetField = "active_set";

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
  void SaveCounters(model::DeviceCounter& out) const override;
  void RestoreCounters(const model::DeviceCounter& in) override;

  // The set-point watchdog (DeviceInstance::SetpointWatchdog): an
  // active-power limit that no write has refreshed for that many simulated
  // seconds falls back to the rated power, with a "setpoint_watchdog"
  // warning.
  void CheckSetpointWatchdog(util::Time now, Host& host);

  // For tests: whether the power is over the limit, and when the limit was
  // last written while the watchdog guards one.
  bool OverLimit() const { return overLimit_; }
  std::optional<util::Time> ActiveSetAt() const { return activeSetAt_; }
  const InverterState& Physics() const { return st_; }

 private:
  const model::DeviceModel& dm_;
  const model::DeviceInstance& dev_;
  InverterState st_;
  bool overLimit_ = false;
  std::optional<util::Time> activeSetAt_;
};

}  // namespace telvaro::engine::kinds

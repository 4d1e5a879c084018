// The battery management kind (电池管理系统, BMS): one battery (model.h)
// paired with one storage converter, the PCS kind, named by its "pcs"
// setting. It integrates its state of charge from the DC power its
// converter reports on their kinds::Wire (keyed by the converter's UUID;
// without a running converter: 0; unpaired: the scenario's dc_power), and
// writes there its allowed powers, DC voltage and state of charge for the
// converter. It keeps its SOC and SOH across runs (a device that has none
// stored starts at the scenario's initial_soc and initial_soh) and raises
// an alarm whenever a watched condition changes level: SOC low or high,
// cell over or under voltage, over temperature, insulation low (level 1
// "warning", level 2, a protection, "critical", back to 0
// "<type>_recovered", "info").
#pragma once

#include <array>
#include <memory>

#include "engine/kinds/bms/model.h"
#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

const Kind& BmsKind();

// The alarm type of each condition (BmsCondition order).
inline constexpr const char* kBmsAlarmTypes[kBmsConditions] = {
    "soc_low", "soc_high", "cell_overvoltage", "cell_undervoltage", "over_temperature", "insulation_low"};

class BmsDevice final : public State {
 public:
  BmsDevice(const model::DeviceModel& dm, const model::DeviceInstance& dev) : dm_(dm), dev_(dev) {}
  ~BmsDevice() override;

  Values Tick(const TickInput& in, Host& host) override;
  void EvaluateAlarms(const Values& values, util::Time now, Host& host) override;

  const BmsState& Physics() const { return st_; }

 private:
  void SaveOwnCounters(model::DeviceCounter& out) const override;
  void RestoreOwnCounters(const model::DeviceCounter& in) override;
  const model::DeviceModel& dm_;
  const model::DeviceInstance& dev_;
  BmsState st_;
  bool restored_ = false;  // SOC and SOH came from the store
  bool linked_ = false;    // the wire was asked for
  std::shared_ptr<Wire> wire_;
  // The tick's value of each condition, and the level last reported.
  std::array<double, kBmsConditions> watched_{};
  std::array<int, kBmsConditions> reported_{};
};

}  // namespace telvaro::engine::kinds

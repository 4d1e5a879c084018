// The combiner-box kind (汇流箱): 8 to 24 PV strings on one DC bus
// (model.h). The number of strings is the number of string-current points
// of the device's point table (str1_i, str2_i, ... without a gap). A device
// follows the station's irradiance and temperature (without a station: the
// daylight curve times cloud_factor at 25 °C). One string can be made faulty,
// open or carrying a fraction of its current, by the scenario's
// fault_string / fault_ratio or by writing the control points of the same
// names (a write wins over the scenario until the device stops). It keeps its
// bus energy across runs and raises "string_low" when a string carries less
// than low_ratio of the strings' average while the irradiance is at least
// daylight_irradiance, "string_recovered" when it is back.
#pragma once

#include <vector>

#include "engine/kinds/combiner/model.h"
#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

const Kind& CombinerKind();

// The strings of a model: its str1_i, str2_i, ... points without a gap, at
// most kMaxCombinerStrings.
int CombinerStrings(const model::DeviceModel& dm);

// One running combiner box.
class CombinerDevice final : public State {
 public:
  explicit CombinerDevice(const model::DeviceModel& dm);

  Values Tick(const TickInput& in, Host& host) override;
  void EvaluateAlarms(const Values& values, util::Time now, Host& host) override;

  int Strings() const { return strings_; }

 private:
  void SaveOwnCounters(model::DeviceCounter& out) const override;
  void RestoreOwnCounters(const model::DeviceCounter& in) override;
  const int strings_;
  CombinerState st_;
  // What the alarm evaluation of a tick needs of its inputs (strand-owned).
  double irradiance_ = 0;
  double lowRatio_ = 0;
  double daylight_ = 0;
  // Per string: whether it is reported low.
  std::vector<bool> low_;
};

}  // namespace telvaro::engine::kinds

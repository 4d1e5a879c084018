// The meter kind: three-phase energy meters (model.h). A device's current
// comes from the scenario, or, for a load type with a profile (the device
// setting "load_type", load.h), from that profile's power at the station's
// temperature; it keeps its four energy registers across runs.
#pragma once

#include "engine/kinds/kind.h"
#include "engine/kinds/meter/model.h"

namespace telvaro::engine::kinds {

const Kind& MeterKind();

// One running meter.
class MeterDevice final : public State {
 public:
  explicit MeterDevice(const model::DeviceInstance& dev) : dev_(dev) {}

  Values Tick(const TickInput& in, Host& host) override;

  const MeterState& Physics() const { return st_; }

 private:
  void SaveOwnCounters(model::DeviceCounter& out) const override;
  void RestoreOwnCounters(const model::DeviceCounter& in) override;
  const model::DeviceInstance& dev_;
  MeterState st_;
};

}  // namespace telvaro::engine::kinds

// The meter kind: three-phase energy meters (model.h). A device's current
// comes from the scenario, or, for a load type with a profile (the device
// setting "load_type", load.h), from that profile's power at the station's
// temperature; it keeps its four energy registers across runs.
//
// A meter marked as its station's grid connection point (the setting
// "grid_point" = "1", station_power.h) measures instead what the station's
// other running devices exchange with the grid, export positive (PoiTick):
// its inverters' and storage converters' power minus its other meters'
// loads, as each published on its last tick (one tick of lag at most). A
// marked meter without a station measures its load like any other.
#pragma once

#include <memory>

#include "engine/kinds/kind.h"
#include "engine/kinds/meter/model.h"
#include "engine/kinds/station_power.h"

namespace telvaro::engine::kinds {

const Kind& MeterKind();

// One running meter.
class MeterDevice final : public State {
 public:
  explicit MeterDevice(const model::DeviceInstance& dev);
  ~MeterDevice() override;

  Values Tick(const TickInput& in, Host& host) override;

  const MeterState& Physics() const { return st_; }

 private:
  void SaveOwnCounters(model::DeviceCounter& out) const override;
  void RestoreOwnCounters(const model::DeviceCounter& in) override;
  const model::DeviceInstance& dev_;
  MeterState st_;
  // The station's exchange, for a grid-point meter only.
  std::unique_ptr<StationPower> station_;
};

}  // namespace telvaro::engine::kinds

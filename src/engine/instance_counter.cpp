// Energy and run-time counters of an instance: taken over from the stored row
// when the device starts, snapshotted for the saves at stop and by the
// periodic flush.
#include "engine/instance.h"

namespace telvaro::engine {

void Instance::RestoreCounters(const model::DeviceCounter& c) {
  std::unique_lock lock(stateMu_);
  if (state_.inverter) {
    state_.inverter->DailyEnergy = c.DailyEnergy;
    state_.inverter->TotalEnergy = c.TotalEnergy;
    state_.inverter->RunHours = c.RunHours;
    state_.inverter->LastDay = c.LastDay;
  } else if (state_.meter) {
    state_.meter->EpPositive = c.EpPositive;
    state_.meter->EpNegative = c.EpNegative;
    state_.meter->EqPositive = c.EqPositive;
    state_.meter->EqNegative = c.EqNegative;
  }
}

std::optional<model::DeviceCounter> Instance::SnapshotCounter(util::Time now) const {
  if (dm_->Type != "meter" && dm_->Type != "inverter") return std::nullopt;
  model::DeviceCounter c;
  c.DeviceUUID = dev_.UUID;
  c.UpdatedAt = now;
  std::shared_lock lock(stateMu_);
  if (state_.inverter) {
    c.DailyEnergy = state_.inverter->DailyEnergy;
    c.TotalEnergy = state_.inverter->TotalEnergy;
    c.RunHours = state_.inverter->RunHours;
    c.LastDay = state_.inverter->LastDay;
  } else if (state_.meter) {
    c.EpPositive = state_.meter->EpPositive;
    c.EpNegative = state_.meter->EpNegative;
    c.EqPositive = state_.meter->EqPositive;
    c.EqNegative = state_.meter->EqNegative;
  }
  return c;
}

}  // namespace telvaro::engine

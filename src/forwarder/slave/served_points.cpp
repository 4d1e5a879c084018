/*
 * Joins a forwarder's enabled mappings with their device models' point definitions into a list
 * ready to serve, and works out system values from the simulation clock. A build makes one store
 * query, asks the registry once per distinct model and gives each device one index that its points
 * share. System values are not stored; SystemValue computes them from the clock on each call.
 */
#include "forwarder/slave/served_points.h"

#include <unordered_map>

#include "forwarder/slave/slave.h"
#include "pointtable/registry.h"
#include "simclock/clock.h"
#include "store/forwarding.h"
#include "util/timeutil.h"

namespace telvaro::forwarder {

namespace {

PointInfo InfoOf(const model::PointDefinition& d) {
  return PointInfo{d.Field, d.Name, d.DataType, d.Unit, d.Writable, d.Category};
}

ServedPoint SystemPoint(ValueSource source, const char* field, const char* name, std::uint16_t reg) {
  ServedPoint p;
  p.Source = source;
  p.Info = PointInfo{field, name, "uint16", "", false, "measure"};
  p.Address = reg;
  return p;
}

}  // namespace

double ServedPoints::SystemValue(ValueSource source, const simclock::Clock* clock) {
  if (clock == nullptr) return 0;
  switch (source) {
    case ValueSource::kSimHour:
      return util::ToLocal(clock->Now()).hour;
    case ValueSource::kSimMinute:
      return util::ToLocal(clock->Now()).minute;
    case ValueSource::kSimSpeed: {
      const double s = clock->Speed() * 100;
      // Truncated toward zero, kept to its low 16 bits; a speed too large for
      // a 64-bit integer has no meaningful reading and gives 0.
      if (!(s > -9.2e18 && s < 9.2e18)) return 0;
      // Speed 1.5 reads 150; speed 700 gives 70000, which wraps to 70000 - 65536 = 4464.
      return static_cast<double>(static_cast<std::int64_t>(s) & 0xFFFF);
    }
    case ValueSource::kDevice:
      break;
  }
  return 0;
}

Result<ServedPoints> BuildServedPoints(const model::Forwarder& fwd, const SlaveDeps& deps, const ServeOptions& opts) {
  auto rows = deps.mappings->ListMappedPointsByForwarder(fwd.ID);
  if (!rows.ok()) return rows.error().Wrap("查询转发映射失败: ");
  ServedPoints set;
  std::unordered_map<std::string, std::uint32_t> deviceIndex;
  std::unordered_map<std::string, const model::DeviceModel*> models;
  set.Points.reserve(rows->size() + (opts.SystemPoints ? 3 : 0));
  for (const auto& r : *rows) {
    if (!r.Enabled) continue;
    // The null entry stays when the model is not registered, so further mappings of that model are
    // skipped without asking the registry again.
    auto [m, added] = models.try_emplace(r.ModelID, nullptr);
    if (added) {
      if (auto model = deps.registry->GetModel(r.ModelID)) {
        // The raw pointer stays valid after the move: models_ takes over the shared ownership and
        // the model itself does not change place. Def points into it.
        m->second = model.get();
        set.models_.push_back(std::move(model));
      }
    }
    const model::PointDefinition* def = m->second ? m->second->FindPoint(r.PointField) : nullptr;
    // Skipped before the device is added, so Devices lists only devices with at least one served
    // point.
    if (def == nullptr) continue;
    // The current size is the index the device gets if it is new: the first gets 0, the second 1,
    // and a repeated UUID keeps its first index.
    auto [dev, newDevice] = deviceIndex.try_emplace(r.DeviceUUID, static_cast<std::uint32_t>(set.Devices.size()));
    if (newDevice) set.Devices.push_back(ServedDevice{r.DeviceUUID, deps.cache->Ref(r.DeviceUUID), r.DeviceName});
    set.Points.push_back(ServedPoint{.Source = ValueSource::kDevice,
                                     .Device = dev->second,
                                     .Info = InfoOf(*def),
                                     .Def = def,
                                     .Address = r.TargetAddr,
                                     .Unit = r.Unit,
                                     .Iec104 = r.Iec104,
                                     .Slot = cache::ShardedMap::FieldSlot(r.PointField)});
  }
  if (opts.SystemPoints) {
    set.Points.push_back(SystemPoint(ValueSource::kSimHour, "sim_hour", "仿真时", kSysRegHour));
    set.Points.push_back(SystemPoint(ValueSource::kSimMinute, "sim_minute", "仿真分", kSysRegMinute));
    set.Points.push_back(SystemPoint(ValueSource::kSimSpeed, "sim_speed", "仿真倍速×100", kSysRegSpeed));
  }
  return set;
}

}  // namespace telvaro::forwarder

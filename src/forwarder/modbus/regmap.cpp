/*
 * Builds maps from first register to device point out of a forwarder's stored mappings. eachEntry
 * runs the store query, filters the mappings and hands each usable one to a callback; the two
 * builders differ only in that callback, which files entries in one map or in one map per unit.
 */
#include "forwarder/modbus/regmap.h"

#include "pointtable/registry.h"
#include "store/forwarding.h"

namespace telvaro::forwarder::modbus {

namespace {

// Calls add(unit, first register, entry) for every enabled mapping whose
// model and field are known, in address order.
template <class Add>
Status eachEntry(const std::string& forwarderID, const store::ForwardingStore& mappings,
                 const pointtable::Registry& pt, Add&& add) {
  auto points = mappings.ListMappedPointsByForwarder(forwarderID);
  // The only failure, and it comes before the first add, so no half-filled map arises.
  if (!points.ok()) return points.error().Wrap("查询转发映射失败: ");
  for (const auto& p : *points) {
    if (!p.Enabled) continue;
    auto model = pt.GetModel(p.ModelID);
    if (!model) continue;
    // The entry takes its own copy of the definition. Address 70000 becomes register 4464.
    if (const model::PointDefinition* pd = model->FindPoint(p.PointField))
      add(p.Unit, static_cast<std::uint16_t>(p.TargetAddr & 0xFFFF), RegEntry{p.DeviceUUID, p.PointField, *pd});
  }
  return {};
}

}  // namespace

Result<RegMap> buildRegMap(const std::string& forwarderID, const store::ForwardingStore& mappings,
                           const pointtable::Registry& pt) {
  RegMap m;
  // The unit is ignored, so mappings of different units compete for the same address.
  auto st = eachEntry(forwarderID, mappings, pt,
                      [&](int64_t, std::uint16_t addr, RegEntry e) { m.insert_or_assign(addr, std::move(e)); });
  if (!st) return st.error();
  return m;
}

Result<UnitRegMaps> buildUnitRegMaps(const std::string& forwarderID, const store::ForwardingStore& mappings,
                                     const pointtable::Registry& pt) {
  UnitRegMaps m;
  auto st = eachEntry(forwarderID, mappings, pt, [&](int64_t unit, std::uint16_t addr, RegEntry e) {
    // Checked while still 64 bits wide; cast first, unit 257 would pass as 1.
    if (unit < 1 || unit > 247) return;
    m[static_cast<std::uint8_t>(unit)].insert_or_assign(addr, std::move(e));
  });
  if (!st) return st.error();
  return m;
}

}  // namespace telvaro::forwarder::modbus

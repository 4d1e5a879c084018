/*
 * Turns a forwarder's stored point mappings into the register map its Modbus handler serves.
 */
#include "app/forwarder/modbus/regmap.h"

#include "pointtable/registry.h"
#include "store/forwarding.h"

namespace telvaro::forwarder::modbus {

// Skips disabled mappings and unknown models or fields without an error. Addresses keep their low
// 16 bits (65537 becomes 1), and a later mapping replaces an earlier one there.
Result<RegMap> buildRegMap(const std::string& forwarderID, const store::ForwardingStore& mappings,
                           const pointtable::Registry& pt) {
  auto points = mappings.ListMappedPointsByForwarder(forwarderID);
  if (!points.ok()) return points.error().Wrap("查询转发映射失败: ");
  RegMap m;
  for (const auto& p : *points) {
    if (!p.Enabled) continue;
    auto model = pt.GetModel(p.ModelID);
    if (!model) continue;
    if (const model::PointDefinition* pd = model->FindPoint(p.PointField))
      m.insert_or_assign(static_cast<std::uint16_t>(p.TargetAddr & 0xFFFF), RegEntry{p.DeviceUUID, p.PointField, *pd});
  }
  return m;
}

}  // namespace telvaro::forwarder::modbus

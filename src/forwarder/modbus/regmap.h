// The register map of one running slave: which device point each holding
// register serves. Built once when the slave starts from the forwarder's
// enabled mappings and the point tables the registry holds at that moment;
// read-only afterwards, so any number of request threads may read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "model/point_table.h"
#include "util/result.h"

namespace telvaro::pointtable {
class Registry;
}
namespace telvaro::store {
class ForwardingStore;
}

namespace telvaro::forwarder::modbus {

// One mapped point, keyed by its first register.
struct RegEntry {
  std::string DeviceUUID;  // the device whose cached value is served
  std::string Field;       // the value key (the point's point_field)
  model::PointDefinition PD;  // from the device's model, as held at start
};

// First register (the mapping's address modulo 65536) -> entry.
using RegMap = std::unordered_map<std::uint16_t, RegEntry>;
// Unit ID -> the register map of that unit (gateway mode).
using UnitRegMaps = std::map<std::uint8_t, RegMap>;

// Reads the forwarder's mappings (by address) and keeps the enabled ones whose
// device model is registered and defines the point's field; a later mapping
// on the same address replaces an earlier one. Skipped mappings are not
// reported: their registers read as unmapped. A failed query gives
// "查询转发映射失败: <cause>". Blocking (one store query).
Result<RegMap> buildRegMap(const std::string& forwarderID, const store::ForwardingStore& mappings,
                           const pointtable::Registry& pt);

// The same per unit, for a gateway: each mapping goes to the map of its
// unit; mappings without a unit (0) are skipped.
Result<UnitRegMaps> buildUnitRegMaps(const std::string& forwarderID, const store::ForwardingStore& mappings,
                                     const pointtable::Registry& pt);

}  // namespace telvaro::forwarder::modbus

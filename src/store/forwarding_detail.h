// Shared by the forwarding store's files (forwarding_*.cpp): one helper per
// rule, each run inside the caller's Run() on its connection. Internal to the
// store library.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/protocol.h"
#include "model/records.h"
#include "store/record_checks.h"
#include "store/rows.h"

namespace telvaro::pointtable {
class Registry;
}

namespace telvaro::store::forwarding_detail {

using model::Forwarder;

// Register count of a point given its device's model and its field: the
// definition's Quantity (0 kept), 1 when the model or field is unknown.
int64_t QuantityOf(const pointtable::Registry* reg, const std::string& modelID, const std::string& field);

// Register counts of the given point IDs (1 for an ID without a point),
// looked up in chunks that fit the bind limit.
std::unordered_map<std::string, int64_t> Quantities(Conn& c, const pointtable::Registry* reg,
                                                   const std::vector<std::string>& ids);

struct Placed {
  std::string id;
  int64_t addr = 0;
  int64_t qty = 1;
  int64_t unit = 0;
};

// Every mapping of a forwarder (optionally without one mapping) with the
// register count of its point (1 each when `perObject`), by address.
std::vector<Placed> PlacedMappings(Conn& c, const pointtable::Registry* reg, const std::string& forwarderID,
                                   const std::string& except = "", bool perObject = false);

// The stored forwarder, or nothing.
std::optional<Forwarder> StoredForwarder(Conn& c, const std::string& forwarderID);
// Whether the forwarder's protocol gives every point one object address
// (model/protocol.h) instead of registers.
bool IsObjectAddressed(const Forwarder& f);
// Whether the stored forwarder is a gateway (each device's unit its own
// register space).
bool IsGateway(const Forwarder& f);


// Device of each given point ID ("" for an ID without a point).
std::unordered_map<std::string, std::string> DevicesOf(Conn& c, const std::vector<std::string>& ids);

// The unit of every device the forwarder has bound (the first found when a
// device's mappings disagree); devices without a unit are left out.
std::unordered_map<std::string, int64_t> DeviceUnits(Conn& c, const std::string& forwarderID);

// The lowest unit 1..247 not in `used`, 0 when all are taken.
int64_t FreeUnit(const std::set<int64_t>& used);

inline constexpr const char* kUnitsExhausted = "网关单元地址已用尽(1-247)";
inline constexpr const char* kPortInUse = "监听端口已被占用";

// Gives every device of the forwarder whose mappings have no unit (0, from
// before units) the lowest free one, in the order of their lowest address.
Status AssignMissingUnits(Conn& c, const std::string& forwarderID);

}  // namespace telvaro::store::forwarding_detail

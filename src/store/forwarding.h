// The store of the forwarding subsystem: device points (generated from the
// device's model), forwarders, and the mappings binding points to register
// addresses. Binding (address allocation) and moving a mapping (overlap test)
// each run as one write transaction, so concurrent binds never map two points
// to one register; a unique index on (forwarder_id, point_id) keeps a point
// bound once per forwarder, and the unique index on listen_port backs the
// port rule. Thread-safe.
//
// One class over three aggregates, one source file each: device points
// (forwarding_points.cpp), mappings (forwarding_mappings.cpp) and forwarders
// (forwarding_forwarders.cpp); the rules they share are in
// forwarding_detail.h. How a forwarder's mappings are addressed (registers
// or one object per point) is its protocol's (model/protocol.h).
//
// Lifetime: the database and the registry must outlive the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"
#include "util/result.h"

namespace telvaro::pointtable {
class Registry;
}

namespace telvaro::store {

class Database;

class ForwardingStore {
 public:
  // `registry` supplies the point tables that points are generated from and
  // register counts are read from; null stands for "no tables loaded".
  ForwardingStore(Database& db, const pointtable::Registry* registry) : db_(db), registry_(registry) {}
  // The registry handed in (may be null).
  const pointtable::Registry* Registry() const { return registry_; }
  ForwardingStore(const ForwardingStore&) = delete;
  ForwardingStore& operator=(const ForwardingStore&) = delete;

  // ---- device points ----
  // Creates one point per definition of the model (in model order, one
  // multi-row insert). "点表未初始化" without a registry, "型号不存在: <id>"
  // for an unknown model.
  Status GenerateDevicePoints(const std::string& deviceUUID, const std::string& modelID);
  // The points GenerateDevicePoints would insert, not stored; same errors.
  Result<std::vector<model::DevicePoint>> PointsOf(const std::string& deviceUUID, const std::string& modelID) const;
  // The points of every device of `devices`, device after device, as
  // PointsOf makes them (same errors), except that their IDs are drawn at
  // once and handed out in ascending order: inserted in this order, the rows
  // append to the unique index on point_id in one sweep, where random keys
  // would each land on another page of an index that grows with the fleet.
  Result<std::vector<model::DevicePoint>> PointsOfDevices(const std::vector<model::DeviceInstance>& devices) const;
  // Generates the points of every device that has none (a device stored
  // before its points were, by an older version or a failed generation)
  // and whose model is known. Returns how many devices got points.
  Result<int64_t> GenerateMissingPoints();
  Result<std::optional<model::DevicePoint>> GetDevicePoint(const std::string& pointID) const;
  Status DeleteDevicePoints(const std::string& deviceUUID);
  // Every stored point, in no declared order (configuration export).
  Result<std::vector<model::DevicePoint>> ListAllDevicePoints() const;

  // ---- mappings ----
  // The forwarder's mappings joined with their points and devices, by address.
  Result<std::vector<model::PointWithDevice>> ListMappedPointsByForwarder(const std::string& forwarderID) const;
  // A page of the forwarder's mappings as ListMappedPointsByForwarder gives
  // them. `NameContains` matches a part of the device name, the point name or
  // the point field literally (no wildcards); `ByUnit` orders by gateway unit
  // first, then by address. `Limit` < 0: no limit. Without a name filter the
  // page is cut along the (forwarder, [unit,] address) index before the join
  // and Total counts the forwarder's mapping rows: a page walks index
  // entries up to its end and joins only its own rows (bench/
  // mapping_page_bench). The filter reads the whole join.
  struct MappedPointFilter {
    std::string ForwarderID;
    std::string NameContains;
    bool ByUnit = false;
    int64_t Offset = 0;
    int64_t Limit = -1;
  };
  struct MappedPointPage {
    std::vector<model::PointWithDevice> Items;
    int64_t Total = 0;  // mappings matching the filter, over all pages
  };
  Result<MappedPointPage> ListMappedPointsPage(const MappedPointFilter& f) const;
  // Every point (or every point of one device) with its mapping state for the
  // forwarder, ordered by device, category, id.
  Result<std::vector<model::DevicePointWithStatus>> ListAllPointsWithForwarderStatus(const std::string& forwarderID,
                                                                                     const std::string& deviceUUID) const;
  // One forwarder's mappings, or all when forwarderID is empty; by address.
  Result<std::vector<model::ForwardMapping>> ListMappings(const std::string& forwarderID) const;
  // The device's points not yet bound by the forwarder, by id.
  Result<std::vector<model::DevicePoint>> ListPointsNotInForwarder(const std::string& deviceUUID,
                                                                   const std::string& forwarderID) const;
  // Binds points after the highest register in use, in request order; points
  // already bound are skipped. Returns the created mappings. A device's
  // first bind gives it the lowest unit (1-247) free in the forwarder; in
  // "per_device" mode the addresses follow the highest register of that unit
  // (a device's first bind starts at 0). "网关单元地址已用尽(1-247)" when no
  // unit is left in a gateway; elsewhere a device past the 247th is bound
  // without a unit (0) and gets one when the forwarder becomes a gateway.
  // A point that no longer exists is refused ("点位不存在: <id>"): the check
  // and the insert are one write transaction, so a bind racing a device's
  // deletion leaves no mapping behind.
  // In "per_device" mode the overlap test of UpdateMappingAddr is per unit.
  Result<std::vector<model::ForwardMapping>> AddMappings(const std::string& forwarderID,
                                                         const std::vector<std::string>& pointIDs);
  // Binds every point of the device; returns how many mappings were created.
  Result<int64_t> AddDeviceAllPoints(const std::string& forwarderID, const std::string& deviceUUID);
  // The same for several devices in one transaction (AddMappings of all
  // their points): the devices without points are listed in `pointless`
  // and bind nothing; returns how many mappings were created.
  Result<int64_t> AddDevicesAllPoints(const std::string& forwarderID, const std::vector<std::string>& deviceUUIDs,
                                      std::vector<std::string>& pointless);
  // Moves a mapping; refuses a range overlapping another mapping of the
  // forwarder. In an "iec104" forwarder every point takes one address (its
  // IOA, 1-16777215): binding continues after the highest IOA (from 1), and
  // a move is refused only onto an IOA in use.
  Status UpdateMappingAddr(const std::string& mappingID, int64_t newAddr);
  // Sets a mapping's IEC 104 ASDU type (0, 1, 3, 11, 13, 15), interrogation
  // group (0-16) and deadband (0-100 %, 0: the forwarder's).
  Status UpdateMappingIec(const std::string& mappingID, int64_t asduType, int64_t group, double deadband);
  Status UpdateMappingEnabled(const std::string& mappingID, bool enabled);
  // Moves every mapping of the device in the forwarder to `unit` (1-247),
  // refused when another device of the forwarder has it ("单元地址 <n> 已被设备
  // <name> 使用") or the device is not bound ("该设备未绑定到此转发器").
  Status UpdateDeviceUnit(const std::string& forwarderID, const std::string& deviceUUID, int64_t unit);
  Result<std::optional<model::ForwardMapping>> GetMapping(const std::string& mappingID) const;
  Status DeleteMapping(const std::string& mappingID);
  // Register count of a point from its device's model; 1 when unknown.
  uint8_t QuantityForPoint(const std::string& pointID) const;

  // ---- forwarders ----
  Result<std::vector<model::Forwarder>> ListForwarders() const;  // newest first
  Result<std::optional<model::Forwarder>> GetForwarder(const std::string& id) const;
  // Port 502 or 1024-65535, slave address 1-247 (0 becomes 1), port unused;
  // IEC 104 parameters in range (0 takes the default): 1 <= w <= k <= 32767,
  // t0-t3 1-255 s with t2 < t1, cyclic period 0-86400 s, deadband 0-100 %.
  Status CreateForwarder(model::Forwarder& f);
  // Same rules (0 is refused), then a full save; a forwarder saved as
  // "per_device" gives its devices without a unit the lowest free ones.
  // Unit mode "", "single" or "per_device"; an RTU baud of 0 (unset) or
  // 1200-115200; register layout "", "packed" or "native" ("寄存器布局无效，
  // 支持 packed / native").
  Status UpdateForwarder(model::Forwarder& f);
  // Deletes a forwarder's mappings and it in one transaction (not found for
  // an unknown one); whether it may go (not running) is ops::ForwarderOps's
  // check.
  Status DeleteForwarder(const std::string& id);
  Status UpdateForwarderStatus(const std::string& id, model::RunStatus status);
  // Stores the injected link faults (JSON text, "" = none) of a forwarder,
  // the other parameters kept; not found for an unknown forwarder.
  Status UpdateForwarderFaults(const std::string& id, const std::string& faults);

 private:
  Database& db_;
  const pointtable::Registry* const registry_;
};

}  // namespace telvaro::store

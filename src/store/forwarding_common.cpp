// Helpers of the forwarding store shared by its files (forwarding_detail.h).
#include "store/forwarding_detail.h"

#include <algorithm>

#include "pointtable/registry.h"

namespace telvaro::store::forwarding_detail {


// Register count of a point given its device's model and its field: the
// definition's Quantity (0 kept), 1 when the model or field is unknown.
int64_t QuantityOf(const pointtable::Registry* reg, const std::string& modelID, const std::string& field) {
  if (modelID.empty() || reg == nullptr) return 1;
  auto m = reg->GetModel(modelID);
  const model::PointDefinition* p = m ? m->FindPoint(field) : nullptr;
  return p != nullptr ? p->Quantity : 1;
}

// Register counts of the given point IDs (1 for an ID without a point),
// looked up in chunks that fit the bind limit.
std::unordered_map<std::string, int64_t> Quantities(Conn& c, const pointtable::Registry* reg,
                                                   const std::vector<std::string>& ids) {
  std::unordered_map<std::string, int64_t> out;
  const size_t per = static_cast<size_t>(std::max(1, c.MaxVariables()));
  for (size_t b = 0; b < ids.size(); b += per) {
    const size_t e = std::min(ids.size(), b + per);
    Stmt st(c,
            "SELECT dp.\"point_id\", dp.\"point_field\", di.\"model_id\" FROM \"device_points\" AS dp "
            "JOIN \"device_instances\" AS di ON dp.\"device_uuid\" = di.\"uuid\" WHERE dp.\"point_id\" IN (" +
                Placeholders(e - b) + ")",
            false);
    for (size_t i = b; i < e; ++i) st.Bind(ids[i]);
    while (st.Step()) out[st.Col(0).getString()] = QuantityOf(reg, st.Col(2).getString(), st.Col(1).getString());
  }
  for (const auto& id : ids) out.emplace(id, 1);
  return out;
}


// Every mapping of a forwarder (optionally without one mapping) with the
// register count of its point (1 each when `perObject`), by address.
std::vector<Placed> PlacedMappings(Conn& c, const pointtable::Registry* reg, const std::string& forwarderID,
                                   const std::string& except, bool perObject) {
  Stmt st(c,
          "SELECT m.\"id\", m.\"target_addr\", dp.\"point_field\", di.\"model_id\", m.\"unit\" FROM \"forward_mappings\" AS m "
          "LEFT JOIN \"device_points\" AS dp ON dp.\"point_id\" = m.\"point_id\" "
          "LEFT JOIN \"device_instances\" AS di ON di.\"uuid\" = dp.\"device_uuid\" "
          "WHERE m.\"forwarder_id\" = ? AND m.\"id\" <> ? ORDER BY m.\"target_addr\"");
  st.BindAll(forwarderID, except);
  std::vector<Placed> out;
  while (st.Step()) {
    Placed p;
    p.id = st.Col(0).getString();
    p.addr = st.Col(1).getInt64();
    p.qty = perObject || st.Col(3).isNull() ? 1 : QuantityOf(reg, st.Col(3).getString(), st.Col(2).getString());
    p.unit = st.Col(4).getInt64();
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<Forwarder> StoredForwarder(Conn& c, const std::string& forwarderID) {
  return First<Forwarder>(c, "\"id\" = ?", {forwarderID});
}

bool IsObjectAddressed(const Forwarder& f) {
  const model::ProtocolInfo* p = model::FindProtocol(f.Protocol);
  return p != nullptr && p->Addresses == model::Addressing::kObjects;
}

// Device of each given point ID ("" for an ID without a point).
std::unordered_map<std::string, std::string> DevicesOf(Conn& c, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> out;
  const size_t per = static_cast<size_t>(std::max(1, c.MaxVariables()));
  for (size_t b = 0; b < ids.size(); b += per) {
    const size_t e = std::min(ids.size(), b + per);
    Stmt st(c, "SELECT \"point_id\", \"device_uuid\" FROM \"device_points\" WHERE \"point_id\" IN (" +
                   Placeholders(e - b) + ")");
    for (size_t i = b; i < e; ++i) st.Bind(ids[i]);
    while (st.Step()) out[st.Col(0).getString()] = st.Col(1).getString();
  }
  for (const auto& id : ids) out.emplace(id, "");
  return out;
}

// The unit of every device the forwarder has bound (the first found when a
// device's mappings disagree); devices without a unit are left out.
std::unordered_map<std::string, int64_t> DeviceUnits(Conn& c, const std::string& forwarderID) {
  std::unordered_map<std::string, int64_t> out;
  Stmt st(c,
          "SELECT COALESCE(dp.\"device_uuid\", ''), m.\"unit\" FROM \"forward_mappings\" AS m "
          "LEFT JOIN \"device_points\" AS dp ON dp.\"point_id\" = m.\"point_id\" "
          "WHERE m.\"forwarder_id\" = ? AND m.\"unit\" > 0 ORDER BY m.\"target_addr\"");
  st.Bind(forwarderID);
  while (st.Step()) out.emplace(st.Col(0).getString(), st.Col(1).getInt64());
  return out;
}

// The lowest unit 1..247 not in `used`, 0 when all are taken.
int64_t FreeUnit(const std::set<int64_t>& used) {
  for (int64_t u = 1; u <= 247; ++u)
    if (!used.count(u)) return u;
  return 0;
}


// Gives every device of the forwarder whose mappings have no unit (0, from
// before units) the lowest free one, in the order of their lowest address.
Status AssignMissingUnits(Conn& c, const std::string& forwarderID) {
  auto units = DeviceUnits(c, forwarderID);
  std::set<int64_t> used;
  for (const auto& [dev, u] : units) used.insert(u);
  Stmt st(c,
          "SELECT COALESCE(dp.\"device_uuid\", '') AS dev FROM \"forward_mappings\" AS m "
          "LEFT JOIN \"device_points\" AS dp ON dp.\"point_id\" = m.\"point_id\" "
          "WHERE m.\"forwarder_id\" = ? AND m.\"unit\" = 0 GROUP BY dev ORDER BY MIN(m.\"target_addr\")");
  st.Bind(forwarderID);
  std::vector<std::string> missing;
  while (st.Step()) missing.push_back(st.Col(0).getString());
  for (const auto& dev : missing) {
    int64_t u = units.count(dev) ? units.at(dev) : FreeUnit(used);
    if (u == 0) return Error(kUnitsExhausted, ErrCode::kConflict);
    used.insert(u);
    units.emplace(dev, u);
    Exec(c,
         "UPDATE \"forward_mappings\" SET \"unit\" = ? WHERE \"forwarder_id\" = ? AND \"unit\" = 0 AND "
         "COALESCE((SELECT \"device_uuid\" FROM \"device_points\" AS dp WHERE dp.\"point_id\" = "
         "\"forward_mappings\".\"point_id\"), '') = ?",
         {u, forwarderID, dev});
  }
  return {};
}


// Whether the stored forwarder is a gateway (each device's unit its own
// register space).
bool IsGateway(const Forwarder& f) { return f.Params.Modbus.UnitMode == model::kUnitModePerDevice; }


}  // namespace telvaro::store::forwarding_detail

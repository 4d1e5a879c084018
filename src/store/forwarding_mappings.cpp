// The forwarding store's mappings: binding points to addresses, moving them, their settings and joins.
#include "store/forwarding.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "pointtable/registry.h"
#include "store/forwarding_detail.h"
#include "store/rows.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace telvaro::store {

using model::DevicePoint;
using model::DevicePointWithStatus;
using model::ForwardMapping;
using model::Forwarder;
using model::PointWithDevice;
using namespace forwarding_detail;

namespace {

// A forwarder's mappings joined with their points and devices: the FROM
// clause, the SELECT up to the WHERE clause, and the reading of one row.
constexpr const char* kMappedPointsJoin =
    "FROM \"forward_mappings\" AS m "
    "JOIN \"device_points\" AS dp ON dp.\"point_id\" = m.\"point_id\" "
    "JOIN \"device_instances\" AS d ON d.\"uuid\" = dp.\"device_uuid\" ";

// The SELECT shared by the mapped point lists, built once. The point's own columns come first and
// nine joined ones follow; readMappedPoint reads them by position, so a column added, removed or
// moved here must be changed there too. The text ends in the join, so callers can append a further
// JOIN or the WHERE clause.
const std::string& mappedPointsSelect() {
  static const std::string sql = "SELECT " + ColumnList<DevicePoint>("dp.") +
                                 ", d.\"name\", d.\"model_id\", m.\"target_addr\", m.\"id\", m.\"enabled\", "
                                 "m.\"asdu_type\", m.\"iec_group\", m.\"deadband\", m.\"unit\" " +
                                 kMappedPointsJoin;
  return sql;
}

// Reads the current row of a statement made from mappedPointsSelect. With n point columns, the
// device name is at n, the model at n + 1 and so on up to the unit at n + 8.
PointWithDevice readMappedPoint(Stmt& st) {
  static const int n = static_cast<int>(Rows<DevicePoint>().cols.size());
  PointWithDevice p;
  ReadInto<DevicePoint>(st, p);
  p.DeviceName = st.Col(n).getString();
  p.ModelID = st.Col(n + 1).getString();
  p.TargetAddr = st.Col(n + 2).getInt64();
  p.MappingID = st.Col(n + 3).getString();
  p.Enabled = st.Col(n + 4).getInt64() != 0;
  p.Iec104.AsduType = st.Col(n + 5).getInt64();
  p.Iec104.Group = st.Col(n + 6).getInt64();
  p.Iec104.Deadband = st.Col(n + 7).getDouble();
  p.Unit = st.Col(n + 8).getInt64();
  return p;
}

}  // namespace

// The joins are inner ones, so a mapping whose point or device row is gone does not appear in the
// list.
Result<std::vector<PointWithDevice>> ForwardingStore::ListMappedPointsByForwarder(const std::string& forwarderID) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<PointWithDevice>> {
    Stmt st(c, mappedPointsSelect() + "WHERE m.\"forwarder_id\" = ? ORDER BY m.\"target_addr\" ASC");
    st.Bind(forwarderID);
    std::vector<PointWithDevice> out;
    while (st.Step()) out.push_back(readMappedPoint(st));
    return out;
  });
}

// Returns one page and the total number of matches before the page is cut. A name filter and a
// plain listing take different queries, but both use the same order and row reader.
Result<ForwardingStore::MappedPointPage> ForwardingStore::ListMappedPointsPage(const MappedPointFilter& f) const {
  // The rowid breaks ties, so rows with equal addresses keep one order and are not repeated or
  // lost between pages. Such ties are normal in a gateway, where several units can each have a
  // mapping at address 0.
  const std::string order = f.ByUnit ? "ORDER BY m.\"unit\" ASC, m.\"target_addr\" ASC, m.rowid ASC"
                                     : "ORDER BY m.\"target_addr\" ASC, m.rowid ASC";
  Args args{f.ForwarderID};
  if (!f.NameContains.empty()) {
    // The filter needs the names: the whole join is read.
    const std::string where =
        "WHERE m.\"forwarder_id\" = ? AND (d.\"name\" LIKE ? ESCAPE '\\' OR dp.\"point_name\" LIKE ? ESCAPE '\\' OR "
        "dp.\"point_field\" LIKE ? ESCAPE '\\') ";
    const std::string pattern = LikeContains(f.NameContains);
    // The same pattern is bound once for each of the three LIKE conditions, after the forwarder
    // ID, in the order of the placeholders.
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
    return Run(db_, [&](Conn& c) -> Result<MappedPointPage> {
      MappedPointPage page;
      page.Total = Count(c, std::string("SELECT count(*) ") + kMappedPointsJoin + where, args);
      // The count takes only the filter's arguments; the page needs two more at the end, for LIMIT
      // and OFFSET. The limit is passed on as given, and SQLite reads a negative one as no limit.
      Args pageArgs = args;
      pageArgs.emplace_back(f.Limit);
      pageArgs.emplace_back(std::max<int64_t>(f.Offset, 0));
      Stmt st(c, mappedPointsSelect() + where + order + " LIMIT ? OFFSET ?");
      BindArgs(st, pageArgs);
      while (st.Step()) page.Items.push_back(readMappedPoint(st));
      return page;
    });
  }
  // Unfiltered: the page is cut from the mappings alone, in the order of
  // their (forwarder, [unit,] address) index, and only its rows are joined,
  // so that a page of a forwarder with 100,000 mappings reads about a page.
  return Run(db_, [&](Conn& c) -> Result<MappedPointPage> {
    MappedPointPage page;
    page.Total = Count(c, "SELECT count(*) FROM \"forward_mappings\" WHERE \"forwarder_id\" = ?", args);
    Args pageArgs = args;
    pageArgs.emplace_back(f.Limit);
    pageArgs.emplace_back(std::max<int64_t>(f.Offset, 0));
    // Picks just the rowids of the page. LIMIT and OFFSET have to sit in here: applied to the
    // outer query they would make it join the rows before the page as well.
    const std::string inner = std::string("SELECT m.rowid AS r FROM \"forward_mappings\" AS m WHERE m.\"forwarder_id\" = ? ") +
                              order + " LIMIT ? OFFSET ?";
    // The order is given again outside, because joining to an ordered subquery does not promise to
    // keep its order.
    Stmt st(c, mappedPointsSelect() + "JOIN (" + inner + ") AS pg ON pg.r = m.rowid " + order);
    BindArgs(st, pageArgs);
    while (st.Step()) page.Items.push_back(readMappedPoint(st));
    return page;
  });
}

// Lists points whether bound or not, each with its state in this one forwarder. A point bound only
// to another forwarder is shown as unmapped, with address 0 and an empty mapping ID. An empty
// deviceUUID lists the points of all devices.
Result<std::vector<DevicePointWithStatus>> ForwardingStore::ListAllPointsWithForwarderStatus(const std::string& forwarderID,
                                                                            const std::string& deviceUUID) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<DevicePointWithStatus>> {
    std::string sql = "SELECT " + ColumnList<DevicePoint>("dp.") +
                      ", d.\"name\", d.\"model_id\", "
                      "CASE WHEN m.\"id\" IS NOT NULL THEN 1 ELSE 0 END AS is_mapped, "
                      "COALESCE(m.\"target_addr\", 0) AS target_addr, COALESCE(m.\"id\", '') AS mapping_id, "
                      "COALESCE(m.\"enabled\", 0) AS enabled, COALESCE(m.\"unit\", 0) AS unit "
                      "FROM \"device_points\" AS dp "
                      "JOIN \"device_instances\" AS d ON d.\"uuid\" = dp.\"device_uuid\" "
                      "LEFT JOIN \"forward_mappings\" AS m ON m.\"point_id\" = dp.\"point_id\" AND m.\"forwarder_id\" = ?";
    if (!deviceUUID.empty()) sql += " WHERE dp.\"device_uuid\" = ?";
    sql += " ORDER BY dp.\"device_uuid\", dp.\"category\", dp.\"id\"";
    Stmt st(c, sql);
    // The forwarder's placeholder stands in the join, ahead of the optional device condition, so
    // it is bound first.
    st.Bind(forwarderID);
    if (!deviceUUID.empty()) st.Bind(deviceUUID);
    const int n = static_cast<int>(Rows<DevicePoint>().cols.size());
    std::vector<DevicePointWithStatus> out;
    while (st.Step()) {
      DevicePointWithStatus p;
      ReadInto<DevicePoint>(st, p);
      p.DeviceName = st.Col(n).getString();
      p.ModelID = st.Col(n + 1).getString();
      p.IsMapped = st.Col(n + 2).getInt64() != 0;
      p.TargetAddr = st.Col(n + 3).getInt64();
      p.MappingID = st.Col(n + 4).getString();
      p.Enabled = st.Col(n + 5).getInt64() != 0;
      p.Unit = st.Col(n + 6).getInt64();
      out.push_back(std::move(p));
    }
    return out;
  });
}

Result<std::vector<ForwardMapping>> ForwardingStore::ListMappings(const std::string& forwarderID) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<ForwardMapping>> {
    // An empty forwarder ID means the mappings of all forwarders, sorted by address across them.
    if (forwarderID.empty()) return Select<ForwardMapping>(c, "ORDER BY \"target_addr\" ASC");
    return Select<ForwardMapping>(c, "WHERE \"forwarder_id\" = ? ORDER BY \"target_addr\" ASC", {forwarderID});
  });
}

Result<std::vector<DevicePoint>> ForwardingStore::ListPointsNotInForwarder(const std::string& deviceUUID,
                                                          const std::string& forwarderID) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<DevicePoint>> {
    // Only bindings to the given forwarder exclude a point; one bound elsewhere is still offered,
    // since a point can be bound to several forwarders.
    return Select<DevicePoint>(c,
                               "WHERE \"device_uuid\" = ? AND \"point_id\" NOT IN "
                               "(SELECT \"point_id\" FROM \"forward_mappings\" WHERE \"forwarder_id\" = ?) "
                               "ORDER BY \"id\" ASC",
                               {deviceUUID, forwarderID});
  });
}

// Binds points in the order given and returns only the mappings it created, which may be fewer
// than the points asked for. New addresses go after the highest one in use in their space; gaps
// left by deleted or moved mappings are not filled. It is all or nothing: an error on the way
// leaves the transaction uncommitted.
Result<std::vector<ForwardMapping>> ForwardingStore::AddMappings(const std::string& forwarderID, const std::vector<std::string>& pointIDs) {
  std::vector<ForwardMapping> created;
  if (pointIDs.empty()) return created;
  return Run(db_, [&](Conn& c) -> Result<std::vector<ForwardMapping>> {
    // Reading what is bound, allocating after it and inserting are one write
    // transaction: two binds at once would otherwise both allocate the same
    // free registers.
    Tx tx(c);
    const auto fwd = StoredForwarder(c, forwarderID);
    if (!fwd) return Error("转发器不存在", ErrCode::kNotFound);
    // Points the forwarder has bound already are skipped, as are repeats
    // within the request (one point gets one address per forwarder).
    std::set<std::string> skip;
    {
      Stmt st(c, "SELECT \"point_id\" FROM \"forward_mappings\" WHERE \"forwarder_id\" = ?");
      st.Bind(forwarderID);
      while (st.Step()) skip.insert(st.Col(0).getString());
    }
    // An IEC 104 forwarder addresses objects, one IOA per point, from 1. A
    // gateway lays each unit's registers out on their own from 0; a single
    // slave has one space. Every device gets its unit at its first bind in
    // either mode, so a forwarder can become a gateway later.
    const bool perObject = IsObjectAddressed(*fwd);
    const bool perDevice = !perObject && IsGateway(*fwd);
    // One below the first address to hand out, since allocation takes the top plus one: 0 makes
    // the first object address 1, and -1 makes the first register 0.
    const int64_t emptyTop = perObject ? 0 : -1;  // the highest address of an empty space
    std::unordered_map<int64_t, int64_t> top;     // unit (0 for the single space) -> highest address used
    // Finds the last address taken in each space. A mapping at address 10 with 2 registers ends at
    // 11, so the next point there gets 12. The maximum is needed because the mapping with the
    // highest start need not end last.
    for (const auto& p : PlacedMappings(c, registry_, forwarderID, "", perObject)) {
      auto [it, added] = top.try_emplace(perDevice ? p.unit : 0, emptyTop);
      it->second = std::max(it->second, p.addr + p.qty - 1);
    }
    // Keeps the request's order, which decides the addresses, while the set drops bound points and
    // repeats.
    std::vector<std::string> fresh;
    for (const auto& id : pointIDs)
      if (skip.insert(id).second) fresh.push_back(id);
    if (fresh.empty()) return created;
    auto qty = Quantities(c, registry_, fresh);
    // An object address stands for a whole point, so a value of two registers still moves the next
    // address by one only.
    if (perObject)
      for (auto& [id, q] : qty) q = 1;
    const auto devices = DevicesOf(c, fresh);
    // Inside the write transaction: a point deleted since the caller read it
    // (its device deleted meanwhile) is refused, never bound.
    for (const auto& id : fresh)
      if (devices.at(id).empty()) return Error("点位不存在: " + id, ErrCode::kNotFound);
    // Devices already bound keep their unit, so points added later join the same register space as
    // the earlier ones.
    auto units = DeviceUnits(c, forwarderID);
    std::set<int64_t> used;
    for (const auto& [dev, u] : units) used.insert(u);
    for (const auto& id : fresh) {
      const std::string& dev = devices.at(id);
      auto unit = units.find(dev);
      if (unit == units.end()) {
        // Units matter only to a gateway: a single slave or an IEC 104
        // station serves a device past the 247th without one (unit 0, given
        // one if the forwarder becomes a gateway).
        const int64_t u = FreeUnit(used);
        if (u == 0 && perDevice) return Error(kUnitsExhausted, ErrCode::kConflict);
        if (u != 0) used.insert(u);
        // Remembered even when it is 0, so the device's further points in this request find the
        // entry and share the unit instead of each taking a new one.
        unit = units.emplace(dev, u).first;
      }
      // A unit without mappings starts as an empty space here. The reference points into the map,
      // so raising it below also moves the start for the next point of the same space.
      int64_t& space = top.try_emplace(perDevice ? unit->second : 0, emptyTop).first->second;
      ForwardMapping m;
      m.ID = util::NewUUID();
      m.ForwarderID = forwarderID;
      m.PointID = id;
      // In an empty register space, points of 2, 1 and 2 registers get addresses 0, 2 and 3, while
      // the top goes from -1 to 1, 2 and 4. The address must be taken before the top is raised.
      m.TargetAddr = space + 1;
      m.Enabled = true;
      m.Unit = unit->second;
      space += qty.at(id);
      created.push_back(std::move(m));
    }
    // Only the insert and the commit are wrapped, so that a database error in either one comes
    // back as a failed batch bind.
    try {
      InsertMany(c, created);
      tx.Commit();
    } catch (const SQLite::Exception& e) {
      return SqlError(e).Wrap("批量绑定失败: ");
    }
    return created;
  });
}

// Binds the points of a device that the forwarder does not have yet and returns how many were
// added, 0 when it had them all. The IDs are read in a separate step before the write transaction;
// AddMappings checks again that the points still exist.
Result<int64_t> ForwardingStore::AddDeviceAllPoints(const std::string& forwarderID, const std::string& deviceUUID) {
  auto ids = Run(db_, [&](Conn& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // The order by id carries over to the addresses, as AddMappings places points in the order it
    // receives them.
    Stmt st(c, "SELECT \"point_id\" FROM \"device_points\" WHERE \"device_uuid\" = ? ORDER BY \"id\"");
    st.Bind(deviceUUID);
    while (st.Step()) out.push_back(st.Col(0).getString());
    return out;
  });
  if (!ids) return ids.error();
  if (ids->empty()) return Error("该设备尚未生成 point，请检查型号配置", ErrCode::kState);
  auto made = AddMappings(forwarderID, *ids);
  if (!made) return made.error();
  return static_cast<int64_t>(made->size());
}

// Binds several devices in one AddMappings call, so they are bound together or not at all. Devices
// without points are no error here, unlike in AddDeviceAllPoints; they are appended to pointless,
// which is not cleared first.
Result<int64_t> ForwardingStore::AddDevicesAllPoints(const std::string& forwarderID,
                                                     const std::vector<std::string>& deviceUUIDs,
                                                     std::vector<std::string>& pointless) {
  using PointsOf = std::unordered_map<std::string, std::vector<std::string>>;
  auto byDevice = Run(db_, [&](Conn& c) -> Result<PointsOf> {
    PointsOf out;
    Stmt st(c,
            "SELECT \"device_uuid\", \"point_id\" FROM \"device_points\" WHERE \"device_uuid\" IN "
            "(SELECT \"value\" FROM json_each(?)) ORDER BY \"id\"");
    // The whole list is bound as one JSON array that json_each unpacks, so the number of devices
    // does not run into the bind limit and no chunks are needed.
    st.Bind(util::Json(deviceUUIDs).dump());
    while (st.Step()) out[st.Col(0).getString()].push_back(st.Col(1).getString());
    return out;
  });
  if (!byDevice) return byDevice.error();
  std::vector<std::string> ids;
  // Walks the caller's list rather than the map, whose order is not defined, so the devices'
  // addresses follow the order of the request. A device listed twice adds its points twice, and
  // AddMappings skips the repeats.
  for (const auto& uuid : deviceUUIDs) {
    const auto it = byDevice->find(uuid);
    if (it == byDevice->end()) {
      pointless.push_back(uuid);
      continue;
    }
    ids.insert(ids.end(), it->second.begin(), it->second.end());
  }
  // With no points at all the call ends here with 0, before the forwarder is looked up.
  if (ids.empty()) return int64_t{0};
  auto made = AddMappings(forwarderID, ids);
  if (!made) return made.error();
  return static_cast<int64_t>(made->size());
}

// Moves one mapping to a given address if nothing else occupies it. The neighbours are not shifted
// to make room; a clash is refused with the address in the way. Object addresses are compared for
// equality, registers as ranges.
Status ForwardingStore::UpdateMappingAddr(const std::string& mappingID, int64_t newAddr) {
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);  // the overlap check holds until the move is written
    auto m = First<ForwardMapping>(c, "\"id\" = ?", {mappingID});
    if (!m) return Error("映射不存在", ErrCode::kNotFound);
    const auto fwd = StoredForwarder(c, m->ForwarderID);
    if (fwd && IsObjectAddressed(*fwd)) {
      if (newAddr < 1 || newAddr > model::kMaxObjectAddress)
        return Error("信息体地址必须在 1-16777215 之间", ErrCode::kInvalid);
      // The mapping itself is left out, so moving it to the address it already has succeeds.
      for (const auto& o : PlacedMappings(c, registry_, m->ForwarderID, m->ID, true)) {
        if (o.addr == newAddr)
          return Error(util::Sprintf("信息体地址 %lld 已被其他映射占用", static_cast<long long>(newAddr)),
                       ErrCode::kConflict);
      }
      UpdateColumn<ForwardMapping>(c, "target_addr", newAddr, "\"id\" = ?", {mappingID});
      tx.Commit();
      return {};
    }
    // The point's current register count, 1 if the point is gone; the range to be checked is
    // newAddr to newAddr + q - 1.
    const int64_t q = Quantities(c, registry_, {m->PointID}).at(m->PointID);
    if (fwd) {
      if (Status st = CheckMappingPlace(*fwd, newAddr, q, m->Unit); !st) return st;
    }
    const bool perDevice = fwd && IsGateway(*fwd);
    // Leaving out the mapping itself lets it move onto its own registers: one of 2 registers can
    // go from 10 to 11.
    for (const auto& o : PlacedMappings(c, registry_, m->ForwarderID, m->ID)) {
      if (perDevice && o.unit != m->Unit) continue;  // another unit's register space
      // Two ranges overlap when each starts before the other ends, the ends being exclusive.
      // Against a mapping at 10 with 2 registers, a single register at 11 is refused (11 < 12 and
      // 10 < 12), while 12 is accepted because 12 < 12 fails.
      if (newAddr < o.addr + o.qty && o.addr < newAddr + q)
        return Error(util::Sprintf("地址 %lld 与现有映射（地址 %lld，占 %lld 个寄存器）范围重叠",
                                   static_cast<long long>(newAddr), static_cast<long long>(o.addr),
                                   static_cast<long long>(o.qty)),
                     ErrCode::kConflict);
    }
    UpdateColumn<ForwardMapping>(c, "target_addr", newAddr, "\"id\" = ?", {mappingID});
    tx.Commit();
    return {};
  });
}

Status ForwardingStore::UpdateMappingIec(const std::string& mappingID, int64_t asduType, int64_t group,
                                         double deadband) {
  // The values are checked together before the database is touched, so a bad one leaves all three
  // settings as they were.
  if (Status st = CheckMappingIec(asduType, group, deadband); !st) return st;
  return Run(db_, [&](Conn& c) -> Status {
    if (!First<ForwardMapping>(c, "\"id\" = ?", {mappingID})) return Error("映射不存在", ErrCode::kNotFound);
    // Three separate updates, made one by the transaction: a failure in between does not leave a
    // new type with an old group or deadband.
    Tx tx(c);
    UpdateColumn<ForwardMapping>(c, "asdu_type", asduType, "\"id\" = ?", {mappingID});
    UpdateColumn<ForwardMapping>(c, "iec_group", group, "\"id\" = ?", {mappingID});
    UpdateColumn<ForwardMapping>(c, "deadband", deadband, "\"id\" = ?", {mappingID});
    tx.Commit();
    return {};
  });
}

Status ForwardingStore::UpdateMappingEnabled(const std::string& mappingID, bool enabled) {
  return Run(db_, [&](Conn& c) -> Status {
    UpdateColumn<ForwardMapping>(c, "enabled", int64_t(enabled ? 1 : 0), "\"id\" = ?", {mappingID});
    return {};
  });
}

// Gives a bound device another unit within the forwarder. The unit belongs to the device, not to a
// single mapping, so all of its mappings there change together and keep their addresses.
Status ForwardingStore::UpdateDeviceUnit(const std::string& forwarderID, const std::string& deviceUUID, int64_t unit) {
  if (unit < 1 || unit > 247) return Error("单元地址必须在 1-247 之间", ErrCode::kInvalid);
  return Run(db_, [&](Conn& c) -> Status {
    const auto units = DeviceUnits(c, forwarderID);
    if (!units.count(deviceUUID)) return Error("该设备未绑定到此转发器", ErrCode::kNotFound);
    for (const auto& [dev, u] : units) {
      // Another device's unit is a conflict; the device's own is not, so setting the unit it
      // already has goes through.
      if (u != unit || dev == deviceUUID) continue;
      // The message names the device holding the unit, or shows its UUID when it has no row to
      // take a name from.
      std::string name = dev;
      Stmt st(c, "SELECT \"name\" FROM \"device_instances\" WHERE \"uuid\" = ?");
      st.Bind(dev);
      if (st.Step()) name = st.Col(0).getString();
      return Error(util::Sprintf("单元地址 %lld 已被设备 %s 使用", static_cast<long long>(unit), name.c_str()),
                   ErrCode::kConflict);
    }
    // Selects by device and not by the old unit, so mappings of the device that had no unit or a
    // differing one end up with the new one too.
    Exec(c,
         "UPDATE \"forward_mappings\" SET \"unit\" = ? WHERE \"forwarder_id\" = ? AND \"point_id\" IN "
         "(SELECT \"point_id\" FROM \"device_points\" WHERE \"device_uuid\" = ?)",
         {unit, forwarderID, deviceUUID});
    return {};
  });
}

Result<std::optional<ForwardMapping>> ForwardingStore::GetMapping(const std::string& mappingID) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<ForwardMapping>> {
    return First<ForwardMapping>(c, "\"id\" = ?", {mappingID});
  });
}

// The remaining mappings keep their addresses. The freed ones are used again by AddMappings only
// if they lay at the end of their space.
Status ForwardingStore::DeleteMapping(const std::string& mappingID) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"forward_mappings\" WHERE \"id\" = ?", {mappingID});
    return {};
  });
}

// Register count of one point by its model definition. It has no way to report an error: a failed
// read gives 1, the same as an unknown point, model or field. A defined quantity of 0 is returned
// as 0.
uint8_t ForwardingStore::QuantityForPoint(const std::string& pointID) const {
  auto q = Run(db_, [&](Conn& c) -> Result<int64_t> {
    Stmt st(c,
            "SELECT dp.\"point_field\", di.\"model_id\" FROM \"device_points\" AS dp "
            "JOIN \"device_instances\" AS di ON dp.\"device_uuid\" = di.\"uuid\" WHERE dp.\"point_id\" = ? LIMIT 1");
    st.Bind(pointID);
    if (!st.Step()) return int64_t(1);
    return QuantityOf(registry_, st.Col(1).getString(), st.Col(0).getString());
  });
  return q ? static_cast<uint8_t>(*q) : 1;
}

}  // namespace telvaro::store

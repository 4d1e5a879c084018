// Device points, forward mappings and forwarders.
#include "store/forwarding.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "pointtable/registry.h"
#include "store/rows.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace telvaro::store {

using model::DevicePoint;
using model::DevicePointWithStatus;
using model::ForwardMapping;
using model::Forwarder;
using model::PointWithDevice;

namespace {

// Register count of a point given its device's model and its field: the
// definition's Quantity (0 kept), 1 when the model or field is unknown.
int64_t QuantityOf(const pointtable::Registry* reg, const std::string& modelID, const std::string& field) {
  // An empty model ID is what the callers' column reads pass on when no model is known, so it
  // shares the fallback with a null registry: one register.
  if (modelID.empty() || reg == nullptr) return 1;
  // `m` is held until the return because `p` points into that model's point list. FindPoint is
  // reached only when the model was found, so an unknown model and an unknown field both end up at
  // 1.
  auto m = reg->GetModel(modelID);
  const model::PointDefinition* p = m ? m->FindPoint(field) : nullptr;
  return p != nullptr ? p->Quantity : 1;
}

// Register counts of the given point IDs (1 for an ID without a point),
// looked up in chunks that fit the bind limit.
std::unordered_map<std::string, int64_t> Quantities(Conn& c, const pointtable::Registry* reg,
                                                   const std::vector<std::string>& ids) {
  std::unordered_map<std::string, int64_t> out;
  // The lower bound of 1 keeps the chunk loop moving even if the connection reported a limit of 0;
  // a step of 0 would never end.
  const size_t per = static_cast<size_t>(std::max(1, c.MaxVariables()));
  // With a limit of 999, 2,500 IDs are read as 999, 999 and 502. The last chunk is shorter, so the
  // placeholder list is rebuilt from the chunk's real size each time.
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
  // emplace leaves an existing key alone, so this fills in just the IDs the query returned no row
  // for. As a result every requested ID is present and callers may use at() on the map.
  for (const auto& id : ids) out.emplace(id, 1);
  return out;
}

// One mapping as a block of registers: it occupies addr up to addr + qty - 1. AddMappings takes
// the highest occupied address from these blocks and UpdateMappingAddr tests them for overlap.
struct Placed {
  std::string id;
  int64_t addr = 0;
  int64_t qty = 1;
  int64_t unit = 0;
};

// Every mapping of a forwarder (optionally without one mapping) with the
// register count of its point (1 each when `perObject`), by address.
std::vector<Placed> PlacedMappings(Conn& c, const pointtable::Registry* reg, const std::string& forwarderID,
                                   const std::string& except = "", bool perObject = false) {
  // The LEFT JOINs keep a mapping whose point or device row is gone. Its address still counts as
  // occupied, so a later bind cannot be given the same one; inner joins would drop it silently.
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
    // The condition groups as (perObject || model is NULL) ? 1 : QuantityOf(...). A mapping
    // without a device, whose model column is NULL from the outer join, therefore counts as one
    // register.
    p.qty = perObject || st.Col(3).isNull() ? 1 : QuantityOf(reg, st.Col(3).getString(), st.Col(2).getString());
    p.unit = st.Col(4).getInt64();
    out.push_back(std::move(p));
  }
  return out;
}

// IEC 104 forwarders give each point one information object address.
constexpr const char* kObjectProtocol = "iec104";
// 0xFFFFFF is 16777215, the largest number that fits the three octets of an information object
// address, and the upper bound named in the message of UpdateMappingAddr.
constexpr int64_t kMaxIoa = 0xFFFFFF;

// The protocol is read from the stored row, so the answer follows what was last saved. An unknown
// forwarder ID gives false, the same as a register-based protocol.
bool IsObjectAddressed(Conn& c, const std::string& forwarderID) {
  return Count(c, "SELECT count(*) FROM \"forwarders\" WHERE \"id\" = ? AND \"protocol\" = ?",
               {forwarderID, std::string(kObjectProtocol)}) > 0;
}

// The IEC 104 parameters; 0 stands for "the default" where one is declared.
Status CheckIec(const Forwarder& f) {
  // A value of 0 passes as unset, so the cross-checks further down must first replace it with the
  // default before they compare.
  const auto in = [](int64_t v, int64_t lo, int64_t hi) { return v == 0 || (v >= lo && v <= hi); };
  if (!in(f.IecK, 1, 32767) || !in(f.IecW, 1, 32767)) return Error("k、w 必须在 1-32767 之间", ErrCode::kInvalid);
  // The comparison uses effective values, because setting one parameter alone can clash with the
  // other's default. With k = 5 and w left at 0, w counts as 8 and the pair is refused.
  const int64_t k = f.IecK == 0 ? 12 : f.IecK, w = f.IecW == 0 ? 8 : f.IecW;
  if (w > k) return Error("w 不能大于 k", ErrCode::kInvalid);
  // All four timeouts share one range. Of these, t1 and t2 also depend on each other, which the
  // next step tests.
  for (int64_t t : {f.IecT0, f.IecT1, f.IecT2, f.IecT3})
    if (!in(t, 1, 255)) return Error("超时参数 t0-t3 必须在 1-255 秒之间", ErrCode::kInvalid);
  // Defaults are filled in here as well: t1 = 10 with t2 left at 0 compares 10 >= 10 and is
  // refused, although each value is within its own range.
  const int64_t t1 = f.IecT1 == 0 ? 15 : f.IecT1, t2 = f.IecT2 == 0 ? 10 : f.IecT2;
  if (t2 >= t1) return Error("t2 必须小于 t1", ErrCode::kInvalid);
  if (f.IecCyclic < 0 || f.IecCyclic > 86400) return Error("循环上送周期必须在 0-86400 秒之间", ErrCode::kInvalid);
  // The test is written as a negated range so that NaN is refused too; `v < 0 || v > 100` would be
  // false for NaN and let it through.
  if (!(f.IecDeadband >= 0 && f.IecDeadband <= 100)) return Error("死区必须在 0-100% 之间", ErrCode::kInvalid);
  return {};
}

// The rules CreateForwarder and UpdateForwarder have in common. They depend on the record alone
// and need no database; that the port is unused is tested separately by each caller. The IEC 104
// parameters are checked whatever the forwarder's protocol is.
Status CheckForwarder(const Forwarder& f) {
  if (Status s = CheckIec(f); !s) return s;
  if (!(f.ListenPort == 502 || (f.ListenPort >= 1024 && f.ListenPort <= 65535)))
    return Error("监听端口无效(允许 502 或 1024-65535)", ErrCode::kInvalid);
  // 0 is refused here. CreateForwarder turns 0 into 1 before it calls this, while UpdateForwarder
  // passes the value through unchanged.
  if (f.DefaultSlaveAddr < 1 || f.DefaultSlaveAddr > 247) return Error("默认从站地址必须在 1-247 之间", ErrCode::kInvalid);
  // An empty mode is accepted and behaves like single, because the code elsewhere compares for
  // per_device and treats anything else as one shared address space.
  if (!f.UnitMode.empty() && f.UnitMode != model::kUnitModeSingle && f.UnitMode != model::kUnitModePerDevice)
    return Error("单元模式无效，支持 single / per_device", ErrCode::kInvalid);
  // 0 means the baud rate is not set, so it bypasses the range.
  if (f.RtuBaud != 0 && (f.RtuBaud < 1200 || f.RtuBaud > 115200))
    return Error("波特率必须在 1200-115200 之间", ErrCode::kInvalid);
  return {};
}

// Device of each given point ID ("" for an ID without a point).
std::unordered_map<std::string, std::string> DevicesOf(Conn& c, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> out;
  // Same chunking as in Quantities: at least 1 per step, at most what one statement can bind.
  const size_t per = static_cast<size_t>(std::max(1, c.MaxVariables()));
  for (size_t b = 0; b < ids.size(); b += per) {
    const size_t e = std::min(ids.size(), b + per);
    Stmt st(c, "SELECT \"point_id\", \"device_uuid\" FROM \"device_points\" WHERE \"point_id\" IN (" +
                   Placeholders(e - b) + ")");
    for (size_t i = b; i < e; ++i) st.Bind(ids[i]);
    while (st.Step()) out[st.Col(0).getString()] = st.Col(1).getString();
  }
  // IDs the query did not return get an empty device, so a lookup with at() succeeds for each
  // requested ID.
  for (const auto& id : ids) out.emplace(id, "");
  return out;
}

// The unit of every device the forwarder has bound (the first found when a
// device's mappings disagree); devices without a unit are left out.
std::unordered_map<std::string, int64_t> DeviceUnits(Conn& c, const std::string& forwarderID) {
  std::unordered_map<std::string, int64_t> out;
  // The order by address decides which unit wins when a device's mappings disagree: emplace keeps
  // the first, so the mapping at the lowest address counts. Mappings without a point are grouped
  // under the empty device key.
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
  // The search starts from 1 each time, so gaps are filled first: with 1, 2 and 4 in use the
  // result is 3. Callers must add the result to `used` before asking again, or they get the same
  // unit twice.
  for (int64_t u = 1; u <= 247; ++u)
    if (!used.count(u)) return u;
  return 0;
}

// Shared by AssignMissingUnits and AddMappings, so that both report the same text when FreeUnit
// finds nothing.
const char* const kUnitsExhausted = "网关单元地址已用尽(1-247)";

// Gives every device of the forwarder whose mappings have no unit (0, from
// before units) the lowest free one, in the order of their lowest address.
Status AssignMissingUnits(Conn& c, const std::string& forwarderID) {
  // Units already given out are collected first so that none of them is handed to another device.
  // If A has 1 and C has 3, then B and D, both without one, get 2 and 4.
  auto units = DeviceUnits(c, forwarderID);
  std::set<int64_t> used;
  for (const auto& [dev, u] : units) used.insert(u);
  // Grouping gives one row per device, however many of its mappings lack a unit, and MIN puts the
  // device with the lowest address first.
  Stmt st(c,
          "SELECT COALESCE(dp.\"device_uuid\", '') AS dev FROM \"forward_mappings\" AS m "
          "LEFT JOIN \"device_points\" AS dp ON dp.\"point_id\" = m.\"point_id\" "
          "WHERE m.\"forwarder_id\" = ? AND m.\"unit\" = 0 GROUP BY dev ORDER BY MIN(m.\"target_addr\")");
  st.Bind(forwarderID);
  std::vector<std::string> missing;
  while (st.Step()) missing.push_back(st.Col(0).getString());
  for (const auto& dev : missing) {
    // A device can have some mappings with a unit and some without. It then keeps the unit it has,
    // so that all its mappings end up in one register space.
    int64_t u = units.count(dev) ? units.at(dev) : FreeUnit(used);
    // Units written for earlier devices in this loop are not undone here. The caller has to run
    // this inside a transaction and leave it uncommitted on error, as UpdateForwarder does.
    if (u == 0) return Error(kUnitsExhausted, ErrCode::kConflict);
    used.insert(u);
    units.emplace(dev, u);
    // The condition on unit 0 leaves mappings that already have a unit untouched. COALESCE has to
    // match the one in the query above, otherwise the group of mappings without a point would
    // never be found.
    Exec(c,
         "UPDATE \"forward_mappings\" SET \"unit\" = ? WHERE \"forwarder_id\" = ? AND \"unit\" = 0 AND "
         "COALESCE((SELECT \"device_uuid\" FROM \"device_points\" AS dp WHERE dp.\"point_id\" = "
         "\"forward_mappings\".\"point_id\"), '') = ?",
         {u, forwarderID, dev});
  }
  return {};
}

// Shared by CreateForwarder and UpdateForwarder.
const char* const kPortInUse = "监听端口已被占用";

// The stored unit mode of a forwarder ("" when there is none).
std::string ForwarderUnitMode(Conn& c, const std::string& forwarderID) {
  Stmt st(c, "SELECT \"unit_mode\" FROM \"forwarders\" WHERE \"id\" = ?");
  st.Bind(forwarderID);
  // A missing row and a NULL column both give an empty string, which callers treat as not
  // per_device.
  return st.Step() && !st.Col(0).isNull() ? st.Col(0).getString() : std::string();
}

}  // namespace

// ---- device points ----

Result<std::vector<DevicePoint>> ForwardingStore::PointsOf(const std::string& deviceUUID,
                                                           const std::string& modelID) const {
  if (registry_ == nullptr) return Error("点表未初始化", ErrCode::kState);
  // The points are built from the registry alone, without the database. Each call draws new random
  // IDs, so two calls for the same device give different PointID values.
  auto model = registry_->GetModel(modelID);
  if (!model) return Error("型号不存在: " + modelID, ErrCode::kNotFound);
  std::vector<DevicePoint> points;
  points.reserve(model->Points.size());
  for (const auto& def : model->Points) {
    DevicePoint p;
    p.DeviceUUID = deviceUUID;
    p.PointField = def.Field;
    p.PointID = util::NewUUID();
    p.PointName = def.Name;
    p.Category = def.Category;
    points.push_back(std::move(p));
  }
  return points;
}

// Works in two passes: the first resolves each device's model and adds up the number of points,
// the second fills one preallocated list. An unknown model is thus reported before any ID is
// drawn.
Result<std::vector<DevicePoint>> ForwardingStore::PointsOfDevices(const std::vector<model::DeviceInstance>& devices) const {
  if (registry_ == nullptr) return Error("点表未初始化", ErrCode::kState);
  std::vector<std::shared_ptr<const model::DeviceModel>> models;
  models.reserve(devices.size());
  size_t total = 0;
  for (const auto& d : devices) {
    // The lookup is skipped when a device has the same model as the one before it: models X, X, Y
    // need two lookups. Devices grouped by model are therefore the cheap case; other orders work
    // just as well.
    if (models.empty() || models.back()->ID != d.ModelID) {
      auto m = registry_->GetModel(d.ModelID);
      if (!m) return Error("型号不存在: " + d.ModelID, ErrCode::kNotFound);
      models.push_back(std::move(m));
    } else {
      // An entry is added for a reused model too, because the second pass pairs models[i] with
      // devices[i].
      models.push_back(models.back());
    }
    total += models.back()->Points.size();
  }
  // The ID list and the point list have the same length and share the index `next`, which runs on
  // across devices. Both passes must go over the same models, or the index would leave the lists.
  auto ids = util::NewSortedUUIDs(total);
  std::vector<DevicePoint> points(total);
  size_t next = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    for (const auto& def : models[i]->Points) {
      DevicePoint& p = points[next];
      p.DeviceUUID = devices[i].UUID;
      p.PointField = def.Field;
      p.PointID = std::move(ids[next]);
      p.PointName = def.Name;
      p.Category = def.Category;
      ++next;
    }
  }
  return points;
}

// The points are built before the database is used, so a missing registry or unknown model fails
// without opening a transaction. A model without definitions counts as success and inserts
// nothing.
Status ForwardingStore::GenerateDevicePoints(const std::string& deviceUUID, const std::string& modelID) {
  auto points = PointsOf(deviceUUID, modelID);
  if (!points) return points.error();
  if (points->empty()) return {};
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    InsertMany(c, *points);
    tx.Commit();
    return {};
  });
}

// Collects the devices without points first and then writes device by device. A device with even
// one point is not selected, so a partly filled set is not completed here. Each device commits on
// its own: after an error, the devices handled earlier keep their points.
Result<int64_t> ForwardingStore::GenerateMissingPoints() {
  auto bare = Run(db_, [](Conn& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
    Stmt st(c,
            "SELECT \"uuid\", \"model_id\" FROM \"device_instances\" AS di WHERE NOT EXISTS "
            "(SELECT 1 FROM \"device_points\" AS dp WHERE dp.\"device_uuid\" = di.\"uuid\")");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.Step()) out.emplace_back(st.Col(0).getString(), st.Col(1).getString());
    return out;
  });
  if (!bare) return bare.error();
  int64_t made = 0;
  for (const auto& [uuid, modelID] : *bare) {
    auto points = PointsOf(uuid, modelID);
    // This PointsOf result only decides whether to go on; GenerateDevicePoints builds its own set
    // with other IDs. Without a registry every device is skipped and the result is 0.
    if (!points || points->empty()) continue;  // unknown model: nothing to generate from
    if (Status st = GenerateDevicePoints(uuid, modelID); !st) return st.error();
    ++made;
  }
  return made;
}

Result<std::optional<DevicePoint>> ForwardingStore::GetDevicePoint(const std::string& pointID) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<DevicePoint>> {
    return First<DevicePoint>(c, "\"point_id\" = ?", {pointID});
  });
}

Status ForwardingStore::DeleteDevicePoints(const std::string& deviceUUID) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"device_points\" WHERE \"device_uuid\" = ?", {deviceUUID});
    return {};
  });
}

Result<std::vector<DevicePoint>> ForwardingStore::ListAllDevicePoints() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<DevicePoint>> { return Select<DevicePoint>(c, ""); });
}

// ---- mappings ----

namespace {

// A forwarder's mappings joined with their points and devices: the FROM
// clause, the SELECT up to the WHERE clause, and the reading of one row.
constexpr const char* kMappedPointsJoin =
    "FROM \"forward_mappings\" AS m "
    "JOIN \"device_points\" AS dp ON dp.\"point_id\" = m.\"point_id\" "
    "JOIN \"device_instances\" AS d ON d.\"uuid\" = dp.\"device_uuid\" ";

// The SQL text is built once and reused. Its column order is a contract with readMappedPoint, and
// it ends right after the join with a space, so callers can append a WHERE clause or another JOIN
// directly.
const std::string& mappedPointsSelect() {
  static const std::string sql = "SELECT " + ColumnList<DevicePoint>("dp.") +
                                 ", d.\"name\", d.\"model_id\", m.\"target_addr\", m.\"id\", m.\"enabled\", "
                                 "m.\"asdu_type\", m.\"iec_group\", m.\"deadband\", m.\"unit\" " +
                                 kMappedPointsJoin;
  return sql;
}

// Reads by position: the DevicePoint columns come first, at 0 to n - 1, and the extra ones follow
// from n. A column added to mappedPointsSelect in the middle shifts all later offsets here.
PointWithDevice readMappedPoint(Stmt& st) {
  static const int n = static_cast<int>(Rows<DevicePoint>().cols.size());
  PointWithDevice p;
  ReadInto<DevicePoint>(st, p);
  p.DeviceName = st.Col(n).getString();
  p.ModelID = st.Col(n + 1).getString();
  p.TargetAddr = st.Col(n + 2).getInt64();
  p.MappingID = st.Col(n + 3).getString();
  p.Enabled = st.Col(n + 4).getInt64() != 0;
  p.AsduType = st.Col(n + 5).getInt64();
  p.IecGroup = st.Col(n + 6).getInt64();
  p.Deadband = st.Col(n + 7).getDouble();
  p.Unit = st.Col(n + 8).getInt64();
  return p;
}

}  // namespace

// The joins are inner joins, so a mapping appears only if both its point and its device exist.
Result<std::vector<PointWithDevice>> ForwardingStore::ListMappedPointsByForwarder(const std::string& forwarderID) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<PointWithDevice>> {
    Stmt st(c, mappedPointsSelect() + "WHERE m.\"forwarder_id\" = ? ORDER BY m.\"target_addr\" ASC");
    st.Bind(forwarderID);
    std::vector<PointWithDevice> out;
    while (st.Step()) out.push_back(readMappedPoint(st));
    return out;
  });
}

Result<ForwardingStore::MappedPointPage> ForwardingStore::ListMappedPointsPage(const MappedPointFilter& f) const {
  // The rowid breaks ties between equal addresses. Without it their order could differ from query
  // to query, and a row could show up on two pages or on none.
  const std::string order = f.ByUnit ? "ORDER BY m.\"unit\" ASC, m.\"target_addr\" ASC, m.rowid ASC"
                                     : "ORDER BY m.\"target_addr\" ASC, m.rowid ASC";
  Args args{f.ForwarderID};
  if (!f.NameContains.empty()) {
    // The filter needs the names: the whole join is read.
    const std::string where =
        "WHERE m.\"forwarder_id\" = ? AND (d.\"name\" LIKE ? ESCAPE '\\' OR dp.\"point_name\" LIKE ? ESCAPE '\\' OR "
        "dp.\"point_field\" LIKE ? ESCAPE '\\') ";
    const std::string pattern = LikeContains(f.NameContains);
    // The same pattern is bound three times, once for each LIKE, after the forwarder ID that fills
    // the first placeholder.
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
    return Run(db_, [&](Conn& c) -> Result<MappedPointPage> {
      MappedPointPage page;
      // The count uses the same join, condition and arguments as the page, so Total fits the
      // filtered rows. Limit and offset go into a copy of the arguments because the count has no
      // placeholders for them.
      page.Total = Count(c, std::string("SELECT count(*) ") + kMappedPointsJoin + where, args);
      Args pageArgs = args;
      pageArgs.emplace_back(f.Limit);
      // A negative offset is treated as 0. Limit is passed on as it is, since SQLite reads a
      // negative LIMIT as no limit.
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
    const std::string inner = std::string("SELECT m.rowid AS r FROM \"forward_mappings\" AS m WHERE m.\"forwarder_id\" = ? ") +
                              order + " LIMIT ? OFFSET ?";
    // The order is given twice for a reason: inside, it selects which rows form the page; outside,
    // it sorts the joined result, because SQL does not promise that a join keeps the order of a
    // subquery.
    Stmt st(c, mappedPointsSelect() + "JOIN (" + inner + ") AS pg ON pg.r = m.rowid " + order);
    BindArgs(st, pageArgs);
    while (st.Step()) page.Items.push_back(readMappedPoint(st));
    return page;
  });
}

Result<std::vector<DevicePointWithStatus>> ForwardingStore::ListAllPointsWithForwarderStatus(const std::string& forwarderID,
                                                                            const std::string& deviceUUID) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<DevicePointWithStatus>> {
    // The forwarder is tested in the ON clause of the LEFT JOIN. In the WHERE clause it would
    // remove the points this forwarder has not bound, which are meant to appear with IsMapped
    // false and zero or empty mapping values.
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
    // The bind order follows the text: the join's placeholder comes before the optional device
    // condition, which is why the forwarder ID goes first.
    st.Bind(forwarderID);
    if (!deviceUUID.empty()) st.Bind(deviceUUID);
    // The extra columns start after the DevicePoint columns, as in readMappedPoint, but in a
    // different order; the two sets of offsets are not interchangeable.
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
    if (forwarderID.empty()) return Select<ForwardMapping>(c, "ORDER BY \"target_addr\" ASC");
    return Select<ForwardMapping>(c, "WHERE \"forwarder_id\" = ? ORDER BY \"target_addr\" ASC", {forwarderID});
  });
}

Result<std::vector<DevicePoint>> ForwardingStore::ListPointsNotInForwarder(const std::string& deviceUUID,
                                                          const std::string& forwarderID) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<DevicePoint>> {
    return Select<DevicePoint>(c,
                               "WHERE \"device_uuid\" = ? AND \"point_id\" NOT IN "
                               "(SELECT \"point_id\" FROM \"forward_mappings\" WHERE \"forwarder_id\" = ?) "
                               "ORDER BY \"id\" ASC",
                               {deviceUUID, forwarderID});
  });
}

// Loads the state of the forwarder (bound points, highest address per space, unit per device),
// then allocates in memory and inserts everything at once. The returned list holds just the new
// mappings, so it can be shorter than the request or empty.
Result<std::vector<ForwardMapping>> ForwardingStore::AddMappings(const std::string& forwarderID, const std::vector<std::string>& pointIDs) {
  std::vector<ForwardMapping> created;
  if (pointIDs.empty()) return created;
  return Run(db_, [&](Conn& c) -> Result<std::vector<ForwardMapping>> {
    // Reading what is bound, allocating after it and inserting are one write
    // transaction: two binds at once would otherwise both allocate the same
    // free registers.
    Tx tx(c);
    if (Count(c, "SELECT count(*) FROM \"forwarders\" WHERE \"id\" = ?", {forwarderID}) == 0)
      return Error("转发器不存在", ErrCode::kNotFound);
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
    const bool perObject = IsObjectAddressed(c, forwarderID);
    const bool perDevice = !perObject && ForwarderUnitMode(c, forwarderID) == model::kUnitModePerDevice;
    // New addresses are the top plus 1, so a top of -1 makes registers start at 0 and a top of 0
    // makes object addresses start at 1.
    const int64_t emptyTop = perObject ? 0 : -1;  // the highest address of an empty space
    std::unordered_map<int64_t, int64_t> top;     // unit (0 for the single space) -> highest address used
    for (const auto& p : PlacedMappings(c, registry_, forwarderID, "", perObject)) {
      auto [it, added] = top.try_emplace(perDevice ? p.unit : 0, emptyTop);
      // The last address of the block counts, not its first: a mapping at 10 with 2 registers
      // gives a top of 11, and the next point goes to 12. Gaps below the top are not filled.
      it->second = std::max(it->second, p.addr + p.qty - 1);
    }
    std::vector<std::string> fresh;
    for (const auto& id : pointIDs)
      if (skip.insert(id).second) fresh.push_back(id);
    if (fresh.empty()) return created;
    auto qty = Quantities(c, registry_, fresh);
    // An object address stands for a whole point, so the register counts from the model must not
    // advance the addresses here.
    if (perObject)
      for (auto& [id, q] : qty) q = 1;
    const auto devices = DevicesOf(c, fresh);
    auto units = DeviceUnits(c, forwarderID);
    std::set<int64_t> used;
    // Units of all devices in the forwarder are marked as used, so a device bound for the first
    // time cannot share one. Devices already known keep theirs.
    for (const auto& [dev, u] : units) used.insert(u);
    for (const auto& id : fresh) {
      const std::string& dev = devices.at(id);
      auto unit = units.find(dev);
      if (unit == units.end()) {
        const int64_t u = FreeUnit(used);
        if (u == 0) return Error(kUnitsExhausted, ErrCode::kConflict);
        used.insert(u);
        unit = units.emplace(dev, u).first;
      }
      // The reference points into `top`, so raising `space` also moves the start for the next
      // point of the same space. A new unit begins at emptyTop.
      int64_t& space = top.try_emplace(perDevice ? unit->second : 0, emptyTop).first->second;
      ForwardMapping m;
      m.ID = util::NewUUID();
      m.ForwarderID = forwarderID;
      m.PointID = id;
      m.TargetAddr = space + 1;
      m.Enabled = true;
      m.Unit = unit->second;
      // With an empty register space, a point of 2 registers gets address 0 and raises the top
      // from -1 to 1, so the next point gets 2.
      space += qty.at(id);
      created.push_back(std::move(m));
    }
    try {
      InsertMany(c, created);
      tx.Commit();
    } catch (const SQLite::Exception& e) {
      // A database error during insert or commit is turned into a returned error with a prefix,
      // and the transaction is left without a commit.
      return SqlError(e).Wrap("批量绑定失败: ");
    }
    return created;
  });
}

// Points are bound in the order of their row id, which settles their order in the address space.
// The result counts new mappings only: a device that is already fully bound gives 0, while one
// without points is an error.
Result<int64_t> ForwardingStore::AddDeviceAllPoints(const std::string& forwarderID, const std::string& deviceUUID) {
  auto ids = Run(db_, [&](Conn& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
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

Status ForwardingStore::UpdateMappingAddr(const std::string& mappingID, int64_t newAddr) {
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);  // the overlap check holds until the move is written
    auto m = First<ForwardMapping>(c, "\"id\" = ?", {mappingID});
    if (!m) return Error("映射不存在", ErrCode::kNotFound);
    if (IsObjectAddressed(c, m->ForwarderID)) {
      if (newAddr < 1 || newAddr > kMaxIoa)
        return Error("信息体地址必须在 1-16777215 之间", ErrCode::kInvalid);
      for (const auto& o : PlacedMappings(c, registry_, m->ForwarderID, m->ID, true)) {
        if (o.addr == newAddr)
          return Error(util::Sprintf("信息体地址 %lld 已被其他映射占用", static_cast<long long>(newAddr)),
                       ErrCode::kConflict);
      }
      UpdateColumn<ForwardMapping>(c, "target_addr", newAddr, "\"id\" = ?", {mappingID});
      return {};
    }
    // at() is fine here because Quantities has an entry for each ID it was asked about, 1 if the
    // point is unknown.
    const int64_t q = Quantities(c, registry_, {m->PointID}).at(m->PointID);
    const bool perDevice = ForwarderUnitMode(c, m->ForwarderID) == model::kUnitModePerDevice;
    // The mapping's own ID is excluded, so it can move by less than its own length: a block of 4
    // at address 10 may go to 12 without colliding with itself.
    for (const auto& o : PlacedMappings(c, registry_, m->ForwarderID, m->ID)) {
      if (perDevice && o.unit != m->Unit) continue;  // another unit's register space
      // Two half-open ranges overlap when each starts before the other ends. A block of 2 moved to
      // 10 collides with one at 11 (11 < 12) but fits in front of one at 12 (12 < 12 is false).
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
  static constexpr int64_t kTypes[] = {0, 1, 3, 11, 13, 15};
  if (std::find(std::begin(kTypes), std::end(kTypes), asduType) == std::end(kTypes))
    return Error("ASDU 类型无效(允许 1、3、11、13、15)", ErrCode::kInvalid);
  if (group < 0 || group > 16) return Error("召唤组必须在 0-16 之间", ErrCode::kInvalid);
  // Negated for the same reason as in CheckIec: NaN fails the range and is refused.
  if (!(deadband >= 0 && deadband <= 100)) return Error("死区必须在 0-100% 之间", ErrCode::kInvalid);
  return Run(db_, [&](Conn& c) -> Status {
    if (!First<ForwardMapping>(c, "\"id\" = ?", {mappingID})) return Error("映射不存在", ErrCode::kNotFound);
    // The three columns are updated by separate statements; the transaction makes them change
    // together or not at all.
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

Status ForwardingStore::UpdateDeviceUnit(const std::string& forwarderID, const std::string& deviceUUID, int64_t unit) {
  if (unit < 1 || unit > 247) return Error("单元地址必须在 1-247 之间", ErrCode::kInvalid);
  return Run(db_, [&](Conn& c) -> Status {
    const auto units = DeviceUnits(c, forwarderID);
    if (!units.count(deviceUUID)) return Error("该设备未绑定到此转发器", ErrCode::kNotFound);
    for (const auto& [dev, u] : units) {
      // A device may be given the unit it already has; just another device's claim on it is a
      // conflict. In per_device mode each unit has its own register space starting at 0, so two
      // devices sharing one could both claim the same registers.
      if (u != unit || dev == deviceUUID) continue;
      // The device's key stands in for the name if no device row is found, so the message still
      // identifies the holder.
      std::string name = dev;
      Stmt st(c, "SELECT \"name\" FROM \"device_instances\" WHERE \"uuid\" = ?");
      st.Bind(dev);
      if (st.Step()) name = st.Col(0).getString();
      return Error(util::Sprintf("单元地址 %lld 已被设备 %s 使用", static_cast<long long>(unit), name.c_str()),
                   ErrCode::kConflict);
    }
    // This sets the unit on every mapping of the device, which also brings mappings with differing
    // units together. Target addresses stay as they are.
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

// AddMappings continues after the highest address, so the freed one is given out again only if it
// was at the end of its space; otherwise it stays a gap that UpdateMappingAddr can fill.
Status ForwardingStore::DeleteMapping(const std::string& mappingID) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"forward_mappings\" WHERE \"id\" = ?", {mappingID});
    return {};
  });
}

uint8_t ForwardingStore::QuantityForPoint(const std::string& pointID) const {
  auto q = Run(db_, [&](Conn& c) -> Result<int64_t> {
    Stmt st(c,
            "SELECT dp.\"point_field\", di.\"model_id\" FROM \"device_points\" AS dp "
            "JOIN \"device_instances\" AS di ON dp.\"device_uuid\" = di.\"uuid\" WHERE dp.\"point_id\" = ? LIMIT 1");
    st.Bind(pointID);
    // No row means the point or its device does not exist; the result is then 1, the same fallback
    // as in QuantityOf.
    if (!st.Step()) return int64_t(1);
    return QuantityOf(registry_, st.Col(1).getString(), st.Col(0).getString());
  });
  return q ? static_cast<uint8_t>(*q) : 1;
}

// ---- forwarders ----

Result<std::vector<Forwarder>> ForwardingStore::ListForwarders() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<Forwarder>> {
    return Select<Forwarder>(c, "ORDER BY \"created_at\" DESC");
  });
}

Result<std::optional<Forwarder>> ForwardingStore::GetForwarder(const std::string& id) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<Forwarder>> { return First<Forwarder>(c, "\"id\" = ?", {id}); });
}

Status ForwardingStore::CreateForwarder(Forwarder& f) {
  if (!(f.ListenPort == 502 || (f.ListenPort >= 1024 && f.ListenPort <= 65535)))
    return Error("监听端口无效(允许 502 或 1024-65535)", ErrCode::kInvalid);
  // This has to come before CheckForwarder, which refuses 0. The record is the caller's own, so
  // the caller sees the 1 afterwards.
  if (f.DefaultSlaveAddr == 0) f.DefaultSlaveAddr = 1;
  if (Status s = CheckForwarder(f); !s) return s;
  return Run(db_, [&](Conn& c) -> Status {
    if (Count(c, "SELECT count(*) FROM \"forwarders\" WHERE \"listen_port\" = ?", {f.ListenPort}) > 0)
      return Error(kPortInUse, ErrCode::kConflict);
    Insert(c, f);
    return {};
  });
}

Status ForwardingStore::UpdateForwarder(Forwarder& f) {
  if (Status s = CheckForwarder(f); !s) return s;
  return Run(db_, [&](Conn& c) -> Status {
    // The forwarder's own row is left out, otherwise saving it with an unchanged port would
    // conflict with itself.
    if (Count(c, "SELECT count(*) FROM \"forwarders\" WHERE \"listen_port\" = ? AND \"id\" <> ?", {f.ListenPort, f.ID}) >
        0)
      return Error(kPortInUse, ErrCode::kConflict);
    // The save and the assignment of units share one transaction: if the units run out, the
    // function returns before the commit.
    Tx tx(c);
    Save(c, f);
    // This runs after the save and covers mappings that still have unit 0. It writes units and no
    // addresses, so existing mappings keep their target address when a forwarder becomes a
    // gateway.
    if (f.UnitMode == model::kUnitModePerDevice) {
      if (Status st = AssignMissingUnits(c, f.ID); !st) return st;
    }
    tx.Commit();
    return {};
  });
}

Status ForwardingStore::DeleteForwarder(const std::string& id) {
  return Run(db_, [&](Conn& c) -> Status {
    auto f = First<Forwarder>(c, "\"id\" = ?", {id});
    if (!f) return NotFoundError();
    // The test relies on the stored status, the column UpdateForwarderStatus writes.
    if (f->Status == model::RunStatus::kRunning) return Error("转发器运行中，请先停止再删除", ErrCode::kConflict);
    try {
      Exec(c, "DELETE FROM \"forward_mappings\" WHERE \"forwarder_id\" = ?", {id});
    } catch (const SQLite::Exception&) {
      // The forwarder's own delete below decides the outcome.
    }
    Exec(c, "DELETE FROM \"forwarders\" WHERE \"id\" = ?", {id});
    return {};
  });
}

Status ForwardingStore::UpdateForwarderStatus(const std::string& id, model::RunStatus status) {
  return Run(db_, [&](Conn& c) -> Status {
    // The status is stored as the text ToText gives, not as the enum's number.
    UpdateColumn<Forwarder>(c, "status", std::string(model::ToText(status)), "\"id\" = ?", {id});
    return {};
  });
}

Status ForwardingStore::UpdateForwarderFaults(const std::string& id, const std::string& faults) {
  return Run(db_, [&](Conn& c) -> Status {
    // The text is written as given, without being parsed here, and no other column is touched.
    UpdateColumn<Forwarder>(c, "link_faults", faults, "\"id\" = ?", {id});
    return {};
  });
}

}  // namespace telvaro::store

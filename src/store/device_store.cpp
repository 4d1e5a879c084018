// Devices and stations.
#include <algorithm>
#include <set>

#include "store/config_store.h"
#include "store/counter.h"
#include "store/forwarding.h"
#include "store/record_checks.h"
#include "store/rows.h"
#include "util/json.h"

namespace telvaro::store {

using model::DeviceInstance;
using model::Station;

namespace {

// The device's own fields and the records it names (station, scenario,
// schedule, change rule; an empty ID names none) exist, read in the
// caller's write transaction so that they cannot vanish before the write.
Status checkDevice(Conn& c, const DeviceInstance& d) {
  if (Status st = CheckDevice(d); !st) return st;
  struct Ref {
    const std::string& id;
    const char* table;
    const char* missing;
  };
  const Ref refs[] = {{d.StationID, "stations", "站点不存在"},
                      {d.ScenarioID, "scenarios", "工况不存在"},
                      {d.ScheduleID, "schedules", "运行计划不存在"},
                      {d.ChangeRuleID, "change_rules", "变化阈值规则不存在"}};
  for (const Ref& r : refs) {
    if (r.id.empty()) continue;
    if (Count(c, std::string("SELECT count(*) FROM \"") + r.table + "\" WHERE \"id\" = ?", {r.id}) == 0)
      return Error(std::string(r.missing) + ": " + r.id, ErrCode::kNotFound);
  }
  return {};
}

}  // namespace

Result<std::vector<DeviceInstance>> ConfigStore::ListDevices() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<DeviceInstance>> {
    return Select<DeviceInstance>(c, "ORDER BY \"created_at\" DESC");
  });
}

Result<ConfigStore::DevicePage> ConfigStore::ListDevicesPage(const DeviceFilter& f) const {
  // Two forms of the same conditions: the count may use any index; the page
  // walks the creation-time index in order and tests each row ("+" keeps a
  // column's own index out), which stops after offset + limit matches instead
  // of sorting every match of a station or status that may hold the fleet.
  std::string where, pageWhere;
  Args args;
  const auto add = [&](const std::string& column, const std::string& test) {
    const char* glue = where.empty() ? "WHERE " : " AND ";
    where += glue + QuoteIdent(column) + test;
    pageWhere += glue + ("+" + QuoteIdent(column)) + test;
  };
  if (!f.NameContains.empty()) {
    if (f.NameContains.find('\0') == std::string::npos) {
      add("name", " LIKE ? ESCAPE '\\'");
      args.emplace_back(LikeContains(f.NameContains));
    } else {
      // LIKE reads its pattern only up to a NUL, so "%<NUL>%" would match
      // every name; instr compares every byte of the text.
      add("name", " IS NOT NULL AND instr(\"name\", CAST(? AS BLOB)) > 0");
      args.emplace_back(f.NameContains);
    }
  }
  if (f.ByModel) {
    if (f.ModelIDs.empty()) return DevicePage{};
    std::string in;
    for (const auto& m : f.ModelIDs) {
      in += in.empty() ? "?" : ",?";
      args.emplace_back(m);
    }
    add("model_id", " IN (" + in + ")");
  }
  if (!f.Status.empty()) {
    add("status", " = ?");
    args.emplace_back(f.Status);
  }
  if (!f.StationID.empty()) {
    add("station_id", " = ?");
    args.emplace_back(f.StationID);
  }
  return Run(db_, [&](Conn& c) -> Result<DevicePage> {
    DevicePage page;
    page.Total = Count(c, "SELECT count(*) FROM \"device_instances\" " + where, args);
    Args pageArgs = args;
    pageArgs.emplace_back(f.Limit);
    pageArgs.emplace_back(std::max<int64_t>(f.Offset, 0));
    std::string order = " ORDER BY \"created_at\" DESC, rowid DESC";
    if (!f.Sort.empty()) {
      const char* col = f.Sort == "name" ? "name" : f.Sort == "status" ? "status" : "created_at";
      const char* dir = f.Desc ? " DESC" : " ASC";
      order = std::string(" ORDER BY \"") + col + "\"" + dir + ", rowid" + dir;
    }
    page.Items = Select<DeviceInstance>(c, pageWhere + order + " LIMIT ? OFFSET ?", pageArgs);
    return page;
  });
}

Result<std::optional<DeviceInstance>> ConfigStore::GetDevice(const std::string& uuid) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<DeviceInstance>> {
    return First<DeviceInstance>(c, "\"uuid\" = ?", {uuid});
  });
}

Status ConfigStore::CreateDevice(DeviceInstance& d) {
  auto points = points_.PointsOf(d.UUID, d.ModelID);
  return Run(db_, [&](Conn& c) -> Status {
    // The device and its points are written together: a crash between the
    // two would leave a device that can never be bound.
    Tx tx(c);
    if (Status st = checkDevice(c, d); !st) return st;
    Insert(c, d);
    if (points) InsertMany(c, *points);
    tx.Commit();
    if (!points) return points.error();
    return {};
  });
}

Status ConfigStore::CreateDevices(std::vector<DeviceInstance>& ds) {
  auto points = points_.PointsOfDevices(ds);
  if (!points) return points.error();
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    // A bulk's devices share their references: each distinct set is read once.
    std::set<std::string> seen;
    for (const auto& d : ds) {
      std::string key = (d.Name.empty() ? "0" : "1");
      for (const std::string* f : {&d.ModelID, &d.Mode, &d.StationID, &d.ScenarioID, &d.ScheduleID, &d.ChangeRuleID})
        key += '\x1f' + *f;
      if (!seen.insert(std::move(key)).second) continue;
      if (Status st = checkDevice(c, d); !st) return st;
    }
    InsertMany(c, ds);
    InsertMany(c, *points);
    tx.Commit();
    return {};
  });
}

Status ConfigStore::UpdateDevice(DeviceInstance& d) {
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    if (Status st = checkDevice(c, d); !st) return st;
    Save(c, d);
    tx.Commit();
    return {};
  });
}

Status ConfigStore::UpdateDeviceStatus(const std::string& uuid, model::RunStatus status) {
  return Run(db_, [&](Conn& c) -> Status {
    UpdateColumn<DeviceInstance>(c, "status", std::string(model::ToText(status)), "\"uuid\" = ?", {uuid});
    return {};
  });
}

Status ConfigStore::UpdateDevicesStatus(const std::vector<std::string>& uuids, model::RunStatus status) {
  if (uuids.empty()) return {};
  // One statement (one transaction) for the lot: the IDs go in as one JSON
  // array.
  return Run(db_, [&](Conn& c) -> Status {
    UpdateColumn<DeviceInstance>(c, "status", std::string(model::ToText(status)), "\"uuid\" IN (SELECT \"value\" FROM json_each(?))",
                                 {util::Json(uuids).dump()});
    return {};
  });
}

Status ConfigStore::DeleteDevice(const std::string& uuid) {
  Status checked = Run(db_, [&](Conn& c) -> Status {
    if (!First<DeviceInstance>(c, "\"uuid\" = ?", {uuid})) return NotFoundError();
    return {};
  });
  if (!checked) return checked;
  // Its mappings, its points and the device go in one write transaction: a
  // bind of its points (itself one transaction that checks they exist) lands
  // wholly before, and is deleted with them, or wholly after, and is refused.
  Status deleted = Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    Exec(c,
         "DELETE FROM \"forward_mappings\" WHERE \"point_id\" IN "
         "(SELECT \"point_id\" FROM \"device_points\" WHERE \"device_uuid\" = ?)",
         {uuid});
    Exec(c, "DELETE FROM \"device_points\" WHERE \"device_uuid\" = ?", {uuid});
    Exec(c, "DELETE FROM \"device_instances\" WHERE \"uuid\" = ?", {uuid});
    tx.Commit();
    return {};
  });
  if (!deleted) return deleted;
  (void)counters_.DeleteCounter(uuid);
  return {};
}

Status ConfigStore::DeleteDevices(const std::vector<std::string>& uuids) {
  if (uuids.empty()) return {};
  const std::string ids = util::Json(uuids).dump();
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    Exec(c,
         "DELETE FROM \"forward_mappings\" WHERE \"point_id\" IN (SELECT \"point_id\" FROM \"device_points\" "
         "WHERE \"device_uuid\" IN (SELECT \"value\" FROM json_each(?)))",
         {ids});
    Exec(c, "DELETE FROM \"device_points\" WHERE \"device_uuid\" IN (SELECT \"value\" FROM json_each(?))", {ids});
    Exec(c, "DELETE FROM \"device_counter_values\" WHERE \"device_uuid\" IN (SELECT \"value\" FROM json_each(?))",
         {ids});
    Exec(c, "DELETE FROM \"device_instances\" WHERE \"uuid\" IN (SELECT \"value\" FROM json_each(?))", {ids});
    tx.Commit();
    return {};
  });
}

Result<std::vector<Station>> ConfigStore::ListStations() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<Station>> { return Select<Station>(c, "ORDER BY \"created_at\" DESC"); });
}

Result<std::optional<Station>> ConfigStore::GetStation(const std::string& id) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<Station>> { return First<Station>(c, "\"id\" = ?", {id}); });
}

namespace {

// The weather series a station names exists (checked in the write's
// transaction, so a series cannot be deleted in between).
Status checkStationSeries(Conn& c, const Station& s) {
  if (s.WeatherSeriesID.empty()) return {};
  if (Count(c, "SELECT count(*) FROM \"weather_series\" WHERE \"id\" = ?", {s.WeatherSeriesID}) == 0)
    return Error("气象序列不存在: " + s.WeatherSeriesID, ErrCode::kNotFound);
  return {};
}

}  // namespace

Status ConfigStore::CreateStation(Station& s) {
  if (s.Season.empty()) s.Season = "summer";
  if (s.Weather.empty()) s.Weather = "sunny";
  if (s.CloudEvent.empty()) s.CloudEvent = "off";
  if (s.Timezone.empty()) s.Timezone = "Asia/Shanghai";
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    if (Status st = checkStationSeries(c, s); !st) return st;
    Insert(c, s);
    tx.Commit();
    return {};
  });
}

Status ConfigStore::UpdateStation(Station& s) {
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    if (Status st = checkStationSeries(c, s); !st) return st;
    Save(c, s);
    tx.Commit();
    return {};
  });
}

Status ConfigStore::DeleteStation(const std::string& id) {
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);  // the reference check holds until the delete
    if (Count(c, "SELECT count(*) FROM \"device_instances\" WHERE \"station_id\" = ?", {id}) > 0)
      return Error("站点下还有设备，请先删除或移出设备", ErrCode::kConflict);
    Exec(c, "DELETE FROM \"stations\" WHERE \"id\" = ?", {id});
    tx.Commit();
    return {};
  });
}

}  // namespace telvaro::store

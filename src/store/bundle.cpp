// Export and import of the configuration bundle.
#include "store/bundle.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/config_store.h"
#include "store/forwarding.h"
#include "store/rows.h"
#include "util/strings.h"
#include "util/timeutil.h"

namespace telvaro::store {

using model::ChangeRule;
using model::ConfigBundle;
using model::DeviceInstance;
using model::DeviceModelCustom;
using model::DevicePoint;
using model::ForwardMapping;
using model::Forwarder;
using model::ImportResult;
using model::Scenario;
using model::Schedule;
using model::Station;
using model::ThresholdItem;
using model::TimeSlot;

namespace {

// ---- export ----

// Moves a successful read into `out`; otherwise the read's error behind `prefix`.
template <class T>
Status Take(Result<std::vector<T>> read, std::vector<T>& out, const char* prefix) {
  if (!read.ok()) return read.error().Wrap(prefix);
  out = std::move(*read);
  return {};
}

Error Invalid(std::string msg) { return Error(std::move(msg), ErrCode::kInvalid); }

// ---- wipe and inserts (inside the import's transaction) ----

// The qualified record name shown when deleting a table fails.
template <class R> constexpr const char* kTypeName = "";
template <> constexpr const char* kTypeName<ForwardMapping> = "*model.ForwardMapping";
template <> constexpr const char* kTypeName<DevicePoint> = "*model.DevicePoint";
template <> constexpr const char* kTypeName<DeviceInstance> = "*model.DeviceInstance";
template <> constexpr const char* kTypeName<Forwarder> = "*model.Forwarder";
template <> constexpr const char* kTypeName<TimeSlot> = "*model.TimeSlot";
template <> constexpr const char* kTypeName<Schedule> = "*model.Schedule";
template <> constexpr const char* kTypeName<ThresholdItem> = "*model.ThresholdItem";
template <> constexpr const char* kTypeName<ChangeRule> = "*model.ChangeRule";
template <> constexpr const char* kTypeName<Scenario> = "*model.Scenario";
template <> constexpr const char* kTypeName<Station> = "*model.Station";
template <> constexpr const char* kTypeName<DeviceModelCustom> = "*model.DeviceModelCustom";
template <> constexpr const char* kTypeName<model::WeatherSeries> = "*model.WeatherSeries";
template <> constexpr const char* kTypeName<model::DeviceCounterValue> = "*model.DeviceCounterValue";

template <class R>
Status wipeTable(Conn& c) {
  try {
    Exec(c, "DELETE FROM " + QuoteIdent(Rows<R>().table.name) + " WHERE 1 = 1");
  } catch (const SQLite::Exception& e) {
    return SqlError(e).Wrap(std::string("清空 ") + kTypeName<R> + " 失败: ");
  }
  return {};
}

// Deletes every configuration row, children before parents.
Status wipeAll(Conn& c) {
  for (Status (*wipe)(Conn&) :
       {wipeTable<ForwardMapping>, wipeTable<DevicePoint>, wipeTable<DeviceInstance>, wipeTable<Forwarder>,
        wipeTable<TimeSlot>, wipeTable<Schedule>, wipeTable<ThresholdItem>, wipeTable<ChangeRule>,
        wipeTable<Scenario>, wipeTable<Station>, wipeTable<DeviceModelCustom>, wipeTable<model::WeatherSeries>}) {
    if (Status s = wipe(c); !s) return s;
  }
  return {};
}

// Inserts one kind of record (insert rule applied; split at the bind limit).
template <class R>
Status createAll(Conn& c, std::vector<R>& list, const char* label) {
  if (list.empty()) return {};
  try {
    InsertMany(c, list);
  } catch (const SQLite::Exception& e) {
    return SqlError(e).Wrap(std::string("写") + label + "失败: ");
  }
  return {};
}

// Schedules and change rules: one insert per parent, then its children with
// their owner column set to it.
template <class P, class K>
Status createFamilies(Conn& c, std::vector<P>& parents, std::vector<K> P::*kids, std::string K::*owner,
                      const char* ownerColumn, const char* prefix) {
  try {
    for (auto& p : parents) {
      std::vector<K> children = std::move(p.*kids);
      Insert(c, p);
      for (auto& k : children) k.*owner = p.ID;
      InsertMany(c, children, ChildUpsert(ownerColumn));
      p.*kids = std::move(children);
    }
  } catch (const SQLite::Exception& e) {
    return SqlError(e).Wrap(prefix);
  }
  return {};
}

// The insert rule turns a false `enabled` into the column's default (true);
// a mapping the bundle carries as disabled is written back as disabled.
Status keepDisabledMappings(Conn& c, const std::vector<ForwardMapping>& inserted, const std::vector<size_t>& disabled) {
  if (disabled.empty()) return {};
  try {
    const size_t per = static_cast<size_t>(std::max(1, c.MaxVariables()));
    for (size_t b = 0; b < disabled.size(); b += per) {
      const size_t e = std::min(disabled.size(), b + per);
      Args ids;
      ids.reserve(e - b);
      for (size_t i = b; i < e; ++i) ids.emplace_back(inserted[disabled[i]].ID);
      Stmt st(c, "UPDATE \"forward_mappings\" SET \"enabled\" = 0 WHERE \"id\" IN (" + Placeholders(e - b) + ")",
              false);
      BindArgs(st, ids);
      st.Exec();
    }
  } catch (const SQLite::Exception& e) {
    return SqlError(e).Wrap("写转发映射失败: ");
  }
  return {};
}

// Writes the (already copied) bundle after the wipe, kind by kind.
Status createBundle(Conn& c, ConfigBundle& b) {
  if (Status s = createAll(c, b.WeatherSeriesList, "气象序列"); !s) return s;
  if (Status s = createAll(c, b.Stations, "站点"); !s) return s;
  if (Status s = createAll(c, b.Scenarios, "工况"); !s) return s;
  if (Status s = createFamilies(c, b.Schedules, &Schedule::Slots, &TimeSlot::ScheduleID, "schedule_id",
                                "写运行计划失败: ");
      !s)
    return s;
  if (Status s = createFamilies(c, b.ChangeRules, &ChangeRule::Items, &ThresholdItem::RuleID, "rule_id",
                                "写阈值规则失败: ");
      !s)
    return s;
  if (Status s = createAll(c, b.DeviceModelCustoms, "自定义型号"); !s) return s;

  for (auto& d : b.Devices) {
    d.Status = model::RunStatus::kStopped;
    d.Interrupted = false;
  }
  if (Status s = createAll(c, b.Devices, "设备"); !s) return s;

  for (auto& p : b.DevicePoints) p.ID = 0;  // numbered anew by the database
  if (Status s = createAll(c, b.DevicePoints, "设备点位"); !s) return s;

  for (auto& f : b.Forwarders) {
    f.Status = model::RunStatus::kStopped;
    f.Interrupted = false;
  }
  if (Status s = createAll(c, b.Forwarders, "转发器"); !s) return s;

  std::vector<size_t> disabled;
  for (size_t i = 0; i < b.ForwardMappings.size(); ++i)
    if (!b.ForwardMappings[i].Enabled) disabled.push_back(i);
  if (Status s = createAll(c, b.ForwardMappings, "转发映射"); !s) return s;
  if (Status s = keepDisabledMappings(c, b.ForwardMappings, disabled); !s) return s;

  // Counters replace the stored ones only when the bundle carries some (an
  // older bundle has none); those of devices the bundle lacks are dropped.
  if (b.DeviceCounters.empty()) return {};
  if (Status s = wipeTable<model::DeviceCounterValue>(c); !s) return s;
  std::unordered_set<std::string> devices;
  for (const auto& d : b.Devices) devices.insert(d.UUID);
  std::erase_if(b.DeviceCounters, [&](const auto& v) { return !devices.count(v.DeviceUUID); });
  return createAll(c, b.DeviceCounters, "设备累计量");
}

int64_t Len(size_t n) { return static_cast<int64_t>(n); }

// Every stored counter value, by device and key.
Result<std::vector<model::DeviceCounterValue>> readCounters(Database& db) {
  static const std::string sql = SelectSql<model::DeviceCounterValue>("ORDER BY \"device_uuid\", \"key\"");
  return Run(db, [&](Conn& c) -> Result<std::vector<model::DeviceCounterValue>> {
    return SelectBySql<model::DeviceCounterValue>(c, sql, {});
  });
}

}  // namespace

Result<ConfigBundle> BundleStore::ExportBundle() const {
  ConfigBundle b;
  b.Version = kBundleVersion;
  b.ExportedAt = util::WallNow();
  if (Status s = Take(config_.ListStations(), b.Stations, "读站点失败: "); !s) return s.error();
  if (Status s = Take(config_.ListScenarios(""), b.Scenarios, "读工况失败: "); !s) return s.error();
  if (Status s = Take(config_.ListSchedules(""), b.Schedules, "读运行计划失败: "); !s) return s.error();
  if (Status s = Take(config_.ListChangeRules(""), b.ChangeRules, "读阈值规则失败: "); !s) return s.error();
  if (Status s = Take(config_.ListCustomModels(), b.DeviceModelCustoms, "读自定义型号失败: "); !s) return s.error();
  if (Status s = Take(config_.ListDevices(), b.Devices, "读设备失败: "); !s) return s.error();
  if (Status s = Take(forwarding_.ListAllDevicePoints(), b.DevicePoints, "读设备点位失败: "); !s) return s.error();
  if (Status s = Take(forwarding_.ListForwarders(), b.Forwarders, "读转发器失败: "); !s) return s.error();
  if (Status s = Take(forwarding_.ListMappings(""), b.ForwardMappings, "读转发映射失败: "); !s) return s.error();
  if (Status s = Take(config_.ListWeatherSeriesFull(), b.WeatherSeriesList, "读气象序列失败: "); !s) return s.error();
  if (Status s = Take(readCounters(db_), b.DeviceCounters, "读设备累计量失败: "); !s) return s.error();
  // The interruption is a run-time switch, never part of the configuration.
  for (auto& d : b.Devices) d.Interrupted = false;
  for (auto& f : b.Forwarders) f.Interrupted = false;
  return b;
}

Result<ImportResult> BundleStore::ImportBundle(const ConfigBundle* bundle) {
  if (!bundle) return Invalid("配置包为空");
  if (bundle->Version != kBundleVersion)
    return Invalid(util::Sprintf("不支持的配置包版本: %lld（当前支持 %lld）", static_cast<long long>(bundle->Version),
                                 static_cast<long long>(kBundleVersion)));
  if (Status s = ValidateBundle(*bundle, forwarding_.Registry()); !s) return s.error().Wrap("配置包校验失败: ");

  // The inserts write defaults, timestamps and keys into the records: work
  // on a copy.
  ConfigBundle b = *bundle;
  Status done = Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);  // rolled back on any early return or exception
    if (Status s = wipeAll(c); !s) return s;
    if (Status s = createBundle(c, b); !s) return s;
    tx.Commit();
    return {};
  });
  // Scenarios and slots were replaced behind the configuration store.
  config_.ForgetPlans();
  if (!done) return done.error();

  ImportResult r;
  r.RequireRestart = true;
  r.Stations = Len(bundle->Stations.size());
  r.Scenarios = Len(bundle->Scenarios.size());
  r.Schedules = Len(bundle->Schedules.size());
  r.ChangeRules = Len(bundle->ChangeRules.size());
  r.DeviceModelCustoms = Len(bundle->DeviceModelCustoms.size());
  r.Devices = Len(bundle->Devices.size());
  r.DevicePoints = Len(bundle->DevicePoints.size());
  r.Forwarders = Len(bundle->Forwarders.size());
  r.ForwardMappings = Len(bundle->ForwardMappings.size());
  r.WeatherSeries = Len(bundle->WeatherSeriesList.size());
  return r;
}

}  // namespace telvaro::store

// Scenarios, schedules with their slots and change rules with their items.
#include <map>

#include "store/config_store.h"
#include "store/rows.h"

namespace telvaro::store {

using model::ChangeRule;
using model::Scenario;
using model::Schedule;
using model::ThresholdItem;
using model::TimeSlot;

namespace {

// How a parent record (schedule, change rule) reaches its children.
template <class P>
struct Family;

// Tells the templates below how a schedule and its slots hang together: the column and field that
// name the parent, and the device_instances column that DeleteFamily searches for references. A
// new parent type needs only such a specialization to be listed, read and written by them.
template <>
struct Family<Schedule> {
  using Child = TimeSlot;
  static constexpr const char* kOwner = "schedule_id";
  static std::vector<TimeSlot>& Kids(Schedule& s) { return s.Slots; }
  static void SetOwner(TimeSlot& t, const std::string& id) { t.ScheduleID = id; }
  static const std::string& Owner(const TimeSlot& t) { return t.ScheduleID; }
  static constexpr const char* kInUse = "该运行计划被设备引用，请先解除引用再删除";
  static constexpr const char* kDeviceColumn = "schedule_id";
};

// The same for change rules, whose children are threshold items and which devices name in
// change_rule_id.
template <>
struct Family<ChangeRule> {
  using Child = ThresholdItem;
  static constexpr const char* kOwner = "rule_id";
  static std::vector<ThresholdItem>& Kids(ChangeRule& r) { return r.Items; }
  static void SetOwner(ThresholdItem& t, const std::string& id) { t.RuleID = id; }
  static const std::string& Owner(const ThresholdItem& t) { return t.RuleID; }
  static constexpr const char* kInUse = "该变化阈值规则被设备引用，请先解除引用再删除";
  static constexpr const char* kDeviceColumn = "change_rule_id";
};

template <class P>
std::string ChildTable() {
  return QuoteIdent(Rows<typename Family<P>::Child>().table.name);
}

// Writes the parent's children with it (insert, or owner rewritten).
template <class P>
void WriteChildren(Conn& c, P& p) {
  using F = Family<P>;
  // The owner id is overwritten in the caller's own record, so children may arrive with an empty
  // or foreign owner and still end up under this parent.
  auto& kids = F::Kids(p);
  for (auto& k : kids) F::SetOwner(k, p.ID);
  InsertMany(c, kids, ChildUpsert(F::kOwner));
}

// Fills the children of every listed parent with one query (chunked to the
// bind limit).
template <class P>
void LoadChildren(Conn& c, std::vector<P>& parents) {
  using F = Family<P>;
  if (parents.empty()) return;
  // Maps each parent id to its positions in the list. The map binds a repeated id only once in the
  // query, and the list of positions lets each parent with that id get the children.
  std::map<std::string, std::vector<size_t>> index;
  for (size_t i = 0; i < parents.size(); ++i) index[parents[i].ID].push_back(i);
  std::vector<std::string> ids;
  for (const auto& [id, _] : index) ids.push_back(id);
  // At least 1, because a step of 0 would never end the loop. With a limit of 1000, 2500 ids are
  // read as 0-999, 1000-1999 and 2000-2499.
  const size_t per = static_cast<size_t>(std::max(1, c.MaxVariables()));
  for (size_t b = 0; b < ids.size(); b += per) {
    const size_t e = std::min(ids.size(), b + per);
    Args args(ids.begin() + b, ids.begin() + e);
    auto kids = Select<typename F::Child>(
        c, "WHERE " + QuoteIdent(F::kOwner) + " IN (" + Placeholders(e - b) + ")", args);
    // Children are copied rather than moved, since more than one position may want the same child.
    // The query asks for no order; ListTimeSlots is the one that sorts slots by their begin.
    for (auto& k : kids)
      for (size_t i : index[F::Owner(k)]) F::Kids(parents[i]).push_back(k);
  }
}

// An empty devType lists the records of all device types.
template <class P>
Result<std::vector<P>> ListFamily(Database& db, const std::string& devType) {
  return Run(db, [&](Conn& c) -> Result<std::vector<P>> {
    std::vector<P> list = devType.empty()
                              ? Select<P>(c, "ORDER BY \"dev_type\", \"name\"")
                              : Select<P>(c, "WHERE \"dev_type\" = ? ORDER BY \"dev_type\", \"name\"", {devType});
    LoadChildren(c, list);
    return list;
  });
}

// The single record passes through a one-element vector so that LoadChildren serves this case too.
// An unknown id gives an empty optional, not an error.
template <class P>
Result<std::optional<P>> GetFamily(Database& db, const std::string& id) {
  return Run(db, [&](Conn& c) -> Result<std::optional<P>> {
    auto p = First<P>(c, "\"id\" = ?", {id});
    if (p) {
      std::vector<P> one;
      one.push_back(std::move(*p));
      LoadChildren(c, one);
      p = std::move(one[0]);
    }
    return p;
  });
}

// The parent is inserted first, and the children then take p.ID as it stands after that insert.
// One transaction covers both, so a parent is not stored without its children.
template <class P>
Status CreateFamily(Database& db, P& p) {
  return Run(db, [&](Conn& c) -> Status {
    Tx tx(c);
    Insert(c, p);
    WriteChildren(c, p);
    tx.Commit();
    return {};
  });
}

template <class P>
Status UpdateFamily(Database& db, P& p) {
  return Run(db, [&](Conn& c) -> Status {
    Tx tx(c);
    // The children in p replace the stored set. With slots A, B and C stored and A and D in p, A
    // and D remain; without this delete B and C would survive the update.
    Exec(c, "DELETE FROM " + ChildTable<P>() + " WHERE " + QuoteIdent(Family<P>::kOwner) + " = ?", {p.ID});
    Save(c, p);
    WriteChildren(c, p);
    tx.Commit();
    return {};
  });
}

template <class P>
Status DeleteFamily(Database& db, const std::string& id) {
  using F = Family<P>;
  return Run(db, [&](Conn& c) -> Status {
    // The reference check and the delete are one write transaction: a device
    // written meanwhile (it checks its references in its own) cannot be left
    // naming the deleted record.
    Tx tx(c);
    // Both refusals come before the first delete, so a record that is unknown or in use leaves the
    // tables as they were.
    if (!First<P>(c, "\"id\" = ?", {id})) return NotFoundError();
    if (Count(c, "SELECT count(*) FROM \"device_instances\" WHERE " + QuoteIdent(F::kDeviceColumn) + " = ?", {id}) > 0)
      return Error(F::kInUse, ErrCode::kConflict);
    // Children go before their parent, so that at no step does a child row name a parent that is
    // already gone.
    Exec(c, "DELETE FROM " + ChildTable<P>() + " WHERE " + QuoteIdent(F::kOwner) + " = ?", {id});
    Exec(c, "DELETE FROM " + QuoteIdent(Rows<P>().table.name) + " WHERE \"id\" = ?", {id});
    tx.Commit();
    return {};
  });
}

}  // namespace

// A write of scenarios or slots: what the running devices hold is dropped
// when the write is over, committed or not.
class ConfigStore::PlanWrite {
 public:
  explicit PlanWrite(const ConfigStore& s) : s_(s) {}
  // Done in the destructor so that every way out of the writing method, errors included, drops the
  // held plans.
  ~PlanWrite() { s_.ForgetPlans(); }

 private:
  const ConfigStore& s_;
};

// ---- scenarios ----

Result<std::vector<Scenario>> ConfigStore::ListScenarios(const std::string& devType) const {
  return Run(db_, [&](Conn& c) -> Result<std::vector<Scenario>> {
    // Within a device type, built_in DESC puts the preset scenarios ahead of the others.
    const std::string order = "ORDER BY \"dev_type\" ASC, \"built_in\" DESC, \"name\" ASC";
    if (devType.empty()) return Select<Scenario>(c, order);
    return Select<Scenario>(c, "WHERE \"dev_type\" = ? " + order, {devType});
  });
}

Result<std::optional<Scenario>> ConfigStore::GetScenario(const std::string& id) const {
  static const std::string sql = FirstSql<Scenario>("\"id\" = ?");
  return Run(db_, [&](Conn& c) -> Result<std::optional<Scenario>> { return FirstBySql<Scenario>(c, sql, {id}); });
}

Status ConfigStore::CreateScenario(Scenario& s) {
  // Declared before Run, so it is destroyed after Run has returned and the write is over.
  // Forgetting earlier would let a tick read the old row again and hold it past the write.
  PlanWrite forget(*this);
  return Run(db_, [&](Conn& c) -> Status {
    Insert(c, s);
    return {};
  });
}

Status ConfigStore::UpdateScenario(Scenario& s) {
  PlanWrite forget(*this);
  return Run(db_, [&](Conn& c) -> Status {
    Save(c, s);
    return {};
  });
}

// A scenario can be named by devices and by time slots, so both tables are searched. A preset one
// is refused before either search, whether or not it is in use.
Status ConfigStore::DeleteScenario(const std::string& id) {
  PlanWrite forget(*this);
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);  // the reference checks hold until the delete
    auto s = First<Scenario>(c, "\"id\" = ?", {id});
    if (!s) return NotFoundError();
    if (s->BuiltIn) return Error("系统预置工况不允许删除", ErrCode::kConflict);
    if (Count(c, "SELECT count(*) FROM \"device_instances\" WHERE \"scenario_id\" = ?", {id}) > 0)
      return Error("该工况被设备引用，请先解除引用再删除", ErrCode::kConflict);
    if (Count(c, "SELECT count(*) FROM \"time_slots\" WHERE \"scenario_id\" = ?", {id}) > 0)
      return Error("该工况被运行计划引用，请先解除引用再删除", ErrCode::kConflict);
    Exec(c, "DELETE FROM \"scenarios\" WHERE \"id\" = ?", {id});
    tx.Commit();
    return {};
  });
}

// ---- schedules ----

Result<std::vector<Schedule>> ConfigStore::ListSchedules(const std::string& devType) const {
  return ListFamily<Schedule>(db_, devType);
}
Result<std::optional<Schedule>> ConfigStore::GetSchedule(const std::string& id) const { return GetFamily<Schedule>(db_, id); }
Status ConfigStore::CreateSchedule(Schedule& s) {
  // Needed for schedules as well, because plans_ holds their slots by schedule id.
  PlanWrite forget(*this);
  return CreateFamily(db_, s);
}
Status ConfigStore::UpdateSchedule(Schedule& s) {
  PlanWrite forget(*this);
  return UpdateFamily(db_, s);
}
Status ConfigStore::DeleteSchedule(const std::string& id) {
  PlanWrite forget(*this);
  return DeleteFamily<Schedule>(db_, id);
}

Result<std::vector<TimeSlot>> ConfigStore::ListTimeSlots(const std::string& scheduleID) const {
  // Sorted by begin, and TimeSlotsForTick holds the list in this same order.
  static const std::string sql = SelectSql<TimeSlot>("WHERE \"schedule_id\" = ? ORDER BY \"begin\" ASC");
  return Run(db_, [&](Conn& c) -> Result<std::vector<TimeSlot>> { return SelectBySql<TimeSlot>(c, sql, {scheduleID}); });
}

// ---- held for the running devices ----

void ConfigStore::ForgetPlans() const {
  // The exclusive lock makes the new generation and the emptied maps appear as one change.
  // Clearing alone would not be enough: a load already under way could put its old result back
  // afterwards.
  std::unique_lock lk(plans_.mu);
  ++plans_.generation;
  plans_.scenarios.clear();
  plans_.slots.clear();
}

namespace {

// Looks `key` up in one of the held maps; on a miss, loads it with `load`
// outside the lock and keeps it unless the plans were forgotten meanwhile.
template <class Held, class Load>
Result<Held> HeldOrLoad(std::shared_mutex& mu, const uint64_t& generation,
                        std::unordered_map<std::string, Held>& held, const std::string& key, Load load) {
  uint64_t gen;
  {
    std::shared_lock lk(mu);
    if (auto it = held.find(key); it != held.end()) return it->second;
    // Read under the same lock as the failed lookup, so any ForgetPlans after the miss shows up as
    // a different number.
    gen = generation;
  }
  // No lock is held during the query, so other ticks can go on reading held plans. Two threads
  // that miss the same key may both load it.
  Result<Held> loaded = load();
  // A failed load is not held, so the next call for this key tries again.
  if (!loaded.ok()) return loaded;
  std::unique_lock lk(mu);
  // If gen was 7 and a write made it 8 during the load, the result goes to this caller but is not
  // kept. When another thread has stored the key first, emplace leaves that entry in place.
  if (generation == gen) held.emplace(key, *loaded);
  return loaded;
}

}  // namespace

Result<ConfigStore::HeldScenario> ConfigStore::ScenarioForTick(const std::string& id) const {
  return HeldOrLoad(plans_.mu, plans_.generation, plans_.scenarios, id, [&]() -> Result<HeldScenario> {
    auto row = GetScenario(id);
    if (!row.ok()) return row.error();
    // A missing scenario is held as an empty pointer, which spares a query on each tick for an id
    // that does not exist. Callers must test for it; creating a scenario clears it again through
    // PlanWrite.
    if (!row->has_value()) return HeldScenario{};
    return std::make_shared<const Scenario>(std::move(**row));
  });
}

Result<ConfigStore::HeldSlots> ConfigStore::TimeSlotsForTick(const std::string& scheduleID) const {
  return HeldOrLoad(plans_.mu, plans_.generation, plans_.slots, scheduleID, [&]() -> Result<HeldSlots> {
    auto rows = ListTimeSlots(scheduleID);
    if (!rows.ok()) return rows.error();
    // An unknown schedule gives an empty list here, not an empty pointer.
    return std::make_shared<const std::vector<TimeSlot>>(std::move(*rows));
  });
}

// ---- change rules ----

Result<std::vector<ChangeRule>> ConfigStore::ListChangeRules(const std::string& devType) const {
  return ListFamily<ChangeRule>(db_, devType);
}
Result<std::optional<ChangeRule>> ConfigStore::GetChangeRule(const std::string& id) const {
  return GetFamily<ChangeRule>(db_, id);
}
// Change rules are not among the held plans, so their writes need no PlanWrite.
Status ConfigStore::CreateChangeRule(ChangeRule& r) { return CreateFamily(db_, r); }
Status ConfigStore::UpdateChangeRule(ChangeRule& r) { return UpdateFamily(db_, r); }
Status ConfigStore::DeleteChangeRule(const std::string& id) { return DeleteFamily<ChangeRule>(db_, id); }

}  // namespace telvaro::store

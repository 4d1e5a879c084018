/*
 * Ties record members to SQLite columns and brings a database file up to that description. ColAt
 * turns one member into closures that read, bind, test and default it, Make gathers them with
 * their specs into a RowMap, and each Rows specialisation keeps its map in a function-local static
 * built on first use. The generic row functions reach records only through these maps. AutoMigrate
 * takes the specs in the order of AllTables and, in one transaction, creates or extends the tables
 * and then runs the data migrations. A column declared here therefore changes both the schema and
 * the statements built from the map.
 */
#include "store/schema.h"

#include <set>
#include <type_traits>

#include "store/migrations.h"
#include "model/records_json.h"
#include "util/json.h"

namespace telvaro::store {
namespace {

using namespace model;
using util::Time;

// Lets names that are SQL keywords, such as the begin and end columns of time_slots, stand as
// identifiers. A double quote inside the name is not doubled, so pass only names declared in code.
std::string Quote(const std::string& ident) { return "\"" + ident + "\""; }

// A column bound to the field of R that `at` reaches (a member, or a member
// of a member); the field's type decides the column type and how values are
// converted.
template <class R, class F, class At>
Column<R> ColAt(At at, std::string name, unsigned flags = 0, std::optional<Value> def = {}) {
  // The closures capture the accessor by value, so the finished column outlives this call and
  // needs nothing but the record handed to it.
  Column<R> c;
  c.spec.name = std::move(name);
  c.spec.flags = flags;
  c.spec.def = std::move(def);
  // One generic lambda serves const and mutable records: auto& takes on the constness of r, and
  // the reference return lets read and set assign to the field itself instead of a copy.
  const auto m = [at](auto& r) -> auto& { return at(r); };
  if constexpr (std::is_same_v<F, std::string>) {
    c.spec.type = ColType::kText;
    c.get = [m](const R& r) { return Value(m(r)); };
    // Hands over the record's own string, so a long text is not copied for an insert. Save goes
    // through get instead, which copies into a Value.
    c.bind = [m](Stmt& st, const R& r) { st.BindRef(m(r)); };
    c.read = [m](R& r, const SQLite::Column& v) { m(r) = v.isNull() ? std::string() : v.getString(); };
    // A Value holding another type leaves the field as it was; the branches below keep to the same
    // rule.
    c.set = [m](R& r, const Value& v) {
      if (auto* s = std::get_if<std::string>(&v)) m(r) = *s;
    };
    c.is_zero = [m](const R& r) { return m(r).empty(); };
  } else if constexpr (std::is_same_v<F, double>) {
    c.spec.type = ColType::kReal;
    c.get = [m](const R& r) { return Value(m(r)); };
    c.bind = [m](Stmt& st, const R& r) { st.Bind(m(r)); };
    c.read = [m](R& r, const SQLite::Column& v) { m(r) = v.getDouble(); };
    c.set = [m](R& r, const Value& v) {
      if (auto* d = std::get_if<double>(&v)) m(r) = *d;
      // A default given as an integer is accepted for a real column, so 5 becomes 5.0.
      if (auto* i = std::get_if<int64_t>(&v)) m(r) = static_cast<double>(*i);
    };
    c.is_zero = [m](const R& r) { return m(r) == 0; };
  } else if constexpr (std::is_same_v<F, bool>) {
    c.spec.type = ColType::kBool;
    c.get = [m](const R& r) { return Value(int64_t(m(r) ? 1 : 0)); };
    c.bind = [m](Stmt& st, const R& r) { st.Bind(int64_t(m(r) ? 1 : 0)); };
    c.read = [m](R& r, const SQLite::Column& v) { m(r) = v.getInt64() != 0; };
    c.set = [m](R& r, const Value& v) {
      if (auto* i = std::get_if<int64_t>(&v)) m(r) = *i != 0;
    };
    c.is_zero = [m](const R& r) { return !m(r); };
  } else if constexpr (std::is_same_v<F, Time>) {
    c.spec.type = ColType::kTime;
    c.get = [m](const R& r) { return Value(util::FormatDB(m(r))); };
    c.bind = [m](Stmt& st, const R& r) {
      // The rows of one insert mostly carry the same time: formatted once.
      thread_local Time last = util::kZeroTime;
      // The cached pair starts out matching, the zero time with its own text, so the first
      // comparison is already valid. The time columns of one record type share it, and
      // thread_local lets several threads bind at once without a lock.
      thread_local std::string text = util::FormatDB(util::kZeroTime);
      if (m(r) != last) {
        text = util::FormatDB(m(r));
        last = m(r);
      }
      st.Bind(text);  // copied by SQLite: the next row may change `text`
    };
    c.read = [m](R& r, const SQLite::Column& v) {
      // Resetting first makes a NULL, a value that is not text, or a text that fails both parses
      // read as the zero time, instead of leaving what a reused record held before.
      m(r) = util::kZeroTime;
      if (v.isText()) {
        const std::string text = v.getString();
        if (auto t = util::ParseTime(text)) {
          m(r) = *t;
        } else if (auto utc = util::ParseTime(text + "Z")) {
          m(r) = *utc;  // written without a zone (SQLite's own CURRENT_TIMESTAMP form): UTC
        }
      }
    };
    // Times take no declared default: PrepareInsert fills an unset one through set_time and does
    // not reach set for such a column.
    c.set = [](R&, const Value&) {};
    c.is_zero = [m](const R& r) { return util::IsZero(m(r)); };
    // Being set at all is what marks a timestamp column. PrepareInsert tests it before looking at
    // defaults, and Save tests it together with the names updated_at and created_at.
    c.set_time = [m](R& r, Time t) { m(r) = t; };
  } else if constexpr (std::is_same_v<F, RunStatus>) {
    c.spec.type = ColType::kText;
    c.get = [m](const R& r) { return Value(std::string(ToText(m(r)))); };
    c.bind = [m](Stmt& st, const R& r) { st.Bind(std::string(ToText(m(r)))); };
    c.read = [m](R& r, const SQLite::Column& v) { m(r) = ParseRunStatus(v.isText() ? v.getString() : ""); };
    c.set = [m](R& r, const Value& v) {
      if (auto* t = std::get_if<std::string>(&v)) m(r) = ParseRunStatus(*t);
    };
    // The stopped state counts as unset, so on insert a status column takes its declared default
    // text through set.
    c.is_zero = [m](const R& r) { return m(r) == RunStatus::kStopped; };
  } else if constexpr (std::is_same_v<F, DeviceSettings>) {
    // One JSON object of texts; a text that does not parse, or a member that
    // is not a text, reads as no setting.
    c.spec.type = ColType::kText;
    const auto text = [](const DeviceSettings& s) { return util::EncodeLenient(util::Json(s)); };
    c.get = [m, text](const R& r) { return Value(text(m(r))); };
    c.bind = [m, text](Stmt& st, const R& r) { st.Bind(text(m(r))); };
    c.read = [m](R& r, const SQLite::Column& v) {
      // Cleared before the early return, so a NULL or unreadable column yields an empty map even
      // when the record is reused for another row.
      m(r).clear();
      if (!v.isText()) return;
      if (auto j = util::Parse(v.getString()); j && j->is_object())
        for (const auto& [k, x] : j->items())
          if (x.is_string()) m(r).emplace(k, x.template get<std::string>());
    };
    // The declared default serves the schema only: it fills existing rows when the column is
    // added, while an insert binds the record's own settings.
    c.set = [](R&, const Value&) {};
    c.is_zero = [m](const R& r) { return m(r).empty(); };
  } else if constexpr (std::is_same_v<F, ForwarderParams>) {
    // One JSON text (model/records_json.h); defaults come from the record's
    // BeforeCreate, so the column is never "zero". A text that does not
    // parse reads as no parameters.
    c.spec.type = ColType::kText;
    c.get = [m](const R& r) { return Value(util::EncodeLenient(ParamsJson(m(r)))); };
    c.bind = [m](Stmt& st, const R& r) { st.Bind(util::EncodeLenient(ParamsJson(m(r)))); };
    c.read = [m](R& r, const SQLite::Column& v) {
      // Fresh parameters keep a reused record from carrying over those of the row read before. The
      // result of ParamsFromJson is discarded, so a member it rejects does not fail the whole
      // read.
      m(r) = ForwarderParams{};
      if (!v.isText()) return;
      if (auto j = util::Parse(v.getString())) (void)ParamsFromJson(*j, m(r));
    };
    c.set = [](R&, const Value&) {};
    c.is_zero = [](const R&) { return false; };
  } else {
    // An enum or any other type without a branch of its own stops the build here, instead of being
    // stored silently as a number.
    static_assert(std::is_integral_v<F>);
    c.spec.type = ColType::kInteger;
    c.get = [m](const R& r) { return Value(static_cast<int64_t>(m(r))); };
    c.bind = [m](Stmt& st, const R& r) { st.Bind(static_cast<int64_t>(m(r))); };
    c.read = [m](R& r, const SQLite::Column& v) { m(r) = static_cast<F>(v.getInt64()); };
    c.set = [m](R& r, const Value& v) {
      if (auto* i = std::get_if<int64_t>(&v)) m(r) = static_cast<F>(*i);
    };
    // Zero means unset, so a declared default replaces it on insert: a forwarder with
    // default_slave_addr 0 is stored with 1, and the record is changed to match. The UPDATE in
    // Save writes the 0 as it stands.
    c.is_zero = [m](const R& r) { return m(r) == 0; };
  }
  return c;
}

// A column bound to the member `m` of R.
template <class R, class F>
Column<R> Col(F R::*m, std::string name, unsigned flags = 0, std::optional<Value> def = {}) {
  return ColAt<R, F>([m](auto& r) -> auto& { return r.*m; }, std::move(name), flags, std::move(def));
}

// A column bound to the member `inner` of R's member `outer`.
template <class R, class O, class F>
Column<R> Col(O R::*outer, F O::*inner, std::string name, unsigned flags = 0, std::optional<Value> def = {}) {
  // Keeps a nested member flat in the table: the Iec104 settings of a mapping become the plain
  // columns asdu_type, iec_group and deadband, which SQL can filter and update one by one.
  return ColAt<R, F>([outer, inner](auto& r) -> auto& { return r.*outer.*inner; }, std::move(name), flags,
                     std::move(def));
}

// These helpers fix which alternative the Value holds, since both set and DefaultSql choose their
// action by that type.
Value S(const char* s) { return Value(std::string(s)); }
// Also the form for the default of a bool column, whose set and DefaultSql look for an int64_t.
Value I(int64_t i) { return Value(i); }
Value D(double d) { return Value(d); }

// Splits the list into two views in the same order: table.columns for the schema and cols for row
// access. ReadInto pairs values with columns by position alone, so a select list must follow that
// order too. At least one column needs a key flag, because Save and First use pk as an index into
// cols.
template <class R>
RowMap<R> Make(std::string table, std::vector<Column<R>> cols, std::vector<ForeignKeySpec> fks = {}) {
  RowMap<R> m;
  m.table.name = std::move(table);
  m.table.fks = std::move(fks);
  bool keyed = false;
  for (size_t i = 0; i < cols.size(); ++i) {
    m.table.columns.push_back(cols[i].spec);
    if ((cols[i].spec.flags & (kPK | kAutoInc)) && !keyed) {
      // Save and First know only this one column. For device counters it is device_uuid, which
      // several rows may share, so a key over several columns needs statements that name all of
      // them.
      m.pk = static_cast<int>(i);  // the first column of a key over several
      keyed = true;
    }
  }
  // Moved only after the loop, which still copies each spec out of cols.
  m.cols = std::move(cols);
  return m;
}

// Tables of point-table records: created so the schema is complete, never
// read or written.
const TableSpec& VendorsTable() {
  static const TableSpec t{"vendors",
                           {{"id", ColType::kText, kPK, {}},
                            {"name", ColType::kText, kNotNull, {}},
                            {"type", ColType::kText, kNotNull, {}}},
                           {},
                           {}};
  return t;
}

const TableSpec& DeviceModelsTable() {
  static const TableSpec t{"device_models",
                           {{"id", ColType::kText, kPK, {}},
                            {"vendor_id", ColType::kText, kNotNull | kIndex, {}},
                            {"series", ColType::kText, 0, {}},
                            {"name", ColType::kText, kNotNull, {}},
                            {"type", ColType::kText, kNotNull, {}}},
                           {},
                           {}};
  return t;
}

}  // namespace

const char* ColumnSpec::SqlType() const {
  switch (type) {
    case ColType::kText: return "text";
    case ColType::kInteger: return "integer";
    case ColType::kReal: return "real";
    case ColType::kBool: return "numeric";
    // SQLite gives this type name numeric affinity. A formatted time is not a well-formed number,
    // so it stays text, which is what the read closure for times tests for.
    case ColType::kTime: return "datetime";
  }
  return "text";
}

// An empty result means that no default is declared; callers test def first, as DEFAULT followed
// by nothing is a syntax error.
std::string ColumnSpec::DefaultSql() const {
  if (!def) return "";
  if (auto* s = std::get_if<std::string>(&*def)) {
    std::string out = "'";
    // A single quote is doubled to stay inside the literal: it's becomes 'it''s'.
    for (char ch : *s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  }
  if (auto* i = std::get_if<int64_t>(&*def)) {
    // SQLite reads these words as the integers 1 and 0, the same values that bind writes for a
    // bool.
    if (type == ColType::kBool) return *i ? "true" : "false";
    return std::to_string(*i);
  }
  if (auto* d = std::get_if<double>(&*def)) {
    std::string out;
    util::AppendNumber(out, *d);
    return out;
  }
  return "NULL";
}

// The comparison is exact, including case. The pointer leads into the columns vector, so it holds
// only while the spec exists and its columns are not changed.
const ColumnSpec* TableSpec::Find(const std::string& col) const {
  for (const auto& c : columns)
    if (c.name == col) return &c;
  return nullptr;
}

template <>
const RowMap<Forwarder>& Rows<Forwarder>() {
  // The unique index on listen_port turns a second forwarder on the same port into a constraint
  // violation, which SqlError reports as kConflict.
  static const auto m = Make<Forwarder>(
      "forwarders", {Col(&Forwarder::ID, "id", kPK), Col(&Forwarder::Name, "name", kNotNull),
                     Col(&Forwarder::Protocol, "protocol", kNotNull, S("modbus_tcp")),
                     Col(&Forwarder::ListenPort, "listen_port", kNotNull | kUnique),
                     Col(&Forwarder::DefaultSlaveAddr, "default_slave_addr", 0, I(1)),
                     Col(&Forwarder::Status, "status", 0, S("stopped")), Col(&Forwarder::CreatedAt, "created_at"),
                     Col(&Forwarder::UpdatedAt, "updated_at"),
                     // The per-protocol settings as one JSON text; files of the
                     // previous version keep their old columns (unit_mode,
                     // unbound_no_answer, rtu_baud, link_faults, iec_k ...
                     // iec_deadband), moved here once by the data migration
                     // "forwarder_params_json".
                     Col(&Forwarder::Params, "params", 0, S("{}"))});
  return m;
}

template <>
const RowMap<DeviceInstance>& Rows<DeviceInstance>() {
  using D = DeviceInstance;
  // CheckDevice accepts an empty mode as manual; the declared default makes that explicit on
  // insert, so the stored row says "manual".
  static const auto m = Make<D>(
      "device_instances",
      {Col(&D::UUID, "uuid", kPK), Col(&D::Name, "name", kNotNull), Col(&D::VendorID, "vendor_id", kNotNull),
       Col(&D::ModelID, "model_id", kNotNull), Col(&D::Mode, "mode", 0, S("manual")),
       Col(&D::ScenarioID, "scenario_id"), Col(&D::ScheduleID, "schedule_id"), Col(&D::ChangeRuleID, "change_rule_id"),
       Col(&D::StationID, "station_id", kIndex), Col(&D::LoadType, "load_type"),
       Col(&D::SetpointWatchdog, "setpoint_watchdog_s", 0, I(0)),
       Col(&D::Status, "status", 0, S("stopped")),
       Col(&D::Settings, "settings", 0, S("{}")),
       // Pages of the device list, newest first, walk this index.
       Col(&D::CreatedAt, "created_at", kIndex), Col(&D::UpdatedAt, "updated_at")});
  return m;
}

template <>
const RowMap<DevicePoint>& Rows<DevicePoint>() {
  using P = DevicePoint;
  // The auto-numbered id lets InsertMany write the new numbers back into the records. point_id is
  // unique over the whole table, not merely within one device.
  static const auto m = Make<P>(
      "device_points", {Col(&P::ID, "id", kAutoInc), Col(&P::DeviceUUID, "device_uuid", kNotNull | kIndex),
                        Col(&P::PointField, "point_field", kNotNull), Col(&P::PointID, "point_id", kNotNull | kUnique),
                        Col(&P::PointName, "point_name"), Col(&P::Category, "category"),
                        Col(&P::CreatedAt, "created_at")});
  return m;
}

template <>
const RowMap<DeviceModelCustom>& Rows<DeviceModelCustom>() {
  using C = DeviceModelCustom;
  static const auto m = Make<C>(
      "device_model_customs",
      {Col(&C::ID, "id", kPK), Col(&C::VendorID, "vendor_id", kNotNull | kIndex), Col(&C::Name, "name", kNotNull),
       Col(&C::Type, "type", kNotNull), Col(&C::YamlContent, "yaml_content", kNotNull),
       Col(&C::Source, "source", 0, S("custom")), Col(&C::CreatedAt, "created_at"), Col(&C::UpdatedAt, "updated_at")});
  return m;
}

template <>
const RowMap<ForwardMapping>& Rows<ForwardMapping>() {
  using F = ForwardMapping;
  // Built inside a lambda so the lists over several columns can be added before the map becomes
  // const.
  static const auto m = [] {
    auto m = Make<F>(
        "forward_mappings", {Col(&F::ID, "id", kPK), Col(&F::ForwarderID, "forwarder_id", kNotNull | kIndex),
                             Col(&F::PointID, "point_id", kNotNull | kIndex), Col(&F::TargetAddr, "target_addr", kNotNull),
                             Col(&F::Enabled, "enabled", 0, I(1)), Col(&F::Unit, "unit", 0, I(0)),
                             Col(&F::CreatedAt, "created_at"),
                             Col(&F::UpdatedAt, "updated_at"),
                             Col(&F::Iec104, &Iec104MappingParams::AsduType, "asdu_type", 0, I(0)),
                             Col(&F::Iec104, &Iec104MappingParams::Group, "iec_group", 0, I(0)),
                             Col(&F::Iec104, &Iec104MappingParams::Deadband, "deadband", 0, D(0))});
    m.table.uniques = {{"forwarder_id", "point_id"}};  // a point is bound once per forwarder
    // Pages of a forwarder's mappings by address, or by unit and address.
    m.table.indexes = {{"forwarder_id", "target_addr"}, {"forwarder_id", "unit", "target_addr"}};
    return m;
  }();
  return m;
}

template <>
const RowMap<Scenario>& Rows<Scenario>() {
  using S_ = Scenario;
  static const auto m = Make<S_>("scenarios", {Col(&S_::ID, "id", kPK), Col(&S_::Name, "name", kNotNull),
                                               Col(&S_::DevType, "dev_type", kNotNull | kIndex),
                                               Col(&S_::Params, "params"), Col(&S_::BuiltIn, "built_in", 0, I(0))});
  return m;
}

template <>
const RowMap<Schedule>& Rows<Schedule>() {
  static const auto m = Make<Schedule>("schedules", {Col(&Schedule::ID, "id", kPK),
                                                     Col(&Schedule::Name, "name", kNotNull),
                                                     Col(&Schedule::DevType, "dev_type", kNotNull | kIndex)});
  return m;
}

template <>
const RowMap<TimeSlot>& Rows<TimeSlot>() {
  using T = TimeSlot;
  // The foreign key cascades: deleting a schedule removes its slots too, on a connection that
  // enforces foreign keys.
  static const auto m = Make<T>("time_slots",
                                {Col(&T::ID, "id", kPK), Col(&T::ScheduleID, "schedule_id", kNotNull | kIndex),
                                 Col(&T::Begin, "begin", kNotNull), Col(&T::End, "end", kNotNull),
                                 Col(&T::ScenarioID, "scenario_id", kNotNull)},
                                {{"fk_schedules_slots", "schedule_id", "schedules"}});
  return m;
}

template <>
const RowMap<ChangeRule>& Rows<ChangeRule>() {
  static const auto m = Make<ChangeRule>("change_rules", {Col(&ChangeRule::ID, "id", kPK),
                                                          Col(&ChangeRule::Name, "name", kNotNull),
                                                          Col(&ChangeRule::DevType, "dev_type", kNotNull | kIndex)});
  return m;
}

template <>
const RowMap<ThresholdItem>& Rows<ThresholdItem>() {
  using T = ThresholdItem;
  // Items hang on their change rule in the same cascading way as slots on a schedule.
  static const auto m = Make<T>("threshold_items",
                                {Col(&T::ID, "id", kPK), Col(&T::RuleID, "rule_id", kNotNull | kIndex),
                                 Col(&T::PointMatch, "point_match", kNotNull), Col(&T::Mode, "mode", kNotNull),
                                 Col(&T::Threshold, "threshold")},
                                {{"fk_change_rules_items", "rule_id", "change_rules"}});
  return m;
}

template <>
const RowMap<SystemConfig>& Rows<SystemConfig>() {
  // There is no updated_at here, so UpdateColumn, which writes that column in every statement,
  // cannot serve this table.
  static const auto m =
      Make<SystemConfig>("system_configs", {Col(&SystemConfig::Key, "key", kPK), Col(&SystemConfig::Value, "value")});
  return m;
}

template <>
const RowMap<Station>& Rows<Station>() {
  using St = Station;
  // The declared defaults work twice: for unset fields on insert, and for existing rows when
  // AutoMigrate has to add the column. A station row from before weather_replay, for example,
  // reads "daily".
  static const auto m = Make<St>(
      "stations",
      {Col(&St::ID, "id", kPK), Col(&St::Name, "name", kNotNull), Col(&St::Latitude, "latitude", kNotNull, D(30.0)),
       Col(&St::Longitude, "longitude", kNotNull, D(120.0)), Col(&St::Timezone, "timezone", 0, S("Asia/Shanghai")),
       Col(&St::Season, "season", 0, S("summer")), Col(&St::Weather, "weather", 0, S("sunny")),
       Col(&St::CloudEvent, "cloud_event", 0, S("off")), Col(&St::CreatedAt, "created_at"),
       Col(&St::UpdatedAt, "updated_at"), Col(&St::WeatherSeriesID, "weather_series_id", 0, S("")),
       Col(&St::WeatherReplay, "weather_replay", 0, S("daily"))});
  return m;
}

template <>
const RowMap<WeatherSeries>& Rows<WeatherSeries>() {
  using W = WeatherSeries;
  static const auto m = Make<W>("weather_series", {Col(&W::ID, "id", kPK), Col(&W::Name, "name", kNotNull),
                                                   Col(&W::Content, "content", kNotNull), Col(&W::Summary, "summary"),
                                                   Col(&W::CreatedAt, "created_at"), Col(&W::UpdatedAt, "updated_at")});
  return m;
}

template <>
const RowMap<DeviceCounterValue>& Rows<DeviceCounterValue>() {
  using C = DeviceCounterValue;
  static const auto m = [] {
    auto m = Make<C>(C::kTableName, {Col(&C::DeviceUUID, "device_uuid", kPK | kNotNull), Col(&C::Key, "key", kPK | kNotNull),
                                     Col(&C::Value, "value", 0, D(0)), Col(&C::UpdatedAt, "updated_at")});
    // A device's values lie together: its reads and upserts touch one run
    // of the key's b-tree.
    m.table.withoutRowid = true;
    return m;
  }();
  return m;
}

template <>
const RowMap<Script>& Rows<Script>() {
  using Sc = Script;
  static const auto m = Make<Sc>(
      "scripts", {Col(&Sc::ID, "id", kPK), Col(&Sc::Name, "name", kNotNull), Col(&Sc::Description, "description"),
                  Col(&Sc::StepsJSON, "steps_json", kNotNull), Col(&Sc::CreatedAt, "created_at"),
                  Col(&Sc::UpdatedAt, "updated_at")});
  return m;
}

const std::vector<const TableSpec*>& AllTables() {
  // A table missing from this list is not created. The order is the order of migration: schedules
  // comes before time_slots and change_rules before threshold_items, so the parent exists when
  // Rebuild copies child rows under a foreign key.
  static const std::vector<const TableSpec*> all = {
      &Rows<Forwarder>().table,     &Rows<DeviceInstance>().table, &Rows<DevicePoint>().table,
      &Rows<DeviceModelCustom>().table, &Rows<ForwardMapping>().table, &VendorsTable(),
      &DeviceModelsTable(),         &Rows<Scenario>().table,       &Rows<Schedule>().table,
      &Rows<TimeSlot>().table,      &Rows<ChangeRule>().table,     &Rows<ThresholdItem>().table,
      &Rows<SystemConfig>().table,  &Rows<Station>().table,        &Rows<DeviceCounterValue>().table,
      &Rows<Script>().table,        &SchemaMigrationsTable(),  &Rows<WeatherSeries>().table,
  };
  return all;
}

namespace {

std::string ColumnDef(const ColumnSpec& c) {
  std::string s = Quote(c.name) + " " + c.SqlType();
  // SQLite accepts AUTOINCREMENT only directly after INTEGER PRIMARY KEY on the column itself, so
  // this key is written inline and its other flags and default are left out.
  if (c.flags & kAutoInc) return Quote(c.name) + " integer PRIMARY KEY AUTOINCREMENT";
  if (c.flags & kNotNull) s += " NOT NULL";
  if (c.def) s += " DEFAULT " + c.DefaultSql();
  return s;
}

// The name is passed apart from the spec so that Rebuild can create the same definition under a
// temporary name.
std::string CreateTableAs(const TableSpec& t, const std::string& name) {
  std::string sql = "CREATE TABLE " + Quote(name) + " (";
  std::string pk;
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) sql += ",";
    first = false;
    sql += ColumnDef(c);
    // Collects kPK columns only, since an auto-numbered key is already declared inline and a
    // second PRIMARY KEY would be an error. For device counters the clause becomes PRIMARY KEY
    // ("device_uuid","key").
    if (c.flags & kPK) pk += (pk.empty() ? "" : ",") + Quote(c.name);
  }
  if (!pk.empty()) sql += ",PRIMARY KEY (" + pk + ")";
  // The referenced column is fixed as "id", so a parent table must have its key under that name.
  for (const auto& fk : t.fks)
    sql += ",CONSTRAINT " + Quote(fk.name) + " FOREIGN KEY (" + Quote(fk.column) + ") REFERENCES " + Quote(fk.parent) +
           "(\"id\") ON DELETE CASCADE";
  return sql + (t.withoutRowid ? ") WITHOUT ROWID" : ")");
}

// The literal a NOT NULL column without a declared default takes in rows
// that exist before the column is added.
std::string ZeroLiteral(ColType t) {
  switch (t) {
    case ColType::kText: return "''";
    case ColType::kTime: return "'0001-01-01 00:00:00+00:00'";
    default: return "0";
  }
}

bool TableExists(Conn& c, const std::string& name) {
  Stmt st(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.Bind(name);
  return st.Step() && st.Col(0).getInt64() > 0;
}

// Runs the query to its end before returning, so no half-read schema query is open when the
// callers go on to change the schema.
std::set<std::string> Names(Conn& c, const std::string& sql, const std::string& arg) {
  std::set<std::string> out;
  Stmt st(c, sql);
  st.Bind(arg);
  while (st.Step()) out.insert(st.Col(0).getString());
  return out;
}

// An index is recognised by name alone and none is dropped here, so one whose declaration is
// removed stays in existing files.
void CreateIndexes(Conn& c, const TableSpec& t) {
  const auto have = Names(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", t.name);
  for (const auto& col : t.columns) {
    if (!(col.flags & (kIndex | kUnique))) continue;
    const std::string idx = t.IndexName(col);
    if (have.count(idx)) continue;
    // Repeated values are not removed for a single unique column: the index creation then throws,
    // and AutoMigrate gives up the whole transaction.
    Stmt(c, std::string(col.flags & kUnique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(idx) + " ON " +
                Quote(t.name) + "(" + Quote(col.name) + ")")
        .Exec();
  }
  for (const auto& cols : t.uniques) {
    // The name is derived from the columns, so a changed combination counts as a new index. The
    // one on forward_mappings is uq_forward_mappings_forwarder_id_point_id.
    std::string idx = "uq_" + t.name, list;
    for (const auto& col : cols) {
      idx += "_" + col;
      list += (list.empty() ? "" : ",") + Quote(col);
    }
    // While the index exists no combination can repeat, so the delete over the full table below is
    // skipped.
    if (have.count(idx)) continue;
    // Rows written before the index existed may repeat a combination: keep
    // the earliest of each.
    Stmt(c, "DELETE FROM " + Quote(t.name) + " WHERE rowid NOT IN (SELECT min(rowid) FROM " + Quote(t.name) +
                " GROUP BY " + list + ")")
        .Exec();
    // Must follow the delete, because a unique index cannot be built over repeats. If rowids 3, 7
    // and 9 hold the same forwarder and point, min(rowid) is 3 and the other two are gone by now.
    Stmt(c, "CREATE UNIQUE INDEX " + Quote(idx) + " ON " + Quote(t.name) + "(" + list + ")").Exec();
  }
  for (const auto& cols : t.indexes) {
    std::string idx = "ix_" + t.name, list;
    for (const auto& col : cols) {
      idx += "_" + col;
      list += (list.empty() ? "" : ",") + Quote(col);
    }
    if (!have.count(idx)) Stmt(c, "CREATE INDEX " + Quote(idx) + " ON " + Quote(t.name) + "(" + list + ")").Exec();
  }
}

// Re-creates a table with its full definition (adds a missing foreign key),
// copying every row. Runs inside the migration's transaction.
void Rebuild(Conn& c, const TableSpec& t) {
  const std::string tmp = t.name + "__rebuild";
  std::string cols;
  // Naming the columns on both sides of the copy makes it independent of their order in the old
  // table, where added columns stand last. Columns that are no longer declared are left behind.
  // MigrateTable has already added the missing ones, so each name exists in the source.
  for (const auto& col : t.columns) cols += (cols.empty() ? "" : ",") + Quote(col.name);
  Stmt(c, "DROP TABLE IF EXISTS " + Quote(tmp)).Exec();
  Stmt(c, CreateTableAs(t, tmp)).Exec();
  Stmt(c, "INSERT INTO " + Quote(tmp) + " (" + cols + ") SELECT " + cols + " FROM " + Quote(t.name)).Exec();
  // The old table has to go first to free its name for the rename.
  Stmt(c, "DROP TABLE " + Quote(t.name)).Exec();
  Stmt(c, "ALTER TABLE " + Quote(tmp) + " RENAME TO " + Quote(t.name)).Exec();
  // Dropping the old table dropped its indexes as well. They are made only now because their names
  // and targets come from t.name, which the copy bears only after the rename.
  CreateIndexes(c, t);
}

void MigrateTable(Conn& c, const TableSpec& t) {
  // A new table gets its full definition at once, foreign keys included, so none of the
  // comparisons below apply to it.
  if (!TableExists(c, t.name)) {
    Stmt(c, CreateTableSql(t)).Exec();
    CreateIndexes(c, t);
    return;
  }
  const auto have = Names(c, "SELECT name FROM pragma_table_info(?)", t.name);
  for (const auto& col : t.columns) {
    // Only the name is compared: a changed type, default or NOT NULL does not reach an existing
    // column unless the table is rebuilt.
    if (have.count(col.name)) continue;
    std::string def = Quote(col.name) + " " + col.SqlType();
    if (col.flags & kNotNull) def += " NOT NULL";
    // SQLite refuses to add a NOT NULL column without a default other than NULL. One with no
    // declared default gets a literal of its type, so a text column is added as text NOT NULL
    // DEFAULT ''.
    if (col.def)
      def += " DEFAULT " + col.DefaultSql();
    else if (col.flags & kNotNull)
      def += " DEFAULT " + ZeroLiteral(col.type);
    Stmt(c, "ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + def).Exec();
  }
  // Comes after the new columns because an index may cover one of them.
  CreateIndexes(c, t);
  if (!t.fks.empty()) {
    // The column is called from, an SQL keyword, hence the quotes. It names the child's own
    // column, which is compared with fk.column; the constraint's name is not looked at.
    const auto fks = Names(c, "SELECT \"from\" FROM pragma_foreign_key_list(?)", t.name);
    for (const auto& fk : t.fks) {
      if (!fks.count(fk.column)) {
        // SQLite's ALTER TABLE cannot add a foreign key to an existing column. One rebuild writes
        // all the declared keys, so the loop ends after the first that is missing.
        Rebuild(c, t);
        break;
      }
    }
  }
}

}  // namespace

std::string CreateTableSql(const TableSpec& t) { return CreateTableAs(t, t.name); }

// Can be repeated: on a file that already matches the declarations, the pass over the tables finds
// each name present and changes no schema.
Status AutoMigrate(Database& db) {
  try {
    // One transaction: a failed migration leaves the file as it was, and the
    // schema changes share one journal sync.
    auto lease = db.Borrow();
    // Declared after the lease and so destroyed before it: when something throws, the transaction
    // ends while the connection is still held.
    Tx tx(*lease);
    for (const TableSpec* t : AllTables()) MigrateTable(*lease, *t);
    // Runs once all tables have their declared columns, so a migration can fill a new one, as
    // forwarder_params_json does with params. It shares the transaction, so a failure here undoes
    // the schema changes too.
    RunDataMigrations(*lease, DataMigrations());
    tx.Commit();
  } catch (const SQLite::Exception& e) {
    // Reports kIO even for a constraint violation, which SqlError would class as kConflict.
    return Error(e.what(), ErrCode::kIO);
  }
  return {};
}

}  // namespace telvaro::store

#include "store/migrations.h"

#include <functional>
#include <set>
#include <utility>

#include "model/records_json.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace telvaro::store {

namespace {

std::set<std::string> ColumnsOf(Conn& c, const std::string& table) {
  std::set<std::string> out;
  Stmt st(c, "SELECT name FROM pragma_table_info(?)");
  st.Bind(table);
  while (st.Step()) out.insert(st.Col(0).getString());
  return out;
}

// Files written before a forwarder's per-protocol settings became one JSON
// column keep them in columns of their own (unit_mode, unbound_no_answer,
// rtu_baud, link_faults, iec_k ... iec_deadband): each row's values move
// into "params". The old columns stay, unread. A setting whose column the
// file lacks (a file older still) takes its default, as adding the column
// would have given it; a NULL reads as the zero value, as the old columns'
// readers did.
void MoveForwarderParams(Conn& c) {
  using model::ForwarderParams;
  using Reader = std::function<void(ForwarderParams&, const SQLite::Column&)>;
  const std::vector<std::pair<const char*, Reader>> old = {
      {"unit_mode", [](ForwarderParams& p, const SQLite::Column& v) { p.Modbus.UnitMode = v.isNull() ? "" : v.getString(); }},
      {"unbound_no_answer", [](ForwarderParams& p, const SQLite::Column& v) { p.Modbus.UnboundNoAnswer = v.getInt64() != 0; }},
      {"rtu_baud", [](ForwarderParams& p, const SQLite::Column& v) { p.Modbus.RtuBaud = v.getInt64(); }},
      {"link_faults", [](ForwarderParams& p, const SQLite::Column& v) { p.LinkFaults = v.isNull() ? "" : v.getString(); }},
      {"iec_k", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.K = v.getInt64(); }},
      {"iec_w", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.W = v.getInt64(); }},
      {"iec_t0", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.T0 = v.getInt64(); }},
      {"iec_t1", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.T1 = v.getInt64(); }},
      {"iec_t2", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.T2 = v.getInt64(); }},
      {"iec_t3", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.T3 = v.getInt64(); }},
      {"iec_cyclic", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.Cyclic = v.getInt64(); }},
      {"iec_deadband", [](ForwarderParams& p, const SQLite::Column& v) { p.Iec104.Deadband = v.getDouble(); }},
  };
  const auto have = ColumnsOf(c, "forwarders");
  std::string select = "SELECT \"id\"";
  std::vector<const Reader*> readers;
  for (const auto& [name, read] : old) {
    if (!have.count(name)) continue;
    select += std::string(", \"") + name + "\"";
    readers.push_back(&read);
  }
  std::vector<std::pair<std::string, std::string>> rows;  // id, params text
  {
    Stmt st(c, select + " FROM \"forwarders\"", false);
    while (st.Step()) {
      ForwarderParams p;
      p.FillDefaults();
      for (std::size_t i = 0; i < readers.size(); ++i) (*readers[i])(p, st.Col(static_cast<int>(i) + 1));
      rows.emplace_back(st.Col(0).getString(), util::EncodeLenient(model::ParamsJson(p)));
    }
  }
  for (const auto& [id, params] : rows) {
    Stmt up(c, "UPDATE \"forwarders\" SET \"params\" = ? WHERE \"id\" = ?");
    up.Bind(params);
    up.Bind(id);
    up.Exec();
  }
}

}  // namespace

const TableSpec& SchemaMigrationsTable() {
  static const TableSpec t{"schema_migrations",
                           {{"name", ColType::kText, kPK, {}}, {"applied_at", ColType::kText, 0, {}}},
                           {},
                           {}};
  return t;
}

namespace {

bool HasTable(Conn& c, const char* name) {
  Stmt st(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.Bind(std::string(name));
  return st.Step() && st.Col(0).getInt64() > 0;
}

// Counters of the previous version, one row per device with eight fixed
// columns in "device_counters", become one row per key in
// "device_counter_values", each column's name its key. A row held the
// columns of both device types, the other type's at 0: each group of four
// is copied when one of its columns is not 0 (a key that is not stored
// reads as 0, so nothing is lost either way), with the row's snapshot time.
void CountersToValues(Conn& c) {
  if (!HasTable(c, "device_counters")) return;
  const std::vector<std::vector<const char*>> groups = {
      {"daily_energy", "total_energy", "run_hours", "last_day"},
      {"ep_positive", "ep_negative", "eq_positive", "eq_negative"},
  };
  for (const auto& cols : groups) {
    std::string any;
    for (const char* col : cols) any += std::string(any.empty() ? "" : " OR ") + "coalesce(\"" + col + "\", 0) != 0";
    for (const char* col : cols)
      Stmt(c, std::string("INSERT INTO \"device_counter_values\" (\"device_uuid\", \"key\", \"value\", \"updated_at\") ") +
                  "SELECT \"device_uuid\", '" + col + "', coalesce(\"" + col + "\", 0), \"updated_at\" " +
                  "FROM \"device_counters\" WHERE \"device_uuid\" IS NOT NULL AND (" + any + ") " +
                  "ON CONFLICT (\"device_uuid\", \"key\") DO NOTHING",
           /*cache=*/false)
          .Exec();
  }
}

}  // namespace

const std::vector<DataMigration>& DataMigrations() {
  static const std::vector<DataMigration> all = {
      {"forwarder_params_json", MoveForwarderParams},
      {"device_counters_to_values", CountersToValues},
  };
  return all;
}

void RunDataMigrations(Conn& c, const std::vector<DataMigration>& list) {
  for (const DataMigration& m : list) {
    Stmt seen(c, "SELECT count(*) FROM \"schema_migrations\" WHERE \"name\" = ?");
    seen.Bind(std::string(m.name));
    if (seen.Step() && seen.Col(0).getInt64() > 0) continue;
    m.run(c);
    Stmt done(c, "INSERT INTO \"schema_migrations\" (\"name\", \"applied_at\") VALUES (?, ?)");
    done.Bind(std::string(m.name));
    done.Bind(util::FormatDB(util::WallNow()));
    done.Exec();
  }
}

}  // namespace telvaro::store

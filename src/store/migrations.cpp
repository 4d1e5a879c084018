#include "store/migrations.h"

#include "util/timeutil.h"

namespace telvaro::store {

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

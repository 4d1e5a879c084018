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

const std::vector<DataMigration>& DataMigrations() {
  static const std::vector<DataMigration> all = {};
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

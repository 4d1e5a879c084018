// Database set-up: schema, seeding, migration of older files, statement log.
#include <unistd.h>

#include <fstream>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "store/config_store.h"
#include "store/fixture.h"
#include "store/migrations.h"
#include "store/schema.h"

namespace telvaro::store {
namespace {

using testing::StoreTest;

// One expected table with its row count. The name is pasted between double quotes into SQL text,
// so it has to be a plain identifier.
struct TableCount {
  const char* table;
  int64_t rows;
};

// The built-in rows, and nothing else, of a freshly seeded database.
const TableCount kFresh[] = {
    {"forwarders", 0},   {"device_instances", 0}, {"device_points", 0},  {"device_model_customs", 0},
    {"forward_mappings", 0}, {"vendors", 0},      {"device_models", 0},  {"scenarios", 26},
    {"schedules", 3},    {"time_slots", 11},      {"change_rules", 3},   {"threshold_items", 13},
    {"system_configs", 0}, {"stations", 1},       {"device_counter_values", 0}, {"scripts", 0},
    {"weather_series", 0},
};


// Adds one check to the shared store fixture, used after a first start, a restart and a reseed, so
// that all three are held to the same row counts.
class SchemaTest : public StoreTest {
 protected:
  // Compares the open database with kFresh. The 17 entries there plus schema_migrations make 18
  // tables, so a table created but not listed fails too. SQLite's own tables are left out by name,
  // such as the sqlite_sequence that an AUTOINCREMENT column brings.
  void ExpectCounts() {
    // The record tables and the list of data migrations run, one row each.
    EXPECT_EQ(CountOf("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
              static_cast<int64_t>(std::size(kFresh)) + 1);
    for (const auto& tc : kFresh)
      EXPECT_EQ(CountOf(std::string("SELECT count(*) FROM \"") + tc.table + "\""), tc.rows) << tc.table;
    // A new file already has each data migration recorded, so a later start has none left to run
    // on it.
    EXPECT_EQ(CountOf("SELECT count(*) FROM \"schema_migrations\""),
              static_cast<int64_t>(store::DataMigrations().size()));
  }
};

TEST_F(SchemaTest, FreshDatabaseHoldsExactlyTheBuiltinRows) {
  ExpectCounts();
  // Named indexes and the two foreign keys.
  for (const char* idx : {"idx_device_points_point_id", "idx_forwarders_listen_port", "idx_scenarios_dev_type",
                          "idx_time_slots_schedule_id", "idx_device_instances_station_id",
                          "idx_device_models_vendor_id", "idx_forward_mappings_point_id"})
    EXPECT_EQ(CountOf("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {std::string(idx)}), 1)
        << idx;
  // The index must be unique, not just present; sqlite_master keeps the CREATE text, whose first
  // words tell the two apart.
  EXPECT_EQ(CountOf("SELECT count(*) FROM sqlite_master WHERE name = 'idx_device_points_point_id' AND sql LIKE "
                    "'CREATE UNIQUE%'"),
            1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM sqlite_master WHERE name = 'time_slots' AND sql LIKE "
                    "'%CONSTRAINT \"fk_schedules_slots\" FOREIGN KEY (\"schedule_id\") REFERENCES "
                    "\"schedules\"(\"id\") ON DELETE CASCADE%'"),
            1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM pragma_foreign_key_list('threshold_items') WHERE \"table\" = "
                    "'change_rules'"),
            1);
  // Enforcement is off on this connection, so the ON DELETE CASCADE above does nothing: a plain
  // DELETE on schedules leaves the slots in place.
  EXPECT_EQ(CountOf("PRAGMA foreign_keys"), 0);

  auto light = config().GetScenario("meter_light");
  ASSERT_TRUE(light.ok() && light->has_value());
  // Params is compared as exact text, so the keys must be stored in sorted order and without
  // spaces.
  EXPECT_EQ((*light)->Params, R"({"current":8,"noise":0.02,"pf":0.98,"unbalance":0,"voltage":220})");
  EXPECT_TRUE((*light)->BuiltIn);
  auto cap = config().GetScenario("meter_capacitive");
  EXPECT_EQ((*cap)->Params, R"({"current":20,"noise":0.02,"pf":-0.92,"unbalance":0,"voltage":225})");
  auto charging = config().GetScenario("meter_charging");
  EXPECT_EQ((*charging)->Params,
            R"({"capacity":60000,"noise":0.02,"pf":0.99,"plug_hour":8,"unbalance":0,"unplug_hour":17,"voltage":220})");

  auto st = config().GetStation("station_default");
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_EQ((*st)->Name, "默认园区");
  // The seeded position differs from the column defaults of 30 and 120, so this shows that the
  // seed's own values were stored.
  EXPECT_DOUBLE_EQ((*st)->Latitude, 30.27);
  EXPECT_DOUBLE_EQ((*st)->Longitude, 120.16);
  EXPECT_EQ((*st)->Timezone, "Asia/Shanghai");
  EXPECT_FALSE(util::IsZero((*st)->CreatedAt));

  auto sched = config().GetSchedule("schedule_inv_daily");
  ASSERT_TRUE(sched.ok() && sched->has_value());
  EXPECT_EQ((*sched)->Name, "日出日落（逆变器）");
  // GetSchedule brings the slots along with the schedule; ListTimeSlots below must find the same
  // five.
  EXPECT_EQ((*sched)->Slots.size(), 5u);
  auto slots = config().ListTimeSlots("schedule_inv_daily");
  ASSERT_EQ(slots->size(), 5u);
  EXPECT_EQ((*slots)[0].ID, "s6");
  EXPECT_EQ((*slots)[4].End, "24:00");
  EXPECT_EQ((*slots)[4].ScenarioID, "inv_night");

  auto rule = config().GetChangeRule("cr_meter");
  ASSERT_TRUE(rule.ok() && rule->has_value());
  ASSERT_EQ((*rule)->Items.size(), 5u);
  // All columns are tested in one condition: 1 means that ti3 exists and every value matches, 0
  // that at least one differs.
  EXPECT_EQ(CountOf("SELECT count(*) FROM threshold_items WHERE id = 'ti3' AND point_match = '*功率,p*,q*,s*' AND "
                    "mode = 'pct' AND threshold = 0.01 AND rule_id = 'cr_meter'"),
            1);
}

// The second start meets filled tables and recorded migrations, so it must neither seed nor record
// anything again.
TEST_F(SchemaTest, SecondStartAddsNothing) {
  ASSERT_TRUE(Reopen(path_).ok());
  ExpectCounts();
}

// Seeding depends on whether a table holds any row: one schedule deleted out of three stays
// deleted, while a table with no rows is filled again at the next start.
TEST_F(SchemaTest, EmptiedTableIsReseededPartlyEmptiedIsNot) {
  ASSERT_TRUE(config().DeleteSchedule("schedule_meter_factory").ok());
  ASSERT_TRUE(Reopen(path_).ok());
  EXPECT_EQ(CountOf("SELECT count(*) FROM schedules"), 2);  // others remain: no re-seed

  Sql("DELETE FROM schedules");  // leaves the slots of the two remaining schedules behind
  Sql("DELETE FROM change_rules");
  Sql("DELETE FROM threshold_items");
  Sql("DELETE FROM stations");
  ASSERT_TRUE(Reopen(path_).ok());
  // time_slots was never emptied, yet it must hold 11 rows again: seeding the schedules has to
  // cope with slots already there and leave neither a gap nor a duplicate.
  ExpectCounts();
}

TEST_F(SchemaTest, BareFileNameAndNestedDirectories) {
  const auto cwd = std::filesystem::current_path();
  // A bare name has no directory part, so the file lands in the working directory; moving that to
  // dir_ keeps it among the test's own files.
  std::filesystem::current_path(dir_);
  Status s = Reopen("bare.db");
  // Restored before the assertion, because a failed ASSERT returns at once and would leave later
  // tests of this process in dir_.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/bare.db"));

  ASSERT_TRUE(Reopen(dir_ + "/a/b/c/sim.db").ok());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/a/b/c/sim.db"));
  EXPECT_EQ(CountOf("SELECT count(*) FROM scenarios"), 26);

  // A directory that cannot be created is reported.
  std::filesystem::create_directories(dir_ + "/ro");
  { std::ofstream(dir_ + "/ro/file") << "x"; }
  // ro/file is a regular file and cannot serve as a parent directory. This fails for root too,
  // unlike a folder that is merely read-only.
  EXPECT_FALSE(Reopen(dir_ + "/ro/file/sim.db").ok());

  // A file that is not a database: SQLite's own message, unchanged.
  { std::ofstream(dir_ + "/garbage.db") << std::string(4096, 'x'); }
  // SQLite reads the file header only when it first needs the content, so this error appears
  // during set-up and has to be passed on from there.
  Status bad = Reopen(dir_ + "/garbage.db");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "file is not a database");
}

TEST_F(SchemaTest, OlderFileGainsMissingColumnsIndexesAndKeys) {
  const std::string old = dir_ + "/old.db";
  {
    // A plain SQLite connection writes the old file, so none of the store's set-up touches it. The
    // block closes the connection before Reopen.
    SQLite::Database db(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE stations (id text, name text NOT NULL, latitude real NOT NULL DEFAULT 30, "
            "created_at datetime, PRIMARY KEY (id))");
    db.exec("INSERT INTO stations (id, name, latitude, created_at) VALUES ('s_old', '老站', 31.5, "
            "'2024-05-01 09:05:03+08:00')");
    db.exec("CREATE TABLE time_slots (id text, schedule_id text NOT NULL, begin text NOT NULL, end text NOT NULL, "
            "scenario_id text NOT NULL, PRIMARY KEY (id))");
    // This slot names a schedule that does not exist. Adding the foreign key must neither fail on
    // such a row nor drop it.
    db.exec("INSERT INTO time_slots VALUES ('old_slot', 'gone', '01:00', '02:00', 'meter_light')");
  }
  Status s = Reopen(old);
  ASSERT_TRUE(s.ok()) << s.error().message();

  auto st = config().GetStation("s_old");
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_EQ((*st)->Name, "老站");
  EXPECT_DOUBLE_EQ((*st)->Latitude, 31.5);
  EXPECT_DOUBLE_EQ((*st)->Longitude, 120.0);  // added column takes its default
  EXPECT_EQ((*st)->CloudEvent, "off");
  EXPECT_EQ(util::FormatRFC3339((*st)->CreatedAt), util::FormatRFC3339(*util::ParseTime("2024-05-01T09:05:03+08:00")));
  EXPECT_EQ(CountOf("SELECT count(*) FROM stations"), 1);  // not re-seeded: the table had a row

  EXPECT_EQ(CountOf("SELECT count(*) FROM time_slots WHERE id = 'old_slot'"), 1);
  // SQLite's ALTER TABLE cannot put a foreign key on an existing column, so finding one means that
  // the table definition was replaced while old_slot was kept.
  EXPECT_EQ(CountOf("SELECT count(*) FROM pragma_foreign_key_list('time_slots')"), 1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM sqlite_master WHERE name = 'idx_time_slots_schedule_id'"), 1);
  // 11 seeded slots and the old one make 12. The old file had no schedules, so they were seeded
  // with their slots although time_slots already held a row.
  EXPECT_EQ(CountOf("SELECT count(*) FROM time_slots"), 12);  // seeded slots next to the old one

  // A timestamp written without a zone reads as UTC.
  Sql("UPDATE stations SET updated_at = '2024-05-01 01:05:03' WHERE id = 's_old'");
  // 01:05:03 in UTC is 09:05:03 at +08:00, the created_at inserted above, so both fields must be
  // the same instant.
  EXPECT_EQ((*config().GetStation("s_old"))->UpdatedAt, (*config().GetStation("s_old"))->CreatedAt);

  // Saving through the store still works on the migrated table.
  model::Station ns;
  ns.ID = "s_new";
  ns.Name = "新";
  ASSERT_TRUE(config().CreateStation(ns).ok());
}

// The old tables have no columns for the newer settings, so the values checked for those cannot
// come from the inserted rows; they are what migration and reading supply.
TEST_F(SchemaTest, OlderForwardersBecomeSingleSlavesAndMappingsHaveNoUnit) {
  const std::string old = dir_ + "/old-fwd.db";
  {
    SQLite::Database db(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE forwarders (id text, name text NOT NULL, protocol text NOT NULL DEFAULT 'modbus_tcp', "
            "listen_port integer NOT NULL UNIQUE, default_slave_addr integer DEFAULT 1, status text DEFAULT "
            "'stopped', created_at datetime, updated_at datetime, PRIMARY KEY (id))");
    db.exec("INSERT INTO forwarders (id, name, listen_port) VALUES ('f_old', '老转发', 15020)");
    db.exec("CREATE TABLE forward_mappings (id text, forwarder_id text NOT NULL, point_id text NOT NULL, "
            "target_addr integer NOT NULL, enabled numeric DEFAULT true, created_at datetime, updated_at datetime, "
            "PRIMARY KEY (id))");
    db.exec("INSERT INTO forward_mappings (id, forwarder_id, point_id, target_addr) VALUES ('m_old', 'f_old', "
            "'p', 7)");
  }
  Status s = Reopen(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto f = forwarding().GetForwarder("f_old");
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->Params.Modbus.UnitMode, "single");
  EXPECT_EQ((*f)->Params.Modbus.RtuBaud, 9600);
  EXPECT_FALSE((*f)->Params.Modbus.UnboundNoAnswer);
  EXPECT_EQ((*f)->Params.LinkFaults, "");
  auto m = forwarding().GetMapping("m_old");
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->TargetAddr, 7);
  EXPECT_EQ((*m)->Unit, 0);
}

// Captures stdout around single lookups. With default options a lookup without a result and a
// failing statement are logged, a successful one is not; logAllStatements logs that one too.
TEST_F(SchemaTest, StatementLog) {
  ::testing::internal::CaptureStdout();
  auto missing = config().GetStation("no_such_station");
  auto found = config().GetStation("station_default");
  std::string out = ::testing::internal::GetCapturedStdout();
  // A missing row is not a failed call: the result is ok and holds an empty optional, even though
  // the log says "record not found".
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_NE(out.find("record not found"), std::string::npos) << out;
  EXPECT_NE(out.find("'no_such_station'"), std::string::npos) << out;
  EXPECT_EQ(out.find("'station_default'"), std::string::npos) << out;  // success is quiet

  DatabaseOptions logAll;
  logAll.logAllStatements = true;
  // The option is passed at opening. Capturing starts only afterwards, so the statements of the
  // start itself stay out of the checked text.
  ASSERT_TRUE(Reopen(path_, logAll).ok());
  ::testing::internal::CaptureStdout();
  found = config().GetStation("station_default");
  out = ::testing::internal::GetCapturedStdout();
  // Back to the default options, so that the error logged below does not depend on
  // logAllStatements.
  ASSERT_TRUE(Reopen(path_).ok());
  EXPECT_NE(out.find("'station_default'"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:1]"), std::string::npos) << out;

  ::testing::internal::CaptureStdout();
  { auto lease = db()->Borrow(); EXPECT_THROW(Exec(*lease, "SELECT * FROM no_table"), SQLite::Exception); }
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("no such table"), std::string::npos) << out;
}

// Opens no database: the SQL text is built from the row descriptions alone.
TEST(SchemaDdl, CreateTableText) {
  const auto& t = Rows<model::Station>().table;
  // The whole text is compared, so a column that is added, moved or given another default fails
  // here until the expected text follows.
  EXPECT_EQ(CreateTableSql(t),
            "CREATE TABLE \"stations\" (\"id\" text,\"name\" text NOT NULL,\"latitude\" real NOT NULL DEFAULT 30,"
            "\"longitude\" real NOT NULL DEFAULT 120,\"timezone\" text DEFAULT 'Asia/Shanghai',\"season\" text "
            "DEFAULT 'summer',\"weather\" text DEFAULT 'sunny',\"cloud_event\" text DEFAULT 'off',\"created_at\" "
            "datetime,\"updated_at\" datetime,\"weather_series_id\" text DEFAULT '',\"weather_replay\" text DEFAULT "
            "'daily',PRIMARY KEY (\"id\"))");
  EXPECT_NE(CreateTableSql(Rows<model::DevicePoint>().table).find("\"id\" integer PRIMARY KEY AUTOINCREMENT"),
            std::string::npos);
  EXPECT_NE(CreateTableSql(Rows<model::ForwardMapping>().table).find("\"enabled\" numeric DEFAULT true"),
            std::string::npos);
}

// A pooled connection keeps the pages it read until it is used again after
// another connection wrote; releasing hands back those of idle connections.
TEST_F(SchemaTest, ReleaseMemoryEmptiesTheIdleConnectionsPageCaches) {
  // Bytes held by the page cache of this one connection, so it has to be asked on the connection
  // that did the scan. The final 0 asks for no reset.
  const auto cacheUsed = [](Conn& c) {
    int cur = 0, high = 0;
    sqlite3_db_status(c.db().getHandle(), SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0);
    return cur;
  };
  {
    auto l = db()->Borrow();
    Stmt(*l, "CREATE TABLE bulk (x BLOB)", false).Exec();
    // 2000 blobs of 1000 bytes make 2,000,000 bytes, well above the 1,000,000 that the cache must
    // exceed after the scan.
    Stmt(*l, "INSERT INTO bulk WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT randomblob(1000) FROM n", false).Exec();
  }
  int filled = 0;
  {
    auto l = db()->Borrow();
    Stmt st(*l, "SELECT sum(length(x)) FROM bulk", false);
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Col(0).getInt64(), 2'000'000);
    // Read while the connection is still lent out, before it goes back to the pool.
    filled = cacheUsed(*l);
  }
  ASSERT_GT(filled, 1'000'000) << "the scan filled the page cache";
  // The blocks above end their leases before this call; a connection still lent out would not be
  // idle and would keep its cache.
  db()->ReleaseMemory();
  auto l = db()->Borrow();  // the same connection: the pool lends the last one returned
  // The limit is a tenth rather than zero, as the connection may still hold a few pages.
  EXPECT_LT(cacheUsed(*l), filled / 10);
}

// Counts the calls of MoveKey, which receives nothing but the connection and so needs a global.
// The test sets it to 0 before counting.
int gMoved = 0;

// A stand-in data migration: copies one value between system_configs keys.
void MoveKey(Conn& c) {
  ++gMoved;
  // Renames the key in place, so a second call finds no 'old_key' and changes nothing; only gMoved
  // shows that it ran again.
  Exec(c, "UPDATE \"system_configs\" SET \"key\" = 'new_key' WHERE \"key\" = 'old_key'");
}

TEST_F(SchemaTest, DataMigrationsRunOncePerFileInTheirTransaction) {
  Sql("INSERT INTO \"system_configs\" (\"key\", \"value\") VALUES ('old_key', 'v')");
  const std::vector<DataMigration> list = {{"test_move_key", MoveKey}};
  gMoved = 0;
  // Two rounds act as two starts: the first runs the migration and records its name, the second
  // finds the name and skips it.
  for (int i = 0; i < 2; ++i) {
    auto lease = db()->Borrow();
    Tx tx(*lease);
    // The name is recorded inside the caller's transaction, so the change and the note that it ran
    // are kept or lost together.
    RunDataMigrations(*lease, list);
    tx.Commit();
  }
  EXPECT_EQ(gMoved, 1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM \"system_configs\" WHERE \"key\" = 'new_key'"), 1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM \"schema_migrations\" WHERE \"name\" = 'test_move_key'"), 1);

  // A migration whose transaction is rolled back is not recorded and runs again.
  const std::vector<DataMigration> second = {{"test_rolled_back", MoveKey}};
  {
    auto lease = db()->Borrow();
    // Declared after the lease and so destroyed before it: the rollback happens while the
    // connection is still borrowed.
    Tx tx(*lease);
    RunDataMigrations(*lease, second);
  }  // no commit
  EXPECT_EQ(CountOf("SELECT count(*) FROM \"schema_migrations\" WHERE \"name\" = 'test_rolled_back'"), 0);
  // The counter went from 1 to 2, so the migration did run; the rollback undid its record but
  // cannot undo a C++ variable.
  EXPECT_EQ(gMoved, 2);
}

}  // namespace
}  // namespace telvaro::store

// A database file written by version 1.0 (tests/store/fixtures/db_1.0.sql,
// a dump of such a file) opens with store::Open and migrates: every value of
// its fixed-column counter rows arrives in the key/value counters, and a
// device started again goes on from them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "engine/scheduler.h"
#include "physics/tz.h"
#include "pointtable/registry.h"
#include "store/migrations.h"
#include "store/rows.h"
#include "store/store.h"

namespace telvaro::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture file `name`, from the source tree.
std::string Fixture(const std::string& name) {
  const char* src = std::getenv("TELVARO_SOURCE_DIR");
  const fs::path dir = src != nullptr ? fs::path(src) / "tests/store/fixtures" : fs::path(__FILE__).parent_path() / "fixtures";
  std::ifstream in(dir / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The eight value columns of the old table, each now a key.
const char* const kOldColumns[] = {"daily_energy", "total_energy", "run_hours",   "ep_positive",
                                   "ep_negative",  "eq_positive",  "eq_negative", "last_day"};

constexpr const char* kInverter = "5753f5d3-f150-4c60-89c2-47dfe6aa0af2";
constexpr const char* kMeter = "c73d14f2-43ec-4ce0-9fb1-4821bae0dd09";

class LegacyCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::telvaro::testing::PinShanghaiZone();
    char tmpl[] = "/tmp/legacy_db_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sim.db";
    const std::string dump = Fixture("db_1.0.sql");
    ASSERT_FALSE(dump.empty()) << "tests/store/fixtures/db_1.0.sql not found";
    // The file as version 1.0 left it, written by SQLite alone.
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(dump);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, path_;
};

TEST_F(LegacyCountersTest, CountersArriveAsValuesAndStartedDevicesGoOnFromThem) {
  // What the old table holds.
  struct OldRow {
    std::string uuid;
    double values[8];
    std::string updated;
  };
  std::vector<OldRow> old;
  {
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    SQLite::Statement q(raw,
                        "SELECT device_uuid, daily_energy, total_energy, run_hours, ep_positive, ep_negative, "
                        "eq_positive, eq_negative, last_day, updated_at FROM device_counters ORDER BY device_uuid");
    while (q.executeStep()) {
      OldRow r;
      r.uuid = q.getColumn(0).getString();
      for (int i = 0; i < 8; ++i) r.values[i] = q.getColumn(i + 1).getDouble();
      r.updated = q.getColumn(9).getString();
      old.push_back(r);
    }
  }
  ASSERT_EQ(old.size(), 3u) << "an inverter and two meters";

  auto db = Open(path_);
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto reg = pointtable::LoadBuiltin();
  ASSERT_TRUE(reg.ok());
  auto stores = std::make_unique<Stores>(**db, reg->get());
  for (const OldRow& r : old) {
    SCOPED_TRACE(r.uuid);
    auto c = stores->counters.GetCounter(r.uuid);
    ASSERT_TRUE(c.ok() && c->has_value());
    for (int i = 0; i < 8; ++i) EXPECT_EQ((*c)->Get(kOldColumns[i]), r.values[i]) << kOldColumns[i];
    const auto updated = util::ParseTime(r.updated);
    ASSERT_TRUE(updated.ok()) << r.updated;
    EXPECT_EQ((*c)->UpdatedAt, *updated);
  }
  // The values themselves, as the dump writes them; an inverter's row brings
  // the inverter's keys, a meter's the meter's.
  auto inv = *stores->counters.GetCounter(kInverter);
  EXPECT_EQ(inv->Get("total_energy"), 249.43248287897949921);
  EXPECT_EQ(inv->Get("run_hours"), 9.9853169370000003368);
  EXPECT_EQ(inv->Get("last_day"), 18);
  EXPECT_EQ(inv->Values.size(), 4u);
  auto met = *stores->counters.GetCounter(kMeter);
  EXPECT_EQ(met->Get("ep_positive"), 13.137529855794344513);
  EXPECT_EQ(met->Get("eq_positive"), 21.116131414543822587);
  EXPECT_EQ(met->Values.size(), 4u);

  // Recorded once: opening the file again copies nothing twice, and the old
  // table is left as it was.
  const auto count = [&](const std::string& sql) {
    auto lease = (*db)->Borrow();
    return Count(*lease, sql);
  };
  EXPECT_EQ(count("SELECT count(*) FROM schema_migrations WHERE name = 'device_counters_to_values'"), 1);
  const int64_t rows = count("SELECT count(*) FROM device_counter_values");
  EXPECT_EQ(rows, 12);
  stores.reset();
  db->reset();
  db = Open(path_);
  ASSERT_TRUE(db.ok());
  stores = std::make_unique<Stores>(**db, reg->get());
  EXPECT_EQ(count("SELECT count(*) FROM device_counter_values"), rows);
  EXPECT_EQ(count("SELECT count(*) FROM device_counters"), 3);

  // Started again, on the day of their last snapshot, the inverter and the
  // meter publish their stored totals at their first tick (which integrates
  // nothing) and save them again when they stop.
  engine::Scheduler scheduler(engine::Scheduler::FromStore(stores->config));
  simclock::Clock clock(util::FromLocal(2026, 12, 18, 12, 0, 0), 1.0);
  cache::ShardedMap cache;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread pool([&] { io.run(); });
  engine::Services svc;
  svc.scheduler = &scheduler;
  svc.cache = &cache;
  svc.registry = reg->get();
  svc.clock = &clock;
  svc.counters = &stores->counters;
  engine::EngineConfig cfg;
  cfg.TickPeriod = 1h;  // the first tick only
  auto eng = std::make_unique<engine::Engine>(cfg, io, svc);
  for (const char* uuid : {kInverter, kMeter}) {
    auto dev = stores->config.GetDevice(uuid);
    ASSERT_TRUE(dev.ok() && dev->has_value());
    ASSERT_TRUE(eng->StartDevice(**dev).ok());
  }
  const auto value = [&](const char* uuid, const char* field) {
    auto p = cache.GetPoint(uuid, field);
    return p ? p->Value : -1.0;
  };
  const auto end = std::chrono::steady_clock::now() + 5s;
  while ((value(kInverter, "total_energy") < 0 || value(kMeter, "ep_positive") < 0) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(value(kInverter, "total_energy"), 249.43248287897949921);
  EXPECT_EQ(value(kInverter, "daily_energy"), 249.43248287897949921) << "the same day: not reset";
  EXPECT_EQ(value(kInverter, "run_hours"), 9.9853169370000003368);
  EXPECT_EQ(value(kMeter, "ep_positive"), 13.137529855794344513);
  EXPECT_EQ(value(kMeter, "eq_positive"), 21.116131414543822587);
  eng->StopDevice(kInverter);
  auto saved = stores->counters.GetCounter(kInverter);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_GE((*saved)->Get("total_energy"), 249.43248287897949921);
  EXPECT_EQ((*saved)->Get("last_day"), 18);

  eng->StopAll();
  (void)eng->Tasks().WaitZero(3s);
  guard.reset();
  io.stop();
  pool.join();
  eng.reset();
}

}  // namespace
}  // namespace telvaro::store

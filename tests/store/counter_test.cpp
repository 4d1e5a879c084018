// Counter persistence and multi-row inserts beyond SQLite's bind limit.
#include <thread>

#include "store/config_store.h"
#include "store/counter.h"
#include "store/fixture.h"

namespace telvaro::store {
namespace {

using model::DeviceCounter;
using testing::StoreTest;

using CounterTest = StoreTest;

// Builds a counter with four named values. The caller's total also sets daily_energy to a tenth of
// it, so 250.75 gives 25.075, while run_hours and last_day are the same for every device. A test
// can therefore tell two saves apart by total_energy alone.
DeviceCounter Inverter(const std::string& uuid, double total, util::Time at) {
  DeviceCounter c;
  c.DeviceUUID = uuid;
  c.Set("daily_energy", total / 10);
  c.Set("total_energy", total);
  c.Set("run_hours", 2.5);
  c.Set("last_day", 14);
  c.UpdatedAt = at;
  return c;
}

// Devices with stored values.
constexpr const char* kDevicesStored = "SELECT count(DISTINCT device_uuid) FROM device_counter_values";

TEST_F(CounterTest, GetSaveUpsertDelete) {
  // A device without a counter is a successful read holding an empty optional, not an error, which
  // is why ok() and has_value() are checked separately.
  auto none = counters().GetCounter("never_ran");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const auto t1 = util::FromLocal(2024, 5, 1, 9, 0, 0);
  const auto t2 = util::FromLocal(2024, 5, 1, 10, 0, 0, 123456789);
  ASSERT_TRUE(counters().SaveCounter(Inverter("inv", 100, t1)).ok());
  // The second save for the same device must replace the first. The count is of distinct devices,
  // so it is the 250.75 read back below that shows the new value won.
  ASSERT_TRUE(counters().SaveCounter(Inverter("inv", 250.75, t2)).ok());
  EXPECT_EQ(CountOf(kDevicesStored), 1);
  auto got = *counters().GetCounter("inv");
  ASSERT_TRUE(got.has_value());
  EXPECT_DOUBLE_EQ(got->Get("total_energy"), 250.75);
  EXPECT_EQ(got->Get("last_day"), 14);
  EXPECT_EQ(got->UpdatedAt, t2);  // the simulated snapshot time, not now

  DeviceCounter meter;
  meter.DeviceUUID = "met";
  meter.Set("ep_positive", 5);
  meter.Set("eq_negative", 1.25);
  meter.UpdatedAt = t1;
  ASSERT_TRUE(counters().SaveCounter(meter).ok());
  auto m = *counters().GetCounter("met");
  EXPECT_DOUBLE_EQ(m->Get("ep_positive"), 5);
  EXPECT_DOUBLE_EQ(m->Get("eq_negative"), 1.25);
  // The meter never set these names. Get answers 0 for them, so through Get a value that was never
  // set looks the same as a stored zero.
  EXPECT_EQ(m->Get("daily_energy"), 0);
  EXPECT_EQ(m->Get("total_energy"), 0);
  EXPECT_EQ(m->Get("run_hours"), 0);
  EXPECT_EQ(m->Get("last_day"), 0);

  ASSERT_TRUE(counters().DeleteCounter("inv").ok());
  EXPECT_FALSE(counters().GetCounter("inv")->has_value());
  // Deleting a counter that is already gone still succeeds, so callers need not check for it
  // first.
  EXPECT_TRUE(counters().DeleteCounter("inv").ok());
}

// The batch read returns exactly the rows of the devices named (any text,
// quotes and backslashes included), keyed by device; absent devices are
// absent.
TEST_F(CounterTest, BatchReadReturnsTheNamedDevicesRows) {
  const auto t = util::FromLocal(2024, 6, 1, 12, 0, 0);
  // The text is q"u\o'te: one double quote, one backslash and one single quote, each of which
  // could break a name pasted unescaped into SQL or JSON.
  const std::string odd = "q\"u\\o'te";
  ASSERT_TRUE(counters().BatchSaveCounters({Inverter("a", 1, t), Inverter("b", 2, t), Inverter(odd, 3, t)}).ok());
  auto none = counters().GetCounters({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Four names give two entries: the repeated "b" collapses into one key and "never_ran" has no
  // row. "a" is stored but not asked for, so it must not appear.
  auto got = counters().GetCounters({"b", odd, "never_ran", "b"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_DOUBLE_EQ(got->at("b").Get("total_energy"), 2);
  EXPECT_EQ(got->at("b").UpdatedAt, t);
  EXPECT_EQ(got->at("b").Get("last_day"), 14);
  EXPECT_DOUBLE_EQ(got->at(odd).Get("total_energy"), 3);
  EXPECT_EQ(got->count("a"), 0u);
}

TEST_F(CounterTest, BatchSave) {
  EXPECT_TRUE(counters().BatchSaveCounters({}).ok());
  const auto t = util::FromLocal(2024, 6, 1, 12, 0, 0);
  ASSERT_TRUE(counters().BatchSaveCounters({Inverter("a", 1, t), Inverter("b", 2, t)}).ok());
  EXPECT_EQ(CountOf(kDevicesStored), 2);
  // Existing rows are updated, new ones inserted, in one statement.
  ASSERT_TRUE(counters().BatchSaveCounters({Inverter("a", 10, t), Inverter("c", 3, t)}).ok());
  EXPECT_DOUBLE_EQ((*counters().GetCounter("a"))->Get("total_energy"), 10);
  // "b" was not part of the second batch and keeps its 2: a batch touches only the devices it
  // names.
  EXPECT_DOUBLE_EQ((*counters().GetCounter("b"))->Get("total_energy"), 2);
  EXPECT_EQ(CountOf(kDevicesStored), 3);

  // A failing batch writes nothing.
  Sql("CREATE TRIGGER no_d BEFORE INSERT ON device_counter_values WHEN NEW.device_uuid = 'd' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  // "a" comes before the refused "d", so its 99 would remain if rows were kept up to the failure.
  // Reading 10 afterwards shows that the whole batch was undone.
  EXPECT_FALSE(counters().BatchSaveCounters({Inverter("a", 99, t), Inverter("d", 4, t)}).ok());
  EXPECT_DOUBLE_EQ((*counters().GetCounter("a"))->Get("total_energy"), 10);
  EXPECT_EQ(CountOf(kDevicesStored), 3);
}

TEST_F(CounterTest, InsertsLargerThanTheBindLimitAreSplit) {
  // Lower the bind limit of the pool's one idle connection, which the next
  // store calls borrow again: 95 values carry 23 counter values or 13 points.
  {
    auto lease = db()->Borrow();
    // sqlite3_limit changes this one connection, not the database file, so the lease has to end
    // with this block for the store calls to get the lowered connection back.
    sqlite3_limit(lease->db().getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, 95);
    ASSERT_EQ(lease->MaxVariables(), 95);
  }
  std::vector<DeviceCounter> rows;
  const auto t = util::WallNow();
  // Fifty devices with four values each make 200 counter values, far beyond the 23 that fit in one
  // statement.
  for (int i = 0; i < 50; ++i) rows.push_back(Inverter("dev" + std::to_string(i), double(i), t));
  Status s = counters().BatchSaveCounters(rows);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(CountOf(kDevicesStored), 50);
  EXPECT_DOUBLE_EQ((*counters().GetCounter("dev49"))->Get("total_energy"), 49.0);

  model::DeviceInstance d;
  d.UUID = "big";
  d.Name = "big";
  d.VendorID = "h3_vendor";
  d.ModelID = "h3_model";
  ASSERT_TRUE(config().CreateDevice(d).ok());
  // At 13 points a statement, the 40 points need four inserts (13 + 13 + 13 + 1). Ordering by id
  // shows that the model's order f0 to f39 holds across those splits.
  auto pts = Select<model::DevicePoint>(*db()->Borrow(), "WHERE device_uuid = 'big' ORDER BY id");
  ASSERT_EQ(pts.size(), 40u);
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i].PointField, "f" + std::to_string(i));
  EXPECT_EQ(db()->Borrow()->MaxVariables(), 95);  // the lowered connection did the work
}

TEST_F(CounterTest, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. failures can be a
    // reference since the threads are joined before it goes out of scope.
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 100; ++i) {
        // This test creates neither the scenario nor the schedule; both come from the seeding done
        // when the fixture opens the database.
        auto sc = config().GetScenario("inv_sunny_full");
        if (!sc.ok() || !sc->has_value()) ++failures;
        auto slots = config().ListTimeSlots("schedule_inv_daily");
        if (!slots.ok() || slots->size() != 5) ++failures;
        // Each thread saves on every tenth pass, ten times in all, and always under its own device
        // name, so t0 to t3 leave exactly four devices at the end.
        if (i % 10 == 0) {
          DeviceCounter c;
          c.DeviceUUID = "t" + std::to_string(t);
          c.Set("total_energy", i);
          if (!counters().BatchSaveCounters({c}).ok()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(CountOf(kDevicesStored), 4);
}

}  // namespace
}  // namespace telvaro::store

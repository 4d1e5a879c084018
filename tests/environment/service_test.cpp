/*
 * Drives the weather service through its whole life: refreshes called by hand, the timer loop, and
 * a run against a real database file. A refresh reads the station list through a callback,
 * computes one snapshot per station at the clock's simulated time and drops the stations no longer
 * listed; Snapshot then returns the stored result until the next refresh. The tests therefore set
 * the clock or the list first, refresh second and read last. The cloud model is also called
 * directly, with seeded random state, to check its depth and duration limits.
 */
#include "environment/service.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "environment/solar.h"
#include "physics/tz.h"
#include "store/store.h"

namespace telvaro::environment {
namespace {

using namespace std::chrono_literals;

// A constant monotonic source keeps simulated time still between SetTime calls, which lets SimNow
// be compared with clock.Now() for equality.
int64_t FrozenMono(void*) { return 0; }

// The defaults, sunny without cloud events, leave both cloud factors at 1, so a plain station
// shows the bare clear-sky value.
model::Station MakeStation(std::string id, std::string weather = "sunny", std::string cloud = "off") {
  model::Station s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Latitude = 30.27;
  s.Season = "summer";
  s.Weather = std::move(weather);
  s.CloudEvent = std::move(cloud);
  return s;
}

// A clock that only moves by SetTime, and a station list the test edits.
class EnvService : public testing::ZoneTest {
 protected:
  // The call is counted before the failure check, so failed reads count as well. The counter is
  // atomic because the timer test reads it while the loop's thread is refreshing.
  Result<std::vector<model::Station>> List() {
    ++calls;
    if (fail) return Error("disk I/O error", ErrCode::kIO);
    return stations;
  }
  simclock::Clock clock{util::FromLocal(2024, 5, 1, 12, 0, 0), 1.0, &FrozenMono, nullptr};
  std::vector<model::Station> stations;
  bool fail = false;
  std::atomic<int> calls{0};
  // Declared last because it is built from clock and its callback reads stations, fail and calls;
  // members are destroyed in reverse order, so the service goes before the things it uses.
  Service svc{clock, [this] { return List(); }};
};

TEST_F(EnvService, RefreshComputesAndForgets) {
  stations = {MakeStation("s1"), MakeStation("s2", "cloudy")};
  EXPECT_FALSE(svc.Snapshot("s1").has_value());  // nothing before the first refresh
  svc.Refresh();
  auto s1 = svc.Snapshot("s1");
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->StationID, "s1");
  EXPECT_EQ(s1->SimNow, clock.Now());
  EXPECT_NEAR(s1->Irradiance, 948.5, 0.05);
  EXPECT_NEAR(s1->Temp, AmbientTemp("summer", "sunny", clock.Now()), 1e-12);
  EXPECT_EQ(s1->Weather, "sunny");
  EXPECT_EQ(s1->CloudFactor, 1);
  EXPECT_EQ(s1->CloudDrop, 1);
  auto s2 = svc.Snapshot("s2");
  ASSERT_TRUE(s2.has_value());
  // The cloudy factor of 0.7 scales the clear-sky value to about 664, and cloudy weather is one
  // degree cooler than sunny.
  EXPECT_NEAR(s2->Irradiance, 948.5 * 0.7, 0.05);
  EXPECT_EQ(s2->Temp, s1->Temp - 1);

  // A failed read keeps every snapshot.
  fail = true;
  clock.SetTime(util::FromLocal(2024, 5, 1, 23, 0, 0));
  svc.Refresh();
  // The clock has moved on eleven hours, so an unchanged SimNow proves that the old snapshot was
  // kept and not recomputed.
  EXPECT_EQ(svc.Snapshot("s1")->SimNow, s1->SimNow);

  // A deleted station is forgotten, a changed one takes effect, a new one appears.
  fail = false;
  stations = {MakeStation("s2", "rainy"), MakeStation("s3")};
  svc.Refresh();
  EXPECT_FALSE(svc.Snapshot("s1").has_value());
  EXPECT_EQ(svc.Snapshot("s2")->Irradiance, 0);  // night
  // At 23:00 the summer curve is at its low of 24, and rain takes off 4.
  EXPECT_EQ(svc.Snapshot("s2")->Temp, 20);
  EXPECT_TRUE(svc.Snapshot("s3").has_value());
}

// 600 refreshes, 30 simulated seconds apart, cover five hours from noon, long enough to meet both
// cloudy and clear spells.
TEST_F(EnvService, StrongCloudEvents) {
  stations = {MakeStation("cloudy-site", "sunny", "strong")};
  util::Time t = util::FromLocal(2024, 5, 1, 12, 0, 0);
  int clouded = 0, clear = 0;
  double lastDrop = 1;
  int runLen = 0;
  for (int i = 0; i < 600; ++i, t += 30s) {
    clock.SetTime(t);
    svc.Refresh();
    const Snapshot s = *svc.Snapshot("cloudy-site");
    const double clearSky = ClearSkyIrradiance(30.27, "summer", t);
    // The weather is sunny, with factor 1, so the passing cloud is the one thing that lowers the
    // clear-sky value.
    EXPECT_NEAR(s.Irradiance, clearSky * s.CloudDrop, 1e-9);
    if (s.CloudDrop < 1) {
      EXPECT_GE(s.CloudDrop, 0.3);
      ++clouded;
      // A cloud keeps its depth while it passes (2 to 6 min: at least 4 refreshes here).
      if (s.CloudDrop == lastDrop) ++runLen;
    } else {
      ++clear;
    }
    lastDrop = s.CloudDrop;
  }
  EXPECT_GT(clouded, 0);
  EXPECT_GT(clear, 0);
  // A cloud seen by four refreshes adds 4 to clouded but 3 to runLen, as its first sighting has no
  // equal predecessor. Repeats must therefore make up more than half; a depth rolled anew on each
  // refresh would fail this.
  EXPECT_GT(runLen, clouded / 2);

  // Same station id, same sequence.
  Service other(clock, [this] { return List(); });
  // Two fresh services refreshed at the same instants must agree, so the random sequence may not
  // depend on the service object. They start where the long loop left t, and svc takes no part.
  Service again(clock, [this] { return List(); });
  for (int i = 0; i < 50; ++i, t += 1min) {
    clock.SetTime(t);
    other.Refresh();
    again.Refresh();
    EXPECT_EQ(other.Snapshot("cloudy-site")->CloudDrop, again.Snapshot("cloudy-site")->CloudDrop);
  }
}

TEST(CloudModel, RowsAndOffClears) {
  const struct {
    const char* word;
    double floor, minDur, maxDur;
  } rows[] = {{"strong", 0.3, 2, 6}, {"weak", 0.6, 1, 3}, {"medium", 0.6, 1, 3}};
  for (const auto& row : rows) {
    for (uint64_t seed = 0; seed < 50; ++seed) {
      StationState st;
      st.rng.seed(seed);
      const util::Time t = util::FromLocal(2024, 5, 1, 12, 0, 0);
      // Making the next cloud due at t lets the first call roll at once. The seed decides whether
      // a cloud comes, so the loop over seeds checks both outcomes.
      st.nextCloudAt = t;
      const double d = cloudEventModulator(st, row.word, t);
      if (d < 1) {
        EXPECT_GE(d, row.floor) << row.word;
        const double minutes = std::chrono::duration<double>(st.cloudUntil - t).count() / 60;
        EXPECT_GE(minutes, row.minDur);
        EXPECT_LE(minutes, row.maxDur);
        EXPECT_EQ(cloudEventModulator(st, row.word, t + 30s), d);  // still passing
        // This call wipes the cloud state, so it has to come after the check that the cloud is
        // still passing.
        EXPECT_EQ(cloudEventModulator(st, "off", t + 30s), 1);     // "off" clears it
        EXPECT_TRUE(util::IsZero(st.cloudUntil));
      } else {
        EXPECT_GT(st.nextCloudAt, t);  // a gap before the next roll
        EXPECT_EQ(cloudEventModulator(st, row.word, t + 1min), 1);
      }
    }
  }
}

TEST_F(EnvService, RunRefreshesOnTimerUntilStopped) {
  stations = {MakeStation("s1")};
  boost::asio::io_context io;
  std::mutex m;
  std::condition_variable cv;
  // The callback sets done on the runner thread while this one waits for it, hence the mutex and
  // the condition variable.
  bool done = false;
  svc.Run(io, 5ms, [&] {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::thread runner([&] { io.run(); });
  // The first refresh happens at once; more follow on the timer.
  for (int i = 0; i < 400 && calls.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(calls.load(), 3);
  EXPECT_TRUE(svc.Snapshot("s1").has_value());
  svc.Stop();
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return done; }));
  }
  runner.join();  // io.run returns: the loop left no work behind
  const int after = calls.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), after);
}

// Nothing runs the context until after Stop, so the stop must survive until the loop's first step.
// If it were lost, io.run would sit on the one-hour timer. Everything happens on one thread, so
// done needs no lock.
TEST_F(EnvService, StopBeforeTheLoopStartsStillEnds) {
  boost::asio::io_context io;
  bool done = false;
  svc.Run(io, 1h, [&] { done = true; });
  svc.Stop();
  io.run();
  EXPECT_TRUE(done);
}

// The stations of a real database file: the seeded default station, then one
// added and one deleted between refreshes.
TEST(EnvServiceStore, RefreshReadsStoredStations) {
  // This test has no fixture, so the zone is pinned by hand before the local times below are
  // built.
  testing::PinShanghaiZone();
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "telvaro-env-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string, and dir may be
  // taken from tmpl only afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  auto db = store::Open((dir / "sim.db").string());
  ASSERT_TRUE(db.ok()) << db.error().message();
  store::Stores stores(**db, nullptr);
  simclock::Clock clock{util::FromLocal(2024, 5, 1, 12, 0, 0), 1.0, &FrozenMono, nullptr};
  Service svc(clock, [&stores] { return stores.config.ListStations(); });
  svc.Refresh();
  auto seeded = svc.Snapshot("station_default");
  ASSERT_TRUE(seeded.has_value());
  EXPECT_GT(seeded->Irradiance, 0);

  model::Station extra = MakeStation("", "rainy");
  extra.ID = "extra";
  ASSERT_TRUE(stores.config.CreateStation(extra).ok());
  ASSERT_TRUE(stores.config.DeleteStation("station_default").ok());
  svc.Refresh();
  EXPECT_FALSE(svc.Snapshot("station_default").has_value());
  ASSERT_TRUE(svc.Snapshot("extra").has_value());
  EXPECT_EQ(svc.Snapshot("extra")->Weather, "rainy");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace telvaro::environment

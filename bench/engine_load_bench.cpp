// Load of the device engine: N simulated devices ticking every second on a
// 2-thread io_context, each resolving its scenario through the configuration
// store on every tick (held in memory after the first read), reading its station's environment,
// computing its points, evaluating alarms and publishing to the live cache
// with a draining change-event subscriber.
//
// Each N runs in a forked child so that its memory is measured from a clean
// process. Reported per N:
//   ticks/s     timer ticks achieved per second against N expected
//   p99 late    99th percentile of how late a tick started against its slot
//   CPU/1k      process CPU seconds (getrusage) per 1,000 device ticks
//   DB us/tick  wall time spent in the scenario/slot reads per tick
//   KiB/dev     resident memory added by the running devices, per device
//
// Usage: engine_load_bench [seconds-per-N] [N...]   (default 15 s; 1000 10000 20000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "environment/service.h"
#include "event/alarm.h"
#include "event/bus.h"
#include "simclock/clock.h"
#include "pointtable/registry.h"
#include "store/store.h"
#include "util/strings.h"

namespace {

using namespace telvaro;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Lateness histogram in 0.1 ms buckets up to 10 s; lock-free.
constexpr size_t kBuckets = 100001;
std::array<std::atomic<uint64_t>, kBuckets> g_late;
std::atomic<uint64_t> g_ticks{0};
std::atomic<uint64_t> g_dbNanos{0};
std::atomic<uint64_t> g_dbCalls{0};

void observe(std::chrono::nanoseconds late) {
  const auto b = std::clamp<int64_t>(late.count() / 100000, 0, kBuckets - 1);
  g_late[static_cast<size_t>(b)].fetch_add(1, std::memory_order_relaxed);
  g_ticks.fetch_add(1, std::memory_order_relaxed);
}

double percentileMs(double q) {
  uint64_t total = 0;
  for (auto& b : g_late) total += b.load();
  if (total == 0) return 0;
  const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += g_late[i].load();
    if (seen > want) return static_cast<double>(i + 1) * 0.1;
  }
  return static_cast<double>(kBuckets) * 0.1;
}

void resetCounters() {
  for (auto& b : g_late) b.store(0);
  g_ticks = 0;
  g_dbNanos = 0;
  g_dbCalls = 0;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

template <class F>
auto timed(F&& f) {
  const auto t0 = Clock::now();
  auto r = f();
  g_dbNanos.fetch_add(static_cast<uint64_t>((Clock::now() - t0).count()), std::memory_order_relaxed);
  g_dbCalls.fetch_add(1, std::memory_order_relaxed);
  return r;
}

struct Row {
  int n = 0;
  double expected = 0, achieved = 0, p99 = 0, p50 = 0, cpuPer1k = 0, dbUsPerTick = 0, kibPerDev = 0, startSec = 0;
};

bool seed(store::ConfigStore& config) {
  auto put = [&config](const char* id, const char* type, const char* params) {
    model::Scenario s;
    s.ID = id;
    s.Name = id;
    s.DevType = type;
    s.Params = params;
    return config.CreateScenario(s).ok();
  };
  bool ok = put("b_inv_a", "inverter", R"({"noise":0.03,"smoothing":0.2})") &&
            put("b_inv_b", "inverter", R"({"noise":0.05,"power_limit":80000})") &&
            put("b_met_a", "meter", R"({"current":25,"pf":0.95,"voltage":220})") &&
            put("b_met_b", "meter", R"({"current":40,"pf":0.92,"voltage":220,"unbalance":0.05})") &&
            put("b_wx_a", "weather", R"({"irradiance":800,"temp":28})") &&
            put("b_wx_b", "weather", R"({"irradiance":300,"temp":20,"rainfall":2})");
  const char* types[][3] = {{"b_sch_inv", "inverter", "b_inv_"}, {"b_sch_met", "meter", "b_met_"},
                            {"b_sch_wx", "weather", "b_wx_"}};
  for (auto& t : types) {
    model::Schedule sc;
    sc.ID = t[0];
    sc.Name = t[0];
    sc.DevType = t[1];
    const char* bounds[][2] = {{"00:00", "08:00"}, {"08:00", "18:00"}, {"18:00", "24:00"}};
    int i = 0;
    for (auto& b : bounds) {
      model::TimeSlot s;
      s.ID = std::string(t[0]) + "_" + std::to_string(i);
      s.ScheduleID = t[0];
      s.Begin = b[0];
      s.End = b[1];
      s.ScenarioID = std::string(t[2]) + (i % 2 ? "b" : "a");
      sc.Slots.push_back(s);
      ++i;
    }
    ok = ok && config.CreateSchedule(sc).ok();
  }
  return ok;
}

// One N in this process: returns the measured row.
Row runOne(int n, int seconds, bool withDB) {
  Row row;
  row.n = n;
  const std::string dir = util::Sprintf("/tmp/telvaro-engine-bench-%d", static_cast<int>(getpid()));
  std::filesystem::remove_all(dir);
  auto db = store::Open(dir + "/sim.db");
  auto reg = pointtable::LoadBuiltin();
  if (!db.ok() || !reg.ok()) {
    std::fprintf(stderr, "database or point table setup failed\n");
    std::exit(1);
  }
  store::Stores stores(**db, reg->get());
  store::ConfigStore& config = stores.config;
  if (!seed(config)) {
    std::fprintf(stderr, "database setup failed\n");
    std::exit(1);
  }

  simclock::Clock clock(util::FromLocal(2024, 6, 21, 11, 0, 0), 1.0);
  cache::ShardedMap cache;
  event::EventBus bus;
  event::AlarmBus alarms;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);

  // The reads of the scheduler through the store (held in memory after the
  // first read, as in the product), timed; or a reference of plain maps
  // without any locking (same records, never refreshed).
  std::unordered_map<std::string, engine::Scheduler::ScenarioRef> scen;
  std::unordered_map<std::string, engine::Scheduler::SlotsRef> slots;
  for (const char* id : {"b_inv_a", "b_inv_b", "b_met_a", "b_met_b", "b_wx_a", "b_wx_b"})
    scen[id] = std::make_shared<const model::Scenario>(**config.GetScenario(id));
  for (const char* id : {"b_sch_inv", "b_sch_met", "b_sch_wx"})
    slots[id] = std::make_shared<const std::vector<model::TimeSlot>>(*config.ListTimeSlots(id));
  engine::Scheduler::Source src;
  if (withDB) {
    src.GetScenario = [&config](const std::string& id) { return timed([&] { return config.ScenarioForTick(id); }); };
    src.ListTimeSlots = [&config](const std::string& id) { return timed([&] { return config.TimeSlotsForTick(id); }); };
  } else {
    src.GetScenario = [&](const std::string& id) -> Result<engine::Scheduler::ScenarioRef> {
      return timed([&] { return scen.at(id); });
    };
    src.ListTimeSlots = [&](const std::string& id) -> Result<engine::Scheduler::SlotsRef> {
      return timed([&] { return slots.at(id); });
    };
  }
  engine::Scheduler scheduler(src);

  environment::Service env(clock, [&config] { return config.ListStations(); });
  env.Run(io, 1s);

  // A change-event consumer draining on its own strand, as the push hub does.
  auto strand = asio::make_strand(io);
  std::shared_ptr<event::ChangeQueue> q;
  std::atomic<uint64_t> events{0};
  std::function<void()> drain = [&] {
    std::vector<event::ChangeEventPtr> batch;
    do {
      batch.clear();
      q->Drain(batch, 512);
      events += batch.size();
    } while (!batch.empty());
  };
  q = bus.Subscribe("bench", [&] { asio::post(strand, drain); });

  engine::EngineConfig cfg;
  cfg.TickSeconds = 1;
  cfg.OnTick = observe;
  engine::Services svc;
  svc.scheduler = &scheduler;
  svc.cache = &cache;
  svc.alarmBus = &alarms;
  svc.registry = reg->get();
  svc.env = &env;
  svc.clock = &clock;
  svc.counters = &stores.counters;
  engine::Engine eng(cfg, io, svc);
  eng.InitCtx(nullptr);
  cache.SetBus(&bus);
  cache.SetClock([&clock] { return clock.Now(); });

  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(200ms);  // first environment refresh

  const long rssBefore = residentKiB();
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    model::DeviceInstance d;
    d.UUID = util::Sprintf("b0000000-0000-4000-8000-%012d", i);
    d.Name = "bench-" + std::to_string(i);
    d.StationID = "station_default";
    const int kind = i % 5;  // 2 inverters, 2 meters, 1 weather station in 5
    const bool sched = (i / 5) % 2 == 1;
    const char* letter = (i / 10) % 2 ? "b" : "a";
    if (kind < 2) {
      d.ModelID = "sg110hx";
      d.ScenarioID = std::string("b_inv_") + letter;
      d.ScheduleID = "b_sch_inv";
    } else if (kind < 4) {
      d.ModelID = "adw300";
      d.ScenarioID = std::string("b_met_") + letter;
      d.ScheduleID = "b_sch_met";
      d.LoadType = i % 3 == 0 ? "general" : "";
    } else {
      d.ModelID = "weather_station";
      d.ScenarioID = std::string("b_wx_") + letter;
      d.ScheduleID = "b_sch_wx";
    }
    d.Mode = sched ? "schedule" : "manual";
    (void)eng.StartDevice(d);
  }
  row.startSec = std::chrono::duration<double>(Clock::now() - t0).count();

  std::this_thread::sleep_for(3s);  // settle: first ticks and their spread
  const long rssAfter = residentKiB();
  resetCounters();
  const double cpu0 = cpuSeconds();
  const auto m0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double secs = std::chrono::duration<double>(Clock::now() - m0).count();
  const double cpu = cpuSeconds() - cpu0;
  const uint64_t ticks = g_ticks.load();

  row.expected = n;
  row.achieved = static_cast<double>(ticks) / secs;
  row.p99 = percentileMs(0.99);
  row.p50 = percentileMs(0.50);
  row.cpuPer1k = ticks ? cpu / (static_cast<double>(ticks) / 1000) : 0;
  row.dbUsPerTick = ticks ? static_cast<double>(g_dbNanos.load()) / 1000 / static_cast<double>(ticks) : 0;
  row.kibPerDev = static_cast<double>(rssAfter - rssBefore) / n;

  eng.StopAll();
  env.Stop();
  (void)eng.Tasks().WaitZero(5s);
  bus.Unsubscribe("bench");
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  std::filesystem::remove_all(dir);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15;
  std::vector<int> ns;
  bool withDB = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-db") withDB = false;
    else if (a.rfind("--seconds=", 0) == 0) seconds = std::atoi(a.c_str() + 10);
    else ns.push_back(std::atoi(a.c_str()));
  }
  if (ns.empty()) ns = {1000, 10000, 20000};

  std::printf("engine load: 1 s tick, 2 pool threads, %d s per N, scenario reads %s\n", seconds,
              withDB ? "through the store (held)" : "from plain maps (reference, not the product)");
  std::printf("%7s %10s %10s %6s %9s %9s %9s %11s %9s %8s\n", "N", "expected/s", "ticks/s", "ratio", "p50 ms",
              "p99 ms", "CPU/1k s", "DB us/tick", "KiB/dev", "start s");
  for (int n : ns) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The store reports every lookup that found no row (new devices have
      // no counter row yet) on standard output; keep the table clean.
      if (!std::freopen("/dev/null", "w", stdout)) _exit(1);
      Row r = runOne(n, seconds, withDB);
      (void)!write(fds[1], &r, sizeof r);
      _exit(0);
    }
    close(fds[1]);
    Row r;
    const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got) {
      std::printf("%7d  run failed\n", n);
      continue;
    }
    std::printf("%7d %10.0f %10.0f %6.3f %9.1f %9.1f %9.3f %11.1f %9.1f %8.1f\n", r.n, r.expected, r.achieved,
                r.achieved / r.expected, r.p50, r.p99, r.cpuPer1k, r.dbUsPerTick, r.kibPerDev, r.startSec);
    std::fflush(stdout);
  }
  return 0;
}

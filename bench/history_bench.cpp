// Memory and time of the history (history::Service) at fleet scale: N
// running devices (inverters and meters, 1 in 2 each) that have published
// once, then the minute passes of a simulated day.
//
// Each N runs in a forked child, so that its heap is measured from a clean
// process. Reported per N:
//   heap B/dev   heap bytes the history holds (mallinfo2 in-use bytes after
//                the passes, less before the first one), per device
//   est B/dev    the service's own count of its minute series (MinuteBytes)
//   ref B/dev    the same day of the same fields as float32 per minute
//                (the plain layout: 4 bytes × fields × 1,440 minutes)
//   ratio        heap B/dev ÷ ref B/dev
//   pass ms      mean wall time of one minute pass over the fleet
//
// Usage: history_bench [minutes] [N...]   (default 1440 minutes; 10000 100000)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "engine/kinds/registry.h"
#include "engine/plant.h"
#include "history/history.h"
#include "pointtable/registry.h"
#include "simclock/clock.h"
#include "util/strings.h"
#include "util/timeutil.h"

namespace {

using namespace telvaro;
using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Row {
  int n = 0;
  double heapPerDev = 0, estPerDev = 0, refPerDev = 0, passMs = 0;
  std::size_t series = 0;
};

std::size_t heapInUse() { return mallinfo2().uordblks; }

Row runOne(int n, int minutes) {
  Row row;
  row.n = n;
  auto reg = pointtable::LoadBuiltin();
  if (!reg.ok()) {
    std::fprintf(stderr, "point tables: %s\n", reg.error().message().c_str());
    std::exit(1);
  }
  const util::Time t0 = util::FromLocal(2024, 6, 21, 0, 0, 0);
  simclock::Clock clock(t0, 1.0);
  cache::ShardedMap cache;
  cache.SetClock([&clock] { return clock.Now(); });
  asio::io_context io;
  auto guard = asio::make_work_guard(io);

  auto scenario = [](const char* type) {
    auto s = std::make_shared<model::Scenario>();
    s->ID = type;
    s->DevType = type;
    s->Params = "{}";
    return std::shared_ptr<const model::Scenario>(s);
  };
  const auto inv = scenario("inverter"), met = scenario("meter");
  engine::Scheduler::Source src;
  src.GetScenario = [&](const std::string& id) -> Result<engine::Scheduler::ScenarioRef> {
    return id == "inverter" ? inv : met;
  };
  src.ListTimeSlots = [](const std::string&) -> Result<engine::Scheduler::SlotsRef> {
    return std::make_shared<const std::vector<model::TimeSlot>>();
  };
  engine::Scheduler scheduler(src);
  engine::EngineConfig cfg;
  cfg.TickPeriod = std::chrono::hours(1);  // each device ticks once, at its start
  engine::Services svc;
  svc.scheduler = &scheduler;
  svc.cache = &cache;
  svc.registry = reg->get();
  svc.clock = &clock;
  engine::Engine eng(cfg, io, svc);
  eng.InitCtx(nullptr);
  engine::Plant plant(eng);

  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  std::vector<model::DeviceInstance> devs(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& d = devs[static_cast<std::size_t>(i)];
    d.UUID = util::Sprintf("c0000000-0000-4000-8000-%012d", i);
    d.Name = "bench-" + std::to_string(i);
    d.Mode = "manual";
    d.ModelID = i % 2 ? "adw300" : "sg110hx";
    d.ScenarioID = i % 2 ? "meter" : "inverter";
  }
  if (auto failed = eng.StartDevices(devs); !failed.empty()) {
    std::fprintf(stderr, "%zu devices did not start: %s\n", failed.size(), failed[0].Why.message().c_str());
    std::exit(1);
  }
  // Every device has published its first tick.
  while (cache.Count().devices < static_cast<std::size_t>(n)) std::this_thread::sleep_for(50ms);
  std::size_t fields = 0;
  for (const auto* k : engine::kinds::All())
    if (k->Describe().Name == "inverter" || k->Describe().Name == "meter") fields += k->Describe().Shown.size();
  row.refPerDev = 4.0 * 1440 * static_cast<double>(fields) / 2;  // half of each kind

  malloc_trim(0);
  const std::size_t before = heapInUse();
  history::Service hist(eng, plant, cache, clock);
  const auto w0 = std::chrono::steady_clock::now();
  for (int m = 0; m < minutes; ++m) {
    clock.SetTime(t0 + std::chrono::minutes(m));
    hist.Sample();
  }
  const auto w1 = std::chrono::steady_clock::now();
  row.passMs = std::chrono::duration<double, std::milli>(w1 - w0).count() / minutes;
  row.heapPerDev = static_cast<double>(heapInUse() - before) / n;
  row.estPerDev = static_cast<double>(hist.MinuteBytes()) / n;
  row.series = hist.DeviceCount();

  eng.StopAll();
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 1440;
  std::vector<int> ns;
  for (int i = 2; i < argc; ++i) ns.push_back(std::atoi(argv[i]));
  if (ns.empty()) ns = {10000, 100000};
  std::printf("history: %d minute passes per fleet (kind fields: inverter and meter, 2 each)\n", minutes);
  std::printf("%8s %8s %12s %12s %12s %8s %10s\n", "N", "series", "heap B/dev", "est B/dev", "ref B/dev", "ratio",
              "pass ms");
  for (int n : ns) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const Row r = runOne(n, minutes);
      if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    Row r;
    const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got) {
      std::fprintf(stderr, "N=%d: the run failed\n", n);
      return 1;
    }
    std::printf("%8d %8zu %12.0f %12.0f %12.0f %8.3f %10.2f\n", r.n, r.series, r.heapPerDev, r.estPerDev, r.refPerDev,
                r.heapPerDev / r.refPerDev, r.passMs);
  }
  return 0;
}

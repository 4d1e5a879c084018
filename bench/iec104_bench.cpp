// Load benchmark of an IEC 104 forwarder: 30 running devices (5 inverters
// and 25 meters, 1,000 information objects) ticking every second, one
// "iec104" forwarder serving all of them to 5 masters (the tests' master,
// each on its own thread, acknowledging every I frame).
//
//   iec104_bench [seconds per phase, default 20]
//   iec104_bench --gi [seconds, default 10]
//
// Phase "engine": the devices alone, the reference measured in this run.
// Phase "iec104": the same devices with the forwarder and its 5 masters
// after STARTDT and one general interrogation each.
// Prints the process CPU of each phase (percent of one core), their ratio,
// the spontaneous ASDUs and objects per second each master received, and
// the delay from a report's time tag (simulated clock at speed 1) to its
// arrival (p50, p99), which shows whether the slave keeps up with the ticks.
//
// With --gi: the same 1,000 objects, the devices not running but with
// values in the live cache, and one master asking general interrogations
// back to back (each to its activation termination, every I frame
// acknowledged). Prints the interrogations per second and the slave's CPU
// per interrogation and per object: the process's CPU time less the master
// thread's own.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "engine/scheduler.h"
#include "event/bus.h"
#include "forwarder/manager.h"
#include "simclock/clock.h"
#include "forwarder_iec104/master.h"
#include "pointtable/registry.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace t = telvaro;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "iec104_bench: %s\n", what);
  std::exit(1);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct MasterStats {
  long asdus = 0, objects = 0;
  std::vector<double> delayMs;
};

}  // namespace

int main(int argc, char** argv) {
  const bool gi = argc > 1 && std::string(argv[1]) == "--gi";
  if (gi) {
    --argc;
    ++argv;
  }
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : (gi ? 10 : 20);
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "telvaro-iecbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) Die("mkdtemp");
  const fs::path dir = tmpl;

  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { ioc.run(); });

  auto db = t::store::Open((dir / "sim.db").string());
  if (!db.ok()) Die("store");
  auto reg = t::pointtable::LoadBuiltin();
  if (!reg.ok()) Die("registry");
  t::store::Stores stores(**db, reg->get());
  t::engine::Scheduler scheduler(t::engine::Scheduler::FromStore(stores.config));
  t::simclock::Clock clock(t::util::WallNow(), 1.0);
  t::event::EventBus bus;
  t::cache::ShardedMap cache;
  cache.SetBus(&bus);
  cache.SetClock([&] { return clock.Now(); });
  t::engine::Services svc;
  svc.scheduler = &scheduler;
  svc.cache = &cache;
  svc.registry = reg->get();
  svc.clock = &clock;
  svc.counters = &stores.counters;
  t::engine::Engine engine(t::engine::EngineConfig{}, ioc, svc);
  engine.InitCtx(nullptr);
  for (const auto& [type, sid] : {std::pair{"inverter", "B-inv"}, std::pair{"meter", "B-met"}}) {
    t::model::Scenario sc;
    sc.ID = sid;
    sc.Name = sid;
    sc.DevType = type;
    sc.Params = "{}";
    if (!stores.config.CreateScenario(sc).ok()) Die("scenario");
  }
  t::model::Forwarder f;
  f.ID = "bench";
  f.Name = "bench";
  f.Protocol = "iec104";
  f.ListenPort = 24999;
  f.DefaultSlaveAddr = 1;
  if (!stores.forwarding.CreateForwarder(f).ok()) Die("forwarder");
  long ioas = 0;
  for (int i = 0; i < 30; ++i) {
    const bool inv = i < 5;
    t::model::DeviceInstance dev;
    dev.UUID = (inv ? "inv-" : "met-") + std::to_string(i);
    dev.Name = dev.UUID;
    dev.ModelID = inv ? "sg110hx" : "adw300";
    dev.Mode = "manual";
    dev.ScenarioID = inv ? "B-inv" : "B-met";
    dev.Status = telvaro::model::RunStatus::kRunning;
    if (!stores.config.CreateDevice(dev).ok()) Die("device");
    auto n = stores.forwarding.AddDeviceAllPoints("bench", dev.UUID);
    if (!n.ok()) Die("mapping");
    ioas += *n;
    if (gi) {
      // Values in the cache, as a device that ran would have left them.
      t::cache::ValueMap values;
      for (const auto& p : reg->get()->GetModel(dev.ModelID)->Points) values.Append(p.Field, 1234.5);
      cache.Set(dev.UUID, std::move(values));
    } else if (!engine.StartDevice(dev).ok()) {
      Die("start device");
    }
  }
  if (gi) {
    t::forwarder::Manager mgr(ioc, stores.forwarding, &cache, &engine, reg->get(), &clock, &bus);
    f.ListenPort = 0;
    if (auto st = mgr.Start(f); !st.ok()) Die(st.error().message().c_str());
    t::iec104test::Master m(mgr.Port("bench"));
    if (!m.connected()) Die("connect");
    m.StartDt();
    long rounds = 0, objects = 0;
    const auto interrogate = [&] {
      m.I(t::iec104test::Master::Command(100, 6, 1, 0, {20}));
      while (auto a = m.NextAsdu()) {
        if (a->type == 100 && a->cause == 10) return true;
        if (a->cause == 20) objects += static_cast<long>(a->objs.size());
      }
      return false;
    };
    for (int i = 0; i < 20; ++i) interrogate();  // warm-up
    objects = 0;
    const double p0 = CpuSeconds(), m0 = ThreadCpuSeconds();
    const auto w0 = Clock::now();
    while (Clock::now() - w0 < std::chrono::seconds(seconds)) {
      if (!interrogate()) Die("interrogation");
      ++rounds;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - w0).count();
    const double slave = (CpuSeconds() - p0) - (ThreadCpuSeconds() - m0);
    mgr.StopAll();
    guard.reset();
    ioc.stop();
    for (auto& th : pool) th.join();
    fs::remove_all(dir);
    std::printf("iec104_bench --gi: %ld IOAs of 30 devices (not running, values cached), one master, %d s\n", ioas,
                seconds);
    std::printf("  %ld interrogations (%.0f/s), %ld objects each\n", rounds, rounds / secs,
                rounds > 0 ? objects / rounds : 0);
    std::printf("  slave CPU %.1f us per interrogation, %.0f ns per object\n", slave / rounds * 1e6,
                slave / static_cast<double>(objects) * 1e9);
    return 0;
  }

  // Phase 1: the devices alone.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double c0 = CpuSeconds();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double engineCpu = (CpuSeconds() - c0) / std::chrono::duration<double>(Clock::now() - w0).count();

  // Phase 2: the forwarder and 5 masters.
  t::forwarder::Manager mgr(ioc, stores.forwarding, &cache, &engine, reg->get(), &clock, &bus);
  f.ListenPort = 0;
  if (auto st = mgr.Start(f); !st.ok()) Die(st.error().message().c_str());
  const auto port = mgr.Port("bench");
  constexpr int kMasters = 5;
  std::vector<MasterStats> stats(kMasters);
  std::atomic<bool> measuring{false}, done{false};
  std::atomic<int> ready{0};
  long giObjects[kMasters] = {};
  std::vector<std::thread> masters;
  for (int i = 0; i < kMasters; ++i) {
    masters.emplace_back([&, i] {
      t::iec104test::Master m(port);
      if (!m.connected()) Die("connect");
      m.StartDt();
      m.I(t::iec104test::Master::Command(100, 6, 1, 0, {20}));
      while (auto a = m.NextAsdu()) {
        if (a->type == 100 && a->cause == 10) break;
        if (a->cause == 20) giObjects[i] += static_cast<long>(a->objs.size());
      }
      ++ready;
      while (!done) {
        auto a = m.NextAsdu(std::chrono::milliseconds(200));
        if (!a || a->cause != 3 || !measuring) continue;
        auto& s = stats[i];
        ++s.asdus;
        s.objects += static_cast<long>(a->objs.size());
        // Delay of the first object's time tag (the last 7 octets).
        const auto& e = a->objs.front().e;
        const auto tag = t::iec104test::ReadTime(e.data() + e.size() - 7);
        const auto now = t::util::ToLocal(clock.Now());
        double d = (now.minute * 60000.0 + now.second * 1000.0 + now.nanos / 1e6) -
                   (tag.minute * 60000.0 + tag.ms);
        if (d < -1800000) d += 3600000;  // across the hour
        s.delayMs.push_back(d);
      }
    });
  }
  while (ready < kMasters) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  c0 = CpuSeconds();
  w0 = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  const double secs = std::chrono::duration<double>(Clock::now() - w0).count();
  const double fwdCpu = (CpuSeconds() - c0) / secs;
  done = true;
  for (auto& th : masters) th.join();
  mgr.StopAll();
  engine.StopAll();
  guard.reset();
  ioc.stop();
  for (auto& th : pool) th.join();
  fs::remove_all(dir);

  std::printf("iec104_bench: %ld IOAs of 30 devices (1 s ticks), %d masters, %d s per phase\n", ioas, kMasters, seconds);
  std::printf("  engine alone         CPU %6.2f %% of one core (reference)\n", engineCpu * 100);
  std::printf("  engine + iec104      CPU %6.2f %% of one core (includes the 5 masters' threads)\n", fwdCpu * 100);
  std::printf("  ratio                %6.2f\n", engineCpu > 0 ? fwdCpu / engineCpu : 0.0);
  for (int i = 0; i < kMasters; ++i) {
    auto& s = stats[i];
    std::sort(s.delayMs.begin(), s.delayMs.end());
    const auto pct = [&](double p) { return s.delayMs.empty() ? 0.0 : s.delayMs[static_cast<std::size_t>(p * (s.delayMs.size() - 1))]; };
    std::printf("  master %d: GI %ld objects; spontaneous %.1f ASDU/s, %.1f objects/s; tag delay p50 %.0f ms, p99 %.0f ms\n",
                i + 1, giObjects[i], s.asdus / secs, s.objects / secs, pct(0.5), pct(0.99));
  }
  return 0;
}

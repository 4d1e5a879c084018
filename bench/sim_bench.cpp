// Simulation hot paths:
//  - one tick of a device kind's state per kind (inverter, meter with the
//    office load profile, weather station, a 16-string combiner box, a
//    storage PCS and BMS), against
//    filling a value map of the same size with constants (the part of the
//    cost that is only the output map);
//  - Clock::Now under 1, 2 and 4 concurrent readers, against a bare
//    steady_clock reading and against a clock behind a reader-writer lock.
// Prints ns per call and the ratios measured in this run.
#include <chrono>
#include <cstdio>
#include <optional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/kinds/combiner/combiner.h"
#include "engine/kinds/registry.h"
#include "simclock/clock.h"

namespace {

using namespace telvaro;

// A device that raises nothing.
struct QuietHost final : engine::kinds::Host {
  bool AlarmsOn() const override { return false; }
  void Raise(engine::kinds::Alarm, util::Time) override {}
  std::optional<double> Published(const std::string&) const override { return std::nullopt; }
};

void Compute(benchmark::State& state, const std::string& type, const std::string& loadType, const char* params,
             bool written = true) {
  model::DeviceModel dm;
  dm.Type = type;
  dm.RatedPower = 110000;
  dm.RatedEnergy = 220000;  // Wh, read by the storage kinds only
  if (type == "combiner")
    for (int k = 1; k <= 16; ++k) {
      dm.Points.emplace_back();
      dm.Points.back().Field = engine::kinds::StringCurrentField(k);
    }
  model::DeviceInstance dev;
  dev.LoadType = loadType;
  auto st = engine::kinds::Find(type)->NewState(dm, dev);
  if (written) st->ApplyControl("active_set", 80000, util::WallNow());
  const engine::Params p = *util::Parse(params);
  engine::physics::Rand rng(42);
  environment::Snapshot env;
  env.Irradiance = 850;
  env.Temp = 31;
  QuietHost host;
  util::Time t = util::WallNow();
  for (auto _ : state) {
    t += std::chrono::seconds(1);
    auto v = st->Tick(engine::kinds::TickInput{p, t, rng, &env, 0.1}, host);
    benchmark::DoNotOptimize(v);
  }
}

void BM_ComputeInverter(benchmark::State& s) { Compute(s, "inverter", "", R"({"noise":0.03,"cos_phi":0.99})"); }
// Nothing written: what most of a fleet runs.
void BM_ComputeInverterUnwritten(benchmark::State& s) {
  Compute(s, "inverter", "", R"({"noise":0.03,"cos_phi":0.99})", false);
}
void BM_ComputeMeterOffice(benchmark::State& s) { Compute(s, "meter", "office", R"({"voltage":230,"pf":0.95})"); }
void BM_ComputeWeather(benchmark::State& s) { Compute(s, "weather", "", R"({"wind_speed":4,"humidity":60})"); }
void BM_ComputeCombiner(benchmark::State& s) { Compute(s, "combiner", "", R"({"noise":0.01,"spread":0.02})"); }
// Storage, each unpaired (the converter without limits, the battery on its
// scenario's DC power).
void BM_ComputePcs(benchmark::State& s) { Compute(s, "pcs", "", R"({"noise":0.005,"p_ratio":0.5})"); }
void BM_ComputeBms(benchmark::State& s) { Compute(s, "bms", "", R"({"noise":0.005,"dc_power":50})"); }

// Reference: a value map of `n` fields filled with constants.
void BM_MapOnly(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < state.range(0); ++i) keys.push_back("field_" + std::to_string(i));
  for (auto _ : state) {
    engine::physics::Values v;
    v.reserve(keys.size());
    for (const auto& k : keys) v[k] = 1.0;
    benchmark::DoNotOptimize(v);
  }
}

simclock::Clock g_clock(util::WallNow(), 3600);

void BM_ClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_clock.Now());
}

void BM_SteadyNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}

// Reference: the same anchor arithmetic behind a reader-writer lock.
struct RwClock {
  mutable std::shared_mutex mu;
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  util::Time sim = util::WallNow();
  double speed = 3600;
  util::Time Now() const {
    std::shared_lock lock(mu);
    const auto real = std::chrono::steady_clock::now() - wall;
    return sim + util::Duration(static_cast<int64_t>(static_cast<double>(real.count()) * speed));
  }
} g_rw;

void BM_RwLockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_rw.Now());
}

BENCHMARK(BM_ComputeInverter);
BENCHMARK(BM_ComputeInverterUnwritten);
BENCHMARK(BM_ComputeMeterOffice);
BENCHMARK(BM_ComputeWeather);
BENCHMARK(BM_ComputeCombiner);
BENCHMARK(BM_ComputePcs);
BENCHMARK(BM_ComputeBms);
BENCHMARK(BM_MapOnly)->Arg(28)->Arg(31)->Arg(29)->Arg(41)->Arg(42)->Arg(25);
BENCHMARK(BM_SteadyNow)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_ClockNow)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_RwLockNow)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Console output plus the per-run time in ns, by benchmark name.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string& n) { return rep.ns.count(n) ? rep.ns[n] : 0.0; };
  std::printf("\none tick of a kind's state per call (ns) and ratio to filling a map of the same size:\n");
  const struct {
    const char *name, *bench, *ref;
  } types[] = {{"inverter", "BM_ComputeInverter", "BM_MapOnly/28"},
               {"meter (office)", "BM_ComputeMeterOffice", "BM_MapOnly/31"},
               {"weather", "BM_ComputeWeather", "BM_MapOnly/29"},
               {"combiner (16)", "BM_ComputeCombiner", "BM_MapOnly/41"},
               {"pcs", "BM_ComputePcs", "BM_MapOnly/42"},
               {"bms", "BM_ComputeBms", "BM_MapOnly/25"}};
  for (const auto& t : types) {
    const double a = get(t.bench), b = get(t.ref);
    if (a > 0 && b > 0) std::printf("  %-16s %8.1f ns  map-only %7.1f ns  ratio %.2f\n", t.name, a, b, a / b);
  }
  std::printf("\nClock::Now per call (ns, wall time per reader) and ratios:\n");
  for (const char* th : {"1", "2", "4"}) {
    const std::string suf = std::string("/real_time/threads:") + th;
    const double now = get("BM_ClockNow" + suf), steady = get("BM_SteadyNow" + suf), rw = get("BM_RwLockNow" + suf);
    if (now > 0 && steady > 0 && rw > 0) {
      std::printf("  readers %s: Now %6.1f ns  steady_clock %6.1f ns  rwlock clock %6.1f ns  Now/steady %.2f  Now/rwlock %.2f\n",
                  th, now, steady, rw, now / steady, now / rw);
    }
  }
  benchmark::Shutdown();
  return 0;
}

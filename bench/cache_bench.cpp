// Live value cache: one device tick (40 fields, every field changed) stored
// by the sharded cache against a reference store behind one mutex, at 1, 2
// and 16 writer threads. Each thread writes its own 64 devices in turn. The
// program prints the ratio sharded / reference of ticks per second for every
// thread count, measured in the same run.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "cache/sharded_map.h"

namespace {

using telvaro::cache::PointValue;
using telvaro::cache::ShardedMap;
using telvaro::cache::ValueMap;
using telvaro::cache::ValueMapPtr;

constexpr int kFields = 40;
constexpr int kDevicesPerThread = 64;

// The same work as ShardedMap::Set without a bus (store, compare, collect the
// changed fields), all under one mutex.
class SingleMutexStore {
 public:
  void Set(const std::string& id, const ValueMap& values, telvaro::util::Time ts) {
    std::vector<std::pair<const std::string*, PointValue>> changed;
    changed.reserve(values.size());
    std::lock_guard lk(mu_);
    auto& items = devices_[id];
    for (const auto& [field, value] : values) {
      auto [it, inserted] = items.try_emplace(field);
      const PointValue old = it->second;
      it->second = PointValue{value, old.Value, ts};
      if (inserted || value != old.Value) changed.emplace_back(&field, it->second);
    }
    benchmark::DoNotOptimize(changed.data());
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, PointValue>> devices_;
};

// Two alternating value sets per thread, so every field changes on every call.
struct Ticks {
  std::vector<std::string> ids;
  ValueMapPtr a, b;
  explicit Ticks(int thread) {
    for (int d = 0; d < kDevicesPerThread; ++d) {
      ids.push_back("t" + std::to_string(thread) + "-0000-4000-8000-" + std::to_string(100000 + d));
    }
    ValueMap va, vb;
    for (int f = 0; f < kFields; ++f) {
      va["field_" + std::to_string(f)] = f;
      vb["field_" + std::to_string(f)] = f + 0.5;
    }
    a = std::make_shared<const ValueMap>(std::move(va));
    b = std::make_shared<const ValueMap>(std::move(vb));
  }
};

ShardedMap* g_cache = nullptr;
SingleMutexStore* g_ref = nullptr;
const telvaro::util::Time kTs = telvaro::util::Time{} + std::chrono::seconds(1'700'000'000);

void BM_ShardedSet(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_cache = new ShardedMap();
    g_cache->SetClock([] { return kTs; });  // no wall-clock read in the loop
  }
  Ticks t(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    const auto& id = t.ids[i % kDevicesPerThread];
    g_cache->Set(id, (i / kDevicesPerThread) % 2 ? t.b : t.a);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    delete g_cache;
    g_cache = nullptr;
  }
}

void BM_SingleMutexSet(benchmark::State& state) {
  if (state.thread_index() == 0) g_ref = new SingleMutexStore();
  Ticks t(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    const auto& id = t.ids[i % kDevicesPerThread];
    g_ref->Set(id, (i / kDevicesPerThread) % 2 ? *t.b : *t.a, kTs);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    delete g_ref;
    g_ref = nullptr;
  }
}

BENCHMARK(BM_ShardedSet)->Threads(1)->Threads(2)->Threads(16)->UseRealTime();
BENCHMARK(BM_SingleMutexSet)->Threads(1)->Threads(2)->Threads(16)->UseRealTime();

// Console output plus a remembered items/s per run, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const bool sharded = r.benchmark_name().rfind("BM_ShardedSet", 0) == 0;
      (sharded ? sharded_ : ref_)[r.threads] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const auto& [threads, rate] : sharded_) {
      auto it = ref_.find(threads);
      if (it == ref_.end() || it->second <= 0) continue;
      std::printf("ratio sharded/single-mutex, %d threads: %.2f\n", threads, rate / it->second);
    }
  }

 private:
  std::map<int, double> sharded_, ref_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

// Several device writers, readers and one bus subscriber at once. Run under
// TSan (-DTELVARO_SANITIZE=thread) this catches data races; in every build it
// checks that a tick is stored and published as a whole.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/sharded_map.h"
#include "event/alarm.h"
#include "event/bus.h"

namespace telvaro::cache {
namespace {

constexpr int kWriters = 6;
constexpr int kDevicesPerWriter = 3;
constexpr int kFields = 40;
constexpr int kTicks = 100;

std::string DeviceId(int w, int d) { return "w" + std::to_string(w) + "-d" + std::to_string(d); }

// True when every value of the map equals `v` (and there are kFields of them).
bool Uniform(const ValueMap& m, double* v) {
  if (m.size() != kFields) return false;
  *v = m.begin()->second;
  for (auto& [k, x] : m) {
    if (x != *v) return false;
  }
  return true;
}

TEST(CacheConcurrency, WritersReaderAndSubscriber) {
  event::EventBus bus(1024);
  event::AlarmBus alarms;
  ShardedMap cache;
  cache.SetBus(&bus);
  std::atomic<int64_t> simSeconds{0};
  cache.SetClock([&] { return util::Time{} + std::chrono::seconds(simSeconds.fetch_add(1)); });

  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool woken = false;
  auto q = bus.Subscribe("ws-hub", [&] {
    std::lock_guard lk(wakeMu);
    woken = true;
    wakeCv.notify_one();
  });

  std::vector<std::string> fieldNames;
  for (int f = 0; f < kFields; ++f) fieldNames.push_back("f" + std::to_string(f));

  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int d = 0; d < kDevicesPerWriter; ++d) {
        auto info = std::make_shared<FieldInfoMap>();
        for (auto& f : fieldNames) (*info)[f] = FieldInfo{"点" + f, "measure"};
        cache.SetDeviceMeta(DeviceId(w, d), DeviceMeta{"dev", "meter", "", info});
      }
      for (int t = 1; t <= kTicks; ++t) {
        for (int d = 0; d < kDevicesPerWriter; ++d) {
          ValueMap m;
          for (auto& f : fieldNames) m[f] = t;
          cache.SetDeviceScenario(DeviceId(w, d), "s" + std::to_string(t));
          cache.Set(DeviceId(w, d), std::move(m));
        }
        if (t % 10 == 0) {
          event::AlarmEvent a;
          a.DeviceID = DeviceId(w, 0);
          alarms.Push(a);
        }
      }
      if (w == 0) cache.RemoveDeviceMeta(DeviceId(0, 0));
      writersLeft.fetch_sub(1);
    });
  }

  // Reader: every device in a snapshot shows one whole tick, never a mix,
  // and what it sees of one device never goes back in time.
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<int> misordered{0};
  threads.emplace_back([&] {
    std::map<std::string, double> last;
    while (writersLeft.load() > 0) {
      for (auto& [id, dev] : cache.Snapshot()) {
        double v = 0;
        if (!Uniform(dev.Fields, &v)) ++torn;
        if (v < last[id]) ++backwards;
        last[id] = v;
        if (dev.FieldInfo && dev.FieldInfo->size() != kFields) ++torn;
      }
      auto one = cache.GetDevice(DeviceId(1, 1));
      double v = 0;
      if (one && !Uniform(*one, &v)) ++torn;
      auto recent = alarms.Recent(0);
      for (size_t i = 1; i < recent.size(); ++i) {
        if (recent[i].ID >= recent[i - 1].ID) ++misordered;
      }
    }
  });

  // Subscriber: consumes without ever blocking the publishers; every event
  // carries a whole tick and each device's events arrive in tick order.
  int eventsSeen = 0;
  int badEvents = 0;
  std::thread consumer([&] {
    std::map<std::string, double> last;
    std::vector<event::ChangeEventPtr> batch;
    while (true) {
      {
        std::unique_lock lk(wakeMu);
        wakeCv.wait(lk, [&] { return woken; });
        woken = false;
      }
      batch.clear();
      q->Drain(batch);
      for (auto& ev : batch) {
        ++eventsSeen;
        double v = 0;
        if (!Uniform(*ev->AllValues, &v) || ev->ChangedFields.size() != kFields) ++badEvents;
        for (auto& f : ev->ChangedFields) {
          if (f.Value != v || f.Prev != v - 1) ++badEvents;
        }
        if (v <= last[ev->DeviceID]) ++badEvents;
        last[ev->DeviceID] = v;
      }
      if (q->Done()) return;
    }
  });

  for (auto& t : threads) t.join();
  bus.Close();  // ends the consumer
  consumer.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(misordered.load(), 0);
  EXPECT_EQ(badEvents, 0);
  EXPECT_GT(eventsSeen, 0);

  auto snap = cache.Snapshot();
  ASSERT_EQ(snap.size(), size_t(kWriters * kDevicesPerWriter));
  for (auto& [id, dev] : snap) {
    double v = 0;
    ASSERT_TRUE(Uniform(dev.Fields, &v)) << id;
    EXPECT_EQ(v, kTicks) << id;
    EXPECT_EQ(dev.Scenario, id == DeviceId(0, 0) ? "" : "s" + std::to_string(kTicks)) << id;
  }
  const int64_t pushes = kWriters * (kTicks / 10);
  auto recent = alarms.Recent(0);
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front().ID, pushes);
  EXPECT_EQ(recent.size(), size_t(std::min<int64_t>(pushes, event::AlarmBus::kRingCapacity)));
}

// Readers sharing one set of field slots while a device writes whole ticks
// (every field the tick's number): each read is one tick, the ticks a
// reader sees never go back, and a version read again names the same
// values.
TEST(CacheConcurrency, SlotReadersSeeWholeTicks) {
  ShardedMap cache;
  const auto ref = cache.Ref("dev");
  std::vector<ShardedMap::FieldSlot> slots;
  slots.reserve(kFields);
  for (int f = 0; f < kFields; ++f) slots.emplace_back("f" + std::to_string(f));
  std::vector<const ShardedMap::FieldSlot*> view;
  for (const auto& s : slots) view.push_back(&s);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<double> out(kFields);
      double lastTick = 0;
      std::uint64_t lastVersion = 0;
      while (!done.load()) {
        const std::uint64_t v = cache.Read(ref, view, out);
        for (double x : out)
          if (x != out[0]) ++bad;
        if (out[0] < lastTick || v < lastVersion || (v == lastVersion && out[0] != lastTick)) ++bad;
        lastTick = out[0];
        lastVersion = v;
      }
    });
  }
  for (int t = 1; t <= 2000; ++t) {
    ValueMap m;
    // Fields in a changing order: slots hold places, not positions.
    for (int f = 0; f < kFields; ++f) m.Append("f" + std::to_string((f + t) % kFields), t);
    cache.Set(ref, std::make_shared<const ValueMap>(std::move(m)));
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<double> out(kFields);
  cache.Read(ref, view, out);
  EXPECT_EQ(out.front(), 2000);
}

}  // namespace
}  // namespace telvaro::cache

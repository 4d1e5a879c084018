#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/sharded_map.h"
#include "event/bus.h"

namespace telvaro::cache {
namespace {

using std::chrono::seconds;
using FieldSlot = ShardedMap::FieldSlot;

// A cache wired to a bus and a settable clock, with one subscriber.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache.SetBus(&bus);
    cache.SetClock([this] { return simNow.load(); });
    q = bus.Subscribe("test");
  }
  std::vector<event::ChangeEventPtr> Events() {
    std::vector<event::ChangeEventPtr> out;
    q->Drain(out);
    return out;
  }
  // field -> ChangedField of one event
  static std::map<std::string, event::ChangedField> ByField(const event::ChangeEvent& ev) {
    std::map<std::string, event::ChangedField> m;
    for (auto& f : ev.ChangedFields) m.emplace(f.Field, f);
    return m;
  }
  static DeviceMeta Meta(std::string name, FieldInfoMap info) {
    return DeviceMeta{std::move(name), "inverter", "", std::make_shared<const FieldInfoMap>(std::move(info))};
  }

  const util::Time t0 = util::Time{} + seconds(1'714'525'503);  // 2024-05-01
  std::atomic<util::Time> simNow{t0};
  event::EventBus bus{16};
  ShardedMap cache;
  std::shared_ptr<event::ChangeQueue> q;
};

TEST(ShardIndex, Fnv1aLowFourBits) {
  struct Case {
    std::string id;
    size_t shard;
  } cases[] = {
      {"", 5},         // offset basis 0x811C9DC5
      {"a", 12},       // 0xE40C292C
      {"foobar", 8},   // 0xBF9CF968
      {"dev-1", 6},
      {"dev-2", 3},
  };
  for (auto& c : cases) EXPECT_EQ(ShardedMap::ShardIndex(c.id), c.shard) << c.id;
}

TEST_F(CacheTest, FirstWriteReportsEveryFieldAndSharesTheMap) {
  cache.SetDeviceMeta("d1", Meta("逆变器1", {{"p", {"有功功率", "measure"}}, {"st", {"", "signal"}}}));
  cache.SetDeviceScenario("d1", "晴天满发");
  auto values = std::make_shared<const ValueMap>(ValueMap{{"p", 1500}, {"st", 0}, {"extra", 0}});
  cache.Set("d1", values);

  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  const auto& ev = *evs[0];
  EXPECT_EQ(ev.DeviceID, "d1");
  EXPECT_EQ(ev.DeviceName, "逆变器1");
  EXPECT_EQ(ev.DeviceType, "inverter");
  EXPECT_EQ(ev.Scenario, "晴天满发");
  EXPECT_EQ(ev.Timestamp, t0);
  EXPECT_EQ(ev.AllValues.get(), values.get());  // the tick's own map, not a copy
  auto f = ByField(ev);
  ASSERT_EQ(f.size(), 3u);  // zero-valued first writes count as changes too
  EXPECT_EQ(f["p"].Name, "有功功率");
  EXPECT_EQ(f["p"].Value, 1500);
  EXPECT_EQ(f["p"].Prev, 0);
  EXPECT_EQ(f["st"].Name, "");  // taken as stored, even when empty
  EXPECT_EQ(f["st"].Category, "signal");
  EXPECT_EQ(f["extra"].Name, "extra");  // no point for it: key and "measure"
  EXPECT_EQ(f["extra"].Category, "measure");

  auto pv = cache.GetPoint("d1", "p");
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->Value, 1500);
  EXPECT_EQ(pv->Prev, 0);
  EXPECT_EQ(pv->Updated, t0);
}

TEST_F(CacheTest, ChangeDetectionIsExact) {
  const double next = std::nextafter(1.0, 2.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cache.Set("d1", ValueMap{{"a", 1.0}, {"b", 5}, {"n", nan}});
  Events();

  simNow = t0 + seconds(1);
  cache.Set("d1", ValueMap{{"a", 1.0}, {"b", 5}});  // identical: nothing
  EXPECT_TRUE(Events().empty());

  simNow = t0 + seconds(2);
  cache.Set("d1", ValueMap{{"a", next}, {"b", 5}, {"n", nan}});
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  auto f = ByField(*evs[0]);
  ASSERT_EQ(f.size(), 2u);  // a moved by one ulp; NaN never equals itself
  EXPECT_EQ(f["a"].Prev, 1.0);
  EXPECT_EQ(f["a"].Value, next);
  EXPECT_TRUE(std::isnan(f["n"].Value));
  EXPECT_TRUE(std::isnan(f["n"].Prev));

  cache.Set("d1", ValueMap{{"n", nan}});
  EXPECT_EQ(Events().size(), 1u);
}

// A device no subscriber takes still has its values stored, but no event is
// built for it; once a filter names it, its next write publishes again, with
// the changes measured against what was stored meanwhile.
TEST_F(CacheTest, NoEventForADeviceNobodyTakes) {
  auto ref = cache.Ref("d2");
  bus.SetFilter("test", std::make_shared<const event::DeviceFilter>(event::DeviceFilter{"d1"}));
  cache.Set("d1", ValueMap{{"a", 1}});
  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"a", 1}}));
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->DeviceID, "d1");

  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"a", 2}}));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(cache.GetDevice("d2")->at("a"), 2);

  bus.SetFilter("test", std::make_shared<const event::DeviceFilter>(event::DeviceFilter{"d1", "d2"}));
  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"a", 2}, {"b", 7}}));
  evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  auto f = ByField(*evs[0]);
  ASSERT_EQ(f.size(), 1u);  // a was already 2
  EXPECT_EQ(f["b"].Value, 7);

  bus.SetFilter("test", std::make_shared<const event::DeviceFilter>());  // nothing
  cache.Set("d1", ValueMap{{"a", 9}});
  EXPECT_TRUE(Events().empty());
  bus.SetFilter("test", nullptr);  // everything
  cache.Set("d1", ValueMap{{"a", 10}});
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(CacheTest, OmittedFieldIsUntouched) {
  cache.Set("d1", ValueMap{{"a", 1}, {"b", 2}});
  simNow = t0 + seconds(5);
  cache.Set("d1", ValueMap{{"a", 3}, {"b", 4}});
  simNow = t0 + seconds(10);
  cache.Set("d1", ValueMap{{"a", 7}});

  auto b = cache.GetPoint("d1", "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Value, 4);
  EXPECT_EQ(b->Prev, 2);
  EXPECT_EQ(b->Updated, t0 + seconds(5));
  auto a = cache.GetPoint("d1", "a");
  EXPECT_EQ(a->Updated, t0 + seconds(10));
  EXPECT_EQ(a->Prev, 3);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2]->ChangedFields.size(), 1u);
  EXPECT_EQ(evs[2]->AllValues->size(), 1u);

  // Several fields at once: latest values, 0 for a field or device never stored.
  const std::string fa = "a", fb = "b", fz = "z";
  const std::string* fields[] = {&fb, &fz, &fa};
  double out[3] = {-1, -1, -1};
  cache.GetValues("d1", fields, out);
  EXPECT_THAT(out, ::testing::ElementsAre(4, 0, 7));
  cache.GetValues("nobody", fields, out);
  EXPECT_THAT(out, ::testing::ElementsAre(0, 0, 0));
}

TEST(CacheNoBus, StoresWithWallClockAndPublishesNothing) {
  ShardedMap cache;
  event::EventBus bus(8);
  auto q = bus.Subscribe("x");
  auto before = util::WallNow();
  cache.Set("d1", ValueMap{{"a", 1}});
  auto after = util::WallNow();
  auto pv = cache.GetPoint("d1", "a");
  ASSERT_TRUE(pv);
  EXPECT_GE(pv->Updated, before);
  EXPECT_LE(pv->Updated, after);

  cache.SetBus(&bus);
  cache.Set("d1", ValueMap{{"a", 1}});  // stored earlier: unchanged
  EXPECT_EQ(q->Size(), 0u);
  cache.Set("d1", ValueMap{{"a", 2}});
  EXPECT_EQ(q->Size(), 1u);
}

TEST_F(CacheTest, DeviceWithoutMetadata) {
  cache.Set("d9", ValueMap{{"x", 1}});
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->DeviceName, "");
  EXPECT_EQ(evs[0]->DeviceType, "");
  EXPECT_EQ(evs[0]->Scenario, "");
  EXPECT_EQ(evs[0]->ChangedFields[0].Name, "x");
  EXPECT_EQ(evs[0]->ChangedFields[0].Category, "measure");

  cache.SetDeviceScenario("d9", "阴天");  // creates a record with only Scenario
  auto meta = cache.GetDeviceMeta("d9");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Name, "");
  EXPECT_EQ(meta->Scenario, "阴天");
  EXPECT_EQ(meta->FieldInfo, nullptr);
  cache.Set("d9", ValueMap{{"x", 2}});
  evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Scenario, "阴天");
  EXPECT_EQ(evs[0]->ChangedFields[0].Name, "x");
}

TEST_F(CacheTest, GetDeviceReturnsPrivateCopy) {
  EXPECT_FALSE(cache.GetDevice("never").has_value());
  cache.Set("d1", ValueMap{{"a", 1}, {"b", 2}});
  auto v = cache.GetDevice("d1");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (ValueMap{{"a", 1}, {"b", 2}}));
  (*v)["a"] = 100;
  EXPECT_EQ(cache.GetDevice("d1")->at("a"), 1);
}

TEST_F(CacheTest, SnapshotAcrossStopsAndRestart) {
  EXPECT_TRUE(cache.Snapshot().empty());

  auto meta1 = Meta("逆变器1", {{"p", {"有功功率", "measure"}}});
  cache.SetDeviceMeta("d1", meta1);
  cache.SetDeviceScenario("d1", "晴天");
  cache.Set("d1", ValueMap{{"p", 10}, {"q", 1}});
  cache.SetDeviceMeta("meta-only", Meta("无值", {}));
  cache.Set("d2", ValueMap{{"v", 3}});

  auto snap = cache.Snapshot();
  ASSERT_EQ(snap.size(), 2u);  // a device with metadata only has no values
  const auto& s1 = snap.at("d1");
  EXPECT_EQ(s1.Name, "逆变器1");
  EXPECT_EQ(s1.Type, "inverter");
  EXPECT_EQ(s1.Scenario, "晴天");
  EXPECT_EQ(s1.Fields, (ValueMap{{"p", 10}, {"q", 1}}));
  auto stored = cache.GetDeviceMeta("d1");
  EXPECT_EQ(s1.FieldInfo.get(), stored->FieldInfo.get());  // shared, not copied
  EXPECT_EQ(snap.at("d2").Name, "");
  EXPECT_EQ(snap.at("d2").FieldInfo, nullptr);

  // Stop of all devices: metadata goes, values stay.
  cache.RemoveDeviceMeta("d1");
  snap = cache.Snapshot();
  EXPECT_EQ(snap.at("d1").Name, "");
  EXPECT_EQ(snap.at("d1").Scenario, "");
  EXPECT_EQ(snap.at("d1").FieldInfo, nullptr);
  EXPECT_EQ(snap.at("d1").Fields.at("p"), 10);
  EXPECT_EQ(cache.GetDevice("d1")->at("p"), 10);

  // Restart: the frozen values are the old values of the first tick.
  Events();
  cache.SetDeviceMeta("d1", meta1);
  cache.Set("d1", ValueMap{{"p", 10}, {"q", 2}});
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_EQ(evs[0]->ChangedFields.size(), 1u);
  EXPECT_EQ(evs[0]->ChangedFields[0].Field, "q");
  EXPECT_EQ(evs[0]->ChangedFields[0].Prev, 1);
  EXPECT_EQ(evs[0]->DeviceName, "逆变器1");
}

// A device's writes go through its entry, which follows every metadata
// change, and find their fields wherever the order of a write puts them.
TEST_F(CacheTest, WritesThroughARefFollowMetadataAndFieldOrder) {
  const auto ref = cache.Ref("d1");
  EXPECT_EQ(cache.Count().devices, 0u) << "an entry without values counts nowhere";
  EXPECT_TRUE(cache.Snapshot().empty());
  EXPECT_FALSE(cache.GetDevice("d1"));

  const auto names = [this] {
    auto evs = Events();
    EXPECT_EQ(evs.size(), 1u);
    std::map<std::string, std::string> out{{"@device", evs.at(0)->DeviceName}, {"@scenario", evs.at(0)->Scenario}};
    for (auto& f : evs.at(0)->ChangedFields) out[std::string(f.Field)] = f.Name;
    return out;
  };
  cache.SetDeviceMeta("d1", Meta("逆变器1", {{"a", {"甲", "measure"}}}));
  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"a", 1}, {"b", 2}, {"c", 3}}));
  auto n = names();
  EXPECT_EQ(n["@device"], "逆变器1");
  EXPECT_EQ(n["a"], "甲");
  EXPECT_EQ(n["b"], "b");

  cache.SetDeviceScenario("d1", "阴天");
  cache.SetDeviceMeta("d1", Meta("逆变器A", {{"a", {"甲2", "measure"}}, {"b", {"乙", "measure"}}}));
  cache.SetDeviceScenario("d1", "雨天");
  // Another order and a new field: every value lands on its own field.
  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"c", 30}, {"new", 4}, {"a", 10}, {"b", 20}}));
  n = names();
  EXPECT_EQ(n["@device"], "逆变器A");
  EXPECT_EQ(n["@scenario"], "雨天");
  EXPECT_EQ(n["a"], "甲2") << "names from the replaced field info";
  EXPECT_EQ(n["b"], "乙");
  EXPECT_EQ(n["new"], "new");
  for (const auto& [field, value, prev] : std::vector<std::tuple<std::string, double, double>>{
           {"a", 10, 1}, {"b", 20, 2}, {"c", 30, 3}, {"new", 4, 0}}) {
    auto pv = cache.GetPoint("d1", field);
    ASSERT_TRUE(pv) << field;
    EXPECT_EQ(pv->Value, value) << field;
    EXPECT_EQ(pv->Prev, prev) << field;
  }
  EXPECT_EQ(cache.Count().devices, 1u);
  EXPECT_EQ(cache.Count().points, 4u);

  cache.RemoveDeviceMeta("d1");
  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"a", 11}}));
  n = names();
  EXPECT_EQ(n["@device"], "");
  EXPECT_EQ(n["a"], "a");
}

// A reader's slots find their fields once the device writes them: a device
// that never ran reads 0, a field the next model lacks keeps its last
// value, one the next model adds is found when it first comes, and the
// slots keep their places whatever order later writes use. Every write
// moves the entry's version; reads do not.
TEST_F(CacheTest, FieldSlotsReadByIndexAcrossRestarts) {
  const auto ref = cache.Ref("d1");
  FieldSlot a("a"), b("b"), c("c"), missing("missing");
  const FieldSlot* slots[] = {&a, &b, &c, &missing};
  double out[4] = {-1, -1, -1, -1};
  const auto read = [&] {
    const std::uint64_t v = cache.Read(ref, slots, out);
    EXPECT_EQ(v, cache.Version(ref));
    return std::vector<double>(out, out + 4);
  };
  EXPECT_EQ(read(), (std::vector<double>{0, 0, 0, 0})) << "never ran";
  const std::uint64_t v0 = cache.Version(ref);

  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"x", 9}, {"b", 2}, {"a", 1}}));
  EXPECT_EQ(read(), (std::vector<double>{1, 2, 0, 0}));
  EXPECT_GT(cache.Version(ref), v0);
  const std::uint64_t v1 = cache.Version(ref);
  EXPECT_EQ(read(), (std::vector<double>{1, 2, 0, 0}));
  EXPECT_EQ(cache.Version(ref), v1) << "a read moves nothing";

  // Restarted with another model: "a" is gone, "c" comes, the order differs.
  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"c", 30}, {"b", 20}}));
  EXPECT_EQ(read(), (std::vector<double>{1, 20, 30, 0}));
  cache.Set(ref, std::make_shared<const ValueMap>(ValueMap{{"b", 21}, {"c", 31}, {"a", 11}}));
  EXPECT_EQ(read(), (std::vector<double>{11, 21, 31, 0}));
  // The same slots through a lookup by ID agree.
  EXPECT_EQ(cache.GetPoint("d1", "c")->Value, 31);
}

// The interruption flag of a device's live entry: set and cleared through
// a reference, read by reference or by ID, false for a device never seen.
TEST_F(CacheTest, InterruptionFlagLivesInTheEntry) {
  EXPECT_FALSE(cache.Interrupted("ghost"));
  const auto ref = cache.Ref("d1");
  EXPECT_FALSE(cache.Interrupted(ref));
  cache.SetInterrupted(ref, true);
  EXPECT_TRUE(cache.Interrupted(ref));
  EXPECT_TRUE(cache.Interrupted("d1"));
  EXPECT_FALSE(cache.Interrupted("d2"));
  EXPECT_EQ(cache.Count().devices, 0u) << "the flag alone does not make the device listed";
  cache.SetInterrupted(cache.Ref("d1"), false);
  EXPECT_FALSE(cache.Interrupted("d1"));
}

}  // namespace
}  // namespace telvaro::cache

// Configuration stores: insert rule, timestamps, refusals, cascades, orders.
#include <algorithm>
#include <functional>
#include <set>

#include "store/config_store.h"
#include "store/counter.h"
#include "store/fixture.h"
#include "store/forwarding.h"

namespace telvaro::store {
namespace {

using model::ChangeRule;
using model::DeviceInstance;
using model::Scenario;
using model::Schedule;
using model::Script;
using model::Station;
using testing::StoreTest;

using ConfigStoreTest = StoreTest;

DeviceInstance Device(const std::string& uuid, const std::string& model = "h3_model") {
  DeviceInstance d;
  d.UUID = uuid;
  d.Name = "dev " + uuid;
  d.VendorID = "h3_vendor";
  d.ModelID = model;
  return d;
}

Scenario CustomScenario(const std::string& id, const std::string& type = "meter") {
  return Scenario{id, "自定义 " + id, type, "{}", false};
}

TEST_F(ConfigStoreTest, InsertRuleFillsDefaultsAndWritesThemBack) {
  Station s;
  s.ID = "st1";
  s.Name = "only a name";
  ASSERT_TRUE(config().CreateStation(s).ok());
  EXPECT_DOUBLE_EQ(s.Latitude, 30.0);  // written back into the record
  auto got = config().GetStation("st1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_DOUBLE_EQ((*got)->Latitude, 30.0);
  EXPECT_DOUBLE_EQ((*got)->Longitude, 120.0);
  EXPECT_EQ((*got)->Season, "summer");
  EXPECT_EQ((*got)->Weather, "sunny");
  EXPECT_EQ((*got)->CloudEvent, "off");
  EXPECT_EQ((*got)->Timezone, "Asia/Shanghai");

  // Updates store zero values as handed.
  Station upd = **got;
  upd.Latitude = 0;
  ASSERT_TRUE(config().UpdateStation(upd).ok());
  EXPECT_DOUBLE_EQ((*config().GetStation("st1"))->Latitude, 0.0);

  DeviceInstance d = Device("d1");
  ASSERT_TRUE(config().CreateDevice(d).ok());
  EXPECT_EQ(d.Mode, "manual");
  EXPECT_EQ(d.Status, model::RunStatus::kStopped);
  auto dev = config().GetDevice("d1");
  EXPECT_EQ((*dev)->Mode, "manual");
  EXPECT_EQ((*dev)->Status, model::RunStatus::kStopped);
}

TEST_F(ConfigStoreTest, Timestamps) {
  Station s;
  s.ID = "ts";
  s.Name = "n";
  ASSERT_TRUE(config().CreateStation(s).ok());
  EXPECT_FALSE(util::IsZero(s.CreatedAt));
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  auto stored = *config().GetStation("ts");
  EXPECT_EQ(stored->CreatedAt, s.CreatedAt);  // nanoseconds survive the text form

  // An insert keeps timestamps already set.
  Station old;
  old.ID = "old";
  old.Name = "old";
  old.CreatedAt = *util::ParseTime("2024-05-01T09:05:03.042+08:00");
  old.UpdatedAt = old.CreatedAt;
  ASSERT_TRUE(config().CreateStation(old).ok());
  EXPECT_EQ((*config().GetStation("old"))->CreatedAt, old.CreatedAt);
  EXPECT_EQ(CountOf("SELECT count(*) FROM stations WHERE id = 'old' AND created_at = ?", {util::FormatDB(old.CreatedAt)}),
            1);

  // A full save refreshes updated_at; a record without created_at keeps the stored one.
  Station upd;
  upd.ID = "old";
  upd.Name = "renamed";
  ASSERT_TRUE(config().UpdateStation(upd).ok());
  auto after = *config().GetStation("old");
  EXPECT_EQ(after->Name, "renamed");
  EXPECT_EQ(after->CreatedAt, old.CreatedAt);
  EXPECT_GT(after->UpdatedAt, old.UpdatedAt);

  // A status-only update refreshes updated_at too.
  DeviceInstance d = Device("dt");
  d.UpdatedAt = old.UpdatedAt;
  d.CreatedAt = old.CreatedAt;
  ASSERT_TRUE(config().CreateDevice(d).ok());
  ASSERT_TRUE(config().UpdateDeviceStatus("dt", model::RunStatus::kRunning).ok());
  auto dev = *config().GetDevice("dt");
  EXPECT_EQ(dev->Status, model::RunStatus::kRunning);
  EXPECT_GT(dev->UpdatedAt, old.UpdatedAt);
  EXPECT_TRUE(config().UpdateDeviceStatus("nobody", model::RunStatus::kRunning).ok());
}

TEST_F(ConfigStoreTest, RefusalsAndNotFound) {
  // Shared references: a device naming a custom scenario, schedule, rule and station.
  Scenario used = CustomScenario("sc_used");
  ASSERT_TRUE(config().CreateScenario(used).ok());
  Scenario slot_only = CustomScenario("sc_slot");
  ASSERT_TRUE(config().CreateScenario(slot_only).ok());
  Schedule plan{"pl", "计划", "meter", {{"t1", "", "00:00", "24:00", "sc_slot"}, {"t2", "", "01:00", "02:00", "sc_used"}}};
  ASSERT_TRUE(config().CreateSchedule(plan).ok());
  ChangeRule rule{"cr_x", "规则", "meter", {}};
  ASSERT_TRUE(config().CreateChangeRule(rule).ok());
  DeviceInstance d = Device("dev_ref");
  d.Mode = "manual";  // still blocks its schedule
  d.ScenarioID = "sc_used";
  d.ScheduleID = "pl";
  d.ChangeRuleID = "cr_x";
  d.StationID = "station_default";
  ASSERT_TRUE(config().CreateDevice(d).ok());
  model::DeviceModelCustom nameless;

  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* message;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"builtin scenario", [this] { return config().DeleteScenario("meter_light"); }, "系统预置工况不允许删除"},
      {"scenario named by device and slot", [this] { return config().DeleteScenario("sc_used"); },
       "该工况被设备引用，请先解除引用再删除"},
      {"scenario named by slot", [this] { return config().DeleteScenario("sc_slot"); }, "该工况被运行计划引用，请先解除引用再删除"},
      {"schedule named by manual device", [this] { return config().DeleteSchedule("pl"); },
       "该运行计划被设备引用，请先解除引用再删除"},
      {"rule named by device", [this] { return config().DeleteChangeRule("cr_x"); }, "该变化阈值规则被设备引用，请先解除引用再删除"},
      {"station with device", [this] { return config().DeleteStation("station_default"); }, "站点下还有设备，请先删除或移出设备"},
      {"missing scenario", [this] { return config().DeleteScenario("nope"); }, "record not found"},
      {"missing schedule", [this] { return config().DeleteSchedule("nope"); }, "record not found"},
      {"missing rule", [this] { return config().DeleteChangeRule("nope"); }, "record not found"},
      {"missing device", [this] { return config().DeleteDevice("nope"); }, "record not found"},
      {"missing station", [this] { return config().DeleteStation("nope"); }, nullptr},
      {"missing script", [this] { return config().DeleteScript("nope"); }, nullptr},
      {"custom model without id", [&] { return config().SaveCustomModel(nameless); }, "型号ID不能为空"},
  };
  for (const auto& c : cases) {
    Status s = c.call();
    if (c.message) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.message) << c.name;
    } else {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    }
  }
  // Refused deletes changed nothing.
  EXPECT_EQ(CountOf("SELECT count(*) FROM scenarios"), 28);
  EXPECT_EQ(CountOf("SELECT count(*) FROM time_slots WHERE schedule_id = 'pl'"), 2);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_instances"), 1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM stations"), 1);

  // Once unreferenced, the deletes go through and take the children along.
  d.ScenarioID = d.ScheduleID = d.ChangeRuleID = d.StationID = "";
  ASSERT_TRUE(config().UpdateDevice(d).ok());
  EXPECT_TRUE(config().DeleteSchedule("pl").ok());
  EXPECT_EQ(CountOf("SELECT count(*) FROM time_slots WHERE schedule_id = 'pl'"), 0);
  EXPECT_TRUE(config().DeleteScenario("sc_used").ok());
  EXPECT_TRUE(config().DeleteScenario("sc_slot").ok());
  EXPECT_TRUE(config().DeleteChangeRule("cr_x").ok());
  EXPECT_TRUE(config().DeleteStation("station_default").ok());
}

TEST_F(ConfigStoreTest, DeleteDeviceRemovesItsMappingsPointsAndCounter) {
  DeviceInstance a = Device("dev_a"), b = Device("dev_b");
  ASSERT_TRUE(config().CreateDevice(a).ok());
  ASSERT_TRUE(config().CreateDevice(b).ok());
  for (const char* id : {"fw1", "fw2"}) {
    model::Forwarder f;
    f.ID = id;
    f.Name = id;
    f.ListenPort = id[2] == '1' ? 15020 : 15021;
    ASSERT_TRUE(forwarding().CreateForwarder(f).ok());
    ASSERT_TRUE(forwarding().AddDeviceAllPoints(id, "dev_a").ok());
    ASSERT_TRUE(forwarding().AddDeviceAllPoints(id, "dev_b").ok());
  }
  const std::vector<std::pair<std::string, double>> values = {
      {"daily_energy", 1}, {"total_energy", 2}, {"run_hours", 3}, {"last_day", 15}};
  ASSERT_TRUE(counters().SaveCounter({"dev_a", values, util::WallNow()}).ok());
  ASSERT_TRUE(counters().SaveCounter({"dev_b", values, util::WallNow()}).ok());
  ASSERT_EQ(CountOf("SELECT count(*) FROM forward_mappings"), 160);

  ASSERT_TRUE(config().DeleteDevice("dev_a").ok());
  EXPECT_EQ(CountOf("SELECT count(*) FROM forward_mappings"), 80);
  EXPECT_EQ(CountOf("SELECT count(*) FROM forward_mappings m JOIN device_points p ON p.point_id = m.point_id "
                    "WHERE p.device_uuid = 'dev_b'"),
            80);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_points WHERE device_uuid = 'dev_a'"), 0);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_points WHERE device_uuid = 'dev_b'"), 40);
  EXPECT_FALSE(counters().GetCounter("dev_a")->has_value());
  EXPECT_TRUE(counters().GetCounter("dev_b")->has_value());
  EXPECT_FALSE(config().GetDevice("dev_a")->has_value());
}

TEST_F(ConfigStoreTest, CreateDeviceWithUnknownModelStaysStored) {
  DeviceInstance d = Device("dev_x", "no_model");
  Status s = config().CreateDevice(d);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "型号不存在: no_model");
  EXPECT_TRUE(config().GetDevice("dev_x")->has_value());
}

TEST_F(ConfigStoreTest, ListOrders) {
  // Scenarios: device type, built-in first, then name.
  for (auto sc : {CustomScenario("z1", "inverter"), CustomScenario("a1", "inverter"), CustomScenario("m1", "meter")}) {
    sc.Name = sc.ID == "z1" ? "A 最先的名字" : sc.ID;
    ASSERT_TRUE(config().CreateScenario(sc).ok());
  }
  auto all = config().ListScenarios("");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 29u);
  std::vector<std::string> inverter;
  for (const auto& s : *all)
    if (s.DevType == "inverter") inverter.push_back(s.ID);
  ASSERT_EQ(inverter.size(), 10u);
  EXPECT_EQ(inverter[8], "z1");  // custom ones after the 8 built-in, by name
  EXPECT_EQ(inverter[9], "a1");
  EXPECT_EQ((*all)[0].DevType, "inverter");
  EXPECT_EQ(all->back().DevType, "weather");
  auto meters = config().ListScenarios("meter");
  ASSERT_EQ(meters->size(), 15u);
  EXPECT_EQ(meters->back().ID, "m1");

  // Devices and stations: newest first.
  for (int i = 0; i < 3; ++i) {
    DeviceInstance d = Device("ord" + std::to_string(i));
    d.CreatedAt = util::FromLocal(2024, 1, 1 + i, 0, 0, 0);
    ASSERT_TRUE(config().CreateDevice(d).ok());
  }
  auto devs = config().ListDevices();
  ASSERT_EQ(devs->size(), 3u);
  EXPECT_EQ((*devs)[0].UUID, "ord2");
  EXPECT_EQ((*devs)[2].UUID, "ord0");

  // Schedules: type, then name; restricted by type.
  Schedule s1{"x1", "b", "meter", {}}, s2{"x2", "a", "meter", {}};
  ASSERT_TRUE(config().CreateSchedule(s1).ok());
  ASSERT_TRUE(config().CreateSchedule(s2).ok());
  auto plans = config().ListSchedules("meter");
  ASSERT_EQ(plans->size(), 3u);
  EXPECT_EQ((*plans)[0].ID, "x2");
  EXPECT_EQ((*plans)[1].ID, "x1");
  EXPECT_EQ((*plans)[2].ID, "schedule_meter_factory");
  EXPECT_EQ((*plans)[2].Slots.size(), 5u);
  auto every = config().ListSchedules("");
  ASSERT_EQ(every->size(), 5u);
  EXPECT_EQ((*every)[0].DevType, "inverter");
  size_t slots = 0;
  for (const auto& p : *every) slots += p.Slots.size();
  EXPECT_EQ(slots, 11u);
  auto rules = config().ListChangeRules("weather");
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Items.size(), 4u);

  // Scripts: most recently changed first.
  Script a{"sa", "a", "", "[]", {}, {}}, b{"sb", "b", "", "[]", {}, {}};
  ASSERT_TRUE(config().SaveScript(a).ok());
  ASSERT_TRUE(config().SaveScript(b).ok());
  ASSERT_TRUE(config().SaveScript(a).ok());
  auto scripts = config().ListScripts();
  ASSERT_EQ(scripts->size(), 2u);
  EXPECT_EQ((*scripts)[0].ID, "sa");

  // Custom models: type, then name; saved by ID.
  model::DeviceModelCustom m1{"m_b", "v", "b", "meter", "y", "", {}, {}};
  model::DeviceModelCustom m2{"m_a", "v", "z", "inverter", "y", "", {}, {}};
  ASSERT_TRUE(config().SaveCustomModel(m1).ok());
  ASSERT_TRUE(config().SaveCustomModel(m2).ok());
  EXPECT_EQ(m1.Source, "custom");
  m1.YamlContent = "changed";
  ASSERT_TRUE(config().SaveCustomModel(m1).ok());
  auto models = config().ListCustomModels();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].ID, "m_a");
  EXPECT_EQ((*models)[1].YamlContent, "changed");
  ASSERT_TRUE(config().DeleteCustomModel("m_a").ok());
  EXPECT_EQ(config().ListCustomModels()->size(), 1u);
}

TEST_F(ConfigStoreTest, ScheduleAndRuleChildrenFollowTheirParent) {
  Schedule s{"p1", "计划", "meter", {{"k1", "", "00:00", "12:00", "meter_light"}, {"k2", "", "12:00", "24:00", "meter_full"}}};
  ASSERT_TRUE(config().CreateSchedule(s).ok());
  EXPECT_EQ(s.Slots[0].ScheduleID, "p1");
  auto got = *config().GetSchedule("p1");
  ASSERT_EQ(got->Slots.size(), 2u);

  // Update replaces the slots; an empty list leaves none.
  s.Slots = {{"k3", "", "00:00", "24:00", "meter_idle"}};
  ASSERT_TRUE(config().UpdateSchedule(s).ok());
  got = *config().GetSchedule("p1");
  ASSERT_EQ(got->Slots.size(), 1u);
  EXPECT_EQ(got->Slots[0].ID, "k3");
  s.Slots.clear();
  ASSERT_TRUE(config().UpdateSchedule(s).ok());
  EXPECT_TRUE((*config().GetSchedule("p1"))->Slots.empty());

  // A failing save rolls the slot deletion back.
  s.Slots = {{"k4", "", "00:00", "24:00", "meter_idle"}};
  ASSERT_TRUE(config().UpdateSchedule(s).ok());
  Sql("CREATE TRIGGER fail_slots BEFORE INSERT ON time_slots BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  s.Slots = {{"k5", "", "00:00", "24:00", "meter_idle"}};
  Status bad = config().UpdateSchedule(s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "blocked");
  got = *config().GetSchedule("p1");
  ASSERT_EQ(got->Slots.size(), 1u);
  EXPECT_EQ(got->Slots[0].ID, "k4");
  Sql("DROP TRIGGER fail_slots");

  // The declared cascade does not act: deleting the row alone leaves the slots.
  Sql("DELETE FROM schedules WHERE id = 'p1'");
  EXPECT_EQ(CountOf("SELECT count(*) FROM time_slots WHERE schedule_id = 'p1'"), 1);

  ChangeRule r{"r1", "规则", "meter", {{"i1", "", "u*", "abs", 0.5}}};
  ASSERT_TRUE(config().CreateChangeRule(r).ok());
  r.Items = {{"i2", "", "i*", "pct", 0.1}, {"i3", "", "p*", "abs", 1}};
  ASSERT_TRUE(config().UpdateChangeRule(r).ok());
  auto rule = *config().GetChangeRule("r1");
  ASSERT_EQ(rule->Items.size(), 2u);
  EXPECT_EQ(rule->Items[0].RuleID, "r1");
  ASSERT_TRUE(config().DeleteChangeRule("r1").ok());
  EXPECT_EQ(CountOf("SELECT count(*) FROM threshold_items WHERE rule_id = 'r1'"), 0);
  EXPECT_FALSE(config().GetChangeRule("r1")->has_value());
}

// The name filter matches parts of names literally: wildcards and a NUL
// are characters like any other (LIKE stops at a NUL, which once matched
// every device).
TEST_F(ConfigStoreTest, NameFilterMatchesTextLiterally) {
  const std::string nul("a\0b", 3);
  for (const auto& [uuid, name] : std::vector<std::pair<std::string, std::string>>{
           {"d1", "逆变器_1"}, {"d2", "逆变器%2"}, {"d3", nul}, {"d4", "电表"}}) {
    DeviceInstance d = Device(uuid);
    d.Name = name;
    ASSERT_TRUE(config().CreateDevice(d).ok());
  }
  const struct {
    std::string q;
    std::set<std::string> want;
  } cases[] = {
      {"逆变器", {"d1", "d2"}}, {"_", {"d1"}}, {"%", {"d2"}}, {std::string(1, '\0'), {"d3"}},
      {std::string("\0b", 2), {"d3"}}, {"表", {"d4"}}, {"无", {}},
  };
  for (const auto& c : cases) {
    ConfigStore::DeviceFilter f;
    f.NameContains = c.q;
    auto page = config().ListDevicesPage(f);
    ASSERT_TRUE(page.ok()) << page.error().message();
    std::set<std::string> got;
    for (const auto& d : page->Items) got.insert(d.UUID);
    EXPECT_EQ(got, c.want) << "q of " << c.q.size() << " bytes";
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size()));
  }
}

TEST(ScriptSteps, EncodeAndDecode) {
  EXPECT_EQ(*EncodeSteps({}), "[]");
  Script empty{"s", "n", "", "[]", {}, {}};
  EXPECT_TRUE(DecodeSteps(&empty)->empty());
  EXPECT_TRUE(DecodeSteps(nullptr)->empty());
  Script blank{"s", "n", "", "", {}, {}};
  EXPECT_TRUE(DecodeSteps(&blank)->empty());

  model::Step st;
  st.OffsetSeconds = 1.5;
  st.Type = "send_control";
  st.Payload = util::Json::parse(R"({"value":50000.0,"uuid":"u","field":"p","nested":{"b":1,"a":0.1}})");
  auto text = EncodeSteps({st});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"([{"offset_seconds":1.5,"type":"send_control","payload":{"field":"p","nested":{"a":0.1,"b":1},"uuid":"u","value":50000}}])");
  Script sc{"s", "n", "", *text, {}, {}};
  auto back = DecodeSteps(&sc);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Type, "send_control");
  EXPECT_DOUBLE_EQ((*back)[0].Payload["value"].get<double>(), 50000);

  for (const char* bad : {"{\"a\":1}", "[1,", "not json"}) {
    Script b{"s", "n", "", bad, {}, {}};
    EXPECT_FALSE(DecodeSteps(&b).ok()) << bad;
  }
}

}  // namespace
}  // namespace telvaro::store

namespace telvaro::store {
namespace {

// What the running devices read is held in memory, and every write path of
// the stores replaces it: edit, create (a copy is a create), delete, schedule
// writes and a bundle import. A change made behind the store's back is not
// seen until the plans are dropped, which shows the reads come from memory.
TEST_F(ConfigStoreTest, HeldPlansFollowEveryWritePath) {
  const auto params = [&](const std::string& id) -> std::string {
    auto s = config().ScenarioForTick(id);
    EXPECT_TRUE(s.ok()) << id;
    return s.ok() && *s ? (*s)->Params : "<none>";
  };
  const auto slotScenarios = [&](const std::string& id) {
    std::string out;
    auto s = config().TimeSlotsForTick(id);
    EXPECT_TRUE(s.ok()) << id;
    if (s.ok())
      for (const auto& slot : **s) out += slot.Begin + "=" + slot.ScenarioID + ";";
    return out;
  };

  Scenario sc = CustomScenario("c1");
  sc.Params = R"({"a":1})";
  ASSERT_TRUE(config().CreateScenario(sc).ok());
  EXPECT_EQ(params("c1"), R"({"a":1})");
  const auto first = *config().ScenarioForTick("c1");
  EXPECT_EQ(first, *config().ScenarioForTick("c1"));  // the same object while unchanged

  Sql(R"(UPDATE scenarios SET params = '{"a":9}' WHERE id = 'c1')");
  EXPECT_EQ(params("c1"), R"({"a":1})");  // held, not read again

  sc.Params = R"({"a":2})";
  ASSERT_TRUE(config().UpdateScenario(sc).ok());
  EXPECT_EQ(params("c1"), R"({"a":2})");

  EXPECT_EQ(params("c2"), "<none>");
  Scenario copy = CustomScenario("c2");
  copy.Params = sc.Params;
  ASSERT_TRUE(config().CreateScenario(copy).ok());
  EXPECT_EQ(params("c2"), R"({"a":2})");
  ASSERT_TRUE(config().DeleteScenario("c2").ok());
  EXPECT_EQ(params("c2"), "<none>");

  Schedule s{"p1", "计划", "meter", {{"k1", "", "00:00", "12:00", "c1"}}};
  EXPECT_EQ(slotScenarios("p1"), "");
  ASSERT_TRUE(config().CreateSchedule(s).ok());
  EXPECT_EQ(slotScenarios("p1"), "00:00=c1;");
  s.Slots = {{"k2", "", "12:00", "24:00", "c1"}, {"k3", "", "00:00", "12:00", "meter_idle"}};
  ASSERT_TRUE(config().UpdateSchedule(s).ok());
  EXPECT_EQ(slotScenarios("p1"), "00:00=meter_idle;12:00=c1;");
  ASSERT_TRUE(config().DeleteSchedule("p1").ok());
  EXPECT_EQ(slotScenarios("p1"), "");

  // An import replaces the tables wholesale.
  ASSERT_TRUE(config().CreateSchedule(s).ok());
  EXPECT_EQ(slotScenarios("p1"), "00:00=meter_idle;12:00=c1;");
  auto bundle = bundles().ExportBundle();
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  for (auto& b : bundle->Scenarios)
    if (b.ID == "c1") b.Params = R"({"a":3})";
  bundle->Schedules.erase(std::remove_if(bundle->Schedules.begin(), bundle->Schedules.end(),
                                         [](const Schedule& x) { return x.ID == "p1"; }),
                          bundle->Schedules.end());
  auto imported = bundles().ImportBundle(&*bundle);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(params("c1"), R"({"a":3})");
  EXPECT_EQ(slotScenarios("p1"), "");
}

}  // namespace
}  // namespace telvaro::store

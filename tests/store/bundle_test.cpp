// Configuration bundle: export/import round trips, refusals that leave the
// database untouched, large kinds written in one transaction, and a process
// killed in the middle of an import.
#include <signal.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "model/records_json.h"
#include "util/json.h"
#include "util/strings.h"
#include "store/bundle.h"
#include "store/config_store.h"
#include "store/fixture.h"
#include "store/forwarding.h"

namespace telvaro::store {
namespace {

using model::ConfigBundle;
using testing::StoreTest;
using util::Json;

// ---- SQLite hooks on every connection opened by this test binary ----
//
// g_commits counts committed transactions (autocommit statements included).
// When g_stop_after is positive, the process stops itself (SIGSTOP) at that
// many rows inserted into device_points, so that a parent can kill it in the
// middle of a transaction.
std::atomic<int> g_commits{0};
std::atomic<int> g_stop_after{0};
std::atomic<int> g_point_inserts{0};
// When positive, connections opened from now on carry at most this many
// bound values per statement (SQLite's compiled-in default; some builds
// allow far more).
std::atomic<int> g_var_limit{0};

int CommitHook(void*) {
  ++g_commits;
  return 0;  // let it commit
}

void UpdateHook(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op != SQLITE_INSERT || std::string_view(table) != "device_points") return;
  const int stop = g_stop_after.load();
  if (stop > 0 && ++g_point_inserts == stop) ::raise(SIGSTOP);
}

int InstallHooks(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  sqlite3_commit_hook(db, CommitHook, nullptr);
  sqlite3_update_hook(db, UpdateHook, nullptr);
  if (const int lim = g_var_limit.load(); lim > 0) sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, lim);
  return SQLITE_OK;
}

const bool g_hooks_installed = [] {
  return sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallHooks)) == SQLITE_OK;
}();

// ---- helpers ----

// "" when the dumps are equal, else the first line where they part.
std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  if (i == want.size() && i == got.size()) return "";
  auto line = [i](const std::string& s) {
    const size_t b = s.rfind('\n', i == 0 ? 0 : i - 1);
    const size_t from = b == std::string::npos ? 0 : b + 1;
    return s.substr(from, s.find('\n', from) - from);
  };
  return "want: " + line(want) + "\n got: " + line(got);
}

// The bundle as JSON with exported_at and point row numbers removed and every
// list (and each schedule's slots, each rule's items) in a canonical order.
Json Canonical(const ConfigBundle& b) {
  Json j = model::ToJson(b);
  j.erase("exported_at");
  for (auto& p : j["device_points"]) p.erase("id");
  for (auto& s : j["schedules"]) std::sort(s["slots"].begin(), s["slots"].end());
  for (auto& r : j["change_rules"]) std::sort(r["items"].begin(), r["items"].end());
  for (auto& [key, v] : j.items())
    if (v.is_array()) std::sort(v.begin(), v.end());
  return j;
}

// Appends `devices` devices of `per` points each (no references).
void AddBulk(ConfigBundle& b, int devices, int per) {
  for (int d = 0; d < devices; ++d) {
    model::DeviceInstance dev;
    dev.UUID = util::Sprintf("bulk-%05d", d);
    dev.Name = "批量设备" + std::to_string(d);
    dev.VendorID = "h3_vendor";
    dev.ModelID = "h3_model";
    b.Devices.push_back(dev);
    for (int i = 0; i < per; ++i) {
      model::DevicePoint p;
      p.DeviceUUID = dev.UUID;
      p.PointField = util::Sprintf("f%d", i);
      p.PointID = util::Sprintf("bulk-%05d-%03d", d, i);
      p.PointName = "点" + std::to_string(i);
      p.Category = "measure";
      b.DevicePoints.push_back(p);
    }
  }
}

// A configuration touching every kind: custom station, scenario, schedule
// with slots, change rule with items, custom model, two devices (one running,
// one without references), their generated points, a running forwarder and
// three mappings, one disabled.
class BundleTest : public StoreTest {
 protected:
  // Every row of every table as text, rows sorted, tables by name: two dumps
  // are equal exactly when the stored data is.
  std::string Dump() {
    auto lease = db()->Borrow();
    SQLite::Database& conn = lease->db();
    std::vector<std::string> tables;
    {
      SQLite::Statement q(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
    }
    std::string out;
    for (const auto& t : tables) {
      SQLite::Statement q(conn, "SELECT * FROM \"" + t + "\"");
      std::vector<std::string> rows;
      while (q.executeStep()) {
        std::string row;
        for (int i = 0; i < q.getColumnCount(); ++i) {
          auto col = q.getColumn(i);
          row += col.isNull() ? "NULL" : col.getString();
          row += '|';
        }
        rows.push_back(std::move(row));
      }
      std::sort(rows.begin(), rows.end());
      out += "== " + t + "\n";
      for (const auto& r : rows) out += r + "\n";
    }
    return out;
  }

  std::string IntegrityCheck() {
    auto lease = db()->Borrow();
    SQLite::Statement q(lease->db(), "PRAGMA integrity_check");
    std::string out;
    while (q.executeStep()) out += q.getColumn(0).getString();
    return out;
  }

  ConfigBundle MustExport() {
    auto b = bundles().ExportBundle();
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? *b : ConfigBundle{};
  }

  std::string Import(const ConfigBundle& b) {
    auto r = bundles().ImportBundle(&b);
    return r.ok() ? "" : r.error().message();
  }

  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(g_hooks_installed);
    g_stop_after = 0;
    g_var_limit = 0;

    model::Station st;
    st.ID = "st1";
    st.Name = "二号站";
    st.Latitude = 31.5;
    st.Longitude = 121.25;
    st.Season = "winter";
    ASSERT_TRUE(config().CreateStation(st).ok());

    model::Scenario sc;
    sc.ID = "sc1";
    sc.Name = "满发";
    sc.DevType = "meter";
    sc.Params = R"({"p":1})";
    ASSERT_TRUE(config().CreateScenario(sc).ok());

    model::Schedule sch;
    sch.ID = "sch1";
    sch.Name = "日计划";
    sch.DevType = "meter";
    sch.Slots = {{"slot1", "", "00:00", "12:00", "sc1"}, {"slot2", "", "12:00", "24:00", "sc1"}};
    ASSERT_TRUE(config().CreateSchedule(sch).ok());

    model::ChangeRule rule;
    rule.ID = "rule1";
    rule.Name = "阈值";
    rule.DevType = "meter";
    rule.Items = {{"item1", "", "f1", "abs", 0.5}, {"item2", "", "f2", "pct", 2}};
    ASSERT_TRUE(config().CreateChangeRule(rule).ok());

    model::DeviceModelCustom cm;
    cm.ID = "custom1";
    cm.VendorID = "v";
    cm.Name = "自定义";
    cm.Type = "meter";
    cm.YamlContent = "model_id: custom1\n";
    ASSERT_TRUE(config().SaveCustomModel(cm).ok());

    model::DeviceInstance d;
    d.UUID = "dev1";
    d.Name = "电表1";
    d.VendorID = "h3_vendor";
    d.ModelID = "h3_model";
    d.ScenarioID = "sc1";
    d.ScheduleID = "sch1";
    d.ChangeRuleID = "rule1";
    d.StationID = "st1";
    ASSERT_TRUE(config().CreateDevice(d).ok());
    ASSERT_TRUE(config().UpdateDeviceStatus("dev1", model::RunStatus::kRunning).ok());
    model::DeviceInstance d2;
    d2.UUID = "dev2";
    d2.Name = "电表2";
    d2.VendorID = "h3_vendor";
    d2.ModelID = "h3_model";
    ASSERT_TRUE(config().CreateDevice(d2).ok());

    model::Forwarder f;
    f.ID = "fw1";
    f.Name = "转发1";
    f.ListenPort = 15021;
    f.DefaultSlaveAddr = 7;
    f.Params.Iec104.K = 20;
    f.Params.Iec104.Cyclic = 30;
    ASSERT_TRUE(forwarding().CreateForwarder(f).ok());
    ASSERT_TRUE(forwarding().UpdateForwarderStatus("fw1", model::RunStatus::kRunning).ok());

    auto pts = Select<model::DevicePoint>(*db()->Borrow(), "WHERE device_uuid = 'dev1' ORDER BY id LIMIT 3");
    ASSERT_EQ(pts.size(), 3u);
    auto ms = forwarding().AddMappings("fw1", {pts[0].PointID, pts[1].PointID, pts[2].PointID});
    ASSERT_TRUE(ms.ok() && ms->size() == 3u);
    ASSERT_TRUE(forwarding().UpdateMappingEnabled((*ms)[1].ID, false).ok());
    ASSERT_TRUE(forwarding().UpdateMappingIec((*ms)[2].ID, 15, 3, 1.5).ok());
  }
  void TearDown() override {
    g_var_limit = 0;
    StoreTest::TearDown();
  }
};

TEST_F(BundleTest, ExportCarriesEveryKindInItsOrder) {
  ConfigBundle b = MustExport();
  EXPECT_EQ(b.Version, 1);
  EXPECT_FALSE(util::IsZero(b.ExportedAt));
  EXPECT_EQ(b.Stations.size(), 2u);  // the built-in one and st1
  EXPECT_EQ(static_cast<int64_t>(b.Schedules.size()), CountOf("SELECT count(*) FROM schedules"));
  EXPECT_EQ(static_cast<int64_t>(b.ChangeRules.size()), CountOf("SELECT count(*) FROM change_rules"));
  EXPECT_EQ(static_cast<int64_t>(b.Scenarios.size()), CountOf("SELECT count(*) FROM scenarios"));
  ASSERT_EQ(b.DeviceModelCustoms.size(), 1u);
  ASSERT_EQ(b.Devices.size(), 2u);
  EXPECT_EQ(b.Devices[0].UUID, "dev2");  // newest first
  EXPECT_EQ(b.Devices[1].Status, model::RunStatus::kRunning);
  EXPECT_EQ(b.DevicePoints.size(), 80u);
  ASSERT_EQ(b.Forwarders.size(), 1u);
  EXPECT_EQ(b.Forwarders[0].Status, model::RunStatus::kRunning);
  ASSERT_EQ(b.ForwardMappings.size(), 3u);
  EXPECT_LT(b.ForwardMappings[0].TargetAddr, b.ForwardMappings[2].TargetAddr);
  for (const auto& s : b.Schedules) {
    if (s.ID == "sch1") {
      EXPECT_EQ(s.Slots.size(), 2u);
    }
  }
  for (const auto& r : b.ChangeRules) {
    if (r.ID == "rule1") {
      EXPECT_EQ(r.Items.size(), 2u);
    }
  }
}

TEST_F(BundleTest, ImportIntoAFreshDatabaseReproducesEveryRow) {
  ConfigBundle a = MustExport();

  // A second, freshly seeded database.
  CloseDb();
  ASSERT_TRUE(Reopen(dir_ + "/other/sim.db").ok());
  auto r = bundles().ImportBundle(&a);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->RequireRestart);
  EXPECT_EQ(r->Stations, 2);
  EXPECT_EQ(r->Devices, 2);
  EXPECT_EQ(r->DevicePoints, 80);
  EXPECT_EQ(r->Forwarders, 1);
  EXPECT_EQ(r->ForwardMappings, 3);
  EXPECT_EQ(r->Schedules, static_cast<int64_t>(a.Schedules.size()));
  EXPECT_EQ(r->ChangeRules, static_cast<int64_t>(a.ChangeRules.size()));
  EXPECT_EQ(r->Scenarios, static_cast<int64_t>(a.Scenarios.size()));
  EXPECT_EQ(r->DeviceModelCustoms, 1);

  ConfigBundle b = MustExport();
  // Everything is stored as stopped; all else, timestamps and the disabled
  // mapping included, comes back as exported.
  for (auto& d : a.Devices) d.Status = model::RunStatus::kStopped;
  for (auto& f : a.Forwarders) f.Status = model::RunStatus::kStopped;
  EXPECT_EQ(Canonical(a).dump(1), Canonical(b).dump(1));
  int disabled = 0;
  for (const auto& m : b.ForwardMappings) disabled += m.Enabled ? 0 : 1;
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(b.Forwarders[0].Params.Iec104.K, 20);
  EXPECT_EQ(b.Forwarders[0].Params.Iec104.Cyclic, 30);
  int withType = 0;
  for (const auto& m : b.ForwardMappings) withType += m.Iec104.AsduType == 15 && m.Iec104.Group == 3 && m.Iec104.Deadband == 1.5;
  EXPECT_EQ(withType, 1);
}

TEST_F(BundleTest, ReimportRenumbersPointsKeepsCountersAndScripts) {
  Sql("INSERT INTO device_counter_values (device_uuid, key, value, updated_at) VALUES (?, ?, ?, ?)",
      {std::string("dev1"), std::string("total_energy"), 12.5, std::string("2024-05-01 09:05:03")});
  model::Script sc;
  sc.ID = "script1";
  sc.Name = "剧本";
  sc.StepsJSON = "[]";
  ASSERT_TRUE(config().SaveScript(sc).ok());
  const int64_t max_before = CountOf("SELECT max(id) FROM device_points");

  ConfigBundle a = MustExport();
  ASSERT_EQ(Import(a), "");
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_points"), 80);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_points WHERE id <= ?", {max_before}), 0);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_counter_values WHERE device_uuid = 'dev1'"), 1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM scripts WHERE id = 'script1'"), 1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_instances WHERE status = 'running'"), 0);
  EXPECT_EQ(CountOf("SELECT count(*) FROM forwarders WHERE status = 'running'"), 0);
  // The slots still belong to their schedule.
  EXPECT_EQ(CountOf("SELECT count(*) FROM time_slots WHERE schedule_id = 'sch1'"), 2);
  EXPECT_EQ(CountOf("SELECT count(*) FROM threshold_items WHERE rule_id = 'rule1'"), 2);
}

TEST_F(BundleTest, MissingValuesTakeTheirDefaults) {
  ConfigBundle b;
  b.Version = 1;
  model::Station st;
  st.ID = "only";
  st.Name = "站";
  b.Stations.push_back(st);
  model::Forwarder f;
  f.ID = "fw9";
  f.Name = "f";
  f.ListenPort = 15099;
  f.Status = model::RunStatus::kRunning;
  f.Interrupted = true;
  b.Forwarders.push_back(f);
  AddBulk(b, 1, 1);
  b.Devices[0].Status = model::RunStatus::kRunning;
  model::ForwardMapping m;
  m.ForwarderID = "fw9";
  m.PointID = b.DevicePoints[0].PointID;
  m.TargetAddr = 4;
  m.Enabled = true;
  b.ForwardMappings.push_back(m);
  ASSERT_EQ(Import(b), "");

  ConfigBundle out = MustExport();
  ASSERT_EQ(out.Stations.size(), 1u);
  EXPECT_EQ(out.Stations[0].Latitude, 30.0);
  EXPECT_EQ(out.Stations[0].Season, "summer");
  EXPECT_FALSE(util::IsZero(out.Stations[0].CreatedAt));
  ASSERT_EQ(out.Forwarders.size(), 1u);
  EXPECT_EQ(out.Forwarders[0].DefaultSlaveAddr, 1);
  EXPECT_EQ(out.Forwarders[0].Protocol, "modbus_tcp");
  EXPECT_EQ(out.Forwarders[0].Status, model::RunStatus::kStopped);
  // A bundle written before the IEC 104 parameters existed gets their defaults.
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.K, 12);
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.W, 8);
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.T0, 30);
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.T1, 15);
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.T2, 10);
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.T3, 20);
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.Cyclic, 0);
  EXPECT_EQ(out.Forwarders[0].Params.Iec104.Deadband, 0.5);
  // A bundle from before gateways: a single slave, no faults, no units.
  EXPECT_EQ(out.Forwarders[0].Params.Modbus.UnitMode, "single");
  EXPECT_EQ(out.Forwarders[0].Params.Modbus.RtuBaud, 9600);
  EXPECT_FALSE(out.Forwarders[0].Params.Modbus.UnboundNoAnswer);
  EXPECT_EQ(out.Forwarders[0].Params.LinkFaults, "");
  EXPECT_EQ(out.Devices[0].SetpointWatchdog, 0);
  EXPECT_EQ(out.Devices[0].Status, model::RunStatus::kStopped);
  EXPECT_EQ(out.Devices[0].Mode, "manual");
  ASSERT_EQ(out.ForwardMappings.size(), 1u);
  EXPECT_EQ(out.ForwardMappings[0].ID.size(), 36u);  // a fresh UUID
  EXPECT_TRUE(out.ForwardMappings[0].Enabled);
  EXPECT_EQ(out.ForwardMappings[0].Iec104.AsduType, 0);
  EXPECT_EQ(out.ForwardMappings[0].Iec104.Group, 0);
  EXPECT_EQ(out.ForwardMappings[0].Unit, 0);
  EXPECT_TRUE(out.Scenarios.empty());
}

TEST_F(BundleTest, RefusedBundlesLeaveTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    std::function<void(ConfigBundle&)> edit;
    std::string want;
  };
  const ConfigBundle base = MustExport();
  const std::string pt0 = base.DevicePoints[0].PointID;
  const std::vector<Case> cases = {
      {"version", [](ConfigBundle& b) { b.Version = 2; }, "不支持的配置包版本: 2（当前支持 1）"},
      {"empty uuid", [](ConfigBundle& b) { b.Devices[0].UUID = ""; }, "配置包校验失败: 存在 uuid 为空的设备"},
      {"device scenario", [](ConfigBundle& b) { b.Devices[1].ScenarioID = "gone"; },
       "配置包校验失败: 设备 dev1 引用了不存在的工况 gone"},
      {"device schedule", [](ConfigBundle& b) { b.Devices[1].ScheduleID = "gone"; },
       "配置包校验失败: 设备 dev1 引用了不存在的运行计划 gone"},
      {"device rule", [](ConfigBundle& b) { b.Devices[1].ChangeRuleID = "gone"; },
       "配置包校验失败: 设备 dev1 引用了不存在的阈值规则 gone"},
      {"device station", [](ConfigBundle& b) { b.Devices[1].StationID = "gone"; },
       "配置包校验失败: 设备 dev1 引用了不存在的站点 gone"},
      {"empty slot scenario",
       [](ConfigBundle& b) {
         for (auto& s : b.Schedules)
           if (s.ID == "sch1") s.Slots[0].ScenarioID = "";
       },
       "配置包校验失败: 计划 sch1 的时段引用了不存在的工况 "},
      {"empty point id", [](ConfigBundle& b) { b.DevicePoints[3].PointID = ""; },
       "配置包校验失败: 存在 point_id 为空的点位"},
      {"point device", [](ConfigBundle& b) { b.DevicePoints[0].DeviceUUID = "ghost"; },
       "配置包校验失败: 点位 " + pt0 + " 引用了不存在的设备 ghost"},
      {"duplicate point", [](ConfigBundle& b) { b.DevicePoints[5].PointID = b.DevicePoints[0].PointID; },
       "配置包校验失败: point_id 重复: " + pt0},
      {"mapping forwarder", [](ConfigBundle& b) { b.ForwardMappings[0].ForwarderID = "fwX"; },
       "配置包校验失败: 映射引用了不存在的转发器 fwX"},
      {"mapping point", [](ConfigBundle& b) { b.ForwardMappings[2].PointID = "pX"; },
       "配置包校验失败: 映射引用了不存在的点位 pX"},
      {"two stations one id", [](ConfigBundle& b) { b.Stations.push_back(b.Stations[0]); },
       "写站点失败: UNIQUE constraint failed: stations.id"},
      {"two forwarders one port",
       [](ConfigBundle& b) {
         model::Forwarder f = b.Forwarders[0];
         f.ID = "fw2";
         b.Forwarders.push_back(f);
       },
       "写转发器失败: UNIQUE constraint failed: forwarders.listen_port"},
      // Fails at the very last insert: the wipe and every earlier kind are undone.
      {"two mappings one id", [](ConfigBundle& b) { b.ForwardMappings[1].ID = b.ForwardMappings[0].ID; },
       "写转发映射失败: UNIQUE constraint failed: forward_mappings.id"},
  };
  const std::string before = Dump();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConfigBundle b = base;
    tc.edit(b);
    EXPECT_EQ(Import(b), tc.want);
    EXPECT_EQ(FirstDifference(before, Dump()), "");
  }
  EXPECT_EQ(Import(base), "");  // the untouched base goes in
  auto null_bundle = bundles().ImportBundle(nullptr);
  ASSERT_FALSE(null_bundle.ok());
  EXPECT_EQ(null_bundle.error().message(), "配置包为空");
}

// A bundle's records pass the rules of the routes that write them, each
// named in the message; nothing is written when one does not.
TEST_F(BundleTest, RecordsBreakingTheRoutesRulesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ConfigBundle&)> edit;
    std::string want;
  };
  const ConfigBundle base = MustExport();
  const std::string m0 = base.ForwardMappings[0].ID;
  auto fw = [](ConfigBundle& b) -> model::Forwarder& { return b.Forwarders[0]; };
  auto dev = [](ConfigBundle& b) -> model::DeviceInstance& {
    return b.Devices[0].UUID == "dev1" ? b.Devices[0] : b.Devices[1];
  };
  const std::string kFw = "配置包校验失败: 转发器 转发1: ";
  const std::vector<Case> cases = {
      {"t3 INT64_MAX", [&](ConfigBundle& b) { fw(b).Params.Iec104.T3 = INT64_MAX; },
       kFw + "超时参数 t0-t3 必须在 1-255 秒之间"},
      {"t1 huge", [&](ConfigBundle& b) { fw(b).Params.Iec104.T1 = 1'000'000; },
       kFw + "超时参数 t0-t3 必须在 1-255 秒之间"},
      {"k 2^32", [&](ConfigBundle& b) { fw(b).Params.Iec104.K = int64_t{1} << 32; }, kFw + "k、w 必须在 1-32767 之间"},
      {"port 70000", [&](ConfigBundle& b) { fw(b).ListenPort = 70000; }, kFw + "监听端口无效(允许 502 或 1024-65535)"},
      {"unit mode", [&](ConfigBundle& b) { fw(b).Params.Modbus.UnitMode = "bogus"; },
       kFw + "单元模式无效，支持 single / per_device"},
      {"baud 1", [&](ConfigBundle& b) { fw(b).Params.Modbus.RtuBaud = 1; }, kFw + "波特率必须在 1200-115200 之间"},
      {"mapping on -5", [&](ConfigBundle& b) { b.ForwardMappings[0].TargetAddr = -5; },
       "配置包校验失败: 转发器 转发1 的映射 " + m0 + ": 寄存器地址必须在 0-65535 之间"},
      {"two mappings on one register",
       [&](ConfigBundle& b) {
         for (auto& m : b.ForwardMappings) m.TargetAddr = 100;
       },
       "配置包校验失败: 转发器 转发1 的映射 " + base.ForwardMappings[1].ID + ": 地址 100 与其他映射重叠"},
      {"mapping group", [&](ConfigBundle& b) { b.ForwardMappings[0].Iec104.Group = 17; },
       "配置包校验失败: 转发器 转发1 的映射 " + m0 + ": 召唤组必须在 0-16 之间"},
      {"device mode", [&](ConfigBundle& b) { dev(b).Mode = "bogus"; },
       "配置包校验失败: 设备 dev1: 模式必须为 manual 或 schedule"},
      {"device without name", [&](ConfigBundle& b) { dev(b).Name = ""; },
       "配置包校验失败: 设备 dev1: 名称/型号不能为空"},
      {"unknown model", [&](ConfigBundle& b) { dev(b).ModelID = "no_such_model"; },
       "配置包校验失败: 设备 dev1 引用了不存在的型号 no_such_model"},
      {"device without points",
       [&](ConfigBundle& b) {
         std::erase_if(b.DevicePoints, [](const model::DevicePoint& p) { return p.DeviceUUID == "dev2"; });
       },
       "配置包校验失败: 设备 dev2 没有点位"},
  };
  const std::string before = Dump();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConfigBundle b = base;
    tc.edit(b);
    EXPECT_EQ(Import(b), tc.want);
    EXPECT_EQ(FirstDifference(before, Dump()), "");
  }
  // A device of a model the bundle carries as a custom table is no stranger.
  ConfigBundle custom = base;
  dev(custom).ModelID = "custom1";
  EXPECT_EQ(Import(custom), "");
}

// What the database takes through its writes always exports into a bundle
// that imports back: a device naming a missing record is refused when
// written, not when its export is imported.
TEST_F(BundleTest, WritesKeepTheExportImportable) {
  model::DeviceInstance d;
  d.UUID = "dev3";
  d.Name = "电表3";
  d.VendorID = "h3_vendor";
  d.ModelID = "h3_model";
  struct Case {
    const char* name;
    std::function<void(model::DeviceInstance&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"station", [](model::DeviceInstance& x) { x.StationID = "gone"; }, "站点不存在: gone"},
      {"scenario", [](model::DeviceInstance& x) { x.ScenarioID = "gone"; }, "工况不存在: gone"},
      {"schedule", [](model::DeviceInstance& x) { x.ScheduleID = "gone"; }, "运行计划不存在: gone"},
      {"rule", [](model::DeviceInstance& x) { x.ChangeRuleID = "gone"; }, "变化阈值规则不存在: gone"},
      {"mode", [](model::DeviceInstance& x) { x.Mode = "bogus"; }, "模式必须为 manual 或 schedule"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::DeviceInstance bad = d;
    tc.edit(bad);
    Status created = config().CreateDevice(bad);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(), tc.want);
    std::vector<model::DeviceInstance> bulk{bad};
    Status many = config().CreateDevices(bulk);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().message(), tc.want);
    model::DeviceInstance stored = **config().GetDevice("dev2");
    tc.edit(stored);
    Status updated = config().UpdateDevice(stored);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().message(), tc.want);
  }
  EXPECT_FALSE(config().GetDevice("dev3")->has_value());
  ConfigBundle b = MustExport();
  EXPECT_EQ(Import(b), "");
}

// A large plant (9,000 devices with their points, a part of them bound)
// exports to more than the old 64 MiB and imports back.
TEST_F(BundleTest, ALargeExportImportsBack) {
  std::vector<model::DeviceInstance> devices;
  for (int i = 0; i < 9000; ++i) {
    model::DeviceInstance d;
    d.UUID = util::Sprintf("big-%05d", i);
    d.Name = "大电站电表" + std::to_string(i);
    d.VendorID = "h3_vendor";
    d.ModelID = "h3_model";
    d.StationID = "st1";
    d.ScenarioID = "sc1";
    devices.push_back(std::move(d));
  }
  ASSERT_TRUE(config().CreateDevices(devices).ok());
  model::Forwarder f;
  f.ID = "iec";
  f.Name = "调度";
  f.Protocol = "iec104";
  f.ListenPort = 2404;
  ASSERT_TRUE(forwarding().CreateForwarder(f).ok());
  std::vector<std::string> bind;
  for (const auto& p : Select<model::DevicePoint>(*db()->Borrow(), "WHERE point_field IN ('f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7')"))
    bind.push_back(p.PointID);
  ASSERT_TRUE(forwarding().AddMappings("iec", bind).ok());

  const ConfigBundle out = MustExport();
  const std::string text = model::ToJson(out).dump();
  EXPECT_GT(text.size(), std::size_t{64} << 20);
  ASSERT_LE(text.size(), kMaxBundleBytes);
  auto parsed = util::Parse(text);
  ASSERT_TRUE(parsed.ok());
  ConfigBundle in;
  ASSERT_TRUE(model::BundleFromJson(std::move(*parsed), in).ok());
  ASSERT_EQ(Import(in), "");
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_instances"), 9002);
  EXPECT_EQ(CountOf("SELECT count(*) FROM forward_mappings"), static_cast<int64_t>(bind.size()) + 3);
}

TEST_F(BundleTest, DeviceWithoutScenarioPasses) {
  ConfigBundle b = MustExport();
  for (auto& d : b.Devices) d.ScenarioID = "";
  EXPECT_EQ(Import(b), "");
}

TEST_F(BundleTest, TwentyThousandPointsGoInOneTransaction) {
  ConfigBundle b = MustExport();
  AddBulk(b, 500, 40);  // 20,000 points on top of the 80
  // Reopen with SQLite's default bind limit: 20,000 points need more bound
  // values than one statement may carry, so the kind is split.
  CloseDb();
  g_var_limit = 32766;
  ASSERT_TRUE(Reopen(path_).ok());
  {
    auto lease = db()->Borrow();
    ASSERT_GT(20000 * 7, lease->MaxVariables());
  }
  g_commits = 0;
  ASSERT_EQ(Import(b), "");
  EXPECT_EQ(g_commits.load(), 1);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_points"), 20080);
  EXPECT_EQ(CountOf("SELECT count(DISTINCT id) FROM device_points"), 20080);
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_instances"), 502);

  // The same volume with a failure at the last kind: nothing of it stays.
  const std::string before = Dump();
  ConfigBundle bad = b;
  bad.ForwardMappings[1].ID = bad.ForwardMappings[0].ID;
  EXPECT_EQ(Import(bad).rfind("写转发映射失败: ", 0), 0u);
  EXPECT_EQ(FirstDifference(before, Dump()), "");
}

// The import's process dies (SIGKILL) half-way through writing the points;
// the next open rolls the transaction back and finds the old configuration.
TEST_F(BundleTest, KilledImportLeavesThePreviousConfiguration) {
  ConfigBundle big = MustExport();
  AddBulk(big, 500, 40);
  const std::string before = Dump();
  CloseDb();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_stop_after = 10000;  // the wipe is done and half the points are written
    g_point_inserts = 0;
    if (!Reopen(path_).ok()) ::_exit(3);
    auto r = bundles().ImportBundle(&big);
    ::_exit(r.ok() ? 0 : 4);  // reached only if the stop never came
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(st)) << "child ended with status " << st;
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  ASSERT_TRUE(Reopen(path_).ok());
  EXPECT_EQ(IntegrityCheck(), "ok");
  EXPECT_EQ(FirstDifference(before, Dump()), "");
  EXPECT_EQ(CountOf("SELECT count(*) FROM device_points"), 80);
}

}  // namespace
}  // namespace telvaro::store

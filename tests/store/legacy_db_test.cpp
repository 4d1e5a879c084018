// What version 1.0 left behind opens in this one: a database file (loaded
// from its `sqlite3 .dump`, tests/store/fixtures/db_1.0.sql) is migrated by
// store::Open with every value kept, and the bundle it exported
// (bundle_1.0.json) imports into a fresh database with the same values.
//
// The file holds four forwarders, one of each kind: "主站TCP" (modbus_tcp,
// slave 3, link faults, stored as running), "串口服务器" (modbus_rtu_tcp at
// 19200 baud, close_after faults), "网关" (per_device gateway whose unbound
// units get no answer, per-unit faults) and "调度104" (iec104 with its own
// link parameters and faults), and their 284 mappings.
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/records_json.h"
#include "store/fixture.h"
#include "util/json.h"

namespace telvaro::store {
namespace {

using model::Forwarder;
using model::ForwardMapping;

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TELVARO_STORE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A database file at `path` made by running the dump, as sqlite3 would.
void LoadDump(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, ReadFixture("db_1.0.sql").c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// One stored row of the untouched 1.0 file, column name -> value as text
// (NULL as "").
using Row = std::map<std::string, std::string>;
std::vector<Row> RowsOf(const std::string& path, const std::string& sql) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement st(db, sql);
  std::vector<Row> out;
  while (st.executeStep()) {
    Row r;
    for (int i = 0; i < st.getColumnCount(); ++i) r[st.getColumnName(i)] = st.getColumn(i).getString();
    out.push_back(std::move(r));
  }
  return out;
}

class LegacyDbTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    original_ = dir_ + "/original.db";  // never opened by the store
    legacy_ = dir_ + "/legacy.db";
    LoadDump(original_);
    LoadDump(legacy_);
    if (HasFatalFailure()) return;
    Status s = Reopen(legacy_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  Forwarder Named(const std::string& name) {
    auto all = forwarding().ListForwarders();
    EXPECT_TRUE(all.ok());
    for (const auto& f : *all)
      if (f.Name == name) return f;
    ADD_FAILURE() << "no forwarder " << name;
    return {};
  }

  std::string original_, legacy_;
};

// The settings that moved into the forwarder's parameters, by name.
TEST_F(LegacyDbTest, ForwardersKeepEverySetting) {
  struct Want {
    const char* name;
    const char* protocol;
    int64_t port;
    int slave;
    const char* status;
    const char* unitMode;
    bool unboundNoAnswer;
    int64_t baud;
    model::Iec104Params iec;
    const char* faults;
  };
  const model::Iec104Params defaults{12, 8, 30, 15, 10, 20, 0, 0.5};
  const Want wants[] = {
      {"主站TCP", "modbus_tcp", 15020, 3, "running", "single", false, 9600, defaults,
       R"({"seed":7,"forwarder":{"delay_ms":20,"jitter_ms":5,"no_answer_pct":1.5,"busy_pct":2,"corrupt_pct":0.5,"close_after":0},"units":[]})"},
      {"串口服务器", "modbus_rtu_tcp", 15021, 1, "stopped", "single", false, 19200, defaults,
       R"({"seed":3,"forwarder":{"delay_ms":0,"jitter_ms":0,"no_answer_pct":0,"busy_pct":0,"corrupt_pct":0,"close_after":50},"units":[]})"},
      {"网关", "modbus_tcp", 15022, 1, "stopped", "per_device", true, 9600, defaults,
       R"({"seed":11,"forwarder":{"delay_ms":0,"jitter_ms":0,"no_answer_pct":0,"busy_pct":0,"corrupt_pct":0,"close_after":0},"units":[{"unit":2,"delay_ms":200,"jitter_ms":0,"no_answer_pct":10,"busy_pct":0,"corrupt_pct":0,"close_after":0}]})"},
      {"调度104", "iec104", 12404, 7, "stopped", "single", false, 9600, model::Iec104Params{20, 10, 25, 14, 9, 30, 60, 1.5},
       R"({"seed":5,"forwarder":{"delay_ms":100,"jitter_ms":0,"no_answer_pct":0,"busy_pct":0,"corrupt_pct":0,"close_after":0},"units":[]})"},
  };
  ASSERT_EQ(forwarding().ListForwarders()->size(), std::size(wants));
  for (const Want& w : wants) {
    const Forwarder f = Named(w.name);
    const model::ForwarderParams& p = f.Params;
    EXPECT_EQ(f.Protocol, w.protocol) << w.name;
    EXPECT_EQ(f.ListenPort, w.port) << w.name;
    EXPECT_EQ(f.DefaultSlaveAddr, w.slave) << w.name;
    EXPECT_EQ(model::ToText(f.Status), w.status) << w.name;
    EXPECT_EQ(p.Modbus.UnitMode, w.unitMode) << w.name;
    EXPECT_EQ(p.Modbus.UnboundNoAnswer, w.unboundNoAnswer) << w.name;
    EXPECT_EQ(p.Modbus.RtuBaud, w.baud) << w.name;
    EXPECT_EQ(p.Modbus.RegisterLayout, "packed") << w.name << ": the layout every 1.0 forwarder had";
    EXPECT_EQ(p.Iec104.K, w.iec.K) << w.name;
    EXPECT_EQ(p.Iec104.W, w.iec.W) << w.name;
    EXPECT_EQ(p.Iec104.T0, w.iec.T0) << w.name;
    EXPECT_EQ(p.Iec104.T1, w.iec.T1) << w.name;
    EXPECT_EQ(p.Iec104.T2, w.iec.T2) << w.name;
    EXPECT_EQ(p.Iec104.T3, w.iec.T3) << w.name;
    EXPECT_EQ(p.Iec104.Cyclic, w.iec.Cyclic) << w.name;
    EXPECT_EQ(p.Iec104.Deadband, w.iec.Deadband) << w.name;
    EXPECT_EQ(p.LinkFaults, w.faults) << w.name;
  }
}

// Every column of every forwarder row of the 1.0 file against what the
// store reads now: the API shows the same values under the same keys.
TEST_F(LegacyDbTest, ForwardersAnswerWithTheOldColumnsValues) {
  const auto rows = RowsOf(original_, "SELECT * FROM forwarders");
  ASSERT_EQ(rows.size(), 4u);
  for (const Row& r : rows) {
    auto f = forwarding().GetForwarder(r.at("id"));
    ASSERT_TRUE(f.ok() && f->has_value()) << r.at("id");
    const util::Json j = model::ToJson(**f);
    for (const auto& [col, text] : r) {
      if (col == "created_at" || col == "updated_at") {
        EXPECT_EQ(j[col], util::FormatRFC3339(*util::ParseTime(text))) << col;
      } else if (col == "unbound_no_answer") {
        EXPECT_EQ(j[col], text == "1") << col;
      } else if (j[col].is_string()) {
        EXPECT_EQ(j[col], text) << r.at("name") << " " << col;
      } else {
        EXPECT_EQ(j[col].get<double>(), std::stod(text)) << r.at("name") << " " << col;
      }
    }
  }
}

// Every mapping keeps every value; the IEC 104 settings by example too.
TEST_F(LegacyDbTest, MappingsKeepEveryValue) {
  const auto rows = RowsOf(original_, "SELECT * FROM forward_mappings");
  ASSERT_EQ(rows.size(), 284u);
  auto all = forwarding().ListMappings("");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), rows.size());
  std::map<std::string, ForwardMapping> byId;
  for (const auto& m : *all) byId[m.ID] = m;
  for (const Row& r : rows) {
    ASSERT_TRUE(byId.count(r.at("id"))) << r.at("id");
    const ForwardMapping& m = byId[r.at("id")];
    EXPECT_EQ(m.ForwarderID, r.at("forwarder_id"));
    EXPECT_EQ(m.PointID, r.at("point_id"));
    EXPECT_EQ(m.TargetAddr, std::stoll(r.at("target_addr")));
    EXPECT_EQ(m.Enabled, r.at("enabled") == "1");
    EXPECT_EQ(m.Unit, std::stoll(r.at("unit")));
    EXPECT_EQ(m.CreatedAt, *util::ParseTime(r.at("created_at")));
    EXPECT_EQ(m.UpdatedAt, *util::ParseTime(r.at("updated_at")));
    EXPECT_EQ(m.Iec104.AsduType, std::stoll(r.at("asdu_type")));
    EXPECT_EQ(m.Iec104.Group, std::stoll(r.at("iec_group")));
    EXPECT_EQ(m.Iec104.Deadband, std::stod(r.at("deadband")));
  }

  // The IEC 104 forwarder's first objects: their types, a deadband, a
  // disabled one; a Modbus mapping moved to 200 in unit 2.
  const std::string iec = Named("调度104").ID;
  std::map<int64_t, ForwardMapping> byIoa;
  const auto iecMappings = forwarding().ListMappings(iec);
  for (const auto& m : *iecMappings) byIoa[m.TargetAddr] = m;
  const struct {
    int64_t ioa, type;
    double deadband;
    bool enabled;
  } objects[] = {{1, 11, 0, true}, {2, 13, 2.5, true}, {3, 15, 0, true}, {4, 1, 0, true}, {5, 0, 0, false}};
  for (const auto& o : objects) {
    EXPECT_EQ(byIoa[o.ioa].Iec104.AsduType, o.type) << o.ioa;
    EXPECT_EQ(byIoa[o.ioa].Iec104.Deadband, o.deadband) << o.ioa;
    EXPECT_EQ(byIoa[o.ioa].Enabled, o.enabled) << o.ioa;
  }
  int moved = 0;
  const auto tcpMappings = forwarding().ListMappings(Named("主站TCP").ID);
  for (const auto& m : *tcpMappings) moved += m.TargetAddr == 200 && m.Unit == 2;
  EXPECT_EQ(moved, 1);
}

// The move into the parameters runs once: a later write to an old column
// (an older program on the same file) no longer changes what is read, and
// the new settings are stored where this version reads them.
TEST_F(LegacyDbTest, ParametersMoveOnceAndChangesStick) {
  EXPECT_EQ(CountOf("SELECT count(*) FROM schema_migrations WHERE name = 'forwarder_params_json'"), 1);
  Forwarder f = Named("调度104");
  Sql("UPDATE forwarders SET iec_k = 99 WHERE id = ?", {f.ID});
  ASSERT_TRUE(Reopen(legacy_).ok());
  EXPECT_EQ(Named("调度104").Params.Iec104.K, 20);

  f.Params.Iec104.K = 30;
  f.Params.Modbus.RegisterLayout = "native";
  ASSERT_TRUE(forwarding().UpdateForwarder(f).ok());
  ASSERT_TRUE(forwarding().UpdateForwarderFaults(f.ID, "").ok());
  ASSERT_TRUE(Reopen(legacy_).ok());
  const Forwarder after = Named("调度104");
  EXPECT_EQ(after.Params.Iec104.K, 30);
  EXPECT_EQ(after.Params.Iec104.Cyclic, 60);
  EXPECT_EQ(after.Params.Modbus.RegisterLayout, "native");
  EXPECT_EQ(after.Params.LinkFaults, "");
}

// The 1.0 bundle imports into a fresh database: each forwarder and mapping
// answers with the bundle's values under the bundle's keys (forwarders are
// stored as stopped, as every import does); the new layout setting, which
// the bundle does not carry, is "packed".
TEST_F(LegacyDbTest, BundleOfTheOldVersionImports) {
  ASSERT_TRUE(Reopen(dir_ + "/fresh.db").ok());
  auto json = util::Parse(ReadFixture("bundle_1.0.json"));
  ASSERT_TRUE(json.ok()) << json.error().message();
  model::ConfigBundle bundle;
  ASSERT_TRUE(model::FromJson(*json, bundle).ok());
  auto imported = bundles().ImportBundle(&bundle);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(imported->Forwarders, 4);
  EXPECT_EQ(imported->ForwardMappings, 284);

  for (const auto& want : (*json)["forwarders"]) {
    auto f = forwarding().GetForwarder(want["id"]);
    ASSERT_TRUE(f.ok() && f->has_value()) << want["id"];
    const util::Json got = model::ToJson(**f);
    for (const auto& [key, value] : want.items()) {
      if (key == "status") EXPECT_EQ(got[key], "stopped");
      else EXPECT_EQ(got[key], value) << want["name"] << " " << key;
    }
    EXPECT_EQ(got["register_layout"], "packed");
  }
  std::map<std::string, util::Json> mappings;
  const auto stored = forwarding().ListMappings("");
  for (const auto& m : *stored) mappings[m.ID] = model::ToJson(m);
  ASSERT_EQ(mappings.size(), (*json)["forward_mappings"].size());
  for (const auto& want : (*json)["forward_mappings"]) {
    const util::Json& got = mappings[want["id"]];
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << want["id"] << " " << key;
  }
}

}  // namespace
}  // namespace telvaro::store

// Configuration export and import over HTTP: the answers, the messages and
// log records, and the devices and forwarders that an import stops.
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "forwarder/manager.h"
#include "fixture.h"

namespace {

using namespace telvaro::testing;

// Drives export and import through the HTTP API and checks each outcome in the reply envelope, in
// the stored rows, in the running engine and forwarder manager, and in the log file. The usual
// path is to export a bundle, alter one thing in the JSON, post it back and compare the state
// afterwards. Tests share the device UUID and manager pointer set by startDeviceAndForwarder,
// which needs start() first and must precede allStopped().
class BundleApiTest : public LoggedAppTest {
 protected:
  // Returns the whole envelope rather than its data, so the same helper serves refused and
  // accepted imports; call() still expects HTTP 200 for both.
  Json importBody(const Json& bundle) {
    Json body = Json::object();
    body["bundle"] = bundle;
    return call("POST", "/api/config/import", body.dump());
  }

  // Reads the persisted status, which can differ from what the engine is running. A failed read or
  // an absent row gives "?", so the comparison fails instead of dereferencing an empty optional.
  std::string storedStatus(const std::string& uuid) {
    auto d = config().GetDevice(uuid);
    return d.ok() && d->has_value() ? std::string(telvaro::model::ToText((*d)->Status)) : "?";
  }

  // A running meter and a running forwarder (stored as running, its slave on
  // a port of the system's choice) with one mapping.
  void startDeviceAndForwarder() {
    dev_ = createDevice("电表1", "adw300");
    // ASSERT macros need a void function and return only from this helper, so the calling test
    // carries on after a failure here.
    ASSERT_FALSE(dev_.empty());
    data("POST", "/api/devices/" + dev_ + "/start");
    ASSERT_TRUE(app_->Engine()->IsRunning(dev_));

    telvaro::model::Forwarder f;
    f.ID = "fw1";
    f.Name = "转发1";
    f.ListenPort = 15333;
    ASSERT_TRUE(forwarding().CreateForwarder(f).ok());
    ASSERT_TRUE(forwarding().UpdateForwarderStatus(f.ID, telvaro::model::RunStatus::kRunning).ok());
    // The row keeps port 15333 and is marked running directly in the store, while the copy that is
    // started listens on port 0. Both share the ID, so IsRunning("fw1") refers to the started copy
    // without port 15333 having to be free.
    telvaro::model::Forwarder any = f;
    any.ListenPort = 0;
    mgr_ = app_->Forwarders();
    ASSERT_NE(mgr_, nullptr);
    auto st = mgr_->Start(any);
    ASSERT_TRUE(st.ok()) << st.error().message();

    auto list = forwarding().ListAllDevicePoints();
    ASSERT_TRUE(list.ok() && !list->empty());
    // Exactly one mapping is made, which lets the tests expect a count of 1 and edit it at index
    // 0.
    auto ms = forwarding().AddMappings("fw1", {(*list)[0].PointID});
    ASSERT_TRUE(ms.ok() && ms->size() == 1u);
  }

  bool allStopped() { return !app_->Engine()->IsRunning(dev_) && !mgr_->IsRunning("fw1"); }

  std::string dev_;
  telvaro::forwarder::Manager* mgr_ = nullptr;
};

TEST_F(BundleApiTest, ExportAnswersTheStoredConfiguration) {
  start();
  startDeviceAndForwarder();
  Json j = call("POST", "/api/config/export");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["message"], "ok");
  const Json& b = j["data"];
  EXPECT_EQ(b["version"], 1);
  EXPECT_TRUE(b["exported_at"].is_string());
  ASSERT_EQ(b["devices"].size(), 1u);
  EXPECT_EQ(b["devices"][0]["uuid"], dev_);
  EXPECT_EQ(b["devices"][0]["status"], "running");
  EXPECT_EQ(b["devices"][0]["interrupted"], false);
  EXPECT_EQ(b["forwarders"][0]["id"], "fw1");
  EXPECT_EQ(b["forward_mappings"].size(), 1u);
  EXPECT_GT(b["device_points"].size(), 10u);
  EXPECT_EQ(b["stations"][0]["id"], "station_default");
  EXPECT_FALSE(b["scenarios"].empty());
  // These lists may be empty here, so only their type is checked; the key is printed to tell which
  // one failed.
  for (const char* key : {"schedules", "change_rules", "device_model_customs"}) EXPECT_TRUE(b[key].is_array()) << key;
  // Nothing was stopped by an export.
  EXPECT_TRUE(app_->Engine()->IsRunning(dev_));
  EXPECT_TRUE(mgr_->IsRunning("fw1"));
}

TEST_F(BundleApiTest, BodyWithoutBundleStopsNothing) {
  start();
  startDeviceAndForwarder();
  // Six bodies share one answer: empty, key absent, null, a string, malformed JSON, and a bundle
  // object whose device list is a number.
  for (const char* body : {"", "{}", R"({"bundle":null})", R"({"bundle":"x"})", "{bad json", R"({"bundle":{"devices":3}})"}) {
    Json j = call("POST", "/api/config/import", body);
    EXPECT_EQ(j["code"], -1) << body;
    EXPECT_EQ(j["message"], "参数错误：缺少 bundle") << body;
    EXPECT_TRUE(j["data"].is_null());
  }
  EXPECT_TRUE(app_->Engine()->IsRunning(dev_));
  EXPECT_TRUE(mgr_->IsRunning("fw1"));
}

TEST_F(BundleApiTest, RefusedImportStopsEverythingAndChangesNoRow) {
  start();
  startDeviceAndForwarder();
  Json bundle = data("POST", "/api/config/export");

  // Edits go to a copy, as the untouched export is needed again below for the second import and
  // for the final comparison.
  Json v2 = bundle;
  v2["version"] = 2;
  Json j = importBody(v2);
  EXPECT_EQ(j["code"], -1);
  EXPECT_EQ(j["message"], "导入失败: 不支持的配置包版本: 2（当前支持 1）");
  EXPECT_TRUE(j["data"].is_null());
  // Even a refused version stops the device and the forwarder, unlike the missing-bundle and
  // overlong-text refusals.
  EXPECT_TRUE(eventually([&] { return allStopped(); }));
  // The stored wish is unchanged: a restart brings them back.
  EXPECT_EQ(storedStatus(dev_), "running");
  EXPECT_EQ(forwarding().GetForwarder("fw1")->value().Status, telvaro::model::RunStatus::kRunning);

  // Built from the original bundle, still version 1, so it gets past the version check and fails
  // on the scenario reference instead.
  Json dangling = bundle;
  dangling["devices"][0]["scenario_id"] = "nope";
  EXPECT_EQ(importBody(dangling)["message"],
            "导入失败: 配置包校验失败: 设备 " + dev_ + " 引用了不存在的工况 nope");
  EXPECT_EQ(data("POST", "/api/config/export")["devices"], bundle["devices"]);

  // One record per refused import, in writing order. The logged error is the reply's message
  // without its leading "导入失败: ".
  auto failed = logged("导入配置失败");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["error"], "不支持的配置包版本: 2（当前支持 1）");
}

// Texts over the limits of the records' own routes are refused before
// anything stops; scenario parameters are not texts of the record.
TEST_F(BundleApiTest, OverlongTextsInABundleAreRefusedBeforeAnythingStops) {
  start();
  startDeviceAndForwarder();
  Json bundle = data("POST", "/api/config/export");
  // One over the limit of 128. The filler is ASCII, so characters and bytes coincide and these
  // cases don't show which of them is counted.
  const std::string longName(129, 'n');
  const struct {
    const char* list;
    const char* key;
    std::string value, message;
  } cases[] = {
      {"devices", "name", longName, "导入失败: devices: 名称不能超过 128 个字符"},
      {"stations", "description", std::string(1025, 'd'), "导入失败: stations: 描述不能超过 1024 个字符"},
      {"forwarders", "protocol", std::string(257, 'a'), "导入失败: forwarders: protocol 不能超过 256 个字符"},
      {"scenarios", "name", longName, "导入失败: scenarios: 名称不能超过 128 个字符"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.list);
    Json b = bundle;
    // Each case spoils one field of the first record in a fresh copy, so the expected message can
    // only come from that field.
    b[k.list][0][k.key] = k.value;
    Json j = importBody(b);
    EXPECT_EQ(j["code"], -1);
    EXPECT_EQ(j["message"], k.message);
  }
  EXPECT_TRUE(app_->Engine()->IsRunning(dev_));
  EXPECT_TRUE(mgr_->IsRunning("fw1"));
  EXPECT_EQ(data("POST", "/api/config/export")["devices"], bundle["devices"]);
}

TEST_F(BundleApiTest, ImportReplacesTheConfigurationAndAsksForARestart) {
  start();
  startDeviceAndForwarder();
  Json bundle = data("POST", "/api/config/export");
  // A mapping written without "enabled" takes the default; one written as
  // disabled stays disabled.
  bundle["forward_mappings"][0].erase("enabled");
  // Copied after "enabled" was erased, then given its own id, point and address, leaving one
  // mapping without the flag and one explicitly false.
  Json second = bundle["forward_mappings"][0];
  second["id"] = "m2";
  second["point_id"] = bundle["device_points"][1]["point_id"];
  second["target_addr"] = 100;
  second["enabled"] = false;
  bundle["forward_mappings"].push_back(second);
  const size_t points = bundle["device_points"].size();

  Json j = importBody(bundle);
  ASSERT_EQ(j["code"], 0) << j.dump();
  EXPECT_EQ(j["message"], "导入成功，请重启服务使所有变更（含点表）生效");
  const Json& r = j["data"];
  EXPECT_EQ(r["require_restart"], true);
  EXPECT_EQ(r["devices"], 1);
  EXPECT_EQ(r["forwarders"], 1);
  EXPECT_EQ(r["device_points"], points);
  EXPECT_EQ(r["forward_mappings"], 2);
  EXPECT_EQ(r["stations"], bundle["stations"].size());
  EXPECT_EQ(r["scenarios"], bundle["scenarios"].size());
  EXPECT_EQ(r["schedules"], bundle["schedules"].size());
  EXPECT_EQ(r["change_rules"], bundle["change_rules"].size());
  EXPECT_EQ(r["device_model_customs"], 0);

  EXPECT_TRUE(eventually([&] { return allStopped(); }));
  // The bundle carried "running", yet the row ends up stopped; after a refused import it stays
  // "running".
  EXPECT_EQ(storedStatus(dev_), "stopped");
  EXPECT_EQ(forwarding().GetForwarder("fw1")->value().Status, telvaro::model::RunStatus::kStopped);
  Json after = data("POST", "/api/config/export");
  ASSERT_EQ(after["forward_mappings"].size(), 2u);
  // The expected flag comes from the id: false for "m2", true for the mapping that was sent
  // without the key.
  for (const auto& m : after["forward_mappings"]) EXPECT_EQ(m["enabled"], m["id"] != "m2") << m.dump();
  // The creation time is taken from the bundle, not set anew by the import.
  EXPECT_EQ(after["devices"][0]["created_at"], bundle["devices"][0]["created_at"]);

  auto done = logged("配置导入完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["level"], "INFO");
  EXPECT_EQ(done[0]["devices"], 1);
  EXPECT_EQ(done[0]["forwarders"], 1);
  EXPECT_EQ(done[0]["points"], points);
}

TEST_F(BundleApiTest, FailedExportAnswersTheReadError) {
  start();
  {
    // A second connection to the file start() gave the App. The inner scope closes it before the
    // export runs, and the dropped table makes one of the export's reads fail.
    SQLite::Database db((dir_ / "sim.db").string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE \"device_model_customs\"");
  }
  Json j = call("POST", "/api/config/export");
  EXPECT_EQ(j["code"], -1);
  EXPECT_EQ(j["message"], "导出失败: 读自定义型号失败: no such table: device_model_customs");
  EXPECT_TRUE(j["data"].is_null());
  auto failed = logged("导出配置失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["error"], "读自定义型号失败: no such table: device_model_customs");
}

// A bundle of several megabytes (20,000 points) goes through the HTTP layer
// and the store in one request.
TEST_F(BundleApiTest, LargeBundleImportsOverHttp) {
  start();
  // No device has been created yet, so the totals below count only the bulk records, while the
  // exported stations and scenarios stay in the bundle.
  Json bundle = data("POST", "/api/config/export");
  for (int d = 0; d < 500; ++d) {
    const std::string uuid = "bulk-" + std::to_string(d);
    Json dev = Json::object();
    dev["uuid"] = uuid;
    dev["name"] = "批量" + std::to_string(d);
    dev["vendor_id"] = "acrel";
    dev["model_id"] = "adw300";
    bundle["devices"].push_back(dev);
    // 500 devices with 40 points each make 20,000; device 3, point 7 gets the id "bulk-3-7", so
    // ids don't repeat.
    for (int i = 0; i < 40; ++i) {
      Json p = Json::object();
      p["device_uuid"] = uuid;
      p["point_field"] = "f" + std::to_string(i);
      p["point_id"] = uuid + "-" + std::to_string(i);
      p["point_name"] = "点位名称" + std::to_string(i);
      p["category"] = "measure";
      p["created_at"] = "2024-05-01T09:05:03+08:00";
      bundle["device_points"].push_back(p);
    }
  }
  Json body = Json::object();
  body["bundle"] = bundle;
  const std::string text = body.dump();
  // Guards the test's purpose: the text must exceed 3,145,728 bytes, or the request would not be a
  // large one.
  ASSERT_GT(text.size(), 3u << 20);
  Json j = call("POST", "/api/config/import", text);
  ASSERT_EQ(j["code"], 0) << j["message"];
  EXPECT_EQ(j["data"]["device_points"], 20000);
  EXPECT_EQ(j["data"]["devices"], 500);
  // Counts the rows in the store itself, so the reply's own figure is not the only evidence.
  auto pts = forwarding().ListAllDevicePoints();
  ASSERT_TRUE(pts.ok());
  EXPECT_EQ(pts->size(), 20000u);
}

}  // namespace

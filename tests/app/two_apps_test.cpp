// Two complete Apps in one process, each with its own database, HTTP port,
// Modbus forwarder, clock, recorder and devices: nothing of one reaches the
// other, so nothing is kept in a global.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <modbus.h>

#include "app/app.h"
#include "fixture.h"
#include "forwarder/modbus_master.h"
#include "util/json.h"

namespace {

using namespace telvaro::testing;
using telvaro::testing::Master;

// One App on its own folder and a port of the system's choice.
class RunningApp {
 public:
  explicit RunningApp(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    telvaro::config::Config cfg;
    cfg.ApplyDefaults();
    cfg.Server.Port = 0;
    cfg.Database.Path = (dir_ / "sim.db").string();
    cfg.Log.File = (dir_ / "app.log").string();
    app_ = std::make_unique<telvaro::app::App>(cfg, telvaro::util::FileTree{});
    auto st = app_->Init();
    EXPECT_TRUE(st.ok()) << st.error().message();
    app_->Work();
    port_ = app_->HTTPPort();
    EXPECT_TRUE(eventually([&] { return app_->Restored(); }));
  }
  ~RunningApp() {
    app_->Stop();
    app_.reset();
  }

  // The "data" of an answer that must succeed.
  Json data(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Fetch(port_, method, target, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    auto j = telvaro::util::Parse(r.body);
    EXPECT_TRUE(j.ok() && (*j)["code"] == 0) << method << " " << target << ": " << r.body;
    return j.ok() ? (*j)["data"] : Json();
  }
  std::string createDevice(const std::string& name, const std::string& model) {
    return data("POST", "/api/devices",
                R"({"name":")" + name + R"(","model_id":")" + model + R"(","station_id":"station_default"})")
        .value("uuid", "");
  }
  uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  std::unique_ptr<telvaro::app::App> app_;
  uint16_t port_ = 0;
};

TEST(TwoApps, RunSideBySideWithoutSharingAnything) {
  setenv("TZ", "Asia/Shanghai", 1);
  const fs::path root = fs::temp_directory_path() / ("telvaro_two_apps_" + std::to_string(::getpid()));
  fs::remove_all(root);
  {
    RunningApp a(root / "a");
    RunningApp b(root / "b");
    ASSERT_NE(a.port(), 0);
    ASSERT_NE(b.port(), 0);
    ASSERT_NE(a.port(), b.port());

    // Each database holds only its own device; each engine runs only its own.
    const std::string meterA = a.createDevice("A表", "adw300");
    const std::string meterB = b.createDevice("B表", "adw300");
    ASSERT_FALSE(meterA.empty());
    ASSERT_FALSE(meterB.empty());
    EXPECT_EQ(a.data("GET", "/api/devices").size(), 1u);
    EXPECT_EQ(b.data("GET", "/api/devices")[0]["uuid"], meterB);
    a.data("POST", "/api/devices/" + meterA + "/start");
    ASSERT_TRUE(eventually([&] { return a.data("GET", "/api/monitor/device-values").contains(meterA); }));
    EXPECT_EQ(b.data("GET", "/api/monitor")["overview"]["device_running"], 0);
    EXPECT_TRUE(b.data("GET", "/api/monitor/device-values").empty());

    // Each has its own clock and its own recorder.
    a.data("PUT", "/api/sim-clock", R"({"speed":10})");
    EXPECT_EQ(a.data("GET", "/api/sim-clock")["speed"], 10);
    EXPECT_EQ(b.data("GET", "/api/sim-clock")["speed"], 1);
    a.data("POST", "/api/scripts/record/start");
    b.data("POST", "/api/devices/" + meterB + "/start");
    b.data("POST", "/api/devices/" + meterB + "/interrupt", R"({"enabled":true})");
    EXPECT_EQ(b.data("GET", "/api/scripts/record/status")["recording"], false);
    EXPECT_EQ(a.data("GET", "/api/scripts/record/status")["count"], 0);
    a.data("POST", "/api/devices/" + meterA + "/interrupt", R"({"enabled":true})");
    Json recorded = a.data("POST", "/api/scripts/record/stop");
    ASSERT_EQ(recorded["count"], 1);
    EXPECT_EQ(recorded["steps"][0]["payload"]["device_uuid"], meterA);

    // Each serves its own forwarder over its own device: A's device is
    // interrupted, so A's master is refused (exception 04), while B's master
    // reads once B's device is back.
    const uint16_t portA = freePort(), portB = freePort();
    const std::string fa =
        a.data("POST", "/api/forwarders", R"({"name":"A","listen_port":)" + std::to_string(portA) + "}")["id"];
    const std::string fb =
        b.data("POST", "/api/forwarders", R"({"name":"B","listen_port":)" + std::to_string(portB) + "}")["id"];
    a.data("POST", "/api/forwarders/" + fa + "/mappings/device-all", R"({"device_uuid":")" + meterA + R"("})");
    b.data("POST", "/api/forwarders/" + fb + "/mappings/device-all", R"({"device_uuid":")" + meterB + R"("})");
    a.data("POST", "/api/forwarders/" + fa + "/start");
    b.data("POST", "/api/forwarders/" + fb + "/start");
    b.data("POST", "/api/devices/" + meterB + "/interrupt", R"({"enabled":false})");
    Master ma(portA), mb(portB);
    ASSERT_TRUE(ma.connected());
    ASSERT_TRUE(mb.connected());
    EXPECT_TRUE(eventually([&] { return mb.read(0, 2).err == 0; }));
    EXPECT_EQ(ma.read(0, 2).err, EMBXSFAIL);
    EXPECT_EQ(a.data("GET", "/api/forwarders")[0]["id"], fa);
    EXPECT_EQ(b.data("GET", "/api/forwarders").size(), 1u);
  }
  fs::remove_all(root);
}

}  // namespace

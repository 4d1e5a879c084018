// The whole application in-process for integration tests: a temporary
// database, the HTTP server on a free port, and a real HTTP client. Devices
// tick on the real 1 s period, so the polling helpers wait a few seconds at
// most.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "store/store.h"
#include "util/json.h"

namespace telvaro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telvaro::util::Json;
using telvaro::http::testing::Fetch;
using telvaro::http::testing::HttpReply;

// A listening TCP socket on all interfaces at `port` (0: any free port); -1
// on failure. Close it with ::close.
inline int listenSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The local port of a bound socket.
inline uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// A TCP port that was free a moment ago; 0 when none was found.
inline uint16_t freePort() {
  const int fd = listenSocket(0);
  if (fd < 0) return 0;
  const uint16_t p = portOf(fd);
  ::close(fd);
  return p;
}

// Polls `cond` every 50 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    dir_ = fs::temp_directory_path() /
           ("telvaro_app_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  // Starts an App on the test's database; `dist` is the front-end tree.
  void start(telvaro::util::FileTree dist = {}) {
    telvaro::config::Config cfg;
    cfg.ApplyDefaults();
    cfg.Server.Port = 0;
    cfg.Database.Path = (dir_ / "sim.db").string();
    cfg.Log.File = (dir_ / "app.log").string();
    cfg.Simulator.TickSeconds = 1;
    app_ = std::make_unique<telvaro::app::App>(cfg, dist);
    auto st = app_->Init();
    ASSERT_TRUE(st.ok()) << st.error().message();
    app_->Work();
    port_ = app_->HTTPPort();
    ASSERT_NE(port_, 0);
    // Tests act on a settled system: stored running devices and forwarders
    // are back before the first request.
    ASSERT_TRUE(eventually([&] { return app_->Restored(); }));
  }
  void stop() {
    app_->Stop();
    app_.reset();
  }

  HttpReply raw(const std::string& method, const std::string& target, const std::string& body = "") {
    return Fetch(port_, method, target, body, {{"Content-Type", "application/json"}});
  }
  // An enveloped call: HTTP 200 and the parsed body.
  Json call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpReply r = raw(method, target, body);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    auto j = telvaro::util::Parse(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : Json();
  }
  Json data(const std::string& method, const std::string& target, const std::string& body = "") {
    Json j = call(method, target, body);
    EXPECT_EQ(j["code"], 0) << method << " " << target << ": " << j.dump();
    return j["data"];
  }
  std::string createDevice(const std::string& name, const std::string& model) {
    Json d = data("POST", "/api/devices",
                  R"({"name":")" + name + R"(","model_id":")" + model + R"(","station_id":"station_default"})");
    return d.value("uuid", "");
  }
  Json deviceValues() { return data("GET", "/api/monitor/device-values"); }
  // The mapping rows of a forwarder by point field.
  std::map<std::string, Json> mappings(const std::string& fwd) {
    std::map<std::string, Json> out;
    for (const auto& m : data("GET", "/api/forwarders/" + fwd + "/mappings")) out[m["point_field"]] = m;
    return out;
  }
  // The running App's stores, for setting up what the API cannot.
  telvaro::store::ConfigStore& config() { return app_->Stores()->config; }
  telvaro::store::ForwardingStore& forwarding() { return app_->Stores()->forwarding; }
  // Expects a refusal: code -1, exactly `message`, null data.
  void expectRefused(const std::string& method, const std::string& target, const std::string& body,
                     const std::string& message) {
    SCOPED_TRACE(method + " " + target + " " + body);
    Json j = call(method, target, body);
    EXPECT_EQ(j.value("code", 99), -1);
    EXPECT_EQ(j.value("message", ""), message);
    EXPECT_TRUE(j["data"].is_null());
  }

  fs::path dir_;
  std::unique_ptr<telvaro::app::App> app_;
  uint16_t port_ = 0;
};

// An AppTest whose process log (info and above) goes to a file in the test's
// folder and is read back by logged().
class LoggedAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    telvaro::logger::Options lo;
    lo.Level = "info";
    lo.File = logFile();
    ASSERT_TRUE(telvaro::logger::Init(lo).ok());
  }
  void TearDown() override {
    AppTest::TearDown();
    // Errors only from here on, into a file that outlives the test's folder.
    telvaro::logger::Options quiet;
    quiet.Level = "error";
    quiet.File = (fs::temp_directory_path() / "telvaro_app_test.log").string();
    (void)telvaro::logger::Init(quiet);
  }

  std::string logFile() const { return (dir_ / "test.log").string(); }
  // Log records whose "msg" is `msg`, in writing order.
  std::vector<Json> logged(const std::string& msg) {
    telvaro::logger::Sync();
    std::ifstream in(logFile());
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = telvaro::util::Parse(line);
      if (j.ok() && j->value("msg", "") == msg) out.push_back(*j);
    }
    return out;
  }
  // The same records without the keys every record has (level, ts, caller,
  // msg).
  std::vector<Json> loggedFields(const std::string& msg) {
    std::vector<Json> out = logged(msg);
    for (Json& j : out)
      for (const char* k : {"level", "ts", "caller", "msg"}) j.erase(k);
    return out;
  }
};

}  // namespace telvaro::testing

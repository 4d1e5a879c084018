// Process tests of the entry point: the built telvaro binary runs as a child
// in a temporary working directory.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarder/modbus_master.h"
#include "forwarder_iec104/master.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

telvaro::util::Json readJson(const fs::path& p) {
  auto j = telvaro::util::Parse(slurp(p));
  EXPECT_TRUE(j.ok()) << p;
  return j.ok() ? *j : telvaro::util::Json();
}

std::vector<telvaro::util::Json> records(const fs::path& p) {
  std::vector<telvaro::util::Json> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) {
    auto j = telvaro::util::Parse(l);
    EXPECT_TRUE(j.ok()) << l;
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

// A port nobody listens on right now.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The body of an HTTP/1.0 GET on 127.0.0.1 (with the header; "" when the
// connection fails).
std::string httpGet(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::send(s, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return out;
}

// An HTTP/1.0 request with a JSON body on 127.0.0.1; the whole answer.
std::string httpSend(int port, const std::string& method, const std::string& path, const std::string& body) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(s, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return out;
}

class MainProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("telvaro-main-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the program in dir_ with stdout and stderr captured to files.
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), TELVARO_BIN);
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(121);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(122);
    }
  }

  // Exit status of the child, or -1 when it did not end in time (then killed)
  // or ended by a signal.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "telvaro did not end in time";
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int run(std::vector<std::string> args) {
    start(std::move(args));
    return wait();
  }

  // Polls the file until it contains text (the child's start-up is not timed).
  bool waitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (slurp(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(MainProcess, MissingConfigFileFailsBeforeLogging) {
  EXPECT_EQ(run({"-c", "nope.yaml"}), 1);
  EXPECT_EQ(out().rfind("加载配置失败: ", 0), 0u) << out();
  EXPECT_NE(out().find("nope.yaml"), std::string::npos) << out();
  EXPECT_FALSE(fs::exists(dir_ / "data"));  // no log directory or file
}

TEST_F(MainProcess, DefaultConfigPathIsUsedWithoutOption) {
  // No -c: config/config.yaml of the working directory, which does not exist here.
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(out().find("加载配置失败: open config/config.yaml"), std::string::npos) << out();
}

TEST_F(MainProcess, BadConfigOrLogDirectoryExitsWithOne) {
  std::ofstream(dir_ / "bad.yaml") << "server:\n  port: eighty\n";
  EXPECT_EQ(run({"-c", "bad.yaml"}), 1);
  EXPECT_EQ(out().rfind("加载配置失败: ", 0), 0u) << out();

  std::ofstream(dir_ / "blocker") << "a plain file";
  std::ofstream(dir_ / "log.yaml") << "log:\n  file: blocker/logs/app.log\n";
  EXPECT_EQ(run({"-c", "log.yaml"}), 1);
  EXPECT_EQ(out().rfind("初始化日志失败: ", 0), 0u) << out();
}

TEST_F(MainProcess, CommandLineUsageAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-h"}, 0}, {{"--help"}, 0}, {{"-x"}, 2}, {{"-c"}, 2}, {{"--config", "a.yaml"}, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    EXPECT_EQ(run(tc.args), tc.status);
    EXPECT_NE(err().find("配置文件路径"), std::string::npos) << err();
    EXPECT_EQ(out(), "");
  }
}

TEST_F(MainProcess, RunsUntilSignalThenStopsCleanly) {
  struct Case {
    int sig;
    const char* name;
    bool debug;
  } cases[] = {{SIGTERM, "terminated", false}, {SIGINT, "interrupt", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path log = dir_ / tc.name / "app.log";
    const int port = freePort();
    std::ofstream(dir_ / "run.yaml") << "server:\n  port: " << port << "\n  debug: " << (tc.debug ? "true" : "false")
                                     << "\ndatabase:\n  path: " << (dir_ / "sim.db").string() << "\nlog:\n  file: "
                                     << log.string() << "\n";
    start({"-c", "run.yaml", "trailing", "args"});
    ASSERT_TRUE(waitFor(log, "HTTP 服务启动")) << slurp(log) << err();
    ::kill(pid_, tc.sig);
    if (tc.sig == SIGINT) ::kill(pid_, SIGTERM);  // a second signal while stopping changes nothing
    EXPECT_EQ(wait(), 0);

    auto recs = records(log);
    ASSERT_GE(recs.size(), 3u) << slurp(log);
    EXPECT_EQ(recs.front()["msg"], "telvaro启动中...");
    EXPECT_EQ(recs.front()["level"], "INFO");
    EXPECT_EQ(recs.front()["http_port"], port);
    EXPECT_EQ(recs.front()["debug"], tc.debug);
    // Start-up, then the signal and the orderly stop, in this order.
    std::vector<std::string> lifecycle;
    int stops = 0;
    for (const auto& r : recs) {
      const std::string msg = r["msg"];
      if (msg == "收到退出信号，正在关闭...") {
        ++stops;
        EXPECT_EQ(r["signal"], tc.name);
      }
      if (msg == "点表加载完成" || msg == "应用初始化完成" || msg == "HTTP 服务启动" || msg == "收到退出信号，正在关闭..." ||
          msg == "正在停止应用..." || msg == "应用已停止") {
        lifecycle.push_back(msg);
      }
      if (msg == "HTTP 服务启动") {
        EXPECT_EQ(r["addr"], ":" + std::to_string(port));
      }
    }
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{"点表加载完成", "应用初始化完成", "HTTP 服务启动",
                                                   "收到退出信号，正在关闭...", "正在停止应用...", "应用已停止"}));
    EXPECT_EQ(recs.back()["msg"], "应用已停止");

    if (tc.debug) {
      EXPECT_NE(out().find("telvaro启动中..."), std::string::npos) << out();
      EXPECT_NE(out().find("点表加载完成"), std::string::npos) << out();
      EXPECT_NE(out().find("收到退出信号，正在关闭..."), std::string::npos) << out();
      EXPECT_NE(out().find("应用已停止"), std::string::npos) << out();
    } else {
      EXPECT_EQ(out(), "");
    }
  }
}

// The example plant of examples/, on free ports: imported, started and read
// over Modbus and IEC 104 in one command; then the plant-file rules: a second import is
// refused on a database that is not empty (nothing changed), --replace takes
// it, --export writes the configuration and exits, bad files are refused.
TEST_F(MainProcess, PlantFileImportStartAllServeAndExport) {
  using telvaro::util::Json;
  const char* src = std::getenv("TELVARO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  Json plant = readJson(fs::path(src) / "examples" / "plant-2mw.json");
  ASSERT_EQ(plant["devices"].size(), 28u);
  ASSERT_EQ(plant["forwarders"].size(), 2u);
  ASSERT_EQ(plant["forwarders"][1]["protocol"], "iec104");
  const int modbusPort = freePort();
  const int iecPort = freePort();
  plant["forwarders"][0]["listen_port"] = modbusPort;
  plant["forwarders"][1]["listen_port"] = iecPort;
  std::ofstream(dir_ / "plant.json") << plant.dump(2);

  // The register of the grid-connection meter's phase A voltage.
  std::string meterUUID;
  for (const auto& d : plant["devices"])
    if (d["model_id"] == "adw300" && meterUUID.empty()) meterUUID = d["uuid"];
  std::string pointID;
  for (const auto& p : plant["device_points"])
    if (p["device_uuid"] == meterUUID && p["point_field"] == "ua") pointID = p["point_id"];
  int voltageAddr = -1;
  for (const auto& m : plant["forward_mappings"])
    if (m["point_id"] == pointID && m["forwarder_id"] == plant["forwarders"][0]["id"]) voltageAddr = m["target_addr"];
  ASSERT_GE(voltageAddr, 0) << "the example maps the first meter's ua";

  const fs::path log = dir_ / "app.log";
  const int httpPort = freePort();
  std::ofstream(dir_ / "run.yaml") << "server:\n  port: " << httpPort << "\ndatabase:\n  path: "
                                   << (dir_ / "sim.db").string() << "\nlog:\n  file: " << log.string() << "\n";

  start({"-c", "run.yaml", "--import", "plant.json", "--start-all"});
  ASSERT_TRUE(waitFor(log, "已启动全部设备和转发器")) << slurp(log) << err();
  EXPECT_NE(out().find("已导入配置包 plant.json: 28 台设备、2 个转发器"), std::string::npos) << out();
  for (const auto& r : records(log))
    if (r["msg"] == "已启动全部设备和转发器") {
      EXPECT_EQ(r["started"], 30);  // 28 devices and the two forwarders
      EXPECT_EQ(r["failed"], 0);
    }
  {
    telvaro::testing::Master master(static_cast<std::uint16_t>(modbusPort));
    ASSERT_TRUE(master.connected());
    // The meter publishes its phase voltage (about 230 V, scale 0.1) from its first tick.
    int volts = 0;
    for (int i = 0; i < 100 && volts == 0; ++i) {
      auto r = master.read(voltageAddr, 1);
      ASSERT_EQ(r.err, 0) << modbus_strerror(r.err);
      volts = r.regs[0];
      if (volts == 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(volts, 1800);
    EXPECT_LT(volts, 2800);
  }
  {
    // The IEC 104 forwarder confirms STARTDT and answers a general
    // interrogation with the plant's objects.
    namespace m104 = telvaro::iec104test;
    m104::Master master(static_cast<std::uint16_t>(iecPort));
    ASSERT_TRUE(master.connected());
    master.StartDt();
    auto con = master.Next();
    ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
    master.I(m104::Master::Command(m104::kInterrogation, m104::kAct, 1, 0, {m104::kInroGen}));
    std::size_t objects = 0;
    for (auto a = master.NextAsdu(); a && !(a->type == m104::kInterrogation && a->cause == m104::kActTerm);
         a = master.NextAsdu())
      if (a->cause == m104::kInroGen) objects += a->objs.size();
    EXPECT_EQ(objects, 170u);  // every mapping of the example's IEC 104 forwarder
  }
  // The devices go on ticking after the import (28 devices, one tick each
  // per second): the program's own tick count passes three rounds.
  double ticks = 0;
  for (int i = 0; i < 200 && ticks <= 84; ++i) {
    const std::string text = httpGet(httpPort, "/metrics");
    const auto at = text.find("\ntelvaro_device_ticks_total ");
    if (at != std::string::npos) ticks = std::stod(text.substr(at + 28));
    if (ticks <= 84) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(ticks, 84) << "the devices stopped ticking after the import";
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 0);

  // Not empty any more: refused, database untouched.
  EXPECT_EQ(run({"-c", "run.yaml", "--import", "plant.json"}), 1);
  EXPECT_NE(err().find("28 台设备、2 个转发器"), std::string::npos) << err();
  EXPECT_NE(err().find("--replace"), std::string::npos) << err();

  // Export: the stored plant, then exit; devices stored as running stay so.
  EXPECT_EQ(run({"-c", "run.yaml", "--export", "out.json"}), 0) << err();
  Json exported = readJson(dir_ / "out.json");
  EXPECT_EQ(exported["version"], 1);
  EXPECT_EQ(exported["devices"].size(), 28u);
  EXPECT_EQ(exported["forward_mappings"].size(), plant["forward_mappings"].size());
  ASSERT_EQ(exported["forwarders"].size(), 2u);
  for (const auto& f : exported["forwarders"])
    EXPECT_EQ(f["listen_port"], f["protocol"] == "iec104" ? iecPort : modbusPort);

  // --replace imports over it (every device stored as stopped again).
  EXPECT_EQ(run({"-c", "run.yaml", "--import", "plant.json", "--replace", "--export", "again.json"}), 0) << err();
  Json again = readJson(dir_ / "again.json");
  EXPECT_EQ(again["devices"].size(), 28u);
  for (const auto& d : again["devices"]) EXPECT_EQ(d["status"], "stopped");

  // Files that are no plant.
  std::ofstream(dir_ / "broken.json") << "{\"version\": 1, \"devices\": [";
  std::ofstream(dir_ / "v2.json") << "{\"version\": 2}";
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {{"missing.json", "读取配置包失败: open missing.json"},
               {"broken.json", "配置包格式错误"},
               {"v2.json", "导入配置包 v2.json 失败"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    EXPECT_EQ(run({"-c", "run.yaml", "--import", tc.file, "--replace"}), 1);
    EXPECT_NE(err().find(tc.text), std::string::npos) << err();
  }
}

}  // namespace

namespace {

// The example's storage unit (a 1 MW PCS on the time-of-use schedule and its
// 2 MWh BMS) over a simulated day at ×3600 (a tick is a simulated hour): the
// state of charge, read over Modbus, rises in the valley (charging
// 00:00-08:00) and falls in the peak (discharging 10:00-12:00), and the
// converter's power has the sign of what it does.
TEST_F(MainProcess, ExampleStorageFollowsTheTimeOfUseDay) {
  using telvaro::util::Json;
  const char* src = std::getenv("TELVARO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  Json plant = readJson(fs::path(src) / "examples" / "plant-2mw.json");
  const int modbusPort = freePort();
  plant["forwarders"][0]["listen_port"] = modbusPort;
  plant["forwarders"][1]["listen_port"] = freePort();
  std::ofstream(dir_ / "plant.json") << plant.dump(2);
  // The Modbus registers of the BMS's soc and the PCS's p.
  std::map<std::string, std::string> modelOf;
  for (const auto& d : plant["devices"]) modelOf[d["uuid"]] = d["model_id"];
  std::map<std::string, std::string> pointOf;  // "model/field" -> point
  for (const auto& p : plant["device_points"])
    pointOf[modelOf[p["device_uuid"]] + "/" + p["point_field"].get<std::string>()] = p["point_id"];
  auto addrOf = [&](const std::string& key) {
    for (const auto& m : plant["forward_mappings"])
      if (m["point_id"] == pointOf[key] && m["forwarder_id"] == plant["forwarders"][0]["id"]) return m["target_addr"].get<int>();
    return -1;
  };
  const int socAddr = addrOf("bms2000/soc"), pAddr = addrOf("pcs1000/p");
  ASSERT_GE(socAddr, 0);
  ASSERT_GE(pAddr, 0);

  const fs::path log = dir_ / "app.log";
  const int httpPort = freePort();
  std::ofstream(dir_ / "run.yaml") << "server:\n  port: " << httpPort << "\ndatabase:\n  path: "
                                   << (dir_ / "sim.db").string() << "\nlog:\n  file: " << log.string() << "\n";
  start({"-c", "run.yaml", "--import", "plant.json", "--start-all"});
  ASSERT_TRUE(waitFor(log, "已启动全部设备和转发器")) << slurp(log) << err();
  const std::string set =
      httpSend(httpPort, "PUT", "/api/sim-clock", R"({"set_time":true,"hour":0,"minute":0,"speed":3600})");
  ASSERT_NE(set.find("\"code\":0"), std::string::npos) << set;

  // Samples of (simulated hour, SOC %, PCS kW) until 13:30 of that day. A
  // tick lands anywhere in its simulated hour, and the battery counts what
  // the converter drew on its last tick: what a tick in one slot does shows
  // within the next hour.
  struct Sample {
    double hour, soc, p;
  };
  std::vector<Sample> samples;
  telvaro::testing::Master master(static_cast<std::uint16_t>(modbusPort));
  ASSERT_TRUE(master.connected());
  for (int i = 0; i < 600; ++i) {
    const std::string clock = httpGet(httpPort, "/api/sim-clock");
    const auto at = clock.find("\"sim_time\":\"");
    ASSERT_NE(at, std::string::npos) << clock;
    const std::string t = clock.substr(at + 12, 19);  // "YYYY-MM-DD HH:MM:SS"
    const double hour = std::stoi(t.substr(11, 2)) + std::stoi(t.substr(14, 2)) / 60.0;
    if (!samples.empty() && hour < samples.back().hour) break;  // the next day
    const auto soc = master.read(socAddr, 1);
    const auto p = master.read(pAddr, 2);
    ASSERT_EQ(soc.err, 0) << modbus_strerror(soc.err);
    ASSERT_EQ(p.err, 0) << modbus_strerror(p.err);
    const auto raw = static_cast<std::int32_t>((static_cast<std::uint32_t>(p.regs[0]) << 16) | p.regs[1]);
    samples.push_back({hour, soc.regs[0] / 10.0, raw / 10.0});
    if (hour >= 13.5) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(samples.empty());
  std::string trace;
  for (const auto& s : samples) trace += std::to_string(s.hour) + " " + std::to_string(s.soc) + " " + std::to_string(s.p) + "\n";
  ASSERT_GE(samples.back().hour, 13.5) << "the day did not get to 13:30\n" << trace;
  // The last sample at or before `h`; the lowest and highest power in [from, to).
  auto at = [&](double h) {
    Sample s{-1, -1, 0};
    for (const auto& x : samples)
      if (x.hour <= h) s = x;
    return s;
  };
  auto power = [&](double from, double to) {
    std::pair<double, double> lohi{0, 0};
    for (const auto& x : samples)
      if (x.hour >= from && x.hour < to) lohi = {std::min(lohi.first, x.p), std::max(lohi.second, x.p)};
    return lohi;
  };
  ASSERT_GE(at(1).hour, 0) << trace;
  // 250 kW for 2 MWh through 0.95: about 12 % an hour each way.
  EXPECT_GT(at(7.5).soc, at(1).soc + 20) << "charged in the valley\n" << trace;
  EXPECT_LT(at(13.5).soc, at(9.9).soc - 20) << "discharged in the peak\n" << trace;
  // Within the scenario's 0.5 % measurement noise.
  EXPECT_NEAR(power(1, 8).first, -250, 2) << "charging is negative\n" << trace;
  EXPECT_NEAR(power(10.5, 12).second, 250, 2) << "discharging is positive\n" << trace;
  EXPECT_EQ(power(13, 13.5), (std::pair<double, double>{0, 0})) << "standby after the peak\n" << trace;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 0);
}

// Plant files that cannot be used say why: a directory to export into, a
// device to import from (it would be read for ever); a good export prints its
// one result line and nothing else.
TEST_F(MainProcess, PlantFileErrorsSayWhatIsWrong) {
  std::ofstream(dir_ / "run.yaml") << "database:\n  path: " << (dir_ / "sim.db").string()
                                   << "\nlog:\n  file: " << (dir_ / "app.log").string() << "\n";
  fs::create_directories(dir_ / "out");
  EXPECT_EQ(run({"-c", "run.yaml", "--export", "out"}), 1);
  EXPECT_NE(err().find("写配置包失败: out 是目录，请给出文件名"), std::string::npos) << err();
  EXPECT_EQ(run({"-c", "run.yaml", "--import", "/dev/zero"}), 1);
  EXPECT_NE(err().find("读取配置包失败: /dev/zero 不是普通文件"), std::string::npos) << err();
  EXPECT_EQ(run({"-c", "run.yaml", "--export", "plant.json"}), 0) << err();
  EXPECT_EQ(out(), "已导出配置包 plant.json: 0 台设备、0 个转发器\n");
}

// A second process on the database of a running server: an import with
// --replace is refused and names the server; an export, which only reads,
// still works.
TEST_F(MainProcess, ImportIsRefusedWhileAnotherProcessServesTheDatabase) {
  const char* src = std::getenv("TELVARO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path log = dir_ / "app.log";
  const int httpPort = freePort();
  std::ofstream(dir_ / "run.yaml") << "server:\n  port: " << httpPort << "\ndatabase:\n  path: "
                                   << (dir_ / "sim.db").string() << "\nlog:\n  file: " << log.string() << "\n";
  start({"-c", "run.yaml"});
  ASSERT_TRUE(waitFor(log, "HTTP 服务启动")) << slurp(log) << err();
  const pid_t server = pid_;
  pid_ = -1;

  EXPECT_EQ(run({"-c", "run.yaml", "--import", (fs::path(src) / "examples" / "plant-2mw.json").string(),
                 "--replace"}),
            1);
  EXPECT_NE(err().find("正被另一个进程使用(pid " + std::to_string(server) + ":"), std::string::npos) << err();
  EXPECT_NE(err().find("run.yaml"), std::string::npos) << err();  // its command line
  EXPECT_EQ(httpGet(httpPort, "/api/devices").find("逆变器"), std::string::npos);  // nothing was imported

  EXPECT_EQ(run({"-c", "run.yaml", "--export", (dir_ / "out.json").string()}), 0) << err();
  pid_ = server;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 0);
  // Once it has stopped, the database is free again (and the importer
  // serves it from then on).
  start({"-c", "run.yaml", "--import", (fs::path(src) / "examples" / "plant-2mw.json").string(), "--replace"});
  ASSERT_TRUE(waitFor(dir_ / "stdout.txt", "已导入配置包")) << err();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait(), 0);
}

}  // namespace

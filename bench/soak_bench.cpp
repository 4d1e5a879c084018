// Soak run of the whole application (not part of CI): devices on their
// built-in schedules, forwarders polled by Modbus masters once a second, the
// simulated clock fast enough to pass days in minutes. The configuration is
// made by an App in this process, which then stops; the built telvaro binary
// then runs it as a process of its own (restoring the running devices and
// forwarders), so that what is measured is the service alone, not this
// program's own requests and parsing. Every simulated hour it samples the
// service's resident memory and the cumulative energy counters of every
// device. At the end it reports:
//  - RSS per simulated hour and its spread after the first hour (the memory
//    must be flat: within 5 % of its lowest value);
//  - cumulative counters that went down (must be none);
//  - Modbus reads that failed (must be none);
//  - error-level lines in the process log (must be none).
// Exit status 0 when every check held.
//
//   soak_bench [--devices N] [--forwarders F] [--days D] [--speed S] [--binary PATH]
//   (defaults 1000, 10, 7, 3600: 168 simulated hours in about 3 real minutes;
//   the binary defaults to ../telvaro next to this program)
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "store/forwarding.h"
#include "store/store.h"
#include "util/json.h"

namespace {

using namespace telvaro;
using namespace std::chrono_literals;
using http::testing::Fetch;
using util::Json;
namespace fs = std::filesystem;

// Counters that only ever grow (the daily ones restart at midnight).
constexpr const char* kCumulative[] = {"ep_total",    "ep_positive",  "ep_negative", "eq_positive",
                                       "eq_negative", "total_energy", "total_feed",  "run_hours"};

// The service process, stopped at exit when it still runs.
pid_t gService = 0;

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// A TCP port that was free a moment ago (bound to 0, read, closed).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct Api {
  uint16_t port;
  // The data of an enveloped answer; exits on anything but code 0.
  Json Call(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto r = Fetch(port, method, target, body, {{"Content-Type", "application/json"}});
    auto j = util::Parse(r.body, util::kMaxNesting);
    if (r.status != 200 || !j || (*j)["code"] != 0) {
      std::fprintf(stderr, "%s %s failed: %d %s %s\n", method.c_str(), target.c_str(), r.status, r.error.c_str(),
                   r.body.substr(0, 200).c_str());
      std::exit(2);
    }
    return (*j)["data"];
  }
};

// One master per forwarder: reads every mapped register once a second, in
// requests of at most 125 registers.
struct Master {
  uint16_t port = 0;
  int64_t top = 0;  // one past the highest mapped register
  std::atomic<int64_t> ok{0}, failed{0};
  std::thread thread;

  void Run(const std::atomic<bool>& stop) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 2, 0);
    modbus_set_slave(ctx, 1);
    bool connected = modbus_connect(ctx) == 0;
    std::vector<uint16_t> regs(125);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      if (!connected) connected = modbus_connect(ctx) == 0;
      for (int64_t a = 0; connected && a < top; a += 125) {
        const int n = static_cast<int>(std::min<int64_t>(125, top - a));
        if (modbus_read_registers(ctx, static_cast<int>(a), n, regs.data()) == n) {
          ++ok;
        } else {
          ++failed;
          if (errno != EMBXILADD && errno != EMBXSBUSY) {  // an exception reply keeps the connection
            modbus_close(ctx);
            connected = false;
          }
        }
      }
      next += 1s;
      std::this_thread::sleep_until(next);
    }
    modbus_close(ctx);
    modbus_free(ctx);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int devices = 1000, forwarders = 10, days = 7;
  double speed = 3600;
  std::string binary = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "telvaro").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--binary") binary = argv[i + 1];
    if (k == "--devices") devices = std::atoi(argv[i + 1]);
    else if (k == "--forwarders") forwarders = std::atoi(argv[i + 1]);
    else if (k == "--days") days = std::atoi(argv[i + 1]);
    else if (k == "--speed") speed = std::atof(argv[i + 1]);
  }
  setenv("TZ", "Asia/Shanghai", 1);
  // The database goes to memory-backed /dev/shm when there is one: the run
  // measures memory and counters, not the disk's sync time (thousands of
  // single-row commits while setting up).
  const fs::path base = std::getenv("TELVARO_SOAK_DIR") != nullptr ? fs::path(std::getenv("TELVARO_SOAK_DIR"))
                        : fs::is_directory("/dev/shm")                ? fs::path("/dev/shm")
                                                                      : fs::temp_directory_path();
  const fs::path dir = base / ("telvaro_soak_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string logFile = (dir / "soak.log").string();
  logger::Options lo;
  lo.Level = "info";
  lo.File = logFile;
  if (!logger::Init(lo).ok()) return 2;

  config::Config cfg;
  cfg.ApplyDefaults();
  cfg.Server.Port = 0;
  cfg.Database.Path = (dir / "sim.db").string();
  cfg.Log.File = logFile;
  cfg.Simulator.TickSeconds = 1;
  auto app = std::make_unique<app::App>(cfg, util::FileTree{});
  if (auto st = app->Init(); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message().c_str());
    return 2;
  }
  app->Work();
  while (!app->Restored()) std::this_thread::sleep_for(50ms);
  const Api api{app->HTTPPort()};

  // Devices on the built-in schedules, a third of each type.
  struct Kind {
    const char* model;
    const char* schedule;
  };
  const Kind kinds[] = {{"sg110hx", "schedule_inv_daily"},
                        {"adw300", "schedule_meter_factory"},
                        {"weather_station", "schedule_weather_daily"}};
  std::vector<std::string> uuids;
  for (int i = 0; i < devices; ++i) {
    const Kind& k = kinds[i % 3];
    Json body = {{"name", "soak-" + std::to_string(i)}, {"model_id", k.model}, {"mode", "schedule"},
                 {"schedule_id", k.schedule}, {"station_id", "station_default"}};
    uuids.push_back(api.Call("POST", "/api/devices", body.dump())["uuid"].get<std::string>());
  }
  std::vector<std::unique_ptr<Master>> masters;
  std::vector<std::string> fwIDs;
  for (int f = 0; f < forwarders; ++f) {
    const int port = FreePort();
    Json body = {{"name", "soak-fw-" + std::to_string(f)}, {"protocol", "modbus_tcp"}, {"listen_port", port}};
    fwIDs.push_back(api.Call("POST", "/api/forwarders", body.dump())["id"].get<std::string>());
    auto m = std::make_unique<Master>();
    m->port = static_cast<uint16_t>(port);
    masters.push_back(std::move(m));
  }
  for (int i = 0; i < devices; ++i)
    api.Call("POST", "/api/forwarders/" + fwIDs[i % forwarders] + "/mappings/device-all",
             Json{{"device_uuid", uuids[i]}}.dump());
  for (int f = 0; f < forwarders; ++f) {
    auto mappings = app->Stores()->forwarding.ListMappings(fwIDs[f]);
    for (const auto& m : *mappings)
      masters[f]->top = std::max(masters[f]->top, m.TargetAddr + app->Stores()->forwarding.QuantityForPoint(m.PointID));
  }
  for (const auto& u : uuids) api.Call("POST", "/api/devices/" + u + "/start");
  for (const auto& id : fwIDs) api.Call("POST", "/api/forwarders/" + id + "/start");
  // Stored as running: the service started below brings them back.
  app->Stop();
  app.reset();
  logger::Sync();

  const int port = FreePort();
  const std::string serviceLog = (dir / "service.log").string();
  {
    std::ofstream yaml(dir / "config.yaml");
    yaml << "server:\n  port: " << port << "\ndatabase:\n  path: " << cfg.Database.Path
         << "\nlog:\n  level: info\n  file: " << serviceLog << "\n";
  }
  const std::string cfgPath = (dir / "config.yaml").string();
  const pid_t service = ::fork();
  if (service > 0) {
    // Every way out of this program (Api::Call exits on a refused request)
    // takes the service down with it.
    gService = service;
    std::atexit([] {
      if (gService > 0 && ::kill(gService, SIGTERM) == 0) ::waitpid(gService, nullptr, 0);
    });
  }
  if (service == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execl(binary.c_str(), binary.c_str(), "-c", cfgPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const Api api2{static_cast<uint16_t>(port)};
  for (int i = 0;; ++i) {
    auto r = Fetch(static_cast<uint16_t>(port), "GET", "/api/health", "", {});
    if (r.status == 200) break;
    if (i > 600 || ::waitpid(service, nullptr, WNOHANG) == service) {
      std::fprintf(stderr, "%s did not start\n", binary.c_str());
      return 2;
    }
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0;; ++i) {
    // Every device has values once the engine runs them all.
    if (static_cast<int>(api2.Call("GET", "/api/monitor/device-values").size()) >= devices) break;
    if (i > 240) {
      std::fprintf(stderr, "the service did not restore its devices\n");
      return 2;
    }
    std::this_thread::sleep_for(500ms);
  }

  std::atomic<bool> stop{false};
  for (auto& m : masters) m->thread = std::thread([&m, &stop] { m->Run(stop); });
  api2.Call("PUT", "/api/sim-clock", Json{{"set_time", true}, {"hour", 0}, {"minute", 0}, {"speed", speed}}.dump());

  // Every simulated hour (by the service's speed, on the real clock): RSS
  // and the cumulative counters.
  const int hours = days * 24;
  std::map<std::string, double> last;  // device/field -> value
  std::vector<double> rss;
  int64_t wentDown = 0, samples = 0;
  const auto realStart = std::chrono::steady_clock::now();
  const auto simHour = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(3600.0 / speed));
  for (int h = 1; h <= hours; ++h) {
    std::this_thread::sleep_until(realStart + h * simHour);
    rss.push_back(RssMiB(service));
    Json values = api2.Call("GET", "/api/monitor/device-values");
    for (auto it = values.begin(); it != values.end(); ++it) {
      for (const char* f : kCumulative) {
        auto v = it.value().find(f);
        if (v == it.value().end() || !v->is_object() || !(*v)["value"].is_number()) continue;
        const double now = (*v)["value"].get<double>();
        const std::string key = it.key() + "/" + f;
        auto [prev, fresh] = last.try_emplace(key, now);
        if (!fresh && now < prev->second) {
          if (++wentDown <= 10)
            std::printf("counter went down: %s %.6f -> %.6f (hour %d)\n", key.c_str(), prev->second, now, h);
        }
        prev->second = now;
        ++samples;
      }
    }
    if (h % 6 == 0 || h == 1) std::printf("hour %3d  rss %8.1f MiB\n", h, rss.back());
    std::fflush(stdout);
  }
  const double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
  stop = true;
  for (auto& m : masters) m->thread.join();
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  gService = 0;

  int64_t errorLines = 0;
  for (const auto& file : {logFile, serviceLog}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"level\":\"ERROR\"") != std::string::npos || line.find("\"level\":\"error\"") != std::string::npos) {
        if (++errorLines <= 10) std::printf("error line: %s\n", line.substr(0, 300).c_str());
      }
    }
  }
  int64_t reads = 0, failed = 0;
  for (auto& m : masters) {
    reads += m->ok.load();
    failed += m->failed.load();
  }
  const double lo_ = rss.size() > 1 ? *std::min_element(rss.begin() + 1, rss.end()) : 0;
  const double hi = rss.size() > 1 ? *std::max_element(rss.begin() + 1, rss.end()) : 0;
  const double spread = lo_ > 0 ? (hi - lo_) / lo_ * 100 : 0;
  std::printf("\n%d devices, %d forwarders, %d simulated hours at speed %.0f in %.0f s real\n", devices, forwarders,
              hours, speed, realSeconds);
  std::printf("RSS after hour 1: %.1f MiB; hours 2-%d: min %.1f, max %.1f MiB, spread %.2f %% (limit 5 %%)\n",
              rss.empty() ? 0 : rss.front(), hours, lo_, hi, spread);
  std::printf("RSS per simulated hour (MiB):");
  for (std::size_t i = 0; i < rss.size(); ++i) std::printf("%s%.1f", i % 24 == 0 ? "\n " : " ", rss[i]);
  std::printf("\n");
  std::printf("cumulative counter samples %lld, went down %lld\n", static_cast<long long>(samples),
              static_cast<long long>(wentDown));
  std::printf("Modbus reads ok %lld, failed %lld\n", static_cast<long long>(reads), static_cast<long long>(failed));
  std::printf("error-level log lines %lld\n", static_cast<long long>(errorLines));
  fs::remove_all(dir);
  const bool pass = spread <= 5 && wentDown == 0 && failed == 0 && errorLines == 0 && samples > 0 && reads > 0;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

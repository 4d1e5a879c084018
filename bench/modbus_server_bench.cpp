// Load benchmark: our Modbus TCP server against a minimal reference server
// built on libmodbus's own server API (select loop, modbus_receive +
// modbus_reply on a modbus_mapping_t), both on 127.0.0.1, both driven by the
// same libmodbus masters reading 125 holding registers in a closed loop.
//
//   modbus_server_bench [seconds per server, default 3]
//
// Each server's time is cut into BENCH_ROUNDS rounds (default 5) run in
// turn with the others, the order rotating, so that a change in the
// machine's load hits all three alike; the figures are medians over rounds,
// and a ratio is the median of the rounds' ratios.
//
// BENCH_THREADS=n sets the size of the shared pool (default 2, the
// program's minimum) that runs the listeners and the devices; connections
// run on one single-threaded loop per core (SessionWorkers), as in the
// program.
//
// "ours" runs twice: once with a static table behind the server alone, and
// once as a real forwarder ("ours+map"): the forwarder manager's slave with
// its register map over every point of two running inverters and a running
// meter (ticking every second on the same two-thread pool), values read from
// the live cache and encoded per point, through the request handler.
//
// Prints requests/s, p50 and p99 latency per server and scenario (1 and 32
// concurrent connections) and the ratios against the reference measured in
// this run.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <filesystem>
#include <string>

#include <boost/asio.hpp>

#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "forwarder/manager.h"
#include "forwarder/modbus/handler.h"
#include "forwarder/modbus/server.h"
#include "forwarder/modbus/workers.h"
#include "engine/scheduler.h"
#include "simclock/clock.h"
#include "pointtable/registry.h"
#include "store/store.h"

namespace m = telvaro::forwarder::modbus;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRegisters = 125;

// Holding registers 0..124 from a static table.
class StaticMapHandler : public m::RequestHandler {
 public:
  StaticMapHandler() {
    for (int i = 0; i < kRegisters; ++i) regs_[i] = static_cast<std::uint16_t>(i * 7);
  }
  m::RegistersResult HandleHoldingRegisters(const m::RegistersRequest& r) override {
    if (r.IsWrite || r.Address + r.Quantity > kRegisters) return m::ExceptionCode::kIllegalDataAddress;
    return std::vector<std::uint16_t>(regs_ + r.Address, regs_ + r.Address + r.Quantity);
  }
  m::RegistersResult HandleInputRegisters(const m::RegistersRequest&) override {
    return m::ExceptionCode::kIllegalFunction;
  }
  m::BitsResult HandleCoils(const m::BitsRequest&) override { return m::ExceptionCode::kIllegalFunction; }
  m::BitsResult HandleDiscreteInputs(const m::BitsRequest&) override {
    return m::ExceptionCode::kIllegalFunction;
  }

 private:
  std::uint16_t regs_[kRegisters];
};

// A free port on 127.0.0.1 (bound and released; fine for a benchmark).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The reference: one thread, select() over the listener and all clients.
class ReferenceServer {
 public:
  explicit ReferenceServer(int port) : port_(port) {
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    map_ = modbus_mapping_new(0, 0, kRegisters, 0);
    for (int i = 0; i < kRegisters; ++i) map_->tab_registers[i] = static_cast<std::uint16_t>(i * 7);
    listen_fd_ = modbus_tcp_listen(ctx_, 64);
    if (listen_fd_ < 0) {
      std::fprintf(stderr, "reference listen: %s\n", modbus_strerror(errno));
      std::exit(1);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~ReferenceServer() {
    stop_ = true;
    thread_.join();
    for (int fd = 0; fd <= fdmax_; ++fd) {
      if (FD_ISSET(fd, &all_)) close(fd);
    }
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }

 private:
  void Loop() {
    FD_ZERO(&all_);
    FD_SET(listen_fd_, &all_);
    fdmax_ = listen_fd_;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set ready = all_;
      timeval tv{0, 100000};
      if (select(fdmax_ + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= fdmax_; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listen_fd_) {
          const int c = accept(listen_fd_, nullptr, nullptr);
          if (c >= 0) {
            FD_SET(c, &all_);
            fdmax_ = std::max(fdmax_, c);
          }
          continue;
        }
        modbus_set_socket(ctx_, fd);
        const int rc = modbus_receive(ctx_, query);
        if (rc > 0) {
          modbus_reply(ctx_, query, rc, map_);
        } else if (rc == -1) {
          close(fd);
          FD_CLR(fd, &all_);
        }
      }
    }
  }

  int port_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_fd_ = -1;
  fd_set all_;
  int fdmax_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Stats {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
};

// `clients` masters, each on its own thread and connection, read 125
// registers back to back for `seconds`.
// `check` says whether the last register must hold the static table's value.
Stats Drive(int port, int clients, double seconds, bool check = true) {
  std::vector<modbus_t*> ctxs;
  for (int i = 0; i < clients; ++i) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(c, 5, 0);
    modbus_set_slave(c, 1);  // the forwarder's unit identifier
    if (modbus_connect(c) != 0) {
      std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
      std::exit(1);
    }
    ctxs.push_back(c);
  }
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::vector<std::vector<float>> lat(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::uint16_t regs[kRegisters];
      lat[i].reserve(1 << 20);
      while (!go) std::this_thread::yield();
      while (!stop) {
        const auto t0 = Clock::now();
        if (modbus_read_registers(ctxs[i], 0, kRegisters, regs) != kRegisters || (check && regs[124] != 124 * 7)) {
          if (errors++ == 0) std::fprintf(stderr, "first error: %s\n", modbus_strerror(errno));
          continue;
        }
        lat[i].push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto* c : ctxs) {
    modbus_close(c);
    modbus_free(c);
  }
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Stats s;
  s.errors = errors;
  if (all.empty()) return s;
  std::sort(all.begin(), all.end());
  s.rps = static_cast<double>(all.size()) / elapsed;
  s.p50_us = all[all.size() / 2];
  s.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return s;
}

// A forwarder serving registers 0..124 (and beyond) from the points of
// running devices: two inverters and a meter, every point bound in table
// order without gaps. Everything lives in a temporary directory.
class MappedForwarder {
 public:
  explicit MappedForwarder(boost::asio::io_context& ioc) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "telvaro-mbbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Die("mkdtemp");
    dir_ = tmpl;
    auto db = telvaro::store::Open((dir_ / "sim.db").string());
    if (!db.ok()) Die("store");
    db_ = std::move(*db);
    auto reg = telvaro::pointtable::LoadBuiltin();
    if (!reg.ok()) Die("registry");
    registry_ = std::move(*reg);
    stores_ = std::make_unique<telvaro::store::Stores>(*db_, registry_.get());
    scheduler_ = std::make_unique<telvaro::engine::Scheduler>(telvaro::engine::Scheduler::FromStore(stores_->config));
    clock_ = std::make_unique<telvaro::simclock::Clock>(telvaro::util::FromLocal(2024, 6, 21, 12, 0, 0), 1.0);
    telvaro::engine::Services svc;
    svc.scheduler = scheduler_.get();
    svc.cache = &cache_;
    svc.registry = registry_.get();
    svc.clock = clock_.get();
    svc.counters = &stores_->counters;
    engine_ = std::make_unique<telvaro::engine::Engine>(telvaro::engine::EngineConfig{}, ioc, svc);
    engine_->InitCtx(nullptr);
    for (const auto& [type, sid] : {std::pair{"inverter", "B-inv"}, std::pair{"meter", "B-met"}}) {
      telvaro::model::Scenario sc;
      sc.ID = sid;
      sc.Name = sid;
      sc.DevType = type;
      sc.Params = "{}";
      if (!stores_->config.CreateScenario(sc).ok()) Die("scenario");
    }
    telvaro::model::Forwarder f;
    f.ID = "bench";
    f.Name = "bench";
    f.Protocol = "modbus_tcp";
    f.ListenPort = 15999;
    f.DefaultSlaveAddr = 1;
    f.Status = telvaro::model::RunStatus::kStopped;
    if (!stores_->forwarding.CreateForwarder(f).ok()) Die("forwarder");
    const char* devs[][3] = {{"inv-1", "sg110hx", "B-inv"}, {"met-1", "adw300", "B-met"}, {"inv-2", "sg110hx", "B-inv"}};
    for (const auto& d : devs) {
      telvaro::model::DeviceInstance dev;
      dev.UUID = d[0];
      dev.Name = d[0];
      dev.ModelID = d[1];
      dev.Mode = "manual";
      dev.ScenarioID = d[2];
      dev.Status = telvaro::model::RunStatus::kRunning;
      if (!stores_->config.CreateDevice(dev).ok()) Die("device");
      auto n = stores_->forwarding.AddDeviceAllPoints("bench", dev.UUID);
      if (!n.ok()) Die("mapping");
      points_ += *n;
      if (!engine_->StartDevice(dev).ok()) Die("start device");
    }
    mgr_ = std::make_unique<telvaro::forwarder::Manager>(ioc, stores_->forwarding, &cache_, engine_.get(),
                                                         registry_.get(), clock_.get());
    f.ListenPort = 0;
    if (auto st = mgr_->Start(f); !st.ok()) Die(st.error().message().c_str());
    // Points inside the read window.
    auto mapped = stores_->forwarding.ListMappedPointsByForwarder("bench");
    for (const auto& p : *mapped) inWindow_ += p.TargetAddr < kRegisters ? 1 : 0;
  }
  ~MappedForwarder() {
    mgr_->StopAll();
    engine_->StopAll();
    std::filesystem::remove_all(dir_);
  }
  int Port() const { return mgr_->Port("bench"); }
  long Points() const { return points_; }
  long PointsInWindow() const { return inWindow_; }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "mapped forwarder: %s\n", what);
    std::exit(1);
  }
  std::filesystem::path dir_;
  std::unique_ptr<telvaro::store::Database> db_;
  std::unique_ptr<telvaro::pointtable::Registry> registry_;
  std::unique_ptr<telvaro::store::Stores> stores_;
  std::unique_ptr<telvaro::engine::Scheduler> scheduler_;
  std::unique_ptr<telvaro::simclock::Clock> clock_;
  telvaro::cache::ShardedMap cache_;
  std::unique_ptr<telvaro::engine::Engine> engine_;
  std::unique_ptr<telvaro::forwarder::Manager> mgr_;
  long points_ = 0;
  long inWindow_ = 0;
};

void Print(const char* who, int clients, const Stats& s) {
  std::printf("%-10s %3d conn  %10.0f req/s  p50 %8.1f us  p99 %8.1f us  errors %ld\n", who, clients,
              s.rps, s.p50_us, s.p99_us, s.errors);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

  // Our server on a two-thread pool, the program's runtime model.
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  const int nthreads = std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 2;
  for (int i = 0; i < nthreads; ++i) pool.emplace_back([&] { ioc.run(); });
  // Room for 64 connections: a run's 32 masters connect while the previous
  // run's sessions may still be closing.
  // Connections on one single-threaded loop per core, as the forwarder
  // manager runs them.
  m::SessionWorkers workers(std::thread::hardware_concurrency());
  m::Server::Options opts{0, std::chrono::seconds(60), 64, {}};
  opts.SessionLoop = [&workers]() -> boost::asio::io_context& { return workers.Next(); };
  m::Server ours(ioc, std::make_shared<StaticMapHandler>(), opts);
  if (auto st = ours.Start(); !st.ok()) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  const int ref_port = FreePort();
  ReferenceServer ref(ref_port);
  auto mapped = std::make_unique<MappedForwarder>(ioc);
  std::printf("read of %d holding registers, %.1f s per server in %s rounds, loopback\n", kRegisters, seconds,
              std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "5");
  std::printf("ours+map: %ld mapped points of 3 running devices (1 s tick), %ld of them in the read window\n\n",
              mapped->Points(), mapped->PointsInWindow());

  const char* roundsEnv = std::getenv("BENCH_ROUNDS");
  const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 5);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const auto ratioOf = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  struct Server {
    const char* name;
    int port;
    bool check;
    std::vector<Stats> runs;
  };
  for (int clients : {1, 32}) {
    std::vector<Server> servers{{"ours", ours.Port(), true, {}},
                                {"ours+map", mapped->Port(), false, {}},
                                {"libmodbus", ref_port, true, {}}};
    for (auto& sv : servers) Drive(sv.port, clients, 0.3, sv.check);  // warm-up
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < servers.size(); ++k) {
        Server& sv = servers[(k + r) % servers.size()];
        sv.runs.push_back(Drive(sv.port, clients, seconds / rounds, sv.check));
      }
    }
    const Server& ref = servers[2];
    for (const Server& sv : servers) {
      Stats m;
      std::vector<double> rps, p50, p99;
      for (const Stats& st : sv.runs) {
        rps.push_back(st.rps);
        p50.push_back(st.p50_us);
        p99.push_back(st.p99_us);
        m.errors += st.errors;
      }
      m.rps = median(rps);
      m.p50_us = median(p50);
      m.p99_us = median(p99);
      Print(sv.name, clients, m);
    }
    for (std::size_t k = 0; k < 2; ++k) {
      std::vector<double> rps, p50, p99;
      for (int r = 0; r < rounds; ++r) {
        const Stats& a = servers[k].runs[r];
        const Stats& b = ref.runs[r];
        rps.push_back(ratioOf(a.rps, b.rps));
        p50.push_back(ratioOf(a.p50_us, b.p50_us));
        p99.push_back(ratioOf(a.p99_us, b.p99_us));
      }
      std::printf("ratio %s/reference (%d conn): throughput %.2f  p50 %.2f  p99 %.2f\n", servers[k].name, clients,
                  median(rps), median(p50), median(p99));
    }
    std::printf("\n");
  }
  mapped.reset();
  if (auto st = ours.Stop(); !st.ok()) return 1;
  guard.reset();
  for (auto& t : pool) t.join();
  return 0;
}

// Load benchmark: our Modbus TCP server against a minimal reference server
// built on libmodbus's own server API (select loop, modbus_receive +
// modbus_reply on a modbus_mapping_t), both on 127.0.0.1, both driven by the
// same libmodbus masters reading 125 holding registers in a closed loop.
//
//   modbus_server_bench [seconds per server and connection count, default 3]
//
// Every server runs in a process of its own (this program started again with
// --serve <kind>), so that its CPU time can be read from /proc apart from the
// masters': the CPU per request is the server process's time on a CPU (the
// sum over its threads of /proc/<pid>/task/<tid>/schedstat) during a run,
// divided by the requests answered in it.
//
// Servers:
//   ours       our server over a static table (the server alone);
//   ours+log   the same with a forwarder's traffic log attached that nobody
//              watches (what every forwarder runs with: connections listed,
//              requests counted per connection, none logged);
//   ours+watch the same while a console watches the log: every request
//              is kept in its ring (1,000 entries);
//   ours+map   a real forwarder: the forwarder manager's slave serving every
//              point of two running inverters and a running meter (1 s ticks
//              on a two-thread pool), values read from the live cache and
//              encoded per point;
//   floor      a bare epoll loop answering a prepared reply: what one read
//              and one write per request cost on this kernel (no server
//              can do less; shown for scale);
//   libmodbus  the reference, one thread, select() over all connections.
//
// Each server's time is cut into BENCH_ROUNDS rounds (default 5) run in turn
// with the others, the order rotating, so that a change in the machine's
// load hits all three alike; the figures are medians over rounds, and a ratio
// is the median of the rounds' ratios. BENCH_CONNS lists the connection
// counts (default "1,4,32"). BENCH_THREADS sets the size of our servers'
// shared pool (default 2, the program's minimum); connections run on one
// event loop per core (forwarder/slave/event_loop.h), as in the program.
//
// Prints per server and connection count: requests/s, p50 and p99 latency,
// server CPU µs per request; then ours/reference ratios of CPU per request
// and of throughput.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "cache/sharded_map.h"
#include "engine/engine.h"
#include "engine/scheduler.h"
#include "forwarder/manager.h"
#include "forwarder/modbus/handler.h"
#include "forwarder/modbus/server.h"
#include "forwarder/slave/event_loop.h"
#include "forwarder/slave/traffic_log.h"
#include "pointtable/registry.h"
#include "simclock/clock.h"
#include "store/store.h"

namespace m = telvaro::forwarder::modbus;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRegisters = 125;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "modbus_server_bench: %s\n", what);
  std::exit(1);
}

// ---- the servers (each in its own process) ----

// Holding registers 0..124 from a static table.
class StaticMapHandler : public m::RequestHandler {
 public:
  StaticMapHandler() {
    for (int i = 0; i < kRegisters; ++i) regs_[i] = static_cast<std::uint16_t>(i * 7);
  }
  m::RegistersResult HandleHoldingRegisters(const m::RegistersRequest& r) override {
    if (r.IsWrite || r.Address + r.Quantity > kRegisters) return m::ExceptionCode::kIllegalDataAddress;
    return std::span<const std::uint16_t>(regs_ + r.Address, r.Quantity);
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
      if (!engine_->StartDevice(dev).ok()) Die("start device");
    }
    mgr_ = std::make_unique<telvaro::forwarder::Manager>(ioc, stores_->forwarding, &cache_, engine_.get(),
                                                         registry_.get(), clock_.get());
    f.ListenPort = 0;
    if (auto st = mgr_->Start(f); !st.ok()) Die(st.error().message().c_str());
  }
  ~MappedForwarder() {
    mgr_->StopAll();
    engine_->StopAll();
    std::filesystem::remove_all(dir_);
  }
  int Port() const { return mgr_->Port("bench"); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<telvaro::store::Database> db_;
  std::unique_ptr<telvaro::pointtable::Registry> registry_;
  std::unique_ptr<telvaro::store::Stores> stores_;
  std::unique_ptr<telvaro::engine::Scheduler> scheduler_;
  std::unique_ptr<telvaro::simclock::Clock> clock_;
  telvaro::cache::ShardedMap cache_;
  std::unique_ptr<telvaro::engine::Engine> engine_;
  std::unique_ptr<telvaro::forwarder::Manager> mgr_;
};

// A server tells the driver its port on descriptor 3 (its stdout goes to
// /dev/null: the store logs there).
void ReportPort(int port) {
  if (std::getenv("BENCH_CHILD") == nullptr) {  // started by hand
    std::fprintf(stderr, "PORT %d\n", port);
    return;
  }
  dprintf(3, "PORT %d\n", port);
  close(3);
}

// A listening socket on 127.0.0.1 at a free port, reported to the driver.
int ListenLoopback(int flags) {
  const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) Die("listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ReportPort(ntohs(a.sin_port));
  return fd;
}

// The reference: one thread, select() over the listener and all clients.
// Serves until stdin closes.
int ServeLibmodbus() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegisters, 0);
  for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = static_cast<std::uint16_t>(i * 7);
  // modbus_tcp_listen cannot bind port 0 and tell which it got: bind here.
  const int listen_fd = ListenLoopback(0);

  fd_set all;
  FD_ZERO(&all);
  FD_SET(listen_fd, &all);
  FD_SET(STDIN_FILENO, &all);
  int fdmax = listen_fd;
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    fd_set ready = all;
    if (select(fdmax + 1, &ready, nullptr, nullptr, nullptr) <= 0) continue;
    for (int fd = 0; fd <= fdmax; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == STDIN_FILENO) {
        char c;
        if (read(STDIN_FILENO, &c, 1) <= 0) return 0;
        continue;
      }
      if (fd == listen_fd) {
        const int c = accept(listen_fd, nullptr, nullptr);
        if (c >= 0) {
          FD_SET(c, &all);
          fdmax = std::max(fdmax, c);
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      const int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        modbus_reply(ctx, query, rc, map);
      } else if (rc == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}

// The floor: one thread, a level-triggered epoll loop, one read and one write
// per request, the reply of the static table prepared once (only the
// transaction id is copied in), no request checks. No server can answer with
// less work on this kernel; it shows how much of a server's CPU per request
// is the system calls. Serves until stdin closes.
int ServeFloor() {
  const int yes = 1;
  const int listen_fd = ListenLoopback(SOCK_NONBLOCK);
  std::uint8_t reply[7 + 2 + 2 * kRegisters] = {0, 0, 0, 0, 0, 3 + 2 * kRegisters, 1, 3, 2 * kRegisters};
  for (int i = 0; i < kRegisters; ++i) {
    reply[9 + 2 * i] = static_cast<std::uint8_t>((i * 7) >> 8);
    reply[10 + 2 * i] = static_cast<std::uint8_t>((i * 7) & 0xFF);
  }
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  ev.data.fd = STDIN_FILENO;
  epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
  epoll_event events[64];
  std::uint8_t buf[260];
  for (;;) {
    const int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == STDIN_FILENO) return 0;
      if (fd == listen_fd) {
        const int c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        continue;
      }
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        close(fd);
        continue;
      }
      reply[0] = buf[0];
      reply[1] = buf[1];
      (void)!send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    }
  }
}

// Ours: the server alone ("static"), with a traffic log ("log", "watch"),
// or a forwarder ("map"), on the program's runtime model. Serves until stdin
// closes.
int ServeOurs(const std::string& kind) {
  const bool mapped = kind == "map";
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  const int nthreads = std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 2;
  for (int i = 0; i < nthreads; ++i) pool.emplace_back([&] { ioc.run(); });
  std::unique_ptr<telvaro::forwarder::EventLoops> loops;
  std::unique_ptr<m::Server> server;
  std::unique_ptr<MappedForwarder> forwarder;
  int port = 0;
  if (mapped) {
    forwarder = std::make_unique<MappedForwarder>(ioc);
    port = forwarder->Port();
  } else {
    loops = std::make_unique<telvaro::forwarder::EventLoops>(std::thread::hardware_concurrency());
    // Room for 64 connections: a run's 32 masters connect while the
    // previous run's sessions may still be closing.
    m::Server::Options opts;
    opts.MaxConnections = 64;
    opts.Loops = loops.get();
    if (kind == "log" || kind == "watch") {
      opts.Log = std::make_shared<telvaro::forwarder::TrafficLog>();
      if (kind == "watch") opts.Log->Watch(std::chrono::hours(24));
    }
    server = std::make_unique<m::Server>(ioc, std::make_shared<StaticMapHandler>(), opts);
    if (auto st = server->Start(); !st.ok()) Die(st.error().message().c_str());
    port = server->Port();
  }
  ReportPort(port);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  forwarder.reset();
  if (server) (void)server->Stop();
  guard.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- the driver ----

// A server process: its pid, the pipe to its stdin (closing it ends the
// server) and its port.
struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
  int port = 0;
};

Child Spawn(const char* kind) {
  int in[2], out[2];
  // Close-on-exec: a later server must not inherit an earlier one's stdin.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    const int port = fcntl(out[1], F_DUPFD, 10);  // above every pipe end
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    dup2(port, 3);
    close(port);
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
    setenv("BENCH_CHILD", "1", 1);
    execl("/proc/self/exe", "modbus_server_bench", "--serve", kind, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  Child c;
  c.pid = pid;
  c.stdinFd = in[1];
  FILE* f = fdopen(out[0], "r");
  if (f == nullptr || std::fscanf(f, "PORT %d", &c.port) != 1) Die("server did not start");
  std::fclose(f);
  return c;
}

void Finish(Child& c) {
  close(c.stdinFd);
  int status = 0;
  waitpid(c.pid, &status, 0);
}

// Nanoseconds the process's threads have spent on a CPU.
std::uint64_t CpuNanos(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t sum = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  closedir(d);
  return sum;
}

struct Stats {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;  // server CPU per request
  long errors = 0;
};

// `clients` masters, each on its own thread and connection, read 125
// registers back to back for `seconds`. `check` says whether the last
// register must hold the static table's value.
Stats Drive(const Child& server, int clients, double seconds, bool check) {
  std::vector<modbus_t*> ctxs;
  for (int i = 0; i < clients; ++i) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", server.port);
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
  const std::uint64_t cpu0 = CpuNanos(server.pid);
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t cpu1 = CpuNanos(server.pid);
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
  s.cpu_us = static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(all.size());
  return s;
}

std::vector<int> ConnCounts() {
  const char* env = std::getenv("BENCH_CONNS");
  std::vector<int> out;
  std::stringstream in(env ? env : "1,4,32");
  std::string part;
  while (std::getline(in, part, ','))
    if (int n = std::atoi(part.c_str()); n > 0) out.push_back(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--serve") == 0) {
    if (std::strcmp(argv[2], "libmodbus") == 0) return ServeLibmodbus();
    if (std::strcmp(argv[2], "floor") == 0) return ServeFloor();
    return ServeOurs(argv[2]);
  }
  // --drive <pid> <port> <connections> <seconds>: load a server started by
  // hand (for a profiler attached to it) and print its figures.
  if (argc > 5 && std::strcmp(argv[1], "--drive") == 0) {
    Child c;
    c.pid = std::atoi(argv[2]);
    c.port = std::atoi(argv[3]);
    const Stats s = Drive(c, std::atoi(argv[4]), std::atof(argv[5]), false);
    std::printf("%.0f req/s  p50 %.1f us  p99 %.1f us  cpu %.2f us/req  errors %ld\n", s.rps, s.p50_us, s.p99_us,
                s.cpu_us, s.errors);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const char* roundsEnv = std::getenv("BENCH_ROUNDS");
  const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 5);

  struct Server {
    const char* name;
    const char* kind;
    bool check;
    Child child;
    std::vector<Stats> runs;
  };
  std::vector<Server> servers{{"ours", "static", true, {}, {}},
                              {"ours+log", "log", true, {}, {}},
                              {"ours+watch", "watch", true, {}, {}},
                              {"ours+map", "map", false, {}, {}},
                              {"floor", "floor", true, {}, {}},
                              {"libmodbus", "libmodbus", true, {}, {}}};
  for (auto& sv : servers) sv.child = Spawn(sv.kind);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the devices' first ticks
  std::printf("read of %d holding registers, %.1f s per server and connection count in %d rounds, loopback,\n"
              "each server in its own process (CPU = its threads' time on a CPU / requests answered)\n\n",
              kRegisters, seconds, rounds);

  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const auto ratioOf = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (int clients : ConnCounts()) {
    for (auto& sv : servers) {
      sv.runs.clear();
      Drive(sv.child, clients, 0.3, sv.check);  // warm-up
    }
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < servers.size(); ++k) {
        Server& sv = servers[(k + r) % servers.size()];
        sv.runs.push_back(Drive(sv.child, clients, seconds / rounds, sv.check));
      }
    }
    const Server& ref = servers.back();
    for (const Server& sv : servers) {
      std::vector<double> rps, p50, p99, cpu;
      long errors = 0;
      for (const Stats& st : sv.runs) {
        rps.push_back(st.rps);
        p50.push_back(st.p50_us);
        p99.push_back(st.p99_us);
        cpu.push_back(st.cpu_us);
        errors += st.errors;
      }
      std::printf("%-10s %3d conn  %9.0f req/s  p50 %7.1f us  p99 %7.1f us  cpu %6.2f us/req  errors %ld\n", sv.name,
                  clients, median(rps), median(p50), median(p99), median(cpu), errors);
    }
    for (std::size_t k = 0; k + 1 < servers.size(); ++k) {
      std::vector<double> cpu, rps, p99;
      for (int r = 0; r < rounds; ++r) {
        const Stats& a = servers[k].runs[r];
        const Stats& b = ref.runs[r];
        cpu.push_back(ratioOf(a.cpu_us, b.cpu_us));
        rps.push_back(ratioOf(a.rps, b.rps));
        p99.push_back(ratioOf(a.p99_us, b.p99_us));
      }
      std::printf("ratio %s/libmodbus (%d conn): cpu per request %.2f  throughput %.2f  p99 %.2f\n", servers[k].name,
                  clients, median(cpu), median(rps), median(p99));
    }
    std::printf("\n");
  }
  for (auto& sv : servers) Finish(sv.child);
  return 0;
}

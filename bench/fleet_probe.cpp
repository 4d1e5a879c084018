// Measures a running telvaro from outside, as its users see it: while N
// devices tick, it watches one page of devices through WebSocket consoles
// and polls the health check, and reads the process's CPU and memory from
// /proc.
//
//   fleet_probe <port> <pid> [seconds=30] [consoles=1] [page=50]
//
// Each console connects to "/ws?subscribe=1" and subscribes to the first
// page of GET /api/devices?page=1&page_size=<page> (the newest devices). A
// device "delivered" in a tick frame counts once per frame; with 1 s ticks
// and 500 ms frames every tick appears in exactly one frame, so delivered /
// (devices x seconds) is the share of ticks a console saw. Summary frames
// are counted apart. One line of results goes to standard output:
//   cpu_cores rss_kib health_p50_ms health_p99_ms health_n delivered_share
//   min_console_share summaries frames_bytes_per_s late_p99_ms page_max_ms
// where late_p99_ms comes from /metrics when the process serves it, over the
// ticks of the measured window (-1 otherwise; the top finite bound negated
// when the p99 lies beyond it), and page_max_ms is the slowest of the device
// pages loaded once a second (a page of the device list, then the live
// values of its devices).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/json.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One HTTP GET on a fresh connection: status and body, or status 0.
std::pair<int, std::string> Get(uint16_t port, const std::string& target) {
  try {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s.expires_after(std::chrono::seconds(30));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    http::read(s, buf, parser);
    return {parser.get().result_int(), parser.get().body()};
  } catch (const std::exception&) {
    return {0, ""};
  }
}

// utime + stime of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The tick lateness histogram in /metrics: (upper bound, cumulative count)
// per bucket, +Inf as 1e300; empty when there is none.
using Histogram = std::vector<std::pair<double, double>>;
Histogram Lateness(uint16_t port) {
  auto [status, body] = Get(port, "/metrics");
  Histogram buckets;
  if (status != 200) return buckets;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("telvaro_device_tick_lateness_seconds_bucket{", 0) != 0) continue;
    const auto le = line.find("le=\"");
    if (le == std::string::npos) continue;
    const auto end = line.find('"', le + 4);
    const std::string bound = line.substr(le + 4, end - le - 4);
    const double count = std::atof(line.c_str() + line.rfind(' ') + 1);
    buckets.emplace_back(bound == "+Inf" ? 1e300 : std::atof(bound.c_str()), count);
  }
  return buckets;
}

// The 99th percentile, in ms, of the ticks counted between two scrapes of
// the histogram (the measured window only, not the start-up before it); -1
// when there is none. Past the last finite bucket it is that bucket's bound
// negated (-5000: "more than 5 s").
double LatenessP99(const Histogram& before, const Histogram& after) {
  if (after.empty()) return -1;
  Histogram d = after;
  if (before.size() == after.size())
    for (std::size_t i = 0; i < d.size(); ++i) d[i].second -= before[i].second;
  if (d.back().second <= 0) return -1;
  const double want = d.back().second * 0.99;
  double lastFinite = 0;
  for (const auto& [le, n] : d) {
    if (le >= 1e300) return n >= want ? -lastFinite * 1000 : -1;
    if (n >= want) return le * 1000;
    lastFinite = le;
  }
  return -1;
}

struct Console {
  std::atomic<uint64_t> deliveries{0};
  std::atomic<uint64_t> summaries{0};
  std::atomic<uint64_t> bytes{0};
};

void RunConsole(uint16_t port, const std::string& subscribe, Console& out, std::atomic<bool>& measuring,
                std::atomic<bool>& stop) {
  try {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?subscribe=1");
    ws.text(true);
    ws.write(asio::buffer(subscribe));
    beast::flat_buffer buf;
    while (!stop.load()) {
      buf.clear();
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec == beast::error::timeout) continue;
      if (ec) break;
      if (!measuring.load()) continue;
      const std::string text = beast::buffers_to_string(buf.data());
      out.bytes += text.size();
      auto j = telvaro::util::Parse(text);
      if (!j.ok()) continue;
      if ((*j)["type"] == "summary") {
        ++out.summaries;
      } else if ((*j)["type"] == "tick") {
        out.deliveries += (*j)["devices"].size();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "console: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fleet_probe <port> <pid> [seconds] [consoles] [page]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const pid_t pid = std::atoi(argv[2]);
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  const int consoles = argc > 4 ? std::atoi(argv[4]) : 1;
  const int page = argc > 5 ? std::atoi(argv[5]) : 50;

  auto [status, body] = Get(port, "/api/devices?page=1&page_size=" + std::to_string(page) + "&status=running");
  auto list = telvaro::util::Parse(body);
  if (status != 200 || !list.ok()) {
    std::fprintf(stderr, "device page: HTTP %d\n", status);
    return 1;
  }
  telvaro::util::Json ids = telvaro::util::Json::array();
  for (const auto& d : (*list)["data"]["items"]) ids.push_back(d["uuid"]);
  const std::size_t watched = ids.size();
  const std::size_t total = (*list)["data"].value("total", std::size_t{0});
  const std::string subscribe = telvaro::util::Json{{"type", "subscribe"}, {"devices", ids}}.dump();

  std::atomic<bool> measuring{false}, stop{false};
  std::vector<Console> stats(static_cast<std::size_t>(consoles));
  std::vector<std::thread> threads;
  for (int i = 0; i < consoles; ++i)
    threads.emplace_back(RunConsole, port, subscribe, std::ref(stats[static_cast<std::size_t>(i)]),
                         std::ref(measuring), std::ref(stop));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // snapshots and the first frames

  // A device page of the console, as its API requests: one page of the
  // device list, then the live values of the devices on it. Once a second,
  // a different page each time.
  const std::size_t pages = std::max<std::size_t>(1, total / static_cast<std::size_t>(page));
  auto loadPage = [&](std::size_t n) {
    const auto a = Clock::now();
    auto [ls, lb] = Get(port, "/api/devices?page=" + std::to_string(n) + "&page_size=" + std::to_string(page));
    auto l = telvaro::util::Parse(lb);
    if (ls != 200 || !l.ok()) return -1.0;
    std::string idList;
    for (const auto& d : (*l)["data"]["items"]) idList += (idList.empty() ? "" : ",") + d["uuid"].get<std::string>();
    auto [vs, vb] = Get(port, "/api/monitor/device-values?ids=" + idList);
    if (vs != 200) return -1.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  };
  std::vector<double> pageMs;
  auto nextPage = Clock::now();

  std::vector<double> health;
  measuring = true;
  const double cpu0 = CpuSeconds(pid);
  const Histogram late0 = Lateness(port);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto a = Clock::now();
    auto [hs, hb] = Get(port, "/api/health");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    if (hs == 200) health.push_back(ms);
    if (Clock::now() >= nextPage) {
      nextPage += std::chrono::seconds(1);
      const double pm = loadPage(1 + pageMs.size() * 7919 % pages);
      if (pm >= 0) pageMs.push_back(pm);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Frames read after the window are not counted: the share is over `wall`.
  measuring = false;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds(pid) - cpu0;
  const Histogram late1 = Lateness(port);
  stop = true;
  for (auto& t : threads) t.join();

  const auto pct = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  uint64_t delivered = 0, summaries = 0, bytes = 0;
  double minShare = 1e9;
  const double expected = static_cast<double>(watched) * wall;
  for (const auto& s : stats) {
    delivered += s.deliveries;
    summaries += s.summaries;
    bytes += s.bytes;
    minShare = std::min(minShare, expected > 0 ? static_cast<double>(s.deliveries.load()) / expected : 0);
  }
  const double share = expected > 0 ? static_cast<double>(delivered) / (expected * consoles) : 0;
  std::printf("%.3f %ld %.2f %.2f %zu %.3f %.3f %llu %.0f %.1f %.1f\n", cpu / wall, RssKiB(pid), pct(health, 0.50),
              pct(health, 0.99), health.size(), share, minShare, static_cast<unsigned long long>(summaries),
              static_cast<double>(bytes) / wall, LatenessP99(late0, late1), pct(pageMs, 1.0));
  return 0;
}

// The push hub against real parts: an HttpServer on 127.0.0.1 with the "/ws"
// route, the live cache, both buses and Beast WebSocket clients, all on one
// io_context run by two threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http/router.h"
#include "http/server.h"
#include "cache/sharded_map.h"
#include "event/alarm.h"
#include "event/bus.h"
#include "simclock/clock.h"
#include "ws/hub.h"
#include "ws/hub_core.h"
#include "metrics/metrics.h"
#include "ws/upgrader.h"
#include "ws/ws_client.h"

namespace telvaro::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::WsClient;
using Json = util::Json;

constexpr auto kWait = 3s;  // upper limit for anything that must arrive

template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The id of an alarm frame, read from its head ({"alarm":{"id":N,...), so
// that large frames need not be parsed as a whole; -1 when it is not one.
int64_t AlarmID(const std::optional<std::string>& frame) {
  static const std::string head = "{\"alarm\":{\"id\":";
  if (!frame || frame->compare(0, head.size(), head) != 0) return -1;
  return std::stoll(frame->substr(head.size(), 20));
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Hub, server, cache and buses on one io_context with two threads. The
// cache's clock is a simulated time the test sets.
class Env {
 public:
  explicit Env(HubOptions opts = {}) {
    cache.SetBus(&bus);
    cache.SetClock([this] { return util::Time(std::chrono::nanoseconds(simNs.load())); });
    hub = std::make_unique<Hub>(ioc, &bus, &alarms, &cache, opts);
    auto router = std::make_shared<http::Router>();
    hub->SetupRoute(*router, "/ws");
    server = std::make_unique<http::HttpServer>(ioc, router, http::ServerOptions{0});
    auto st = server->Start();
    EXPECT_TRUE(st.ok());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Env() {
    hub->Stop();
    (void)server->Shutdown(2s);
    server.reset();
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    hub.reset();
  }

  // Starts the loop and waits until it listens on both buses.
  void Run() {
    hub->Run([this] { ++loopsEnded; });
    EXPECT_TRUE(WaitFor([&] { return bus.SubscriberCount() == 1 && alarms.SubscriberCount() == 1; }));
  }
  void SetSim(std::chrono::nanoseconds t) { simNs.store(t.count()); }
  uint16_t Port() const { return server->Port(); }

  std::unique_ptr<WsClient> Connect(const std::string& origin = "") {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->Connect(Port(), origin)) << "status " << c->Status();
    return c;
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  event::EventBus bus{64};
  event::AlarmBus alarms;
  cache::ShardedMap cache;
  std::atomic<int64_t> simNs{1'700'000'000'000'000'000};
  std::atomic<int> loopsEnded{0};
  std::unique_ptr<Hub> hub;
  std::unique_ptr<http::HttpServer> server;
  std::vector<std::thread> threads;
};

HubOptions Throttle(std::chrono::milliseconds t) {
  HubOptions o;
  o.throttle = t;
  return o;
}

// ---------------------------------------------------------------------------

TEST(HubFrames, FrameAndAlarmJsonKeepTheWireOrder) {
  WSFrame f;
  f.Timestamp = util::Time(std::chrono::seconds(0));
  f.Devices["d2"] = DeviceFrame{"逆变器2", "inverter", "晴天", {{"p", {"功率", "measure", 1.5, ""}}}};
  f.Devices["d1"] = DeviceFrame{"", "", "", {{"z", {"z", "measure", 0, ""}}, {"a", {"a", "signal", 3, ""}}}};
  Json j = ToJson(f);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"type", "timestamp", "devices"}));
  EXPECT_EQ(j["type"], "tick");
  EXPECT_EQ(Keys(j["devices"]), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(Keys(j["devices"]["d2"]), (std::vector<std::string>{"name", "type", "scenario", "fields"}));
  EXPECT_EQ(Keys(j["devices"]["d1"]["fields"]), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(Keys(j["devices"]["d2"]["fields"]["p"]), (std::vector<std::string>{"name", "category", "value", "unit"}));

  event::AlarmEvent a;
  a.ID = 7;
  a.Message = "功率越限";
  Json aj = AlarmFrameJson(a);
  EXPECT_EQ(Keys(aj), (std::vector<std::string>{"alarm", "type"}));
  EXPECT_EQ(aj["type"], "alarm");
  EXPECT_EQ(aj["alarm"].size(), 14u);  // the eleven of the record, class and acknowledgement
  EXPECT_EQ(aj["alarm"]["id"], 7);

  for (const char* k : {"ep_total", "daily_energy", "rad_total1_daily", "run_hours"}) EXPECT_TRUE(isEnergyField(k)) << k;
  for (const char* k : {"p_total", "ep", "energy", ""}) EXPECT_FALSE(isEnergyField(k)) << k;
}

TEST(HubOrigin, SameHostAndPortOrNoOrigin) {
  struct Case {
    const char* origin;
    const char* host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:8080", true},
      {"", "", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://Console.Example:8080", "console.example:8080", true},
      {"http://console.example", "console.example", true},
      {"http://console.example", "console.example:80", true},
      {"https://console.example", "console.example", true},
      {"https://console.example:443", "console.example", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"http://127.0.0.1:9090", "127.0.0.1:8080", false},
      {"http://127.0.0.1", "127.0.0.1:8080", false},
      {"https://console.example", "console.example:80", false},
      {"http://console.example.evil.example", "console.example", false},
      {"null", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "", false},
      {"http://user@127.0.0.1:8080", "127.0.0.1:8080", false},
      {"ftp://127.0.0.1", "127.0.0.1", false},
      {"http://127.0.0.1:80x", "127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckOrigin(c.origin, c.host), c.ok) << c.origin << " vs " << c.host;
}

// ---------------------------------------------------------------------------

TEST(HubConnect, SnapshotFirstWithEveryDeviceAndField) {
  Env env(Throttle(20ms));
  auto info = std::make_shared<const cache::FieldInfoMap>(
      cache::FieldInfoMap{{"p_total", {"有功功率", "measure"}}, {"status", {"运行状态", "signal"}}});
  env.cache.SetDeviceMeta("inv-1", cache::DeviceMeta{"逆变器1", "inverter", "", info});
  env.cache.SetDeviceScenario("inv-1", "晴天满发");
  env.cache.Set("inv-1", cache::ValueMap{{"p_total", 1234.5}, {"status", 1}, {"extra", 0.1}});
  env.cache.Set("orphan", cache::ValueMap{{"ep_total", 42}});  // values without metadata
  env.Run();

  auto c = env.Connect();
  auto j = c->NextJson(kWait);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["type"], "tick");
  Json& inv = (*j)["devices"]["inv-1"];
  EXPECT_EQ(inv["name"], "逆变器1");
  EXPECT_EQ(inv["type"], "inverter");
  EXPECT_EQ(inv["scenario"], "晴天满发");
  EXPECT_EQ(inv["fields"]["p_total"], (Json{{"name", "有功功率"}, {"category", "measure"}, {"value", 1234.5}, {"unit", ""}}));
  EXPECT_EQ(inv["fields"]["status"]["category"], "signal");
  EXPECT_EQ(inv["fields"]["extra"]["name"], "extra");  // no point: key and "measure"
  EXPECT_EQ(inv["fields"]["extra"]["category"], "measure");
  Json& orphan = (*j)["devices"]["orphan"];
  EXPECT_EQ(orphan["name"], "");
  EXPECT_EQ(orphan["fields"]["ep_total"]["value"], 42);  // energy is not throttled in the snapshot
  EXPECT_EQ(orphan["fields"]["ep_total"]["category"], "measure");
  // Nothing changed since: no further frame.
  EXPECT_FALSE(c->Next(150ms));
}

TEST(HubConnect, EmptyCacheSendsNothingUntilTheFirstChange) {
  Env env(Throttle(20ms));
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  EXPECT_FALSE(c->Next(150ms));
  env.cache.Set("m1", cache::ValueMap{{"ua", 230}});
  auto j = c->NextJson(kWait);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["devices"]["m1"]["fields"]["ua"]["value"], 230);
}

TEST(HubConnect, ClientCountFollowsConnectsClosesAndDrops) {
  Env env(Throttle(20ms));
  env.Run();
  auto a = env.Connect();
  auto b = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));
  a->Close();  // close handshake
  EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  b->Abort();  // the TCP connection just goes away
  EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 0; }));
  // Frames keep flowing to nobody without trouble.
  env.cache.Set("m1", cache::ValueMap{{"ua", 1}});
  auto c = env.Connect();
  EXPECT_TRUE(c->NextJson(kWait));  // its snapshot
  EXPECT_EQ(env.hub->ClientCount(), 1u);
}

TEST(HubConnect, SilentPeerIsDroppedWhileAReadingOneStays) {
  HubOptions o = Throttle(20ms);
  o.idleTimeout = 300ms;
  Env env(o);
  env.Run();
  auto silent = env.Connect();  // never reads, so never answers a ping
  auto alive = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));
  bool dropped = WaitFor(
      [&] {
        alive->Next(20ms);  // keeps reading: answers the hub's pings
        return env.hub->ClientCount() == 1;
      },
      5s);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(alive->Closed());
  // The remaining client is the reading one: it still gets frames.
  env.cache.Set("m1", cache::ValueMap{{"ua", 5}});
  std::optional<Json> j;
  ASSERT_TRUE(WaitFor([&] { return (j = alive->NextJson(50ms)).has_value() || alive->Closed(); }));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["devices"]["m1"]["fields"]["ua"]["value"], 5);
}

TEST(HubConnect, OriginAndMethodChecks) {
  Env env(Throttle(20ms));
  env.Run();
  const std::string self = "http://127.0.0.1:" + std::to_string(env.Port());
  {
    WsClient c;
    EXPECT_FALSE(c.Connect(env.Port(), "http://evil.example"));
    EXPECT_EQ(c.Status(), 403);
  }
  {
    WsClient c;
    EXPECT_FALSE(c.Connect(env.Port(), "http://127.0.0.1:1"));
    EXPECT_EQ(c.Status(), 403);
  }
  EXPECT_EQ(env.hub->ClientCount(), 0u);
  {
    WsClient same, none;
    EXPECT_TRUE(same.Connect(env.Port(), self));
    EXPECT_EQ(same.Status(), 101);
    EXPECT_TRUE(none.Connect(env.Port()));
    EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));
  }
  EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 0; }));

  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto post = http::testing::Fetch(env.Port(), "POST", "/ws", "", upgrade);
  EXPECT_EQ(post.status, 404);
  auto plain = http::testing::Fetch(env.Port(), "GET", "/ws");
  EXPECT_EQ(plain.status, 400);
  // A handshake with a bad key is answered by the WebSocket layer.
  auto badKey = http::testing::Fetch(env.Port(), "GET", "/ws", "",
                                    {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(badKey.status, 400);
  EXPECT_EQ(env.hub->ClientCount(), 0u);
}

// RFC 6455 keys are 16 random bytes in base64: anything else is refused.
TEST(HubConnect, HandshakeNeedsA16ByteBase64Key) {
  Env env(Throttle(20ms));
  env.Run();
  for (const std::string key : {"", "abc", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZ!==",
                                "dGhlIHNhbXBsZSBub25jZQ==dGhl", "dGhlIHNhbXBsZSBub25jZQ=A"}) {
    auto r = http::testing::Fetch(env.Port(), "GET", "/ws", "",
                                  {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", key}});
    EXPECT_EQ(r.status, 400) << "key '" << key << "'";
  }
  EXPECT_EQ(env.hub->ClientCount(), 0u);
  WsClient ok;  // Beast's client sends a proper key
  EXPECT_TRUE(ok.Connect(env.Port()));
  EXPECT_EQ(ok.Status(), 101);
}

// Messages from a browser are capped: one above the cap ends the connection,
// smaller ones are read and the connection goes on.
TEST(HubConnect, OversizedMessageEndsTheConnection) {
  Env env(Throttle(20ms));
  env.Run();
  auto small = env.Connect();
  auto big = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));
  ASSERT_TRUE(small->Send(std::string(kMaxMessageBytes, 's')));
  ASSERT_TRUE(small->Send("{}"));
  big->Send(std::string(kMaxMessageBytes + 1, 'b'));
  EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !big->Next(50ms) && big->Closed(); }));
  env.cache.Set("m1", cache::ValueMap{{"ua", 7}});
  std::optional<Json> j;
  ASSERT_TRUE(WaitFor([&] { return (j = small->NextJson(50ms)).has_value() || small->Closed(); }));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["devices"]["m1"]["fields"]["ua"]["value"], 7);
}

// A browser that reads slowly while large frames pile up misses frames but
// stays connected; a peer that takes nothing and answers nothing is dropped
// after the idle time.
TEST(HubConnect, SlowReaderStaysWhileSilentPeerIsDropped) {
  HubOptions o = Throttle(std::chrono::hours(1));
  // Short for a test, but longer than the pauses of a loaded machine under
  // sanitizers: a reader whose process stalls that long looks silent.
  o.idleTimeout = 4s;
  Env env(o);
  env.Run();
  WsClient slow, silent;
  ASSERT_TRUE(slow.Connect(env.Port(), "", 4096));
  ASSERT_TRUE(silent.Connect(env.Port(), "", 4096));
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));

  // Four frames come for each one read. How fast the backlog grows depends on
  // the machine (socket buffers take megabytes before the send queue fills),
  // so the loop runs until the silent peer is gone and the slow reader has
  // missed frames, and then goes on for two idle times more with the slow
  // reader behind a full queue. The deadline only ends a run that never gets
  // there.
  const std::string big(128 * 1024, 'x');
  int got = 0;
  std::optional<std::chrono::steady_clock::time_point> missingSince;  // one client left, and it missed frames
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline && !slow.Closed()) {
    for (int i = 0; i < 4; ++i) {
      event::AlarmEvent a;
      a.Message = big;
      env.alarms.Push(a);
    }
    if (slow.Next(100ms)) ++got;
    const auto stats = env.hub->Clients();
    if (stats.size() == 1 && stats[0].dropped > 0) {
      if (!missingSince) missingSince = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *missingSince >= 2 * o.idleTimeout) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(slow.Closed()) << "the slow reader was dropped after " << got << " frames; "
                              << (missingSince ? "it had missed frames" : "it had not missed frames yet");
  EXPECT_GT(got, 0);
  ASSERT_TRUE(missingSince) << "clients left: " << env.hub->Clients().size() << ", frames read: " << got;
  // The client left is the slow reader: once it has caught up, it gets what
  // comes next.
  ASSERT_TRUE(WaitFor(
      [&] {
        slow.Next(100ms);
        const auto stats = env.hub->Clients();
        return slow.Closed() || (stats.size() == 1 && stats[0].queued == 0);
      },
      120s));
  ASSERT_FALSE(slow.Closed());
  event::AlarmEvent last;
  last.Message = "last";
  const int64_t lastID = env.alarms.Push(last);
  ASSERT_TRUE(WaitFor([&] { return AlarmID(slow.Next(100ms)) == lastID || slow.Closed(); }, 120s));
  EXPECT_FALSE(slow.Closed());
  EXPECT_EQ(env.hub->ClientCount(), 1u);
}

// ---------------------------------------------------------------------------

// With the default 500 ms period: changes published well within one period
// after a frame arrive merged in the next frame, each field with its latest
// value and the latest scenario.
TEST(HubTicks, ChangesWithinOnePeriodMergeIntoOneFrame) {
  Env env;  // default throttle
  ASSERT_EQ(HubOptions{}.throttle, 500ms);
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  env.cache.SetDeviceMeta("inv", cache::DeviceMeta{"逆变器", "inverter", "", nullptr});
  env.cache.Set("inv", cache::ValueMap{{"p", 0}, {"q", 0}});
  ASSERT_TRUE(c->NextJson(kWait));  // a frame was just flushed: a new period begins
  const auto periodStart = std::chrono::steady_clock::now();

  env.cache.SetDeviceScenario("inv", "A");
  env.cache.Set("inv", cache::ValueMap{{"p", 1}, {"q", 1}});
  env.cache.SetDeviceScenario("inv", "B");
  env.cache.Set("inv", cache::ValueMap{{"p", 2}, {"q", 1}});  // q unchanged
  env.cache.SetDeviceScenario("inv", "C");
  env.cache.Set("inv", cache::ValueMap{{"p", 3}, {"q", 1}, {"r", 5}});
  if (std::chrono::steady_clock::now() - periodStart > 250ms) GTEST_SKIP() << "machine too slow for one period";

  auto j = c->NextJson(kWait);
  ASSERT_TRUE(j);
  Json& d = (*j)["devices"]["inv"];
  EXPECT_EQ(d["scenario"], "C");
  EXPECT_EQ(d["name"], "逆变器");
  EXPECT_EQ(d["fields"]["p"]["value"], 3);
  EXPECT_EQ(d["fields"]["q"]["value"], 1);
  EXPECT_EQ(d["fields"]["r"]["value"], 5);
  EXPECT_EQ(d["fields"].size(), 3u);
  EXPECT_FALSE(c->Next(50ms));  // nothing else was pending
}

TEST(HubTicks, ManyEventsBecomeFewFrames) {
  Env env(Throttle(100ms));
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  constexpr int kEvents = 40;
  for (int i = 1; i <= kEvents; ++i) {
    env.cache.Set("m", cache::ValueMap{{"ua", static_cast<double>(i)}});
    std::this_thread::sleep_for(5ms);
  }
  int frames = 0;
  double last = 0;
  while (last != kEvents) {
    auto j = c->NextJson(kWait);
    ASSERT_TRUE(j);
    ++frames;
    double v = (*j)["devices"]["m"]["fields"]["ua"]["value"].get<double>();
    EXPECT_GT(v, last);  // never an older value after a newer one
    last = v;
  }
  EXPECT_LT(frames, kEvents);
}

TEST(HubTicks, EnergyFieldsAtMostOncePerTenSimulatedSeconds) {
  Env env(Throttle(20ms));
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  const auto t0 = std::chrono::nanoseconds(env.simNs.load());
  struct Step {
    std::chrono::nanoseconds at;  // simulated time after t0
    bool energy;                  // the frame carries the energy fields
  } steps[] = {
      {0s, true},                  // first energy of the device: taken
      {5s, false},                 // within 10 s: held back
      {10s - 1ns, false},
      {10s, true},                 // 10 s after the last taken event
      {15s, false},
      {5s, false},                 // clock set back: held until 10 s past 10 s
      {19s, false},
      {20s, true},
  };
  int n = 0;
  for (const auto& s : steps) {
    ++n;
    env.SetSim(t0 + s.at);
    env.cache.Set("meter", cache::ValueMap{{"p_total", 100.0 + n}, {"ep_total", 1000.0 + n}, {"eq_positive", 50.0 + n}});
    auto j = c->NextJson(kWait);
    ASSERT_TRUE(j) << "step " << n;
    Json& f = (*j)["devices"]["meter"]["fields"];
    EXPECT_EQ(f["p_total"]["value"], 100.0 + n) << "step " << n;  // other fields every frame
    EXPECT_EQ(f.contains("ep_total"), s.energy) << "step " << n;
    EXPECT_EQ(f.contains("eq_positive"), s.energy) << "step " << n;
    if (s.energy) {
      EXPECT_EQ(f["ep_total"]["value"], 1000.0 + n);  // the latest value
    }
  }
}

TEST(HubTicks, NonFiniteValueDropsTheWholeFrame) {
  Env env(Throttle(20ms));
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  env.cache.Set("d", cache::ValueMap{{"a", 1}, {"b", std::numeric_limits<double>::quiet_NaN()}});
  std::this_thread::sleep_for(80ms);  // several periods: that frame is flushed and dropped
  env.cache.Set("d", cache::ValueMap{{"a", 2}});
  auto j = c->NextJson(kWait);
  ASSERT_TRUE(j);
  Json& f = (*j)["devices"]["d"]["fields"];
  EXPECT_EQ(f["a"]["value"], 2);
  EXPECT_FALSE(f.contains("b"));
}

// ---------------------------------------------------------------------------
// Subscriptions

TEST(HubSubscribe, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    bool all;
    std::size_t devices;
  } cases[] = {
      {R"({"type":"subscribe","devices":["a","b","a"]})", true, false, 2},
      {R"({"type":"subscribe","devices":"all"})", true, true, 0},
      {R"({"type":"subscribe","devices":[]})", true, false, 0},
      {R"({"type":"subscribe","devices":"some"})", false, false, 0},
      {R"({"type":"subscribe","devices":[1]})", false, false, 0},
      {R"({"type":"subscribe"})", false, false, 0},
      {R"({"type":"ping","devices":[]})", false, false, 0},
      {R"(["subscribe"])", false, false, 0},
      {"not json", false, false, 0},
  };
  for (const auto& c : cases) {
    std::string why;
    auto sub = ParseSubscribe(c.text, &why);
    ASSERT_EQ(sub != nullptr, c.ok) << c.text;
    if (!sub) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(sub->all, c.all) << c.text;
    EXPECT_EQ(sub->devices.size(), c.devices) << c.text;
  }
}

// A client that subscribes to a list gets a snapshot of those devices, then
// only their changes, and summaries; a client that never subscribes still
// gets everything and no summary; an empty list gets summaries and no ticks;
// "all" gets every device again.
TEST(HubSubscribe, ListsFilterTicksAndSubscribersGetSummaries) {
  HubOptions o = Throttle(20ms);
  o.summaryEvery = 40ms;
  const util::Time setAt = util::Time(std::chrono::seconds(1'700'000'000));
  simclock::Clock clock(setAt, 1.0);
  o.clock = &clock;
  // The plant figures of the devices below, as the engine's plant reports
  // them (st1: the first inverter and the meter, st2: the second inverter
  // and the weather station).
  o.figures = [] {
    engine::PlantFigures f;
    f.Keys = {"inverter_power", "meter_power", "daily_energy"};
    f.RunningByKind = {{"inverter", 2}, {"meter", 1}, {"weather", 1}};
    f.Plant = {4, {80, -20, 200.5}};
    f.Stations["st1"] = {2, {50, -20, 120}};
    f.Stations["st2"] = {2, {30, 0, 80.5}};
    return f;
  };
  Env env(o);
  env.cache.SetDeviceMeta("inv", cache::DeviceMeta{"逆变器", "inverter", "", nullptr, "st1"});
  env.cache.SetDeviceMeta("inv2", cache::DeviceMeta{"逆变器2", "inverter", "", nullptr, "st2"});
  env.cache.SetDeviceMeta("m", cache::DeviceMeta{"电表", "meter", "", nullptr, "st1"});
  env.cache.SetDeviceMeta("w", cache::DeviceMeta{"气象站", "weather", "", nullptr, "st2"});
  env.cache.Set("inv", cache::ValueMap{{"active_power", 50}, {"daily_energy", 120}});
  env.cache.Set("inv2", cache::ValueMap{{"active_power", 30}, {"daily_energy", 80.5}});
  env.cache.Set("m", cache::ValueMap{{"p", -20}});
  env.cache.Set("w", cache::ValueMap{{"irradiance", 800}});
  // Three alarms held, about two devices.
  for (const char* dev : {"inv", "m", "inv"}) {
    event::AlarmEvent a;
    a.DeviceID = dev;
    env.alarms.Push(a);
  }
  env.Run();

  auto legacy = env.Connect();
  ASSERT_TRUE(legacy->NextJson(kWait));  // its snapshot of everything
  WsClient sub;
  ASSERT_TRUE(sub.Connect(env.Port(), "", 0, "/ws?subscribe=1"));
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));
  // Subscribed to nothing until it names its devices: summaries, no snapshot.
  for (int i = 0; i < 5; ++i) {
    auto j = sub.NextJson(100ms);
    if (j) EXPECT_EQ((*j)["type"], "summary");
  }
  ASSERT_TRUE(sub.Send(R"({"type":"subscribe","devices":["m","gone"]})"));

  // The subscription's snapshot, then summaries and only m's changes.
  bool sawSnapshot = false, sawSummary = false, sawMeterTick = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  double meter = -20, noise = 0;
  while (!(sawSnapshot && sawSummary && sawMeterTick) && std::chrono::steady_clock::now() < deadline) {
    noise += 1;
    env.cache.Set("inv", cache::ValueMap{{"active_power", 50}, {"daily_energy", 120}, {"n", noise}});
    env.cache.Set("w", cache::ValueMap{{"irradiance", 800}, {"n", noise}});
    if (sawSnapshot) env.cache.Set("m", cache::ValueMap{{"p", meter -= 1}});
    auto j = sub.NextJson(200ms);
    if (!j) continue;
    if ((*j)["type"] == "summary") {
      sawSummary = true;
      EXPECT_EQ((*j)["running"], (Json{{"inverter", 2}, {"meter", 1}, {"weather", 1}}));
      EXPECT_EQ((*j)["running_total"], 4);
      EXPECT_EQ((*j)["inverter_power"], 80);
      EXPECT_LE((*j)["meter_power"].get<double>(), -20);
      EXPECT_EQ((*j)["alarms"], 3);
      EXPECT_EQ((*j)["devices_in_alarm"], 2);
      EXPECT_EQ((*j)["daily_energy"], 200.5);
      // Per station, in ID order: st1 has the first inverter and the meter,
      // st2 the second inverter and the weather station.
      const Json& st = (*j)["stations"];
      EXPECT_EQ(st.size(), 2u);
      if (st.size() == 2) {
        EXPECT_EQ(st[0]["id"], "st1");
        EXPECT_EQ(st[0]["running"], 2);
        EXPECT_EQ(st[0]["inverter_power"], 50);
        EXPECT_EQ(st[0]["daily_energy"], 120);
        EXPECT_LE(st[0]["meter_power"].get<double>(), -20);
        EXPECT_EQ(st[1]["id"], "st2");
        EXPECT_EQ(st[1]["running"], 2);
        EXPECT_EQ(st[1]["inverter_power"], 30);
        EXPECT_EQ(st[1]["daily_energy"], 80.5);
        EXPECT_EQ(st[1]["meter_power"], 0);
      }
      EXPECT_EQ((*j)["clock_set_at"], util::FormatRFC3339(setAt));
      auto simNow = util::ParseTime((*j)["sim_time"].get<std::string>());
      EXPECT_TRUE(simNow && *simNow >= setAt) << j->dump();
      continue;
    }
    ASSERT_EQ((*j)["type"], "tick") << j->dump();
    EXPECT_EQ(Keys((*j)["devices"]), std::vector<std::string>{"m"}) << j->dump();
    if (!sawSnapshot) {
      sawSnapshot = true;
      EXPECT_EQ((*j)["devices"]["m"]["fields"]["p"]["value"], -20);
    } else {
      sawMeterTick = true;
    }
  }
  EXPECT_TRUE(sawSnapshot && sawSummary && sawMeterTick);

  // The client that never subscribed: every device's ticks, never a summary.
  bool legacyInv = false;
  for (int i = 0; i < 500; ++i) {
    auto j = legacy->NextJson(300ms);
    if (!j) break;
    EXPECT_EQ((*j)["type"], "tick");
    legacyInv = legacyInv || (*j)["devices"].contains("inv");
  }
  EXPECT_TRUE(legacyInv);

  // An empty list: summaries only.
  ASSERT_TRUE(sub.Send(R"({"type":"subscribe","devices":[]})"));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 20 && sub.Next(50ms); ++i) {
  }  // what was under way
  for (int i = 0; i < 5; ++i) {
    env.cache.Set("m", cache::ValueMap{{"p", meter -= 1}});
    auto j = sub.NextJson(kWait);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["type"], "summary");
  }

  // "all": a snapshot of every device, then every device's ticks.
  ASSERT_TRUE(sub.Send(R"({"type":"subscribe","devices":"all"})"));
  bool sawAll = false;
  for (int i = 0; i < 40 && !sawAll; ++i) {
    auto j = sub.NextJson(200ms);
    if (j && (*j)["type"] == "tick") sawAll = (*j)["devices"].size() == 4;
  }
  EXPECT_TRUE(sawAll);
}

// While only a client with an empty list is connected, nothing is merged:
// when it later takes a device it gets that device's current values in its
// snapshot and no backlog of the changes made meanwhile.
TEST(HubSubscribe, NothingIsMergedForNobody) {
  HubOptions o = Throttle(20ms);
  o.summaryEvery = std::chrono::hours(1);
  Env env(o);
  env.Run();
  // The hub's interest is the bus filter: without clients nobody takes a
  // device, so the cache builds no event for it.
  EXPECT_FALSE(env.bus.Wants("x"));
  WsClient sub;
  ASSERT_TRUE(sub.Connect(env.Port(), "", 0, "/ws?subscribe=1"));
  ASSERT_TRUE(sub.Send(R"({"type":"subscribe","devices":[]})"));
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(env.bus.Wants("x"));
  for (int i = 0; i < 50; ++i) env.cache.Set("x", cache::ValueMap{{"a", double(i)}});
  EXPECT_FALSE(sub.Next(150ms));
  ASSERT_TRUE(sub.Send(R"({"type":"subscribe","devices":["x"]})"));
  auto snap = sub.NextJson(kWait);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["devices"]["x"]["fields"]["a"]["value"], 49);
  EXPECT_TRUE(env.bus.Wants("x"));
  EXPECT_FALSE(env.bus.Wants("y"));
  EXPECT_FALSE(sub.Next(150ms));  // no merged backlog follows
  env.cache.Set("x", cache::ValueMap{{"a", 50}});
  auto tick = sub.NextJson(kWait);
  ASSERT_TRUE(tick);
  EXPECT_EQ((*tick)["devices"]["x"]["fields"]["a"]["value"], 50);
  // A client that never subscribes takes every device.
  auto all = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.bus.Wants("y"); }));
}

// A fleet of `devices` devices with `fields` fields each in the cache.
void FillCache(cache::ShardedMap& cache, int devices, int fields, double base = 0) {
  for (int d = 0; d < devices; ++d) {
    cache::ValueMap v;
    for (int f = 0; f < fields; ++f) v.Append("f" + std::to_string(f), base + d * 100 + f);
    cache.Set("dev-" + std::to_string(d), std::move(v));
  }
}

// Applies tick frames to a view of every device's fields, as the console does.
void Apply(std::map<std::string, std::map<std::string, double>>& view, const Json& frame) {
  if (frame.value("type", "") != "tick") return;
  for (auto it = frame["devices"].begin(); it != frame["devices"].end(); ++it)
    for (auto f = it.value()["fields"].begin(); f != it.value()["fields"].end(); ++f)
      view[it.key()][f.key()] = f.value()["value"].get<double>();
}

// A burst of connections shares the snapshots of every device, which are
// built off the hub's loop: far fewer builds than clients, each client's
// first frame holds every device, and a client already connected keeps
// getting its frames while the burst registers.
TEST(HubConnect, ABurstOfClientsSharesSnapshotsAndOthersKeepTheirFrames) {
  Env env(Throttle(20ms));
  FillCache(env.cache, 300, 30);
  env.Run();
  WsClient watcher;
  ASSERT_TRUE(watcher.Connect(env.Port(), "", 0, "/ws?subscribe=1"));
  ASSERT_TRUE(watcher.Send(R"({"type":"subscribe","devices":["dev-0"]})"));
  ASSERT_TRUE(watcher.NextJson(kWait));  // its snapshot of dev-0
  const uint64_t before = env.hub->SnapshotBuilds();

  constexpr int kBurst = 40;
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread writer([&] {
    while (!done) {
      env.cache.Set("dev-0", cache::ValueMap{{"f0", double(++changes)}});
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::unique_ptr<WsClient>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(env.Connect());
  int watcherFrames = 0;
  const bool registered = WaitFor([&] {
    while (watcher.Next(1ms)) ++watcherFrames;
    return env.hub->ClientCount() == kBurst + 1;
  }, 20s);
  done = true;
  writer.join();
  ASSERT_TRUE(registered) << env.hub->ClientCount();
  EXPECT_LE(env.hub->SnapshotBuilds() - before, 8u) << "one build per client would be " << kBurst;
  EXPECT_GT(watcherFrames, 0);
  for (auto& c : burst) {
    auto first = c->NextJson(kWait);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["devices"].size(), 300u);
  }
}

// While snapshots are built the values keep changing: every client that
// joined in between ends with exactly the cache's values once the changes
// stop (the frames kept during a build fill what the snapshot missed).
TEST(HubConnect, ClientsJoiningDuringChangesConvergeOnTheCache) {
  Env env(Throttle(10ms));
  FillCache(env.cache, 100, 20);
  env.Run();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int round = 0;
    while (!done) {
      ++round;
      for (int d = 0; d < 100; d += 7) {
        cache::ValueMap v;
        v.Append("f" + std::to_string(round % 20), round * 1000.0 + d);
        env.cache.Set("dev-" + std::to_string(d), std::move(v));
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(env.Connect());
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 12; }, 10s));
  std::this_thread::sleep_for(50ms);
  done = true;
  writer.join();
  std::map<std::string, std::map<std::string, double>> want;
  for (const auto& [id, d] : env.cache.Snapshot())
    for (const auto& [f, v] : d.Fields) want[id][f] = v;
  for (auto& c : clients) {
    std::map<std::string, std::map<std::string, double>> view;
    while (auto j = c->NextJson(300ms)) Apply(view, *j);
    EXPECT_EQ(view, want);
  }
}

TEST(HubConnect, ClientsBeyondTheLimitAreClosedWithAReason) {
  HubOptions o = Throttle(20ms);
  o.maxClients = 2;
  Env env(o);
  env.Run();
  auto a = env.Connect();
  auto b = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));
  WsClient third;
  ASSERT_TRUE(third.Connect(env.Port()));
  EXPECT_FALSE(third.Next(kWait));
  EXPECT_TRUE(third.Closed());
  EXPECT_EQ(third.CloseReason().code, boost::beast::websocket::close_code::try_again_later);
  EXPECT_EQ(std::string(third.CloseReason().reason.c_str()), kTooManyClients);
  EXPECT_EQ(env.hub->ClientCount(), 2u);
  // A place that frees up is taken again.
  a->Close();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  auto d = env.Connect();
  EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));
}

// Subscriptions to "all", repeated, then a close: the client leaves, and its
// lists of devices the cache does not know are bounded.
TEST(HubSubscribe, RepeatedAllSubscriptionsLeaveNoClientBehind) {
  Env env(Throttle(20ms));
  FillCache(env.cache, 300, 30);
  env.Run();
  {
    WsClient c;
    ASSERT_TRUE(c.Connect(env.Port(), "", 0, "/ws?subscribe=1"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.Send(R"({"type":"subscribe","devices":"all"})"));
    c.Close();
  }
  EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 0; }, 10s)) << env.hub->ClientCount();
  auto other = env.Connect();
  EXPECT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }, 10s));
}

TEST(HubSubscribe, UnknownDevicesOfASubscriptionAreBounded) {
  Env env(Throttle(20ms));
  FillCache(env.cache, 3, 2);
  env.Run();
  WsClient c;
  ASSERT_TRUE(c.Connect(env.Port(), "", 0, "/ws?subscribe=1"));
  Json list = Json::array();
  for (int i = 0; i < 1000; ++i) list.push_back("unknown-" + std::to_string(i));
  list.push_back("dev-1");
  ASSERT_TRUE(c.Send(Json{{"type", "subscribe"}, {"devices", list}}.dump()));
  auto snap = c.NextJson(kWait);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["devices"].size(), 1u);
  EXPECT_TRUE(env.bus.Wants("dev-1"));
  int kept = 0;
  for (int i = 0; i < 1000; ++i) kept += env.bus.Wants("unknown-" + std::to_string(i));
  EXPECT_EQ(kept, static_cast<int>(kMaxUnknownSubscribed));
}

// ---------------------------------------------------------------------------

TEST(HubAlarms, AlarmGoesOutAtOnceAheadOfPendingChanges) {
  Env env(Throttle(std::chrono::hours(1)));  // no periodic flush during the test
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  env.cache.Set("inv", cache::ValueMap{{"p", 1}});  // stays pending
  event::AlarmEvent a;
  a.DeviceID = "inv";
  a.Type = "over_power";
  a.Severity = "warning";
  a.Field = "p";
  a.CurValue = 120.5;
  a.Message = "功率越限";
  a.Timestamp = util::Time(std::chrono::seconds(1'700'000'000));
  env.alarms.Push(a);
  auto j = c->NextJson(kWait);
  ASSERT_TRUE(j);
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"alarm", "type"}));
  EXPECT_EQ((*j)["type"], "alarm");
  EXPECT_EQ((*j)["alarm"]["id"], 1);
  EXPECT_EQ((*j)["alarm"]["message"], "功率越限");
  EXPECT_EQ((*j)["alarm"]["cur_value"], 120.5);
  EXPECT_FALSE(c->Next(100ms));  // the tick is still pending
}

// A client that never reads fills its socket buffers and then its queue of
// 64; further frames are dropped for it alone while the other client gets
// every frame at once. Once it reads again, it gets what was queued and then
// the newest frames; every frame was either delivered or dropped.
TEST(HubAlarms, SlowClientMissesFramesWithoutHoldingUpOthers) {
  metrics::Counter droppedTotal;  // the hub's count over all connections
  HubOptions opts = Throttle(std::chrono::hours(1));
  opts.droppedFrames = &droppedTotal;
  Env env(opts);
  env.Run();
  WsClient slow;
  ASSERT_TRUE(slow.Connect(env.Port(), "", 4096));
  auto fast = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 2; }));

  const std::string big(64 * 1024, 'x');  // large frames fill the socket buffers quickly
  auto slowStats = [&]() -> std::optional<Hub::ClientStats> {
    for (const auto& s : env.hub->Clients())
      if (s.dropped > 0) return s;
    return std::nullopt;
  };
  int pushed = 0;
  while (pushed < 600) {
    event::AlarmEvent a;
    a.Message = big;
    const int64_t id = env.alarms.Push(a);
    ++pushed;
    ASSERT_EQ(AlarmID(fast->Next(kWait)), id);  // the fast client gets each one at once
    if (auto s = slowStats(); s && s->dropped >= 5) break;
  }
  auto s = slowStats();
  ASSERT_TRUE(s) << "the slow client never dropped a frame after " << pushed << " frames";
  EXPECT_EQ(s->queued, 64u);
  EXPECT_TRUE(WaitFor([&] {  // the fast one wrote every frame
    for (const auto& st : env.hub->Clients())
      if (st.dropped == 0) return st.sent == static_cast<uint64_t>(pushed);
    return false;
  }));

  // The slow client reads again: the frames it got are the oldest ones in
  // order, then nothing was invented.
  std::vector<int64_t> ids;
  while (auto msg = slow.Next(500ms)) ids.push_back(AlarmID(msg));
  ASSERT_FALSE(ids.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i + 1));
  s = slowStats();
  ASSERT_TRUE(s);
  EXPECT_EQ(ids.size() + s->dropped, static_cast<uint64_t>(pushed));
  EXPECT_LT(ids.size(), static_cast<std::size_t>(pushed));
  EXPECT_EQ(droppedTotal.Value(), s->dropped);

  // And it receives the newest frames again.
  event::AlarmEvent last;
  last.Message = "新告警";
  const int64_t lastID = env.alarms.Push(last);
  auto j = slow.NextJson(kWait);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["alarm"]["id"], lastID);
}

// ---------------------------------------------------------------------------

TEST(HubLoop, StopEndsTheLoopAndClosesClients) {
  Env env(Throttle(20ms));
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  env.hub->Stop();
  EXPECT_EQ(env.hub->ClientCount(), 0u) << "forgotten by the time Stop returns";
  EXPECT_TRUE(WaitFor([&] { return env.loopsEnded.load() == 1; }));
  EXPECT_EQ(env.bus.SubscriberCount(), 0u);
  EXPECT_EQ(env.alarms.SubscriberCount(), 0u);
  EXPECT_EQ(env.hub->ClientCount(), 0u);
  EXPECT_FALSE(c->Next(kWait));
  EXPECT_TRUE(c->Closed());
  // Connections after the stop are not served.
  WsClient late;
  if (late.Connect(env.Port())) {
    EXPECT_FALSE(late.Next(kWait));
    EXPECT_TRUE(late.Closed());
  }
  EXPECT_EQ(env.hub->ClientCount(), 0u);
  env.hub->Stop();  // a second stop changes nothing
  EXPECT_EQ(env.loopsEnded.load(), 1);
}

TEST(HubLoop, ClosedBusFlushesOnceMoreAndEndsTheLoop) {
  Env env(Throttle(std::chrono::hours(1)));
  env.Run();
  auto c = env.Connect();
  ASSERT_TRUE(WaitFor([&] { return env.hub->ClientCount() == 1; }));
  env.cache.Set("m", cache::ValueMap{{"ua", 7}});  // pending
  env.bus.Close();
  auto j = c->NextJson(kWait);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["devices"]["m"]["fields"]["ua"]["value"], 7);
  EXPECT_TRUE(WaitFor([&] { return env.loopsEnded.load() == 1; }));
  EXPECT_EQ(env.alarms.SubscriberCount(), 0u);
  EXPECT_EQ(env.hub->ClientCount(), 1u);  // the connection itself stays
}

}  // namespace
}  // namespace telvaro::ws

// The router, middlewares and server over real HTTP on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/middleware.h"
#include "api/response.h"
#include "http/router.h"
#include "api/routes.h"
#include "http_client.h"
#include "logger/logger.h"
#include "test_server.h"

namespace telvaro::http {
namespace {

using api::Fail;
using api::healthCheck;
using api::OK;
using api::OKMsg;
using api::SetupRouter;

using namespace std::chrono_literals;
using testing::Fetch;
using testing::HttpClient;
using testing::HttpReply;
using testing::RawConn;
using testing::TestServer;

// Runs the router, middlewares and server end to end, with clients talking to a live server over
// loopback sockets. A test takes a router from TestRouter or SetupRouter, sometimes adds its own
// routes, hands it to a server and sends requests to that server's port. Text gives the fake
// handlers a plain answer, often echoing a parameter or the body, so the reply shows which route
// ran and with what input. Tests about blocking hold a handler on a condition variable or a sleep
// while other requests arrive, and join their client threads before the captured locals go away.
void Text(Context& c, const std::string& s) { c.Data(200, "text/plain; charset=utf-8", s); }

// The production middlewares and health check plus a small route table (not
// the full route table of SetupRouter, whose paths these fakes reuse).
std::shared_ptr<Router> TestRouter() {
  auto r = std::make_shared<Router>(false);
  // The logger is registered first and so wraps Recovery: when a handler throws, Recovery has
  // turned that into a 500 by the time control is back in the logger, which can then record the
  // status. With the two swapped, the exception would reach the logger first.
  r->Use(RequestLogger());
  r->Use(Recovery());
  r->Use(corsMiddleware());
  r->GET("/api/health", healthCheck);
  auto api = r->Group("/api");
  api.GET("/models", [](Context& c) { Text(c, "models"); });
  api.GET("/models/custom/list", [](Context& c) { Text(c, "custom-list"); });
  api.GET("/models/:id", [](Context& c) { Text(c, "model:" + c.Param("id")); });
  api.GET("/models/:id/yaml", [](Context& c) { Text(c, "yaml:" + c.Param("id")); });
  api.PUT("/models/:id/yaml", [](Context& c) { Text(c, "put-yaml:" + c.Param("id") + ":" + c.Body()); });
  api.GET("/scripts/record/status", [](Context& c) { Text(c, "record-status"); });
  api.GET("/scripts/:id", [](Context& c) { Text(c, "script:" + c.Param("id")); });
  api.POST("/scripts/:id/play", [](Context& c) { Text(c, "play:" + c.Param("id")); });
  // Bodies under 100 bytes come back as they are, larger ones as their length in decimal, so a 1
  // MiB upload is answered with 1048576 instead of a 1 MiB reply.
  api.POST("/echo", [](Context& c) {
    Text(c, c.Body().size() < 100 ? c.Body() : std::to_string(c.Body().size()));
  });
  api.Handle(
      "POST", "/bulk", [](Context& c) { Text(c, std::to_string(c.Body().size())); }, {.body_limit = 64u << 20});
  api.GET("/query", [](Context& c) { Text(c, c.Query("name") + "|" + c.Query("n") + "|" + c.GetHeader("x-tag")); });
  api.GET("/env", [](Context& c) { OK(c, util::Json{{"html", "<script>&"}}); });
  api.GET("/fail", [](Context& c) { Fail(c, "参数错误"); });
  api.GET("/boom", [](Context&) -> void { throw std::runtime_error("handler crashed"); });
  r->SetFallback([](Context& c) { Text(c, "spa:" + c.Path()); });
  return r;
}

TEST(HttpServerTest, RoutesParamsRedirectsAndNoRoute) {
  TestServer srv(TestRouter());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // exact body, or nullptr to skip
    const char* location;  // Location header, or nullptr
  } cases[] = {
      {"GET", "/api/models", 200, "models", nullptr},
      {"GET", "/api/models/custom/list", 200, "custom-list", nullptr},  // fixed beats :id
      {"GET", "/api/models/abc", 200, "model:abc", nullptr},
      {"GET", "/api/models/custom", 200, "model:custom", nullptr},
      {"GET", "/api/models/custom/yaml", 200, "yaml:custom", nullptr},  // fixed branch fails, :id taken
      {"GET", "/api/models/a%20b", 200, "model:a b", nullptr},
      {"GET", "/api/scripts/record/status", 200, "record-status", nullptr},
      {"GET", "/api/scripts/record", 200, "script:record", nullptr},
      {"POST", "/api/scripts/s1/play", 200, "play:s1", nullptr},
      // trailing slash: 301 for GET, 307 otherwise, query kept
      {"GET", "/api/models/custom/list/", 301, "", "/api/models/custom/list"},
      {"GET", "/api/models/abc/?x=1&y=2", 301, "", "/api/models/abc?x=1&y=2"},
      {"PUT", "/api/models/abc/yaml/", 307, "", "/api/models/abc/yaml"},
      {"POST", "/api/scripts/s1/play/", 307, "", "/api/scripts/s1/play"},
      // a known path with another method matches no route, and is not redirected
      {"POST", "/api/models/abc", 404, R"({"code":404,"message":"not found"})", nullptr},
      {"DELETE", "/api/models/abc/yaml/", 404, R"({"code":404,"message":"not found"})", nullptr},
      {"PATCH", "/api/models", 404, R"({"code":404,"message":"not found"})", nullptr},
      {"GET", "/api/nothing/here", 404, R"({"code":404,"message":"not found"})", nullptr},
      {"GET", "/api/models//x", 404, R"({"code":404,"message":"not found"})", nullptr},
      {"POST", "/ws", 404, R"({"code":404,"message":"not found"})", nullptr},
      {"GET", "/ws", 404, R"({"code":404,"message":"not found"})", nullptr},  // nothing mounted yet
      // everything else goes to the front-end fallback
      {"GET", "/devices/42", 200, "spa:/devices/42", nullptr},
      {"GET", "/", 200, "spa:/", nullptr},
      {"GET", "/api", 200, "spa:/api", nullptr},
  };
  // All cases share one keep-alive connection, so redirects and 404 answers must leave it usable
  // for the next request. A failed exchange ends the test at once, since later cases would run on
  // a broken connection.
  HttpClient client(srv.port());
  ASSERT_TRUE(client.Connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply r = client.Send(c.method, c.target);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(r.Header("location"), c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    }
  }
}

TEST(HttpServerTest, QueryHeadersAndBodyReachTheHandler) {
  TestServer srv(TestRouter());
  auto r = Fetch(srv.port(), "GET", "/api/query?name=a%26b&n=1+2", "", {{"X-Tag", "t1"}});
  EXPECT_EQ(r.body, "a&b|1 2|t1");
  r = Fetch(srv.port(), "PUT", "/api/models/m1/yaml", "points: []");
  EXPECT_EQ(r.body, "put-yaml:m1:points: []");
}

TEST(HttpServerTest, PlainNotFoundWithoutFallback) {
  auto router = SetupRouter(false, {});
  TestServer srv(router);
  auto r = Fetch(srv.port(), "GET", "/index.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  r = Fetch(srv.port(), "GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("service":"telvaro")"), std::string::npos);
}

TEST(HttpServerTest, CorsPreflightAndHeaders) {
  TestServer srv(TestRouter());
  // A preflight gets the same answer whether the target is a GET route, an unknown /api path or a
  // page the fallback would serve.
  for (const char* target : {"/api/models", "/api/no/such/route", "/some/page"}) {
    SCOPED_TRACE(target);
    auto r = Fetch(srv.port(), "OPTIONS", target, "",
                   {{"Origin", "http://x"}, {"Access-Control-Request-Method", "PUT"}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Origin, Content-Type, Authorization, X-Requested-With");
    EXPECT_EQ(r.Header("access-control-max-age"), "86400");
  }
  // Ordinary answers, including no-route ones, carry them too.
  EXPECT_EQ(Fetch(srv.port(), "GET", "/api/models").Header("access-control-allow-origin"), "*");
  EXPECT_EQ(Fetch(srv.port(), "GET", "/api/none").Header("access-control-allow-origin"), "*");
}

TEST(HttpServerTest, RecoveryAnswers500AndKeepsServing) {
  TestServer srv(TestRouter());
  HttpClient client(srv.port());
  auto r = client.Send("GET", "/api/boom");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // Same connection, next request is fine.
  r = client.Send("GET", "/api/models/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "model:x");
}

TEST(HttpServerTest, EnvelopeOverTheWire) {
  TestServer srv(TestRouter());
  auto r = Fetch(srv.port(), "GET", "/api/env");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"code":0,"message":"ok","data":{"html":"\u003cscript\u003e\u0026"}})");
  r = Fetch(srv.port(), "GET", "/api/fail");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":-1,"message":"参数错误","data":null})");
}

// Request records: debug level per request, error level for crashes,
// nothing at info level.
TEST(HttpServerTest, RequestLog) {
  auto dir = std::filesystem::temp_directory_path() / ("telvaro_api_log_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto read_log = [&](const std::string& name) {
    // Flush buffered records before opening the file, or the search could miss one that has
    // already been logged.
    logger::Sync();
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  TestServer srv(TestRouter());

  // Each Init points the logger at another file, so the info and debug phases can be read
  // separately while the same server keeps running.
  ASSERT_TRUE(logger::Init({.Level = "info", .File = (dir / "info.log").string()}).ok());
  Fetch(srv.port(), "GET", "/api/models/x");
  EXPECT_EQ(read_log("info.log").find("请求完成"), std::string::npos);

  ASSERT_TRUE(logger::Init({.Level = "debug", .File = (dir / "debug.log").string()}).ok());
  Fetch(srv.port(), "GET", "/api/models/x?q=1", "", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.2"}});
  Fetch(srv.port(), "GET", "/api/boom");
  std::string log = read_log("debug.log");
  // back to a quiet logger before asserting
  ASSERT_TRUE(logger::Init({.Level = "error", .File = (dir / "rest.log").string()}).ok());

  std::vector<util::Json> records;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto j = util::Parse(line);
    ASSERT_TRUE(j.ok()) << line;
    records.push_back(*j);
  }
  // These point into records, which is complete by now. Adding to the vector later could move its
  // elements and leave them dangling.
  const util::Json* done = nullptr;
  const util::Json* crash = nullptr;
  for (const auto& j : records) {
    // The last match wins, so a completion record for the crashing request would replace the
    // earlier one and fail the checks for status 200 and path below. The crash is logged under the
    // other message instead.
    if (j["msg"] == "请求完成") done = &j;
    if (j["msg"] == "服务端错误") crash = &j;
  }
  ASSERT_NE(done, nullptr) << log;
  EXPECT_EQ((*done)["level"], "DEBUG");
  EXPECT_EQ((*done)["status"], 200);
  EXPECT_EQ((*done)["method"], "GET");
  EXPECT_EQ((*done)["path"], "/api/models/x");
  // The first address in X-Forwarded-For counts as the client. The crashing request sent no such
  // header, so its record shows the loopback peer address.
  EXPECT_EQ((*done)["ip"], "203.0.113.9");
  EXPECT_TRUE((*done)["latency"].is_number());
  ASSERT_NE(crash, nullptr) << log;
  EXPECT_EQ((*crash)["level"], "ERROR");
  EXPECT_EQ((*crash)["status"], 500);
  EXPECT_EQ((*crash)["path"], "/api/boom");
  EXPECT_EQ((*crash)["ip"], "127.0.0.1");
  std::filesystem::remove_all(dir);
}

TEST(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  TestServer srv(TestRouter());
  HttpClient client(srv.port());
  for (int i = 0; i < 20; ++i) {
    auto r = client.Send("POST", "/api/echo", "n" + std::to_string(i));
    ASSERT_EQ(r.error, "") << i;
    EXPECT_EQ(r.body, "n" + std::to_string(i));
    EXPECT_TRUE(r.keep_alive);
  }
  EXPECT_EQ(srv.server().Connections(), 1u);
}

TEST(HttpServerTest, HandlersRunConcurrently) {
  // Each request waits until the other one is inside its handler too: this
  // only finishes when two requests are handled at the same time.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto r = SetupRouter(false, {});
  r->GET("/api/meet", [&](Context& c) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other handler enter and raise inside to 2. If
    // requests were handled one after the other, the first would time out after 3 seconds with
    // inside still 1 and answer "alone".
    bool met = cv.wait_for(lk, 3s, [&] { return inside >= 2; });
    Text(c, met ? "met" : "alone");
  });
  TestServer srv(r);
  HttpReply a, b;
  std::thread t([&] { a = Fetch(srv.port(), "GET", "/api/meet"); });
  b = Fetch(srv.port(), "GET", "/api/meet");
  t.join();
  EXPECT_EQ(a.body, "met");
  EXPECT_EQ(b.body, "met");
}

TEST(HttpServerTest, ManyConcurrentClients) {
  TestServer srv(TestRouter());
  // 8 clients with 25 requests each must give 200 correct answers. An id such as 3-17 is unique
  // per request, so an answer delivered to the wrong client is not counted.
  constexpr int kClients = 8, kRequests = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      HttpClient client(srv.port());
      for (int k = 0; k < kRequests; ++k) {
        std::string id = std::to_string(i) + "-" + std::to_string(k);
        auto r = client.Send("GET", "/api/scripts/" + id);
        if (r.status == 200 && r.body == "script:" + id) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

// Each route has its body limit: 1 MiB unless registered with a larger one
// (configuration bundles), the server's own limit being the ceiling.
TEST(HttpServerTest, RoutesHaveTheirOwnBodyLimits) {
  TestServer srv(TestRouter());
  // 12u << 20 is 12582912 bytes, over the 1 MiB default but under the 64 MiB that /api/bulk was
  // registered with.
  const std::size_t size = 12u << 20;
  auto r = Fetch(srv.port(), "POST", "/api/bulk", std::string(size, 'b'));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(size));

  struct Case {
    std::string target;
    std::size_t size;
    int status;
  } cases[] = {
      {"/api/echo", kDefaultBodyLimit, 200},
      {"/api/echo", kDefaultBodyLimit + 1, 413},
      {"/api/models/x/yaml", kDefaultBodyLimit + 1, 413},
      {"/api/no-such-route", kDefaultBodyLimit + 1, 413},
  };
  // /api/models/x/yaml is registered for GET and PUT, so this POST matches no route, just like the
  // case after it. Both still give 413 and not 404: an oversized body is refused under the default
  // limit before the missing route is reported.
  for (const auto& c : cases) {
    auto got = Fetch(srv.port(), "POST", c.target, std::string(c.size, 'b'));
    EXPECT_EQ(got.status, c.status) << c.target << " " << c.size << " " << got.error;
  }
  // Past the route's own limit: refused on the announced length.
  RawConn raw(srv.port());
  // This announces 67108865 bytes, one more than the route accepts, and sends none of them.
  ASSERT_TRUE(raw.Write("POST /api/bulk HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((64u << 20) + 1) +
                        "\r\n\r\n"));
  std::string head = raw.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 413")) << head;
}

// Large requests are handled one at a time: while two of them wait inside
// their handler, small requests are still answered by the other pool thread.
TEST(HttpServerTest, LargeRequestsDoNotHoldUpSmallOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Atomic because the test thread reads it without holding mu. Handlers raise it before taking
  // the lock, so it counts entries: a second request let in by the server would show up even while
  // the first one waits.
  std::atomic<int> inside{0};
  auto r = TestRouter();
  r->Handle(
      "POST", "/api/slow-bulk",
      [&](Context& c) {
        ++inside;
        std::unique_lock lk(mu);
        cv.wait_for(lk, 10s, [&] { return release; });
        Text(c, std::to_string(c.Body().size()));
      },
      {.body_limit = 8u << 20});
  TestServer srv(r);  // two pool threads
  // 2 MiB is above the default limit, which is why the route is registered with 8 MiB.
  const std::string body(2u << 20, 'b');
  HttpReply a, b;
  std::thread ta([&] { a = Fetch(srv.port(), "POST", "/api/slow-bulk", body); });
  std::thread tb([&] { b = Fetch(srv.port(), "POST", "/api/slow-bulk", body); });
  while (inside.load() == 0) std::this_thread::sleep_for(5ms);
  // By now one large request is known to be inside its handler. If the second one took the
  // remaining pool thread, this request would get no answer before the client gave up.
  auto health = Fetch(srv.port(), "GET", "/api/health");  // gives up after a few seconds
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(inside.load(), 1);
  {
    // The flag is set under mu so that it cannot change between a handler's check of release and
    // its going to sleep, which would lose the wakeup. The second large request enters later,
    // finds release already true and does not wait.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  EXPECT_EQ(a.body, std::to_string(body.size()));
  EXPECT_EQ(b.body, std::to_string(body.size()));
}

// Long-running routes run on the server's own thread, one at a time: while
// two of them are blocked, short requests are answered at once (on the
// pool of two threads they would both be held), and the tenth long request
// waiting is told the server is busy.
TEST(HttpServerTest, LongRunningRoutesKeepThePoolFreeAndAreBounded) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  auto r = TestRouter();
  r->Handle(
      "POST", "/api/slow-long",
      [&](Context& c) {
        ++inside;
        std::unique_lock lk(mu);
        cv.wait_for(lk, 20s, [&] { return release; });
        Text(c, "done");
      },
      {.long_running = true});
  TestServer srv(r);  // two pool threads
  constexpr int kLong = 10;  // one handled, eight waiting, one refused
  // Sized up front, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<HttpReply> replies(kLong);
  std::vector<std::thread> clients;
  for (int i = 0; i < kLong - 1; ++i)
    clients.emplace_back([&, i] { replies[i] = Fetch(srv.port(), "POST", "/api/slow-long", "x"); });
  while (inside.load() == 0) std::this_thread::sleep_for(5ms);
  // Nothing here shows how many requests are queued, so a fixed pause gives the eight time to get
  // there. If one were still on its way, the tenth request could take its place and be accepted.
  std::this_thread::sleep_for(100ms);  // the others reach the queue
  for (int i = 0; i < 5; ++i) {
    auto health = Fetch(srv.port(), "GET", "/api/health");
    EXPECT_EQ(health.status, 200) << health.error;
  }
  EXPECT_EQ(inside.load(), 1);
  // The first nine are still blocked at this point, so the 503 has to come from the full queue and
  // cannot wait for one of them to finish.
  replies[kLong - 1] = Fetch(srv.port(), "POST", "/api/slow-long", "x");
  EXPECT_EQ(replies[kLong - 1].status, 503);
  EXPECT_NE(replies[kLong - 1].body.find("服务繁忙，请稍后再试"), std::string::npos) << replies[kLong - 1].body;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  for (int i = 0; i < kLong - 1; ++i) EXPECT_EQ(replies[i].body, "done") << i << " " << replies[i].error;
  // Nine, not ten: the queued requests each ran after the release, while the refused one never
  // entered the handler.
  EXPECT_EQ(inside.load(), kLong - 1);
}

// ---------------------------------------------------------------- body limit

class BodyLimitTest : public ::testing::Test {
 protected:
  // The server's own limit is set to 1 KiB, below the 1 MiB route default, so it decides the
  // outcome in these tests and small bodies are enough to cross it.
  static constexpr std::size_t kLimit = 1024;
  void SetUp() override {
    router_ = SetupRouter(false, {});
    router_->POST("/api/echo", [this](Context& c) {
      ++calls_;
      Text(c, std::to_string(c.Body().size()));
    });
    srv_ = std::make_unique<TestServer>(router_, ServerOptions{.body_limit = kLimit});
  }
  std::shared_ptr<Router> router_;
  std::atomic<int> calls_{0};
  // Declared last so that it is destroyed first, while the router and the counter used by its
  // handler still exist.
  std::unique_ptr<TestServer> srv_;
};

TEST_F(BodyLimitTest, AtTheLimitIsAccepted) {
  auto r = Fetch(srv_->port(), "POST", "/api/echo", std::string(kLimit, 'x'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kLimit));
  r = Fetch(srv_->port(), "POST", "/api/echo", std::string(kLimit - 1, 'x'));
  EXPECT_EQ(r.body, std::to_string(kLimit - 1));
}

TEST_F(BodyLimitTest, AnnouncedOversizeIsRefusedBeforeTheBodyIsSent) {
  RawConn c(srv_->port());
  ASSERT_TRUE(c.Connected());
  // Only the header: an answer proves the server did not wait for the body.
  ASSERT_TRUE(c.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 104857600\r\n\r\n"));
  std::string got = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  // The connection has to end after the refusal: the announced 100 MiB never came, so the server
  // could not tell where a following request begins.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(calls_.load(), 0);
  // One byte over with the body sent along: still 413, and the reply arrives
  // intact even though the body was never read.
  auto r = Fetch(srv_->port(), "POST", "/api/echo", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"code":413,"message":"请求体过大"})");
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(BodyLimitTest, ChunkedOversizeIsRefused) {
  RawConn c(srv_->port());
  std::string chunk(600, 'y');
  std::string req = "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunked requests announce no total length, so the limit must apply to the running sum. The
  // first 600 bytes fit into 1024, and the second chunk brings the sum to 1200.
  for (int i = 0; i < 2; ++i) req += "258\r\n" + chunk + "\r\n";  // 0x258 = 600
  req += "0\r\n\r\n";
  ASSERT_TRUE(c.Write(req));
  std::string got = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_EQ(calls_.load(), 0);

  // Chunked within the limit is fine.
  RawConn ok(srv_->port());
  ASSERT_TRUE(ok.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                       "\r\n0\r\n\r\n"));
  // The marker spans the blank line and the echoed length, so header and body have both arrived
  // once it matches.
  got = ok.ReadUntil("\r\n\r\n600");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

TEST_F(BodyLimitTest, ExpectContinueGetsTheGoAhead) {
  RawConn c(srv_->port());
  ASSERT_TRUE(c.Write("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply ends with a blank line of its own, so reading stops there. The body is held
  // back until then, because sending it early would hide a server that never gives the go-ahead.
  std::string got = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got;
  ASSERT_TRUE(c.Write("hello"));
  got = c.ReadUntil("\r\n\r\n5");
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
}

// ---------------------------------------------------------------- timeouts, shutdown

TEST(HttpServerTest, IdleConnectionIsDroppedAfterTheReadTimeout) {
  TestServer srv(TestRouter(), ServerOptions{.read_timeout = 200ms});
  RawConn idle(srv.port());  // keep-alive, silent after its first answer
  ASSERT_TRUE(idle.Write("GET /api/models HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle.ReadUntil("models").starts_with("HTTP/1.1 200"));
  RawConn partial(srv.port());  // a request that never completes
  // With the request line cut off, no handler can run. The read timeout must end a request that is
  // half received as well as the wait for a next one.
  ASSERT_TRUE(partial.Write("GET /api/mo"));
  EXPECT_TRUE(idle.WaitClosed(3000));
  EXPECT_TRUE(partial.WaitClosed(3000));
}

TEST(HttpServerTest, MalformedRequestGets400) {
  TestServer srv(TestRouter());
  RawConn c(srv.port());
  // %zz is not a valid escape in a path, so the request is refused although its HTTP syntax is
  // otherwise fine. In a query, the same escape just drops that pair.
  ASSERT_TRUE(c.Write("GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 400"));
  RawConn d(srv.port());
  ASSERT_TRUE(d.Write("NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_TRUE(d.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 400"));
}

TEST(HttpServerTest, GracefulShutdownFinishesTheRequestInFlight) {
  std::atomic<bool> entered{false};
  auto r = SetupRouter(false, {});
  r->GET("/api/slow", [&](Context& c) {
    // Tells the test thread that the request is in flight. A Shutdown called before this point
    // might find nothing to wait for.
    entered = true;
    std::this_thread::sleep_for(300ms);
    Text(c, "finished");
  });
  r->GET("/api/fast", [](Context& c) { Text(c, "fast"); });
  TestServer srv(r);
  const uint16_t port = srv.port();

  HttpClient idle(port);
  ASSERT_EQ(idle.Send("GET", "/api/fast").status, 200);  // now idle on keep-alive

  HttpReply slow;
  std::thread t([&] { slow = Fetch(port, "GET", "/api/slow"); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // The handler needs 0.3 of the 3 seconds allowed, so shutdown can wait for it and still succeed.
  // The idle connection has no request in progress and must not hold it up.
  auto st = srv.server().Shutdown(3s);
  t.join();
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  EXPECT_EQ(slow.error, "");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "finished");
  EXPECT_FALSE(slow.keep_alive);  // answered with Connection: close
  EXPECT_EQ(srv.server().Connections(), 0u);
  EXPECT_NE(idle.Send("GET", "/api/fast").error, "");  // the idle one was closed
  EXPECT_NE(Fetch(port, "GET", "/api/fast").error, "");  // no longer accepting
  EXPECT_TRUE(srv.server().Shutdown(1s).ok());  // a second call returns at once
}

TEST(HttpServerTest, ShutdownGivesUpAfterTheLimit) {
  std::atomic<bool> entered{false};
  auto r = SetupRouter(false, {});
  r->GET("/api/stuck", [&](Context& c) {
    entered = true;
    // Far longer than the 100 ms given to Shutdown, so the limit runs out with the handler still
    // asleep.
    std::this_thread::sleep_for(800ms);
    Text(c, "late");
  });
  TestServer srv(r);
  HttpReply late;
  std::thread t([&] { late = Fetch(srv.port(), "GET", "/api/stuck"); });
  while (!entered) std::this_thread::sleep_for(1ms);
  auto st = srv.server().Shutdown(100ms);
  // Had it waited for the handler, every connection would be gone and the
  // result would be a success.
  EXPECT_FALSE(st.ok());
  // The client thread writes late by reference, so it has to end before that local goes away. The
  // reply itself is not checked.
  t.join();
}

TEST(HttpServerTest, PortInUseFailsToStart) {
  TestServer first(TestRouter());
  boost::asio::io_context ioc;
  // Asks for the port that the first server already holds. The conflict is reported through the
  // result of Start, with the port number in its message, so the io_context never has to run.
  HttpServer second(ioc, TestRouter(), ServerOptions{.port = first.port()});
  auto st = second.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(std::to_string(first.port())), std::string::npos);
}

}  // namespace
}  // namespace telvaro::http

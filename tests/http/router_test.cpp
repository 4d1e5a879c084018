// Context and envelope behaviour that needs no socket: client address,
// query decoding, the middleware chain, the envelope's exact bytes.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/middleware.h"
#include "api/response.h"
#include "http/router.h"
#include "api/routes.h"

namespace telvaro::http {
namespace {

using api::Fail;
using api::healthCheck;
using api::OK;
using api::OKMsg;
using api::SetupRouter;

// Checks request decoding, the middleware chain and the JSON envelope in memory, with no server
// involved. MakeReq splits a target into path and query and fills in a fixed peer address, and
// each test wraps the resulting Request in a Context. A test then calls the Context accessors,
// passes the Context to a Router's Serve, or hands it straight to an envelope writer. The answer
// is stored in that same Context, so each simulated request gets a new one.
Request MakeReq(std::string method, std::string target, std::vector<Header> headers = {}) {
  Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  // The path has to decode, because PathUnescape yields an empty optional for a bad escape and the
  // result is dereferenced directly. The query stays raw, so a test may put something like %zz
  // there.
  r.path = *PathUnescape(r.raw_path);
  r.headers = std::move(headers);
  r.remote_ip = "10.1.2.3";
  return r;
}

TEST(ContextTest, ClientIPHonoursForwardingHeaders) {
  struct Case {
    std::vector<Header> headers;
    const char* want;
  } cases[] = {
      {{}, "10.1.2.3"},
      {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {{{"x-forwarded-for", " 203.0.113.7 , 10.0.0.1"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", "2001:db8::1, 10.0.0.1"}}, "2001:db8::1"},
      // one entry that is not an address spoils the header; X-Real-IP is next
      {{{"X-Forwarded-For", "203.0.113.7, bogus"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Forwarded-For", "unknown"}}, "10.1.2.3"},
      {{{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Real-IP", "not-an-ip"}}, "10.1.2.3"},
  };
  for (const auto& c : cases) {
    Context ctx(MakeReq("GET", "/", c.headers));
    EXPECT_EQ(ctx.ClientIP(), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(ContextTest, QueryAndPathDecoding) {
  // Six pairs go in and the one with the %zz escape is dropped, which leaves the five counted
  // below. Both name pairs are in that count, although Query returns just the first.
  Context c(MakeReq("GET", "/x?name=a%26b&n=1+2&name=second&flag&bad=%zz&e="));
  EXPECT_EQ(c.Query("name"), "a&b");  // first value wins
  EXPECT_EQ(c.Query("n"), "1 2");
  EXPECT_EQ(c.GetQuery("flag"), std::optional<std::string>(""));
  EXPECT_FALSE(c.GetQuery("bad").has_value());  // malformed pair skipped
  EXPECT_EQ(c.GetQuery("e"), std::optional<std::string>(""));
  EXPECT_FALSE(c.GetQuery("missing").has_value());
  EXPECT_EQ(c.QueryOr("missing", "dflt"), "dflt");
  EXPECT_EQ(c.QueryParams().size(), 5u);

  // A plus sign is left alone in a path, whereas in a query it decodes to a space, as n=1+2 shows
  // above.
  EXPECT_EQ(PathUnescape("/a%20b+c/%E4%B8%AD"), std::optional<std::string>("/a b+c/中"));
  EXPECT_FALSE(PathUnescape("/a%2").has_value());
  EXPECT_FALSE(PathUnescape("/a%g0").has_value());
  EXPECT_FALSE(PathUnescape("%").has_value());
}

TEST(ContextTest, HeaderLookupIgnoresCase) {
  Context c(MakeReq("GET", "/", {{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(c.GetHeader("content-type"), "application/json");
  EXPECT_EQ(c.GetHeader("X-A"), "1");
  EXPECT_EQ(c.GetHeader("Missing"), "");
}

// Middlewares run in order around the handler; Abort stops the chain.
TEST(RouterChainTest, MiddlewaresWrapTheHandlerInOrder) {
  std::vector<std::string> trace;
  Router r;
  r.Use([&](Context& c) {
    trace.push_back("a-in");
    c.Next();
    trace.push_back("a-out");
  });
  r.Use([&](Context& c) {
    trace.push_back("b");
    // Aborting keeps the /stop handler from running, yet control still returns through the first
    // middleware, so a-out is recorded after b.
    if (c.Path() == "/stop") c.AbortWithStatus(418);
  });  // no explicit Next: the chain continues after it
  r.GET("/go", [&](Context& c) {
    trace.push_back("handler");
    c.Data(200, "text/plain", "x");
  });
  r.GET("/stop", [&](Context&) { trace.push_back("never"); });

  Context go(MakeReq("GET", "/go"));
  r.Serve(go);
  EXPECT_EQ(trace, (std::vector<std::string>{"a-in", "b", "handler", "a-out"}));

  trace.clear();
  Context stop(MakeReq("GET", "/stop"));
  r.Serve(stop);
  EXPECT_EQ(trace, (std::vector<std::string>{"a-in", "b", "a-out"}));
  EXPECT_EQ(stop.StatusCode(), 418);
}

TEST(RouterChainTest, RecoveryReplacesAnAnswerWrittenBeforeTheCrash) {
  Router r;
  r.Use(Recovery());
  r.GET("/half", [](Context& c) {
    OK(c, "done");
    throw std::runtime_error("after the answer");
  });
  Context c(MakeReq("GET", "/half"));
  r.Serve(c);
  // The handler had already stored a success envelope, so Recovery has to clear body and content
  // type as well as set 500. Otherwise the crash would go out with a body that reads as ok.
  EXPECT_EQ(c.StatusCode(), 500);
  EXPECT_EQ(c.Resp().body, "");
  EXPECT_EQ(c.Resp().content_type, "");
}

TEST(EnvelopeTest, ExactBytes) {
  struct Case {
    std::function<void(Context&)> write;
    const char* body;
  } cases[] = {
      {[](Context& c) { OK(c, nullptr); }, R"({"code":0,"message":"ok","data":null})"},
      {[](Context& c) { OK(c, util::Json::array({1, 2.5})); }, R"({"code":0,"message":"ok","data":[1,2.5]})"},
      {[](Context& c) { OKMsg(c, "绑定成功", util::Json{{"n", 3}}); },
       R"({"code":0,"message":"绑定成功","data":{"n":3}})"},
      {[](Context& c) { Fail(c, "参数错误"); }, R"({"code":-1,"message":"参数错误","data":null})"},
      {[](Context& c) { OK(c, util::Json{{"html", "<b>&amp;</b>"}}); },
       R"({"code":0,"message":"ok","data":{"html":"\u003cb\u003e\u0026amp;\u003c/b\u003e"}})"},
      {[](Context& c) { Fail(c, "a<b"); }, R"({"code":-1,"message":"a\u003cb","data":null})"},
  };
  for (const auto& tc : cases) {
    Context c(MakeReq("GET", "/"));
    tc.write(c);
    EXPECT_EQ(c.StatusCode(), 200);
    EXPECT_EQ(c.Resp().content_type, "application/json; charset=utf-8");
    EXPECT_EQ(c.Resp().body, tc.body);
  }
}

TEST(EnvelopeTest, UnencodableValueIsAServerErrorNotASuccess) {
  Context c(MakeReq("GET", "/"));
  // JSON has no way to write infinity, so encoding fails inside OK. The result is a 500 with no
  // body and one recorded error.
  OK(c, util::Json{{"v", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(c.StatusCode(), 500);
  EXPECT_EQ(c.Resp().body, "");
  ASSERT_EQ(c.Errors().size(), 1u);
}

TEST(HealthTest, AnswersRunningWithLocalTimestamp) {
  auto r = SetupRouter(false, {});
  Context c(MakeReq("GET", "/api/health"));
  r->Serve(c);
  ASSERT_EQ(c.StatusCode(), 200);
  auto j = util::Parse(c.Resp().body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["code"], 0);
  EXPECT_EQ((*j)["message"], "ok");
  const auto& d = (*j)["data"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Compared as a list, so this pins the order of the keys in the answer as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "timestamp", "service"}));
  EXPECT_EQ(d["status"], "running");
  EXPECT_EQ(d["service"], "telvaro");
  // "2024-05-01 09:05:03"
  const std::string ts = d["timestamp"].get<std::string>();
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  // The lengths must match before the loop, because shape is indexed with the positions of ts.
  ASSERT_EQ(ts.size(), shape.size()) << ts;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(ts[i] >= '0' && ts[i] <= '9') << ts;
    } else {
      EXPECT_EQ(ts[i], shape[i]) << ts;
    }
  }
  EXPECT_EQ(c.Resp().headers.size(), 4u);  // the CORS headers
}

}  // namespace
}  // namespace telvaro::http

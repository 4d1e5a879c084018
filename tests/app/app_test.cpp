// The whole application in-process: devices, alarms, the clock, the front-end
// mount and restarts, over real HTTP (fixture.h).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "fixture.h"
#include "engine/engine.h"
#include "simclock/clock.h"
#include "store/forwarding.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace {

using namespace telvaro::testing;

// Follows two devices through their whole life: create, start, publish, stop, rename, delete. The
// order matters, as changes and deletion are refused while a device runs, so the meter is stopped
// before its rename is tried again.
TEST_F(AppTest, DevicesRunPublishValuesAndTheInverterProducesAtNoon) {
  start();
  // Noon first, so the environment and the first ticks already see the sun.
  Json clk = data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":12,"minute":0,"speed":1})");
  // The date takes 10 characters and the separator one, so substr(11) leaves the time of day.
  // Seconds are compared too, so the reply must carry the time exactly as it was set.
  EXPECT_EQ(clk["sim_time"].get<std::string>().substr(11), "12:00:00");

  const std::string meter = createDevice("电表1", "adw300");
  const std::string inv = createDevice("逆变器1", "sg110hx");
  ASSERT_FALSE(meter.empty());
  ASSERT_FALSE(inv.empty());
  Json started = data("POST", "/api/devices/" + inv + "/start");
  EXPECT_EQ(started["uuid"], inv);
  EXPECT_EQ(started["status"], "stopped");  // the record as read before the start
  data("POST", "/api/devices/" + meter + "/start");
  // Sent without waiting after the first start, so a device must count as running as soon as its
  // start has been answered.
  EXPECT_EQ(call("POST", "/api/devices/" + inv + "/start")["message"], "设备已在运行");

  // Values arrive with the ticks, some time after the start, hence the polling. The contains
  // checks come first so that a device without values makes the condition false before its number
  // is read. On failure the message fetches the values once more to show what was missing.
  ASSERT_TRUE(eventually([&] {
    Json v = deviceValues();
    return v.contains(meter) && v.contains(inv) && v[inv].contains("active_power") &&
           v[inv]["active_power"]["value"].get<double>() > 0;
  })) << deviceValues().dump();
  Json v = deviceValues();
  EXPECT_EQ(v[inv]["active_power"]["name"], "总有功功率");
  EXPECT_EQ(v[inv]["active_power"]["category"], "measure");
  EXPECT_EQ(v[inv]["active_power"]["unit"], "");
  EXPECT_EQ(v[inv]["work_status"]["category"], "signal");

  Json mon = data("GET", "/api/monitor");
  EXPECT_EQ(mon["overview"]["device_total"], 2);
  EXPECT_EQ(mon["overview"]["device_running"], 2);
  // The test makes no station itself, so the one counted here exists from the first start.
  EXPECT_EQ(mon["overview"]["station_total"], 1);
  EXPECT_EQ(mon["overview"]["sim_speed"], 1);
  EXPECT_EQ(mon["forwarders"], Json::array());

  Json list = data("GET", "/api/devices");
  // ASSERT and not EXPECT, because the next line indexes into the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["status"], "running");

  // Running devices cannot be changed or deleted; stopped they can.
  EXPECT_EQ(call("PUT", "/api/devices/" + meter, R"({"name":"x"})")["message"], "设备运行中，请先停止再修改");
  EXPECT_EQ(call("DELETE", "/api/devices/" + meter)["message"], "设备运行中，请先停止再删除");
  data("POST", "/api/devices/" + meter + "/stop");
  // Checked without polling: once the stop is answered, the engine no longer runs the device. The
  // rename below relies on this.
  EXPECT_FALSE(app_->Engine()->IsRunning(meter));
  Json upd = data("PUT", "/api/devices/" + meter, R"({"name":"电表改"})");
  EXPECT_EQ(upd["name"], "电表改");
  EXPECT_EQ(upd["station_id"], "");  // left out of the body: cleared
  // A stopped device keeps its last values.
  EXPECT_TRUE(deviceValues().contains(meter));
  // A successful deletion carries null as its data; the read that follows shows that the record is
  // really gone.
  EXPECT_TRUE(data("DELETE", "/api/devices/" + meter).is_null());
  EXPECT_EQ(call("GET", "/api/devices/" + meter)["message"], "设备不存在");
}

// Drives the alarm list through the interrupt switch of a running device: on, off and on again
// must leave three alarms, which are then limited, deleted singly and cleared.
TEST_F(AppTest, InterruptRaisesAlarmsThatCanBeListedRemovedAndCleared) {
  start();
  const std::string inv = createDevice("逆变器1", "sg110hx");
  data("POST", "/api/devices/" + inv + "/start");
  // The device must be running before the first interrupt; on a stopped one the request is
  // answered but raises no alarm, as the end of this test shows.
  ASSERT_TRUE(eventually([&] { return app_->Engine()->IsRunning(inv); }));

  Json r = data("POST", "/api/devices/" + inv + "/interrupt", R"({"enabled":true})");
  EXPECT_EQ(r, Json::parse(R"({"device_uuid":")" + inv + R"(","interrupted":true})"));
  EXPECT_EQ(data("GET", "/api/devices/" + inv)["interrupted"], true);
  // Off and on again adds a recovery and a second interrupt. With the first one this gives the
  // sequence checked below, and leaves the device interrupted.
  data("POST", "/api/devices/" + inv + "/interrupt", R"({"enabled":false})");
  data("POST", "/api/devices/" + inv + "/interrupt", R"({"enabled":true})");
  EXPECT_EQ(data("GET", "/api/devices")[0]["interrupted"], true);

  Json alarms = data("GET", "/api/alarms");
  std::vector<std::string> types;
  // Keeps the types of this device's alarms in list order, so alarms of another source would not
  // shift the positions checked below.
  for (const auto& a : alarms)
    if (a["device_id"] == inv) types.push_back(a["type"]);
  // Newest first.
  ASSERT_GE(types.size(), 3u) << alarms.dump();
  EXPECT_EQ(types[0], "comm_interrupt");
  EXPECT_EQ(types[1], "comm_recovered");
  EXPECT_EQ(types[2], "comm_interrupt");

  // Counts the entire list, not just this device's alarms, since the limit and the deletions below
  // work on the whole list.
  const std::size_t total = alarms.size();
  EXPECT_EQ(data("GET", "/api/alarms?limit=2").size(), 2u);
  // Zero, text, a negative number and an empty value are neither refused nor taken as "no rows":
  // the answer is as long as without a limit.
  for (const char* q : {"?limit=0", "?limit=abc", "?limit=-3", "?limit="})
    EXPECT_EQ(data("GET", std::string("/api/alarms") + q).size(), total) << q;

  const int64_t newest = alarms[0]["id"];
  EXPECT_TRUE(data("DELETE", "/api/alarms/" + std::to_string(newest)).is_null());
  Json after = data("GET", "/api/alarms");
  EXPECT_EQ(after.size(), total - 1);
  // The size alone would not tell which alarm went; the head of the list must now be another one.
  EXPECT_NE(after[0]["id"], newest);
  EXPECT_TRUE(data("DELETE", "/api/alarms/987654").is_null());  // no such alarm: still OK
  EXPECT_EQ(data("GET", "/api/alarms").size(), total - 1);

  EXPECT_TRUE(data("DELETE", "/api/alarms").is_null());
  EXPECT_EQ(data("GET", "/api/alarms"), Json::array());

  // An interrupt of a stopped device answers OK but raises nothing and
  // does not stick.
  data("POST", "/api/devices/" + inv + "/stop");
  EXPECT_EQ(data("POST", "/api/devices/" + inv + "/interrupt", R"({"enabled":true})")["interrupted"], true);
  EXPECT_EQ(data("GET", "/api/alarms"), Json::array());
  EXPECT_EQ(data("GET", "/api/devices/" + inv)["interrupted"], false);
}

// Each step builds on the clock left by the one before: the speed of 2.5 set half-way still holds
// at the end, and the steps after hour 25 run on the following date.
TEST_F(AppTest, SimClockSetsTimeOfDayWithCarryAndSpeed) {
  start();
  // The first 10 characters of sim_time are its date. Taken before the clock is moved, it is the
  // day against which the carry is measured.
  auto simDate = [&] { return data("GET", "/api/sim-clock")["sim_time"].get<std::string>().substr(0, 10); };
  const std::string today = simDate();

  Json c = data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":8,"minute":30})");
  // 16 characters reach to the minute. The clock keeps running between requests, so seconds are
  // left out; the same cut is used again below, after a request that must not move the time.
  EXPECT_EQ(c["sim_time"].get<std::string>().substr(0, 16), today + " 08:30");
  EXPECT_EQ(c["speed"], 1);

  c = data("PUT", "/api/sim-clock", R"({"set_time":false,"speed":0})");  // changes nothing
  EXPECT_EQ(c["speed"], 1);
  EXPECT_EQ(c["sim_time"].get<std::string>().substr(0, 16), today + " 08:30");

  c = data("PUT", "/api/sim-clock", R"({"speed":2.5})");
  EXPECT_EQ(c["speed"], 2.5);
  EXPECT_DOUBLE_EQ(app_->Clock()->Speed(), 2.5);

  // Hour 25 is 01:00 of the next day; minute -30 goes back into the hour before.
  c = data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":25,"minute":0})");
  // Reads the application's clock directly, so the carry is checked on the clock itself as well as
  // in the reply. 25:00 is 24 hours plus 1, hence hour 1 and a date other than today.
  const auto local = telvaro::util::ToLocal(app_->Clock()->Now());
  EXPECT_EQ(local.hour, 1);
  EXPECT_NE(c["sim_time"].get<std::string>().substr(0, 10), today);
  c = data("PUT", "/api/sim-clock", R"({"set_time":true,"hour":10,"minute":-30})");
  // 10:00 less 30 minutes is 600 - 30 = 570 minutes, or 09:30. Just the time of day is compared,
  // as the date has already moved on.
  EXPECT_EQ(c["sim_time"].get<std::string>().substr(11, 5), "09:30");
  EXPECT_EQ(data("GET", "/api/monitor")["overview"]["sim_speed"], 2.5);
}

TEST_F(AppTest, BadRequestsAnswerTheirMessages) {
  start();
  const std::string inv = createDevice("逆变器1", "sg110hx");
  // One refused request per row. target and body are strings because some targets are built from
  // the uuid of the real device: with it a request gets past the lookup and fails on its body. A
  // field of the wrong type gives the general parameter message, while a missing name or model has
  // a message of its own.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* message;
  } cases[] = {
      {"POST", "/api/devices", "", "参数错误"},
      {"POST", "/api/devices", "{", "参数错误"},
      {"POST", "/api/devices", "[1]", "参数错误"},
      {"POST", "/api/devices", R"({"name":5,"model_id":"sg110hx"})", "参数错误"},
      {"POST", "/api/devices", R"({"name":"a"})", "名称/型号不能为空"},
      {"POST", "/api/devices", R"({"model_id":"sg110hx"})", "名称/型号不能为空"},
      {"POST", "/api/devices", R"({"name":"a","model_id":"nope"})", "型号不存在"},
      {"POST", "/api/devices", R"({"name":"a","model_id":"sg110hx","mode":"auto"})", "模式必须为 manual 或 schedule"},
      {"GET", "/api/devices/nope", "", "设备不存在"},
      {"PUT", "/api/devices/nope", "{}", "设备不存在"},
      {"PUT", "/api/devices/" + inv, "", "参数错误"},
      {"PUT", "/api/devices/" + inv, R"({"model_id":"nope"})", "型号不存在"},
      {"POST", "/api/devices/nope/start", "", "设备不存在"},
      {"POST", "/api/devices/" + inv + "/interrupt", "", "参数错误"},
      {"POST", "/api/devices/" + inv + "/interrupt", R"({"enabled":"yes"})", "参数错误"},
      {"PUT", "/api/sim-clock", "", "参数错误"},
      {"PUT", "/api/sim-clock", R"({"hour":8.5})", "参数错误"},
      {"PUT", "/api/sim-clock", R"({"set_time":1})", "参数错误"},
      {"PUT", "/api/sim-clock", R"({"speed":"fast"})", "参数错误"},
      {"DELETE", "/api/alarms/abc", "", "无效告警 id"},
      {"DELETE", "/api/alarms/1.5", "", "无效告警 id"},
  };
  for (const auto& tc : cases) expectRefused(tc.method, tc.target, tc.body, tc.message);
  // The failed requests changed nothing.
  EXPECT_EQ(data("GET", "/api/devices").size(), 1u);
  // The PUT with an unknown model was aimed at this device, so its name must still be the one it
  // was created with.
  EXPECT_EQ(data("GET", "/api/devices/" + inv)["name"], "逆变器1");
}

// The vendor sent by the client is overridden, and the fields left out get defaults: manual mode
// and stopped status.
TEST_F(AppTest, CreateTakesTheVendorFromTheModelAndStopAcceptsAnyUUID) {
  start();
  Json d = data("POST", "/api/devices", R"({"name":"m","model_id":"adw300","vendor_id":"other"})");
  EXPECT_NE(d["vendor_id"], "other");
  EXPECT_FALSE(d["vendor_id"].get<std::string>().empty());
  EXPECT_EQ(d["mode"], "manual");
  EXPECT_EQ(d["status"], "stopped");
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(d["uuid"].get<std::string>().size(), 36u);
  // Unlike start, which refuses an unknown device, stop answers OK with null data.
  EXPECT_TRUE(data("POST", "/api/devices/does-not-exist/stop").is_null());
}

TEST_F(AppTest, PreflightAndUnknownApiPaths) {
  start();
  // The path has no route on purpose: a preflight is answered with 204 and the CORS headers
  // whether or not the path exists.
  HttpReply r = raw("OPTIONS", "/api/no/such/route");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("access-control-max-age"), "86400");

  // The three rows differ in kind: a path that does not exist, an existing one with the wrong
  // method, which gives 404 and not 405, and the WebSocket path with POST. The JSON not-found
  // therefore also covers a path outside /api.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/nope"}, {"DELETE", "/api/monitor"}, {"POST", "/ws"}}) {
    r = raw(method, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"code":404,"message":"not found"})")) << target;
  }
  // Without a front-end tree, other paths get the plain not-found.
  r = raw("GET", "/dashboard");
  EXPECT_EQ(r.status, 404);
  // The plain not-found must not be the JSON envelope, which would contain a "code" key.
  EXPECT_EQ(r.body.find("\"code\""), std::string::npos);
}

// Runs the application twice on the same data. The inverter is running when the application stops
// and must come back by itself; the meter was never started and serves as the counter-example.
TEST_F(AppTest, RestartRestoresRunningDevices) {
  start();
  const std::string inv = createDevice("逆变器1", "sg110hx");
  const std::string meter = createDevice("电表1", "adw300");
  data("POST", "/api/devices/" + inv + "/start");
  ASSERT_TRUE(eventually([&] { return deviceValues().contains(inv); }));
  stop();

  start();
  EXPECT_TRUE(eventually([&] { return app_->Engine()->IsRunning(inv); }));
  // Asked after the inverter is seen running. Before that, a meter that is not running would prove
  // nothing, as the restore might not have begun.
  EXPECT_FALSE(app_->Engine()->IsRunning(meter));
  EXPECT_TRUE(eventually([&] { return deviceValues().contains(inv); }));
  EXPECT_FALSE(deviceValues().contains(meter));
  EXPECT_EQ(data("GET", "/api/monitor")["overview"]["device_running"], 1);
}

TEST_F(AppTest, FrontEndTreeServesFilesAndFallsBackToIndex) {
  // Static, so the contents outlive the application whether or not the tree keeps references to
  // them.
  static const telvaro::util::EmbeddedFile files[] = {
      {"assets/app.js", "console.log(1)"},
      {"favicon.svg", "<svg/>"},
      {"index.html", "<html>telvaro</html>"},
  };
  start(telvaro::util::FileTree(files));
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>telvaro</html>"},
      {"/dashboard", 200, "text/html; charset=utf-8", "<html>telvaro</html>"},
      {"/devices/abc", 200, "text/html; charset=utf-8", "<html>telvaro</html>"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/favicon.svg", 200, "image/svg+xml", "<svg/>"},
  };
  for (const auto& tc : cases) {
    HttpReply r = raw("GET", tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.Header("content-type"), tc.type) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
  }
  // The index has one address: asking for it by file name redirects to "/", where the same page is
  // served.
  HttpReply r = raw("GET", "/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/");
  // Both ends of a byte range are included, so 0-6 is seven bytes: "console".
  r = Fetch(port_, "GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "console");

  // Conditional requests: the tag of the content, 304 while it matches.
  const std::string tag = Fetch(port_, "GET", "/assets/app.js").Header("etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(tag, Fetch(port_, "GET", "/favicon.svg").Header("etag"));
  // Three forms that must match: the tag itself, a list in which it stands second and marked weak,
  // and the star. If-None-Match compares weakly, so the W/ prefix makes no difference.
  for (const std::string& inm : {tag, "\"x\", W/" + tag, std::string("*")}) {
    r = Fetch(port_, "GET", "/assets/app.js", "", {{"If-None-Match", inm}});
    EXPECT_EQ(r.status, 304) << inm;
    EXPECT_EQ(r.body, "") << inm;
    EXPECT_EQ(r.Header("etag"), tag);
  }
  EXPECT_EQ(Fetch(port_, "GET", "/assets/app.js", "", {{"If-None-Match", "\"other\""}}).status, 200);
  // The page served for "/" has a tag as well, so asking for it again costs no body while it is
  // unchanged.
  EXPECT_EQ(Fetch(port_, "GET", "/", "", {{"If-None-Match", Fetch(port_, "GET", "/").Header("etag")}}).status, 304);
  // A range on a stale tag gets the whole file.
  r = Fetch(port_, "GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1)");
  r = Fetch(port_, "GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}, {"If-Range", tag}});
  EXPECT_EQ(r.status, 206);

  // The fallback to the index must not swallow API paths: a client expecting JSON would otherwise
  // get the HTML page with status 200.
  r = raw("GET", "/api/unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body)["message"], "not found");
  EXPECT_EQ(data("GET", "/api/health")["status"], "running");
}

// Files stored with their gzip bytes go out compressed to clients that take
// gzip; hashed assets may be kept by the browser, the page is asked again.
TEST_F(AppTest, FrontEndServesStoredGzipAndCachingRules) {
  // The third member holds the stored gzip bytes; the index has none. The text here is not real
  // gzip, which shows that the server sends the stored bytes as they are and does not compress
  // anything itself.
  static const telvaro::util::EmbeddedFile files[] = {
      {"assets/app-1a2b.js", "console.log('plain')", "GZIPPED-BYTES"},
      {"index.html", "<html>telvaro</html>"},
  };
  start(telvaro::util::FileTree(files));
  const std::string js = "/assets/app-1a2b.js";
  HttpReply plain = Fetch(port_, "GET", js);
  EXPECT_EQ(plain.body, "console.log('plain')");
  EXPECT_EQ(plain.Header("content-encoding"), "");
  // Sent with the plain answer too: a shared cache must know that the body depends on
  // Accept-Encoding, or it could hand one form to a client that asked for the other.
  EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");
  // 31536000 seconds is 365 days. Such a long life suits a file whose name changes with its
  // content; the page, which names the current files, gets no-cache below.
  EXPECT_EQ(plain.Header("cache-control"), "public, max-age=31536000, immutable");
  // A star accepts gzip without naming it, while q=0 names it in order to refuse it, so searching
  // the header for "gzip" would not be enough.
  const struct {
    std::string accept;
    bool gz;
  } cases[] = {{"gzip", true}, {"gzip, deflate, br", true}, {"br;q=1.0, gzip;q=0.8", true}, {"*", true},
               {"identity", false}, {"gzip;q=0", false}, {"deflate", false}};
  for (const auto& c : cases) {
    HttpReply r = Fetch(port_, "GET", js, "", {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.body, c.gz ? "GZIPPED-BYTES" : "console.log('plain')") << c.accept;
    EXPECT_EQ(r.Header("content-encoding"), c.gz ? "gzip" : "") << c.accept;
  }
  HttpReply gz = Fetch(port_, "GET", js, "", {{"Accept-Encoding", "gzip"}});
  EXPECT_NE(gz.Header("etag"), plain.Header("etag"));  // another representation
  // The tag of the compressed form is matched against the form this client would get, so the
  // Accept-Encoding header has to be sent again with it.
  EXPECT_EQ(Fetch(port_, "GET", js, "", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz.Header("etag")}}).status, 304);
  // Ranges are cut from the plain bytes.
  HttpReply part = Fetch(port_, "GET", js, "", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.Header("content-encoding"), "");
  // The page itself, without stored gzip bytes.
  HttpReply page = Fetch(port_, "GET", "/", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(page.body, "<html>telvaro</html>");
  EXPECT_EQ(page.Header("cache-control"), "no-cache");
  // With a single form there is nothing to choose by, so no Vary is sent even though the client
  // accepts gzip.
  EXPECT_EQ(page.Header("vary"), "");
}

}  // namespace

// Stands outside the unnamed namespace, yet finds the fixture: the using-directive inside that
// namespace is visible here as well. The test starts the application three times: to store the
// forwarder, to see it restored, and to see it fail on an occupied port.
TEST_F(AppTest, ForwardersStoredAsRunningAreRestoredOrMarkedStopped) {
  // Port 0 lets the system pick a free port. Its number is noted and the socket closed again, so
  // that the forwarder can listen there.
  int probe = listenSocket(0);
  ASSERT_GE(probe, 0);
  const uint16_t fport = portOf(probe);
  ::close(probe);

  start();
  telvaro::model::Forwarder f;
  f.Name = "转发1";
  f.ListenPort = fport;
  // Written straight to the store. f is used again afterwards for its ID, by the status update
  // here and by the lookup in the last part.
  ASSERT_TRUE(forwarding().CreateForwarder(f).ok());
  ASSERT_TRUE(forwarding().UpdateForwarderStatus(f.ID, telvaro::model::RunStatus::kRunning).ok());
  stop();

  // Restored on the next start: the monitor reads the manager.
  start();
  // The size is checked before the first entry is read. The list and the overview count must agree
  // within one reply.
  auto running = [&] {
    Json m = data("GET", "/api/monitor");
    return m["forwarders"].size() == 1 && m["forwarders"][0]["running"] == true &&
           m["overview"]["forwarder_running"] == 1;
  };
  EXPECT_TRUE(eventually(running));
  // Has to come before the next socket is opened, since the restored forwarder is itself listening
  // on that port.
  stop();

  // Port taken by someone else: the forwarder is stored as stopped.
  int busy = listenSocket(fport);
  ASSERT_GE(busy, 0);
  // An occupied port must not keep the application from starting; it shows in the forwarder's
  // status alone.
  start();
  auto stopped = [&] {
    // Three things can be missing: the query may fail, there may be no such record, or the status
    // may be another one. They are tested in this order, so the record is not touched unless it is
    // there.
    auto got = forwarding().GetForwarder(f.ID);
    return got.ok() && got->has_value() && (*got)->Status == telvaro::model::RunStatus::kStopped;
  };
  EXPECT_TRUE(eventually(stopped));
  EXPECT_EQ(data("GET", "/api/monitor")["forwarders"][0]["running"], false);
  stop();
  ::close(busy);
}

namespace telvaro::testing {
namespace {

// Device lists: without parameters the whole array as before; filters by
// name part (literal, % and _ included), type, status and station; pages
// with the total; refused paging values. Monitor values of chosen devices.
TEST_F(AppTest, DeviceListFiltersAndPages) {
  // Seven inverters and one meter, eight devices in all. inv_0 is moved to a new station and inv_1
  // is started, so the station and status filters have one match each.
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(createDevice("inv_" + std::to_string(i), "sg110hx"));
  const std::string meter = createDevice("表%1", "adw300");
  Json st = data("POST", "/api/stations", R"({"name":"二号站","latitude":30,"longitude":120})");
  const std::string station = st["id"];
  // Just the station is sent; the name stays, as the station filter below still finds inv_0.
  ASSERT_FALSE(data("PUT", "/api/devices/" + ids[0], R"({"station_id":")" + station + R"("})").is_null());
  data("POST", "/api/devices/" + ids[1] + "/start");

  EXPECT_EQ(data("GET", "/api/devices").size(), 8u);
  // Sorts the names so that comparisons do not depend on the order of the list. The query goes
  // into the URL as it is, so special characters must already be percent-encoded.
  const auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& d : data("GET", "/api/devices?" + query)) out.push_back(d["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // %25 is the encoded percent sign. Taken as a wildcard, "%1" would also match inv_1 and give two
  // names.
  EXPECT_EQ(names("q=%251").size(), 1u);  // "%1": a literal percent sign
  // As a wildcard the underscore stands for one arbitrary character, and the meter, whose name
  // ends in "%1", would match too.
  EXPECT_EQ(names("q=_1"), (std::vector<std::string>{"inv_1"}));
  EXPECT_EQ(names("type=meter"), (std::vector<std::string>{"表%1"}));
  EXPECT_EQ(names("type=inverter").size(), 7u);
  EXPECT_EQ(names("type=weather").size(), 0u);
  EXPECT_EQ(names("status=running"), (std::vector<std::string>{"inv_1"}));
  EXPECT_EQ(names("station_id=" + station), (std::vector<std::string>{"inv_0"}));
  EXPECT_EQ(names("type=inverter&q=inv_6"), (std::vector<std::string>{"inv_6"}));

  Json p1 = data("GET", "/api/devices?page=1&page_size=3&type=inverter");
  Json p3 = data("GET", "/api/devices?page=3&page_size=3&type=inverter");
  // The total counts the devices that pass the filter, not all eight, and is the same whatever the
  // page: seven make pages of 3, 3 and 1.
  EXPECT_EQ(p1["total"], 7);
  EXPECT_EQ(p1["page"], 1);
  EXPECT_EQ(p1["page_size"], 3);
  EXPECT_EQ(p1["items"].size(), 3u);
  EXPECT_EQ(p3["items"].size(), 1u);
  // Newest first, pages in order: page 1 starts with the last inverter made.
  EXPECT_EQ(p1["items"][0]["name"], "inv_6");
  EXPECT_EQ(p3["items"][0]["name"], "inv_0");
  // A page past the end is not an error: the items are empty and the total is still given.
  EXPECT_EQ(data("GET", "/api/devices?page=9")["items"].size(), 0u);
  EXPECT_EQ(data("GET", "/api/devices?page=9")["total"], 8);

  // Zero, negative, non-numeric and fractional values, and one just above the upper limit of 1000,
  // share a single message.
  for (const char* bad : {"page=0", "page=-1", "page=x", "page_size=0", "page_size=1001", "page=1.5"})
    expectRefused("GET", std::string("/api/devices?") + bad, "", "分页参数错误: page 从 1 开始, page_size 为 1 到 1000");
  expectRefused("GET", "/api/devices?type=pump", "", "设备类型必须为 inverter、meter、weather、combiner、pcs、bms 或 controller");

  // Monitor values of chosen devices: only those with values are listed.
  data("POST", "/api/devices/" + meter + "/start");
  // inv_1 has been running since the setup and the meter has just been started, so two of the
  // three ids get values; the unknown one is skipped without an error.
  ASSERT_TRUE(eventually([&] {
    return data("GET", "/api/monitor/device-values?ids=" + meter + "," + ids[1] + ",nope").size() == 2;
  }));
  Json one = data("GET", "/api/monitor/device-values?ids=" + meter);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains(meter));
  EXPECT_GE(data("GET", "/api/monitor/device-values").size(), 2u);
}

// Bulk creation: names from prefix and number, every device with its points,
// started on request; the single create's messages; and one transaction: a
// write refused half-way (by a trigger in the file) leaves no device and no
// point behind.
TEST_F(AppTest, BulkCreateIsOneTransaction) {
  start();
  Json made = data("POST", "/api/devices/bulk",
                   R"({"name_prefix":"逆变器-","count":12,"first_number":8,"number_width":3,"model_id":"sg110hx",)"
                   R"("station_id":"station_default","mode":"manual","start":true})");
  // ASSERT, because the uuids are indexed up to 11 below.
  ASSERT_EQ(made["count"], 12);
  EXPECT_EQ(made["started"], 12);
  ASSERT_EQ(made["uuids"].size(), 12u);
  Json first = data("GET", "/api/devices/" + made["uuids"][0].get<std::string>());
  Json last = data("GET", "/api/devices/" + made["uuids"][11].get<std::string>());
  // Numbers start at 8 and are padded to three digits: the first is 008, the twelfth 8 + 11 = 019.
  // The uuids come back in the same order.
  EXPECT_EQ(first["name"], "逆变器-008");
  EXPECT_EQ(last["name"], "逆变器-019");
  EXPECT_EQ(last["status"], "running");
  EXPECT_EQ(data("GET", "/api/devices?status=running").size(), 12u);
  // Counts the points in the database file over a read-only connection of its own, since the test
  // wants what was stored and not what the API reports. A count yields exactly one row, so a
  // single step is enough.
  const auto pointsOf = [&](const std::string& uuid) {
    SQLite::Database db((dir_ / "sim.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT count(*) FROM device_points WHERE device_uuid = ?");
    q.bind(1, uuid);
    q.executeStep();
    return q.getColumn(0).getInt();
  };
  EXPECT_GT(pointsOf(made["uuids"][11]), 0);
  EXPECT_EQ(pointsOf(made["uuids"][11]), pointsOf(made["uuids"][0]));
  ASSERT_TRUE(eventually([&] { return deviceValues().size() == 12; }));

  // A valid model and prefix, spliced into most of the bodies below, so that the one field before
  // it is what gets the request refused. In the last row the prefix alone has 128 characters, and
  // the number after it takes the name past the limit.
  const std::string ok = R"("model_id":"sg110hx","name_prefix":"B-")";
  const struct {
    std::string body, message;
  } refused[] = {
      {R"({"count":0,)" + ok + "}", "数量必须在 1-10000 之间"},
      {R"({"count":10001,)" + ok + "}", "数量必须在 1-10000 之间"},
      {R"({"count":2,"name_prefix":"","model_id":"sg110hx"})", "名称/型号不能为空"},
      {R"({"count":2,"name_prefix":"B-"})", "名称/型号不能为空"},
      {R"({"count":2,"name_prefix":"B-","model_id":"nope"})", "型号不存在"},
      {R"({"count":2,"mode":"auto",)" + ok + "}", "模式必须为 manual 或 schedule"},
      {R"({"count":2,"setpoint_watchdog_s":-1,)" + ok + "}", "功率设定看门狗时间必须在 0-86400 秒之间(0 为关闭)"},
      {R"({"count":2,"first_number":-1,)" + ok + "}", "起始编号必须在 0-1000000000 之间"},
      {R"({"count":2,"number_width":11,)" + ok + "}", "编号位数必须在 0-10 之间"},
      {R"({"count":"2",)" + ok + "}", "参数错误"},
      {R"({"count":2,"start":"yes",)" + ok + "}", "参数错误"},
      {R"({"count":2,"model_id":"sg110hx","name_prefix":")" + std::string(128, 'x') + R"("})",
       "名称不能超过 128 个字符"},
  };
  for (const auto& r : refused) expectRefused("POST", "/api/devices/bulk", r.body, r.message);

  // Another connection to the same file refuses the fifth device of the
  // next batch; nothing of the batch may remain.
  {
    SQLite::Database db((dir_ / "sim.db").string(), SQLite::OPEN_READWRITE);
    // ABORT undoes just the failing insert. The four devices before it stay pending in the
    // transaction, so they vanish only if the whole batch is rolled back.
    db.exec("CREATE TRIGGER refuse_fifth BEFORE INSERT ON device_instances WHEN NEW.name = 'B-5' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  Json j = call("POST", "/api/devices/bulk", R"({"count":9,)" + ok + "}");
  EXPECT_EQ(j["code"], -1);
  EXPECT_EQ(data("GET", "/api/devices").size(), 12u);
  // Not even B-1 to B-4, which had been inserted before the refusal.
  EXPECT_EQ(data("GET", "/api/devices?q=B-").size(), 0u);
  SQLite::Database db((dir_ / "sim.db").string(), SQLite::OPEN_READONLY);
  // Points are counted by device without looking at the device table, so points left behind by the
  // refused batch would raise the number above the 12 of the first one.
  EXPECT_EQ(db.execAndGet("SELECT count(DISTINCT device_uuid) FROM device_points").getInt(), 12);
}

}  // namespace
}  // namespace telvaro::testing

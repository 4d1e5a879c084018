// Scripts over the whole App: recording real actions, storing them, playing
// them back on the simulated timeline, the exclusion of recording and
// playback, the execution of every action type, and the refusals.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "player/actions.h"
#include "player/player.h"
#include "recorder/recorder.h"
#include "simclock/clock.h"
#include "fixture.h"
#include "store/config_store.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace {

using namespace telvaro::testing;
using namespace std::chrono_literals;
using telvaro::model::Step;

// Scripts are exercised at three depths here: through the App's HTTP API, through its action
// executor called directly, and on a bare Player that runs on its own io_context. The HTTP tests
// save a list of steps, start it with a play request, poll the play status, and then read the
// effects back from devices, forwarders, the clock and the log. The direct tests build their steps
// with makeStep, which parses the payload from JSON text, and look at returned errors or counters
// instead. One App holds one recording or one playback at a time, so a test has to stop the first
// before it can start the second.
Step makeStep(double offset, const std::string& type, const std::string& payload) {
  Step s;
  s.OffsetSeconds = offset;
  s.Type = type;
  s.Payload = Json::parse(payload);
  return s;
}

class ScriptTest : public LoggedAppTest {
 protected:

  // Returns the new script's id, or an empty string when the reply carries none, so a caller that
  // depends on the id checks it for emptiness first.
  std::string saveScript(const std::string& name, const Json& steps) {
    Json body = Json::object();
    body["name"] = name;
    body["steps"] = steps;
    return data("POST", "/api/scripts", body.dump()).value("id", "");
  }
  Json playStatus() { return data("GET", "/api/scripts/play/status"); }
  // Polls until the status no longer says playing. It is also true at once when nothing was ever
  // started, so callers check the reply to the play request before they wait.
  bool waitPlayEnd() {
    return eventually([&] { return !playStatus()["playing"].get<bool>(); });
  }
  double speed() { return data("GET", "/api/sim-clock")["speed"].get<double>(); }

};

TEST_F(ScriptTest, RecordedSessionPlaysBackInOrderOnAFreshInstallation) {
  start();
  const std::string dev = createDevice("逆变器1", "sg110hx");
  ASSERT_FALSE(dev.empty());
  // Simulated time runs ten times as fast as real time from here, so a real pause of 250 ms
  // becomes about 2.5 simulated seconds between two recorded steps.
  data("PUT", "/api/sim-clock", R"({"speed":10})");

  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  const std::string fwd =
      data("POST", "/api/forwarders", R"({"name":"调度主站","listen_port":)" + std::to_string(port) + "}").value("id", "");
  ASSERT_FALSE(fwd.empty());
  // Looks the forwarder up by id in the list on every call, so each use sees the current state. A
  // missing forwarder gives a null value, whose status matches no expected text.
  auto forwarder = [&]() -> Json {
    for (const auto& f : data("GET", "/api/forwarders"))
      if (f["id"] == fwd) return f;
    return Json();
  };

  // The session: start a device, change the clock's speed, cut the device's
  // communication, start a forwarder and cut its communication, with
  // simulated seconds between them.
  Json rs = call("POST", "/api/scripts/record/start");
  EXPECT_EQ(rs["code"], 0);
  EXPECT_EQ(rs["message"], "录制开始");
  data("POST", "/api/devices/" + dev + "/start");
  // The pauses keep the recorded offsets apart. This one runs at speed 10 and gives about 2.5
  // simulated seconds; the three after the speed change run at speed 5 and give about 1.25 each.
  std::this_thread::sleep_for(250ms);
  data("PUT", "/api/sim-clock", R"({"speed":5})");
  std::this_thread::sleep_for(250ms);
  data("POST", "/api/devices/" + dev + "/interrupt", R"({"enabled":true})");
  std::this_thread::sleep_for(250ms);
  data("POST", "/api/forwarders/" + fwd + "/start");
  std::this_thread::sleep_for(250ms);
  data("POST", "/api/forwarders/" + fwd + "/interrupt", R"({"enabled":true})");
  Json st = data("GET", "/api/scripts/record/status");
  // Five requests were made since the recording began, and the two made before it, creating the
  // forwarder and setting speed 10, are not counted.
  EXPECT_EQ(st, Json::parse(R"({"recording":true,"count":5})"));

  Json rec = data("POST", "/api/scripts/record/stop");
  ASSERT_EQ(rec["count"], 5) << rec.dump();
  const Json steps = rec["steps"];
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0]["type"], "start_device");
  EXPECT_EQ(steps[0]["payload"], Json::parse(R"({"device_uuid":")" + dev + R"("})"));
  EXPECT_EQ(steps[1]["type"], "set_sim_clock");
  // The request held just a speed, but the recorded payload also carries hour, minute and set_time
  // with default values. With set_time false a replay changes the speed and leaves the time of day
  // alone. Sorting the keys keeps the comparison independent of the order in which they were
  // written.
  EXPECT_EQ(*telvaro::util::SortedKeys(steps[1]["payload"]),
            Json::parse(R"({"hour":0,"minute":0,"set_time":false,"speed":5})"));
  EXPECT_EQ(steps[2]["type"], "set_device_interrupt");
  EXPECT_EQ(*telvaro::util::SortedKeys(steps[2]["payload"]),
            Json::parse(R"({"device_uuid":")" + dev + R"(","enabled":true})"));
  EXPECT_EQ(steps[3]["type"], "start_forwarder");
  EXPECT_EQ(steps[3]["payload"], Json::parse(R"({"forwarder_id":")" + fwd + R"("})"));
  EXPECT_EQ(steps[4]["type"], "set_forwarder_interrupt");
  EXPECT_EQ(*telvaro::util::SortedKeys(steps[4]["payload"]),
            Json::parse(R"({"enabled":true,"forwarder_id":")" + fwd + R"("})"));
  // Strictly rising offsets matter for the replay below: steps with equal offsets could take
  // effect together, and the stages would not be seen one by one.
  for (std::size_t i = 1; i < steps.size(); ++i)
    EXPECT_LT(steps[i - 1]["offset_seconds"].get<double>(), steps[i]["offset_seconds"].get<double>()) << i;
  // Stopping hands the steps out and empties the recorder, so the count is back at 0 rather than
  // still 5.
  EXPECT_EQ(data("GET", "/api/scripts/record/status"), Json::parse(R"({"recording":false,"count":0})"));

  const std::string id = saveScript("会话", steps);
  ASSERT_FALSE(id.empty());
  Json stored = data("GET", "/api/scripts/" + id)["steps"];
  ASSERT_EQ(stored.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stored[i]["type"], steps[i]["type"]);
    // Offsets are compared for exact equality, so a trip through the stored text must not round
    // them.
    EXPECT_EQ(stored[i]["offset_seconds"], steps[i]["offset_seconds"]);
    EXPECT_EQ(*telvaro::util::SortedKeys(stored[i]["payload"]), *telvaro::util::SortedKeys(steps[i]["payload"]));
  }

  // A fresh installation: the configuration exported, the database deleted,
  // the bundle imported into the new one and the service restarted, as the
  // import asks. Bundles do not carry scripts: the steps are saved again.
  Json body = Json::object();
  // The export has to come before the stop, while the old database still holds the device and the
  // forwarder.
  body["bundle"] = data("POST", "/api/config/export");
  stop();
  // The file is removed while the App is down, and the assertion also proves that it existed under
  // this name. Without that, the restart could reuse the old data and the import would prove
  // nothing.
  ASSERT_TRUE(fs::remove(dir_ / "sim.db"));
  start();
  // Both lists must be empty before the import, otherwise what the replay finds could be left over
  // from the first installation.
  ASSERT_TRUE(data("GET", "/api/devices").empty());
  ASSERT_TRUE(data("GET", "/api/scripts").empty());
  ASSERT_EQ(call("POST", "/api/config/import", body.dump())["code"], 0);
  stop();
  start();
  // The recorded steps name the device and the forwarder by id, so the replay works only because
  // the import brings both back under their old ids.
  const std::string replayed = saveScript("会话", steps);
  ASSERT_FALSE(replayed.empty());
  // Speed 10 again, for two reasons: the recorded change to 5 must be visible as a change, and the
  // offsets pass at about the pace at which they were recorded.
  data("PUT", "/api/sim-clock", R"({"speed":10})");
  // All effects must be absent at the start. If one already held, stage() would begin above 0 or
  // return -1 before any step had run.
  ASSERT_EQ(data("GET", "/api/devices/" + dev)["status"], "stopped");
  ASSERT_EQ(data("GET", "/api/devices/" + dev)["interrupted"], false);
  ASSERT_EQ(forwarder()["status"], "stopped");
  ASSERT_EQ(forwarder()["interrupted"], false);

  // How many of the effects hold, in recorded order; -1 when a later one
  // holds without an earlier one.
  auto stage = [&]() -> int {
    // Turns the state into one number. If the device runs and the speed is 5 but nothing else
    // holds, n stops at 2 and 2 is returned. If the device runs and is interrupted while the speed
    // is still 10, n stops at 1, the second loop finds effects[2] set, and the result is -1.
    Json d = data("GET", "/api/devices/" + dev);
    Json f = forwarder();
    const bool effects[] = {d["status"] == "running", speed() == 5, d["interrupted"] == true,
                            f["status"] == "running", f["interrupted"] == true};
    int n = 0;
    while (n < 5 && effects[n]) ++n;
    for (int i = n; i < 5; ++i)
      if (effects[i]) return -1;
    return n;
  };

  Json pr = call("POST", "/api/scripts/" + replayed + "/play");
  EXPECT_EQ(pr["code"], 0);
  EXPECT_EQ(pr["message"], "播放开始");
  std::vector<int> seen;
  int lastDone = 0;
  const auto limit = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    // The status is read before the effects. A step that finishes between the two reads can then
    // only raise s above done; in the opposite order a correct run could show done ahead of s.
    Json ps = playStatus();
    const int done = ps["done"].get<int>();
    const int s = stage();
    EXPECT_GE(done, lastDone);
    EXPECT_GE(s, done) << "an executed step's effect is missing";
    lastDone = done;
    // Just the changes are kept, so the list stays short however often the loop polls. Two steps
    // that land between two polls show up as a jump, which is why the check below asks for rising
    // values and not for all of 0 to 5.
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    // The exit test comes after the sample, so the state at the end of the playback is always
    // recorded. The limit of five seconds keeps a stuck playback from hanging the test.
    if (!ps["playing"].get<bool>() || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(20ms);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 0) << "effects out of order";
    if (i > 0) {
      EXPECT_GT(seen[i], seen[i - 1]) << "effects went backwards";
    }
  }
  EXPECT_EQ(seen.back(), 5);
  EXPECT_TRUE(app_->Engine()->IsRunning(dev));

  Json ps = playStatus();
  EXPECT_EQ(ps["playing"], false);
  EXPECT_EQ(ps["done"], 5);
  EXPECT_EQ(ps["total"], 5);
  // The simulated length of a script is the offset of its last step, not the sum of the pauses.
  EXPECT_EQ(ps["total_sim"], steps[4]["offset_seconds"]);
  // The last step runs once the timeline has reached its offset, so the position at the end cannot
  // lie before the total.
  EXPECT_GE(ps["cur_offset"].get<double>(), ps["total_sim"].get<double>());
  ASSERT_EQ(logged("开始播放剧本").size(), 1u);
  EXPECT_EQ(logged("开始播放剧本")[0]["id"], replayed);
  EXPECT_EQ(logged("开始播放剧本")[0]["steps"], 5);
  // A failing step is logged and still counts as done, so done being 5 would not be enough to show
  // success. The absence of failure entries is the second half of that check.
  EXPECT_TRUE(logged("剧本步骤执行失败").empty());
}

TEST_F(ScriptTest, RecordingAndPlaybackExcludeEachOther) {
  start();
  // Stopping without a recording hands out nothing.
  Json none = data("POST", "/api/scripts/record/stop");
  // The steps are null here and not an empty array, which a client has to be ready for.
  EXPECT_EQ(none, Json::parse(R"({"steps":null,"count":0})"));

  // An offset of 1000 simulated seconds keeps this step from falling due during the test, so the
  // playback stays active until something stops it.
  const std::string id = saveScript("慢", Json::parse(R"([{"offset_seconds":1000,"type":"set_sim_clock",
      "payload":{"speed":7}}])"));
  EXPECT_EQ(call("POST", "/api/scripts/record/start")["message"], "录制开始");
  // A refused second start must leave the running recording in place, which the next refusal
  // confirms by still naming it as the reason.
  expectRefused("POST", "/api/scripts/record/start", "", "已在录制中");
  expectRefused("POST", "/api/scripts/" + id + "/play", "", "录制中，请先停止录制");
  EXPECT_EQ(playStatus()["playing"], false);
  data("POST", "/api/scripts/record/stop");

  EXPECT_EQ(call("POST", "/api/scripts/" + id + "/play")["message"], "播放开始");
  expectRefused("POST", "/api/scripts/" + id + "/play", "", "已有剧本在播放");
  expectRefused("POST", "/api/scripts/record/start", "", "播放中，请先停止播放");
  // The refused request must not have started a recording in passing.
  EXPECT_EQ(data("GET", "/api/scripts/record/status")["recording"], false);
  Json ps = playStatus();
  EXPECT_EQ(ps["playing"], true);
  // The playback is active but waiting: one step in total, none done, since offset 1000 has not
  // been reached.
  EXPECT_EQ(ps["done"], 0);
  EXPECT_EQ(ps["total"], 1);
  EXPECT_EQ(ps["total_sim"], 1000);

  Json halted = call("POST", "/api/scripts/play/stop");
  EXPECT_EQ(halted["code"], 0);
  EXPECT_EQ(halted["message"], "已停止播放");
  EXPECT_EQ(playStatus()["playing"], false);
  // Stopping is idempotent: with nothing playing it gives the same answer as a real stop.
  EXPECT_EQ(call("POST", "/api/scripts/play/stop")["message"], "已停止播放");
  // Recording is possible again right after the stop, so a stopped playback does not keep its hold
  // on the exclusion.
  EXPECT_EQ(call("POST", "/api/scripts/record/start")["message"], "录制开始");
  data("POST", "/api/scripts/record/stop");

  // A playback still running when the App stops ends with it.
  EXPECT_EQ(call("POST", "/api/scripts/" + id + "/play")["message"], "播放开始");
  EXPECT_TRUE(app_->Player()->Progress().playing);
  // The App is stopped but the object is kept, so its Player can still be asked directly. It is
  // released after the last question.
  app_->Stop();
  EXPECT_FALSE(app_->Player()->Progress().playing);
  // The waiting step must not be run or counted as part of shutting down.
  EXPECT_EQ(app_->Player()->Progress().done, 0);
  app_.reset();
}

TEST_F(ScriptTest, EqualOffsetsKeepStoredOrderAfterEarlierSteps) {
  start();
  // At speed 10 the offset of 5 simulated seconds is reached after about half a real second.
  data("PUT", "/api/sim-clock", R"({"speed":10})");
  // Each step fails with a text naming its device, so the log shows the
  // order in which they ran.
  const std::string id = saveScript("顺序", Json::parse(R"([
      {"offset_seconds":5,"type":"start_device","payload":{"device_uuid":"dev-b"}},
      {"offset_seconds":0,"type":"start_device","payload":{"device_uuid":"dev-a"}},
      {"offset_seconds":5,"type":"start_device","payload":{"device_uuid":"dev-c"}}])"));
  Json got = data("GET", "/api/scripts/" + id)["steps"];
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["payload"]["device_uuid"], "dev-b");  // stored as sent

  EXPECT_EQ(call("POST", "/api/scripts/" + id + "/play")["message"], "播放开始");
  ASSERT_TRUE(waitPlayEnd());
  std::vector<Json> fails = logged("剧本步骤执行失败");
  // A count of three also shows that a failure did not end the playback, which the indexing below
  // relies on.
  ASSERT_EQ(fails.size(), 3u);
  const char* order[] = {"dev-a", "dev-b", "dev-c"};
  const double offsets[] = {0, 5, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fails[i]["level"], "WARN");
    EXPECT_EQ(fails[i]["type"], "start_device");
    EXPECT_EQ(fails[i]["offset"].get<double>(), offsets[i]);
    EXPECT_EQ(fails[i]["error"], std::string("设备不存在: ") + order[i]);
  }
  // Steps that failed are counted as done too, so done says how far the playback got and not how
  // many steps succeeded.
  EXPECT_EQ(playStatus()["done"], 3);
}

TEST_F(ScriptTest, FailingStepIsLoggedAndTheNextOneStillRuns) {
  start();
  const std::string dev = createDevice("逆变器1", "sg110hx");  // never started
  // All three steps are due at offset 0 and run in stored order: a control sent to a stopped
  // device, a type that does not exist, and a valid speed change. Saving accepts the unknown type,
  // so it is noticed when the step is executed.
  const std::string id = saveScript("失败", Json::parse(R"([
      {"offset_seconds":0,"type":"send_control","payload":{"device_uuid":")" + dev +
                                                        R"(","field":"power_limit","value":50}},
      {"offset_seconds":0,"type":"fly","payload":{}},
      {"offset_seconds":0,"type":"set_sim_clock","payload":{"speed":3}}])"));
  EXPECT_EQ(call("POST", "/api/scripts/" + id + "/play")["message"], "播放开始");
  ASSERT_TRUE(waitPlayEnd());
  // The speed change is the last step, so speed 3 shows that both failures before it were passed
  // over.
  EXPECT_EQ(speed(), 3);
  Json ps = playStatus();
  EXPECT_EQ(ps["done"], 3);
  EXPECT_EQ(ps["total"], 3);
  // With every offset at 0 the simulated length is 0, and such a script still has to run and end
  // normally.
  EXPECT_EQ(ps["total_sim"], 0);
  std::vector<Json> fails = logged("剧本步骤执行失败");
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0]["type"], "send_control");
  EXPECT_EQ(fails[0]["error"], "device not running");
  EXPECT_EQ(fails[1]["type"], "fly");
  EXPECT_EQ(fails[1]["error"], "未知动作类型: fly");
}

TEST_F(ScriptTest, ScriptsAreStoredListedUpdatedAndDeleted) {
  start();
  Json a = data("POST", "/api/scripts", R"({"name":"甲","description":"说明"})");
  EXPECT_EQ(a["name"], "甲");
  EXPECT_EQ(a["description"], "说明");
  // Without steps in the request the stored text is an empty array and not null or an empty
  // string, so it can be parsed later.
  EXPECT_EQ(a["steps_json"], "[]");
  // A UUID written with hyphens has 36 characters.
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_NE(a["created_at"], "0001-01-01T00:00:00Z");
  const std::string ida = a["id"];

  Json g = data("GET", "/api/scripts/" + ida);
  EXPECT_EQ(g["steps"], Json::array());
  EXPECT_EQ(g["created_at"], a["created_at"]);

  // The payload is sent with weather before station_id, and the check on steps_json below expects
  // station_id first. Payload keys are stored sorted, while the step's own fields keep the order
  // offset_seconds, type, payload.
  const std::string idb = saveScript("乙", Json::parse(R"([{"offset_seconds":1.5,"type":"set_station_env",
      "payload":{"weather":"rainy","station_id":"station_default"}}])"));
  Json list = data("GET", "/api/scripts");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], idb);  // most recently changed first
  EXPECT_EQ(list[0]["steps_json"],
            R"([{"offset_seconds":1.5,"type":"set_station_env","payload":{"station_id":"station_default","weather":"rainy"}}])");

  // Name kept when empty, description always replaced, steps kept when absent.
  Json u = data("PUT", "/api/scripts/" + idb, R"({"name":"","steps":null})");
  EXPECT_EQ(u["name"], "乙");
  EXPECT_EQ(u["description"], "");
  EXPECT_EQ(u["steps_json"], list[0]["steps_json"]);
  EXPECT_EQ(data("GET", "/api/scripts")[0]["id"], idb);
  // The older script is changed last and therefore moves to the front of the list, ahead of the
  // one that led it until now.
  u = data("PUT", "/api/scripts/" + ida, R"({"name":"甲2","description":"新","steps":[]})");
  EXPECT_EQ(u["name"], "甲2");
  EXPECT_EQ(u["description"], "新");
  EXPECT_EQ(u["steps_json"], "[]");
  EXPECT_EQ(data("GET", "/api/scripts")[0]["id"], ida);
  EXPECT_EQ(data("GET", "/api/scripts/" + ida)["name"], "甲2");

  Json del = call("DELETE", "/api/scripts/" + ida);
  EXPECT_EQ(del["code"], 0);
  EXPECT_EQ(del["message"], "ok");
  expectRefused("GET", "/api/scripts/" + ida, "", "剧本不存在");
  EXPECT_EQ(call("DELETE", "/api/scripts/" + ida)["code"], 0);  // gone already: still ok
  EXPECT_EQ(data("GET", "/api/scripts").size(), 1u);
}

TEST_F(ScriptTest, BadRequestsAnswerTheirMessages) {
  start();
  const std::string id = saveScript("好", Json::array());
  // A stored text that is not an array, and one that is not JSON.
  telvaro::model::Script notArray;
  notArray.ID = "not-array";
  notArray.Name = "坏";
  notArray.StepsJSON = R"({"a":1})";
  ASSERT_TRUE(config().SaveScript(notArray).ok());
  telvaro::model::Script broken = notArray;
  broken.ID = "broken";
  broken.StepsJSON = "[";
  ASSERT_TRUE(config().SaveScript(broken).ok());
  // The expected error text is taken from the same parser, so the case below does not depend on
  // its exact wording.
  const std::string parseErr = telvaro::util::Parse("[").error().message();

  // One request and the message it must be refused with. An empty body stands for a request
  // without content.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string message;
  };
  // The first eight cases fail while the body is decoded: no body, a wrong top-level type, or a
  // wrong type for name, description, steps, a step, its offset or its payload. A well-formed body
  // without a name gets its own message. The rest concern unknown ids, bad updates and scripts
  // that cannot be played.
  const std::vector<Case> cases = {
      {"POST", "/api/scripts", "", "参数错误"},
      {"POST", "/api/scripts", "[1]", "参数错误"},
      {"POST", "/api/scripts", R"({"name":5})", "参数错误"},
      {"POST", "/api/scripts", R"({"name":"x","description":false})", "参数错误"},
      {"POST", "/api/scripts", R"({"name":"x","steps":{}})", "参数错误"},
      {"POST", "/api/scripts", R"({"name":"x","steps":[1]})", "参数错误"},
      {"POST", "/api/scripts", R"({"name":"x","steps":[{"offset_seconds":"1"}]})", "参数错误"},
      {"POST", "/api/scripts", R"({"name":"x","steps":[{"type":"stop_device","payload":[1]}]})", "参数错误"},
      {"POST", "/api/scripts", R"({"description":"d"})", "名称不能为空"},
      {"GET", "/api/scripts/nope", "", "剧本不存在"},
      {"PUT", "/api/scripts/nope", R"({"name":"x"})", "剧本不存在"},
      {"PUT", "/api/scripts/" + id, "not json", "参数错误"},
      {"PUT", "/api/scripts/" + id, R"({"steps":"[]"})", "参数错误"},
      {"POST", "/api/scripts/nope/play", "", "剧本不存在"},
      {"POST", "/api/scripts/" + id + "/play", "", "剧本没有步骤"},
      {"POST", "/api/scripts/not-array/play", "", "剧本步骤解析失败: steps_json 不是 JSON 数组"},
      {"POST", "/api/scripts/broken/play", "", "剧本步骤解析失败: " + parseErr},
  };
  for (const auto& c : cases) expectRefused(c.method, c.target, c.body, c.message);

  // Nothing was stored by the refusals; undecodable steps read as null.
  EXPECT_EQ(data("GET", "/api/scripts").size(), 3u);
  EXPECT_EQ(data("GET", "/api/scripts/" + id)["name"], "好");
  // Reading a script with broken steps succeeds and shows null, while playing the same script is
  // refused with the parse error.
  EXPECT_TRUE(data("GET", "/api/scripts/broken")["steps"].is_null());
  EXPECT_EQ(playStatus()["playing"], false);
}

// Every action type executed directly against the running App's services.
TEST_F(ScriptTest, EachActionTypeActsOnItsService) {
  start();
  const std::string dev = createDevice("电表1", "adw300");
  // Calls the executor without a Player, so a step takes effect at once whatever its offset, and
  // its error comes back to the test instead of going to the log.
  auto apply = [this](double offset, const std::string& type, const std::string& payload) {
    return app_->ScriptActions()->Apply(makeStep(offset, type, payload));
  };
  // Maps success to the text "ok", so one comparison can check either a particular error or its
  // absence.
  auto errText = [&](const std::string& type, const std::string& payload) {
    auto st = apply(0, type, payload);
    return st.ok() ? std::string("ok") : st.error().message();
  };

  // Devices.
  ASSERT_TRUE(apply(0, "start_device", R"({"device_uuid":")" + dev + R"("})").ok());
  EXPECT_TRUE(app_->Engine()->IsRunning(dev));
  EXPECT_EQ(data("GET", "/api/devices/" + dev)["status"], "running");
  // Already running: not refused.
  EXPECT_TRUE(apply(0, "start_device", R"({"device_uuid":")" + dev + R"("})").ok());
  // The field name x is accepted as long as the device runs. The same kind of action after the
  // stop, further down, fails with "device not running".
  EXPECT_TRUE(apply(0, "send_control", R"({"device_uuid":")" + dev + R"(","field":"x","value":true})").ok());
  EXPECT_TRUE(apply(0, "set_device_interrupt", R"({"device_uuid":")" + dev + R"(","enabled":true})").ok());
  EXPECT_TRUE(app_->Engine()->IsDeviceInterrupted(dev));
  EXPECT_TRUE(apply(0, "set_device_interrupt", R"({"device_uuid":")" + dev + R"(","enabled":"yes"})").ok());
  EXPECT_FALSE(app_->Engine()->IsDeviceInterrupted(dev));  // not a boolean: false
  EXPECT_TRUE(apply(0, "stop_device", R"({"device_uuid":")" + dev + R"("})").ok());
  EXPECT_FALSE(app_->Engine()->IsRunning(dev));
  EXPECT_EQ(data("GET", "/api/devices/" + dev)["status"], "stopped");

  // Forwarders.
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  const std::string fwd =
      data("POST", "/api/forwarders", R"({"name":"主站","listen_port":)" + std::to_string(port) + "}").value("id", "");
  // A JSON object left open on purpose: callers append either a closing brace or further fields
  // and then the brace.
  const std::string fp = R"({"forwarder_id":")" + fwd + R"(")";
  auto listedFwd = [&]() -> Json {
    for (const auto& f : data("GET", "/api/forwarders"))
      if (f["id"] == fwd) return f;
    return Json();
  };
  ASSERT_TRUE(apply(0, "start_forwarder", fp + "}").ok());
  EXPECT_EQ(listedFwd()["status"], "running");
  EXPECT_EQ(errText("start_forwarder", fp + "}"), "转发器已在运行: " + fwd);  // the manager's error
  EXPECT_TRUE(apply(0, "set_forwarder_interrupt", fp + R"(,"enabled":true})").ok());
  EXPECT_EQ(listedFwd()["interrupted"], true);
  EXPECT_TRUE(apply(0, "stop_forwarder", fp + "}").ok());
  EXPECT_EQ(listedFwd()["status"], "stopped");
  // Stopping also clears the interruption that was set two steps earlier.
  EXPECT_EQ(listedFwd()["interrupted"], false);

  // The clock.
  auto simTime = [&] { return data("GET", "/api/sim-clock")["sim_time"].get<std::string>(); };
  // The time reads as date, space, hour, colon, minute. The first 10 characters are the date, 13
  // reach to the hour and 16 to the minute, and the substr lengths below rely on that.
  const std::string before = simTime();
  // With set_time false the hour 3 is ignored, and a speed of 0 ends up as 1 instead of halting
  // the clock.
  EXPECT_TRUE(apply(0, "set_sim_clock", R"({"set_time":false,"hour":3,"speed":0})").ok());
  EXPECT_EQ(speed(), 1);
  EXPECT_EQ(simTime().substr(0, 13), before.substr(0, 13));
  EXPECT_TRUE(apply(0, "set_sim_clock", R"({"set_time":"true","hour":3,"speed":2})").ok());
  EXPECT_EQ(speed(), 2);  // only the speed: set_time is not a boolean
  EXPECT_EQ(simTime().substr(0, 13), before.substr(0, 13));
  // Fractions are cut off, not rounded: 9.9 becomes hour 9 and 45.7 becomes minute 45. The payload
  // has no speed, so the 2 from before stays.
  EXPECT_TRUE(apply(0, "set_sim_clock", R"({"set_time":true,"hour":9.9,"minute":45.7})").ok());
  EXPECT_EQ(simTime().substr(0, 16), before.substr(0, 10) + " 09:45");
  EXPECT_EQ(speed(), 2);
  // Hour and minute are added up as a signed amount: 60 minutes minus 30 gives 00:30 on the same
  // day. Negative minutes are therefore not refused.
  EXPECT_TRUE(apply(0, "set_sim_clock", R"({"set_time":true,"hour":1,"minute":-30})").ok());
  EXPECT_EQ(simTime().substr(0, 16), before.substr(0, 10) + " 00:30");
  // 1e300 does not fit an integer hour, so it has to be refused before any conversion.
  EXPECT_EQ(errText("set_sim_clock", R"({"set_time":true,"hour":1e300})"), "时间参数超出范围");

  // Stations and scenarios.
  EXPECT_TRUE(apply(0, "set_station_env", R"({"station_id":"station_default","weather":"rainy","season":""})").ok());
  Json stn = data("GET", "/api/stations/station_default");
  EXPECT_EQ(stn["weather"], "rainy");
  EXPECT_EQ(stn["season"], "summer");
  // The parameters are stored with sorted keys, so current comes before voltage although it was
  // sent second.
  EXPECT_TRUE(apply(0, "update_scenario_params", R"({"scenario_id":"meter_light","params":{"voltage":230,"current":9}})").ok());
  EXPECT_EQ(data("GET", "/api/scenarios/meter_light")["params"], R"({"current":9,"voltage":230})");
  // Without params the action succeeds and leaves the stored parameters as they were; it does not
  // clear them.
  EXPECT_TRUE(apply(0, "update_scenario_params", R"({"scenario_id":"meter_light"})").ok());
  EXPECT_EQ(data("GET", "/api/scenarios/meter_light")["params"], R"({"current":9,"voltage":230})");

  // Failures, and the stops that never fail.
  EXPECT_EQ(errText("start_device", R"({"device_uuid":"nope"})"), "设备不存在: nope");
  // A number where an id is expected is read as an empty string, so the message ends right after
  // the colon.
  EXPECT_EQ(errText("start_device", R"({"device_uuid":5})"), "设备不存在: ");
  EXPECT_EQ(errText("send_control", R"({"device_uuid":")" + dev + R"(","field":"x","value":1})"),
            "device not running");
  EXPECT_EQ(errText("start_forwarder", R"({"forwarder_id":"nope"})"), "转发器不存在: nope");
  EXPECT_EQ(errText("set_station_env", R"({"station_id":"nope","weather":"sunny"})"), "站点不存在: nope");
  EXPECT_EQ(errText("update_scenario_params", R"({"scenario_id":"nope","params":{}})"), "工况不存在: nope");
  // Type names are matched with case, so a different spelling counts as unknown even for a device
  // that exists.
  EXPECT_EQ(errText("Start_Device", R"({"device_uuid":")" + dev + R"("})"), "未知动作类型: Start_Device");
  // Stopping or interrupting something unknown counts as success, unlike starting it.
  EXPECT_EQ(errText("stop_device", R"({"device_uuid":"nope"})"), "ok");
  EXPECT_EQ(errText("stop_forwarder", R"({"forwarder_id":"nope"})"), "ok");
  EXPECT_EQ(errText("set_forwarder_interrupt", R"({"forwarder_id":"nope","enabled":true})"), "ok");
  EXPECT_EQ(errText("set_device_interrupt", R"({"device_uuid":"nope","enabled":true})"), "ok");
}

TEST(ScriptPayload, ReadersGiveDefaultsForOtherKinds) {
  // One key for each JSON kind, so every reader meets its own kind as well as the foreign ones;
  // the key "missing" is left out on purpose.
  const Json p = Json::parse(R"({"s":"t","i":-3,"u":7,"f":2.5,"t":true,"n":null,"o":{},"fa":false})");
  using telvaro::player::pBool;
  using telvaro::player::pFloat;
  using telvaro::player::pStr;
  EXPECT_EQ(pStr(p, "s"), "t");
  for (const char* k : {"i", "t", "n", "o", "missing"}) EXPECT_EQ(pStr(p, k), "") << k;
  EXPECT_EQ(pFloat(p, "i"), -3);
  EXPECT_EQ(pFloat(p, "u"), 7);
  EXPECT_EQ(pFloat(p, "f"), 2.5);
  // Booleans count as numbers for pFloat, 1 and 0, while strings, null, objects and absent keys
  // give 0.
  EXPECT_EQ(pFloat(p, "t"), 1);
  EXPECT_EQ(pFloat(p, "fa"), 0);
  for (const char* k : {"s", "n", "o", "missing"}) EXPECT_EQ(pFloat(p, k), 0) << k;
  EXPECT_TRUE(pBool(p, "t"));
  // pBool is stricter: a nonzero number such as -3 or a nonempty string is still false.
  for (const char* k : {"fa", "s", "i", "n", "missing"}) EXPECT_FALSE(pBool(p, k)) << k;
  EXPECT_EQ(pStr(Json::array({1}), "s"), "");  // not an object
}

// A playback stopped while one of its steps is still executing must not end
// a playback started after it, nor count into its progress.
TEST(ScriptPlayer, StoppedPlaybackEndingLateLeavesTheNewerOneRunning) {
  // Two threads run the io_context because the first playback will block one of them inside a
  // step. With a single thread the second playback could not make progress until the block was
  // lifted.
  boost::asio::io_context io;
  // Keeps run() from returning while no work is queued, so both threads stay available until the
  // guard is reset.
  auto guard = boost::asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> ran{0};
  telvaro::recorder::Recorder recorder;
  // Stands in for the App's executor. A step of type "block" announces itself and then waits for
  // release; the wait gives up the mutex, so the test can take it. The counter rises after the
  // wait, so ran counts finished steps.
  telvaro::player::Player player(io, recorder, [&](const Step& s) -> telvaro::Status {
    if (s.Type == "block") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    ++ran;
    return {};
  });
  telvaro::simclock::Clock clock(telvaro::util::WallNow(), 1.0);

  // Both steps are due at once. Without the stop, "after" would follow as soon as "block"
  // returned.
  ASSERT_TRUE(player.Start({makeStep(0, "block", "{}"), makeStep(0, "after", "{}")}, &clock).ok());
  {
    // Stopping has to hit the playback in the middle of a step, so the test first waits until the
    // step is really inside. The predicate also covers the case that it got there before this wait
    // began.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  // The step is still blocked and is released further down, so Stop must return without waiting
  // for it, and playing must be false already.
  player.Stop();
  EXPECT_FALSE(player.Progress().playing);
  // The second playback starts while the first one's step is still executing, which is the overlap
  // under test.
  ASSERT_TRUE(player.Start({makeStep(1000, "late", "{}")}, &clock).ok());
  {
    // The flag is set under the mutex, so the waiting step cannot miss it between testing the flag
    // and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The old task finishes its step and ends; the newer playback stays.
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  // Nothing signals that something did not happen, so the old task gets time to start "after" or
  // to disturb the newer playback before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ran.load(), 1);  // "after" never started
  telvaro::player::PlayProgress p = player.Progress();
  EXPECT_TRUE(p.playing);
  // The numbers belong to the second playback: one step in total and none done, although the old
  // step has finished in the meantime and ran is 1.
  EXPECT_EQ(p.total, 1);
  EXPECT_EQ(p.done, 0);
  EXPECT_EQ(p.totalSim, 1000);
  EXPECT_EQ(player.Start({makeStep(0, "x", "{}")}, &clock).error().message(), "已有剧本在播放");

  player.Stop();
  EXPECT_FALSE(player.Progress().playing);
  // With the playback stopped, this refusal comes from the null clock and not from a playback in
  // progress.
  EXPECT_EQ(player.Start({makeStep(0, "x", "{}")}, nullptr).error().message(), "时钟未初始化");
  // Without the guard, run() returns once the remaining work is done. The threads must be joined
  // before the function ends, because they use its local variables and a std::thread that is still
  // joinable ends the process when destroyed.
  guard.reset();
  t1.join();
  t2.join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace

// The settings page's endpoints and the log page: settings apply at once,
// are refused with their reason and hold across a restart; the newest log
// records are filtered by level and text and paged backwards.
#include <string>

#include <gtest/gtest.h>

#include "app/fixture.h"
#include "logger/logger.h"
#include "ws/ws_client.h"

namespace telvaro::testing {
namespace {

TEST_F(AppTest, SettingsApplyAtOnceAndHoldAcrossARestart) {
  start();
  EXPECT_EQ(data("GET", "/api/settings"),
            Json::parse(R"({"log_level":"info","alarm_retention":10000,"ws_max_clients":200,"history_hours":24,"traffic_log_size":1000})"));
  const struct {
    std::string body, message;
  } refused[] = {
      {R"({"log_level":"loud"})", "日志级别只能是 debug/info/warn/error"},
      {R"({"alarm_retention":50})", "告警保留数必须在 200-100000 之间"},
      {R"({"ws_max_clients":0})", "WebSocket 连接上限必须在 1-10000 之间"},
      {R"({"ws_max_clients":"2"})", "参数错误"},
      {R"({"color":"blue"})", "未知设置项: color"},
      {R"({"history_hours":0})", "历史保留时长必须在 1-168 小时之间"},
      {R"({"history_hours":169})", "历史保留时长必须在 1-168 小时之间"},
      {R"({"traffic_log_size":10001})", "通信记录条数必须在 0-10000 之间"},
      {R"({"traffic_log_size":-1})", "通信记录条数必须在 0-10000 之间"},
      {R"([1])", "参数错误"},
  };
  for (const auto& r : refused) expectRefused("PUT", "/api/settings", r.body, r.message);

  Json s = data("PUT", "/api/settings", R"({"ws_max_clients":1,"log_level":"debug"})");
  EXPECT_EQ(s["ws_max_clients"], 1);
  EXPECT_EQ(s["alarm_retention"], 10000);
  EXPECT_EQ(telvaro::logger::CurrentLevel(), telvaro::logger::Level::kDebug);
  // One browser is served; the next one is told why it is not.
  telvaro::ws::testing::WsClient first, second;
  ASSERT_TRUE(first.Connect(port_));
  ASSERT_TRUE(eventually([&] { return data("GET", "/api/monitor")["overview"]["ws_clients"] == 1; }));
  ASSERT_TRUE(second.Connect(port_));
  EXPECT_FALSE(second.Next(3s));
  EXPECT_TRUE(second.Closed());
  first.Close();

  stop();
  start();
  EXPECT_EQ(data("GET", "/api/settings"),
            Json::parse(R"({"log_level":"debug","alarm_retention":10000,"ws_max_clients":1,"history_hours":24,"traffic_log_size":1000})"));
  EXPECT_EQ(telvaro::logger::CurrentLevel(), telvaro::logger::Level::kDebug);
  data("PUT", "/api/settings", R"({"log_level":"info"})");
}

TEST_F(AppTest, TheLogPageFiltersAndPagesTheNewestRecords) {
  start();
  data("PUT", "/api/settings", R"({"alarm_retention":300})");
  data("PUT", "/api/settings", R"({"alarm_retention":400})");
  Json logs = data("GET", "/api/logs?q=%E4%BF%AE%E6%94%B9%E7%B3%BB%E7%BB%9F%E8%AE%BE%E7%BD%AE");
  ASSERT_GE(logs["items"].size(), 2u);
  EXPECT_EQ(logs["items"][0]["msg"], "修改系统设置");
  EXPECT_NE(logs["items"][0]["settings"].get<std::string>().find("400"), std::string::npos);  // newest first
  EXPECT_GT(logs["items"][0]["seq"].get<int64_t>(), logs["items"][1]["seq"].get<int64_t>());
  EXPECT_EQ(logs["level"], "info");
  // A page of one, then the one before it.
  Json one = data("GET", "/api/logs?limit=1&q=%E4%BF%AE%E6%94%B9%E7%B3%BB%E7%BB%9F%E8%AE%BE%E7%BD%AE");
  ASSERT_EQ(one["items"].size(), 1u);
  const int64_t next = one["next_before"];
  EXPECT_EQ(next, one["items"][0]["seq"]);
  Json older = data("GET", "/api/logs?limit=1&q=%E4%BF%AE%E6%94%B9%E7%B3%BB%E7%BB%9F%E8%AE%BE%E7%BD%AE&before=" +
                               std::to_string(next));
  ASSERT_EQ(older["items"].size(), 1u);
  EXPECT_NE(older["items"][0]["settings"].get<std::string>().find("300"), std::string::npos);
  // Only warnings and above: none of those info records.
  for (const auto& r : data("GET", "/api/logs?level=warn&limit=2000")["items"])
    EXPECT_TRUE(r["level"] == "WARN" || r["level"] == "ERROR" || r["level"] == "FATAL") << r.dump();
  expectRefused("GET", "/api/logs?level=loud", "", "日志级别只能是 debug/info/warn/error");
  expectRefused("GET", "/api/logs?limit=0", "", "limit 必须在 1-2000 之间");
}

}  // namespace
}  // namespace telvaro::testing

// The alarm list held by the alarm bus.
#include <charconv>
#include <string>

#include "api/endpoints.h"
#include "api/response.h"
#include "event/alarm.h"

namespace telvaro::api {

namespace {

constexpr int64_t kDefaultAlarmLimit = 200;

// A whole decimal integer (optional sign); nothing else.
std::optional<int64_t> parseInt64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;  // a leading "+" is accepted, as a sign
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}


void ListAlarms(const Services& svc, http::Context& c) {
  event::AlarmBus* bus = svc.alarms;
  if (bus == nullptr) return Fail(c, "告警总线未初始化");
  int64_t limit = kDefaultAlarmLimit;
  if (auto n = parseInt64(c.Query("limit")); n && *n > 0) limit = *n;
  util::Json list = util::Json::array();
  for (const auto& a : bus->Recent(limit)) list.push_back(event::ToJson(a));
  OK(c, list);
}

void ClearAlarms(const Services& svc, http::Context& c) {
  event::AlarmBus* bus = svc.alarms;
  if (bus == nullptr) return Fail(c, "告警总线未初始化");
  bus->Clear();
  OK(c);
}

void RemoveAlarm(const Services& svc, http::Context& c) {
  event::AlarmBus* bus = svc.alarms;
  if (bus == nullptr) return Fail(c, "告警总线未初始化");
  auto id = parseInt64(c.Param("id"));
  if (!id) return Fail(c, "无效告警 id");
  bus->Remove(*id);
  OK(c);
}

}  // namespace

void registerAlarmRoutes(Routes& api) {
  api.GET("/alarms", ListAlarms);
  api.DELETE("/alarms", ClearAlarms);
  api.DELETE("/alarms/:id", RemoveAlarm);
}

}  // namespace telvaro::api

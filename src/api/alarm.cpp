// The alarms held by the alarm bus: the list (newest first; a page with
// filters when asked), the counts of the console's bell, acknowledgement and
// removal.
#include <charconv>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/query.h"
#include "api/response.h"
#include "event/alarm.h"
#include "util/timeutil.h"

namespace telvaro::api {

namespace {

constexpr int64_t kDefaultAlarmLimit = 200;
constexpr int64_t kMaxPageSize = 1000;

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

// A time given as RFC 3339 or as local "YYYY-MM-DD HH:MM:SS".
std::optional<util::Time> parseTime(const std::string& s) {
  if (auto t = util::ParseTime(s)) return *t;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) == 6)
    return util::FromLocal(y, mo, d, h, mi, sec);
  return std::nullopt;
}

// The filter of a request, from query parameters (or body members of the
// same names). The error text names the bad one.
struct FilterReq {
  event::AlarmFilter filter;
  bool any = false;  // some filter was given
  std::string error;
};

FilterReq readFilter(const std::function<std::optional<std::string>(const char*)>& get) {
  FilterReq r;
  if (auto v = get("severity"); v && !v->empty()) {
    r.filter.Severities = SplitList(*v);
    for (const auto& s : r.filter.Severities)
      if (s != "critical" && s != "warning" && s != "info") r.error = "severity 只能是 critical/warning/info";
    r.any = true;
  }
  if (auto v = get("device_id"); v && !v->empty()) r.filter.DeviceID = *v, r.any = true;
  if (auto v = get("type"); v && !v->empty()) r.filter.Type = *v, r.any = true;
  if (auto v = get("class"); v && !v->empty()) {
    if (*v != event::kAlarmClass && *v != event::kEventClass) r.error = "class 只能是 alarm 或 event";
    r.filter.Class = *v;
    r.any = true;
  }
  if (auto v = get("acked"); v && !v->empty()) {
    if (*v != "true" && *v != "false") r.error = "acked 只能是 true 或 false";
    r.filter.Acked = *v == "true";
    r.any = true;
  }
  for (const char* key : {"from", "to"}) {
    auto v = get(key);
    if (!v || v->empty()) continue;
    auto t = parseTime(*v);
    if (!t) {
      r.error = std::string(key) + " 时间格式错误";
      continue;
    }
    (std::string(key) == "from" ? r.filter.From : r.filter.To) = *t;
    r.any = true;
  }
  return r;
}

util::Json pageJson(const event::AlarmPage& page, const event::AlarmTally& tally) {
  util::Json items = util::Json::array();
  for (const auto& a : page.Items) items.push_back(event::ToJson(a));
  util::Json out = util::Json::object();
  out["items"] = std::move(items);
  out["total"] = page.Total;
  out["tally"] = event::ToJson(tally);
  return out;
}

// Without parameters (or with only "limit"): the newest alarms as an array
// (200 unless "limit" says). With "page"/"page_size" or a filter: {items,
// total, tally} of that page, newest first.
void ListAlarms(const Services& svc, http::Context& c) {
  event::AlarmBus* bus = svc.alarms;
  if (bus == nullptr) return Fail(c, "告警总线未初始化");
  auto f = readFilter([&](const char* k) { return c.GetQuery(k); });
  if (!f.error.empty()) return Fail(c, f.error);
  const auto page = c.GetQuery("page"), size = c.GetQuery("page_size");
  if (!f.any && !page && !size) {
    int64_t limit = kDefaultAlarmLimit;
    if (auto n = parseInt64(c.Query("limit")); n && *n > 0) limit = *n;
    util::Json list = util::Json::array();
    for (const auto& a : bus->Recent(limit)) list.push_back(event::ToJson(a));
    return OK(c, list);
  }
  const auto p = page ? parseInt64(*page) : std::optional<int64_t>(1);
  const auto n = size ? parseInt64(*size) : std::optional<int64_t>(50);
  if (!p || !n || *p < 1 || *n < 1 || *n > kMaxPageSize)
    return Fail(c, "分页参数错误: page 从 1 开始, page_size 为 1 到 1000");
  OK(c, pageJson(bus->Query(f.filter, (*p - 1) * *n, *n), bus->Tally()));
}

void AlarmTally(const Services& svc, http::Context& c) {
  event::AlarmBus* bus = svc.alarms;
  if (bus == nullptr) return Fail(c, "告警总线未初始化");
  OK(c, event::ToJson(bus->Tally()));
}

// {"ids": [...]} acknowledges those; {"all": true, filter members...}
// every matching one. Answers {"acked": how many were not acknowledged}.
void AckAlarms(const Services& svc, http::Context& c) {
  event::AlarmBus* bus = svc.alarms;
  if (bus == nullptr) return Fail(c, "告警总线未初始化");
  auto o = body::Object(c);
  if (!o) return Fail(c, "参数错误");
  bool all = false;
  if (!body::Bool(*o, "all", all)) return Fail(c, "参数错误");
  int64_t acked = 0;
  if (all) {
    auto f = readFilter([&](const char* k) -> std::optional<std::string> {
      auto it = o->find(k);
      if (it == o->end() || it->is_null()) return std::nullopt;
      if (it->is_string()) return it->get<std::string>();
      if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
      if (it->is_array()) {
        std::string joined;
        for (const auto& e : *it)
          if (e.is_string()) joined += (joined.empty() ? "" : ",") + e.get<std::string>();
        return joined;
      }
      return "?";
    });
    if (!f.error.empty()) return Fail(c, f.error);
    acked = bus->AckMatching(f.filter, util::WallNow());
  } else {
    auto it = o->find("ids");
    if (it == o->end() || !it->is_array() || it->empty()) return Fail(c, "参数错误：缺少 ids");
    std::vector<int64_t> ids;
    for (const auto& e : *it) {
      if (!e.is_number_integer()) return Fail(c, "参数错误：ids 必须是整数");
      ids.push_back(e.get<int64_t>());
    }
    acked = bus->Ack(ids, util::WallNow());
  }
  util::Json out = util::Json::object();
  out["acked"] = acked;
  OK(c, out);
}

// Without parameters every alarm goes; with filter parameters the matching
// ones. Answers {"removed": n} for a filter.
void ClearAlarms(const Services& svc, http::Context& c) {
  event::AlarmBus* bus = svc.alarms;
  if (bus == nullptr) return Fail(c, "告警总线未初始化");
  auto f = readFilter([&](const char* k) { return c.GetQuery(k); });
  if (!f.error.empty()) return Fail(c, f.error);
  if (!f.any) {
    bus->Clear();
    return OK(c);
  }
  util::Json out = util::Json::object();
  out["removed"] = bus->RemoveMatching(f.filter);
  OK(c, out);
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
  api.GET("/alarms/tally", AlarmTally);
  api.POST("/alarms/ack", AckAlarms);
  api.DELETE("/alarms", ClearAlarms);
  api.DELETE("/alarms/:id", RemoveAlarm);
}

}  // namespace telvaro::api

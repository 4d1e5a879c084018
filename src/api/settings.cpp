// The console's settings page and log page: the settings an operator
// changes at run time (ops::SettingsOps), and the program's newest log
// records.
#include <charconv>
#include <string>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/query.h"
#include "api/response.h"
#include "logger/logger.h"
#include "ops/settings_ops.h"

namespace telvaro::api {
namespace {

constexpr std::size_t kDefaultLogLines = 200;
constexpr std::size_t kMaxLogLines = 2000;

void GetSettings(const Services& svc, http::Context& c) {
  if (svc.settingsOps == nullptr) return Fail(c, "服务未初始化");
  OK(c, ops::ToJson(svc.settingsOps->Current()));
}

void PutSettings(const Services& svc, http::Context& c) {
  if (svc.settingsOps == nullptr) return Fail(c, "服务未初始化");
  auto o = body::Object(c);
  if (!o) return Fail(c, "参数错误");
  auto s = svc.settingsOps->Update(*o);
  if (!s) return Fail(c, s.error().message());
  OK(c, ops::ToJson(*s));
}

// ?level=warn (that level and above), q=text (found in the record),
// limit (1-2000, default 200), before=seq (older than that record): the
// newest matching records, newest first, each as the file writes it plus
// its "seq"; "next_before" continues further back (0 at the oldest).
void GetLogs(const Services&, http::Context& c) {
  logger::Level min = logger::Level::kDebug;
  if (auto lv = c.GetQuery("level"); lv && !lv->empty()) {
    if (*lv != "debug" && *lv != "info" && *lv != "warn" && *lv != "error") return Fail(c, "日志级别只能是 debug/info/warn/error");
    min = logger::ParseLevel(*lv);
  }
  std::size_t limit = kDefaultLogLines;
  if (auto l = c.GetQuery("limit"); l && !l->empty()) {
    auto n = ParseCount(*l);
    if (!n || *n < 1 || *n > kMaxLogLines) return Fail(c, "limit 必须在 1-2000 之间");
    limit = static_cast<std::size_t>(*n);
  }
  uint64_t before = 0;
  if (auto b = c.GetQuery("before"); b && !b->empty()) {
    auto n = ParseCount(*b);
    if (!n) return Fail(c, "before 必须是记录序号");
    before = *n;
  }
  const auto records = logger::Recent(min, c.Query("q"), before, limit);
  util::Json items = util::Json::array();
  for (const auto& r : records) {
    auto j = util::Parse(r.Line);
    util::Json item = j.ok() && j->is_object() ? *j : util::Json::object();
    item["seq"] = r.Seq;
    items.push_back(std::move(item));
  }
  util::Json out = util::Json::object();
  out["items"] = std::move(items);
  out["next_before"] = records.size() == limit ? records.back().Seq : 0;
  out["level"] = std::string(logger::LevelText(logger::CurrentLevel()));
  OK(c, out);
}

}  // namespace

void registerSettingsRoutes(Routes& api) {
  api.GET("/settings", GetSettings);
  api.PUT("/settings", PutSettings);
  api.GET("/logs", GetLogs);
}

}  // namespace telvaro::api

// The history of a device's points and of the plant figures
// (history::Service): curves over a time range of simulated time, with the
// events that mark them. Asking for a device's curve makes it watched (its
// values kept at tick resolution for a while).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "api/query.h"
#include "api/response.h"
#include "history/history.h"
#include "pointtable/registry.h"
#include "simclock/clock.h"
#include "store/config_store.h"
#include "util/strings.h"
#include "util/timeutil.h"

namespace telvaro::api {

namespace {

constexpr int64_t kMaxStep = 86400;
constexpr int64_t kMaxPoints = 10000;
constexpr auto kDefaultSpan = std::chrono::hours(1);

// from, to and step of the query: to defaults to the simulated now, from to
// an hour before to; step to the tick (a range up to an hour) or the whole
// minutes that give at most 1,440 points. Refusals are answered.
std::optional<history::Range> readRange(const Services& svc, http::Context& c) {
  history::Range r;
  r.to = svc.clock->Now();
  for (const auto& [key, into] : {std::pair{"to", &r.to}, std::pair{"from", &r.from}}) {
    const auto text = c.GetQuery(key);
    if (!text || text->empty()) continue;
    auto t = util::ParseTime(*text);
    if (!t) {
      Fail(c, std::string(key) + " 时间格式错误，应为 RFC 3339");
      return std::nullopt;
    }
    *into = *t;
  }
  if (!c.GetQuery("from") || c.GetQuery("from")->empty()) r.from = r.to - kDefaultSpan;
  if (r.from >= r.to) {
    Fail(c, "from 必须早于 to");
    return std::nullopt;
  }
  const int64_t span = std::chrono::duration_cast<std::chrono::seconds>(r.to - r.from).count();
  if (const auto s = c.GetQuery("step"); s && !s->empty()) {
    const auto step = ParseCount(*s);
    if (!step || *step < 1 || *step > static_cast<uint64_t>(kMaxStep)) {
      Fail(c, "step 必须在 1-86400 之间");
      return std::nullopt;
    }
    r.step = static_cast<int64_t>(*step);
  } else if (span <= 3600) {
    r.step = 1;
  } else {
    r.step = std::max<int64_t>(60, (span / 1440 + 59) / 60 * 60);
  }
  if ((span + r.step - 1) / r.step > kMaxPoints) {
    Fail(c, "点数过多（最多 10000 个），请加大 step 或缩小时间范围");
    return std::nullopt;
  }
  return r;
}

util::Json curveJson(const history::Curve& cv) {
  util::Json out = util::Json::object();
  out["fields"] = cv.fields;
  util::Json points = util::Json::array();
  for (std::size_t i = 0; i < cv.t.size(); ++i) {
    util::Json row = util::Json::array();
    row.push_back(util::FormatRFC3339(cv.t[i]));
    for (double v : cv.values[i]) row.push_back(std::isfinite(v) ? util::Json(v) : util::Json(nullptr));
    points.push_back(std::move(row));
  }
  out["points"] = std::move(points);
  util::Json events = util::Json::array();
  for (const auto& e : cv.events) {
    util::Json j = util::Json::object();
    j["t"] = util::FormatRFC3339(e.t);
    j["kind"] = e.kind;
    j["text"] = e.text;
    events.push_back(std::move(j));
  }
  out["events"] = std::move(events);
  return out;
}

void DeviceHistory(const Services& svc, http::Context& c) {
  if (svc.history == nullptr || svc.clock == nullptr) return Fail(c, "历史记录未初始化");
  const std::string uuid = c.Param("uuid");
  auto d = svc.config->GetDevice(uuid);
  if (!d) return FailRead(c, d.error());
  if (!d->has_value()) return Fail(c, "设备不存在");
  std::vector<std::string> fields;
  if (const auto f = c.GetQuery("fields"); f && !f->empty()) {
    const auto model = svc.registry != nullptr ? svc.registry->GetModel((*d)->ModelID) : nullptr;
    for (auto& part : SplitList(*f)) {
      const std::string name(util::TrimSpace(part));
      if (name.empty() || std::find(fields.begin(), fields.end(), name) != fields.end()) continue;
      const bool known = model && std::any_of(model->Points.begin(), model->Points.end(),
                                              [&](const auto& p) { return p.Field == name; });
      if (!known) return Fail(c, "字段不存在: " + name);
      fields.push_back(name);
    }
    if (fields.size() > history::Service::kMaxFields)
      return Fail(c, "字段最多 " + std::to_string(history::Service::kMaxFields) + " 个");
  }
  const auto r = readRange(svc, c);
  if (!r) return;
  util::Json out = curveJson(svc.history->DeviceHistory(uuid, std::move(fields), *r));
  out["step"] = r->step;
  OK(c, out);
}

void PlantHistory(const Services& svc, http::Context& c) {
  if (svc.history == nullptr || svc.clock == nullptr) return Fail(c, "历史记录未初始化");
  const auto r = readRange(svc, c);
  if (!r) return;
  const history::Curve cv = svc.history->PlantHistory(*r);
  util::Json out = curveJson(cv);
  out["keys"] = out["fields"];
  out.erase("fields");
  out["step"] = r->step;
  OK(c, out);
}

}  // namespace

void registerHistoryRoutes(Routes& api) {
  api.GET("/devices/:uuid/history", DeviceHistory);
  api.GET("/monitor/plant-history", PlantHistory);
}

}  // namespace telvaro::api

// Measured weather series: uploaded as CSV, listed with what reading them
// found, previewed as a curve, deleted while no station uses them. A station
// takes one through its "weather_series_id" (station.cpp).
#include <algorithm>
#include <cstdlib>
#include <string>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "environment/series.h"
#include "ops/weather_ops.h"
#include "model/records_json.h"
#include "store/config_store.h"

namespace telvaro::api {
namespace {

// CSV text of a week of samples one second apart fits easily.
constexpr std::size_t kSeriesBodyLimit = 32u << 20;
// Points of a preview unless the request asks for others.
constexpr int64_t kDefaultPreview = 1440;
constexpr int64_t kMaxPreview = 20000;

// The record as the list shows it: the summary as an object, no content.
util::Json seriesInfo(const model::WeatherSeries& w) {
  util::Json j = util::Json::object();
  j["id"] = w.ID;
  j["name"] = w.Name;
  auto summary = util::Parse(w.Summary);
  j["summary"] = summary.ok() && summary->is_object() ? *summary : util::Json::object();
  j["created_at"] = util::FormatRFC3339(w.CreatedAt);
  return j;
}

void ListSeries(const Services& svc, http::Context& c) {
  auto list = svc.config->ListWeatherSeries();
  if (!list) return FailRead(c, list.error());
  util::Json out = util::Json::array();
  for (const auto& w : *list) out.push_back(seriesInfo(w));
  OK(c, out);
}

// {"name", "csv"}: the CSV text is checked line by line; the first bad line
// is the answer.
void CreateSeries(const Services& svc, http::Context& c) {
  if (svc.weatherOps == nullptr) return Fail(c, "服务未初始化");
  auto o = body::Object(c);
  if (!o) return Fail(c, "参数错误");
  if (auto m = body::OverlongText(*o, {"csv"}); !m.empty()) return Fail(c, m);
  std::string name, csv;
  if (!body::Text(*o, "name", name) || !body::Text(*o, "csv", csv)) return Fail(c, "参数错误");
  auto w = svc.weatherOps->Create(name, csv);
  if (!w) return Fail(c, w.error().message());
  OK(c, seriesInfo(*w));
}

// The series with at most `points` samples of it (every n-th, the last one
// always included), each [time, ghi, temp or null, wind or null]; time is
// "YYYY-MM-DD HH:MM:SS" for a dated series, "HH:MM:SS" otherwise.
void GetSeries(const Services& svc, http::Context& c) {
  auto w = svc.config->GetWeatherSeries(c.Param("id"));
  if (!w) return FailRead(c, w.error());
  if (!w->has_value()) return Fail(c, "气象序列不存在");
  int64_t points = kDefaultPreview;
  if (auto q = c.GetQuery("points")) {
    char* end = nullptr;
    const long long n = std::strtoll(q->c_str(), &end, 10);
    if (q->empty() || *end != '\0' || n < 2 || n > kMaxPreview) return Fail(c, "points 必须在 2-20000 之间");
    points = n;
  }
  auto parsed = environment::Series::Parse((*w)->Content);
  if (!parsed) return Fail(c, parsed.error().message());
  const auto& samples = parsed->Samples();
  const std::size_t step = std::max<std::size_t>(1, (samples.size() + points - 1) / static_cast<std::size_t>(points));
  util::Json list = util::Json::array();
  const auto label = [&](double offset) {
    if (parsed->Dated())
      return util::FormatDisplay(parsed->Day0() + std::chrono::nanoseconds(static_cast<int64_t>(offset * 1e9)));
    const auto s = static_cast<long long>(offset);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return std::string(buf);
  };
  const auto orNull = [](double v) { return std::isnan(v) ? util::Json(nullptr) : util::Json(v); };
  for (std::size_t i = 0; i < samples.size(); i += step) {
    const std::size_t k = i + step >= samples.size() ? samples.size() - 1 : i;  // the last one closes the curve
    const auto& s = samples[k];
    list.push_back(util::Json::array({label(s.Offset), s.Ghi, orNull(s.Temp), orNull(s.Wind)}));
    if (k == samples.size() - 1) break;
  }
  util::Json out = seriesInfo(**w);
  out["points"] = std::move(list);
  OK(c, out);
}

void DeleteSeries(const Services& svc, http::Context& c) {
  if (svc.weatherOps == nullptr) return Fail(c, "服务未初始化");
  if (Status st = svc.weatherOps->Delete(c.Param("id")); !st) return Fail(c, st.error().message());
  OK(c);
}

}  // namespace

void registerWeatherRoutes(Routes& api) {
  api.GET("/weather-series", ListSeries);
  api.POST("/weather-series", CreateSeries, {.body_limit = kSeriesBodyLimit, .long_running = true});
  api.GET("/weather-series/:id", GetSeries);
  api.DELETE("/weather-series/:id", DeleteSeries);
}

}  // namespace telvaro::api

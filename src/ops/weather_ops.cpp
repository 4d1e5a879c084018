/*
 * Turns uploaded CSV text into stored weather series and decides whether a station's replay
 * setting fits the series it names. Summarize writes what parsing found as JSON text. Create
 * stores that text beside the CSV, and CheckStationWeather later reads the dated flag back from it
 * instead of parsing the CSV again. CheckBundle parses each CSV itself and so needs no store. Both
 * checks end in checkReplay.
 */
#include "ops/weather_ops.h"

#include <unordered_map>

#include "logger/logger.h"
#include "store/config_store.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace telvaro::ops {

namespace {

// An empty replay word passes. The date rule applies only when a series is named, so "once"
// without a series ID passes as well.
Status checkReplay(const model::Station& s, bool dated) {
  if (!s.WeatherReplay.empty() && s.WeatherReplay != environment::kReplayDaily &&
      s.WeatherReplay != environment::kReplayOnce)
    return Error("回放方式无效，支持 daily/once", ErrCode::kInvalid);
  if (!s.WeatherSeriesID.empty() && s.WeatherReplay == environment::kReplayOnce && !dated)
    return Error("该气象序列不带日期，只能按日循环回放", ErrCode::kInvalid);
  return {};
}

bool datedSummary(const std::string& summary) {
  auto j = util::Parse(summary);
  return j.ok() && j->is_object() && j->value("dated", false);
}

}  // namespace

std::string WeatherOps::Summarize(const environment::Series& s) {
  util::Json j = util::Json::object();
  const auto& v = s.Samples();
  j["samples"] = v.size();
  j["dated"] = s.Dated();
  const auto at = [&](double offset) {
    if (s.Dated())
      return util::FormatDisplay(s.Day0() + std::chrono::nanoseconds(static_cast<int64_t>(offset * 1e9)));
    // An undated offset is in seconds and prints as hours, minutes and seconds with its fraction
    // cut: 5025.9 becomes 5025, giving 1, 83 % 60 = 23 and 45, so "01:23:45".
    const int64_t sec = static_cast<int64_t>(offset);
    return util::Sprintf("%02lld:%02lld:%02lld", static_cast<long long>(sec / 3600),
                         static_cast<long long>(sec / 60 % 60), static_cast<long long>(sec % 60));
  };
  j["start"] = v.empty() ? "" : at(v.front().Offset);
  j["end"] = v.empty() ? "" : at(v.back().Offset);
  j["min_step"] = s.MinStep();
  j["max_step"] = s.MaxStep();
  j["has_temp"] = s.HasTemp();
  j["has_wind"] = s.HasWind();
  return j.dump();
}

Result<model::WeatherSeries> WeatherOps::Create(const std::string& name, const std::string& csv) {
  if (name.empty()) return Error("名称不能为空", ErrCode::kInvalid);
  // Text that does not parse ends the upload here, before an ID is made or the store is touched.
  auto parsed = environment::Series::Parse(csv);
  if (!parsed) return parsed.error();
  model::WeatherSeries w;
  w.ID = util::NewUUID();
  w.Name = name;
  w.Content = csv;
  w.Summary = Summarize(*parsed);
  if (Status st = config_.CreateWeatherSeries(w); !st) return st.error();
  logger::L().Info("上传气象序列", {logger::Str("id", w.ID), logger::Str("name", w.Name),
                                   logger::Int("count", static_cast<int64_t>(parsed->Samples().size()))});
  return w;
}

Status WeatherOps::Delete(const std::string& id) {
  if (Status st = config_.DeleteWeatherSeries(id); !st) return st;
  logger::L().Info("删除气象序列", {logger::Str("id", id)});
  return {};
}

Status CheckStationWeather(const store::ConfigStore& config, const model::Station& s) {
  bool dated = false;
  if (!s.WeatherSeriesID.empty()) {
    auto w = config.GetWeatherSeries(s.WeatherSeriesID);
    if (!w) return w.error();
    // The read worked but found no such series, which is a different error from a failed read.
    if (!w->has_value()) return Error("气象序列不存在: " + s.WeatherSeriesID, ErrCode::kNotFound);
    dated = datedSummary((*w)->Summary);
  }
  return checkReplay(s, dated);
}

Status WeatherOps::CheckBundle(model::ConfigBundle& b) {
  std::unordered_map<std::string, bool> dated;
  for (auto& w : b.WeatherSeriesList) {
    auto parsed = environment::Series::Parse(w.Content);
    if (!parsed) return parsed.error().Wrap("气象序列 " + w.Name + ": ");
    // Overwrites the summary the bundle carried; entries already rewritten stay so if a later one
    // fails.
    w.Summary = Summarize(*parsed);
    dated[w.ID] = parsed->Dated();
  }
  // Needs the finished map, hence the second loop. A series ID the bundle lacks counts as undated.
  for (const auto& s : b.Stations) {
    const auto it = dated.find(s.WeatherSeriesID);
    if (Status st = checkReplay(s, it != dated.end() && it->second); !st)
      return st.error().Wrap("站点 " + s.Name + ": ");
  }
  return {};
}

}  // namespace telvaro::ops

// The operator's measured weather series: upload (read and checked once,
// stored as uploaded with what reading it found), delete, and the checks a
// station's choice of series passes. The environment service reads a
// station's series itself at its next refresh (environment/service.h).
//
// Owner: the App; the store must outlive it. Thread-safety: every method may
// be called from any thread (no state of its own).
#pragma once

#include <string>

#include "environment/series.h"
#include "model/records.h"
#include "util/result.h"

namespace telvaro::store {
class ConfigStore;
}

namespace telvaro::ops {

// A station's weather settings: the replay word ("", "daily", "once"), the
// series it names stored, and "once" only for a series with dates. Errors:
// "回放方式无效，支持 daily/once", "气象序列不存在: <id>",
// "该气象序列不带日期，只能按日循环回放", the store's read error.
Status CheckStationWeather(const store::ConfigStore& config, const model::Station& s);

class WeatherOps {
 public:
  explicit WeatherOps(store::ConfigStore& config) : config_(config) {}
  WeatherOps(const WeatherOps&) = delete;
  WeatherOps& operator=(const WeatherOps&) = delete;

  // Reads the CSV (environment::Series::Parse, whose first bad line is the
  // error), stores it under a new ID with its summary and logs
  // "上传气象序列". Errors: "名称不能为空", the reader's, the store's.
  Result<model::WeatherSeries> Create(const std::string& name, const std::string& csv);
  // Deletes a series no station uses (the store's refusal otherwise).
  Status Delete(const std::string& id);

  // What reading a series found, as the record's Summary text.
  static std::string Summarize(const environment::Series& s);
  // Reads every series of a bundle as Create would and fills its summary;
  // the first that does not read fails ("气象序列 <name>: <error>"), and so
  // does a station that names a series "once" without dates.
  static Status CheckBundle(model::ConfigBundle& b);

 private:
  store::ConfigStore& config_;
};

}  // namespace telvaro::ops

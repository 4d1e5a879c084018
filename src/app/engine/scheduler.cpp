/*
 * Turns a device's mode into a scenario id, loads that scenario through the Source callbacks and
 * attaches its decoded parameters. Resolve drives the other steps: ResolveBySchedule picks the id
 * in schedule mode, and decodeParams consults the memo before parsing. The memo is the only state
 * that changes after construction, and its lock is not held during source calls or parsing.
 */
#include "app/engine/scheduler.h"

#include <cstdio>
#include <mutex>

#include "logger/logger.h"
#include "store/config_store.h"

namespace telvaro::engine {
namespace {

// Zero padding makes text order equal time order ("09:05" < "10:00"); the % 100 keeps each part
// within two digits and the text within buf.
std::string HourMinute(util::Time t) {
  const util::LocalTime lt = util::ToLocal(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", lt.hour % 100, lt.minute % 100);
  return buf;
}

}  // namespace

Scheduler::Decoded Scheduler::decode(const std::string& text) {
  auto parsed = util::Parse(text);
  if (parsed.ok() && parsed->is_object()) return {std::move(parsed).value(), {}};
  if (parsed.ok() && parsed->is_null()) return {util::Json::object(), {}};
  std::string why = parsed.ok() ? std::string("JSON值不是对象: ") + parsed->type_name() : parsed.error().message();
  return {util::Json::object(), std::move(why)};
}

Scheduler::Source Scheduler::FromStore(const store::ConfigStore& store) {
  return Source{[&store](const std::string& id) { return store.GetScenario(id); },
                [&store](const std::string& sid) { return store.ListTimeSlots(sid); }};
}

Scheduler::Scheduler(Source src) : src_(std::move(src)) {}

Result<std::string> Scheduler::ResolveBySchedule(const std::string& scheduleID, util::Time now) const {
  if (scheduleID.empty()) return Error("schedule_id 为空", ErrCode::kInvalid);
  auto slots = src_.ListTimeSlots(scheduleID);
  if (!slots.ok()) return slots.error();
  if (slots->empty()) return Error("运行计划无时段", ErrCode::kNotFound);
  const std::string nowStr = HourMinute(now);
  for (const auto& s : *slots) {
    if (s.Begin <= nowStr && nowStr < s.End) return s.ScenarioID;
  }
  // With slots 08:00-18:00 and 18:00-08:00, neither test matches at 02:00, so the last slot
  // answers, which is the wrapping one.
  return slots->back().ScenarioID;
}

Params Scheduler::decodeParams(const model::Scenario& sc) const {
  if (sc.Params.empty()) return util::Json::object();
  std::shared_ptr<const Decoded> d;
  {
    std::shared_lock lk(decodedMu_);
    const auto it = decoded_.find(sc.Params);
    if (it != decoded_.end()) d = it->second;
  }
  if (!d) {
    // Parsing runs without the lock, so two threads may decode the same text; emplace keeps the
    // first entry and each thread uses its own equal result. The shared_ptr keeps d valid even if
    // another thread clears the memo.
    d = std::make_shared<const Decoded>(decode(sc.Params));
    std::unique_lock lk(decodedMu_);
    if (decoded_.size() >= kDecodedLimit) decoded_.clear();
    decoded_.emplace(sc.Params, d);
  }
  // The reason is stored with the entry, so a bad text is reported on memo hits too.
  if (!d->error.empty())
    logger::L().Warn("工况参数JSON解析失败",
                     {logger::Str("scenario", sc.ID), logger::Str("params", sc.Params), logger::Err(d->error)});
  return d->params;
}

Result<ResolvedScenario> Scheduler::Resolve(const model::DeviceInstance& dev, util::Time now) const {
  std::string scenarioID;
  if (dev.Mode == "manual") {
    scenarioID = dev.ScenarioID;
  } else if (dev.Mode == "schedule") {
    auto id = ResolveBySchedule(dev.ScheduleID, now);
    if (!id.ok()) return id.error();
    scenarioID = std::move(id).value();
  } else {
    return Error("未知设备模式: " + dev.Mode, ErrCode::kInvalid);
  }
  // Having no scenario is a success with an empty result, not an error.
  if (scenarioID.empty()) return ResolvedScenario{};

  auto sc = src_.GetScenario(scenarioID);
  if (!sc.ok()) return sc.error().Wrap("读取工况失败: ");
  if (!sc->has_value()) return Error("工况不存在: " + scenarioID, ErrCode::kNotFound);
  const model::Scenario& scenario = **sc;
  ResolvedScenario out;
  out.ScenarioID = scenario.ID;
  out.Name = scenario.Name;
  out.Params = decodeParams(scenario);
  return out;
}

}  // namespace telvaro::engine

/*
 * Turns a device's mode and the simulated time into the decoded scenario it runs under. Resolve
 * picks the scenario id, directly or through ResolveBySchedule, fetches the scenario from the
 * source and hands it to memo, which has resolve decode a new object and reuses that result while
 * the source returns the same pointer.
 */
#include "engine/scheduler.h"

#include <cstdio>
#include <mutex>

#include "logger/logger.h"
#include "store/config_store.h"

namespace telvaro::engine {
namespace {

// Padding to two digits makes text order equal time order, as in "09:05" before "10:00"; the slot
// comparison relies on it.
std::string HourMinute(util::Time t) {
  const util::LocalTime lt = util::ToLocal(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", lt.hour % 100, lt.minute % 100);
  return buf;
}

}  // namespace

// Params starts as an empty object and is replaced only by a parsed object. Empty text and JSON
// null leave it empty without a reason; broken text or, say, a list leaves it empty with one.
std::shared_ptr<const Scheduler::Memo> Scheduler::resolve(ScenarioRef sc) {
  auto out = std::make_shared<ResolvedScenario>();
  out->ScenarioID = sc->ID;
  out->Name = sc->Name;
  std::string why;
  if (!sc->Params.empty()) {
    auto parsed = util::Parse(sc->Params);
    if (parsed.ok() && parsed->is_object())
      out->Params = std::move(parsed).value();
    else if (!parsed.ok())
      why = parsed.error().message();
    else if (!parsed->is_null())
      why = std::string("JSON值不是对象: ") + parsed->type_name();
  }
  return std::make_shared<const Memo>(Memo{std::move(sc), std::move(out), std::move(why)});
}

Scheduler::Source Scheduler::FromStore(const store::ConfigStore& store) {
  return Source{[&store](const std::string& id) { return store.ScenarioForTick(id); },
                [&store](const std::string& sid) { return store.TimeSlotsForTick(sid); }};
}

Scheduler::Scheduler(Source src) : src_(std::move(src)) {}

Result<std::string> Scheduler::ResolveBySchedule(const std::string& scheduleID, util::Time now) const {
  if (scheduleID.empty()) return Error("schedule_id 为空", ErrCode::kInvalid);
  auto slots = src_.ListTimeSlots(scheduleID);
  if (!slots.ok()) return slots.error();
  const std::vector<model::TimeSlot>& list = **slots;
  if (list.empty()) return Error("运行计划无时段", ErrCode::kNotFound);
  const std::string nowStr = HourMinute(now);
  // With slots 08:00-18:00 and 18:00-08:00, 20:00 matches neither, since "20:00" is not below
  // "08:00"; the night slot applies because it is last.
  for (const auto& s : list) {
    if (s.Begin <= nowStr && nowStr < s.End) return s.ScenarioID;
  }
  return list.back().ScenarioID;
}

std::shared_ptr<const Scheduler::Memo> Scheduler::memo(const ScenarioRef& sc) const {
  {
    std::shared_lock lk(memoMu_);
    const auto it = memo_.find(sc->ID);
    // Compares the pointer, not the content: an edited scenario arrives as a new object under the
    // same id and is decoded again.
    if (it != memo_.end() && it->second->from == sc) return it->second;
  }
  // Decoding runs outside the lock so that it holds up no other device. Two threads may decode the
  // same scenario at once; both results are valid and the later one stays.
  auto m = resolve(sc);
  std::unique_lock lk(memoMu_);
  // Callers hold shared pointers, so clearing the map leaves results already handed out intact.
  if (memo_.size() >= kMemoLimit) memo_.clear();
  memo_[sc->ID] = m;
  return m;
}

Result<Scheduler::Resolved> Scheduler::Resolve(const model::DeviceInstance& dev, util::Time now) const {
  // One empty result is shared by all devices without a scenario, so they allocate nothing per
  // tick.
  static const Resolved kNone = std::make_shared<const ResolvedScenario>();
  std::string scheduled;
  // Points at the device's own id or at `scheduled`, which is declared outside the branches so
  // that it outlives them.
  const std::string* scenarioID;
  if (dev.Mode == "manual") {
    scenarioID = &dev.ScenarioID;
  } else if (dev.Mode == "schedule") {
    auto id = ResolveBySchedule(dev.ScheduleID, now);
    if (!id.ok()) return id.error();
    scheduled = std::move(id).value();
    scenarioID = &scheduled;
  } else {
    return Error("未知设备模式: " + dev.Mode, ErrCode::kInvalid);
  }
  if (scenarioID->empty()) return kNone;

  auto sc = src_.GetScenario(*scenarioID);
  if (!sc.ok()) return sc.error().Wrap("读取工况失败: ");
  // A successful read that yields null means there is no such scenario, which is reported apart
  // from a failed read.
  if (!*sc) return Error("工况不存在: " + *scenarioID, ErrCode::kNotFound);
  const auto m = memo(*sc);
  if (!m->error.empty())
    logger::L().Warn("工况参数JSON解析失败",
                     {logger::Str("scenario", m->from->ID), logger::Str("params", m->from->Params), logger::Err(m->error)});
  return m->resolved;
}

}  // namespace telvaro::engine

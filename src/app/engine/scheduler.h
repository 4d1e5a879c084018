// Scenario resolution: which scenario a device runs under at a simulated
// moment. Mode "manual" uses the device's own scenario; mode "schedule" the
// scenario of the daily schedule's slot that covers the time of day.
//
// The scheduler keeps no state and caches nothing: every call reads the
// stores (one query in manual mode, two in schedule mode), so edits take
// effect at the next tick. Thread-safe when its source is (the stores are).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/load/params.h"
#include "model/records.h"
#include "util/result.h"
#include "util/timeutil.h"

namespace telvaro::engine {

// The scenario in force; empty id and name and no parameters when none applies.
struct ResolvedScenario {
  std::string ScenarioID;
  std::string Name;
  engine::Params Params = util::Json::object();  // always an object
};

class Scheduler {
 public:
  // Where scenarios and slots come from. The default reads the stores
  // (store::GetScenario, store::ListTimeSlots: slots ordered by begin).
  struct Source {
    std::function<Result<std::optional<model::Scenario>>(const std::string& id)> GetScenario;
    std::function<Result<std::vector<model::TimeSlot>>(const std::string& scheduleID)> ListTimeSlots;
  };

  Scheduler();
  explicit Scheduler(Source src);

  // Errors: "未知设备模式: <mode>" (kInvalid), "schedule_id 为空" (kInvalid),
  // "运行计划无时段" (kNotFound), "工况不存在: <id>" (kNotFound), and a
  // database error of the slot query unchanged. Parameters that are not a
  // JSON object are logged ("工况参数JSON解析失败") and resolve as empty.
  Result<ResolvedScenario> Resolve(const model::DeviceInstance& dev, util::Time now) const;

  // The scenario id of the slot covering now's "HH:MM" (begin ≤ now < end,
  // compared as text; "24:00" covers 23:59); the first match in begin order
  // wins, and the last slot is the fall-back for gaps and wrapping slots.
  Result<std::string> resolveBySchedule(const std::string& scheduleID, util::Time now) const;

 private:
  Source src_;
};

}  // namespace telvaro::engine

// Scenario resolution: which scenario a device runs under at a simulated
// moment. Mode "manual" uses the device's own scenario; mode "schedule" the
// scenario of the daily schedule's slot that covers the time of day.
//
// Every call asks its source (in the application the configuration store,
// which holds scenarios and slots in memory and drops them on every write),
// so edits take effect at the next tick without SQL on the tick path. The
// scheduler keeps the resolved form of each scenario (its decoded
// parameters) for as long as the source hands out the same scenario object:
// a tick of an unchanged scenario decodes nothing and copies nothing.
// Thread-safe when its source is (the stores are).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/physics/params.h"
#include "model/records.h"
#include "util/result.h"
#include "util/timeutil.h"

namespace telvaro::store {
class ConfigStore;
}

namespace telvaro::engine {

// The scenario in force; empty id and name and no parameters when none applies.
struct ResolvedScenario {
  std::string ScenarioID;
  std::string Name;
  engine::Params Params = util::Json::object();  // always an object
};

class Scheduler {
 public:
  using ScenarioRef = std::shared_ptr<const model::Scenario>;              // null: none
  using SlotsRef = std::shared_ptr<const std::vector<model::TimeSlot>>;   // never null
  // Where scenarios and slots come from (slots ordered by begin). A source
  // hands out the same object for as long as the row is unchanged.
  struct Source {
    std::function<Result<ScenarioRef>(const std::string& id)> GetScenario;
    std::function<Result<SlotsRef>(const std::string& scheduleID)> ListTimeSlots;
  };
  // What a device runs under; shared, never changed once made.
  using Resolved = std::shared_ptr<const ResolvedScenario>;
  // The configuration store as a source; `store` must outlive the scheduler.
  static Source FromStore(const store::ConfigStore& store);

  explicit Scheduler(Source src);

  // Errors: "未知设备模式: <mode>" (kInvalid), "schedule_id 为空" (kInvalid),
  // "运行计划无时段" (kNotFound), "工况不存在: <id>" (kNotFound), and a
  // database error of the slot query unchanged. Parameters that are not a
  // JSON object are logged ("工况参数JSON解析失败") and resolve as empty.
  Result<Resolved> Resolve(const model::DeviceInstance& dev, util::Time now) const;

  // The scenario id of the slot covering now's "HH:MM" (begin ≤ now < end,
  // compared as text; "24:00" covers 23:59); the first match in begin order
  // wins, and the last slot is the fall-back for gaps and wrapping slots.
  Result<std::string> ResolveBySchedule(const std::string& scheduleID, util::Time now) const;

 private:
  // A scenario resolved once: the source's object it was made from (kept, so
  // a new object can never be taken for it), the result and, when the
  // parameter text is not a JSON object (nor null), why, for the warning
  // every resolution logs.
  struct Memo {
    ScenarioRef from;
    Resolved resolved;
    std::string error;  // empty when the text decoded cleanly
  };
  // Scenarios kept before the memo starts afresh (deleted ones pile up otherwise).
  static constexpr std::size_t kMemoLimit = 4096;

  // The scenario with its parameter text as an object; anything else
  // decodes as empty, with the reason.
  static std::shared_ptr<const Memo> resolve(ScenarioRef sc);
  std::shared_ptr<const Memo> memo(const ScenarioRef& sc) const;

  Source src_;
  // memoMu_ guards memo_: scenario id -> its resolved form.
  mutable std::shared_mutex memoMu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Memo>> memo_;
};

}  // namespace telvaro::engine

// Scenario resolution: which scenario a device runs under at a simulated
// moment. Mode "manual" uses the device's own scenario; mode "schedule" the
// scenario of the daily schedule's slot that covers the time of day.
//
// Every call reads its source (the configuration store in the application:
// one query in manual mode, two in schedule mode), so edits take effect at
// the next tick. The only thing kept between
// calls is the decoded form of each scenario parameter text, keyed by the text
// itself: a changed text is decoded afresh, an unchanged one is not parsed
// again on every tick of every device. Thread-safe when its source is (the
// stores are).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/engine/load/params.h"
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
  // Where scenarios and slots come from (slots ordered by begin).
  struct Source {
    std::function<Result<std::optional<model::Scenario>>(const std::string& id)> GetScenario;
    std::function<Result<std::vector<model::TimeSlot>>(const std::string& scheduleID)> ListTimeSlots;
  };
  // The configuration store as a source; `store` must outlive the scheduler.
  static Source FromStore(const store::ConfigStore& store);

  explicit Scheduler(Source src);

  // Errors: "未知设备模式: <mode>" (kInvalid), "schedule_id 为空" (kInvalid),
  // "运行计划无时段" (kNotFound), "工况不存在: <id>" (kNotFound), and a
  // database error of the slot query unchanged. Parameters that are not a
  // JSON object are logged ("工况参数JSON解析失败") and resolve as empty.
  Result<ResolvedScenario> Resolve(const model::DeviceInstance& dev, util::Time now) const;

  // The scenario id of the slot covering now's "HH:MM" (begin ≤ now < end,
  // compared as text; "24:00" covers 23:59); the first match in begin order
  // wins, and the last slot is the fall-back for gaps and wrapping slots.
  Result<std::string> ResolveBySchedule(const std::string& scheduleID, util::Time now) const;

 private:
  // A parameter text decoded once: the object it yields and, when the text is
  // not a JSON object (nor null), why, for the warning every resolution logs.
  struct Decoded {
    Params params;
    std::string error;  // empty when the text decoded cleanly
  };
  // Texts kept before the memo starts afresh (edited texts pile up otherwise).
  static constexpr std::size_t kDecodedLimit = 256;

  // The text as an object; anything else decodes as empty, with the reason.
  static Decoded decode(const std::string& text);
  Params decodeParams(const model::Scenario& sc) const;

  Source src_;
  // decodedMu_ guards decoded_: parameter text -> its decoded form.
  mutable std::shared_mutex decodedMu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Decoded>> decoded_;
};

}  // namespace telvaro::engine

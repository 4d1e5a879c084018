// Value alarms of inverters: work-status flips and the active-power limit
// with its hysteresis band (limit .. 1.05 × limit).
#include "engine/instance.h"
#include "util/strings.h"

namespace telvaro::engine {
namespace {

constexpr double kOverLimitFactor = 1.05;

// A code outside the three named ones keeps its number in the text, so the alarm message still
// shows which value arrived.
std::string statusName(double code) {
  if (code == physics::kInverterStatusProducing) return "运行";
  if (code == physics::kInverterStatusFault) return "故障";
  if (code == physics::kInverterStatusIdle) return "待机";
  return "状态" + util::FormatG(code);
}

}  // namespace

// What cur and prev mean depends on the type. For a status flip they are the new and old status,
// for "power_overlimit" prev is the limit, and for "setpoint_watchdog" cur is the rated power and
// prev the limit that lapsed. An unlisted type comes back as "info" with its own name as the
// message.
std::pair<std::string, std::string> describeAlarm(const std::string& type, double cur, double prev) {
  if (type == "status_flip") {
    std::string sev = "info";
    if (cur == physics::kInverterStatusFault) sev = "critical";
    else if (cur == physics::kInverterStatusIdle) sev = "warning";
    return {sev, "状态翻转：" + statusName(prev) + "→" + statusName(cur)};
  }
  if (type == "power_overlimit") return {"warning", util::Sprintf("功率越限：%.0fW(超限功率指令%.0fW)", cur, prev)};
  if (type == "power_recovered") return {"info", util::Sprintf("功率越限恢复：%.0fW", cur)};
  if (type == "setpoint_watchdog")
    return {"warning", util::Sprintf("功率设定看门狗超时：限值%.0fW 恢复为额定功率%.0fW", prev, cur)};
  return {"info", type};
}

event::AlarmEvent Instance::makeAlarm(const std::string& type, const std::string& field, double cur, double prev,
                                      util::Time now) const {
  event::AlarmEvent a;
  a.DeviceID = dev_.UUID;
  a.DeviceName = dev_.Name;
  a.DeviceType = dm_->Type;
  a.Type = type;
  auto [sev, msg] = describeAlarm(type, cur, prev);
  a.Severity = std::move(sev);
  a.Field = field;
  a.CurValue = cur;
  a.PrevValue = prev;
  a.Message = std::move(msg);
  a.Timestamp = now;
  return a;
}

void Instance::evaluateAlarms(const physics::Values& values, util::Time now) {
  if (svc_.alarmBus == nullptr || dm_->Type != "inverter") return;

  // The last published status: only the one field is read from the cache.
  const auto status = values.find("work_status");
  if (status != values.end()) {
    // A flip can be seen only while the cache still holds the earlier status, so this tick's
    // values have to be published after this call. With no cached point there is nothing to
    // compare, and no alarm is raised.
    const auto prev = svc_.cache->GetPoint(dev_.UUID, "work_status");
    // NaN compares unequal to everything, so a non-number counts as a change.
    if (prev && !(status->second == prev->Value))
      svc_.alarmBus->Push(makeAlarm("status_flip", "work_status", status->second, prev->Value, now));
  }

  const double limit = ctrlFloat(overrides_, "active_set", 0);
  // Written as a negation so that NaN ends here too, along with zero and negative limits.
  if (!(limit > 0)) return;
  const auto pit = values.find("active_power");
  const double p = pit == values.end() ? 0 : pit->second;
  if (!overLimit_) {
    // Two different thresholds keep a power hovering near the limit from raising alarms every
    // tick. With a limit of 10000 W the alarm starts above 10500 W and ends at 10000 W or less;
    // anything between leaves the state as it is.
    if (p > kOverLimitFactor * limit) {
      overLimit_ = true;
      svc_.alarmBus->Push(makeAlarm("power_overlimit", "active_power", p, limit, now));
    }
    return;
  }
  if (p <= limit) {
    overLimit_ = false;
    svc_.alarmBus->Push(makeAlarm("power_recovered", "active_power", p, limit, now));
  }
}

void Instance::applyControl(const ControlCmd& cmd) {
  overrides_[cmd.Field] = cmd.Value;
  // Each new active-power limit restarts the countdown, so a controller that keeps resending it
  // never lets the watchdog expire. Other fields leave the timer alone.
  if (cmd.Field == kActiveSetField && dev_.SetpointWatchdog > 0) activeSetAt_ = simNow();
}

// Puts the active-power limit back to rated power once it has gone unrefreshed for
// SetpointWatchdog seconds. With 60 s, a limit set at t = 0 lapses on the first call at t = 60 s
// or later. The start time comes from simNow(), so now must be on the same clock.
void Instance::checkSetpointWatchdog(util::Time now) {
  if (!activeSetAt_ || dev_.SetpointWatchdog <= 0) return;
  if (now - *activeSetAt_ < std::chrono::seconds(dev_.SetpointWatchdog)) return;
  // Disarmed before anything else, so one setpoint expires at most once.
  activeSetAt_.reset();
  auto it = overrides_.find(kActiveSetField);
  if (it == overrides_.end()) return;
  // Copied first, because the entry is overwritten or erased below and the alarm still reports the
  // old limit.
  const double prev = it->second;
  const double rated = static_cast<double>(dm_->RatedPower);
  // Without a rated power in the table the limit is lifted altogether.
  if (rated > 0) {
    it->second = rated;
  } else {
    overrides_.erase(it);
  }
  if (svc_.alarmBus != nullptr) svc_.alarmBus->Push(makeAlarm("setpoint_watchdog", kActiveSetField, rated, prev, now));
}

}  // namespace telvaro::engine

/*
 * Runs one inverter device around the physics of InverterTick. Written controls are kept in
 * overrides_; each Tick first lets the watchdog expire old limits, then merges scenario
 * parameters, sky and overrides into one InverterInput and adds its own fields to the result.
 * EvaluateAlarms compares such a result with the published status and with the written limits. The
 * watchdog, the power alarm and the restore step all take the limit from WrittenLimit, so they
 * agree on what is in force.
 */
#include "engine/kinds/inverter/inverter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/strings.h"

namespace telvaro::engine::kinds {
namespace {

// Raising above this factor but clearing only at the limit itself keeps power that hovers around
// the limit from raising alarms over and over.
constexpr double kOverLimitFactor = 1.05;

std::string statusName(double code) {
  if (code == kInverterStatusProducing) return "运行";
  if (code == kInverterStatusFault) return "故障";
  if (code == kInverterStatusIdle) return "待机";
  return "状态" + util::FormatG(code);
}

// The meaning of prev depends on the type: the former status for a flip, the limit for the power
// alarms, the expired limit for the watchdog.
Alarm makeAlarm(const std::string& type, const std::string& field, double cur, double prev) {
  auto [sev, msg] = describeAlarm(type, cur, prev);
  return Alarm{type, std::move(sev), field, cur, prev, std::move(msg)};
}

class Inverter final : public Kind {
 public:
  const Descriptor& Describe() const override {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const Descriptor d{
        .Name = "inverter",
        .Label = "逆变器",
        .Params =
            {
                {"cloud_factor", "云量系数（无站点时）", "", 0, 1, 1},
                {"cos_phi", "功率因数", "", 0, 1, 0.99},
                {"power_limit", "限功率", "W", 0, 10'000'000, 0},
                {"fault_code", "故障码（大于 0 为故障）", "", 0, 65535, 0},
                {"limit_fail", "限功率失效（1 为不执行限值）", "", 0, 1, 0},
                {"noise", "噪声幅度（比例）", "", 0, 1, 0.03},
                {"smoothing", "平滑系数（每次逼近目标的比例）", "", 0, 1, 0.1},
                {"grid_voltage", "电网线电压", "V", 0, 1000, 380},
                {"qu_nominal", "Q(U) 额定电压", "V", 1, 1000, 380},
                {"qu_deadband", "Q(U) 死区（额定电压的百分比）", "%", 0, 50, 2},
                {"qu_full", "Q(U) 满无功电压偏差（额定电压的百分比）", "%", 0, 50, 8},
                {"qu_qmax", "Q(U) 最大无功（视在功率额定值的百分比）", "%", 0, 100, 44},
            },
        .Counters =
            {
                {"daily_energy", "日发电量", "kWh"},
                {"total_energy", "总发电量", "kWh"},
                {"run_hours", "总并网运行时间", "h"},
                {"last_day", "上次计量日", ""},
            },
        .Figures =
            {
                {"inverter_power", "active_power", "逆变器总功率", "W", "power"},
                {"daily_energy", "daily_energy", "今日发电量", "kWh", "energy"},
            },
        .EnergyFields = {"daily_energy", "total_energy", "daily_feed", "total_feed", "run_hours"},
        .Shown = {{"active_power", "W"}, {"dc_power", "W"}},
        .Settings = {},
        .Scenarios = {},
    };
    return d;
  }
  std::unique_ptr<State> NewState(const model::DeviceModel& dm, const model::DeviceInstance& dev) const override {
    // The device keeps references to dm and dev, not copies, so both must outlive it.
    return std::make_unique<InverterDevice>(dm, dev);
  }
};

}  // namespace

const Kind& InverterKind() {
  static const Inverter k;
  return k;
}

bool ctrlShutdown(const Overrides& ov) {
  const auto it = ov.find("remote_ctrl");
  return it != ov.end() && it->second == 0;
}

std::pair<std::string, std::string> describeAlarm(const std::string& type, double cur, double prev) {
  if (type == "status_flip") {
    std::string sev = "info";
    if (cur == kInverterStatusFault) sev = "critical";
    else if (cur == kInverterStatusIdle) sev = "warning";
    return {sev, "状态翻转：" + statusName(prev) + "→" + statusName(cur)};
  }
  if (type == "power_overlimit") return {"warning", util::Sprintf("功率越限：%.0fW(超限功率指令%.0fW)", cur, prev)};
  if (type == "power_recovered") return {"info", util::Sprintf("功率越限恢复：%.0fW", cur)};
  // The arguments are swapped against the other messages: here cur is the rated power fallen back
  // to and prev the limit that expired.
  if (type == "setpoint_watchdog")
    return {"warning", util::Sprintf("功率设定看门狗超时：限值%.0fW 恢复为额定功率%.0fW", prev, cur)};
  return {"info", type};
}

Values InverterDevice::Tick(const TickInput& in, Host& host) {
  // RestoreOwnCounters is given no time, so it leaves a flag and the first tick supplies the start
  // of the guard period.
  if (armRestored_) {
    // A restored limit is guarded from the first tick of the run on.
    armRestored_ = false;
    activeSetAt_ = in.Now;
  }
  // Must come before the overrides are read below, so that an expired limit no longer shapes this
  // tick.
  CheckSetpointWatchdog(in.Now, host);
  InverterInput x;
  const Sky sky = PvSky(in);
  x.Irradiance = sky.Irradiance;
  x.AmbientTemp = sky.AmbientTemp;
  x.RatedPower = static_cast<double>(dm_.RatedPower);
  x.CosPhi = paramFloat(in.Params, "cos_phi", 0.99);
  x.PowerLimit = ctrlFloat(overrides_, kActiveSetField, paramFloat(in.Params, "power_limit", 0));
  x.FaultCode = paramFloat(in.Params, "fault_code", 0);
  x.Shutdown = ctrlShutdown(overrides_);
  x.LimitFail = paramFloat(in.Params, "limit_fail", 0) > 0;
  x.Noise = paramFloat(in.Params, "noise", 0.03);
  x.Smoothing = in.Smoothing;
  x.GridVoltage = paramFloat(in.Params, "grid_voltage", 380);
  // Written controls only: without any the inverter runs as it always has.
  // One pass over the few written (a lookup per control costs more).
  for (const auto& [field, value] : overrides_) {
    if (field == kActiveSetPctField) {
      // InverterTick takes a negative percentage as no limit, so a written -5 is raised to 0 and
      // holds the output at 0, as WrittenLimit also counts it.
      x.PowerLimitPct = std::max(value, 0.0);
    } else if (field == "ramp_rate") {
      x.RampRate = value;
    } else if (field == "q_mode") {
      // An unknown mode is ignored and x.QMode keeps its default; the comparison also means that
      // only known values reach the cast to int.
      if (value == kQModeFixedPf || value == kQModeFixedQ || value == kQModeQU) x.QMode = static_cast<int>(value);
    } else if (field == "pf_set") {
      x.PfSet = value;
    } else if (field == "reactive_set") {
      x.QSet = value;
    }
  }
  // The curve is looked up only in the mode that uses it, with the defaults of x.Qu standing in
  // for absent parameters.
  if (x.QMode == kQModeQU) {
    x.Qu.Nominal = paramFloat(in.Params, "qu_nominal", x.Qu.Nominal);
    x.Qu.Deadband = paramFloat(in.Params, "qu_deadband", x.Qu.Deadband);
    x.Qu.Full = paramFloat(in.Params, "qu_full", x.Qu.Full);
    x.Qu.Qmax = paramFloat(in.Params, "qu_qmax", x.Qu.Qmax);
  }
  InverterReport report;
  Values v = InverterTick(st_, x, in.Now, in.Rng, &report);
  v.Append("available_power", report.Available);
  v.Append("limit_status", report.LimitStatus);
  // No percentage limit in force reads 100 %; a written one reads back as
  // written (the engine publishes written set-points).
  v.Append(kActiveSetPctField, 100);
  return v;
}

void InverterDevice::EvaluateAlarms(const Values& values, util::Time now, Host& host) {
  if (!host.AlarmsOn()) return;

  // The last published status: only the one field is read.
  const auto status = values.find("work_status");
  if (status != values.end()) {
    // With nothing published yet there is no previous status, so the first evaluation raises no
    // flip.
    const auto prev = host.Published("work_status");
    // NaN compares unequal to everything, so a non-number counts as a change.
    if (prev && !(status->second == *prev)) host.Raise(makeAlarm("status_flip", "work_status", status->second, *prev), now);
  }

  // Only written limits count here; the scenario's power_limit can hold the output down without
  // taking part in this alarm.
  const double limit = WrittenLimit();
  // Infinity means no limit is written, and 0 comes from a percentage of 0. Either way overLimit_
  // is left as it is.
  if (!(limit > 0) || std::isinf(limit)) return;
  const auto pit = values.find("active_power");
  const double p = pit == values.end() ? 0 : pit->second;
  // One alarm per excursion: with a limit of 50000 W it is raised above 52500 W and recovery is
  // reported at 50000 W or less. At 51000 W nothing changes in either state.
  if (!overLimit_) {
    if (p > kOverLimitFactor * limit) {
      overLimit_ = true;
      host.Raise(makeAlarm("power_overlimit", "active_power", p, limit), now);
    }
    return;
  }
  if (p <= limit) {
    overLimit_ = false;
    host.Raise(makeAlarm("power_recovered", "active_power", p, limit), now);
  }
}

void InverterDevice::ApplyControl(const std::string& field, double value, util::Time now) {
  overrides_[field] = value;
  // Either limit restarts the same timer, so refreshing one keeps the other alive too. Without a
  // configured watchdog the time stays unset and nothing is guarded.
  if ((field == kActiveSetField || field == kActiveSetPctField) && dev_.SetpointWatchdog > 0) activeSetAt_ = now;
}

double InverterDevice::WrittenLimit() const {
  const double rated = static_cast<double>(dm_.RatedPower);
  double limit = std::numeric_limits<double>::infinity();
  // A value of 0 means no limit here, whereas a percentage of 0 is a real limit of 0 W. With 60000
  // W and 50 % written on a 100000 W rating, the result is 50000 W.
  if (const double w = ctrlFloat(overrides_, kActiveSetField, 0); w > 0) limit = w;
  if (const auto it = overrides_.find(kActiveSetPctField); it != overrides_.end())
    limit = std::min(limit, std::max(it->second, 0.0) / 100 * rated);
  return limit;
}

void InverterDevice::CheckSetpointWatchdog(util::Time now, Host& host) {
  if (!activeSetAt_ || dev_.SetpointWatchdog <= 0) return;
  // Expiry includes the exact moment: with 60 seconds configured, a tick 60 seconds after the last
  // write already fires.
  if (now - *activeSetAt_ < std::chrono::seconds(dev_.SetpointWatchdog)) return;
  // Cleared before anything else so that the watchdog fires once and stays quiet until the next
  // write of a limit.
  activeSetAt_.reset();
  const auto w = overrides_.find(kActiveSetField);
  const auto pct = overrides_.find(kActiveSetPctField);
  if (w == overrides_.end() && pct == overrides_.end()) return;
  // Taken before the overrides are overwritten. A lone active_set is reported as written, because
  // WrittenLimit would turn a written 0 into infinity.
  const double prev = w != overrides_.end() && pct == overrides_.end() ? w->second : WrittenLimit();
  const double rated = static_cast<double>(dm_.RatedPower);
  // The limits fall back to the rating, which is what they then read back;
  // without a rated power in the table they are lifted altogether.
  if (rated > 0) {
    if (w != overrides_.end()) w->second = rated;
    if (pct != overrides_.end()) pct->second = 100;
  } else {
    overrides_.erase(kActiveSetField);
    overrides_.erase(kActiveSetPctField);
  }
  // Switching alarms off silences only the message; the limits have already fallen back by now.
  if (host.AlarmsOn()) host.Raise(makeAlarm("setpoint_watchdog", kActiveSetField, rated, prev), now);
}

void InverterDevice::SaveOwnCounters(model::DeviceCounter& out) const {
  out.Set("daily_energy", st_.DailyEnergy);
  out.Set("total_energy", st_.TotalEnergy);
  out.Set("run_hours", st_.RunHours);
  // Saving the day lets the first tick after a restart on another day still clear the daily
  // energy.
  out.Set("last_day", static_cast<double>(st_.LastDay));
}

void InverterDevice::RestoreOwnCounters(const model::DeviceCounter& in) {
  // A restored active-power limit below the rating (the watchdog's own
  // fallback is the rating) is guarded again once the run ticks.
  armRestored_ = dev_.SetpointWatchdog > 0 && WrittenLimit() < static_cast<double>(dm_.RatedPower);
  st_.DailyEnergy = in.Get("daily_energy");
  st_.TotalEnergy = in.Get("total_energy");
  st_.RunHours = in.Get("run_hours");
  st_.LastDay = static_cast<int64_t>(in.Get("last_day"));
}

}  // namespace telvaro::engine::kinds

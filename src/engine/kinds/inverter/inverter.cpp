#include "engine/kinds/inverter/inverter.h"

#include "util/strings.h"

namespace telvaro::engine::kinds {
namespace {

constexpr double kOverLimitFactor = 1.05;

std::string statusName(double code) {
  if (code == kInverterStatusProducing) return "运行";
  if (code == kInverterStatusFault) return "故障";
  if (code == kInverterStatusIdle) return "待机";
  return "状态" + util::FormatG(code);
}

Alarm makeAlarm(const std::string& type, const std::string& field, double cur, double prev) {
  auto [sev, msg] = describeAlarm(type, cur, prev);
  return Alarm{type, std::move(sev), field, cur, prev, std::move(msg)};
}

class Inverter final : public Kind {
 public:
  const Descriptor& Describe() const override {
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
  if (type == "setpoint_watchdog")
    return {"warning", util::Sprintf("功率设定看门狗超时：限值%.0fW 恢复为额定功率%.0fW", prev, cur)};
  return {"info", type};
}

Values InverterDevice::Tick(const TickInput& in, Host& host) {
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
  return InverterTick(st_, x, in.Now, in.Rng);
}

void InverterDevice::EvaluateAlarms(const Values& values, util::Time now, Host& host) {
  if (!host.AlarmsOn()) return;

  // The last published status: only the one field is read.
  const auto status = values.find("work_status");
  if (status != values.end()) {
    const auto prev = host.Published("work_status");
    // NaN compares unequal to everything, so a non-number counts as a change.
    if (prev && !(status->second == *prev)) host.Raise(makeAlarm("status_flip", "work_status", status->second, *prev), now);
  }

  const double limit = ctrlFloat(overrides_, kActiveSetField, 0);
  if (!(limit > 0)) return;
  const auto pit = values.find("active_power");
  const double p = pit == values.end() ? 0 : pit->second;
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
  if (field == kActiveSetField && dev_.SetpointWatchdog > 0) activeSetAt_ = now;
}

void InverterDevice::CheckSetpointWatchdog(util::Time now, Host& host) {
  if (!activeSetAt_ || dev_.SetpointWatchdog <= 0) return;
  if (now - *activeSetAt_ < std::chrono::seconds(dev_.SetpointWatchdog)) return;
  activeSetAt_.reset();
  auto it = overrides_.find(kActiveSetField);
  if (it == overrides_.end()) return;
  const double prev = it->second;
  const double rated = static_cast<double>(dm_.RatedPower);
  // Without a rated power in the table the limit is lifted altogether.
  if (rated > 0) {
    it->second = rated;
  } else {
    overrides_.erase(it);
  }
  if (host.AlarmsOn()) host.Raise(makeAlarm("setpoint_watchdog", kActiveSetField, rated, prev), now);
}

void InverterDevice::SaveCounters(model::DeviceCounter& out) const {
  out.Set("daily_energy", st_.DailyEnergy);
  out.Set("total_energy", st_.TotalEnergy);
  out.Set("run_hours", st_.RunHours);
  out.Set("last_day", static_cast<double>(st_.LastDay));
}

void InverterDevice::RestoreCounters(const model::DeviceCounter& in) {
  st_.DailyEnergy = in.Get("daily_energy");
  st_.TotalEnergy = in.Get("total_energy");
  st_.RunHours = in.Get("run_hours");
  st_.LastDay = static_cast<int64_t>(in.Get("last_day"));
}

}  // namespace telvaro::engine::kinds

/*
 * Simulates a PV combiner box and watches its strings for low current. The static Combiner
 * describes the kind and makes one CombinerDevice per running box. Tick turns parameters and
 * control writes into a CombinerInput for CombinerTick, and keeps the irradiance and the alarm
 * limits in members. EvaluateAlarms reads those members, so it has to follow the Tick whose values
 * it is given. The bus energy lives in the model state, and the counter methods carry it across
 * runs.
 */
#include "engine/kinds/combiner/combiner.h"

#include <cmath>

#include "util/strings.h"

namespace telvaro::engine::kinds {
namespace {

constexpr double kDefaultLowRatio = 0.5;
constexpr double kDefaultDaylight = 200;  // W/m²

class Combiner final : public Kind {
 public:
  const Descriptor& Describe() const override {
    // Built once, on the first call. Defaults such as 9.5 A and 620 V are written again as
    // fallbacks in Tick, so change both together.
    static const Descriptor d{
        .Name = "combiner",
        .Label = "汇流箱",
        .Params =
            {
                {"string_current", "组串最大功率点电流（标准条件）", "A", 0, 20, 9.5},
                {"string_voltage", "组串最大功率点电压（标准条件）", "V", 0, 1500, 620},
                {"spread", "组串间电流离散度（比例）", "", 0, 0.2, 0.02},
                {"noise", "测量噪声幅度（比例）", "", 0, 1, 0.01},
                {"fault_string", "故障组串号（0 为无）", "", 0, kMaxCombinerStrings, 0},
                {"fault_ratio", "故障组串电流比例（0 为开路）", "", 0, 1, 0},
                {"low_ratio", "组串电流偏低告警比例（相对平均值）", "", 0, 1, kDefaultLowRatio},
                {"daylight_irradiance", "告警启用辐照度", "W/m²", 0, 1500, kDefaultDaylight},
                {"spd_fault", "防雷器故障（1 为故障）", "", 0, 1, 0},
                {"breaker_open", "断路器分闸（1 为分闸）", "", 0, 1, 0},
                {"cloud_factor", "云量系数（无站点时）", "", 0, 1, 1},
            },
        .Counters = {{"bus_energy", "累计直流电量", "kWh"}},
        .Figures = {{"combiner_power", "bus_power", "汇流箱直流总功率", "W", "power"}},
        .EnergyFields = {"bus_energy"},
        .Shown = {{"bus_power", "W"}, {"bus_current", "A"}},
        .Settings = {},
        .Scenarios =
            {
                {"combiner_normal", "正常运行", R"({"noise":0.01,"spread":0.02})"},
                {"combiner_string_open", "单串开路", R"({"fault_ratio":0,"fault_string":3,"noise":0.01,"spread":0.02})"},
                {"combiner_string_degraded", "单串衰减",
                 R"({"fault_ratio":0.4,"fault_string":5,"noise":0.01,"spread":0.02})"},
            },
    };
    return d;
  }
  std::unique_ptr<State> NewState(const model::DeviceModel& dm, const model::DeviceInstance&) const override {
    return std::make_unique<CombinerDevice>(dm);
  }
};

}  // namespace

const Kind& CombinerKind() {
  static const Combiner k;
  return k;
}

int CombinerStrings(const model::DeviceModel& dm) {
  // The limit is tested first because StringCurrentField throws beyond kMaxCombinerStrings. Points
  // str1_i, str2_i and str4_i count as 2: the search stops at the gap.
  int n = 0;
  while (n < kMaxCombinerStrings && dm.FindPoint(StringCurrentField(n + 1)) != nullptr) ++n;
  return n;
}

// low_ is sized from strings_, which works because the class declares strings_ first.
CombinerDevice::CombinerDevice(const model::DeviceModel& dm)
    : strings_(CombinerStrings(dm)), low_(static_cast<std::size_t>(strings_), false) {}

Values CombinerDevice::Tick(const TickInput& in, Host&) {
  CombinerInput x;
  x.Strings = strings_;
  const Sky sky = PvSky(in);
  x.Irradiance = sky.Irradiance;
  x.AmbientTemp = sky.AmbientTemp;
  x.StringCurrent = paramFloat(in.Params, "string_current", 9.5);
  x.StringVoltage = paramFloat(in.Params, "string_voltage", 620);
  x.Spread = paramFloat(in.Params, "spread", 0.02);
  x.Noise = paramFloat(in.Params, "noise", 0.01);
  // Of these inputs only the two fault values yield to a control write. The number is rounded, so
  // 2.6 selects string 3.
  x.FaultString = static_cast<int>(std::lround(ctrlFloat(overrides_, "fault_string", paramFloat(in.Params, "fault_string", 0))));
  x.FaultRatio = ctrlFloat(overrides_, "fault_ratio", paramFloat(in.Params, "fault_ratio", 0));
  x.SpdFault = paramFloat(in.Params, "spd_fault", 0) > 0;
  x.BreakerOpen = paramFloat(in.Params, "breaker_open", 0) > 0;
  irradiance_ = x.Irradiance;
  lowRatio_ = paramFloat(in.Params, "low_ratio", kDefaultLowRatio);
  daylight_ = paramFloat(in.Params, "daylight_irradiance", kDefaultDaylight);
  return CombinerTick(st_, x, in.Now, in.Rng);
}

void CombinerDevice::EvaluateAlarms(const Values& values, util::Time now, Host& host) {
  // Only in daylight: at night every string is near 0 and the comparison
  // means nothing; a low string stays reported until daylight shows it back.
  if (!host.AlarmsOn() || strings_ == 0 || !(irradiance_ >= daylight_)) return;
  std::vector<double> current(static_cast<std::size_t>(strings_), 0);
  double sum = 0;
  for (int k = 1; k <= strings_; ++k) {
    // At its place in the tick's values; looked up by name otherwise.
    const std::size_t at = StringCurrentIndex(k);
    const std::string& field = StringCurrentField(k);
    double v = 0;
    // The name is checked as well as the position, so a changed layout falls back to the search. A
    // string found neither way enters the average as 0.
    if (at < values.size() && (values.begin() + static_cast<std::ptrdiff_t>(at))->first == field) {
      v = (values.begin() + static_cast<std::ptrdiff_t>(at))->second;
    } else if (const auto it = values.find(field); it != values.end()) {
      v = it->second;
    }
    current[static_cast<std::size_t>(k - 1)] = v;
    sum += v;
  }
  const double average = sum / strings_;
  if (!(average > 0)) return;  // nothing flows (breaker open): no string is lower than the others
  for (int k = 1; k <= strings_; ++k) {
    const std::size_t i = static_cast<std::size_t>(k - 1);
    // The average includes the low string itself. Seven strings at 9 A and one at 4 A average
    // 8.375 A, so at ratio 0.5 the limit is 4.1875 A and the 4 A string is low.
    const bool low = current[i] < lowRatio_ * average;
    // Only a change of state raises an alarm, so a string that stays low is not reported again on
    // each tick.
    if (low == low_[i]) continue;
    low_[i] = low;
    Alarm a;
    a.Field = StringCurrentField(k);
    a.Cur = current[i];
    // Prev carries the average the string was compared with, not an earlier reading.
    a.Prev = average;
    if (low) {
      a.Type = "string_low";
      a.Severity = "warning";
      a.Message = util::Sprintf("组串电流偏低：第%d路 %.2fA（平均 %.2fA）", k, current[i], average);
    } else {
      a.Type = "string_recovered";
      a.Severity = "info";
      a.Message = util::Sprintf("组串电流恢复：第%d路 %.2fA（平均 %.2fA）", k, current[i], average);
    }
    host.Raise(std::move(a), now);
  }
}

// The string offsets are not saved, so a new state draws them again.
void CombinerDevice::SaveOwnCounters(model::DeviceCounter& out) const { out.Set("bus_energy", st_.BusEnergy); }

void CombinerDevice::RestoreOwnCounters(const model::DeviceCounter& in) { st_.BusEnergy = in.Get("bus_energy"); }

}  // namespace telvaro::engine::kinds

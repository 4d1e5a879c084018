/*
 * Runs a simulated battery as a device kind, wrapping the battery model with parameters, pairing,
 * alarms and stored counters. Each tick collects the scenario's parameters and the DC power into a
 * BmsInput, steps the model, and passes the resulting limits to the paired converter over the
 * shared wire. The tick also leaves the watched readings in watched_, which alarm evaluation
 * compares with the levels last reported, so it belongs after the tick. Stored counters have to be
 * restored before the first tick, which otherwise takes the scenario's starting charge and health.
 */
#include "engine/kinds/bms/bms.h"

#include <cmath>
#include <limits>

#include "engine/kinds/pcs/storage_wire.h"
#include "util/strings.h"

namespace telvaro::engine::kinds {
namespace {

// Stands for "no value", both on the wire and for a counter missing from the store.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Chinese name and unit of each condition (BmsCondition order).
constexpr const char* kNames[kBmsConditions] = {"SOC过低", "SOC过高", "单体过压", "单体欠压", "电池过温", "绝缘电阻过低"};
constexpr const char* kUnits[kBmsConditions] = {"%", "%", "V", "V", "°C", "kΩ"};

// Holds no data itself; everything that belongs to one battery lives in the BmsDevice made by
// NewState, so a single shared instance is enough.
class Bms final : public Kind {
 public:
  // Parameter names must match the strings read in BmsDevice::Tick, which also repeats the
  // defaults given here as its fallbacks; change both together. Smoothing is the exception and
  // arrives through TickInput.
  const Descriptor& Describe() const override {
    static const Descriptor d{
        .Name = "bms",
        .Label = "电池管理系统",
        .Params =
            {
                {"initial_soc", "初始SOC（无保存值时）", "%", 0, 100, 50},
                {"initial_soh", "初始SOH（无保存值时）", "%", 0, 100, 100},
                {"dc_power", "直流功率（未配对变流器时，放电为正，充电为负）", "kW", -100'000, 100'000, 0},
                {"cabin_temp", "电池舱温度", "°C", -40, 80, 25},
                {"soc_min", "SOC下限（放电截止）", "%", 0, 100, 5},
                {"soc_max", "SOC上限（充电截止）", "%", 0, 100, 100},
                {"taper", "限功率过渡区（SOC）", "%", 0, 50, 5},
                {"cell_spread", "单体电压离散（中段）", "V", 0, 0.5, 0.015},
                {"insulation", "绝缘电阻", "kΩ", 0, 100'000, 5000},
                {"fade", "容量衰减（每等效全循环）", "%", 0, 1, 0.005},
                {"noise", "噪声幅度（比例）", "", 0, 1, 0.005},
                {"smoothing", "温度平滑系数（每次逼近目标的比例）", "", 0, 1, 0.1},
            },
        .Counters = {{"soc", "荷电状态SOC", "%"}, {"soh", "健康状态SOH", "%"}},
        .Figures =
            {
                {"storage_soc", "soc", "储能平均SOC", "%", "average"},
                {"storage_energy", "available_energy", "储能可用电量", "kWh", "energy"},
            },
        .EnergyFields = {},
        .Shown = {{"soc", "%"}, {"dc_power", "kW"}, {"allow_charge_p", "kW"}, {"allow_discharge_p", "kW"}},
        .Settings = {{"pcs", "配对储能变流器", "device", {}, "pcs", true}},
        .Scenarios =
            {
                {"bms_normal", "电池正常", R"({"noise":0.005})"},
                {"bms_cold", "低温（限功率）", R"({"cabin_temp":3,"noise":0.005})"},
                {"bms_hot", "高温（过温告警）", R"({"cabin_temp":50,"noise":0.005})"},
                {"bms_insulation_low", "绝缘降低", R"({"insulation":300,"noise":0.005})"},
            },
        .Schedules = {},
        .Gauges = {{"soc", "SOC", "%", 0, 100}, {"soh", "SOH", "%", 0, 100}},
        .SignNote = "直流功率与电池簇电流：放电为正，充电为负",
    };
    return d;
  }
  // The device keeps references to dm and dev, not copies, so both must outlive the returned
  // state.
  std::unique_ptr<State> NewState(const model::DeviceModel& dm, const model::DeviceInstance& dev) const override {
    return std::make_unique<BmsDevice>(dm, dev);
  }
};

}  // namespace

const Kind& BmsKind() {
  static const Bms k;
  return k;
}

// The converter may hold the same wire after this battery stops. Blanking the four slots that Tick
// writes keeps it from working with the last limits of a battery that is gone. The DC power slot
// is left alone, since the converter fills it.
BmsDevice::~BmsDevice() {
  if (!wire_) return;
  for (std::size_t i : {storage_wire::kAllowCharge, storage_wire::kAllowDischarge, storage_wire::kDcVoltage,
                        storage_wire::kSoc})
    wire_->Put(i, kNaN);
}

Values BmsDevice::Tick(const TickInput& in, Host& host) {
  // Done once, on the first tick: the pairing is not looked up again later, and the scenario's
  // starting values apply only if nothing was restored.
  if (!linked_) {
    linked_ = true;
    if (const std::string& pcs = dev_.Setting("pcs"); !pcs.empty()) wire_ = host.Pair(pcs);
    if (!restored_) {
      st_.Soc = std::clamp(paramFloat(in.Params, "initial_soc", 50), 0.0, 100.0);
      st_.Soh = std::clamp(paramFloat(in.Params, "initial_soh", 100), 0.0, 100.0);
    }
  }
  BmsInput x;
  // The model works in kWh and kW, so the device table's figures are divided by 1000: a rated
  // power of 100000 becomes 100 kW.
  x.RatedEnergy = static_cast<double>(dm_.RatedEnergy) / 1000;
  x.MaxPower = static_cast<double>(dm_.RatedPower) / 1000;
  if (wire_) {
    const double p = wire_->Get(storage_wire::kDcPower);
    // NaN must not reach the model: it would pass through the clamps into the SOC and SOH and stay
    // there for every later tick.
    x.DcPower = std::isnan(p) ? 0 : p;
  } else {
    x.DcPower = paramFloat(in.Params, "dc_power", 0);
  }
  x.CabinTemp = paramFloat(in.Params, "cabin_temp", 25);
  x.SocMin = paramFloat(in.Params, "soc_min", 5);
  x.SocMax = paramFloat(in.Params, "soc_max", 100);
  x.Taper = paramFloat(in.Params, "taper", 5);
  x.CellSpread = paramFloat(in.Params, "cell_spread", 0.015);
  x.Insulation = paramFloat(in.Params, "insulation", 5000);
  x.Fade = paramFloat(in.Params, "fade", 0.005);
  x.Noise = paramFloat(in.Params, "noise", 0.005);
  x.Smoothing = in.Smoothing;
  Values v = BmsTick(st_, x, in.Now, in.Rng);
  // Fetches by position, so a value inserted earlier in BmsTick's list would silently shift what
  // is watched and sent. SOC is taken twice because the low and high conditions both watch it.
  const auto at = [&v](std::size_t i) { return (v.begin() + static_cast<std::ptrdiff_t>(i))->second; };
  // BmsTick's order: soc 0, rack_voltage 4, cell_v_max 7, cell_v_min 9,
  // cell_t_max 12, insulation 17, allow_charge_p 18, allow_discharge_p 19.
  watched_ = {at(0), at(0), at(7), at(9), at(12), at(17)};
  if (wire_) {
    wire_->Put(storage_wire::kAllowCharge, at(18));
    wire_->Put(storage_wire::kAllowDischarge, at(19));
    wire_->Put(storage_wire::kDcVoltage, at(4));
    wire_->Put(storage_wire::kSoc, st_.Soc);
  }
  v.Append("rated_energy", x.RatedEnergy);
  v.Append("paired", wire_ ? 1 : 0);
  return v;
}

void BmsDevice::EvaluateAlarms(const Values&, util::Time now, Host& host) {
  // Leaves before reported_ is touched, so a level that changes while alarms are off is still
  // raised once they are on again.
  if (!host.AlarmsOn()) return;
  for (std::size_t i = 0; i < kBmsConditions; ++i) {
    const int level = BmsLevel(static_cast<BmsCondition>(i), watched_[i]);
    // Only changes are reported, in either direction: falling from level 2 to 1 sends a "warning"
    // of the same type, not a recovery.
    if (level == reported_[i]) continue;
    reported_[i] = level;
    Alarm a;
    // The first test covers both SOC conditions and relies on them coming first in BmsCondition.
    a.Field = i <= kSocHigh ? "soc" : i == kCellOverVoltage ? "cell_v_max" : i == kCellUnderVoltage ? "cell_v_min"
              : i == kOverTemperature                      ? "cell_t_max"
                                                           : "insulation";
    a.Cur = watched_[i];
    const BmsThreshold& t = kBmsThresholds[i];
    // Prev carries the threshold concerned, not an earlier reading. An SOC of 4.8 % gives level 2
    // with Prev 5; back at 12 % the recovery carries Prev 10.
    a.Prev = level == 2 ? t.Protect : t.Alarm;
    // Cell voltages get three decimals because their thresholds lie only hundredths of a volt
    // apart.
    const std::string value = util::Sprintf(i == kCellOverVoltage || i == kCellUnderVoltage ? "%.3f" : "%.1f",
                                            watched_[i]) + kUnits[i];
    if (level == 0) {
      a.Type = std::string(kBmsAlarmTypes[i]) + "_recovered";
      a.Severity = "info";
      a.Message = std::string(kNames[i]) + "恢复：" + value;
    } else {
      a.Type = kBmsAlarmTypes[i];
      a.Severity = level == 2 ? "critical" : "warning";
      a.Message = std::string(kNames[i]) + (level == 2 ? "保护：" : "告警：") + value;
    }
    host.Raise(std::move(a), now);
  }
}

void BmsDevice::SaveOwnCounters(model::DeviceCounter& out) const {
  out.Set("soc", st_.Soc);
  out.Set("soh", st_.Soh);
}

void BmsDevice::RestoreOwnCounters(const model::DeviceCounter& in) {
  const double soc = in.Get("soc", kNaN), soh = in.Get("soh", kNaN);
  // Both or neither: if one counter is missing, the first tick takes both from the scenario.
  if (std::isnan(soc) || std::isnan(soh)) return;
  st_.Soc = std::clamp(soc, 0.0, 100.0);
  st_.Soh = std::clamp(soh, 0.0, 100.0);
  restored_ = true;
}

}  // namespace telvaro::engine::kinds

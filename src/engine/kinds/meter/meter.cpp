/*
 * Runs one meter per device, choosing on each tick between two sources for its measurement. A
 * grid-point meter takes the exchange of its station from StationPower and passes it to PoiTick;
 * otherwise a current, given by the scenario or derived from a load profile, goes to MeterTick.
 * Both paths work on the same MeterState, so the energy registers carry on whichever path a tick
 * takes. Those registers are restored before the first tick and saved under the keys the
 * descriptor lists.
 */
#include "engine/kinds/meter/meter.h"

#include "engine/kinds/meter/load.h"
#include "engine/kinds/station_power.h"

namespace telvaro::engine::kinds {
namespace {

class Meter final : public Kind {
 public:
  const Descriptor& Describe() const override {
    // The defaults here describe the parameters to the console; the values used when a scenario
    // omits one are the paramFloat fallbacks in Tick and load.cpp. Change both together, or the
    // console shows a default the model does not use.
    static const Descriptor d{
        .Name = "meter",
        .Label = "电表",
        .Params =
            {
                {"voltage", "相电压", "V", 0, 1000, 220},
                {"current", "相电流（通用负载）", "A", 0, 10000, 0},
                {"pf", "功率因数（负为容性）", "", -1, 1, 0.95},
                {"unbalance", "三相不平衡度", "", 0, 1, 0.05},
                {"noise", "噪声幅度（比例）", "", 0, 1, 0.03},
                {"smoothing", "平滑系数（每次逼近目标的比例）", "", 0, 1, 0.1},
                {"capacity", "负载容量（0 为负载类型的默认值）", "W", 0, 10'000'000, 0},
                {"plug_hour", "插枪时刻（充电桩）", "h", 0, 24, 8},
                {"unplug_hour", "拔枪时刻（充电桩）", "h", 0, 24, 17},
                {"setpoint", "空调设定温度", "°C", -20, 50, 26},
                {"deadband", "温控死区", "°C", 0, 20, 2},
                {"on_hour", "开灯时刻（照明）", "h", 0, 24, 18},
                {"off_hour", "关灯时刻（照明）", "h", 0, 24, 8},
                {"short_circuit", "电网短路容量（并网点电压随送出功率升高，0 为无穷大电网）", "kVA", 0, 100'000'000, 0},
                {"xr_ratio", "电网阻抗 X/R 比（并网点）", "", 0, 100, 5},
            },
        .Counters =
            {
                {"ep_positive", "正向有功电能", "kWh"},
                {"ep_negative", "反向有功电能", "kWh"},
                {"eq_positive", "正向无功电能", "kvarh"},
                {"eq_negative", "反向无功电能", "kvarh"},
            },
        .Figures = {{"meter_power", "p", "电表总功率", "kW", "power"}},
        .EnergyFields = {"ep_total", "ep_positive", "ep_negative", "eq_positive", "eq_negative"},
        .Shown = {{"p", "kW"}, {"q", "kvar"}},
        .Settings = {{"load_type",
                      "负载类型",
                      "select",
                      {{"", "通用（按工况电流）"},
                       {"charging", "充电桩"},
                       {"hvac", "空调"},
                       {"lighting", "照明"},
                       {"kitchen", "厨房"},
                       {"office", "办公"}},
                      "",
                      false},
                     {kGridPointSetting,
                      "并网点",
                      "select",
                      {{"", "否（负荷电表）"},
                       {kGridPointOn, "是（计量本场站的发电、储能与负荷之和，送出为正）"},
                       {kGridPointPassThrough, "否（箱变/集电线路计量，不计入负荷）"}},
                      "",
                      true}},
        .Scenarios = {},
    };
    return d;
  }
  std::unique_ptr<State> NewState(const model::DeviceModel&, const model::DeviceInstance& dev) const override {
    return std::make_unique<MeterDevice>(dev);
  }
};

}  // namespace

MeterDevice::MeterDevice(const model::DeviceInstance& dev) : dev_(dev) {
  // Decided once, at construction: for any other meter station_ stays null and Tick goes straight
  // to the load path.
  if (IsGridPoint(dev.Settings)) station_ = std::make_unique<StationPower>(dev.UUID);
}

MeterDevice::~MeterDevice() = default;

const Kind& MeterKind() {
  static const Meter k;
  return k;
}

Values MeterDevice::Tick(const TickInput& in, Host& host) {
  const double voltage = paramFloat(in.Params, "voltage", 220);
  // Update must come before Totals is read. When it returns false, a grid-point meter falls
  // through and measures its own load.
  if (station_ && station_->Update(host)) {
    PoiInput x;
    x.P = station_->Totals().ExportP();
    x.Q = station_->Totals().ExportQ();
    x.Voltage = voltage;
    x.Unbalance = paramFloat(in.Params, "unbalance", 0.05);
    x.Noise = paramFloat(in.Params, "noise", 0.03);
    x.ShortCircuit = paramFloat(in.Params, "short_circuit", 0);
    x.XR = paramFloat(in.Params, "xr_ratio", 5);
    return PoiTick(st_, x, in.Now, in.Rng);
  }
  const double pf = paramFloat(in.Params, "pf", 0.95);
  double current = 0;
  // Only these two types use the "current" parameter. An unknown word goes to TargetPower, which
  // returns its capacity as a constant load.
  if (dev_.LoadType.empty() || dev_.LoadType == "general") {
    current = paramFloat(in.Params, "current", 0);
  } else {
    // A capacity of 0 in the scenario also ends at the type's default, because TargetPower
    // replaces it.
    const double capacity = paramFloat(in.Params, "capacity", load::DefaultCapacity(dev_.LoadType));
    const double ambient = in.Env != nullptr ? in.Env->Temp : 25;
    const double target = load::TargetPower(dev_.LoadType, capacity, in.Params, in.Now, ambient);
    // Inverts P = 3 · U · I · pf for a balanced load: 60000 W at 220 V and 0.95 gives about 95.7
    // A. The test keeps a zero voltage or power factor out of the divisor.
    current = (voltage > 0 && pf > 0) ? target / (3 * voltage * pf) : 0;
  }
  MeterInput x;
  x.Voltage = voltage;
  x.Current = current;
  x.PF = pf;
  x.Unbalance = paramFloat(in.Params, "unbalance", 0.05);
  x.Noise = paramFloat(in.Params, "noise", 0.03);
  x.Smoothing = in.Smoothing;
  return MeterTick(st_, x, in.Now, in.Rng);
}

// ep_total is not stored, since each tick derives it from the two active registers. The smoothed
// currents and power factor are not stored either.
void MeterDevice::SaveOwnCounters(model::DeviceCounter& out) const {
  out.Set("ep_positive", st_.EpPositive);
  out.Set("ep_negative", st_.EpNegative);
  out.Set("eq_positive", st_.EqPositive);
  out.Set("eq_negative", st_.EqNegative);
}

// The keys must match those written by SaveOwnCounters, or a register loses its stored reading.
void MeterDevice::RestoreOwnCounters(const model::DeviceCounter& in) {
  st_.EpPositive = in.Get("ep_positive");
  st_.EpNegative = in.Get("ep_negative");
  st_.EqPositive = in.Get("eq_positive");
  st_.EqNegative = in.Get("eq_negative");
}

}  // namespace telvaro::engine::kinds

/*
 * Describes the converter kind to the rest of the engine and runs one converter per device. Each
 * tick gathers the inputs of PcsTick from three sources, the scenario's parameters, the written
 * controls in overrides_ and the battery's figures on the wire, then puts the resulting DC power
 * back on that wire. The links to the battery and the load meter are resolved once, at the first
 * tick. The energies in st_ pass through SaveOwnCounters and RestoreOwnCounters, so restored
 * values have to be in place before ticking goes on.
 */
#include "engine/kinds/pcs/pcs.h"

#include <cmath>
#include <limits>

#include "engine/kinds/pcs/storage_wire.h"

namespace telvaro::engine::kinds {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Files of the previous version kept a converter's written controls among
// its own counters: "ctl_" + field, with the mask "ctl_written" (bit i for
// field i below). They are still read; the controls are now kept as every
// device keeps them (State::SaveCounters).
constexpr const char* kLegacyControls[] = {"p_set", "q_set", "ramp_rate", "remote", "on_off"};

class Pcs final : public Kind {
 public:
  const Descriptor& Describe() const override {
    // Built once, on the first call. Several names here are tied to code elsewhere: Counters to
    // the keys in SaveOwnCounters, Figures and Shown to the values PcsTick appends, and the
    // schedules' slots to the scenario IDs above them. The last number of each parameter,
    // smoothing aside, is repeated as the fallback in PcsDevice::Tick, so change both together.
    static const Descriptor d{
        .Name = "pcs",
        .Label = "储能变流器",
        .Params =
            {
                {"p_ratio", "有功设定（额定功率的比例，放电为正，充电为负）", "", -1, 1, 0},
                {"q_ratio", "无功设定（额定功率的比例）", "", -1, 1, 0},
                {"ramp", "爬坡速率（额定功率的百分比/秒）", "%/s", 0, 100, 10},
                {"eff_charge", "充电效率", "", 0.5, 1, 0.95},
                {"eff_discharge", "放电效率", "", 0.5, 1, 0.95},
                {"shave_threshold", "削峰阈值（负荷电表功率超过时放电，0 为关闭）", "kW", 0, 1'000'000, 0},
                {"fault_code", "故障码（大于 0 为故障）", "", 0, 65535, 0},
                {"grid_voltage", "电网相电压", "V", 0, 1000, 230},
                {"frequency", "电网频率", "Hz", 45, 55, 50},
                {"noise", "噪声幅度（比例）", "", 0, 1, 0.005},
                {"smoothing", "温度平滑系数（每次逼近目标的比例）", "", 0, 1, 0.1},
            },
        .Counters =
            {
                {"charge_today", "今日充电量", "kWh"},
                {"discharge_today", "今日放电量", "kWh"},
                {"charge_total", "累计充电量", "kWh"},
                {"discharge_total", "累计放电量", "kWh"},
                {"last_day", "上次计量日", ""},
            },
        .Figures =
            {
                {"storage_power", "p", "储能总功率（放电为正）", "kW", "power"},
                {"storage_charge_today", "charge_today", "储能今日充电量", "kWh", "energy"},
                {"storage_discharge_today", "discharge_today", "储能今日放电量", "kWh", "energy"},
            },
        .EnergyFields = {"charge_today", "discharge_today", "charge_total", "discharge_total"},
        .Shown = {{"p", "kW"}, {"dc_power", "kW"}, {"allow_charge_p", "kW"}, {"allow_discharge_p", "kW"}},
        .Settings = {{"load_meter", "削峰负荷电表", "device", {}, "meter", true}},
        .Scenarios =
            {
                {"storage_standby", "储能待机", R"({"noise":0.005,"p_ratio":0})"},
                {"storage_charge", "固定充电", R"({"noise":0.005,"p_ratio":-0.25})"},
                {"storage_discharge", "固定放电", R"({"noise":0.005,"p_ratio":0.25})"},
                {"storage_peak_shaving", "削峰（负荷电表超阈值放电）",
                 R"({"noise":0.005,"p_ratio":0,"shave_threshold":50})"},
            },
        .Schedules =
            {
                {"schedule_storage_tou",
                 "峰谷分时（储能）",
                 {{"00:00", "08:00", "storage_charge"},
                  {"08:00", "10:00", "storage_standby"},
                  {"10:00", "12:00", "storage_discharge"},
                  {"12:00", "18:00", "storage_standby"},
                  {"18:00", "22:00", "storage_discharge"},
                  {"22:00", "24:00", "storage_standby"}}},
            },
        .Gauges = {},
        .SignNote = "有功功率、有功设定与直流功率：放电为正，充电为负",
    };
    return d;
  }
  // The device keeps references to dm and dev, not copies, so both must outlive the returned
  // state.
  std::unique_ptr<State> NewState(const model::DeviceModel& dm, const model::DeviceInstance& dev) const override {
    return std::make_unique<PcsDevice>(dm, dev);
  }
};

}  // namespace

// One instance for the whole program: the registry lists its address, and IndexOf finds a kind by
// comparing addresses.
const Kind& PcsKind() {
  static const Pcs k;
  return k;
}

PcsDevice::~PcsDevice() {
  // Tells the battery that this converter no longer runs; otherwise the last DC power would stay
  // on the wire. A device that was never ticked has no wire yet.
  if (wire_) wire_->Put(storage_wire::kDcPower, kNaN);
}

Values PcsDevice::Tick(const TickInput& in, Host& host) {
  // The flag is set whatever the lookups return, so they are not repeated; the code below
  // therefore checks wire_ and meter_ before each use.
  if (!linked_) {
    linked_ = true;
    wire_ = host.Pair(dev_.UUID);
    if (const std::string& meter = dev_.Setting("load_meter"); !meter.empty()) meter_ = host.WatchDevice(meter, {"p"});
  }
  PcsInput x;
  x.RatedPower = static_cast<double>(dm_.RatedPower) / 1000;
  const bool remote = ctrlFloat(overrides_, "remote", 1) != 0;
  // What the scenario asks: a share of the rating, or the load above the
  // shaving threshold while the load meter reads more.
  double scenarioP = paramFloat(in.Params, "p_ratio", 0) * x.RatedPower;
  const double threshold = paramFloat(in.Params, "shave_threshold", 0);
  if (threshold > 0 && meter_) {
    double load = 0;
    // With a threshold of 50 and a load of 80 the set-point is 30 kW, or 20 at a rating of 20. If
    // the meter cannot be read or the load is at or below the threshold, the p_ratio share stays
    // in force.
    if (meter_->Read({&load, 1}) && load > threshold) scenarioP = std::min(load - threshold, x.RatedPower);
  }
  const double scenarioQ = paramFloat(in.Params, "q_ratio", 0) * x.RatedPower;
  const double scenarioRamp = paramFloat(in.Params, "ramp", 10);
  // A written control replaces the scenario's value in remote mode only. It is kept in local mode
  // too, and applies again when remote goes back to 1.
  x.PSet = remote ? ctrlFloat(overrides_, "p_set", scenarioP) : scenarioP;
  x.QSet = remote ? ctrlFloat(overrides_, "q_set", scenarioQ) : scenarioQ;
  x.Ramp = remote ? ctrlFloat(overrides_, "ramp_rate", scenarioRamp) : scenarioRamp;
  // In local mode the converter runs even if on_off was written 0.
  x.On = !remote || ctrlFloat(overrides_, "on_off", 1) != 0;
  x.Remote = remote;
  x.EffCharge = paramFloat(in.Params, "eff_charge", 0.95);
  x.EffDischarge = paramFloat(in.Params, "eff_discharge", 0.95);
  if (wire_) {
    const double c = wire_->Get(storage_wire::kAllowCharge), d = wire_->Get(storage_wire::kAllowDischarge);
    // Both limits must be numbers before the battery counts as present. Otherwise PcsInput's
    // defaults stand: infinite limits and HasBms false, which sets the no-BMS bit in the status
    // word.
    if (!std::isnan(c) && !std::isnan(d)) {
      x.HasBms = true;
      x.AllowCharge = c;
      x.AllowDischarge = d;
      const double u = wire_->Get(storage_wire::kDcVoltage);
      // 0 makes PcsTick use its default DC voltage; a NaN passed on would fail its > 0 test and
      // end the same way.
      x.DcVoltage = std::isnan(u) ? 0 : u;
    }
  }
  x.FaultCode = paramFloat(in.Params, "fault_code", 0);
  x.GridVoltage = paramFloat(in.Params, "grid_voltage", 230);
  x.Frequency = paramFloat(in.Params, "frequency", 50);
  x.AmbientTemp = in.Env != nullptr ? in.Env->Temp : 25;
  x.Noise = paramFloat(in.Params, "noise", 0.005);
  x.Smoothing = in.Smoothing;
  Values v = PcsTick(st_, x, in.Now, in.Rng);
  // The same formula as PcsTick's DC power, from the exact P, so the battery is driven by a figure
  // free of noise. With both efficiencies at 0.95, P 95 puts 100 on the wire and P −100 puts −95.
  if (wire_) wire_->Put(storage_wire::kDcPower, st_.P > 0 ? st_.P / x.EffDischarge : st_.P * x.EffCharge);
  // The controls read back what was written, else what is in force.
  v.Append("remote", remote ? 1 : 0);
  v.Append("on_off", ctrlFloat(overrides_, "on_off", 1));
  // Shows the written value even where limits, the ramp or local mode keep the converter from
  // following it; the p value from PcsTick is what it really delivers.
  v.Append("p_set", ctrlFloat(overrides_, "p_set", scenarioP));
  v.Append("q_set", ctrlFloat(overrides_, "q_set", scenarioQ));
  v.Append("ramp_rate", ctrlFloat(overrides_, "ramp_rate", scenarioRamp));
  v.Append("rated_power", x.RatedPower);
  v.Append("rated_energy", static_cast<double>(dm_.RatedEnergy) / 1000);
  return v;
}

void PcsDevice::SaveOwnCounters(model::DeviceCounter& out) const {
  out.Set("charge_today", st_.ChargeToday);
  out.Set("discharge_today", st_.DischargeToday);
  out.Set("charge_total", st_.ChargeTotal);
  out.Set("discharge_total", st_.DischargeTotal);
  // Kept so that the first tick after a restore can tell a new day from the same one and clears
  // today's energies only for a new day.
  out.Set("last_day", static_cast<double>(st_.LastDay));
}

void PcsDevice::RestoreOwnCounters(const model::DeviceCounter& in) {
  st_.ChargeToday = in.Get("charge_today");
  st_.DischargeToday = in.Get("discharge_today");
  st_.ChargeTotal = in.Get("charge_total");
  st_.DischargeTotal = in.Get("discharge_total");
  st_.LastDay = static_cast<int64_t>(in.Get("last_day"));
  // A control stored the old way counts unless it is also stored the new
  // way (written since, which is the later value).
  const int written = static_cast<int>(in.Get("ctl_written"));
  for (std::size_t i = 0; i < std::size(kLegacyControls); ++i) {
    const std::string field = kLegacyControls[i];
    if (written & (1 << i)) overrides_.try_emplace(field, in.Get("ctl_" + field));
  }
}

}  // namespace telvaro::engine::kinds

/*
 * Runs a station's power control: each tick measures the grid point, works out what the devices
 * can deliver and steers them towards an active and a reactive target. Update refreshes the
 * station view, then syncSent lines up the remembered set-points with the device list, and the
 * rest of Tick relies on sent_ and Devices() sharing one index. The active loop runs before the
 * reactive one, and running loops pass their set-points through send, which drops small changes.
 * agcWas_ and avcWas_ remember the previous tick, so that switching a loop off releases the
 * devices once.
 */
#include "engine/kinds/controller/controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "util/strings.h"

namespace telvaro::engine::kinds {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Role = StationPower::Role;

class Controller final : public Kind {
 public:
  const Descriptor& Describe() const override {
    static const Descriptor d{
        .Name = "controller",
        .Label = "场站功率控制器",
        .Params =
            {
                {"agc_enable", "AGC 投入（未写入时）", "", 0, 1, 0},
                {"avc_enable", "AVC 投入（未写入时）", "", 0, 1, 0},
                {"p_target_ratio", "就地有功目标（额定功率的比例）", "", -1, 1, 1},
                {"q_target", "就地无功目标", "kvar", -1'000'000, 1'000'000, 0},
                {"u_target", "就地电压目标（相电压，0 为额定）", "V", 0, 1000, 0},
                {"pf_target", "就地功率因数目标（正为发出无功）", "", -1, 1, 1},
                {"voltage", "额定相电压（无并网点电表时）", "V", 0, 1000, 220},
                {"min_ratio", "逆变器技术最小出力（额定功率的比例）", "", 0, 1, 0},
                {"tolerance", "目标到达判据（额定功率的百分比）", "%", 0, 10, 1},
                {"kp", "比例增益（每控制周期）", "", 0, 1, 0.2},
                {"ki", "积分增益（每控制周期）", "", 0, 1, 0.02},
                {"kv", "电压模式增益（每控制周期，无功范围/电压偏差比例）", "", 0, 5, 0.5},
                {"deadband", "指令死区（设备额定功率的百分比）", "%", 0, 10, 0.1},
                {"refresh", "未变化指令的重发间隔（0 为不重发）", "s", 0, 3600, 0},
            },
        .Counters = {},
        .Figures = {},
        .EnergyFields = {},
        .Shown = {{"p_poi", "kW"}, {"p_target", "kW"}, {"q_poi", "kvar"}, {"p_max", "kW"}, {"p_min", "kW"}},
        .Settings = {},
        .Scenarios =
            {
                {"ppc_off", "AGC/AVC 退出（待调度投入）", R"({"agc_enable":0,"avc_enable":0})"},
                {"ppc_agc", "AGC 投入", R"({"agc_enable":1})"},
                {"ppc_agc_avc", "AGC 与 AVC 投入", R"({"agc_enable":1,"avc_enable":1})"},
            },
        .Schedules = {},
        .Gauges = {},
        .SignNote = "并网点有功、无功：送出为正，受入为负；储能放电为正",
    };
    return d;
  }
  std::unique_ptr<State> NewState(const model::DeviceModel& dm, const model::DeviceInstance& dev) const override {
    return std::make_unique<ControllerDevice>(dm, dev);
  }
};

double Seconds(util::Time t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
         1000;
}

}  // namespace

const Kind& ControllerKind() {
  static const Controller k;
  return k;
}

// dm_ and dev_ are references, so the caller's model and instance have to outlive this object.
ControllerDevice::ControllerDevice(const model::DeviceModel& dm, const model::DeviceInstance& dev)
    : dm_(dm), dev_(dev), station_(dev.UUID) {}

// Rebuilds sent_ in the order of the current device list, matching entries by UUID. A device that
// stays keeps its last set-points even if its index moved; a new one starts at NaN, which makes
// its first send unconditional. It has to run after station_.Update and before sent_[i] is used.
void ControllerDevice::syncSent() {
  if (devicesVersion_ == station_.Version()) return;
  devicesVersion_ = station_.Version();
  std::unordered_map<std::string, Sent> old;
  for (std::size_t i = 0; i < sentFor_.size(); ++i) old.emplace(sentFor_[i], sent_[i]);
  sent_.clear();
  sentFor_.clear();
  for (const auto& d : station_.Devices()) {
    const auto it = old.find(d.UUID);
    sent_.push_back(it != old.end() ? it->second : Sent{kNaN, kNaN, kNaN, 0, 0, kNaN});
    sentFor_.push_back(d.UUID);
  }
}

void ControllerDevice::send(Host& host, std::size_t i, const char* field, double v, double& last, double& at,
                            double now) {
  const auto& d = station_.Devices()[i];
  // These two fields are in W and var while Rated is in kW. At a deadband of 0.1 % a 100 kW device
  // gets a band of 100 W for active_set, but 0.1 kW for p_set.
  const double unit = std::strcmp(field, "active_set") == 0 || std::strcmp(field, "reactive_set") == 0 ? 1000 : 1;
  const double band = std::max(deadband_ * d.Rated * unit, 1e-6);
  const bool due = refresh_ > 0 && now - at >= refresh_;
  // The comparison is with the last value sent, not the last one computed, so a slow drift adds up
  // until it crosses the band.
  if (!std::isnan(last) && std::abs(v - last) <= band && !due) return;
  host.Command(d.UUID, field, v);
  last = v;
  at = now;
}

Values ControllerDevice::Tick(const TickInput& in, Host& host) {
  const double now = Seconds(in.Now);
  const bool hasStation = station_.Update(host);
  syncSent();
  deadband_ = paramFloat(in.Params, "deadband", 0.1) / 100;
  refresh_ = paramFloat(in.Params, "refresh", 0);

  // In charge unless a controller of the station started before this one.
  // The members come in start order: the first controller listed is in
  // charge.
  std::string inCharge;
  if (const auto& members = station_.Members())
    for (const StationMember& m : *members)
      if (m.Type == dm_.Type) {
        // The search ends at the first controller, whichever it is. inCharge stays empty when that
        // is this device.
        if (m.UUID != dev_.UUID) inCharge = m.UUID;
        break;
      }
  const bool standby = !inCharge.empty();
  // Raised on the tick standby begins; standbyRaised_ keeps it from repeating while standby lasts.
  if (standby && !standbyRaised_ && host.AlarmsOn())
    host.Raise(Alarm{"controller_standby", "warning", "status_word", 1, 0,
                     "本场站已有功率控制器 " + inCharge + " 在运行，本控制器只测量、不下发指令"},
               in.Now);
  standbyRaised_ = standby;

  // Measurements.
  const auto& t = station_.Totals();
  const StationPower::Device* poi = station_.GridPoint();
  const double nominal = paramFloat(in.Params, "voltage", 220);
  const double pPoi = poi ? poi->P : t.PvP + t.StorageP;
  const double qPoi = poi ? poi->Q : t.PvQ + t.StorageQ;
  // The meaning of A depends on the role: phase voltage for the grid meter, available power for an
  // inverter, charging limit for a converter, whose B is the discharging limit.
  const double uPoi = poi && poi->A > 0 ? poi->A : nominal;
  const double sPoi = std::hypot(pPoi, qPoi);
  const double pfPoi = sPoi > 0 ? pPoi / sPoi : 1;
  // What lies between the devices and the POI: the loads the meter takes off.
  const double pOffset = poi ? t.LoadP : 0, qOffset = poi ? t.LoadQ : 0;

  // Devices' ranges.
  const double irr = std::clamp(PvSky(in).Irradiance / 1000, 0.0, 1.0);
  const double minRatio = paramFloat(in.Params, "min_ratio", 0);
  std::vector<ppc::PvUnit> pv;
  std::vector<ppc::StorageUnit> storage;
  std::vector<double> qCap;
  // These map positions in the compact lists back to device indexes, which send and sent_ need.
  std::vector<std::size_t> pvAt, storageAt, qAt;
  double rated = 0, pvAvail = 0, pvMin = 0, chargeMax = 0, dischargeMax = 0;
  const auto& devs = station_.Devices();
  for (std::size_t i = 0; i < devs.size(); ++i) {
    const auto& d = devs[i];
    if (d.role == Role::kPv) {
      Sent& z = sent_[i];
      // Without a published available power: what it gives when it has
      // settled below its limit (it gives all it can), else the rating
      // times the irradiance (at least what it gives).
      const bool belowLimit = std::isnan(z.P) || z.P / 1000 >= d.P + 0.02 * d.Rated;
      // LastP starts as NaN, so a new device does not count as settled on its first tick. For a
      // 100 kW inverter settled means a change of at most 0.2 kW, and below a 50,000 W limit means
      // giving at most 48 kW.
      const bool settled = std::abs(d.P - z.LastP) <= 0.002 * d.Rated;
      z.LastP = d.P;
      // An inverter held at its limit may be able to give more than it does, so its output alone
      // would tie the estimate to the limit. At 100 kW rated and 600 W/m², an output of 55 kW at
      // the limit gives 60 kW, and an output of 62 kW gives 62 kW.
      double avail = d.A > 0 ? d.A : (belowLimit && settled ? d.P : std::max(d.Rated * irr, d.P));
      if (d.Rated > 0) avail = std::min(avail, d.Rated);
      if (!d.Live) avail = 0;
      pv.push_back({d.Rated, avail, minRatio * d.Rated});
      pvAt.push_back(i);
      rated += d.Rated, pvAvail += avail, pvMin += std::min(minRatio * d.Rated, avail);
      // The rating is taken as apparent power: 100 kVA giving 60 kW leaves 80 kvar. The inner max
      // avoids the root of a negative number when the output exceeds the rating.
      qCap.push_back(d.Live ? std::sqrt(std::max(d.Rated * d.Rated - d.P * d.P, 0.0)) : 0);
      qAt.push_back(i);
    } else if (d.role == Role::kStorage) {
      const double c = d.Live ? std::clamp(d.A, 0.0, d.Rated > 0 ? d.Rated : d.A) : 0;
      const double dis = d.Live ? std::clamp(d.B, 0.0, d.Rated > 0 ? d.Rated : d.B) : 0;
      storage.push_back({c, dis});
      storageAt.push_back(i);
      rated += d.Rated, chargeMax += c, dischargeMax += dis;
      qCap.push_back(d.Live ? std::sqrt(std::max(d.Rated * d.Rated - d.P * d.P, 0.0)) : 0);
      qAt.push_back(i);
    }
  }
  double qCapTotal = 0;
  for (double c : qCap) qCapTotal += c;
  // The range runs from minimum PV with full charging to all PV with full discharging. Taking off
  // the load moves it to the grid point: −50 to 150 kW with a 30 kW load becomes −80 to 120 kW.
  const double devPHi = pvAvail + dischargeMax, devPLo = pvMin - chargeMax;
  const double pMax = devPHi - pOffset, pMin = devPLo - pOffset;
  const double qMax = qCapTotal - qOffset, qMin = -qCapTotal - qOffset;

  // Controls in force.
  const bool remote = ctrlFloat(overrides_, "remote", 1) != 0;
  // Writes to these switches and to avc_mode count in local mode too; remote only selects where
  // the four targets come from.
  const bool agc = ctrlFloat(overrides_, "agc_enable", paramFloat(in.Params, "agc_enable", 0)) != 0;
  const bool avc = ctrlFloat(overrides_, "avc_enable", paramFloat(in.Params, "avc_enable", 0)) != 0;
  const double avcMode = ctrlFloat(overrides_, "avc_mode", 0);
  const double localP = paramFloat(in.Params, "p_target_ratio", 1) * rated;
  const double localQ = paramFloat(in.Params, "q_target", 0);
  double localU = paramFloat(in.Params, "u_target", 0);
  if (!(localU > 0)) localU = nominal;
  const double localPf = paramFloat(in.Params, "pf_target", 1);
  const double pTarget = remote ? ctrlFloat(overrides_, "p_target", localP) : localP;
  const double qTargetIn = remote ? ctrlFloat(overrides_, "q_target", localQ) : localQ;
  const double uTarget = remote ? ctrlFloat(overrides_, "u_target", localU) : localU;
  const double pfTarget = remote ? ctrlFloat(overrides_, "pf_target", localPf) : localPf;

  ppc::LoopGains g;
  g.Kp = paramFloat(in.Params, "kp", g.Kp);
  g.Ki = paramFloat(in.Params, "ki", g.Ki);
  const double tolerance = paramFloat(in.Params, "tolerance", 1) / 100;
  const bool acting = hasStation && !standby;

  // Active power.
  ppc::LoopOutput p;
  // Stands only when the loop does not run; otherwise the result of LoopStep replaces it.
  p.Reached = std::abs(pTarget - pPoi) <= tolerance * rated;
  double pvRatio = 1, storageP = 0;
  if (agc && acting) {
    p = ppc::LoopStep(pLoop_, {pTarget, pPoi, pMin, pMax, pOffset, devPLo, devPHi, rated, tolerance}, g);
    const ppc::Shares s = ppc::Share(p.Command, pv, storage);
    pvRatio = s.Ratio;
    storageP = s.StorageTotal;
    for (std::size_t k = 0; k < pv.size(); ++k) {
      Sent& z = sent_[pvAt[k]];
      // A limit of 0 W means "none" to an inverter: 1 W is as low as it goes.
      send(host, pvAt[k], "active_set", std::max(s.Pv[k] * 1000, 1.0), z.P, z.PAt, now);
    }
    for (std::size_t k = 0; k < storage.size(); ++k) {
      Sent& z = sent_[storageAt[k]];
      send(host, storageAt[k], "p_set", s.Storage[k], z.P, z.PAt, now);
    }
  } else if (agcWas_ && acting) {
    // The release on the first tick after AGC goes off. The commands go straight to the host, so
    // the deadband cannot hold them back. NaN makes the next AGC start send afresh and lets the
    // estimate above treat the inverter as unlimited.
    for (std::size_t k = 0; k < pv.size(); ++k) {
      host.Command(devs[pvAt[k]].UUID, "active_set", devs[pvAt[k]].Rated * 1000);
      sent_[pvAt[k]].P = kNaN;
    }
    for (std::size_t k = 0; k < storage.size(); ++k) {
      host.Command(devs[storageAt[k]].UUID, "p_set", 0);
      sent_[storageAt[k]].P = kNaN;
    }
    pLoop_ = {};
  }
  agcWas_ = agc && acting;
  if (!agc) p.Command = t.PvP + t.StorageP, p.Error = pTarget - pPoi;

  // The step figures follow the target in force.
  if (!(pTarget == lastPTarget_)) {
    // lastPTarget_ starts as NaN, so the first tick always gets here; with AGC off that target is
    // recorded without starting a step. The clamp aims the step at a reachable value, and its
    // bounds are ordered because std::clamp requires it.
    if (!std::isnan(lastPTarget_) || agc)
      pStep_.Start(now, pPoi, std::clamp(pTarget, std::min(pMin, pMax), std::max(pMin, pMax)), tolerance * rated);
    lastPTarget_ = pTarget;
  }
  pStep_.Sample(now, pPoi);

  // Reactive power.
  double qTarget = qTargetIn;
  if (avcMode == 1) {
    const double span = std::max(qCapTotal, 1e-9);
    // The reference accumulates the voltage deviation tick by tick. With kv 0.5, a nominal voltage
    // and target of 220 V, 217.8 V measured and a span of 100 kvar, each tick adds 0.5 kvar. It
    // holds still while AVC is not acting, and the clamp stops it from running past the reachable
    // range.
    if (avc && acting && nominal > 0)
      qVoltage_ = std::clamp(qVoltage_ + paramFloat(in.Params, "kv", 0.5) * (uTarget - uPoi) / nominal * span, qMin, qMax);
    qTarget = qVoltage_;
  } else if (avcMode == 2) {
    // At 100 kW and a factor of 0.8 this gives 75 kvar. The lower bound keeps the tangent finite
    // for a target of 0; the sign only sets the direction.
    const double pf = std::clamp(std::abs(pfTarget), 1e-3, 1.0);
    qTarget = std::abs(pPoi) * std::tan(std::acos(pf)) * (pfTarget < 0 ? -1 : 1);
  }
  ppc::LoopOutput q;
  q.Reached = std::abs(qTarget - qPoi) <= tolerance * rated;
  if (avc && acting) {
    q = ppc::LoopStep(qLoop_, {qTarget, qPoi, qMin, qMax, qOffset, -qCapTotal, qCapTotal, rated, tolerance}, g);
    const std::vector<double> shares = ppc::QShare(q.Command, qCap);
    for (std::size_t k = 0; k < qAt.size(); ++k) {
      const std::size_t i = qAt[k];
      Sent& z = sent_[i];
      if (devs[i].role == Role::kPv) {
        // NaN differs from 2 as well, so after a start or a release q_mode goes out ahead of the
        // reactive set-point, and is then not repeated.
        if (!(z.QMode == 2)) {
          host.Command(devs[i].UUID, "q_mode", 2);
          z.QMode = 2;
        }
        send(host, i, "reactive_set", shares[k] * 1000, z.Q, z.QAt, now);
      } else {
        send(host, i, "q_set", shares[k], z.Q, z.QAt, now);
      }
    }
  } else if (avcWas_ && acting) {
    for (std::size_t i : qAt) {
      if (devs[i].role == Role::kPv) host.Command(devs[i].UUID, "q_mode", 0);
      else host.Command(devs[i].UUID, "q_set", 0);
      // Forgetting both makes the next AVC start send the mode and the set-point again, even if
      // they are unchanged.
      sent_[i].Q = sent_[i].QMode = kNaN;
    }
    qLoop_ = {};
    qVoltage_ = 0;
  }
  avcWas_ = avc && acting;
  if (!avc) q.Command = t.PvQ + t.StorageQ, q.Error = qTarget - qPoi;

  int status = 0;
  if (agc) status |= kPpcBitAgc;
  if (avc) status |= kPpcBitAvc;
  if (remote) status |= kPpcBitRemote;
  if (p.Reached) status |= kPpcBitPReached;
  if (p.Unreachable) status |= kPpcBitPUnreachable;
  if (q.Reached) status |= kPpcBitQReached;
  if (q.Unreachable) status |= kPpcBitQUnreachable;
  if (poi) status |= kPpcBitPoiMeter;
  if (standby) status |= kPpcBitStandby;

  // Step figures that are NaN are published as −1.
  const auto known = [](double v) { return std::isnan(v) ? -1 : v; };
  Values v;
  v.reserve(44);
  v.Append("status_word", status);
  v.Append("agc_enable", agc ? 1 : 0);
  v.Append("avc_enable", avc ? 1 : 0);
  v.Append("remote", remote ? 1 : 0);
  v.Append("avc_mode", avcMode);
  v.Append("p_reached", p.Reached ? 1 : 0);
  v.Append("p_unreachable", p.Unreachable ? 1 : 0);
  v.Append("q_reached", q.Reached ? 1 : 0);
  v.Append("q_unreachable", q.Unreachable ? 1 : 0);
  v.Append("poi_meter", poi ? 1 : 0);
  v.Append("standby", standby ? 1 : 0);
  v.Append("p_poi", pPoi);
  v.Append("q_poi", qPoi);
  v.Append("u_poi", uPoi);
  v.Append("pf_poi", pfPoi);
  // The targets read back what was written (in local mode too), else what
  // is in force.
  v.Append("p_target", ctrlFloat(overrides_, "p_target", pTarget));
  v.Append("q_target", ctrlFloat(overrides_, "q_target", qTarget));
  v.Append("u_target", ctrlFloat(overrides_, "u_target", uTarget));
  v.Append("pf_target", ctrlFloat(overrides_, "pf_target", pfTarget));
  v.Append("p_cmd", p.Command);
  v.Append("q_cmd", q.Command);
  // The deviations use the targets in force, so in local mode they can differ from the read-back
  // target minus the measurement.
  v.Append("p_dev", pTarget - pPoi);
  v.Append("q_dev", qTarget - qPoi);
  v.Append("p_max", pMax);
  v.Append("p_min", pMin);
  v.Append("q_max", qMax);
  v.Append("q_min", qMin);
  v.Append("pv_p", t.PvP);
  v.Append("pv_available", pvAvail);
  v.Append("storage_p", t.StorageP);
  v.Append("storage_cmd", storageP);
  v.Append("load_p", t.LoadP);
  // In percent; it stays at 100 while the active loop is not running.
  v.Append("pv_ratio", pvRatio * 100);
  v.Append("inverter_count", static_cast<double>(pv.size()));
  v.Append("pcs_count", static_cast<double>(storage.size()));
  v.Append("rated_power", rated);
  v.Append("resp_time", known(pStep_.Response()));
  v.Append("settle_time", known(pStep_.Settling()));
  v.Append("overshoot", pStep_.Active() ? std::max(pStep_.Overshoot(), 0.0) : 0);
  v.Append("ss_error", known(pStep_.SteadyError(rated)));
  return v;
}

}  // namespace telvaro::engine::kinds

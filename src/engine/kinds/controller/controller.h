// The plant power controller kind (场站功率控制器, AGC/AVC): one per station.
// It measures the station at its grid connection point (the meter marked
// "grid_point", station_power.h; without one, the sum of the station's
// inverters and storage converters), takes an active-power target (AGC)
// and a reactive-power, voltage or power-factor target (AVC), and sends
// each of the station's inverters and converters its set-point through
// kinds::Host::Command, as a master's write would (model.h: the control
// law and how PV and storage share the command). Devices approach their
// set-points at their own ramps.
//
// Controls (written by a master or the console; each reads back what was
// written, else what is in force):
//   agc_enable, avc_enable  0/1; the loops run while on (scenario default
//                           "agc_enable" / "avc_enable", else 0). Turning a
//                           loop off releases the devices once: inverters'
//                           limit to their rated power, converters' active
//                           set-point to 0; AVC off puts the inverters back
//                           to their own reactive mode (q_mode 0) and the
//                           converters' reactive set-point to 0.
//   remote                  1 remote (the written targets), 0 local (the
//                           scenario's: p_target_ratio of the rated power,
//                           q_target, u_target, pf_target)
//   avc_mode                0 reactive power, 1 voltage, 2 power factor
//   p_target (kW), q_target (kvar), u_target (V, phase), pf_target (signed:
//   positive sends reactive power out, negative takes it in)
// What it sends: inverters "active_set" (W), and with AVC "q_mode" 2 and
// "reactive_set" (var); converters "p_set" and "q_set" (kW, kvar). A
// set-point goes out when it moved by more than the scenario's "deadband"
// (% of the device's rating) or, when "refresh" > 0, that many simulated
// seconds after it was last sent.
//
// Available PV power: an inverter's published "available_power" when above
// 0; else what it gives once it has settled (changed by at most 0.2 % of
// its rating since the last tick) at least 2 % of its rating below the
// limit last sent to it (or with none sent); else its rating times the
// station's irradiance / 1000 W/m² (at least what it gives).
//
// A second controller of a station stays on standby (it measures and
// publishes, sends nothing, status bit 8) and raises "controller_standby"
// naming the one in charge: the one that started first.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/kinds/controller/model.h"
#include "engine/kinds/kind.h"
#include "engine/kinds/station_power.h"

namespace telvaro::engine::kinds {

const Kind& ControllerKind();

// Bits of the controller's status_word.
inline constexpr int kPpcBitAgc = 1 << 0;
inline constexpr int kPpcBitAvc = 1 << 1;
inline constexpr int kPpcBitRemote = 1 << 2;
inline constexpr int kPpcBitPReached = 1 << 3;
inline constexpr int kPpcBitPUnreachable = 1 << 4;
inline constexpr int kPpcBitQReached = 1 << 5;
inline constexpr int kPpcBitQUnreachable = 1 << 6;
inline constexpr int kPpcBitPoiMeter = 1 << 7;
inline constexpr int kPpcBitStandby = 1 << 8;

class ControllerDevice final : public State {
 public:
  ControllerDevice(const model::DeviceModel& dm, const model::DeviceInstance& dev);

  Values Tick(const TickInput& in, Host& host) override;

  // For tests: the loops' states.
  const ppc::LoopState& PLoop() const { return pLoop_; }

 private:
  // What was last sent to one device (NaN: nothing yet).
  struct Sent {
    double P, Q, QMode;
    double PAt, QAt;  // simulated seconds
    double LastP;     // kW the device gave on the previous tick
  };
  void syncSent();
  // Sends `v` for `field` of device `i` when it moved beyond the deadband
  // or the refresh is due; `last` and `at` remember it.
  void send(Host& host, std::size_t i, const char* field, double v, double& last, double& at, double now);

  const model::DeviceModel& dm_;
  const model::DeviceInstance& dev_;
  StationPower station_;
  uint64_t devicesVersion_ = 0;  // station_'s device list the sent_ entries follow
  std::vector<Sent> sent_;
  std::vector<std::string> sentFor_;  // UUIDs of sent_, in order
  ppc::LoopState pLoop_, qLoop_;
  double qVoltage_ = 0;  // the voltage mode's reactive reference (kvar)
  bool agcWas_ = false, avcWas_ = false;
  bool standbyRaised_ = false;
  double lastPTarget_ = std::numeric_limits<double>::quiet_NaN();
  ppc::StepWatch pStep_;
  double deadband_ = 0.001, refresh_ = 0;
};

}  // namespace telvaro::engine::kinds

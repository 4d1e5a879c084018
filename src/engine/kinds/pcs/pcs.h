// The storage converter kind (储能变流器, PCS): charges and discharges its
// battery at the active-power set-point (discharge positive, charge
// negative; model.h), ramping at its rate, within the power its paired
// battery allows (the BMS kind, paired by the battery's "pcs" setting; the
// two exchange their figures on a kinds::Wire keyed by the converter's
// UUID). Without a running battery it is limited by its rating only and
// says so in its status word.
//
// Its set-point comes from the scenario (p_ratio × rated power; with a
// shaving threshold and a load meter named by its "load_meter" setting:
// the load above the threshold, discharged, while the load exceeds it), or,
// in remote mode, from what a master wrote: p_set, q_set, ramp_rate and
// on_off are honoured in remote mode only (remote = 1, the default; 0 is
// local); a control never written reads what is in force (a written one
// reads back as written, kept like every device's written controls). It
// keeps its charged and discharged energy today and in total.
#pragma once

#include <memory>

#include "engine/kinds/kind.h"
#include "engine/kinds/pcs/model.h"

namespace telvaro::engine::kinds {

const Kind& PcsKind();

class PcsDevice final : public State {
 public:
  PcsDevice(const model::DeviceModel& dm, const model::DeviceInstance& dev) : dm_(dm), dev_(dev) {}
  ~PcsDevice() override;

  Values Tick(const TickInput& in, Host& host) override;

  const PcsState& Physics() const { return st_; }

 private:
  void SaveOwnCounters(model::DeviceCounter& out) const override;
  void RestoreOwnCounters(const model::DeviceCounter& in) override;
  const model::DeviceModel& dm_;
  const model::DeviceInstance& dev_;
  PcsState st_;
  // Resolved at the first tick.
  bool linked_ = false;
  std::shared_ptr<Wire> wire_;
  std::unique_ptr<Watch> meter_;
};

}  // namespace telvaro::engine::kinds

// Control commands of the device engine.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace telvaro::engine {

// One write to a control point of a running device (active-power set-point,
// remote on/off...). The device stores it as an override that its next tick
// honours.
struct ControlCmd {
  std::string Field;  // a point field of the device's model
  double Value = 0;   // engineering units
};

// Commands that may wait for a device's strand at once; further ones are
// dropped (the sender is never blocked).
inline constexpr std::size_t controlChBuf = 32;

// "device not running" (code kState): SendControl to a device without a
// running instance.
const Error& ErrDeviceNotRunning();

// What a forwarder's protocol slave needs of the devices it publishes: it
// hands them the writes of outside masters and asks whether they are in a
// simulated communication interruption. The engine answers directly; the
// application hands the slaves the operations layer instead, so that a
// master's write is recorded like any other control command.
class DeviceControl {
 public:
  virtual ~DeviceControl() = default;
  virtual Status SendControl(const std::string& uuid, const ControlCmd& cmd) = 0;
  virtual bool IsDeviceInterrupted(const std::string& uuid) const = 0;
};

}  // namespace telvaro::engine

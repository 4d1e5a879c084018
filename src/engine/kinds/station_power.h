// What the running devices of a station exchange with the grid, read from
// their live values (what each published on its last tick): the power of
// its PV inverters and its storage converters (discharge positive), the
// consumption of its metered loads, and its grid connection point (并网点),
// a meter marked by its device setting "grid_point". Export is positive.
//
// The one place that says how each kind adds to a station's exchange:
//   inverter  generation  active_power, reactive_power (W, var), and
//                         available_power (W; 0 or absent: not published)
//   pcs       storage     p, q (kW, kvar; + discharge), allow_charge_p,
//                         allow_discharge_p (kW)
//   meter     load        p, q (kW, kvar; consumption positive), or, when
//                         marked, the grid connection point: p, q (export
//                         positive) and its phase voltages ua, ub, uc; a
//                         meter marked as a metering point on the way (a box
//                         transformer's, a feeder's) adds nothing: what it
//                         measures is already counted where it comes from
// Other kinds exchange nothing.
//
// A StationPower belongs to one device's state (the device's strand): Update
// resolves watches of the station's members again when the roster moved
// (kinds::Host::StationVersion) and reads them all; nothing is looked up by
// name on a tick otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

// The device setting that marks a meter as its station's grid connection
// point, and its value when marked ("" or absent: not marked).
inline constexpr const char* kGridPointSetting = "grid_point";
inline constexpr const char* kGridPointOn = "1";
inline constexpr const char* kGridPointPassThrough = "2";
bool IsGridPoint(const model::DeviceSettings& settings);

class StationPower {
 public:
  enum class Role { kPv, kStorage, kLoad, kGridPoint };
  struct Device {
    std::string UUID;
    std::string Type;
    Role role = Role::kLoad;
    double Rated = 0;  // kW, its model's
    uint64_t Seq = 0;
    std::unique_ptr<Watch> watch;
    bool Live = false;  // it published on some tick
    // kW and kvar: generation, discharge and a load's consumption positive;
    // for the grid point, export positive.
    double P = 0, Q = 0;
    // PV: available power (kW, 0 when not published); storage: allowed
    // charge and discharge power (kW); grid point: mean phase voltage (V).
    double A = 0, B = 0;
  };

  // Watches the members of the station of the state's device; `self` (its
  // UUID) is never watched.
  explicit StationPower(std::string self) : self_(std::move(self)) {}

  // Refreshes the device list when the roster moved, then reads every
  // device. False when the device has no station.
  bool Update(Host& host);

  // The roster version the device list was last built for (0: none); it
  // moves whenever Devices() was rebuilt.
  uint64_t Version() const { return version_; }
  // The devices of the station that exchange power, in start order.
  const std::vector<Device>& Devices() const { return devices_; }
  // Every member (all kinds) as last listed; null before the first Update.
  const std::shared_ptr<const StationMembers>& Members() const { return members_; }
  // The first marked meter that published (itself excluded), or null.
  const Device* GridPoint() const;

  // Sums over the devices read by the last Update.
  struct Sums {
    double PvP = 0, PvQ = 0;            // kW, kvar
    double StorageP = 0, StorageQ = 0;  // kW, kvar, + discharge
    double LoadP = 0, LoadQ = 0;        // kW, kvar, consumption
    // What the station exports: PV + storage − loads (grid points excluded).
    double ExportP() const { return PvP + StorageP - LoadP; }
    double ExportQ() const { return PvQ + StorageQ - LoadQ; }
  };
  const Sums& Totals() const { return sums_; }

 private:
  void rebuild(Host& host);

  std::string self_;
  uint64_t version_ = 0;
  std::shared_ptr<const StationMembers> members_;
  std::vector<Device> devices_;
  Sums sums_;
};

}  // namespace telvaro::engine::kinds

/*
 * Sums what the devices of a station produce, store and consume, for a member that needs the
 * station's balance. Update compares the host's station version with the one it last saw, rebuilds
 * the device list and its watches when they differ, and then reads every watch anew. GridPoint
 * returns a result of the latest Update, so call that first.
 */
#include "engine/kinds/station_power.h"

#include <cmath>
#include <string_view>

namespace telvaro::engine::kinds {
namespace {

using Role = StationPower::Role;

// How a kind adds to the exchange: its role and the fields read, in the
// order P, Q, A, B (for a grid point: P, Q, ua, ub, uc); Update scales an
// inverter's W and var to kW and kvar.
struct Contribution {
  Role role;
  std::vector<std::string> fields;
};

// Returns a pointer to a static entry, or null for a device that must not count: an unknown kind,
// or a meter set to pass-through.
const Contribution* contributionOf(std::string_view type, const model::DeviceSettings& settings) {
  static const Contribution pv{Role::kPv, {"active_power", "reactive_power", "available_power"}};
  static const Contribution storage{Role::kStorage, {"p", "q", "allow_charge_p", "allow_discharge_p"}};
  static const Contribution load{Role::kLoad, {"p", "q"}};
  static const Contribution grid{Role::kGridPoint, {"p", "q", "ua", "ub", "uc"}};
  if (type == "inverter") return &pv;
  if (type == "pcs") return &storage;
  if (type == "meter") {
    if (IsGridPoint(settings)) return &grid;
    const auto it = settings.find(kGridPointSetting);
    return it != settings.end() && it->second == kGridPointPassThrough ? nullptr : &load;
  }
  return nullptr;
}

// One NaN or infinite reading would otherwise spoil the whole sum.
double finite(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace

bool IsGridPoint(const model::DeviceSettings& settings) {
  const auto it = settings.find(kGridPointSetting);
  return it != settings.end() && it->second == kGridPointOn;
}

void StationPower::rebuild(Host& host) {
  members_ = host.StationDevices();
  devices_.clear();
  if (!members_) return;
  for (const StationMember& m : *members_) {
    // The device doing the summing leaves itself out, or it would feed its own reading back into
    // its result.
    if (m.UUID == self_) continue;
    const Contribution* c = contributionOf(m.Type, m.Settings);
    if (c == nullptr) continue;
    Device d;
    d.UUID = m.UUID;
    d.Type = m.Type;
    d.role = c->role;
    d.Rated = m.RatedPower / 1000;
    d.Seq = m.Seq;
    d.watch = host.WatchDevice(m.UUID, c->fields);
    devices_.push_back(std::move(d));
  }
}

bool StationPower::Update(Host& host) {
  const uint64_t v = host.StationVersion();
  // Version 0 means there is no station to sum: everything is dropped, and resetting version_
  // forces a rebuild once a station appears.
  if (v == 0) {
    devices_.clear();
    members_.reset();
    sums_ = {};
    version_ = 0;
    return false;
  }
  if (v != version_) {
    version_ = v;
    rebuild(host);
  }
  sums_ = {};
  std::array<double, 5> x{};
  for (Device& d : devices_) {
    // Roles read two to five fields, so values of the previous device must not linger.
    x.fill(0);
    d.Live = d.watch && d.watch->Read(x);
    if (!d.Live) {
      d.P = d.Q = d.A = d.B = 0;
      continue;
    }
    switch (d.role) {
      case Role::kPv:
        // From W and var to kW and kvar: 50000 becomes 50.
        d.P = finite(x[0]) * 0.001, d.Q = finite(x[1]) * 0.001, d.A = finite(x[2]) * 0.001, d.B = 0;
        sums_.PvP += d.P, sums_.PvQ += d.Q;
        break;
      case Role::kStorage:
        d.P = finite(x[0]), d.Q = finite(x[1]), d.A = finite(x[2]), d.B = finite(x[3]);
        sums_.StorageP += d.P, sums_.StorageQ += d.Q;
        break;
      case Role::kLoad:
        d.P = finite(x[0]), d.Q = finite(x[1]), d.A = d.B = 0;
        sums_.LoadP += d.P, sums_.LoadQ += d.Q;
        break;
      case Role::kGridPoint:
        // A is the mean phase voltage here. The grid point is left out of the sums, since it
        // measures the exchange itself.
        d.P = finite(x[0]), d.Q = finite(x[1]), d.A = (finite(x[2]) + finite(x[3]) + finite(x[4])) / 3, d.B = 0;
        break;
    }
  }
  return true;
}

// The first live one in station order; the pointer is valid until the next rebuild of the list.
const StationPower::Device* StationPower::GridPoint() const {
  for (const Device& d : devices_)
    if (d.role == Role::kGridPoint && d.Live) return &d;
  return nullptr;
}

}  // namespace telvaro::engine::kinds

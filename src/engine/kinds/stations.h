// The rosters of running devices per station (kind.h, StationMember): the
// engine joins a device to its station's roster when it starts it and takes
// it out when it stops it; its instances hand a roster out through
// kinds::Host::StationVersion / StationDevices.
//
// Cost: a start or a stop is one map insert or erase under the roster's
// mutex and one atomic increment of its version. A reader checks the
// version with one atomic load per tick; when it moved, the member list is
// rebuilt once (a copy and a sort by Seq: for a station of 10,000 devices,
// about 10,000 small copies) and shared by every reader of that version.
// Readers that watch the members (a grid-point meter, a plant controller)
// resolve their watches again at that moment, so a bulk start of a large
// station costs each of them one rebuild per tick it spans, not one per
// device.
//
// Thread-safe: every method may be called from any thread. Each roster's
// mutex and the map's mutex are leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

// The running devices of one station.
class Roster {
 public:
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // The members in Seq order, built at most once per version.
  std::shared_ptr<const StationMembers> Members() const;

 private:
  friend class Stations;
  std::atomic<uint64_t> version_{1};
  // mu_ guards members_ and the list last built (with its version).
  mutable std::mutex mu_;
  std::unordered_map<std::string, StationMember> members_;
  mutable std::shared_ptr<const StationMembers> built_;
  mutable uint64_t builtVersion_ = 0;
};

class Stations {
 public:
  // The roster of `station`, made empty when none exists; null for "" (a
  // device without a station belongs to no roster). Rosters live as long as
  // this object.
  std::shared_ptr<Roster> Of(const std::string& station);
  // Adds (or replaces) the device `m.UUID` to the roster of `station`,
  // giving it the next Seq; nothing for "".
  void Join(const std::string& station, StationMember m);
  // Takes the device out of the roster of `station`; nothing when it is not
  // in it.
  void Leave(const std::string& station, const std::string& uuid);

 private:
  std::mutex mu_;  // guards rosters_ and seq_
  std::unordered_map<std::string, std::shared_ptr<Roster>> rosters_;
  uint64_t seq_ = 0;
};

}  // namespace telvaro::engine::kinds

/*
 * Keeps the running devices of each station together with a version number that moves on every
 * change, so a reader can tell cheaply when its list is stale. Join and Leave find the roster
 * under the map's mutex, let go of it, then change the roster under its own; Members builds the
 * sorted list on demand under that second mutex.
 */
#include "engine/kinds/stations.h"

#include <algorithm>

namespace telvaro::engine::kinds {

std::shared_ptr<const StationMembers> Roster::Members() const {
  std::lock_guard lock(mu_);
  // The version moves only while mu_ is held, so the list built below matches the version stored
  // with it.
  const uint64_t v = version_.load(std::memory_order_acquire);
  if (built_ && builtVersion_ == v) return built_;
  auto list = std::make_shared<StationMembers>();
  list->reserve(members_.size());
  for (const auto& [id, m] : members_) list->push_back(m);
  std::sort(list->begin(), list->end(), [](const StationMember& a, const StationMember& b) { return a.Seq < b.Seq; });
  built_ = std::move(list);
  builtVersion_ = v;
  return built_;
}

std::shared_ptr<Roster> Stations::Of(const std::string& station) {
  if (station.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto& r = rosters_[station];
  if (!r) r = std::make_shared<Roster>();
  return r;
}

void Stations::Join(const std::string& station, StationMember m) {
  if (station.empty()) return;
  std::shared_ptr<Roster> r;
  {
    std::lock_guard lock(mu_);
    auto& slot = rosters_[station];
    if (!slot) slot = std::make_shared<Roster>();
    r = slot;
    // A device that joins again draws a new number and so moves to the end of the member order.
    m.Seq = ++seq_;
  }
  std::lock_guard lock(r->mu_);
  const std::string id = m.UUID;
  r->members_[id] = std::move(m);
  r->version_.fetch_add(1, std::memory_order_acq_rel);
}

void Stations::Leave(const std::string& station, const std::string& uuid) {
  if (station.empty()) return;
  std::shared_ptr<Roster> r;
  {
    std::lock_guard lock(mu_);
    const auto it = rosters_.find(station);
    if (it == rosters_.end()) return;
    r = it->second;
  }
  std::lock_guard lock(r->mu_);
  // Removing an absent device leaves the version alone, so readers keep their lists.
  if (r->members_.erase(uuid) > 0) r->version_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace telvaro::engine::kinds

/*
 * Gives callers that ask with the same key one shared wire, held weakly so that it goes away with
 * its last holder.
 */
#include "engine/kinds/wires.h"

namespace telvaro::engine::kinds {

std::shared_ptr<Wire> Wires::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = wires_[key];
  if (auto w = slot.lock()) return w;
  auto w = std::make_shared<Wire>();
  slot = w;
  // The local w keeps the new entry from counting as expired during this sweep.
  if (wires_.size() >= sweepAt_) {
    std::erase_if(wires_, [](const auto& kv) { return kv.second.expired(); });
    // With 100 live wires the next sweep waits for 200 entries, which keeps the cost per insertion
    // low.
    sweepAt_ = std::max<std::size_t>(64, 2 * wires_.size());
  }
  return w;
}

}  // namespace telvaro::engine::kinds

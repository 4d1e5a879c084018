// The wires of paired devices (kind.h, Wire): one per pair key while some
// device holds it. The engine owns one; its instances hand the wires out
// through kinds::Host::Pair.
//
// Thread-safe: Get may be called from any thread (one mutex, a leaf).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/kinds/kind.h"

namespace telvaro::engine::kinds {

class Wires {
 public:
  // The wire of `key`, made when no device holds one.
  std::shared_ptr<Wire> Get(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<Wire>> wires_;
  std::size_t sweepAt_ = 64;  // forget expired entries once the map grows to this
};

}  // namespace telvaro::engine::kinds

// Persistence of device energy and run-time counters (table device_counters),
// one row per device keyed by device_uuid. UpdatedAt is the simulated time
// the caller took the snapshot at. Thread-safe; the last write wins.
//
// Lifetime: the database must outlive the store.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/records.h"
#include "util/result.h"

namespace telvaro::store {

class Database;

class CounterStore {
 public:
  explicit CounterStore(Database& db) : db_(db) {}
  CounterStore(const CounterStore&) = delete;
  CounterStore& operator=(const CounterStore&) = delete;

  // The device's row, or nothing when it never saved one.
  Result<std::optional<model::DeviceCounter>> GetCounter(const std::string& deviceUUID) const;
  // The rows of the devices named, by device UUID, in one query; a device
  // that never saved one is absent. An empty list reads nothing.
  Result<std::unordered_map<std::string, model::DeviceCounter>> GetCounters(
      const std::vector<std::string>& deviceUUIDs) const;
  // Insert-or-update on device_uuid (one statement).
  Status SaveCounter(const model::DeviceCounter& c);
  // Every row written with the same conflict rule in one transaction: all or
  // none. An empty list does nothing.
  Status BatchSaveCounters(const std::vector<model::DeviceCounter>& list);
  Status DeleteCounter(const std::string& deviceUUID);

 private:
  Database& db_;
};

}  // namespace telvaro::store

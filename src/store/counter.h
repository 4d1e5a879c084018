// Persistence of what running devices keep across runs (energy and run-time
// counters today): per device a set of key -> value pairs, one row per key in
// the table device_counter_values, keyed by (device_uuid, key). The keys are
// the device kind's own (engine/kinds); the store knows none of them, so a new
// kind or a new persisted value needs no new column. UpdatedAt is the
// simulated time the caller took the snapshot at. Thread-safe; the last
// write of a key wins.
//
// Files of the previous version kept one row per device with fixed columns
// in the table device_counters; a data migration (migrations.h) copied those
// values here once, and the old table is left as it was.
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

  // The device's values (in key order, UpdatedAt the latest of their
  // writes), or nothing when it never saved any.
  Result<std::optional<model::DeviceCounter>> GetCounter(const std::string& deviceUUID) const;
  // The values of the devices named, by device UUID, in one query; a device
  // that never saved any is absent. An empty list reads nothing.
  Result<std::unordered_map<std::string, model::DeviceCounter>> GetCounters(
      const std::vector<std::string>& deviceUUIDs) const;
  // Insert-or-update of every key of the device (one statement for up to
  // 64 keys); keys stored before and not named stay. A device without
  // values writes nothing.
  Status SaveCounter(const model::DeviceCounter& c);
  // Every device's keys written with the same rule in one transaction: all
  // or none. An empty list does nothing.
  Status BatchSaveCounters(const std::vector<model::DeviceCounter>& list);
  // Removes every value of the device.
  Status DeleteCounter(const std::string& deviceUUID);

 private:
  Database& db_;
};

}  // namespace telvaro::store

#include "store/counter.h"

#include "store/rows.h"
#include "util/json.h"

namespace telvaro::store {

using model::DeviceCounter;

namespace {

// Columns a save overwrites when the device already has a row, in this order.
const char* const kUpdateColumnsForCounter[] = {"daily_energy", "total_energy", "run_hours",  "ep_positive", "ep_negative",
                                                "eq_positive",  "eq_negative",  "last_day", "updated_at"};

const std::string& Upsert() {
  static const std::string s = [] {
    std::string out = "ON CONFLICT (\"device_uuid\") DO UPDATE SET ";
    bool first = true;
    for (const char* col : kUpdateColumnsForCounter) {
      if (!first) out += ",";
      first = false;
      out += QuoteIdent(col) + " = excluded." + QuoteIdent(col);
    }
    return out;
  }();
  return s;
}

}  // namespace

Result<std::optional<DeviceCounter>> CounterStore::GetCounter(const std::string& deviceUUID) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<DeviceCounter>> {
    return First<DeviceCounter>(c, "\"device_uuid\" = ?", {deviceUUID});
  });
}

Result<std::unordered_map<std::string, DeviceCounter>> CounterStore::GetCounters(
    const std::vector<std::string>& deviceUUIDs) const {
  std::unordered_map<std::string, DeviceCounter> out;
  if (deviceUUIDs.empty()) return out;
  // The IDs go in as one JSON array: one statement text whatever their
  // number, prepared once per connection.
  static const std::string sql =
      SelectSql<DeviceCounter>("WHERE \"device_uuid\" IN (SELECT \"value\" FROM json_each(?))");
  return Run(db_, [&](Conn& c) -> Result<std::unordered_map<std::string, DeviceCounter>> {
    Stmt st(c, sql);
    st.Bind(util::Json(deviceUUIDs).dump());
    out.reserve(deviceUUIDs.size());
    while (st.Step()) {
      auto row = ReadRow<DeviceCounter>(st);
      std::string key = row.DeviceUUID;
      out.insert_or_assign(std::move(key), std::move(row));
    }
    return std::move(out);
  });
}

Status CounterStore::SaveCounter(const DeviceCounter& counter) {
  return Run(db_, [&](Conn& c) -> Status {
    std::vector<DeviceCounter> one{counter};
    InsertMany(c, one, Upsert());
    return {};
  });
}

Status CounterStore::BatchSaveCounters(const std::vector<DeviceCounter>& list) {
  if (list.empty()) return {};
  return Run(db_, [&](Conn& c) -> Status {
    std::vector<DeviceCounter> rows = list;
    Tx tx(c);
    InsertMany(c, rows, Upsert());
    tx.Commit();
    return {};
  });
}

Status CounterStore::DeleteCounter(const std::string& deviceUUID) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"device_counters\" WHERE \"device_uuid\" = ?", {deviceUUID});
    return {};
  });
}

}  // namespace telvaro::store

#include "store/counter.h"

#include <algorithm>

#include "store/rows.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace telvaro::store {

using model::DeviceCounter;

namespace {

// Rows one statement writes at most (fewer when the connection's bind limit
// demands): the statement of a full group is prepared once per connection.
constexpr std::size_t kRowsPerStatement = 128;
constexpr std::size_t kColumnsPerRow = 4;

const std::string& InsertHead() {
  static const std::string s =
      "INSERT INTO \"device_counter_values\" (\"device_uuid\", \"key\", \"value\", \"updated_at\") VALUES ";
  return s;
}
const std::string& Upsert() {
  static const std::string s =
      " ON CONFLICT (\"device_uuid\", \"key\") DO UPDATE SET \"value\" = excluded.\"value\", "
      "\"updated_at\" = excluded.\"updated_at\"";
  return s;
}

// The statement text for `rows` rows.
std::string InsertSql(std::size_t rows) {
  std::string sql = InsertHead();
  sql.reserve(sql.size() + rows * 10 + Upsert().size());
  for (std::size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,?,?)" : "(?,?,?,?)";
  return sql + Upsert();
}

// Writes every key of every device with the upsert, straight from the
// records (texts bound without copies), a statement per group of rows.
void WriteValues(Conn& c, const std::vector<DeviceCounter>& list) {
  const std::size_t per = std::clamp<std::size_t>(static_cast<std::size_t>(c.MaxVariables()) / kColumnsPerRow, 1,
                                                  kRowsPerStatement);
  // The snapshot time as text, once per distinct time (a flush shares one).
  std::vector<std::string> times(list.size());
  for (std::size_t d = 0; d < list.size(); ++d)
    times[d] = d > 0 && list[d].UpdatedAt == list[d - 1].UpdatedAt ? times[d - 1] : util::FormatDB(list[d].UpdatedAt);
  std::size_t total = 0;
  for (const auto& counter : list) total += counter.Values.size();
  const std::string full = InsertSql(per);
  std::size_t d = 0, k = 0;  // the next row: device d, its key k
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(per, total - done);
    Stmt st(c, n == per ? full : InsertSql(n), n == per);
    for (std::size_t i = 0; i < n; ++i) {
      while (k >= list[d].Values.size()) ++d, k = 0;
      const auto& [key, value] = list[d].Values[k++];
      st.BindRef(list[d].DeviceUUID);
      st.BindRef(key);
      st.Bind(value);
      st.BindRef(times[d]);
    }
    st.Exec();
    done += n;
  }
}

// Reads the rows of a query (device_uuid, key, value, updated_at; a
// device's rows together) into one counter per device.
void ReadValues(Stmt& st, std::unordered_map<std::string, DeviceCounter>& out) {
  DeviceCounter* cur = nullptr;
  std::string lastTime;
  util::Time lastParsed = util::kZeroTime;
  while (st.Step()) {
    const SQLite::Column uuid = st.Col(0);
    const char* id = uuid.getText();
    const std::size_t idLen = static_cast<std::size_t>(uuid.getBytes());
    if (cur == nullptr || cur->DeviceUUID.size() != idLen || cur->DeviceUUID.compare(0, idLen, id, idLen) != 0) {
      cur = &out[std::string(id, idLen)];
      cur->DeviceUUID.assign(id, idLen);
      cur->Values.reserve(4);
    }
    cur->Values.emplace_back(st.Col(1).getString(), st.Col(2).getDouble());
    // The rows of one snapshot share its time: parsed once.
    const SQLite::Column at = st.Col(3);
    if (at.isText()) {
      const char* text = at.getText();
      if (lastTime != text) {
        lastTime = text;
        auto t = util::ParseTime(lastTime);
        if (!t) t = util::ParseTime(lastTime + "Z");  // written without a zone: UTC
        lastParsed = t ? *t : util::kZeroTime;
      }
      if (lastParsed > cur->UpdatedAt) cur->UpdatedAt = lastParsed;
    }
  }
}

const std::string& SelectValues() {
  static const std::string s =
      "SELECT \"device_uuid\", \"key\", \"value\", \"updated_at\" FROM \"device_counter_values\" ";
  return s;
}

}  // namespace

Result<std::optional<DeviceCounter>> CounterStore::GetCounter(const std::string& deviceUUID) const {
  static const std::string sql = SelectValues() + "WHERE \"device_uuid\" = ? ORDER BY \"key\"";
  return Run(db_, [&](Conn& c) -> Result<std::optional<DeviceCounter>> {
    Stmt st(c, sql);
    st.Bind(deviceUUID);
    std::unordered_map<std::string, DeviceCounter> one;
    ReadValues(st, one);
    if (one.empty()) return std::optional<DeviceCounter>();
    return std::optional<DeviceCounter>(std::move(one.begin()->second));
  });
}

Result<std::unordered_map<std::string, DeviceCounter>> CounterStore::GetCounters(
    const std::vector<std::string>& deviceUUIDs) const {
  std::unordered_map<std::string, DeviceCounter> out;
  if (deviceUUIDs.empty()) return out;
  // The IDs go in as one JSON array: one statement text whatever their
  // number, prepared once per connection. The key's order walks each
  // device's rows together.
  static const std::string sql = SelectValues() +
                                 "WHERE \"device_uuid\" IN (SELECT \"value\" FROM json_each(?)) "
                                 "ORDER BY \"device_uuid\", \"key\"";
  return Run(db_, [&](Conn& c) -> Result<std::unordered_map<std::string, DeviceCounter>> {
    Stmt st(c, sql);
    st.Bind(util::Json(deviceUUIDs).dump());
    out.reserve(deviceUUIDs.size());
    ReadValues(st, out);
    return std::move(out);
  });
}

Status CounterStore::SaveCounter(const DeviceCounter& counter) {
  if (counter.Values.empty()) return {};
  return Run(db_, [&](Conn& c) -> Status {
    WriteValues(c, {counter});
    return {};
  });
}

Status CounterStore::BatchSaveCounters(const std::vector<DeviceCounter>& list) {
  if (list.empty()) return {};
  return Run(db_, [&](Conn& c) -> Status {
    Tx tx(c);
    WriteValues(c, list);
    tx.Commit();
    return {};
  });
}

Status CounterStore::DeleteCounter(const std::string& deviceUUID) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c, "DELETE FROM \"device_counter_values\" WHERE \"device_uuid\" = ?", {deviceUUID});
    return {};
  });
}

}  // namespace telvaro::store

// Counter persistence at fleet size: the counter store (one row per device
// and key in device_counter_values) against a reference of the layout it
// replaced, one row per device with fixed columns (written and read the way
// the previous store did: multi-row upserts of 64 rows in one transaction,
// and one json_each query for a group of devices), on the same database file
// in the same run.
//
// Per run, with half inverters (4 keys) and half meters (4 keys):
//   save   one part of the periodic flush: 2,000 devices in one transaction,
//          every key written
//   delta  the same part as the engine writes it in daylight: only the keys
//          that changed since the last save (an inverter's energies and run
//          hours, a meter's positive registers); the reference still writes
//          whole rows
//   read   the counters of 1,000 devices in one query (a bulk start's group)
// Prints ms per operation (median of the repetitions) and the ratio
// store / reference.
//
// Usage: counter_bench [devices=10000] [repetitions=15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/rows.h"
#include "store/store.h"
#include "util/json.h"
#include "util/strings.h"

namespace {

using namespace telvaro;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPart = 2000;
constexpr std::size_t kGroup = 1000;
const char* const kColumns[] = {"daily_energy", "total_energy", "run_hours",   "ep_positive",
                                "ep_negative",  "eq_positive",  "eq_negative", "last_day"};

std::string Uuid(std::size_t i) { return util::Sprintf("c0000000-0000-4000-8000-%012zu", i); }

// Device i's counter at round r: an inverter's four keys or a meter's
// (`changed`: only those that move in daylight).
model::DeviceCounter Counter(std::size_t i, int r, bool changed = false) {
  model::DeviceCounter c;
  c.DeviceUUID = Uuid(i);
  c.UpdatedAt = util::WallNow();
  const double v = static_cast<double>(i) + r * 0.25;
  if (i % 2 == 0) {
    c.Set("daily_energy", v / 10);
    c.Set("total_energy", v);
    c.Set("run_hours", v / 100);
    if (!changed) c.Set("last_day", 18);
  } else {
    c.Set("ep_positive", v);
    if (!changed) c.Set("ep_negative", 3);
    c.Set("eq_positive", v / 5);
    if (!changed) c.Set("eq_negative", 7);
  }
  return c;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The reference: fixed columns, one row per device.
void RefCreate(store::Conn& c) {
  store::Exec(c,
              "CREATE TABLE IF NOT EXISTS ref_counters (device_uuid text PRIMARY KEY, daily_energy real DEFAULT 0, "
              "total_energy real DEFAULT 0, run_hours real DEFAULT 0, ep_positive real DEFAULT 0, ep_negative real "
              "DEFAULT 0, eq_positive real DEFAULT 0, eq_negative real DEFAULT 0, last_day integer DEFAULT 0, "
              "updated_at datetime)");
}

void RefSave(store::Conn& c, const std::vector<model::DeviceCounter>& list) {
  constexpr std::size_t kRows = 64;
  std::string row = "(?,?,?,?,?,?,?,?,?,?)";
  std::string upsert = " ON CONFLICT (device_uuid) DO UPDATE SET ";
  for (std::size_t k = 0; k < 8; ++k)
    upsert += std::string(k ? "," : "") + kColumns[k] + " = excluded." + kColumns[k];
  upsert += ", updated_at = excluded.updated_at";
  store::Tx tx(c);
  for (std::size_t b = 0; b < list.size(); b += kRows) {
    const std::size_t e = std::min(list.size(), b + kRows);
    std::string sql = "INSERT INTO ref_counters VALUES ";
    for (std::size_t i = b; i < e; ++i) sql += (i == b ? "" : ",") + row;
    sql += upsert;
    store::Stmt st(c, sql, e - b == kRows);
    for (std::size_t i = b; i < e; ++i) {
      st.Bind(list[i].DeviceUUID);
      for (const char* col : kColumns) st.Bind(list[i].Get(col));
      st.Bind(util::FormatDB(list[i].UpdatedAt));
    }
    st.Exec();
  }
  tx.Commit();
}

// As the previous store read its rows: a record per device (its ID, the
// eight values, the snapshot time parsed), kept by device ID.
std::size_t RefRead(store::Conn& c, const std::vector<std::string>& ids) {
  store::Stmt st(c, "SELECT * FROM ref_counters WHERE device_uuid IN (SELECT value FROM json_each(?))");
  st.Bind(util::Json(ids).dump());
  struct Row {
    std::string uuid;
    double values[8];
    util::Time at;
  };
  std::unordered_map<std::string, Row> out;
  out.reserve(ids.size());
  while (st.Step()) {
    Row r;
    r.uuid = st.Col(0).getString();
    for (int k = 1; k <= 8; ++k) r.values[k - 1] = st.Col(k).getDouble();
    auto t = util::ParseTime(st.Col(9).getString());
    r.at = t ? *t : util::kZeroTime;
    std::string key = r.uuid;
    out.insert_or_assign(std::move(key), std::move(r));
  }
  return out.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::string dir = (std::filesystem::temp_directory_path() / "telvaro-counter-bench").string();
  std::filesystem::remove_all(dir);
  auto db = store::Open(dir + "/sim.db");
  if (!db.ok()) {
    std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
    return 1;
  }
  store::CounterStore counters(**db);
  {
    auto lease = (*db)->Borrow();
    RefCreate(*lease);
  }

  // Every device saved once, part by part, in both layouts.
  std::vector<double> saveStore, saveRef, deltaStore, readStore, readRef;
  for (int r = 0; r <= reps; ++r) {
    for (std::size_t b = 0; b < devices; b += kPart) {
      std::vector<model::DeviceCounter> part;
      for (std::size_t i = b; i < std::min(devices, b + kPart); ++i) part.push_back(Counter(i, r));
      auto t0 = Clock::now();
      if (!counters.BatchSaveCounters(part).ok()) return 1;
      auto t1 = Clock::now();
      {
        auto lease = (*db)->Borrow();
        RefSave(*lease, part);
      }
      auto t2 = Clock::now();
      if (r > 0) {  // the first round inserts; the later ones update, as a flush does
        saveStore.push_back(Ms(t1 - t0));
        saveRef.push_back(Ms(t2 - t1));
        std::vector<model::DeviceCounter> delta;
        for (std::size_t i = b; i < std::min(devices, b + kPart); ++i) delta.push_back(Counter(i, r, true));
        auto t3 = Clock::now();
        if (!counters.BatchSaveCounters(delta).ok()) return 1;
        deltaStore.push_back(Ms(Clock::now() - t3));
      }
    }
    for (std::size_t b = 0; r > 0 && b < devices; b += kGroup) {
      std::vector<std::string> ids;
      for (std::size_t i = b; i < std::min(devices, b + kGroup); ++i) ids.push_back(Uuid(i));
      auto t0 = Clock::now();
      auto got = counters.GetCounters(ids);
      auto t1 = Clock::now();
      std::size_t n = 0;
      {
        auto lease = (*db)->Borrow();
        n = RefRead(*lease, ids);
      }
      auto t2 = Clock::now();
      if (!got.ok() || got->size() != ids.size() || n != ids.size()) {
        std::fprintf(stderr, "read %zu / %zu of %zu\n", got.ok() ? got->size() : 0, n, ids.size());
        return 1;
      }
      readStore.push_back(Ms(t1 - t0));
      readRef.push_back(Ms(t2 - t1));
    }
  }
  std::printf("counters of %zu devices, %d rounds (medians):\n", devices, reps);
  const double s = Median(saveStore), sr = Median(saveRef), g = Median(readStore), gr = Median(readRef);
  std::printf("  save %zu devices:  key/value %7.2f ms  fixed columns %7.2f ms  ratio %.2f\n", kPart, s, sr, s / sr);
  const double dl = Median(deltaStore);
  std::printf("  delta %zu devices: key/value %7.2f ms  fixed columns %7.2f ms  ratio %.2f\n", kPart, dl, sr, dl / sr);
  std::printf("  read %zu devices:  key/value %7.2f ms  fixed columns %7.2f ms  ratio %.2f\n", kGroup, g, gr, g / gr);
  db->reset();
  std::filesystem::remove_all(dir);
  return 0;
}

// The forwarder mapping list of the console, read a page at a time: the cost
// of a page of a forwarder with 100,000 mappings against the same page of a
// forwarder with 1,000 (the reference, measured in the same run on the same
// file). An unfiltered page counts and skips index entries but joins only its
// own rows; the whole list and the name filter, which join every mapping, are
// printed for scale.
//
// Usage: mapping_page_bench [runs]   (median of `runs`, default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include "pointtable/registry.h"
#include "store/store.h"

namespace {

using telvaro::store::ForwardingStore;

// Median wall time of `runs` calls, in milliseconds.
double medianMs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mapping_page_bench: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("telvaro_mapping_page_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto registry = telvaro::pointtable::LoadBuiltin();
    check(registry.ok(), "no point tables");
    auto db = telvaro::store::Open((dir / "sim.db").string());
    check(db.ok(), "cannot open the database");
    telvaro::store::Stores stores(**db, registry->get());

    // One inverter bound to two forwarders, then copied with SQL: 33 copies
    // for the small forwarder, 3333 for the large one.
    telvaro::model::DeviceInstance d;
    d.UUID = "dev0";
    d.Name = "inv0";
    d.VendorID = "sungrow";
    d.ModelID = "sg110hx";
    d.StationID = "station_default";
    check(stores.config.CreateDevice(d).ok(), "cannot create the device");
    for (const char* id : {"small", "large"}) {
      telvaro::model::Forwarder f;
      f.ID = id;
      f.Name = id;
      f.Protocol = "iec104";
      f.ListenPort = std::string(id) == "small" ? 2404 : 2405;
      check(stores.forwarding.CreateForwarder(f).ok(), "cannot create a forwarder");
      check(stores.forwarding.AddDeviceAllPoints(id, "dev0").ok(), "cannot bind the device");
    }
    {
      auto lease = (*db)->Borrow();
      SQLite::Database& sql = lease->db();
      SQLite::Transaction tx(sql);
      const std::string copies = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 3333) ";
      sql.exec(copies +
               "INSERT INTO device_instances (uuid, name, vendor_id, model_id, station_id, status) "
               "SELECT 'dev'||i, 'inv'||i, 'sungrow', 'sg110hx', 'station_default', 'stopped' FROM n");
      sql.exec(copies +
               "INSERT INTO device_points (device_uuid, point_field, point_id, point_name, category) "
               "SELECT 'dev'||i, p.point_field, p.point_id||'_'||i, p.point_name, p.category "
               "FROM n, device_points p WHERE p.device_uuid = 'dev0'");
      sql.exec(copies +
               "INSERT INTO forward_mappings (id, forwarder_id, point_id, target_addr, enabled, unit) "
               "SELECT m.id||'_'||i, m.forwarder_id, m.point_id||'_'||i, m.target_addr + 100*i, 1, 1 "
               "FROM n, forward_mappings m WHERE m.forwarder_id = 'large' OR i <= 33");
      tx.commit();
    }

    const auto page = [&](const char* fwd, int64_t pageNo, const std::string& q = "", bool byUnit = false) {
      ForwardingStore::MappedPointFilter f;
      f.ForwarderID = fwd;
      f.NameContains = q;
      f.ByUnit = byUnit;
      f.Limit = 50;
      f.Offset = (pageNo - 1) * 50;
      auto got = stores.forwarding.ListMappedPointsPage(f);
      check(got.ok() && !got->Items.empty(), "empty page");
      return got->Total;
    };
    const int64_t small = page("small", 1), large = page("large", 1);
    std::printf("mappings: small %lld, large %lld; pages of 50; median of %d runs\n", static_cast<long long>(small),
                static_cast<long long>(large), runs);

    const double ref = medianMs(runs, [&] { page("small", 1); });
    struct Case {
      const char* name;
      bool whole;  // reads every mapping: fewer runs
      std::function<void()> run;
    } cases[] = {
        {"large, first page", false, [&] { page("large", 1); }},
        {"large, last page", false, [&] { page("large", (large + 49) / 50); }},
        {"large, last page by unit", false, [&] { page("large", (large + 49) / 50, "", true); }},
        {"large, name filter", true, [&] { page("large", 1, "inv3001"); }},
        {"large, whole list (unpaged)", true,
         [&] { check(stores.forwarding.ListMappedPointsByForwarder("large").ok(), "list"); }},
    };
    std::printf("%-34s %9.3f ms  (reference)\n", "small, first page", ref);
    for (const auto& c : cases) {
      const double ms = medianMs(c.whole ? std::max(1, runs / 5) : runs, c.run);
      std::printf("%-34s %9.3f ms  ratio %.1f\n", c.name, ms, ms / ref);
    }
  }
  fs::remove_all(dir);
  return 0;
}

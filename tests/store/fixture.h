// A fresh database file in a temporary directory for each test, opened with
// store::Open (migrated and seeded), the stores built on it, and a registry
// of the built-in point tables plus a test table.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pointtable/registry.h"
#include "store/rows.h"
#include "store/store.h"
#include "util/strings.h"

namespace telvaro::store::testing {

// A model "h3_model" of 40 points: f0..f2 take 2 registers, f3..f38 one,
// then one configuration point f39.
inline std::string TestModelYaml() {
  std::string y =
      "vendor_id: h3_vendor\nmodel_id: h3_model\nseries: t\nname: test model\ntype: meter\npoints:\n";
  for (int i = 0; i < 39; ++i)
    y += util::Sprintf(
        "  - {name: \"P%d\", field: f%d, address: %d, quantity: %d, dataType: %s, byteOrder: ABCD, scale: 1, "
        "signed: false, unit: \"\", writable: false, category: measure}\n",
        i, i, i * 2, i < 3 ? 2 : 1, i < 3 ? "uint32" : "uint16");
  y += "config_points:\n  - {name: \"C\", field: f39, address: 200, quantity: 1, dataType: uint16, byteOrder: ABCD, "
       "scale: 1, signed: false, unit: \"\", writable: true, category: control}\n";
  return y;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h3_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data/sim.db";
    auto reg = pointtable::LoadBuiltin();
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    registry_ = std::move(*reg);
    Status r = registry_->ReloadModel(TestModelYaml(), "test");
    ASSERT_TRUE(r.ok()) << r.error().message();
    Status s = Reopen(path_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  void TearDown() override {
    CloseDb();
    std::filesystem::remove_all(dir_);
  }

  // Closes the test database and opens the one at `path` (created, migrated
  // and seeded), with the stores on it.
  Status Reopen(const std::string& path, const DatabaseOptions& opts = {}) {
    CloseDb();
    auto db = Open(path, opts);
    if (!db) return db.error();
    db_ = std::move(*db);
    stores_ = std::make_unique<Stores>(*db_, registry_.get());
    return {};
  }
  void CloseDb() {
    stores_.reset();
    db_.reset();
  }

  Database* db() { return db_.get(); }
  ConfigStore& config() { return stores_->config; }
  ForwardingStore& forwarding() { return stores_->forwarding; }
  CounterStore& counters() { return stores_->counters; }
  BundleStore& bundles() { return stores_->bundles; }

  // Runs raw SQL on the test database.
  int64_t Sql(const std::string& sql, const Args& args = {}) {
    auto lease = db()->Borrow();
    return Exec(*lease, sql, args);
  }
  int64_t CountOf(const std::string& sql, const Args& args = {}) {
    auto lease = db()->Borrow();
    return Count(*lease, sql, args);
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<pointtable::Registry> registry_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Stores> stores_;
};

}  // namespace telvaro::store::testing

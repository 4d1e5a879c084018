// A fresh database file in a temporary directory for each test, opened with
// store::Init (migrated and seeded), plus a test point table in the registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pointtable/registry.h"
#include "store/db.h"
#include "store/rows.h"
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
    Status s = Init(path_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto reg = pointtable::Init();
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    Status r = (*reg)->ReloadModel(TestModelYaml(), "test");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void TearDown() override {
    Close();
    std::filesystem::remove_all(dir_);
  }

  // Runs raw SQL on the test database.
  int64_t Sql(const std::string& sql, const Args& args = {}) {
    auto lease = DB()->Borrow();
    return Exec(*lease, sql, args);
  }
  int64_t CountOf(const std::string& sql, const Args& args = {}) {
    auto lease = DB()->Borrow();
    return Count(*lease, sql, args);
  }

  std::string dir_;
  std::string path_;
};

}  // namespace telvaro::store::testing

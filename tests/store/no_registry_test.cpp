// Behaviour before any point table is loaded (own binary: the registry, once
// published, stays for the life of the process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "store/config_store.h"
#include "store/db.h"
#include "store/forwarding.h"
#include "store/vendor.h"

namespace telvaro::store {
namespace {

TEST(NoRegistry, PointGenerationRefusedAdaptersEmpty) {
  char tmpl[] = "/tmp/h3_noreg_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(Init(dir + "/sim.db").ok());

  Status s = GenerateDevicePoints("dev", "sg110hx");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "点表未初始化");

  model::DeviceInstance d;
  d.UUID = "dev";
  d.Name = "n";
  d.VendorID = "v";
  d.ModelID = "sg110hx";
  Status c = CreateDevice(d);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "点表未初始化");
  EXPECT_TRUE(GetDevice("dev")->has_value());  // the device stays, without points
  EXPECT_EQ(QuantityForPoint("anything"), 1);

  EXPECT_TRUE(ListVendors("")->empty());
  EXPECT_TRUE(ListModels("", "")->empty());
  EXPECT_FALSE(GetModel("sg110hx")->has_value());

  Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace telvaro::store

/*
 * Checks the JSON form of device models, points and vendors in both directions. Encoding is
 * compared as exact text, which fixes key names and key order; decoding must give back an equal
 * value, or an invalid-argument error when a member has the wrong type or does not fit its field.
 */
#include "model/point_table.h"

#include <gtest/gtest.h>

namespace telvaro::model {
namespace {

TEST(PointTableJson, KeysInOrderAndPointsLeftOutWhenEmpty) {
  DeviceModel m{"sg", "sungrow", "S", "逆变器", "inverter", 110000, 0, 0, 1, {}};
  EXPECT_EQ(util::Encode(ToJson(m)).value(),
            R"({"id":"sg","vendor_id":"sungrow","series":"S","name":"逆变器","type":"inverter",)"
            R"("rated_power":110000,"default_pt":0,"default_ct":1})");

  // One point is enough to make the points key appear, after all the header keys.
  m.Points.push_back({"总有功功率", "active_power", 5030, 2, "int32", "CDAB", 0.1, true, "W", false, "measure"});
  EXPECT_EQ(util::Encode(ToJson(m)).value(),
            R"({"id":"sg","vendor_id":"sungrow","series":"S","name":"逆变器","type":"inverter",)"
            R"("rated_power":110000,"default_pt":0,"default_ct":1,"points":[{"name":"总有功功率",)"
            R"("field":"active_power","address":5030,"quantity":2,"data_type":"int32","byte_order":"CDAB",)"
            R"("scale":0.1,"signed":true,"unit":"W","writable":false,"category":"measure"}]})");

  EXPECT_EQ(util::Encode(ToJson(Vendor{"acrel", "安科瑞", "meter"})).value(),
            R"({"id":"acrel","name":"安科瑞","type":"meter"})");
}

TEST(PointTableJson, FromJsonRoundTripsAndRejectsValuesThatDoNotFit) {
  // The first point sits at the upper edges, address 65535 and quantity 255, so the round trip
  // shows that the largest values survive. The negative rated power checks that the sign does too.
  DeviceModel m{"m", "v", "s", "n", "meter", -1, 0, 2, 3,
                {{"a", "f1", 65535, 255, "uint32", "DCBA", 0.001, false, "kWh", true, "control"},
                 {"b", "f2", 0, 1, "int16", "", 1, true, "", false, "signal"}}};
  auto back = DeviceModelFromJson(util::Parse(util::Encode(ToJson(m)).value()).value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  auto v = VendorFromJson(ToJson(Vendor{"x", "y", "z"}));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (Vendor{"x", "y", "z"}));

  // Out of range, negative, fractional or of another JSON type: each is refused, not rounded or
  // converted.
  for (const char* bad : {R"({"address":70000})", R"({"address":-1})", R"({"address":"12"})", R"({"address":1.5})",
                          R"({"quantity":300})", R"({"scale":"x"})", R"({"signed":1})", R"({"name":5})", "[]"}) {
    SCOPED_TRACE(bad);
    auto r = PointDefinitionFromJson(util::Parse(bad).value());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrCode::kInvalid);
  }
  EXPECT_FALSE(DeviceModelFromJson(util::Parse(R"({"points":{}})").value()).ok());
  // 256 is one past the largest quantity; a single bad point fails the whole model.
  EXPECT_FALSE(DeviceModelFromJson(util::Parse(R"({"points":[{"quantity":256}]})").value()).ok());
}

}  // namespace
}  // namespace telvaro::model

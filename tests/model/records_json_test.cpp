// JSON forms of the stored records.
#include <gtest/gtest.h>

#include "model/records_json.h"

namespace telvaro::model {
namespace {

// Pins down the JSON form of the stored records in both directions. ToJson output is compared as
// exact text or as an ordered key list, so renaming, moving or dropping a key fails a test.
// FromJson is then checked on what ToJson produced, and finally on input of the wrong type or with
// keys left out.
TEST(RecordsJson, KeysInOrderAlwaysPresent) {
  Scenario s{"sc", "名", "meter", R"({"current":8})", true};
  EXPECT_EQ(*util::Encode(ToJson(s)),
            R"({"id":"sc","name":"名","dev_type":"meter","params":"{\"current\":8}","builtin":true})");

  Station st;
  st.Latitude = 30;
  st.Longitude = 120.16;
  // Unset strings appear as "" and unset times as the first instant of year 1; no key is left out
  // for being empty.
  EXPECT_EQ(*util::Encode(ToJson(st)),
            R"({"id":"","name":"","latitude":30,"longitude":120.16,"timezone":"","season":"","weather":"",)"
            R"("cloud_event":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("weather_series_id":"","weather_replay":""})");

  Schedule sch{"p", "n", "meter", {}};
  // An empty list is written as [], not null.
  EXPECT_EQ(*util::Encode(ToJson(sch)), R"({"id":"p","name":"n","dev_type":"meter","slots":[]})");

  Forwarder f;
  f.DefaultSlaveAddr = 247;
  util::Json j = ToJson(f);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "protocol", "listen_port", "default_slave_addr", "unit_mode",
                                            "unbound_no_answer", "rtu_baud", "link_faults", "status", "interrupted",
                                            "created_at", "updated_at", "iec_k", "iec_w", "iec_t0", "iec_t1", "iec_t2",
                                            "iec_t3", "iec_cyclic", "iec_deadband", "register_layout"}));
  EXPECT_EQ(j["default_slave_addr"], 247);

  PointWithDevice p;
  p.ID = 7;
  p.TargetAddr = 3;
  keys.clear();
  const util::Json pj = ToJson(p);
  for (const auto& [k, _] : pj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_uuid", "point_field", "point_id", "point_name", "category",
                                            "created_at", "device_name", "model_id", "target_addr", "mapping_id",
                                            "enabled", "asdu_type", "iec_group", "deadband", "unit"}));
}

TEST(RecordsJson, RoundTrip) {
  DeviceInstance d;
  d.UUID = "u";
  d.Name = "逆变器";
  d.Mode = "schedule";
  d.Interrupted = true;
  // Milliseconds and a non-UTC offset are used so that a conversion losing the fraction or
  // shifting the time shows up in the comparison below.
  d.CreatedAt = *util::ParseTime("2024-05-01T09:05:03.042+08:00");
  d.UpdatedAt = d.CreatedAt;
  DeviceInstance back;
  ASSERT_TRUE(FromJson(ToJson(d), back).ok());
  EXPECT_EQ(back.UUID, "u");
  EXPECT_EQ(back.Name, "逆变器");
  EXPECT_TRUE(back.Interrupted);
  EXPECT_EQ(back.CreatedAt, d.CreatedAt);

  ConfigBundle b;
  b.Version = 1;
  b.Schedules.push_back({"p", "n", "meter", {{"s1", "p", "00:00", "24:00", "x"}}});
  b.ForwardMappings.push_back({"m", "f", "pt", 5, true, {}, {}});
  ConfigBundle b2;
  // Unlike the device above, the bundle goes through encoded text and is parsed again, which
  // covers nested lists too.
  ASSERT_TRUE(FromJson(util::Json::parse(*util::Encode(ToJson(b))), b2).ok());
  // Must stop the test on failure, since indexing an empty vector is undefined.
  ASSERT_EQ(b2.Schedules.size(), 1u);
  // The end of day stays "24:00" and is not folded into "00:00".
  EXPECT_EQ(b2.Schedules[0].Slots[0].End, "24:00");
  EXPECT_EQ(b2.ForwardMappings[0].TargetAddr, 5);
}

TEST(RecordsJson, WrongTypesAreErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"latitude":"north"})", "字段 latitude 类型错误"},
      {R"({"name":5})", "字段 name 类型错误"},
      {R"({"created_at":"yesterday"})", "字段 created_at 类型错误"},
      {R"([1])", "JSON 值不是对象"},
  };
  for (const auto& c : cases) {
    Station s;
    Status st = FromJson(util::Json::parse(c.json), s);
    // The error is read on the next line, so a success has to end the test here.
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().message(), c.message);
  }
  Forwarder f;
  // A JSON number is not enough: 300 is refused here although 247 is a usable address above, and
  // 1.5 is refused as a port because it is not whole.
  EXPECT_FALSE(FromJson(util::Json::parse(R"({"default_slave_addr":300})"), f).ok());
  EXPECT_FALSE(FromJson(util::Json::parse(R"({"listen_port":1.5})"), f).ok());
  // Missing and null keys keep the field.
  Station keep;
  keep.Name = "keep";
  // FromJson writes over an existing record, so a reused object keeps its old values wherever the
  // input is silent.
  ASSERT_TRUE(FromJson(util::Json::parse(R"({"name":null,"id":"x"})"), keep).ok());
  EXPECT_EQ(keep.Name, "keep");
  EXPECT_EQ(keep.ID, "x");
}

}  // namespace
}  // namespace telvaro::model

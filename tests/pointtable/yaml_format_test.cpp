/*
 * Checks the YAML form of a device model in both directions. parseYamlContent turns text into a
 * ModelFile, which keeps points and config points apart; toDeviceModel joins them into one list,
 * and writeModelYaml turns that model back into text. The parsing tests cover number forms, absent
 * keys, the register table and the exact error texts. The writing tests compare one document in
 * full, then send difficult strings and numbers through writer and parser and expect an equal
 * model.
 */
#include "pointtable/yaml_format.h"

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

namespace telvaro::pointtable {
namespace {

using model::DeviceModel;
using model::PointDefinition;

// The error text yaml-cpp itself gives for converting `key` of the document to T.
template <class T>
std::string readerError(const std::string& doc, const char* key) {
  // Runs the conversion in yaml-cpp directly, so the expected messages below are checked against
  // the library itself. If nothing throws, "no error" comes back and the comparison fails with
  // readable text.
  try {
    YAML::Node n = YAML::Load(doc);
    (void)n["points"][0][key].as<T>();
  } catch (const YAML::Exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(ParseYaml, ReadsEveryKeyInEitherNumberForm) {
  // The document mixes flow and block maps, comments, hex and decimal numbers, and unknown keys at
  // both levels, which the parser has to skip without an error.
  const std::string doc = R"(# comment line
vendor_id: acrel   # trailing comment
model_id: m1
series: S系列
name: 测试表
type: meter
default_pt: 10
default_ct: 0x20
rated_power: 5000
unknown_key: [1, 2]
points:
  - {name: "A相电流", field: ia, address: 0x001A, quantity: 1, dataType: uint16, byteOrder: ABCD, scale: 0.01, signed: false, unit: "A", writable: false, category: measure, extra: 1}
  - name: 总有功
    field: p
    address: 65535
    quantity: 2
    dataType: int32
    byteOrder: CDAB
    scale: 0x10
    signed: true
    unit: kW
    writable: true
    category: control
config_points:
  - {field: c1, address: 010}
)";
  auto r = parseYamlContent(doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ModelFile& f = *r;
  EXPECT_EQ(f.VendorID, "acrel");
  EXPECT_EQ(f.ModelID, "m1");
  EXPECT_EQ(f.Series, "S系列");
  EXPECT_EQ(f.Name, "测试表");
  EXPECT_EQ(f.Type, "meter");
  EXPECT_EQ(f.DefaultPT, 10);
  // Hex is accepted for integers and for the floating-point scale: 0x20 reads as 32 here, and the
  // second point's scale 0x10 as 16.
  EXPECT_EQ(f.DefaultCT, 32);
  EXPECT_EQ(f.RatedPower, 5000);
  ASSERT_EQ(f.Points.size(), 2u);
  EXPECT_EQ(f.Points[0], (PointDefinition{"A相电流", "ia", 26, 1, "uint16", "ABCD", 0.01, false, "A", false, "measure"}));
  EXPECT_EQ(f.Points[1], (PointDefinition{"总有功", "p", 65535, 2, "int32", "CDAB", 16, true, "kW", true, "control"}));
  ASSERT_EQ(f.ConfigPoints.size(), 1u);
  EXPECT_EQ(f.ConfigPoints[0].Field, "c1");
  EXPECT_EQ(f.ConfigPoints[0].Address, 8);  // a leading zero reads as octal
}

TEST(ParseYaml, MissingOrNullKeysReadAsZeroValues) {
  // An empty document, one with only a comment, one with keys left out, and one with keys present
  // but null all have to give the same zero values.
  for (const char* doc : {"", "# only a comment\n", "model_id: x\n",
                          "model_id: x\nseries:\nrated_power: ~\npoints:\nconfig_points: []\n"}) {
    SCOPED_TRACE(doc);
    auto r = parseYamlContent(doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->VendorID, "");
    EXPECT_EQ(r->Series, "");
    EXPECT_EQ(r->RatedPower, 0);
    EXPECT_EQ(r->DefaultPT, 0);
    EXPECT_TRUE(r->Points.empty());
    EXPECT_TRUE(r->ConfigPoints.empty());
  }
  auto r = parseYamlContent("points:\n  - {field: f}\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Points.size(), 1u);
  // The parser fills in no defaults for a point: quantity and scale stay 0 and the data type stays
  // empty, whereas the sheet reader derives them.
  EXPECT_EQ(r->Points[0], (PointDefinition{"", "f", 0, 0, "", "", 0, false, "", false, ""}));
}

// "register: input" marks a point of the device's input registers; it is
// written back only for those, and read back as it was written.
TEST(ParseYaml, RegisterTableOfAPoint) {
  auto r = parseYamlContent(
      "model_id: m\npoints:\n  - {field: a}\n  - {field: b, register: input}\n  - {field: c, register: holding}\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Points.size(), 3u);
  EXPECT_EQ(r->Points[0].Register, model::RegisterTable::kHolding);
  EXPECT_EQ(r->Points[1].Register, model::RegisterTable::kInput);
  EXPECT_EQ(r->Points[2].Register, model::RegisterTable::kHolding);
  auto text = writeModelYaml(toDeviceModel(*r));
  ASSERT_TRUE(text.ok());
  // Point c named the holding table explicitly, but the writer leaves that out. Reading back still
  // gives equal points, because a missing key means holding.
  EXPECT_EQ(text->find("register: holding"), std::string::npos);
  auto back = parseYamlContent(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Points, r->Points);

  // An unknown table name converts well as a string, so this message is the parser's own and
  // carries no line or column.
  auto bad = parseYamlContent("points:\n  - {field: a, register: coils}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "register: 只能是 holding 或 input, 得到 coils");
}

// Messages are compared exactly, position included, so a user can be led to the value that failed.
TEST(ParseYaml, ValueThatDoesNotFitFailsWithTheReadersError) {
  struct Case {
    const char* doc;
    const char* expect;  // exact message
  };
  // Kept as named strings because the case table stores their c_str() pointers, which must stay
  // valid until the loop ends.
  const std::string big = "points:\n  - {field: a, address: 70000}\n";
  const std::string qty = "points:\n  - {field: a, quantity: 300}\n";
  // The position is that of the value, counted from 1: 24 characters stand before 70000, hence
  // column 25. The value exceeds the 65535 of a uint16_t, as 300 exceeds the 255 of a uint8_t in
  // the next check.
  EXPECT_EQ(readerError<uint16_t>(big, "address"), "yaml-cpp: error at line 2, column 25: bad conversion");
  EXPECT_EQ(readerError<uint8_t>(qty, "quantity"), "yaml-cpp: error at line 2, column 26: bad conversion");
  const Case cases[] = {
      {big.c_str(), "yaml-cpp: error at line 2, column 25: bad conversion"},
      {qty.c_str(), "yaml-cpp: error at line 2, column 26: bad conversion"},
      {"points:\n  - {address: -1}\n", "yaml-cpp: error at line 2, column 15: bad conversion"},
      {"points:\n  - {address: abc}\n", "yaml-cpp: error at line 2, column 15: bad conversion"},
      {"points:\n  - {scale: fast}\n", "yaml-cpp: error at line 2, column 13: bad conversion"},
      {"points:\n  - {signed: 2}\n", "yaml-cpp: error at line 2, column 14: bad conversion"},
      {"rated_power: lots\n", "yaml-cpp: error at line 1, column 14: bad conversion"},
      {"name: [a, b]\n", "yaml-cpp: error at line 1, column 7: bad conversion"},
      {"points: text\n", "yaml-cpp: error at line 1, column 9: bad conversion"},
      {"points:\n  - just text\n", "yaml-cpp: error at line 2, column 5: bad conversion"},
      {"- a\n- b\n", "yaml-cpp: error at line 1, column 1: bad conversion"},
      {"model_id: [unclosed\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parseYamlContent(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrCode::kInvalid);
    // The unclosed list is a syntax error, not a failed conversion, so only the start of its
    // message is fixed. Both kinds carry the code kInvalid.
    if (c.expect != nullptr) {
      EXPECT_EQ(r.error().message(), c.expect);
    } else {
      EXPECT_EQ(r.error().message().rfind("yaml-cpp: error at line", 0), 0u) << r.error().message();
    }
  }
}

// The document puts config_points first to show that the order of the model's list comes from the
// conversion and not from the text.
TEST(ParseYaml, ModelListsConfigPointsAfterPoints) {
  auto r = parseYamlContent(
      "model_id: m\nconfig_points:\n  - {field: c1}\n  - {field: c2}\npoints:\n  - {field: p1}\n  - {field: p2}\n");
  ASSERT_TRUE(r.ok());
  DeviceModel m = toDeviceModel(*r);
  std::vector<std::string> fields;
  for (const auto& p : m.Points) fields.push_back(p.Field);
  EXPECT_EQ(fields, (std::vector<std::string>{"p1", "p2", "c1", "c2"}));
}

TEST(WriteYaml, WritesEveryKeyInOrderAsBlockYaml) {
  DeviceModel m;
  m.ID = "m1";
  m.VendorID = "acrel";
  m.Name = "表";
  m.Type = "meter";
  m.DefaultPT = 1;
  // The second point has empty texts, which must be written as "" because a bare key would be a
  // null. Neither point sets a register table, so no register key is expected.
  m.Points = {{"A相电压", "ua", 20, 2, "int32", "CDAB", 0.1, true, "V", false, "measure"},
              {"", "c", 0, 1, "uint16", "", 1, false, "", true, "control"}};
  auto text = writeModelYaml(m);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"(vendor_id: acrel
model_id: m1
series: ""
name: 表
type: meter
default_pt: 1
default_ct: 0
rated_power: 0
points:
  - name: A相电压
    field: ua
    address: 20
    quantity: 2
    dataType: int32
    byteOrder: CDAB
    scale: 0.1
    signed: true
    unit: V
    writable: false
    category: measure
  - name: ""
    field: c
    address: 0
    quantity: 1
    dataType: uint16
    byteOrder: ""
    scale: 1
    signed: false
    unit: ""
    writable: true
    category: control
config_points: []
)");

  // Even a model with nothing set writes both lists, as [] on the key's own line.
  DeviceModel empty;
  auto e = writeModelYaml(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_NE(e->find("\npoints: []\nconfig_points: []\n"), std::string::npos) << *e;
}

TEST(WriteYaml, RoundTripsAwkwardTextsAndNumbers) {
  DeviceModel m;
  // These texts look like a number, a boolean, a nested map with a comment, or a null. Unquoted,
  // "~" would come back as an empty string.
  m.ID = "0x10";
  m.VendorID = "true";
  m.Series = "123";
  m.Name = "a: b # c";
  m.Type = "~";
  m.RatedPower = -5;
  // This is 2^53 + 1, which a double cannot hold, so a detour through floating point would change
  // it to 9007199254740992.
  m.DefaultPT = 9007199254740993;
  const char* texts[] = {"",  "%RH", "null", "- x", "'q'", "\"dq\"", "W/m²", "[x]", "{y}", "  pad ", "line\nbreak", "*a", "&b",
                         "!t", "@", "`", "|", ">", "?", "yes", "0777", "1e3"};
  // Scales are compared for exact equality, so 1.0 / 3 has to be written with enough digits to
  // give the same double again.
  const double scales[] = {0.1, 0.001, 1e-05, 1e+21, 10, -2.5, 0, 123456.789, 1.0 / 3};
  int i = 0;
  // Each text is used for all string fields of a point. The 22 texts keep the casts in range: the
  // last has i = 21, giving address 63000 and quantity 231. One more text would wrap the address,
  // since 66000 is above 65535.
  for (const char* t : texts) {
    PointDefinition p{t, std::string("f") + t, static_cast<uint16_t>(i * 3000), static_cast<uint8_t>(i * 11), t, t,
                      scales[i % std::size(scales)], i % 2 == 0, t, i % 3 == 0, t};
    m.Points.push_back(p);
    ++i;
  }
  auto text = writeModelYaml(m);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto back = parseYamlContent(*text);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << *text;
  // The model has a single list, so the writer puts everything under points and the split from
  // config points is not restored.
  EXPECT_TRUE(back->ConfigPoints.empty());
  EXPECT_EQ(toDeviceModel(*back), m) << *text;
}

}  // namespace
}  // namespace telvaro::pointtable

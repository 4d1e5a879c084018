/*
 * Pins down the text that the JSON helpers write and the input that they refuse. Encoding is
 * checked for number form, key order, escapes and non-finite values, which Encode rejects and
 * EncodeLenient writes as null. Parsing accepts exactly one complete value of limited depth, and
 * the recursive helpers hold values built in code to a depth limit as well.
 */
#include "util/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace telvaro::util {
namespace {

// The table covers both switches to exponents: 1e20 is written out in full but 1e21 is not, and
// 2.5e-6 stays decimal while 1e-7 does not.
TEST(JsonEncode, NumbersTakeTheShortestForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {8.0, "8"},          {50000.0, "50000"}, {0.1, "0.1"},         {-12.3, "-12.3"},
      {1e-7, "1e-7"},      {1e21, "1e+21"},    {123456.789, "123456.789"},
      {0.0, "0"},          {1e20, "100000000000000000000"},          {2.5e-6, "0.0000025"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendNumber(out, c.in));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonEncode, NonFiniteIsAnError) {
  Json j = Json::object();
  j["v"] = std::nan("");
  EXPECT_FALSE(Encode(j).ok());
  j["v"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Encode(j).ok());
  EXPECT_EQ(EncodeLenient(j), "{\"v\":null}");
}

TEST(JsonEncode, KeepsInsertionOrderAndEscapes) {
  Json j = Json::object();
  j["z"] = "<a & b>";
  j["a"] = Json::array({1, true, nullptr, 2.5});
  j["m"] = "行\n\x01";
  EXPECT_EQ(*Encode(j), R"({"z":"<a & b>","a":[1,true,null,2.5],"m":"行\n\u0001"})");
  // The second argument adds escapes for <, > and &; control characters are escaped either way.
  EXPECT_EQ(*Encode(j, true), R"({"z":"\u003ca \u0026 b\u003e","a":[1,true,null,2.5],"m":"行\n\u0001"})");
}

TEST(JsonSortedKeys, SortsObjectsAtEveryDepthIncludingInsideArrays) {
  auto j = Parse(R"({"b":1,"a":{"z":[{"y":2,"x":3}],"c":null},"B":"s"})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*Encode(*SortedKeys(*j)), R"({"B":"s","a":{"c":null,"z":[{"x":3,"y":2}]},"b":1})");
}

TEST(JsonEncode, InvalidUtf8IsReplaced) {
  std::string out;
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD. The three bytes after it are valid,
  // U+2028, and come out as an escape.
  AppendString(out, std::string("a\xff\xe2\x80\xa8"));
  EXPECT_EQ(out, "\"a\\ufffd\\u2028\"");
}

TEST(JsonParse, ReportsErrors) {
  EXPECT_TRUE(Parse(R"({"a":1})").ok());
  auto r = Parse("{bad");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

// Bodies come from anyone: a NUL byte, bytes after the value and deep nesting
// are all refused, never parsed partly or recursed into.
TEST(JsonParse, RefusesNulTrailingBytesAndDeepNesting) {
  const std::string nul = std::string(R"({"name":"n","model_id":"adw300"})") + '\0' + "garbage";
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  const std::string huge = std::string(22000, '[') + std::string(22000, ']');
  // Brackets inside a string, even after an escaped quote, must not count as nesting.
  const std::string brackets_in_string = R"({"a":")" + std::string(100, '[') + R"(\"{"})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nul, false},
      {std::string("{}") + '\0', false},
      {R"({"a":1} {"b":2})", false},
      {"{} x", false},
      {"{}  \r\n\t", true},
      {deep64, true},
      {deep65, false},
      {huge, false},
      {brackets_in_string, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text).ok(), c.ok) << c.text.substr(0, 80);
}

// Values built in code can be deeper than any parse allows: the recursive
// helpers refuse them instead of overflowing the stack.
TEST(JsonHelpers, RefuseValuesNestedBeyondTheLimit) {
  Json deep = Json::object();
  for (int i = 0; i < 100000; ++i) {
    Json o = Json::object();
    // Moved, since copying the whole chain in each round would make the loop quadratic.
    o["k"] = std::move(deep);
    deep = std::move(o);
  }
  EXPECT_TRUE(DeeperThan(deep, kMaxNesting));
  EXPECT_FALSE(Encode(deep).ok());
  EXPECT_FALSE(SortedKeys(deep).ok());
  EXPECT_FALSE(EncodeLenient(deep).empty());

  Json ok = Json::array();
  // The empty array is level 1 and the loop adds kMaxNesting - 1 more, so the value sits exactly
  // at the limit.
  for (int i = 1; i < kMaxNesting; ++i) ok = Json::array({std::move(ok)});
  EXPECT_FALSE(DeeperThan(ok, kMaxNesting));
  EXPECT_TRUE(DeeperThan(ok, kMaxNesting - 1));
  EXPECT_TRUE(Encode(ok).ok());
  EXPECT_TRUE(SortedKeys(ok).ok());
}

}  // namespace
}  // namespace telvaro::util

/*
 * Checks the conversion between engineering values and 16-bit Modbus registers in both directions.
 * Encode divides the value by the scale, rounds it for integer types and lays the bytes out in the
 * requested order; Decode undoes the layout and multiplies by the scale. Tables pin exact
 * registers and error texts, and a round trip then joins the two halves, first through a struct
 * defined here and then through encode32 and decode32 alone. The tests share no state, so a row
 * can be added without regard to the others.
 */
#include "forwarder/modbus/codec.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace telvaro::forwarder::modbus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A record shaped like a point definition, to check the generic overloads.
struct Point {
  // The round-trip test fills these members by position with Point{type, order, 0.1}, so their
  // order matters.
  std::string DataType;
  std::string ByteOrder;
  double Scale = 1;
};

// value is in engineering units and want holds the registers in sending order. The raw number
// between them is value / scale: 230.26 at 0.1 gives 2302.6, which rounds to 2303.
struct EncodeCase {
  double value;
  const char* type;
  const char* order;
  double scale;
  std::vector<std::uint16_t> want;
};

TEST(CodecEncode, Table) {
  // Wrapping is modulo the type's width: 70000 - 65536 = 4464, and 40000 as int16 keeps its bit
  // pattern although it reads back as -25536. Type names match in any letter case; a byte order
  // may also carry surrounding spaces.
  const EncodeCase cases[] = {
      // Integer types: rounding half away from zero, wrapping instead of clamping.
      {-12.3, "int32", "ABCD", 0.1, {65535, 65413}},
      {230.26, "uint16", "", 0.1, {2303}},
      {0.5, "uint16", "", 1, {1}},
      {-0.5, "int16", "", 1, {0xFFFF}},
      {2.5, "int16", "", 1, {3}},
      {-2.5, "int16", "", 1, {0xFFFD}},
      {70000, "uint16", "", 1, {4464}},
      {-1, "uint16", "", 1, {65535}},
      {40000, "int16", "", 1, {40000}},
      {7, "u16", "", 0, {7}},  // scale 0 acts as 1
      {-1, "uint32", "ABCD", 1, {0xFFFF, 0xFFFF}},
      {4294967296.0 + 5, "uint32", "ABCD", 1, {0, 5}},  // 2^32 + 5 wraps
      {3000000000.0, "int32", "ABCD", 1, {0xB2D0, 0x5E00}},  // beyond 2^31 wraps
      {-3000000000.0, "i32", "ABCD", 1, {0x4D2F, 0xA200}},
      // One 32-bit word 0x11223344 in every byte order, for both integer families.
      {0x11223344, "uint32", "ABCD", 1, {0x1122, 0x3344}},
      {0x11223344, "u32", "CDAB", 1, {0x3344, 0x1122}},
      {0x11223344, "UINT32", "BADC", 1, {0x2211, 0x4433}},
      {0x11223344, "uint32", "DCBA", 1, {0x4433, 0x2211}},
      {0x11223344, "int32", " cdab ", 1, {0x3344, 0x1122}},
      {-123, "int32", "CDAB", 1, {0xFF85, 0xFFFF}},
      {-123, "Int32", "BADC", 1, {0xFFFF, 0x85FF}},
      {-123, "int32", "dcba", 1, {0x85FF, 0xFFFF}},
      // Scales on 32-bit types.
      {1234.5, "uint32", "CDAB", 0.01, {0xE23A, 0x0001}},  // 123450 = 0x0001E23A
      {-1.25, "int32", "ABCD", 0.001, {0xFFFF, 0xFB1E}},   // -1250
      {100, "uint32", "ABCD", 10, {0, 10}},
      // float32.
      {1.0, "float32", "ABCD", 1, {0x3F80, 0x0000}},
      {1.0, "FLOAT", "CDAB", 1, {0x0000, 0x3F80}},
      {1.0, "float", "DCBA", 1, {0x0000, 0x803F}},
      {5.0, "float32", "ABCD", 0.5, {0x4120, 0x0000}},  // raw 10.0
      // A 16-bit point ignores any byte order, valid or not.
      {5, "uint16", "nonsense", 1, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.order + " value " + std::to_string(c.value));
    auto r = Encode(c.value, RegisterFormat{c.type, c.order, c.scale});
    // ASSERT rather than EXPECT, because the next line dereferences the result. The first failing
    // row therefore ends the whole table.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(*r, ElementsAreArray(c.want));
  }
}

// Values with no integer image still give registers of the type's length and
// a fixed pattern; float32 keeps IEEE specials.
TEST(CodecEncode, NonFiniteAndHugeValuesHaveADefinedPattern) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    const char* type;
    double scale;
    std::vector<std::uint16_t> want;
  };
  // In the row beyond 2^63, both 2^63 and 2^40 are multiples of 2^32, so only 7 * 2^20 =
  // 0x00700000 remains. The 2^70 row spans bits 70 to 18, which just fits a double's 53-bit
  // significand, so its low bits are exact. The last row lies just below the midpoint between
  // FLT_MAX and the next power of two, hence no infinity.
  const Case cases[] = {
      {nan, "uint16", 1, {0}},
      {inf, "int16", 1, {0}},
      {-inf, "int32", 1, {0, 0}},
      {nan, "uint32", 1, {0, 0}},
      {1.0, "int32", 0x1p-1074, {0, 0}},  // 1 / tiny scale overflows to infinity
      {1e300, "int16", 1, {0}},           // 1e300 is a multiple of 2^32
      {0x1p63 + 0x1p40 + 7 * 0x1p20, "uint32", 1, {0x0070, 0x0000}},  // beyond 2^63: low bits kept
      {-0x1p70 - 0x1p33 - 0x1p18, "int32", 1, {0xFFFC, 0x0000}},     // -2^18 mod 2^32
      {inf, "float32", 1, {0x7F80, 0x0000}},
      {-inf, "float32", 1, {0xFF80, 0x0000}},
      {1e300, "float32", 1, {0x7F80, 0x0000}},  // past the float range: infinity
      {-1e39, "float32", 1, {0xFF80, 0x0000}},
      {0x1.fffffefffffffp127, "float32", 1, {0x7F7F, 0xFFFF}},  // rounds down to FLT_MAX
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value));
    auto r = Encode(c.value, RegisterFormat{c.type, "ABCD", c.scale});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(*r, ElementsAreArray(c.want));
  }
  auto nanf = Encode(nan, RegisterFormat{"float32", "ABCD", 1});
  ASSERT_TRUE(nanf.ok());
  // NaN needs all exponent bits set and a non-zero mantissa; with a zero mantissa it would be
  // infinity. Sign and payload are left open, so the registers are not compared with a fixed
  // pattern.
  EXPECT_EQ((*nanf)[0] & 0x7F80, 0x7F80);
  EXPECT_NE(((*nanf)[0] & 0x007F) | (*nanf)[1], 0);
}

// regs may be longer than the type needs; want is the raw number after multiplying by scale.
struct DecodeCase {
  std::vector<std::uint16_t> regs;
  const char* type;
  const char* order;
  double scale;
  double want;
};

TEST(CodecDecode, Table) {
  // Signedness is applied before the scale: 0xFFFF is -1 as int16 and gives -0.5 at 0.5, but 65535
  // as uint16 gives 32767.5.
  const DecodeCase cases[] = {
      {{0xFFFF}, "int16", "", 0.5, -0.5},
      {{0xFFFF}, "uint16", "", 0.5, 32767.5},
      {{40000}, "int16", "", 1, -25536},
      {{2303}, "uint", "", 0.1, 230.3},
      {{7}, "INT", "", 0, 7},
      {{65535, 65413}, "int32", "ABCD", 0.1, -12.3},
      {{0x0000, 0x0001, 0x0002}, "int32", "ABCD", 2, 2},  // reads only two registers
      {{0xFFFF, 0xFFFF}, "uint32", "", 1, 4294967295.0},
      {{0x3344, 0x1122}, "uint32", "CDAB", 1, 0x11223344},
      {{0x2211, 0x4433}, "u32", "badc", 1, 0x11223344},
      {{0x4433, 0x2211}, "uint32", " DCBA", 1, 0x11223344},
      {{0x3F80, 0x0000}, "float32", "ABCD", 2, 2.0},
      {{0x0000, 0x3F80}, "Float", "CDAB", 1, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.order);
    auto r = Decode(c.regs, RegisterFormat{c.type, c.order, c.scale});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The tolerance is relative for results above 1 and stays at 1e-9 below that. Exact equality
    // would be too strict, since scales such as 0.1 have no exact binary form.
    EXPECT_NEAR(*r, c.want, 1e-9 * std::max(1.0, std::fabs(c.want)));
  }
}

TEST(CodecDecode, RoundTripGivesTheValueAtThePointsResolution) {
  const char* orders[] = {"ABCD", "CDAB", "BADC", "DCBA"};
  const char* types[] = {"int32", "uint32", "float32"};
  for (const char* type : types) {
    for (const char* order : orders) {
      SCOPED_TRACE(std::string(type) + "/" + order);
      const Point pd{type, order, 0.1};
      auto regs = Encode(4321.26, pd);
      ASSERT_TRUE(regs.ok());
      auto back = Decode(*regs, pd);
      ASSERT_TRUE(back.ok());
      if (std::string(type) == "float32") {
        // float32 stores 43212.6 without rounding to an integer. Floats near that size are 1/256
        // apart, so after scaling the error stays well under 1e-3.
        EXPECT_NEAR(*back, 4321.26, 1e-3);
      } else {
        // The integer types round 43212.6 to 43213, so the value comes back as 4321.3 and not as
        // the 4321.26 that went in.
        EXPECT_NEAR(*back, 4321.3, 1e-9);
      }
    }
  }
  // Every word survives encode32/decode32 in every order.
  for (const char* order : orders) {
    // 0x11223344 has four different bytes, so a misplaced one shows; the others cover the extremes
    // and the top bit.
    for (std::uint32_t w : {0u, 1u, 0x11223344u, 0x80000000u, 0xFFFFFFFFu}) {
      auto pair = encode32(w, order);
      ASSERT_TRUE(pair.ok());
      auto back = decode32(*pair, order);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, w) << order;
    }
  }
}

TEST(Codec, ErrorTexts) {
  struct Case {
    std::vector<std::uint16_t> regs;  // decode input
    const char* type;
    const char* order;
    const char* want;
    // Selects the direction. Encode rows leave regs empty because the value passed is fixed at 1.
    bool encode;
  };
  // Messages quote the type and order exactly as given, spaces included. A type is not trimmed, so
  // " uint16" is refused, while " abdc " fails for its letters: " cdab " is accepted above.
  const Case cases[] = {
      {{}, " uint16", "", "modbus: unsupported data_type:  uint16", true},
      {{}, "Double", "", "modbus: unsupported data_type: Double", true},
      {{1}, "Double", "", "modbus: unsupported data_type: Double", false},
      {{}, "int32", " abdc ", "modbus: unsupported byte_order:  abdc ", true},
      {{1, 2}, "uint32", "ABDC", "modbus: unsupported byte_order: ABDC", false},
      {{}, "uint16", "", "modbus: need >=1 reg for uint16", false},
      {{}, "int16", "", "modbus: need >=1 reg for int16", false},
      {{1}, "int32", "XXXX", "modbus: need >=2 regs for 32-bit value", false},  // count first
      {{1}, "float32", "", "modbus: need >=2 regs for 32-bit value", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const RegisterFormat fmt{c.type, c.order, 1};
    if (c.encode) {
      auto r = Encode(1, fmt);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      auto r = Decode(c.regs, fmt);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Codec, Helpers) {
  EXPECT_EQ(swapBytes(0x1234), 0x3412);
  // A scale of 0 counts as 1; multiplying by it would turn each reading into 0.
  EXPECT_EQ(applyScale(5, 0), 5);
  EXPECT_EQ(applyScale(5, 0.5), 2.5);
  // An empty order means ABCD, high word first.
  EXPECT_THAT(*encode32(0xAABBCCDD, ""), ElementsAre(0xAABB, 0xCCDD));
}

}  // namespace
}  // namespace telvaro::forwarder::modbus

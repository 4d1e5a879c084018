/*
 * Converts between engineering values and 16-bit Modbus registers. Encode divides by the scale,
 * forms a 16- or 32-bit pattern and, for 32 bits, lays it out through encode32; Decode runs the
 * same path backwards through decode32 and multiplies by the scale. Type and order texts are first
 * mapped to enums, and an unrecognised text that is needed yields a kInvalid error. The functions
 * keep no state between calls.
 */
#include "app/forwarder/modbus/codec.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "util/strings.h"

namespace telvaro::forwarder::modbus {
namespace {

enum class Kind { kUnknown, kUint16, kInt16, kUint32, kInt32, kFloat32 };

// Case is ignored but spaces are not trimmed, and an empty text is unknown: unlike the byte order,
// the type has no default.
Kind KindOf(std::string_view data_type) {
  const std::string t = util::ToLower(data_type);
  if (t == "uint16" || t == "u16" || t == "uint") return Kind::kUint16;
  if (t == "int16" || t == "i16" || t == "int") return Kind::kInt16;
  if (t == "uint32" || t == "u32") return Kind::kUint32;
  if (t == "int32" || t == "i32") return Kind::kInt32;
  if (t == "float32" || t == "float") return Kind::kFloat32;
  return Kind::kUnknown;
}

enum class Order { kUnknown, kABCD, kCDAB, kBADC, kDCBA };

Order OrderOf(std::string_view byte_order) {
  const std::string o = util::ToUpper(util::TrimSpace(byte_order));
  // A missing byte order means high word first.
  if (o.empty() || o == "ABCD") return Order::kABCD;
  if (o == "CDAB") return Order::kCDAB;
  if (o == "BADC") return Order::kBADC;
  if (o == "DCBA") return Order::kDCBA;
  return Order::kUnknown;
}

Error UnsupportedType(std::string_view data_type) {
  return Error("modbus: unsupported data_type: " + std::string(data_type), ErrCode::kInvalid);
}

Error UnsupportedOrder(std::string_view byte_order) {
  return Error("modbus: unsupported byte_order: " + std::string(byte_order), ErrCode::kInvalid);
}

// A scale of 0 counts as 1, which keeps the division in Encode finite; both directions must use
// this same rule for values to survive a round trip.
double EffectiveScale(double scale) { return scale == 0 ? 1 : scale; }

// The integer register bits of raw: rounded half away from zero, then reduced
// modulo 2^32. For values inside the 32-bit (or 64-bit) range this equals the
// two's-complement conversion; beyond it the same modular rule continues, so
// no double is ever converted to an integer type it does not fit. NaN and
// infinities give 0.
std::uint32_t WrapToWord(double raw) {
  if (!std::isfinite(raw)) return 0;
  constexpr double kTwo32 = 4294967296.0;
  double m = std::fmod(std::round(raw), kTwo32);  // exact, |m| < 2^32
  // Converting a double of -1 or less to an unsigned type is undefined, so negatives are shifted
  // up first: -1 becomes 4294967295, whose low 16 bits are 0xFFFF.
  if (m < 0) m += kTwo32;                          // exact: m is integral
  return static_cast<std::uint32_t>(m);
}

// raw as the nearest single-precision float, without relying on an
// out-of-range double -> float conversion: finite values past the largest
// float round to it or to infinity exactly as IEEE round-to-nearest-even does.
float ToFloat32(double raw) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and 2^128; the tie rounds to even, i.e. infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN and infinities skip this branch because float can represent them, so the plain cast below
  // handles them.
  if (std::isfinite(raw) && std::fabs(raw) > kMax) {
    const float mag = std::fabs(raw) < kOverflow ? std::numeric_limits<float>::max()
                                                 : std::numeric_limits<float>::infinity();
    return raw < 0 ? -mag : mag;
  }
  return static_cast<float>(raw);
}

}  // namespace

double applyScale(double raw, double scale) { return raw * EffectiveScale(scale); }

// Splits a word into two registers in transmission order. 0x12345678 gives 0x1234, 0x5678 as ABCD
// and 0x5678, 0x1234 as CDAB; BADC and DCBA use those same two layouts but pass each half through
// swapBytes.
Result<std::array<std::uint16_t, 2>> encode32(std::uint32_t word, std::string_view order) {
  const auto hi = static_cast<std::uint16_t>(word >> 16);
  const auto lo = static_cast<std::uint16_t>(word & 0xFFFF);
  switch (OrderOf(order)) {
    case Order::kABCD: return std::array<std::uint16_t, 2>{hi, lo};
    case Order::kCDAB: return std::array<std::uint16_t, 2>{lo, hi};
    case Order::kBADC: return std::array<std::uint16_t, 2>{swapBytes(hi), swapBytes(lo)};
    case Order::kDCBA: return std::array<std::uint16_t, 2>{swapBytes(lo), swapBytes(hi)};
    case Order::kUnknown: break;
  }
  return UnsupportedOrder(order);
}

// Undoes encode32 for the same order text. Registers after the second are ignored, and the length
// is checked before the order, so a short span reports its length even when the order is unknown
// too.
Result<std::uint32_t> decode32(std::span<const std::uint16_t> regs, std::string_view order) {
  if (regs.size() < 2) return Error("modbus: need >=2 regs for 32-bit value", ErrCode::kInvalid);
  const std::uint16_t a = regs[0];
  const std::uint16_t b = regs[1];
  std::uint16_t hi = 0;
  std::uint16_t lo = 0;
  switch (OrderOf(order)) {
    case Order::kABCD: hi = a; lo = b; break;
    case Order::kCDAB: hi = b; lo = a; break;
    // The halves are put back in place and each goes through swapBytes again, mirroring the
    // matching case in encode32.
    case Order::kBADC: hi = swapBytes(a); lo = swapBytes(b); break;
    case Order::kDCBA: hi = swapBytes(b); lo = swapBytes(a); break;
    case Order::kUnknown: return UnsupportedOrder(order);
  }
  return (static_cast<std::uint32_t>(hi) << 16) | lo;
}

Result<Registers> Encode(double value, const RegisterFormat& fmt) {
  const Kind kind = KindOf(fmt.DataType);
  if (kind == Kind::kUnknown) return UnsupportedType(fmt.DataType);
  // The register holds the value in units of the scale: 50 with a scale of 0.5 is stored as 100.
  const double raw = value / EffectiveScale(fmt.Scale);
  if (kind == Kind::kUint16 || kind == Kind::kInt16) {
    // Signed and unsigned share this line because their low 16 bits are equal: -5 is stored as
    // 0xFFFB. Values out of range wrap instead of saturating, so 70000 becomes 4464. The byte
    // order is not consulted for a single register.
    return Registers{static_cast<std::uint16_t>(WrapToWord(raw) & 0xFFFF)};
  }
  // Only the float type keeps the fraction; integer types are rounded inside WrapToWord.
  const std::uint32_t word =
      kind == Kind::kFloat32 ? std::bit_cast<std::uint32_t>(ToFloat32(raw)) : WrapToWord(raw);
  auto regs = encode32(word, fmt.ByteOrder);
  if (!regs) return regs.error();
  return Registers{(*regs)[0], (*regs)[1]};
}

Result<double> Decode(std::span<const std::uint16_t> regs, const RegisterFormat& fmt) {
  double raw = 0;
  switch (KindOf(fmt.DataType)) {
    case Kind::kUint16:
      if (regs.empty()) return Error("modbus: need >=1 reg for uint16", ErrCode::kInvalid);
      raw = regs[0];
      break;
    case Kind::kInt16:
      if (regs.empty()) return Error("modbus: need >=1 reg for int16", ErrCode::kInvalid);
      // The cast restores the sign, so 0xFFFB reads as -5 where uint16 would give 65531.
      raw = static_cast<std::int16_t>(regs[0]);
      break;
    case Kind::kUint32:
    case Kind::kInt32:
    case Kind::kFloat32: {
      auto word = decode32(regs, fmt.ByteOrder);
      if (!word) return word.error();
      const Kind kind = KindOf(fmt.DataType);
      if (kind == Kind::kInt32) {
        raw = static_cast<std::int32_t>(*word);
      } else if (kind == Kind::kFloat32) {
        // The bits are reinterpreted, not converted: 0x3F800000 reads as 1.0, not as 1065353216.
        raw = std::bit_cast<float>(*word);
      } else {
        // A double holds every 32-bit integer exactly, so nothing is lost before scaling.
        raw = *word;
      }
      break;
    }
    case Kind::kUnknown:
      return UnsupportedType(fmt.DataType);
  }
  return applyScale(raw, fmt.Scale);
}

}  // namespace telvaro::forwarder::modbus

// Register codec: converts between an engineering value (double) and the
// 16-bit Modbus registers that carry it, following a point's data type, byte
// order and scale. Pure functions without state; safe from any thread.
//
// Data types (matched case-insensitively, blanks are not trimmed):
//   "uint16" "u16" "uint"  -> 1 register, unsigned
//   "int16"  "i16" "int"   -> 1 register, two's complement
//   "uint32" "u32"         -> 2 registers, unsigned
//   "int32"  "i32"         -> 2 registers, two's complement
//   "float32" "float"      -> 2 registers, IEEE 754 single
// Byte orders (32-bit types only; trimmed, case-insensitive, "" = "ABCD"):
//   with the word's bytes A B C D from most to least significant,
//   "ABCD" -> [AB, CD]   "CDAB" -> [CD, AB]   "BADC" -> [BA, DC]   "DCBA" -> [DC, BA]
// Scale: engineering value = raw × scale; a scale of exactly 0 counts as 1.
//
// Integer encoding rounds raw = value / scale half away from zero and does not
// clamp: the register bits are the rounded value modulo 2^16 (16-bit types) or
// 2^32 (32-bit types), so 70000 as uint16 gives 4464 and -1 gives 65535. This
// modular rule holds for every finite value, however large. NaN and ±infinity
// have no integer value; integer types encode them as all-zero registers.
// float32 encodes NaN and infinities as such, and finite values beyond the
// single-precision range as ±infinity (IEEE rounding).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace telvaro::forwarder::modbus {

using Registers = std::vector<std::uint16_t>;

// The three fields of a point definition the codec reads. The views must stay
// valid for the call only.
struct RegisterFormat {
  std::string_view DataType;
  std::string_view ByteOrder;
  double Scale = 1;
};

// Encodes value into one register (16-bit types) or two (32-bit types).
// Fails only for an unknown data type or, for 32-bit types, an unknown byte
// order ("modbus: unsupported data_type: X", "modbus: unsupported byte_order: X").
Result<Registers> Encode(double value, const RegisterFormat& fmt);

// A format with its data type and byte order looked up once, for a register
// map that encodes the same points on every read: EncodeWords then does no
// string work and no allocation.
enum class WordKind : std::uint8_t { kUint16, kInt16, kUint32, kInt32, kFloat32 };
enum class WordOrder : std::uint8_t { kABCD, kCDAB, kBADC, kDCBA };
struct ResolvedFormat {
  WordKind Kind = WordKind::kUint16;
  WordOrder Order = WordOrder::kABCD;  // used by 32-bit kinds only
  double Scale = 1;
};

// Fails exactly where Encode would, with the same texts (a 16-bit type
// accepts any byte order).
Result<ResolvedFormat> Resolve(const RegisterFormat& fmt);

// Writes value's registers to out and returns how many (1 or 2); as Encode.
// Inline: a register map encodes every point of a read with it.
inline std::size_t EncodeWords(double value, const ResolvedFormat& fmt, std::array<std::uint16_t, 2>& out);

// Decodes the first one or two registers of regs (further ones are ignored).
Result<double> Decode(std::span<const std::uint16_t> regs, const RegisterFormat& fmt);

// Any record with DataType, ByteOrder and Scale fields (a point definition).
template <class Point>
  requires requires(const Point& p) {
    RegisterFormat{p.DataType, p.ByteOrder, p.Scale};
  }
Result<Registers> Encode(double value, const Point& pd) {
  return Encode(value, RegisterFormat{pd.DataType, pd.ByteOrder, pd.Scale});
}
template <class Point>
  requires requires(const Point& p) {
    RegisterFormat{p.DataType, p.ByteOrder, p.Scale};
  }
Result<double> Decode(std::span<const std::uint16_t> regs, const Point& pd) {
  return Decode(regs, RegisterFormat{pd.DataType, pd.ByteOrder, pd.Scale});
}

// The byte-order step: splits a 32-bit word into two registers.
Result<std::array<std::uint16_t, 2>> encode32(std::uint32_t word, std::string_view order);

// The byte-order step back: joins the first two registers into a word. Fewer
// than two registers fail with "modbus: need >=2 regs for 32-bit value" before
// the order is looked at.
Result<std::uint32_t> decode32(std::span<const std::uint16_t> regs, std::string_view order);

// raw × scale, a scale of 0 taken as 1.
double applyScale(double raw, double scale);

// The word with its two bytes exchanged.
constexpr std::uint16_t swapBytes(std::uint16_t w) {
  return static_cast<std::uint16_t>((w >> 8) | (w << 8));
}

namespace detail {

inline double EffectiveScale(double scale) { return scale == 0 ? 1 : scale; }

inline std::array<std::uint16_t, 2> Split(std::uint32_t word, WordOrder order) {
  const auto hi = static_cast<std::uint16_t>(word >> 16);
  const auto lo = static_cast<std::uint16_t>(word & 0xFFFF);
  switch (order) {
    case WordOrder::kABCD: return {hi, lo};
    case WordOrder::kCDAB: return {lo, hi};
    case WordOrder::kBADC: return {swapBytes(hi), swapBytes(lo)};
    case WordOrder::kDCBA: return {swapBytes(lo), swapBytes(hi)};
  }
  return {hi, lo};
}

// The integer register bits of raw: rounded half away from zero, then reduced
// modulo 2^32. For values inside the 32-bit (or 64-bit) range this equals the
// two's-complement conversion; beyond it the same modular rule continues, so
// no double is ever converted to an integer type it does not fit. NaN and
// infinities give 0.
inline std::uint32_t WrapToWord(double raw) {
  if (!std::isfinite(raw)) return 0;
  // Below 2^62 the rounded value is a 64-bit integer whose low 32 bits are
  // the answer: a truncating conversion and the exact fraction left (raw
  // minus its integral part loses nothing), instead of the remainder below.
  if (std::fabs(raw) < 0x1p62) {
    std::int64_t t = static_cast<std::int64_t>(raw);
    const double frac = raw - static_cast<double>(t);
    if (frac >= 0.5) ++t;
    else if (frac <= -0.5) --t;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t));
  }
  constexpr double kTwo32 = 4294967296.0;
  double m = std::fmod(std::round(raw), kTwo32);  // exact, |m| < 2^32
  if (m < 0) m += kTwo32;                          // exact: m is integral
  return static_cast<std::uint32_t>(m);
}

// raw as the nearest single-precision float, without relying on an
// out-of-range double -> float conversion: finite values past the largest
// float round to it or to infinity exactly as IEEE round-to-nearest-even does.
inline float ToFloat32(double raw) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and 2^128; the tie rounds to even, i.e. infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isfinite(raw) && std::fabs(raw) > kMax) {
    const float mag = std::fabs(raw) < kOverflow ? std::numeric_limits<float>::max()
                                                 : std::numeric_limits<float>::infinity();
    return raw < 0 ? -mag : mag;
  }
  return static_cast<float>(raw);
}

}  // namespace detail

inline std::size_t EncodeWords(double value, const ResolvedFormat& fmt, std::array<std::uint16_t, 2>& out) {
  const double raw = fmt.Scale == 1 ? value : value / detail::EffectiveScale(fmt.Scale);
  if (fmt.Kind == WordKind::kUint16 || fmt.Kind == WordKind::kInt16) {
    out[0] = static_cast<std::uint16_t>(detail::WrapToWord(raw) & 0xFFFF);
    return 1;
  }
  const std::uint32_t word = fmt.Kind == WordKind::kFloat32 ? std::bit_cast<std::uint32_t>(detail::ToFloat32(raw))
                                                            : detail::WrapToWord(raw);
  out = detail::Split(word, fmt.Order);
  return 2;
}

}  // namespace telvaro::forwarder::modbus

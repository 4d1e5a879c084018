#include "forwarder/modbus/codec.h"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "util/strings.h"

namespace telvaro::forwarder::modbus {
namespace {

// Nothing for a data type or byte order not listed in codec.h.
std::optional<WordKind> KindOf(std::string_view data_type) {
  const std::string t = util::ToLower(data_type);
  if (t == "uint16" || t == "u16" || t == "uint") return WordKind::kUint16;
  if (t == "int16" || t == "i16" || t == "int") return WordKind::kInt16;
  if (t == "uint32" || t == "u32") return WordKind::kUint32;
  if (t == "int32" || t == "i32") return WordKind::kInt32;
  if (t == "float32" || t == "float") return WordKind::kFloat32;
  return std::nullopt;
}

std::optional<WordOrder> OrderOf(std::string_view byte_order) {
  const std::string o = util::ToUpper(util::TrimSpace(byte_order));
  if (o.empty() || o == "ABCD") return WordOrder::kABCD;
  if (o == "CDAB") return WordOrder::kCDAB;
  if (o == "BADC") return WordOrder::kBADC;
  if (o == "DCBA") return WordOrder::kDCBA;
  return std::nullopt;
}

bool Is16Bit(WordKind kind) { return kind == WordKind::kUint16 || kind == WordKind::kInt16; }

std::array<std::uint16_t, 2> Split(std::uint32_t word, WordOrder order) {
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

Error UnsupportedType(std::string_view data_type) {
  return Error("modbus: unsupported data_type: " + std::string(data_type), ErrCode::kInvalid);
}

Error UnsupportedOrder(std::string_view byte_order) {
  return Error("modbus: unsupported byte_order: " + std::string(byte_order), ErrCode::kInvalid);
}

double EffectiveScale(double scale) { return scale == 0 ? 1 : scale; }

// The integer register bits of raw: rounded half away from zero, then reduced
// modulo 2^32. For values inside the 32-bit (or 64-bit) range this equals the
// two's-complement conversion; beyond it the same modular rule continues, so
// no double is ever converted to an integer type it does not fit. NaN and
// infinities give 0.
std::uint32_t WrapToWord(double raw) {
  if (!std::isfinite(raw)) return 0;
  // Below 2^62 the rounded value is a 64-bit integer whose low 32 bits are
  // the answer: one conversion instead of the remainder below.
  if (std::fabs(raw) < 0x1p62) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(raw)));
  constexpr double kTwo32 = 4294967296.0;
  double m = std::fmod(std::round(raw), kTwo32);  // exact, |m| < 2^32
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
  if (std::isfinite(raw) && std::fabs(raw) > kMax) {
    const float mag = std::fabs(raw) < kOverflow ? std::numeric_limits<float>::max()
                                                 : std::numeric_limits<float>::infinity();
    return raw < 0 ? -mag : mag;
  }
  return static_cast<float>(raw);
}

}  // namespace

double applyScale(double raw, double scale) { return raw * EffectiveScale(scale); }

Result<std::array<std::uint16_t, 2>> encode32(std::uint32_t word, std::string_view order) {
  const auto o = OrderOf(order);
  if (!o) return UnsupportedOrder(order);
  return Split(word, *o);
}

Result<std::uint32_t> decode32(std::span<const std::uint16_t> regs, std::string_view order) {
  if (regs.size() < 2) return Error("modbus: need >=2 regs for 32-bit value", ErrCode::kInvalid);
  const std::uint16_t a = regs[0];
  const std::uint16_t b = regs[1];
  std::uint16_t hi = 0;
  std::uint16_t lo = 0;
  const auto o = OrderOf(order);
  if (!o) return UnsupportedOrder(order);
  switch (*o) {
    case WordOrder::kABCD: hi = a; lo = b; break;
    case WordOrder::kCDAB: hi = b; lo = a; break;
    case WordOrder::kBADC: hi = swapBytes(a); lo = swapBytes(b); break;
    case WordOrder::kDCBA: hi = swapBytes(b); lo = swapBytes(a); break;
  }
  return (static_cast<std::uint32_t>(hi) << 16) | lo;
}

Result<ResolvedFormat> Resolve(const RegisterFormat& fmt) {
  const auto kind = KindOf(fmt.DataType);
  if (!kind) return UnsupportedType(fmt.DataType);
  ResolvedFormat r;
  r.Kind = *kind;
  r.Scale = fmt.Scale;
  if (!Is16Bit(*kind)) {
    const auto order = OrderOf(fmt.ByteOrder);
    if (!order) return UnsupportedOrder(fmt.ByteOrder);
    r.Order = *order;
  }
  return r;
}

std::size_t EncodeWords(double value, const ResolvedFormat& fmt, std::array<std::uint16_t, 2>& out) {
  const double raw = value / EffectiveScale(fmt.Scale);
  if (Is16Bit(fmt.Kind)) {
    out[0] = static_cast<std::uint16_t>(WrapToWord(raw) & 0xFFFF);
    return 1;
  }
  const std::uint32_t word =
      fmt.Kind == WordKind::kFloat32 ? std::bit_cast<std::uint32_t>(ToFloat32(raw)) : WrapToWord(raw);
  out = Split(word, fmt.Order);
  return 2;
}

Result<Registers> Encode(double value, const RegisterFormat& fmt) {
  const auto resolved = Resolve(fmt);
  if (!resolved) return resolved.error();
  std::array<std::uint16_t, 2> words{};
  const std::size_t n = EncodeWords(value, *resolved, words);
  return Registers(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
}

Result<double> Decode(std::span<const std::uint16_t> regs, const RegisterFormat& fmt) {
  const auto kind = KindOf(fmt.DataType);
  if (!kind) return UnsupportedType(fmt.DataType);
  double raw = 0;
  switch (*kind) {
    case WordKind::kUint16:
      if (regs.empty()) return Error("modbus: need >=1 reg for uint16", ErrCode::kInvalid);
      raw = regs[0];
      break;
    case WordKind::kInt16:
      if (regs.empty()) return Error("modbus: need >=1 reg for int16", ErrCode::kInvalid);
      raw = static_cast<std::int16_t>(regs[0]);
      break;
    case WordKind::kUint32:
    case WordKind::kInt32:
    case WordKind::kFloat32: {
      auto word = decode32(regs, fmt.ByteOrder);
      if (!word) return word.error();
      if (*kind == WordKind::kInt32) {
        raw = static_cast<std::int32_t>(*word);
      } else if (*kind == WordKind::kFloat32) {
        raw = std::bit_cast<float>(*word);
      } else {
        raw = *word;
      }
      break;
    }
  }
  return applyScale(raw, fmt.Scale);
}

}  // namespace telvaro::forwarder::modbus

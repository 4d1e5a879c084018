/*
 * Looks up a point's data type and byte order by name, then converts between engineering values
 * and register words. Encode runs Resolve and passes the result to the header's inline
 * EncodeWords. Decode goes the other way: it picks the type, joins two registers through decode32
 * where the type needs them, and finishes with applyScale. Unknown names and too few registers
 * come back as kInvalid errors.
 */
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

// Blanks alone trim to the empty string and so also select ABCD.
std::optional<WordOrder> OrderOf(std::string_view byte_order) {
  const std::string o = util::ToUpper(util::TrimSpace(byte_order));
  if (o.empty() || o == "ABCD") return WordOrder::kABCD;
  if (o == "CDAB") return WordOrder::kCDAB;
  if (o == "BADC") return WordOrder::kBADC;
  if (o == "DCBA") return WordOrder::kDCBA;
  return std::nullopt;
}

bool Is16Bit(WordKind kind) { return kind == WordKind::kUint16 || kind == WordKind::kInt16; }

Error UnsupportedType(std::string_view data_type) {
  return Error("modbus: unsupported data_type: " + std::string(data_type), ErrCode::kInvalid);
}

Error UnsupportedOrder(std::string_view byte_order) {
  return Error("modbus: unsupported byte_order: " + std::string(byte_order), ErrCode::kInvalid);
}


}  // namespace

double applyScale(double raw, double scale) { return raw * detail::EffectiveScale(scale); }

// With "DCBA", 0x12345678 becomes [0x7856, 0x3412]: the halves trade places and each has its bytes
// swapped.
Result<std::array<std::uint16_t, 2>> encode32(std::uint32_t word, std::string_view order) {
  const auto o = OrderOf(order);
  if (!o) return UnsupportedOrder(order);
  return detail::Split(word, *o);
}

Result<std::uint32_t> decode32(std::span<const std::uint16_t> regs, std::string_view order) {
  if (regs.size() < 2) return Error("modbus: need >=2 regs for 32-bit value", ErrCode::kInvalid);
  const std::uint16_t a = regs[0];
  const std::uint16_t b = regs[1];
  std::uint16_t hi = 0;
  std::uint16_t lo = 0;
  const auto o = OrderOf(order);
  if (!o) return UnsupportedOrder(order);
  // Each case undoes the same case of detail::Split, so the two switches must change together. For
  // DCBA, [0x7856, 0x3412] gives hi = 0x1234 and lo = 0x5678.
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
  // Kept as given, even 0; EncodeWords maps 0 to 1 when it divides.
  r.Scale = fmt.Scale;
  if (!Is16Bit(*kind)) {
    const auto order = OrderOf(fmt.ByteOrder);
    if (!order) return UnsupportedOrder(fmt.ByteOrder);
    r.Order = *order;
  }
  return r;
}

Result<Registers> Encode(double value, const RegisterFormat& fmt) {
  const auto resolved = Resolve(fmt);
  if (!resolved) return resolved.error();
  std::array<std::uint16_t, 2> words{};
  const std::size_t n = EncodeWords(value, *resolved, words);
  // A 16-bit type fills only words[0], so n, not the array's size, decides how many registers are
  // returned.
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
      // The cast restores the sign: register 0xFFFF becomes -1, where uint16 would give 65535.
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
        // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0, not
        // 1065353216.
        raw = std::bit_cast<float>(*word);
      } else {
        raw = *word;
      }
      break;
    }
  }
  // The inverse of the division in EncodeWords: raw 250 at scale 0.5 gives 125, and encoding 125
  // divides it back to 250.
  return applyScale(raw, fmt.Scale);
}

}  // namespace telvaro::forwarder::modbus

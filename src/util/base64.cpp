/*
 * Converts by regrouping bits: three bytes form a 24-bit value that is cut into four 6-bit
 * symbols, and decoding shifts symbols back in until a byte is complete. Both directions derive
 * from the same alphabet, the decoder through a reverse table built at compile time.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace telvaro::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// There is an entry for every byte value, so any character can be looked up; -1 marks those
// outside the alphabet.
constexpr std::array<int8_t, 256> Reverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[v >> s & 63];
  }
  // One byte left gives two symbols and "==", two give three symbols and "=". The single byte "M"
  // (0x4D) becomes "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  static constexpr auto kReverse = Reverse();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (const char ch : text) {
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
    if (ch == '=') {
      padded = true;
      continue;
    }
    const int8_t v = kReverse[static_cast<unsigned char>(ch)];
    if (v < 0 || padded) return std::nullopt;
    // At most 12 bits are pending at this point, so the mask drops only bits already written out.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  if (bits >= 6) return std::nullopt;  // one symbol alone cannot end the text
  return out;
}

}  // namespace telvaro::util

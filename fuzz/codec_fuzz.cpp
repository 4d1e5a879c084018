// libFuzzer target for the register codec: arbitrary values, scales, data
// types and byte orders. Encoding a known type with a known order must never
// fail and must give the type's register count; decoding arbitrary registers
// must not fail for known types; every word survives encode32/decode32; and
// integers inside a type's range survive Encode/Decode exactly at scale 1.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "forwarder/modbus/codec.h"

namespace m = telvaro::forwarder::modbus;

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

const char* const kTypes[] = {"uint16", "u16", "UINT", "int16", "I16", "int",
                              "uint32", "U32", "int32", "i32", "float32", "Float"};
const char* const kOrders[] = {"", "ABCD", " cdab", "BADC ", "dcba"};

template <class T>
T Take(const std::uint8_t*& p, std::size_t& n) {
  T v{};
  const std::size_t k = n < sizeof v ? n : sizeof v;
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = data;
  std::size_t n = size;
  const double value = Take<double>(p, n);
  const double scale = Take<double>(p, n);
  const std::uint8_t ti = Take<std::uint8_t>(p, n) % std::size(kTypes);
  const std::uint8_t oi = Take<std::uint8_t>(p, n) % std::size(kOrders);
  const std::uint16_t r0 = Take<std::uint16_t>(p, n);
  const std::uint16_t r1 = Take<std::uint16_t>(p, n);
  const std::string free_text(reinterpret_cast<const char*>(p), n);  // the rest

  const std::string_view type = kTypes[ti];
  const bool wide = ti >= 6;
  const m::RegisterFormat fmt{type, kOrders[oi], scale};

  auto enc = m::Encode(value, fmt);
  CHECK(enc.ok());
  CHECK(enc->size() == (wide ? 2u : 1u));
  auto dec = m::Decode(*enc, fmt);
  CHECK(dec.ok());

  const std::uint16_t regs[2] = {r0, r1};
  CHECK(m::Decode(regs, fmt).ok());

  // Exact integer round trips at scale 1.
  const m::RegisterFormat unit{type, kOrders[oi], 1};
  const double iv = std::trunc(std::fmod(value, 65536.0));
  if (std::isfinite(iv)) {
    const bool is_unsigned = ti <= 2 || ti == 6 || ti == 7;
    const bool in_range = is_unsigned ? iv >= 0 : (wide || (iv >= -32768 && iv <= 32767));
    if (in_range) {
      auto e = m::Encode(iv, unit);
      CHECK(e.ok());
      auto d = m::Decode(*e, unit);
      CHECK(d.ok() && *d == iv + 0.0);
    }
  }

  // The byte-order step is a bijection.
  const std::uint32_t word = (std::uint32_t{r0} << 16) | r1;
  auto pair = m::encode32(word, kOrders[oi]);
  CHECK(pair.ok());
  auto back = m::decode32(*pair, kOrders[oi]);
  CHECK(back.ok() && *back == word);

  // Free-form type and order texts: any result, but no crash, and a success
  // always has one or two registers.
  const std::size_t cut = free_text.size() / 2;
  const m::RegisterFormat any{std::string_view(free_text).substr(0, cut),
                              std::string_view(free_text).substr(cut), scale};
  auto e2 = m::Encode(value, any);
  if (e2.ok()) CHECK(e2->size() == 1 || e2->size() == 2);
  (void)m::Decode(regs, any);
  (void)m::Decode(std::span<const std::uint16_t>(regs, n % 3), any);
  return 0;
}

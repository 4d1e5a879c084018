// A handler for the fuzz targets: a fixed register map that traps when a
// request breaks what the server promises handlers (handler.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "forwarder/modbus/handler.h"

namespace m = telvaro::forwarder::modbus;

namespace fuzz {

// Every handler first traps on a request outside the promised bounds, then answers by address
// arithmetic alone, so a repeated request gets the same reply. Particular unit IDs and one written
// value select failure replies, letting fuzz input reach those paths too.
#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// Holding registers 100..199 and 65500..65535; coils 0..63.
class FixedMapHandler : public m::RequestHandler {
 public:
  m::RegistersResult HandleHoldingRegisters(const m::RegistersRequest& r) override {
    CheckRegisters(r, r.IsWrite ? m::kMaxWriteRegisters : m::kMaxReadRegisters);
    // A one-register write may arrive as function 6 or 16, a write of two or more only as 16, and
    // a read only as 3.
    CHECK(r.Function == (r.IsWrite ? (r.Quantity == 1 && r.Function == 6 ? 6 : 16) : 3));
    // The sum is 32-bit because a block ending at register 65535 has the end 65536, which 16 bits
    // would wrap to 0.
    for (std::uint32_t a = r.Address; a < std::uint32_t{r.Address} + r.Quantity; ++a) {
      if (!Mapped(a)) return m::ExceptionCode::kIllegalDataAddress;
    }
    if (r.IsWrite) {
      // Values[0] exists because CheckRegisters has required one value per written register and a
      // quantity of at least 1.
      if (r.Values[0] == 0xDEAD) return m::ExceptionCode::kIllegalDataValue;
      return std::span<const std::uint16_t>{};
    }
    if (r.UnitID == 0xEE) return m::ExceptionCode::kServerDeviceFailure;
    CHECK(r.Out.size() == r.Quantity);
    std::span<std::uint16_t> out = r.Out;
    // Reading from address 100 yields 3100, 3101 and so on; the cast keeps the low 16 bits for
    // high addresses.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(r.Address * 31 + i);
    // Unit 0xEF: a faulty handler answering the wrong count.
    if (r.UnitID == 0xEF) out = out.first(out.size() - 1);
    // The result views the request's own Out buffer, so it is valid only as long as that buffer.
    return std::span<const std::uint16_t>(out);
  }
  m::RegistersResult HandleInputRegisters(const m::RegistersRequest& r) override {
    CheckRegisters(r, m::kMaxReadRegisters);
    CHECK(!r.IsWrite && r.Function == 4);
    return m::ExceptionCode::kIllegalFunction;
  }
  m::BitsResult HandleCoils(const m::BitsRequest& r) override {
    CheckBits(r, r.IsWrite ? m::kMaxWriteBits : m::kMaxReadBits);
    // Address 60 with quantity 4 ends at 64 and passes; quantity 5 is refused.
    if (std::uint32_t{r.Address} + r.Quantity > 64) return m::ExceptionCode::kIllegalDataAddress;
    if (r.IsWrite) return std::vector<bool>{};
    std::vector<bool> out(r.Quantity);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ((r.Address + i) % 3) == 0;
    return out;
  }
  m::BitsResult HandleDiscreteInputs(const m::BitsRequest& r) override {
    CheckBits(r, m::kMaxReadBits);
    CHECK(!r.IsWrite && r.Function == 2);
    return m::ExceptionCode::kIllegalFunction;
  }

 private:
  static bool Mapped(std::uint32_t a) { return (a >= 100 && a < 200) || a >= 65500; }
  static void CheckRegisters(const m::RegistersRequest& r, std::uint16_t max) {
    CHECK(r.Quantity >= 1 && r.Quantity <= max);
    CHECK(std::uint32_t{r.Address} + r.Quantity <= m::kAddressSpace);
    // A read must carry no values at all.
    CHECK(r.Values.size() == (r.IsWrite ? r.Quantity : 0u));
  }
  static void CheckBits(const m::BitsRequest& r, std::uint16_t max) {
    CHECK(r.Quantity >= 1 && r.Quantity <= max);
    CHECK(std::uint32_t{r.Address} + r.Quantity <= m::kAddressSpace);
    CHECK(r.Values.size() == (r.IsWrite ? r.Quantity : 0u));
    for (std::uint8_t v : r.Values) CHECK(v <= 1);
  }
};

}  // namespace fuzz

// libFuzzer target: arbitrary bytes as a TCP stream of Modbus requests, read
// the way a server session reads them (header, then the announced body), and
// the same bytes as one whole ADU. A handler serving a fixed register map
// traps when a request breaks what the server promises handlers (handler.h);
// every reply is checked for well-formed framing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/forwarder/modbus/handler.h"
#include "app/forwarder/modbus/pdu.h"

namespace m = telvaro::forwarder::modbus;

namespace {

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// Holding registers 100..199 and 65500..65535; coils 0..63.
class FixedMapHandler : public m::RequestHandler {
 public:
  m::RegistersResult HandleHoldingRegisters(const m::RegistersRequest& r) override {
    CheckRegisters(r, r.IsWrite ? m::kMaxWriteRegisters : m::kMaxReadRegisters);
    CHECK(r.Function == (r.IsWrite ? (r.Quantity == 1 && r.Function == 6 ? 6 : 16) : 3));
    for (std::uint32_t a = r.Address; a < std::uint32_t{r.Address} + r.Quantity; ++a) {
      if (!Mapped(a)) return m::ExceptionCode::kIllegalDataAddress;
    }
    if (r.IsWrite) {
      if (r.Values[0] == 0xDEAD) return m::ExceptionCode::kIllegalDataValue;
      return std::vector<std::uint16_t>{};
    }
    if (r.UnitID == 0xEE) return m::ExceptionCode::kServerDeviceFailure;
    std::vector<std::uint16_t> out(r.Quantity);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(r.Address * 31 + i);
    // Unit 0xEF: a faulty handler answering the wrong count.
    if (r.UnitID == 0xEF) out.pop_back();
    return out;
  }
  m::RegistersResult HandleInputRegisters(const m::RegistersRequest& r) override {
    CheckRegisters(r, m::kMaxReadRegisters);
    CHECK(!r.IsWrite && r.Function == 4);
    return m::ExceptionCode::kIllegalFunction;
  }
  m::BitsResult HandleCoils(const m::BitsRequest& r) override {
    CheckBits(r, r.IsWrite ? m::kMaxWriteBits : m::kMaxReadBits);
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
    CHECK(r.Values.size() == (r.IsWrite ? r.Quantity : 0u));
  }
  static void CheckBits(const m::BitsRequest& r, std::uint16_t max) {
    CHECK(r.Quantity >= 1 && r.Quantity <= max);
    CHECK(std::uint32_t{r.Address} + r.Quantity <= m::kAddressSpace);
    CHECK(r.Values.size() == (r.IsWrite ? r.Quantity : 0u));
    for (std::uint8_t v : r.Values) CHECK(v <= 1);
  }
};

void CheckReply(const m::MbapHeader& req, std::span<const std::uint8_t> pdu,
                const std::vector<std::uint8_t>& adu) {
  CHECK(adu.size() >= m::kMbapHeaderLength + 2 && adu.size() <= m::kMaxAduLength);
  auto h = m::ParseMbapHeader(adu);
  CHECK(h.has_value());
  CHECK(h->TransactionID == req.TransactionID && h->UnitID == req.UnitID);
  CHECK(adu.size() == m::kMbapHeaderLength - 1 + h->Length);
  const std::uint8_t fc = adu[7];
  CHECK((fc & 0x7F) == (pdu[0] & 0x7F));
  if (fc & m::kExceptionFlag) {
    CHECK(adu.size() == m::kMbapHeaderLength + 2);
    CHECK(adu[8] >= 1 && adu[8] <= 4);
  } else if (fc <= 4) {
    CHECK(adu[8] == adu.size() - m::kMbapHeaderLength - 2);
  } else {
    CHECK(adu.size() == m::kMbapHeaderLength + 5);
    CHECK(std::equal(adu.begin() + 8, adu.end(), pdu.begin() + 1));  // echo of address and value/quantity
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixedMapHandler handler;
  const std::span<const std::uint8_t> in(data, size);

  // As a stream: frames back to back until one makes the server close.
  std::size_t at = 0;
  while (size - at >= m::kMbapHeaderLength) {
    const auto rest = in.subspan(at);
    auto h = m::ParseMbapHeader(rest);
    if (!h) break;
    const std::size_t total = m::kMbapHeaderLength - 1 + h->Length;
    if (rest.size() < total) break;  // the session would wait for more bytes
    const auto pdu = rest.subspan(m::kMbapHeaderLength, total - m::kMbapHeaderLength);
    auto reply = m::HandlePdu(pdu, m::RequestContext{"fuzz:1", h->UnitID}, handler);
    if (!reply) break;
    CheckReply(*h, pdu, m::FrameReply(*h, *reply));
    at += total;
  }

  // As one ADU.
  auto whole = m::HandleFrame(in, "fuzz:2", handler);
  if (whole) {
    auto h = m::ParseMbapHeader(in);
    CHECK(h.has_value());
    CheckReply(*h, in.subspan(m::kMbapHeaderLength), *whole);
  }
  return 0;
}

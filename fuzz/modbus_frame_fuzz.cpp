// libFuzzer target: arbitrary bytes as a TCP stream of Modbus requests, read
// the way a server session reads them (header, then the announced body), and
// the same bytes as one whole ADU. A handler serving a fixed register map
// traps when a request breaks what the server promises handlers (handler.h);
// every reply is checked for well-formed framing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "forwarder/modbus/handler.h"
#include "forwarder/modbus/mbap.h"
#include "forwarder/modbus/pdu.h"
#include "fuzz/fixed_map_handler.h"

namespace m = telvaro::forwarder::modbus;
using fuzz::FixedMapHandler;

namespace {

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

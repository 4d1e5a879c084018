// Modbus TCP framing (MB-TCP 3.1.3) as pure functions over byte spans: the
// MBAP header before each PDU, echoed in the reply with the reply's length.
// The server's TCP framing (framing.h) checks a header as soon as its 7
// bytes are in, waits for the announced rest and answers the whole ADU with
// AnswerFrame; tests and fuzzers call the same functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "forwarder/modbus/pdu.h"

namespace telvaro::forwarder::modbus {

struct MbapHeader {
  std::uint16_t TransactionID = 0;
  std::uint16_t ProtocolID = 0;
  std::uint16_t Length = 0;  // bytes that follow the length field: unit id + PDU
  std::uint8_t UnitID = 0;
};

// Reads the first 7 bytes of bytes. nullopt when there are fewer, the protocol
// id is not 0 or the length is outside 2..254: the connection must be closed.
std::optional<MbapHeader> ParseMbapHeader(std::span<const std::uint8_t> bytes);

// The whole ADU path: header check, length check (the header's length must
// match the bytes given), AnswerPdu, and the reply framed with the request's
// transaction id, protocol id and unit id, appended to `out`. The context's
// unit is taken from the header.
Handled AnswerFrame(std::span<const std::uint8_t> adu, RequestContext ctx, RequestHandler& handler,
                    std::vector<std::uint8_t>& out);

// AnswerFrame with the reply returned: nullopt, close the connection; empty,
// no answer.
std::optional<std::vector<std::uint8_t>> HandleFrame(std::span<const std::uint8_t> adu,
                                                     std::string_view client_addr,
                                                     RequestHandler& handler);

// Prefixes a reply PDU with the MBAP header echoing req's identifiers.
std::vector<std::uint8_t> FrameReply(const MbapHeader& req, std::span<const std::uint8_t> pdu);
// The same frame appended to out (a session's output buffer).
void AppendFrame(std::vector<std::uint8_t>& out, const MbapHeader& req, std::span<const std::uint8_t> pdu);

}  // namespace telvaro::forwarder::modbus

// Modbus RTU framing (Modbus over serial line V1.02) as pure functions over
// byte spans, for a slave reached through a transparent serial-to-TCP
// converter: an ADU is the unit address, the PDU and a CRC-16 (low byte
// first). The server's RTU session (server.cpp) finds where a request ends
// by its length when its function tells it, otherwise by the silence after
// it; tests and fuzzers call the same functions.
//
// Outcomes of a frame, unlike Modbus TCP nothing closes the connection (a
// serial slave cannot hang up):
//   - shorter than 4 bytes or a CRC that does not match -> ignored;
//   - a PDU the TCP rules would close on (pdu.h) -> ignored;
//   - unit address 0 (broadcast) -> carried out, never answered;
//   - otherwise the answer of HandlePdu framed with the unit and a CRC.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "forwarder/modbus/handler.h"
#include "forwarder/modbus/pdu.h"

namespace telvaro::forwarder::modbus {

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF).
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

// Length of the request at the start of `have`:
//   0 while too few bytes are in to tell;
//   kRtuLengthUnknown for a function whose layout is not known here (the
//     frame ends at the next silence);
//   otherwise the whole ADU's length (it may exceed have.size()).
inline constexpr std::size_t kRtuLengthUnknown = static_cast<std::size_t>(-1);
std::size_t RtuRequestLength(std::span<const std::uint8_t> have);

// The silence that ends a frame at `baud` (3.5 characters of 11 bits; 1750
// µs above 19200 baud). A baud of 0 counts as 9600.
std::chrono::microseconds RtuSilence(std::uint32_t baud);

// Answers one complete RTU frame: the framed reply appended to `out`
// (kReply), nothing to send (kNoReply: a broadcast, or no answer), or the
// frame ignored (kClose: what a TCP slave would close on; an RTU slave
// only ignores it). The context's unit is taken from the frame.
Handled AnswerRtuFrame(std::span<const std::uint8_t> adu, RequestContext ctx, RequestHandler& handler,
                       std::vector<std::uint8_t>& out);

// AnswerRtuFrame with the reply returned: nullopt to ignore the frame (no
// answer), else the framed reply (empty when nothing is to be sent).
std::optional<std::vector<std::uint8_t>> HandleRtuFrame(std::span<const std::uint8_t> adu,
                                                        std::string_view client_addr, RequestHandler& handler);

// Appends unit, pdu and their CRC to out.
void AppendRtuFrame(std::vector<std::uint8_t>& out, std::uint8_t unit, std::span<const std::uint8_t> pdu);

}  // namespace telvaro::forwarder::modbus

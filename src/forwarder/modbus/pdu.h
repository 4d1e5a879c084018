// Modbus TCP framing and PDU handling as pure functions over byte spans: no
// sockets, no state, safe from any thread. The server session (server.cpp)
// checks each MBAP header with ParseMbapHeader as soon as its 7 bytes are in,
// waits for the announced rest and hands the PDU to HandlePdu; tests and
// fuzzers call the same functions directly.
//
// Outcomes of a request, in the order they are checked:
//   1. malformed MBAP header (protocol id not 0, length outside 2..254) or a
//      PDU whose length does not match its function (for 15/16: its own byte
//      count) -> no reply, close;
//   2. function code not in {1,2,3,4,5,6,15,16} -> exception 01, handler not called;
//   3. quantity outside the standard limits, a byte count that does not fit
//      the quantity, a single-coil value other than 0xFF00/0x0000 ->
//      exception 03 (illegal data value), handler not called;
//   4. address + quantity > 65536 -> exception 02, handler not called;
//   5. the handler's answer: data, write echo, or its exception code;
//      ExceptionCode::kNoAnswer gives an empty reply: send nothing, keep the
//      connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "forwarder/modbus/handler.h"
#include "forwarder/modbus/limits.h"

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

// A PDU decoded and validated (steps 1 to 4 above).
struct DecodedRequest {
  enum class Kind { kRequest, kException, kClose };
  Kind kind = Kind::kClose;
  std::uint8_t Function = 0;
  ExceptionCode Exception = ExceptionCode::kIllegalFunction;  // for kException
  std::uint16_t Address = 0;
  std::uint16_t Quantity = 0;
  // Writes: the register values (5/15 leave it empty) or the bits as 0/1 (6/16 leave it empty).
  std::vector<std::uint16_t> Registers;
  std::vector<std::uint8_t> Bits;
};

DecodedRequest DecodeRequest(std::span<const std::uint8_t> pdu);

// Reply PDUs. EncodeException of kNoAnswer is empty.
std::vector<std::uint8_t> EncodeException(std::uint8_t function, ExceptionCode code);
std::vector<std::uint8_t> EncodeReadRegistersReply(std::uint8_t function,
                                                   std::span<const std::uint16_t> values);
std::vector<std::uint8_t> EncodeReadBitsReply(std::uint8_t function, const std::vector<bool>& bits);
// Function 5/6: address and value; 15/16: address and quantity.
std::vector<std::uint8_t> EncodeWriteReply(std::uint8_t function, std::uint16_t address,
                                           std::uint16_t value_or_quantity);

// Who sent the request, for the handler.
struct RequestContext {
  std::string_view ClientAddr;
  std::uint8_t UnitID = 0;
};

// Decodes pdu, calls the handler when the request is valid and returns the
// reply PDU; nullopt means: send nothing and close the connection; an empty
// PDU: send nothing, keep the connection.
std::optional<std::vector<std::uint8_t>> HandlePdu(std::span<const std::uint8_t> pdu,
                                                   const RequestContext& ctx,
                                                   RequestHandler& handler);

// The whole ADU path: header check, length check (the header's length must
// match the bytes given), HandlePdu, and the reply framed with the request's
// transaction id, protocol id and unit id. nullopt: close the connection;
// empty: no answer.
std::optional<std::vector<std::uint8_t>> HandleFrame(std::span<const std::uint8_t> adu,
                                                     std::string_view client_addr,
                                                     RequestHandler& handler);

// Prefixes a reply PDU with the MBAP header echoing req's identifiers.
std::vector<std::uint8_t> FrameReply(const MbapHeader& req, std::span<const std::uint8_t> pdu);
// The same frame appended to out (a session's output buffer).
void AppendFrame(std::vector<std::uint8_t>& out, const MbapHeader& req, std::span<const std::uint8_t> pdu);

}  // namespace telvaro::forwarder::modbus

// Modbus PDU handling as pure functions over byte spans: no sockets, no
// state, safe from any thread. The framings (mbap.h for TCP, rtu.h for RTU)
// take the PDU out of a frame and hand it to AnswerPdu, which decodes it,
// calls the handler and appends the reply PDU to the connection's output;
// tests and fuzzers call the same functions directly.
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
  ConnectionState* Conn = nullptr;  // the connection's RequestHandler::Attach result
};

// What became of a request.
enum class Handled {
  kReply,    // a reply PDU was appended
  kNoReply,  // nothing to send (ExceptionCode::kNoAnswer); the connection stays
  kClose,    // malformed: send nothing, close the connection
};

// Decodes pdu, calls the handler when the request is valid and appends the
// reply PDU to `out`. No allocation for a read of registers once `out` has
// room.
Handled AnswerPdu(std::span<const std::uint8_t> pdu, const RequestContext& ctx, RequestHandler& handler,
                  std::vector<std::uint8_t>& out);

// AnswerPdu with the reply returned: nullopt means send nothing and close
// the connection; an empty PDU: send nothing, keep the connection.
std::optional<std::vector<std::uint8_t>> HandlePdu(std::span<const std::uint8_t> pdu,
                                                   const RequestContext& ctx,
                                                   RequestHandler& handler);

}  // namespace telvaro::forwarder::modbus

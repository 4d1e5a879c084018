// The interface between the Modbus TCP server (server.h) and the program's
// own request logic: the server frames, validates and dispatches requests and
// calls exactly one of the four operations below per valid request.
//
// What the server has already checked before a call (so the handler need not):
//   - the function code is one of 1, 2, 3, 4, 5, 6, 15, 16;
//   - Quantity is within the standard limits (reads of registers 1..125,
//     reads of bits 1..2000, writes of registers 1..123, writes of coils
//     1..1968; single writes have Quantity 1);
//   - Address + Quantity <= 65536;
//   - for writes, Values holds exactly Quantity entries (a single-coil write
//     arrives as true for 0xFF00 and false for 0x0000).
// The unit identifier is passed through unchecked: filtering by it is the
// handler's business.
//
// What the handler answers:
//   - a read: exactly Quantity values (a different count is a broken handler
//     and is answered with exception 04, server device failure), as a view
//     that stays valid until the call's reply is encoded: into the request's
//     Out (room for Quantity words) or into the handler's own storage;
//   - a write: any value (ignored); success makes the server send the normal
//     write echo (function 5/6: address and value; 15/16: address and quantity);
//   - a failure: one of the four exception codes, sent to the master as an
//     exception reply (function code + 0x80). The connection stays open.
//
// Threading: the server calls the handler from several pool threads at once
// (one call at a time per connection, connections in parallel), so every
// operation must be safe for concurrent use. A call runs on an io_context
// pool thread: it must not block or wait for other tasks on that pool; short
// lock-protected reads are fine. The handler must outlive the server's Stop.
// Request views (ClientAddr, Values, Out) are valid only during the call.
//
// Connections: the server asks Attach once per connection and hands what it
// returned back with every request of that connection (Conn), so that a
// handler can note a master's requests without looking the master up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "forwarder/modbus/limits.h"

namespace telvaro::forwarder::modbus {

// A value or a Modbus exception code.
template <class T>
class HandlerResult {
 public:
  HandlerResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  HandlerResult(ExceptionCode code) : v_(std::in_place_index<1>, code) {}     // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  ExceptionCode exception() const { return std::get<1>(v_); }

 private:
  std::variant<T, ExceptionCode> v_;
};

// What a handler keeps of one connection (see Attach).
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
};

// A holding- or input-register request.
struct RegistersRequest {
  std::string_view ClientAddr;  // the TCP peer as "ip:port", e.g. "127.0.0.1:51234"
  std::uint8_t UnitID = 0;      // MBAP unit identifier, as received
  std::uint8_t Function = 0;    // 3, 4 (reads), 6, 16 (writes)
  std::uint16_t Address = 0;    // first register, 0-based
  std::uint16_t Quantity = 0;   // number of registers
  bool IsWrite = false;         // true for 6 and 16
  std::span<const std::uint16_t> Values;  // writes: the Quantity register values
  std::span<std::uint16_t> Out;           // reads: room for the Quantity values (may be empty outside a server)
  ConnectionState* Conn = nullptr;        // the connection's Attach result; null when none
};

// A coil or discrete-input request.
struct BitsRequest {
  std::string_view ClientAddr;
  std::uint8_t UnitID = 0;
  std::uint8_t Function = 0;    // 1, 2 (reads), 5, 15 (writes)
  std::uint16_t Address = 0;
  std::uint16_t Quantity = 0;
  bool IsWrite = false;         // true for 5 and 15
  std::span<const std::uint8_t> Values;  // writes: Quantity entries, each 0 or 1
  ConnectionState* Conn = nullptr;
};

// Reads: the values; writes: anything (an empty view).
using RegistersResult = HandlerResult<std::span<const std::uint16_t>>;
using BitsResult = HandlerResult<std::vector<bool>>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // A new connection from `client` ("ip:port"); what it returns comes back
  // with each of the connection's requests and is dropped when the
  // connection ends. Called on the connection's loop; the default keeps
  // nothing.
  virtual std::shared_ptr<ConnectionState> Attach(std::string_view client) {
    (void)client;
    return nullptr;
  }

  // Functions 1 (read coils), 5 (write single coil), 15 (write multiple coils).
  virtual BitsResult HandleCoils(const BitsRequest& req) = 0;
  // Function 2 (read discrete inputs); never a write.
  virtual BitsResult HandleDiscreteInputs(const BitsRequest& req) = 0;
  // Functions 3 (read), 6 (write single register), 16 (write multiple registers).
  virtual RegistersResult HandleHoldingRegisters(const RegistersRequest& req) = 0;
  // Function 4 (read input registers); never a write.
  virtual RegistersResult HandleInputRegisters(const RegistersRequest& req) = 0;
};

}  // namespace telvaro::forwarder::modbus

// How a Modbus slave's connections cut the byte stream into requests and
// frame the answers: MBAP frames for "modbus_tcp" (mbap.h), RTU frames with
// CRC passed through TCP for "modbus_rtu_tcp" (rtu.h). The server's sessions
// (server.h) read bytes, ask Scan where the next request ends, have it
// answered with Answer and write what that appended. Pure: no sockets, no
// state; one object is shared by every connection of a slave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "forwarder/modbus/pdu.h"

namespace telvaro::forwarder::modbus {

class Framing {
 public:
  virtual ~Framing() = default;

  enum class Next {
    kFrame,   // a complete request of Scan's `length` bytes is at the start
    kWait,    // not all in yet (RTU: its end is the next silence)
    kReject,  // a malformed header: the connection closes
  };
  struct Scan {
    Next next = Next::kWait;
    std::size_t length = 0;
  };
  // Where the request at the start of `have` ends.
  virtual Scan Find(std::span<const std::uint8_t> have) const = 0;
  // Whether a serial slave would take the frame as received at all (a
  // frame it drops draws no fault and gets no answer). TCP: always.
  virtual bool Received(std::span<const std::uint8_t> frame) const = 0;
  // Answers a complete frame, the framed reply appended to `out`.
  virtual Handled Answer(std::span<const std::uint8_t> frame, const RequestContext& ctx, RequestHandler& handler,
                         std::vector<std::uint8_t>& out) const = 0;
  // The unit and function code of a frame (0 when too short to have them).
  virtual std::uint8_t Unit(std::span<const std::uint8_t> frame) const = 0;
  virtual std::uint8_t Function(std::span<const std::uint8_t> frame) const = 0;
  // Where a reply carries its function code (the exception flag).
  virtual std::size_t FunctionAt() const = 0;
  // Garbles a framed reply so that the master must refuse it: RTU breaks
  // the CRC, TCP changes the transaction id.
  virtual void Garble(std::span<std::uint8_t> reply) const = 0;
  // RTU: a frame also ends at a silence of this length, bytes left at one
  // are dropped, and nothing closes the connection. TCP: zero.
  virtual std::chrono::microseconds Silence() const = 0;
};

std::unique_ptr<Framing> TcpFraming();
// `baud` 0 counts as 9600.
std::unique_ptr<Framing> RtuFraming(std::uint32_t baud);

}  // namespace telvaro::forwarder::modbus

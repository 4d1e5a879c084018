// libFuzzer target: arbitrary bytes as a serial line of RTU requests, cut
// into frames the way the server's RTU session cuts them (by the length the
// function tells, and at a silence for the rest), each answered through
// HandleRtuFrame with a handler that traps on broken promises. An answer
// must carry a valid CRC and the request's unit; a frame whose own CRC does
// not hold, and a broadcast, must never be answered.
#include <cstdint>
#include <span>
#include <vector>

#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/rtu.h"
#include "fuzz/fixed_map_handler.h"

using fuzz::FixedMapHandler;

namespace {

bool CrcHolds(std::span<const std::uint8_t> f) {
  return f.size() >= 4 && m::Crc16(f.first(f.size() - 2)) == (f[f.size() - 2] | (f[f.size() - 1] << 8));
}

void Answer(std::span<const std::uint8_t> frame, FixedMapHandler& h) {
  auto reply = m::HandleRtuFrame(frame, "fuzz:rtu", h);
  if (!reply) return;
  CHECK(CrcHolds(frame));
  if (reply->empty()) return;
  CHECK(frame[0] != 0);  // broadcasts are never answered
  CHECK(CrcHolds(*reply));
  CHECK((*reply)[0] == frame[0]);
  CHECK(reply->size() <= m::kMaxRtuAduLength);
  const std::uint8_t fc = (*reply)[1];
  CHECK((fc & 0x7F) == (frame[1] & 0x7F));
  if (fc & m::kExceptionFlag) CHECK(reply->size() == 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixedMapHandler handler;
  const std::span<const std::uint8_t> in(data, size);
  std::size_t at = 0;
  while (at < size) {
    const auto rest = in.subspan(at);
    const std::size_t n = m::RtuRequestLength(rest);
    if (n == 0 || n == m::kRtuLengthUnknown || n > rest.size()) {
      // The silence after the last byte: what is left is one frame when its
      // length is unknown, else dropped.
      if (n == m::kRtuLengthUnknown) Answer(rest, handler);
      break;
    }
    Answer(rest.first(n), handler);
    at += n;
  }
  // The whole input as one frame, as a silence would end it.
  Answer(in, handler);
  return 0;
}

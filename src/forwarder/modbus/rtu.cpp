/*
 * Measures, checks and answers serial Modbus frames, keeping no state between calls.
 * RtuRequestLength derives a request's size from its function code, and RtuSilence gives the pause
 * that ends one whose size stays unknown. AnswerRtuFrame then verifies the CRC, hands the bytes
 * between unit and CRC to AnswerPdu and closes the reply with a new CRC.
 */
#include "forwarder/modbus/rtu.h"

#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/pdu.h"

namespace telvaro::forwarder::modbus {

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // Bits leave at the low end, so the polynomial is mixed in only when the bit shifted out was
    // 1.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::size_t RtuRequestLength(std::span<const std::uint8_t> have) {
  if (have.size() < 2) return 0;
  switch (have[1]) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
      return 8;  // unit, function, address, quantity or value, CRC
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      if (have.size() < 7) return 0;
      // The byte count sits at index 6, hence the wait for 7 bytes; a write of two registers
      // carries 4 data bytes, giving 7 + 4 + 2 = 13.
      return 7 + std::size_t{have[6]} + 2;  // ... quantity, byte count, data, CRC
    default:
      return kRtuLengthUnknown;
  }
}

std::chrono::microseconds RtuSilence(std::uint32_t baud) {
  if (baud == 0) baud = kDefaultRtuBaud;
  if (baud > 19200) return std::chrono::microseconds(1750);
  // 3.5 characters × 11 bits, rounded up.
  return std::chrono::microseconds((38'500'000ull + baud - 1) / baud);
}

void AppendRtuFrame(std::vector<std::uint8_t>& out, std::uint8_t unit, std::span<const std::uint8_t> pdu) {
  const std::size_t at = out.size();
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = Crc16(std::span(out).subspan(at));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

Handled AnswerRtuFrame(std::span<const std::uint8_t> adu, RequestContext ctx, RequestHandler& handler,
                       std::vector<std::uint8_t>& out) {
  if (adu.size() < 4 || adu.size() > kMaxRtuAduLength) return Handled::kClose;
  const std::size_t n = adu.size() - 2;
  const std::uint16_t crc = static_cast<std::uint16_t>(adu[n] | (adu[n + 1] << 8));
  if (Crc16(adu.first(n)) != crc) return Handled::kClose;
  const std::uint8_t unit = adu[0];
  ctx.UnitID = unit;
  const std::size_t at = out.size();
  out.push_back(unit);
  const Handled h = AnswerPdu(adu.subspan(1, n - 1), ctx, handler, out);
  if (h != Handled::kReply || unit == 0) {  // a broadcast is carried out, never answered
    // Cuts off the unit byte and anything AnswerPdu appended, so replies already in out from
    // earlier frames stay intact.
    out.resize(at);
    return h == Handled::kClose ? Handled::kClose : Handled::kNoReply;
  }
  const std::uint16_t reply = Crc16(std::span(out).subspan(at));
  out.push_back(static_cast<std::uint8_t>(reply & 0xFF));
  out.push_back(static_cast<std::uint8_t>(reply >> 8));
  return Handled::kReply;
}

std::optional<std::vector<std::uint8_t>> HandleRtuFrame(std::span<const std::uint8_t> adu,
                                                        std::string_view client_addr, RequestHandler& handler) {
  std::vector<std::uint8_t> out;
  // The unit 0 here is overwritten from the frame, and no connection state is passed.
  if (AnswerRtuFrame(adu, RequestContext{client_addr, 0, nullptr}, handler, out) == Handled::kClose)
    return std::nullopt;
  return out;
}

}  // namespace telvaro::forwarder::modbus

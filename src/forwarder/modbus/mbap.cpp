/*
 * Checks the Modbus TCP header of a request, lets AnswerPdu answer the rest and puts a matching
 * header before the reply. AnswerFrame works in place: it reserves the header's bytes at the end
 * of the output, has the PDU appended behind them and fills them in once the reply's size is
 * known. HandleFrame runs the same path into a new vector, while AppendFrame and FrameReply frame
 * a PDU that already exists.
 */
#include "forwarder/modbus/mbap.h"

namespace telvaro::forwarder::modbus {

namespace {

// No bounds check: at + 1 must lie inside b, which ParseMbapHeader ensures by testing the size
// first. Bytes 01 02 give 258.
std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

std::optional<MbapHeader> ParseMbapHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMbapHeaderLength) return std::nullopt;
  MbapHeader h;
  h.TransactionID = Be16(bytes, 0);
  h.ProtocolID = Be16(bytes, 2);
  h.Length = Be16(bytes, 4);
  h.UnitID = bytes[6];
  if (h.ProtocolID != kModbusProtocolId) return std::nullopt;
  if (h.Length < kMinMbapLength || h.Length > kMaxMbapLength) return std::nullopt;
  return h;
}

Handled AnswerFrame(std::span<const std::uint8_t> adu, RequestContext ctx, RequestHandler& handler,
                    std::vector<std::uint8_t>& out) {
  const auto header = ParseMbapHeader(adu);
  if (!header) return Handled::kClose;
  // Length also counts the unit id, the header's last byte, hence the - 1: a 5-byte read PDU has
  // Length 6 and needs an ADU of 12 bytes.
  if (adu.size() != kMbapHeaderLength - 1 + header->Length) return Handled::kClose;
  ctx.UnitID = header->UnitID;
  // The header goes first with its length left open; the PDU is written
  // after it in place.
  const std::size_t at = out.size();
  out.resize(at + kMbapHeaderLength);
  const Handled h = AnswerPdu(adu.subspan(kMbapHeaderLength), ctx, handler, out);
  if (h != Handled::kReply) {
    // Drops the reserved header again, so that out holds just what it held before the call.
    out.resize(at);
    return h;
  }
  // Taken only after AnswerPdu, whose appending may have moved out's storage.
  std::uint8_t* p = out.data() + at;
  PutBe16(p, header->TransactionID);
  PutBe16(p + 2, header->ProtocolID);
  PutBe16(p + 4, static_cast<std::uint16_t>(out.size() - at - kMbapHeaderLength + 1));
  p[6] = header->UnitID;
  return Handled::kReply;
}

std::optional<std::vector<std::uint8_t>> HandleFrame(std::span<const std::uint8_t> adu,
                                                     std::string_view client_addr,
                                                     RequestHandler& handler) {
  std::vector<std::uint8_t> out;
  if (AnswerFrame(adu, RequestContext{client_addr, 0, nullptr}, handler, out) == Handled::kClose) return std::nullopt;
  return out;
}

// pdu must not point into out, whose storage the resize may move.
void AppendFrame(std::vector<std::uint8_t>& out, const MbapHeader& req, std::span<const std::uint8_t> pdu) {
  const std::size_t at = out.size();
  out.resize(at + kMbapHeaderLength);
  std::uint8_t* p = out.data() + at;
  PutBe16(p, req.TransactionID);
  PutBe16(p + 2, req.ProtocolID);
  PutBe16(p + 4, static_cast<std::uint16_t>(pdu.size() + 1));
  p[6] = req.UnitID;
  out.insert(out.end(), pdu.begin(), pdu.end());
}

std::vector<std::uint8_t> FrameReply(const MbapHeader& req, std::span<const std::uint8_t> pdu) {
  std::vector<std::uint8_t> out;
  out.reserve(kMbapHeaderLength + pdu.size());
  AppendFrame(out, req, pdu);
  return out;
}

}  // namespace telvaro::forwarder::modbus

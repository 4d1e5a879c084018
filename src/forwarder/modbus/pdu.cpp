/*
 * Turns a request PDU into a reply PDU. AnswerPdu drives it: DecodeRequest checks the bytes, and
 * the kind of its result decides whether to close, to answer an exception at once or to call the
 * handler, whose result ReplyRegisters or ReplyBits then appends to the output as bytes. The
 * decoders leave kind at its default kClose until their last check has passed, so a request
 * reaches the handler only when fully checked. The Encode functions build replies as separate
 * vectors.
 */
#include "forwarder/modbus/pdu.h"

#include <array>
#include <bit>
#include <cstring>

namespace telvaro::forwarder::modbus {
namespace {

// No bounds check: the decoders compare the PDU's size with their layout before they read through
// this.
std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// AnswerPdu looks at nothing but the kind of such a result, so the other fields may stay at their
// defaults.
DecodedRequest Close(std::uint8_t function) {
  DecodedRequest d;
  d.kind = DecodedRequest::Kind::kClose;
  d.Function = function;
  return d;
}

DecodedRequest Exception(std::uint8_t function, ExceptionCode code) {
  DecodedRequest d;
  d.kind = DecodedRequest::Kind::kException;
  d.Function = function;
  d.Exception = code;
  return d;
}

// Summed in 32 bits, since a 16-bit sum would wrap: 65535 + 2 is 65537 and is refused, not 1.
// Address 65535 with quantity 1 gives 65536 and still fits.
bool BeyondAddressSpace(std::uint16_t address, std::uint16_t quantity) {
  return static_cast<std::uint32_t>(address) + quantity > kAddressSpace;
}

// Function code, address, quantity: the 5-byte PDU of every read.
DecodedRequest DecodeRead(std::span<const std::uint8_t> pdu, std::uint16_t max_quantity) {
  const std::uint8_t fc = pdu[0];
  if (pdu.size() != 5) return Close(fc);
  DecodedRequest d;
  d.Function = fc;
  d.Address = Be16(pdu, 1);
  d.Quantity = Be16(pdu, 3);
  // Quantity is tested before the address range, so a request that breaks both rules is answered
  // with the illegal data value.
  if (d.Quantity < 1 || d.Quantity > max_quantity) return Exception(fc, ExceptionCode::kIllegalDataValue);
  if (BeyondAddressSpace(d.Address, d.Quantity)) return Exception(fc, ExceptionCode::kIllegalDataAddress);
  d.kind = DecodedRequest::Kind::kRequest;
  return d;
}

// Needs no address range check: with a quantity of 1 even address 65535 fits. The value ends up in
// Bits for a coil and in Registers otherwise, and the reply echoes it from there.
DecodedRequest DecodeWriteSingle(std::span<const std::uint8_t> pdu) {
  const std::uint8_t fc = pdu[0];
  if (pdu.size() != 5) return Close(fc);
  DecodedRequest d;
  d.Function = fc;
  d.Address = Be16(pdu, 1);
  d.Quantity = 1;
  const std::uint16_t value = Be16(pdu, 3);
  if (fc == kWriteSingleCoil) {
    if (value != kCoilOn && value != kCoilOff) return Exception(fc, ExceptionCode::kIllegalDataValue);
    d.Bits.push_back(value == kCoilOn ? 1 : 0);
  } else {
    d.Registers.push_back(value);
  }
  d.kind = DecodedRequest::Kind::kRequest;
  return d;
}

// Function code, address, quantity, byte count, data.
DecodedRequest DecodeWriteMultiple(std::span<const std::uint8_t> pdu) {
  const std::uint8_t fc = pdu[0];
  // The byte count sits at index 5, so a shorter PDU cannot be read any further.
  if (pdu.size() < 6) return Close(fc);
  DecodedRequest d;
  d.Function = fc;
  d.Address = Be16(pdu, 1);
  d.Quantity = Be16(pdu, 3);
  const std::size_t byte_count = pdu[5];
  const bool coils = fc == kWriteMultipleCoils;
  const std::uint16_t max_quantity = coils ? kMaxWriteBits : kMaxWriteRegisters;
  // A byte count the PDU does not carry is a broken frame; a complete frame
  // whose quantity or byte count breaks the limits is a bad value.
  if (pdu.size() != 6 + byte_count) return Close(fc);
  if (d.Quantity < 1 || d.Quantity > max_quantity) return Exception(fc, ExceptionCode::kIllegalDataValue);
  // Coils are packed eight to a byte and rounded up, registers take two bytes each: 10 coils need
  // (10 + 7) / 8 = 2 bytes, 3 registers need 6. The equality test below also keeps the loops over
  // data within its bounds.
  const std::size_t expected = coils ? (d.Quantity + 7u) / 8u : 2u * d.Quantity;
  if (byte_count != expected) return Exception(fc, ExceptionCode::kIllegalDataValue);
  if (BeyondAddressSpace(d.Address, d.Quantity)) return Exception(fc, ExceptionCode::kIllegalDataAddress);
  const auto data = pdu.subspan(6);
  if (coils) {
    d.Bits.reserve(d.Quantity);
    // Lowest bit first: coil 9 of a request is bit 1 of data byte 1.
    for (std::size_t i = 0; i < d.Quantity; ++i) d.Bits.push_back((data[i / 8] >> (i % 8)) & 1);
  } else {
    d.Registers.reserve(d.Quantity);
    for (std::size_t i = 0; i < d.Quantity; ++i) d.Registers.push_back(Be16(data, 2 * i));
  }
  d.kind = DecodedRequest::Kind::kRequest;
  return d;
}

// The flag set in the function code is what tells the master that an exception code follows
// instead of data; function 3 becomes 0x83.
void AppendException(std::vector<std::uint8_t>& out, std::uint8_t function, ExceptionCode code) {
  out.push_back(static_cast<std::uint8_t>(function | kExceptionFlag));
  out.push_back(static_cast<std::uint8_t>(code));
}

void AppendWriteReply(std::vector<std::uint8_t>& out, std::uint8_t function, std::uint16_t address,
                      std::uint16_t value_or_quantity) {
  out.push_back(function);
  PutBe16(out, address);
  PutBe16(out, value_or_quantity);
}

// The reply to a register request; kNoReply for ExceptionCode::kNoAnswer.
Handled ReplyRegisters(const DecodedRequest& d, const RegistersResult& r, std::vector<std::uint8_t>& out) {
  // Returns before anything is appended when no answer is wanted; callers rely on out being
  // untouched for kNoReply.
  if (!r.ok()) {
    if (r.exception() == ExceptionCode::kNoAnswer) return Handled::kNoReply;
    AppendException(out, d.Function, r.exception());
    return Handled::kReply;
  }
  const bool write = d.Function == kWriteSingleRegister || d.Function == kWriteMultipleRegisters;
  if (write) {
    // The echo comes from the decoded request, so a write handler's result matters only for
    // success or failure. Function 6 echoes the value, 16 the quantity.
    AppendWriteReply(out, d.Function, d.Address, d.Function == kWriteSingleRegister ? d.Registers[0] : d.Quantity);
    return Handled::kReply;
  }
  const std::span<const std::uint16_t> values = r.value();
  // The master expects exactly the quantity it asked for, so a handler result of another size
  // becomes an exception rather than a reply of the wrong length.
  if (values.size() != d.Quantity) {
    AppendException(out, d.Function, ExceptionCode::kServerDeviceFailure);
    return Handled::kReply;
  }
  // Function, byte count, then the registers big-endian, written in place.
  const std::size_t at = out.size();
  out.resize(at + 2 + 2 * values.size());
  std::uint8_t* p = out.data() + at;
  p[0] = d.Function;
  // Fits one byte because the size equals the quantity, which DecodeRead has limited to
  // kMaxReadRegisters.
  p[1] = static_cast<std::uint8_t>(2 * values.size());
  p += 2;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // The swap makes the bytes in memory big-endian on a little-endian machine: 0x0102 goes out as
    // 01 02. The copy uses memcpy because p may be at an odd address, where a 16-bit store is not
    // allowed.
    std::uint16_t be = values[k];
    if constexpr (std::endian::native == std::endian::little) be = static_cast<std::uint16_t>((be << 8) | (be >> 8));
    std::memcpy(p + 2 * k, &be, sizeof be);
  }
  return Handled::kReply;
}

// Same order as ReplyRegisters: failure first, then the write echoes, then the size check for
// reads. A single coil is echoed as kCoilOn or kCoilOff, rebuilt from the decoded 0 or 1.
Handled ReplyBits(const DecodedRequest& d, const BitsResult& r, std::vector<std::uint8_t>& out) {
  if (!r.ok()) {
    if (r.exception() == ExceptionCode::kNoAnswer) return Handled::kNoReply;
    AppendException(out, d.Function, r.exception());
    return Handled::kReply;
  }
  if (d.Function == kWriteSingleCoil) {
    AppendWriteReply(out, d.Function, d.Address, d.Bits[0] ? kCoilOn : kCoilOff);
    return Handled::kReply;
  }
  if (d.Function == kWriteMultipleCoils) {
    AppendWriteReply(out, d.Function, d.Address, d.Quantity);
    return Handled::kReply;
  }
  if (r.value().size() != d.Quantity) {
    AppendException(out, d.Function, ExceptionCode::kServerDeviceFailure);
    return Handled::kReply;
  }
  const auto bits = EncodeReadBitsReply(d.Function, r.value());
  out.insert(out.end(), bits.begin(), bits.end());
  return Handled::kReply;
}

}  // namespace

DecodedRequest DecodeRequest(std::span<const std::uint8_t> pdu) {
  // The decoders read pdu[0] without a check, so an empty PDU must stop here. Having no function
  // code to report, it gives 0.
  if (pdu.empty() || pdu.size() > kMaxPduLength) return Close(0);
  switch (pdu[0]) {
    case kReadCoils:
    case kReadDiscreteInputs:
      return DecodeRead(pdu, kMaxReadBits);
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      return DecodeRead(pdu, kMaxReadRegisters);
    case kWriteSingleCoil:
    case kWriteSingleRegister:
      return DecodeWriteSingle(pdu);
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      return DecodeWriteMultiple(pdu);
    default:
      // The length is not judged here, as an unknown function has no known layout; the connection
      // stays open and the master gets an exception.
      return Exception(pdu[0], ExceptionCode::kIllegalFunction);
  }
}

std::vector<std::uint8_t> EncodeException(std::uint8_t function, ExceptionCode code) {
  if (code == ExceptionCode::kNoAnswer) return {};
  return {static_cast<std::uint8_t>(function | kExceptionFlag), static_cast<std::uint8_t>(code)};
}

std::vector<std::uint8_t> EncodeReadRegistersReply(std::uint8_t function,
                                                   std::span<const std::uint16_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + 2 * values.size());
  out.push_back(function);
  // A single byte, so values may hold at most 127 registers before the count wraps.
  out.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (std::uint16_t v : values) PutBe16(out, v);
  return out;
}

// Ten bits give n = 2 and four bytes in all; bit 9 lands in out[3] as bit 1. The buffer starts
// zeroed, so the unused high bits of the last byte are 0.
std::vector<std::uint8_t> EncodeReadBitsReply(std::uint8_t function, const std::vector<bool>& bits) {
  const std::size_t n = (bits.size() + 7) / 8;
  std::vector<std::uint8_t> out(2 + n, 0);
  out[0] = function;
  out[1] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

// Five bytes in all: function 6, address 1, value 3 gives 06 00 01 00 03.
std::vector<std::uint8_t> EncodeWriteReply(std::uint8_t function, std::uint16_t address,
                                           std::uint16_t value_or_quantity) {
  std::vector<std::uint8_t> out;
  out.reserve(5);
  out.push_back(function);
  PutBe16(out, address);
  PutBe16(out, value_or_quantity);
  return out;
}

Handled AnswerPdu(std::span<const std::uint8_t> pdu, const RequestContext& ctx, RequestHandler& handler,
                  std::vector<std::uint8_t>& out) {
  // Kept until the reply is written, since the reply functions take the function code, address,
  // quantity and written values from it.
  DecodedRequest d = DecodeRequest(pdu);
  switch (d.kind) {
    case DecodedRequest::Kind::kClose: return Handled::kClose;
    case DecodedRequest::Kind::kException:
      AppendException(out, d.Function, d.Exception);
      return Handled::kReply;
    case DecodedRequest::Kind::kRequest: break;
  }
  const std::uint8_t fc = d.Function;
  if (fc == kReadHoldingRegisters || fc == kReadInputRegisters || fc == kWriteSingleRegister ||
      fc == kWriteMultipleRegisters) {
    // Lives on the stack to spare an allocation. ReplyRegisters runs inside the return statement
    // below, so a result that points into room is copied to out before room goes away.
    std::array<std::uint16_t, kMaxReadRegisters> room;  // what a read answers into
    RegistersRequest req;
    req.ClientAddr = ctx.ClientAddr;
    req.UnitID = ctx.UnitID;
    req.Function = fc;
    req.Address = d.Address;
    req.Quantity = d.Quantity;
    req.IsWrite = fc == kWriteSingleRegister || fc == kWriteMultipleRegisters;
    req.Values = d.Registers;
    // Exactly as long as the request; a write leaves Out at its default.
    if (!req.IsWrite) req.Out = std::span(room).first(d.Quantity);
    req.Conn = ctx.Conn;
    return ReplyRegisters(d, fc == kReadInputRegisters ? handler.HandleInputRegisters(req) : handler.HandleHoldingRegisters(req),
                          out);
  }
  BitsRequest req;
  req.ClientAddr = ctx.ClientAddr;
  req.UnitID = ctx.UnitID;
  req.Function = fc;
  req.Address = d.Address;
  req.Quantity = d.Quantity;
  req.IsWrite = fc == kWriteSingleCoil || fc == kWriteMultipleCoils;
  req.Values = d.Bits;
  req.Conn = ctx.Conn;
  // Function 2 goes to the discrete inputs; 1, 5 and 15 all go to the coils.
  return ReplyBits(d, fc == kReadDiscreteInputs ? handler.HandleDiscreteInputs(req) : handler.HandleCoils(req), out);
}

std::optional<std::vector<std::uint8_t>> HandlePdu(std::span<const std::uint8_t> pdu,
                                                   const RequestContext& ctx,
                                                   RequestHandler& handler) {
  std::vector<std::uint8_t> out;
  // A kNoReply leaves out empty, which is how the caller tells it from nullopt.
  if (AnswerPdu(pdu, ctx, handler, out) == Handled::kClose) return std::nullopt;
  return out;
}

}  // namespace telvaro::forwarder::modbus

/*
 * Turns octets into IEC 104 frames and ASDU fields and back, with no state outside the ASDU
 * writer. Received bytes go through the frame parser first, which checks the framing and yields a
 * view of the ASDU; the header, address, value and time readers then pick that view apart. The
 * fixed-field readers take a bare pointer and check no length, so the caller must know the octets
 * are there. Outgoing ASDUs are assembled in the writer or mirrored from a request, then wrapped
 * by the append functions. Multi-octet fields travel least significant octet first.
 */
#include "forwarder/iec104/apdu.h"

#include <bit>
#include <cstring>

namespace telvaro::forwarder::iec104 {

// Checks run from the front, so a wrong start byte is reported from a single octet while a short
// buffer just asks for more. Size stays 0 unless the state is kOk, and Asdu points into `buf`, so
// it lives only as long as those bytes do.
Frame ParseFrame(std::span<const std::uint8_t> buf) {
  Frame f;
  if (buf.empty()) return f;
  const auto bad = [&](std::string_view why) {
    f.State = Frame::kBad;
    f.Why = why;
    return f;
  };
  if (buf[0] != kStartByte) return bad("start byte");
  if (buf.size() < 2) return f;
  const std::size_t len = buf[1];
  if (len < kControlFieldLength || len > kMaxApduLength) return bad("length");
  if (buf.size() < 2 + len) return f;
  const std::uint8_t* c = buf.data() + 2;
  if ((c[0] & 0x01) == 0) {
    if (len == kControlFieldLength) return bad("I frame without ASDU");
    if ((c[2] & 0x01) != 0) return bad("I frame control bit");
    f.Control.Kind = Format::kI;
    // The sequence number is 15 bits wide, shifted left by one to leave room for the format bit.
    // Octets 0x06 0x01 give 3 | 128 = 131.
    f.Control.SendSeq = static_cast<std::uint16_t>((c[0] >> 1) | (c[1] << 7));
    f.Control.RecvSeq = static_cast<std::uint16_t>((c[2] >> 1) | (c[3] << 7));
    f.Asdu = buf.subspan(kApciLength, len - kControlFieldLength);
  } else if ((c[0] & 0x03) == 0x01) {
    if (len != kControlFieldLength) return bad("S frame length");
    if (c[0] != 0x01 || c[1] != 0 || (c[2] & 0x01) != 0) return bad("S frame control bits");
    f.Control.Kind = Format::kS;
    f.Control.RecvSeq = static_cast<std::uint16_t>((c[2] >> 1) | (c[3] << 7));
  } else {
    if (len != kControlFieldLength) return bad("U frame length");
    // 0xFC strips the two format bits, leaving the function bits: 0x43 leaves 0x40 and passes,
    // 0x0F leaves 0x0C with two bits set and fails.
    if (c[1] != 0 || c[2] != 0 || c[3] != 0 ||
        std::popcount(static_cast<unsigned>(c[0] & 0xFC)) != 1)
      return bad("U frame function");
    f.Control.Kind = Format::kU;
    f.Control.Function = c[0];
  }
  f.State = Frame::kOk;
  f.Size = 2 + len;
  return f;
}

// The inverse of the parser's split: 131 goes out as 0x06 0x01. The length is one octet and is not
// checked here, so `asdu` must be non-empty and at most kMaxAsduLength; Link::Send enforces both.
void AppendIFrame(std::vector<std::uint8_t>& out, std::uint16_t sendSeq, std::uint16_t recvSeq,
                  std::span<const std::uint8_t> asdu) {
  out.push_back(kStartByte);
  out.push_back(static_cast<std::uint8_t>(kControlFieldLength + asdu.size()));
  out.push_back(static_cast<std::uint8_t>((sendSeq << 1) & 0xFE));
  out.push_back(static_cast<std::uint8_t>(sendSeq >> 7));
  out.push_back(static_cast<std::uint8_t>((recvSeq << 1) & 0xFE));
  out.push_back(static_cast<std::uint8_t>(recvSeq >> 7));
  out.insert(out.end(), asdu.begin(), asdu.end());
}

void AppendSFrame(std::vector<std::uint8_t>& out, std::uint16_t recvSeq) {
  const std::uint8_t f[] = {kStartByte, 4, 0x01, 0x00, static_cast<std::uint8_t>((recvSeq << 1) & 0xFE),
                            static_cast<std::uint8_t>(recvSeq >> 7)};
  out.insert(out.end(), std::begin(f), std::end(f));
}

// `function` is the complete first control octet, format bits included, such as kStartDtAct
// (0x07).
void AppendUFrame(std::vector<std::uint8_t>& out, std::uint8_t function) {
  const std::uint8_t f[] = {kStartByte, 4, function, 0, 0, 0};
  out.insert(out.end(), std::begin(f), std::end(f));
}

// Only the header's presence is checked. Count is what the sender claims and is not compared with
// the octets that follow. A qualifier of 0x83 reads as Sequence true, Count 3.
std::optional<AsduHeader> ParseAsduHeader(std::span<const std::uint8_t> a) {
  if (a.size() < kAsduHeaderLength) return std::nullopt;
  AsduHeader h;
  h.Type = a[0];
  h.Sequence = (a[1] & kVsqSequence) != 0;
  h.Count = a[1] & kVsqCountMask;
  h.Cause = a[2] & kCotMask;
  h.Negative = (a[2] & kCotNegative) != 0;
  h.Test = (a[2] & kCotTest) != 0;
  h.Originator = a[3];
  h.CommonAddr = static_cast<std::uint16_t>(a[4] | (a[5] << 8));
  return h;
}

std::size_t ElementLength(std::uint8_t type) {
  switch (type) {
    case M_SP_NA_1:
    case M_DP_NA_1:
    case C_SC_NA_1:
    case M_EI_NA_1:
    case C_IC_NA_1:
    case C_CI_NA_1:
      return 1;
    case M_ME_NB_1:
    case C_SE_NB_1:
      return kScaledLength;
    case M_ME_NC_1:
    case C_SE_NC_1:
      return kFloatLength;
    case M_IT_NA_1:
      return kBcrLength;
    // Single and double points both take one octet for value and quality, so both tagged forms are
    // 1 + 7 = 8 octets.
    case M_SP_TB_1:
    case M_DP_TB_1:
      return kSiqLength + kCp56Length;
    case M_ME_TE_1:
      return kScaledLength + kCp56Length;
    case M_ME_TF_1:
      return kFloatLength + kCp56Length;
    case M_IT_TB_1:
      return kBcrLength + kCp56Length;
    case C_CS_NA_1:
      return kCp56Length;
    default:
      return 0;
  }
}

// Types that are already tagged, and commands, fall through unchanged, so applying this twice does
// no harm.
std::uint8_t TimeTagged(std::uint8_t type) {
  switch (type) {
    case M_SP_NA_1: return M_SP_TB_1;
    case M_DP_NA_1: return M_DP_TB_1;
    case M_ME_NB_1: return M_ME_TE_1;
    case M_ME_NC_1: return M_ME_TF_1;
    case M_IT_NA_1: return M_IT_TB_1;
    default: return type;
  }
}

// The received T bit survives, so a test request gets a test reply: 0x86 answered negatively with
// cause 7 becomes 0xC7. Input shorter than three octets has no cause field and is copied as it is.
std::vector<std::uint8_t> Mirror(std::span<const std::uint8_t> asdu, std::uint8_t cause, bool negative) {
  std::vector<std::uint8_t> out(asdu.begin(), asdu.end());
  if (out.size() >= 3) {
    out[2] = static_cast<std::uint8_t>((out[2] & kCotTest) | (cause & kCotMask) | (negative ? kCotNegative : 0));
  }
  return out;
}

std::uint32_t ReadIoa(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

std::int16_t ReadI16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

// Assembling the integer by shifts makes the result independent of the host's byte order; the bits
// are then reinterpreted, so NaN and infinity pass through.
float ReadFloat(const std::uint8_t* p) {
  const std::uint32_t u =
      std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  return std::bit_cast<float>(u);
}

// Seconds and milliseconds share one 16-bit field: 59.999 s is 59999, sent as 0x5F 0xEA. The
// weekday sits in the top three bits of the day octet, so Wednesday the 17th is 17 | (3 << 5) =
// 0x71.
void AppendCp56(std::vector<std::uint8_t>& out, const util::LocalTime& t) {
  const int ms = t.second * 1000 + static_cast<int>(t.nanos / 1'000'000);
  out.push_back(static_cast<std::uint8_t>(ms & 0xFF));
  out.push_back(static_cast<std::uint8_t>(ms >> 8));
  out.push_back(static_cast<std::uint8_t>(t.minute & 0x3F));
  out.push_back(static_cast<std::uint8_t>(t.hour & 0x1F));
  // Day of week 1 = Monday .. 7 = Sunday.
  const int dow = t.weekday == 0 ? 7 : t.weekday;
  out.push_back(static_cast<std::uint8_t>((t.day & 0x1F) | (dow << 5)));
  out.push_back(static_cast<std::uint8_t>(t.month & 0x0F));
  out.push_back(static_cast<std::uint8_t>(t.year % 100));
}

// The masks drop the bits above each field, so flag bits and the day of week do not influence the
// result, and `weekday` is left at its default. The year is always taken as 2000 plus 0 to 127.
std::optional<util::LocalTime> ReadCp56(const std::uint8_t* p) {
  util::LocalTime t;
  const int ms = p[0] | (p[1] << 8);
  t.minute = p[2] & 0x3F;
  t.hour = p[3] & 0x1F;
  t.day = p[4] & 0x1F;
  t.month = p[5] & 0x0F;
  t.year = 2000 + (p[6] & 0x7F);
  if (ms > 59999 || t.minute > 59 || t.hour > 23 || t.day == 0 || t.month == 0 || t.month > 12) return std::nullopt;
  t.second = ms / 1000;
  t.nanos = static_cast<int64_t>(ms % 1000) * 1'000'000;
  return t;
}

AsduWriter::AsduWriter(std::uint8_t type, std::uint8_t cause, std::uint8_t originator, std::uint16_t commonAddr,
                       bool negative)
    : type_(type), cause_(cause), originator_(originator), ca_(commonAddr), negative_(negative) {
  buf_.reserve(kMaxAsduLength);
  header();
}

// Starts the buffer afresh with the six header octets. The count octet is a placeholder 0 until
// Take fills it in.
void AsduWriter::header() {
  buf_.assign({type_, 0, static_cast<std::uint8_t>((cause_ & kCotMask) | (negative_ ? kCotNegative : 0)),
               originator_, static_cast<std::uint8_t>(ca_ & 0xFF), static_cast<std::uint8_t>(ca_ >> 8)});
}

// Does not check for room: call Fits first. Its limit of 127 objects also keeps the count out of
// the SQ bit when Take writes it.
void AsduWriter::Object(std::uint32_t ioa) {
  ++count_;
  buf_.push_back(static_cast<std::uint8_t>(ioa & 0xFF));
  buf_.push_back(static_cast<std::uint8_t>((ioa >> 8) & 0xFF));
  buf_.push_back(static_cast<std::uint8_t>((ioa >> 16) & 0xFF));
}

void AsduWriter::I16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  buf_.push_back(static_cast<std::uint8_t>(u & 0xFF));
  buf_.push_back(static_cast<std::uint8_t>(u >> 8));
}

// Going through unsigned keeps the sign from smearing into the shifted octets; -2 becomes FE FF FF
// FF.
void AsduWriter::I32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF));
}

void AsduWriter::Float(float v) { I32(std::bit_cast<std::int32_t>(v)); }

// The count must be written before the buffer is moved out. A moved-from vector has no guaranteed
// contents, so it is replaced, and the rewritten header lets the same writer build the next ASDU
// with the same type, cause and addresses.
std::vector<std::uint8_t> AsduWriter::Take() {
  buf_[1] = static_cast<std::uint8_t>(count_);
  std::vector<std::uint8_t> out = std::move(buf_);
  buf_ = {};
  buf_.reserve(kMaxAsduLength);
  count_ = 0;
  header();
  return out;
}

}  // namespace telvaro::forwarder::iec104

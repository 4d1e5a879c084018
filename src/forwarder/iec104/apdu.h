// The IEC 60870-5-104 frame and ASDU codec: bytes in, bytes out, no sockets
// and no state. The connection logic (link.h) and the station (station.h) are
// built on it; the fuzz target drives it with arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "forwarder/iec104/limits.h"
#include "util/timeutil.h"

namespace telvaro::forwarder::iec104 {

enum class Format { kI, kS, kU };

// The control field of one APDU.
struct Apci {
  Format Kind = Format::kI;
  std::uint16_t SendSeq = 0;  // N(S), I format only
  std::uint16_t RecvSeq = 0;  // N(R), I and S formats
  std::uint8_t Function = 0;  // U format: exactly one of the kStartDtAct.. values
};

// The result of looking at the front of a receive buffer.
struct Frame {
  enum Status { kNeedMore, kOk, kBad } State = kNeedMore;
  std::size_t Size = 0;              // bytes of the whole frame (kOk)
  Apci Control;                      // kOk
  std::span<const std::uint8_t> Asdu;  // kOk, I format: the ASDU (never empty)
  std::string_view Why;              // kBad: which rule the bytes break
};

// Reads the frame at the front of `buf`. kBad for a start byte other than
// 0x68, a length below 4 or above 253, an S or U frame whose length is not
// 4, an I frame without ASDU, an S frame with bits set where the standard
// has zeros, a U frame with no or more than one function bit set or with
// non-zero octets 2..4. kNeedMore while the frame is incomplete.
Frame ParseFrame(std::span<const std::uint8_t> buf);

void AppendIFrame(std::vector<std::uint8_t>& out, std::uint16_t sendSeq, std::uint16_t recvSeq,
                  std::span<const std::uint8_t> asdu);
void AppendSFrame(std::vector<std::uint8_t>& out, std::uint16_t recvSeq);
void AppendUFrame(std::vector<std::uint8_t>& out, std::uint8_t function);

// The data unit identifier of an ASDU.
struct AsduHeader {
  std::uint8_t Type = 0;
  bool Sequence = false;     // SQ
  std::uint8_t Count = 0;    // number of objects or elements
  std::uint8_t Cause = 0;    // 6-bit cause of transmission
  bool Negative = false;     // P/N
  bool Test = false;         // T
  std::uint8_t Originator = 0;
  std::uint16_t CommonAddr = 0;
};

// Nothing when fewer than 6 octets are given.
std::optional<AsduHeader> ParseAsduHeader(std::span<const std::uint8_t> asdu);

// Length of one information element of a type identification (without the
// IOA), or 0 for a type this codec does not know.
std::size_t ElementLength(std::uint8_t type);

// The type identification's time-tagged form (1 -> 30, 3 -> 31, 11 -> 35,
// 13 -> 36, 15 -> 37); the type itself when it has none.
std::uint8_t TimeTagged(std::uint8_t type);

// A copy of a received ASDU turned into its reply: the cause replaced, P/N
// set for a negative one, originator, common address and objects kept.
std::vector<std::uint8_t> Mirror(std::span<const std::uint8_t> asdu, std::uint8_t cause, bool negative);

// Reads an IOA (3 octets, least significant first).
std::uint32_t ReadIoa(const std::uint8_t* p);
std::int16_t ReadI16(const std::uint8_t* p);
float ReadFloat(const std::uint8_t* p);

// CP56Time2a (101 7.2.6.18) of a local wall-clock reading; the IV bit is
// clear and the summer-time bit is not used.
void AppendCp56(std::vector<std::uint8_t>& out, const util::LocalTime& t);
// Nothing when a field is out of range (ms > 59999, minute > 59, hour > 23,
// day 0, month 0 or > 12).
std::optional<util::LocalTime> ReadCp56(const std::uint8_t* p);

// Builds one ASDU of one type with one object after another (SQ = 0).
class AsduWriter {
 public:
  AsduWriter(std::uint8_t type, std::uint8_t cause, std::uint8_t originator, std::uint16_t commonAddr,
             bool negative = false);
  // Whether one more object of `elementLength` octets fits the ASDU limit.
  bool Fits(std::size_t elementLength) const {
    return count_ < kVsqCountMask && buf_.size() + kIoaLength + elementLength <= kMaxAsduLength;
  }
  std::size_t Count() const { return count_; }
  // Starts an object: its IOA; the element follows through the calls below.
  void Object(std::uint32_t ioa);
  void U8(std::uint8_t v) { buf_.push_back(v); }
  void I16(std::int16_t v);
  void I32(std::int32_t v);
  void Float(float v);
  void Time(const util::LocalTime& t) { AppendCp56(buf_, t); }
  // The finished ASDU (the writer is empty afterwards, header rewritten).
  std::vector<std::uint8_t> Take();

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t count_ = 0;
  std::uint8_t type_, cause_, originator_;
  std::uint16_t ca_;
  bool negative_;
  void header();
};

}  // namespace telvaro::forwarder::iec104

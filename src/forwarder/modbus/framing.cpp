/*
 * Finds where a request ends in the received bytes, hands the complete frame to AnswerFrame or
 * AnswerRtuFrame, and can damage a finished reply on purpose. Tcp takes the boundary from the MBAP
 * length field, Rtu from RtuRequestLength, with a CRC check kept apart in Received.
 */
#include "forwarder/modbus/framing.h"

#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/mbap.h"
#include "forwarder/modbus/rtu.h"

namespace telvaro::forwarder::modbus {

namespace {

class Tcp final : public Framing {
 public:
  Scan Find(std::span<const std::uint8_t> have) const override {
    if (have.size() < kMbapHeaderLength) return {Next::kWait, 0};
    const auto header = ParseMbapHeader(have);
    // Without a usable header the start of the next request cannot be located, so waiting for more
    // bytes would not help.
    if (!header) return {Next::kReject, 0};
    // The unit id is counted both in the 7 header bytes and in Length, hence the minus 1: Length 6
    // makes a frame of 7 - 1 + 6 = 12 bytes.
    const std::size_t total = kMbapHeaderLength - 1 + header->Length;
    return have.size() < total ? Scan{Next::kWait, 0} : Scan{Next::kFrame, total};
  }
  bool Received(std::span<const std::uint8_t>) const override { return true; }
  Handled Answer(std::span<const std::uint8_t> frame, const RequestContext& ctx, RequestHandler& handler,
                 std::vector<std::uint8_t>& out) const override {
    return AnswerFrame(frame, ctx, handler, out);
  }
  std::uint8_t Unit(std::span<const std::uint8_t> frame) const override {
    return frame.size() > 6 ? frame[6] : 0;
  }
  std::uint8_t Function(std::span<const std::uint8_t> frame) const override {
    return frame.size() > kMbapHeaderLength ? frame[kMbapHeaderLength] : 0;
  }
  std::size_t FunctionAt() const override { return kMbapHeaderLength; }
  void Garble(std::span<std::uint8_t> reply) const override {
    if (reply.size() < 2) return;
    // The cast wraps 0xFFFF + 1 to 0, so the new id differs from the old one for every value.
    const std::uint16_t tid = static_cast<std::uint16_t>((reply[0] << 8 | reply[1]) + 1);
    reply[0] = static_cast<std::uint8_t>(tid >> 8);
    reply[1] = static_cast<std::uint8_t>(tid & 0xFF);
  }
  std::chrono::microseconds Silence() const override { return std::chrono::microseconds::zero(); }
};

class Rtu final : public Framing {
 public:
  explicit Rtu(std::uint32_t baud) : silence_(RtuSilence(baud)) {}
  Scan Find(std::span<const std::uint8_t> have) const override {
    const std::size_t total = RtuRequestLength(have);
    // Unlike Tcp this never rejects: an undetermined length and an incomplete frame both wait,
    // leaving the end to the silence.
    if (total == 0 || total == kRtuLengthUnknown || total > have.size()) return {Next::kWait, 0};
    return {Next::kFrame, total};
  }
  bool Received(std::span<const std::uint8_t> frame) const override {
    // The minimum of 4 covers address, function and CRC, and keeps size() - 2 from wrapping below
    // zero. The CRC travels low byte first, so 0x1234 arrives as 0x34, 0x12.
    return frame.size() >= 4 &&
           Crc16(frame.first(frame.size() - 2)) == (frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
  }
  Handled Answer(std::span<const std::uint8_t> frame, const RequestContext& ctx, RequestHandler& handler,
                 std::vector<std::uint8_t>& out) const override {
    return AnswerRtuFrame(frame, ctx, handler, out);
  }
  std::uint8_t Unit(std::span<const std::uint8_t> frame) const override { return frame.empty() ? 0 : frame[0]; }
  std::uint8_t Function(std::span<const std::uint8_t> frame) const override {
    return frame.size() > 1 ? frame[1] : 0;
  }
  // No header precedes the unit address here, so the function code is the second byte.
  std::size_t FunctionAt() const override { return 1; }
  void Garble(std::span<std::uint8_t> reply) const override {
    // Flipping all eight bits guarantees a changed byte, while the unit, function and data stay
    // readable.
    if (!reply.empty()) reply.back() ^= 0xFF;  // CRC high byte
  }
  std::chrono::microseconds Silence() const override { return silence_; }

 private:
  const std::chrono::microseconds silence_;
};

}  // namespace

std::unique_ptr<Framing> TcpFraming() { return std::make_unique<Tcp>(); }
std::unique_ptr<Framing> RtuFraming(std::uint32_t baud) { return std::make_unique<Rtu>(baud); }

}  // namespace telvaro::forwarder::modbus

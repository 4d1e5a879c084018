/*
 * Checks Modbus over a serial line, where a CRC and silence between frames replace the MBAP
 * header. AppendRtuFrame builds frames from a unit id and a PDU, RtuRequestLength tells from a
 * partial request how long it will be, and HandleRtuFrame checks a frame and passes it to the
 * handler.
 */
#include "forwarder/modbus/rtu.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forwarder_modbus/test_handler.h"

namespace telvaro::forwarder::modbus {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;
using test::TestHandler;

TEST(Rtu, CrcOfKnownFrames) {
  // Read one / ten holding registers from address 0 of unit 1, as every
  // serial master sends them.
  EXPECT_EQ(Crc16(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 0x0A84);
  EXPECT_EQ(Crc16(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
  Bytes framed;
  AppendRtuFrame(framed, 1, Bytes{0x03, 0x00, 0x00, 0x00, 0x01});
  // The CRC goes out low byte first, unlike the register words: 0x0A84 is sent as 0x84, 0x0A.
  EXPECT_THAT(framed, ElementsAre(0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A));
}

TEST(Rtu, RequestLengthFromTheFunction) {
  struct Case {
    Bytes have;
    std::size_t want;
  };
  // 0 means more bytes are needed. Fixed requests take 8 bytes; multiple writes take 7 up to the
  // byte count, then the data and 2 of CRC.
  const Case cases[] = {
      {{}, 0},
      {{1}, 0},
      {{1, 0x03}, 8},
      {{1, 0x01}, 8},
      {{1, 0x06, 0, 0}, 8},
      {{1, 0x10, 0, 0, 0, 2}, 0},          // byte count not in yet
      {{1, 0x10, 0, 0, 0, 2, 4}, 7 + 4 + 2},
      {{1, 0x0F, 0, 0, 0, 9, 2}, 7 + 2 + 2},
      {{1, 0x10, 0, 0, 0, 2, 255}, 7 + 255 + 2},
      {{1, 0x2B, 0x0E}, kRtuLengthUnknown},
      {{1, 0x83}, kRtuLengthUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(RtuRequestLength(c.have), c.want) << c.have.size();
}

TEST(Rtu, SilenceIsThreeAndAHalfCharacters) {
  // In microseconds, at 11 bits a character and rounded up: 3.5 * 11 / 9600 s = 4010.4, so 4011.
  // The fast rates below share a fixed 1750.
  EXPECT_EQ(RtuSilence(9600).count(), 4011);
  EXPECT_EQ(RtuSilence(0), RtuSilence(9600));
  EXPECT_EQ(RtuSilence(1200).count(), 32084);
  EXPECT_EQ(RtuSilence(19200).count(), 2006);
  EXPECT_EQ(RtuSilence(38400).count(), 1750);
  EXPECT_EQ(RtuSilence(115200).count(), 1750);
}

TEST(Rtu, FramesAreCheckedAnsweredOrIgnored) {
  TestHandler h;
  h.Set(0, 0xBEEF);
  Bytes read;
  AppendRtuFrame(read, 7, Bytes{0x03, 0, 0, 0, 1});
  auto reply = HandleRtuFrame(read, "c", h);
  ASSERT_TRUE(reply);
  Bytes want;
  AppendRtuFrame(want, 7, Bytes{0x03, 2, 0xBE, 0xEF});
  EXPECT_EQ(*reply, want);
  ASSERT_EQ(h.Calls().size(), 1u);
  EXPECT_EQ(h.Calls()[0].unit, 7);

  for (std::size_t i = 0; i < read.size(); ++i) {
    Bytes bad = read;
    // Flips one bit in each position in turn, the unit id and both CRC bytes included.
    bad[i] ^= 0x20;
    EXPECT_FALSE(HandleRtuFrame(bad, "c", h).has_value()) << "byte " << i << " changed";
  }
  EXPECT_FALSE(HandleRtuFrame(Bytes{7, 0x03, 0}, "c", h).has_value());
  EXPECT_EQ(h.Calls().size(), 1u) << "a frame with a bad CRC reached the handler";

  // What TCP would close on (a read with a spare byte) is ignored.
  Bytes spare;
  AppendRtuFrame(spare, 7, Bytes{0x03, 0, 0, 0, 1, 0});
  EXPECT_FALSE(HandleRtuFrame(spare, "c", h).has_value());
  // Broadcast: carried out, not answered.
  Bytes broadcast;
  AppendRtuFrame(broadcast, 0, Bytes{0x06, 0, 9, 0x12, 0x34});
  auto none = HandleRtuFrame(broadcast, "c", h);
  // An empty reply means the request was handled but nothing is to be sent; no value means the
  // frame was ignored.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(h.Get(9), 0x1234);
}

}  // namespace
}  // namespace telvaro::forwarder::modbus

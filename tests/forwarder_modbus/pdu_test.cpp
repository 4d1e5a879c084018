/*
 * Drives the request side of the Modbus server from raw bytes to reply, with a TestHandler
 * standing behind it that records its calls. HandleFrame takes a whole TCP frame with its MBAP
 * header, while HandlePdu starts at the function code. The tests separate three outcomes: a normal
 * reply, an exception reply of two bytes (function with the top bit set, then a code), and no
 * value at all, which means the connection is to be closed. Recorded calls show whether a request
 * got as far as the handler or was turned down before it.
 */
#include "forwarder/modbus/pdu.h"
#include "forwarder/modbus/mbap.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forwarder_modbus/test_handler.h"

namespace telvaro::forwarder::modbus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;
using test::TestHandler;

// An ADU with transaction id 0x1234, protocol 0, unit 7 around pdu.
Bytes Adu(const Bytes& pdu, std::uint8_t unit = 7) {
  // MBAP is seven bytes: transaction id, protocol id, length and unit id, the first three being
  // two bytes each.
  Bytes out(7 + pdu.size());
  // The length counts the unit id as well as the PDU, hence + 1. Its high byte is fixed at 0,
  // which is enough because the largest PDU, 253 bytes, gives 254.
  const Bytes header = {0x12, 0x34, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(pdu.size() + 1), unit};
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
  return out;
}

std::optional<Bytes> Exchange(TestHandler& h, const Bytes& pdu) {
  return HandleFrame(Adu(pdu), "10.0.0.1:5000", h);
}

TEST(Pdu, ReadHoldingRegistersEchoesIdentifiersAndSendsBigEndianWords) {
  TestHandler h;
  h.Set(10, 0xABCD);
  h.Set(11, 0x0102);
  auto reply = Exchange(h, {0x03, 0x00, 0x0A, 0x00, 0x02});
  ASSERT_TRUE(reply);
  // Length 7 is the unit id, function, byte count and four data bytes.
  EXPECT_THAT(*reply, ElementsAre(0x12, 0x34, 0x00, 0x00, 0x00, 0x07, 0x07,  // MBAP
                                  0x03, 0x04, 0xAB, 0xCD, 0x01, 0x02));
  auto calls = h.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].client, "10.0.0.1:5000");
  EXPECT_EQ(calls[0].unit, 7);
}

TEST(Pdu, DispatchesEachFunctionToItsOperation) {
  struct Case {
    Bytes pdu;
    const char* op;
    bool write;
    std::uint16_t quantity;
    std::vector<std::uint16_t> values;
    Bytes reply;
  };
  // Bits travel lowest first. Ten coils from address 3 pack into 0x55, 0x01, so coil 3 is on, 4 is
  // off and so forth; in the multiple write, 0x05 unpacks to 1, 0, 1 and five zeros, and 0x03
  // supplies the last two. The discrete row ends in exception 01, yet it must still record a call:
  // that refusal comes from the handler, not from the dispatch.
  const Case cases[] = {
      {{0x01, 0x00, 0x03, 0x00, 0x0A}, "coils", false, 10, {}, {0x01, 0x02, 0x55, 0x01}},
      {{0x02, 0x00, 0x00, 0x00, 0x01}, "discrete", false, 1, {}, {0x82, 0x01}},
      {{0x03, 0x00, 0x00, 0x00, 0x01}, "holding", false, 1, {}, {0x03, 0x02, 0x00, 0x00}},
      {{0x04, 0x00, 0x05, 0x00, 0x02}, "input", false, 2, {}, {0x04, 0x04, 0x00, 0x05, 0x00, 0x06}},
      {{0x05, 0x00, 0x02, 0xFF, 0x00}, "coils", true, 1, {1}, {0x05, 0x00, 0x02, 0xFF, 0x00}},
      {{0x05, 0x00, 0x02, 0x00, 0x00}, "coils", true, 1, {0}, {0x05, 0x00, 0x02, 0x00, 0x00}},
      {{0x06, 0x00, 0x04, 0xBE, 0xEF}, "holding", true, 1, {0xBEEF}, {0x06, 0x00, 0x04, 0xBE, 0xEF}},
      {{0x0F, 0x00, 0x01, 0x00, 0x0A, 0x02, 0x05, 0x03},
       "coils", true, 10, {1, 0, 1, 0, 0, 0, 0, 0, 1, 1}, {0x0F, 0x00, 0x01, 0x00, 0x0A}},
      {{0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x00, 0x01, 0xFF, 0xFE},
       "holding", true, 2, {0x0001, 0xFFFE}, {0x10, 0x00, 0x02, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + std::string(" fc ") + std::to_string(c.pdu[0]));
    TestHandler h;
    // With no MBAP header here, the unit comes from the RequestContext, and the reply starts at
    // the function code.
    auto reply = HandlePdu(c.pdu, RequestContext{"a:1", 3}, h);
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ElementsAreArray(c.reply));
    auto calls = h.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].function, c.pdu[0]);
    EXPECT_EQ(calls[0].write, c.write);
    EXPECT_EQ(calls[0].quantity, c.quantity);
    EXPECT_THAT(calls[0].values, ElementsAreArray(c.values));
  }
}

TEST(Pdu, ExceptionsWithoutCallingTheHandler) {
  struct Case {
    Bytes pdu;
    Bytes reply;
  };
  // The range check uses address + quantity, which may reach 65536 but not pass it: 0xFFF0 + 0x20
  // = 65552 is refused. Setting the top bit of 0x83 changes nothing, so that reply repeats the
  // request's code.
  const Case cases[] = {
      {{0x07}, {0x87, 0x01}},                                 // read exception status: unsupported
      {{0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x01}},               // device identification
      {{0x00}, {0x80, 0x01}},
      {{0x83, 0x00, 0x00, 0x00, 0x01}, {0x83, 0x01}},         // an exception code sent as request
      {{0x03, 0xFF, 0xFA, 0x00, 0x07}, {0x83, 0x02}},         // 65530 + 7 > 65536
      {{0x01, 0xFF, 0xFF, 0x00, 0x02}, {0x81, 0x02}},
      {{0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2}, {0x90, 0x02}},
      {{0x0F, 0xFF, 0xF0, 0x00, 0x20, 0x04, 0, 0, 0, 0}, {0x8F, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pdu[0]));
    TestHandler h;
    auto reply = HandlePdu(c.pdu, RequestContext{}, h);
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ElementsAreArray(c.reply));
    EXPECT_TRUE(h.Calls().empty());
  }
}

TEST(Pdu, LastRegisterOfTheAddressSpaceReachesTheHandler) {
  TestHandler h;
  // 65535 + 1 = 65536 is the highest sum allowed. An end address computed in 16 bits would wrap to
  // 0 here.
  auto reply = HandlePdu(Bytes{0x04, 0xFF, 0xFF, 0x00, 0x01}, RequestContext{}, h);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ElementsAre(0x04, 0x02, 0xFF, 0xFF));
}

TEST(Pdu, HandlerFailuresBecomeExceptionReplies) {
  struct Case {
    std::uint16_t address;
    std::uint8_t code;
  };
  for (auto c : {Case{TestHandler::kFailAddress, 2}, Case{TestHandler::kFailValue, 3},
                 Case{TestHandler::kFailDevice, 4}, Case{TestHandler::kWrongCount, 4}}) {
    TestHandler h;
    const auto hi = static_cast<std::uint8_t>(c.address >> 8);
    const auto lo = static_cast<std::uint8_t>(c.address & 0xFF);
    auto read = HandlePdu(Bytes{0x03, hi, lo, 0x00, 0x02}, RequestContext{}, h);
    ASSERT_TRUE(read);
    // The reply holds just the function with its top bit set and the code, with no register data
    // although two registers were asked for.
    EXPECT_THAT(*read, ElementsAre(0x83, c.code)) << c.address;
  }
  TestHandler h;
  // 0x0258 is 600. Writes take the same route as reads, so 0x06 becomes 0x86.
  auto write = HandlePdu(Bytes{0x06, 0x02, 0x58, 0x00, 0x01}, RequestContext{}, h);  // 600
  ASSERT_TRUE(write);
  EXPECT_THAT(*write, ElementsAre(0x86, 0x03));
}

TEST(Pdu, MalformedFramesCloseWithoutCallingTheHandler) {
  struct Case {
    const char* what;
    Bytes adu;
  };
  const auto adu = [](const Bytes& pdu) { return Adu(pdu); };
  // These frames contradict their own lengths or header, so there is no reliable point at which
  // the next one begins. The structure is judged before the limits: 124 registers without data
  // closes, whereas the same quantity in a complete frame gets exception 03 in the next test.
  const Case cases[] = {
      {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 0x03, 0, 0, 0, 1}},
      {"length 1", {0, 1, 0, 0, 0, 1, 1}},
      {"length 255", {0, 1, 0, 0, 0, 0xFF, 1}},
      {"length larger than the bytes", {0, 1, 0, 0, 0, 7, 1, 0x03, 0, 0, 0, 1}},
      {"header only", {0, 1, 0, 0}},
      {"read with a spare byte", adu({0x03, 0, 0, 0, 1, 0})},
      {"read cut short", adu({0x03, 0, 0, 0})},
      {"single register cut short", adu({0x06, 0, 0, 0})},
      {"write registers 124 without their data", adu({0x10, 0, 0, 0, 124, 248})},
      {"write registers data short", adu({0x10, 0, 0, 0, 2, 4, 0, 1, 0})},
      {"write registers no byte count", adu({0x10, 0, 0, 0, 2})},
      {"write coils byte count beyond the data", adu({0x0F, 0, 0, 0x07, 0xB1, 247})},
      {"unit id but no function", {0, 1, 0, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    TestHandler h;
    EXPECT_FALSE(HandleFrame(c.adu, "", h).has_value()) << c.what;
    EXPECT_TRUE(h.Calls().empty()) << c.what;
  }
}

// Complete frames whose quantity, byte count or coil value breaks the
// standard limits: ILLEGAL DATA VALUE, the connection stays usable.
TEST(Pdu, LimitViolationsAnswerIllegalDataValue) {
  struct Case {
    const char* what;
    Bytes pdu;
  };
  // 124 registers cannot travel with their 248 bytes (the PDU would exceed
  // 253 bytes): a full frame of 246 data bytes announcing 124.
  Bytes write124 = {0x10, 0, 0, 0, 124, 246};
  // Six bytes of fixed fields plus 246 of data make a 252-byte PDU. The byte count matches the
  // data present but not the 248 that 124 registers need.
  write124.resize(6 + 246, 0);
  Bytes coils1969 = {0x0F, 0, 0, 0x07, 0xB1, 247};
  // 1969 coils need 247 bytes, and 6 + 247 = 253 is exactly the largest PDU. Framing and byte
  // count agree, which leaves the quantity, one above 1968, as the sole reason to refuse.
  coils1969.resize(6 + 247, 0);
  // The read limits are 125 registers and 2000 bits, so 126 and 0x07D1 = 2001 are each one too
  // many. A single coil accepts only 0xFF00 or 0x0000. Nine coils need two data bytes, not one.
  const Case cases[] = {
      {"read registers 0", {0x03, 0, 0, 0, 0}},
      {"read registers 126", {0x03, 0, 0, 0, 126}},
      {"read input registers 126", {0x04, 0, 0, 0, 126}},
      {"read input registers 0", {0x04, 0, 0, 0, 0}},
      {"read coils 2001", {0x01, 0, 0, 0x07, 0xD1}},
      {"read discrete 0", {0x02, 0, 0, 0, 0}},
      {"single coil 0x1234", {0x05, 0, 0, 0x12, 0x34}},
      {"write registers 0", {0x10, 0, 0, 0, 0, 0}},
      {"write registers 124 in a full frame", write124},
      {"write registers byte count odd", {0x10, 0, 0, 0, 1, 3, 0, 1, 2}},
      {"write coils 1969 with their data", coils1969},
      {"write coils byte count mismatch", {0x0F, 0, 0, 0, 9, 1, 0xFF}},
  };
  for (const auto& c : cases) {
    TestHandler h;
    auto reply = HandleFrame(Adu(c.pdu), "", h);
    ASSERT_TRUE(reply) << c.what;
    // Drops the seven MBAP bytes so that only the exception PDU is compared.
    EXPECT_THAT(Bytes(reply->begin() + 7, reply->end()),
                ElementsAre(static_cast<std::uint8_t>(c.pdu[0] | 0x80), 0x03))
        << c.what;
    EXPECT_EQ((*reply)[6], 7) << c.what << ": the unit id is echoed";
    EXPECT_TRUE(h.Calls().empty()) << c.what;
  }
}

TEST(Pdu, LargestRequestsAreServed) {
  TestHandler h;
  // 123 registers take 246 data bytes, the most a write may carry.
  Bytes wr = {0x10, 0x00, 0x00, 0x00, 123, 246};
  for (int i = 0; i < 123; ++i) {
    wr.push_back(0);
    wr.push_back(static_cast<std::uint8_t>(i));
  }
  // 123 registers exceed the handler's 100: it answers 02, which shows the
  // request was decoded and dispatched.
  auto w = HandleFrame(Adu(wr), "", h);
  ASSERT_TRUE(w);
  EXPECT_THAT(Bytes(w->begin() + 7, w->end()), ElementsAre(0x90, 0x02));
  auto r = HandleFrame(Adu({0x04, 0x00, 0x00, 0x00, 125}), "", h);
  ASSERT_TRUE(r);
  // Header, then function and byte count, then two bytes for each of 125 registers.
  EXPECT_EQ(r->size(), 7u + 2 + 250);
  EXPECT_EQ((*r)[5], 1 + 2 + 250);  // MBAP length
  // 0x07D0 is 2000 coils, which pack into 250 bytes, so this reply is as long as the one for 125
  // registers.
  auto bits = HandleFrame(Adu({0x01, 0x00, 0x00, 0x07, 0xD0}), "", h);
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->size(), 7u + 2 + 250);
}

}  // namespace
}  // namespace telvaro::forwarder::modbus

// The link layer on its own, with a hand-driven clock: framing rules,
// sequence numbers, the k and w windows and the timers t1, t2, t3.
#include <gtest/gtest.h>

#include "forwarder/iec104/apdu.h"
#include "forwarder/iec104/link.h"
#include "forwarder_iec104/master.h"

namespace telvaro::forwarder::iec104 {
namespace {

using namespace std::chrono_literals;
using iec104test::Apdu;

// Records what the link hands up; answers every ASDU with one echo.
struct Echo : Application {
  int started = 0, first = 0;
  std::vector<std::vector<std::uint8_t>> got;
  bool refuse = false;
  bool OnAsdu(Link& l, std::span<const std::uint8_t> a) override {
    got.emplace_back(a.begin(), a.end());
    if (refuse) return false;
    l.Send(std::vector<std::uint8_t>(a.begin(), a.end()));
    return true;
  }
  void OnStarted(Link&, bool f) override {
    ++started;
    first += f ? 1 : 0;
  }
};

// Splits written bytes into APDUs (with the test master's decoder, not the
// codec under test).
std::vector<Apdu> Frames(std::vector<std::uint8_t>& out) {
  std::vector<Apdu> r;
  for (std::size_t at = 0; at + 2 <= out.size(); at += 2u + out[at + 1]) r.push_back(iec104test::ReadApdu(out.data() + at));
  out.clear();
  return r;
}

std::vector<std::uint8_t> IFrame(std::uint16_t ns, std::uint16_t nr, std::vector<std::uint8_t> asdu = {100, 1, 6, 0, 1, 0, 0, 0, 0, 20}) {
  std::vector<std::uint8_t> f = {0x68, static_cast<std::uint8_t>(4 + asdu.size()), static_cast<std::uint8_t>(ns << 1),
                                 static_cast<std::uint8_t>(ns >> 7), static_cast<std::uint8_t>(nr << 1),
                                 static_cast<std::uint8_t>(nr >> 7)};
  f.insert(f.end(), asdu.begin(), asdu.end());
  return f;
}
std::vector<std::uint8_t> SFrame(std::uint16_t nr) {
  return {0x68, 4, 1, 0, static_cast<std::uint8_t>(nr << 1), static_cast<std::uint8_t>(nr >> 7)};
}
const std::vector<std::uint8_t> kStartDt = {0x68, 4, 0x07, 0, 0, 0};

class LinkTest : public ::testing::Test {
 protected:
  LinkParams params(int k = 12, int w = 8) {
    LinkParams p;
    p.K = k;
    p.W = w;
    p.T1 = 15s;
    p.T2 = 10s;
    p.T3 = 20s;
    return p;
  }
  SteadyTime t0 = SteadyTime{} + 1000s;
  Echo app;
};

TEST_F(LinkTest, BrokenFramesCloseTheConnection) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* what;
  };
  const Case cases[] = {
      {{0x67, 4, 7, 0, 0, 0}, "bad start byte"},
      {{0x68, 3, 1, 0, 0}, "length below 4"},
      {{0x68, 254}, "length above 253"},
      {{0x68, 5, 1, 0, 0, 0, 9}, "S frame with payload"},
      {{0x68, 4, 0x0F, 0, 0, 0}, "U frame with two functions"},
      {{0x68, 4, 0x03, 0, 0, 0}, "U frame without function"},
      {{0x68, 4, 0x07, 0, 1, 0}, "U frame with non-zero octets"},
      {{0x68, 4, 0x0B, 0, 0, 0}, "STARTDT con sent to a slave"},
      {IFrame(0, 0), "I frame before STARTDT"},
  };
  for (const auto& c : cases) {
    Link l(params(), &app, t0);
    EXPECT_FALSE(l.Receive(c.bytes, t0)) << c.what;
  }
  // A frame split anywhere is put together again.
  Link l(params(), &app, t0);
  ASSERT_TRUE(l.Receive(std::vector<std::uint8_t>{0x68, 4}, t0));
  ASSERT_TRUE(l.Receive(std::vector<std::uint8_t>{0x07, 0, 0}, t0));
  EXPECT_TRUE(l.Output().empty());
  ASSERT_TRUE(l.Receive(std::vector<std::uint8_t>{0}, t0));
  auto f = Frames(l.Output());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].u, 0x0B);
  EXPECT_EQ(app.first, 1);
}

TEST_F(LinkTest, SequenceNumbersAreCheckedBothWays) {
  Link l(params(), &app, t0);
  ASSERT_TRUE(l.Receive(kStartDt, t0));
  ASSERT_TRUE(l.Receive(IFrame(0, 0), t0));
  auto f = Frames(l.Output());
  ASSERT_EQ(f.size(), 2u);  // STARTDT con, then the echo as I(0, 1)
  EXPECT_EQ(f[1].kind, 'I');
  EXPECT_EQ(f[1].ns, 0);
  EXPECT_EQ(f[1].nr, 1);
  // Acknowledging the one frame sent is fine, acknowledging two is not.
  EXPECT_TRUE(l.Receive(SFrame(1), t0));
  EXPECT_EQ(l.Unacknowledged(), 0u);
  EXPECT_FALSE(Link(l).Receive(SFrame(2), t0));
  // N(S) must be the next one expected.
  EXPECT_FALSE(Link(l).Receive(IFrame(5, 1), t0));
  EXPECT_FALSE(Link(l).Receive(IFrame(0, 1), t0)) << "a repeated frame";
  EXPECT_TRUE(Link(l).Receive(IFrame(1, 1), t0));
  // An ASDU the application refuses closes the link.
  app.refuse = true;
  EXPECT_FALSE(Link(l).Receive(IFrame(1, 1), t0));
}

TEST_F(LinkTest, KLimitsWhatIsOutstandingAndWTriggersTheAcknowledgement) {
  Link l(params(3, 2), &app, t0);
  ASSERT_TRUE(l.Receive(kStartDt, t0));
  Frames(l.Output());
  for (int i = 0; i < 5; ++i) l.Send({1, 1, 3, 0, 1, 0, 1, 0, 0, 1});
  auto f = Frames(l.Output());
  EXPECT_EQ(f.size(), 3u) << "k = 3 I frames, no more";
  EXPECT_EQ(l.Queued(), 2u);
  ASSERT_TRUE(l.Receive(SFrame(2), t0));
  f = Frames(l.Output());
  ASSERT_EQ(f.size(), 2u) << "two acknowledged, two more go out";
  EXPECT_EQ(f[0].ns, 3);
  EXPECT_EQ(f[1].ns, 4);

  // The master's frames: w = 2 received without an I frame of ours in
  // between are acknowledged at once. The echo carries the acknowledgement
  // for the first; a refusing-free application is needed to see S frames, so
  // use one that does not answer.
  struct Quiet : Application {
    bool OnAsdu(Link&, std::span<const std::uint8_t>) override { return true; }
    void OnStarted(Link&, bool) override {}
  } quiet;
  Link q(params(3, 2), &quiet, t0);
  ASSERT_TRUE(q.Receive(kStartDt, t0));
  Frames(q.Output());
  ASSERT_TRUE(q.Receive(IFrame(0, 0), t0));
  EXPECT_TRUE(Frames(q.Output()).empty());
  ASSERT_TRUE(q.Receive(IFrame(1, 0), t0));
  f = Frames(q.Output());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, 'S');
  EXPECT_EQ(f[0].nr, 2);

  // More than k frames of the master unacknowledged close the link. With
  // w <= k the slave acknowledges first, so only a link whose w is above k
  // lets a master get there.
  Link lazy(params(2, 5), &quiet, t0);
  ASSERT_TRUE(lazy.Receive(kStartDt, t0));
  ASSERT_TRUE(lazy.Receive(IFrame(0, 0), t0));
  ASSERT_TRUE(lazy.Receive(IFrame(1, 0), t0));
  EXPECT_FALSE(lazy.Receive(IFrame(2, 0), t0));
}

TEST_F(LinkTest, TimersT1T2T3) {
  struct Quiet : Application {
    bool OnAsdu(Link&, std::span<const std::uint8_t>) override { return true; }
    void OnStarted(Link&, bool) override {}
  } quiet;
  // t2: one received I frame is acknowledged after t2 when nothing else went out.
  Link l(params(), &quiet, t0);
  ASSERT_TRUE(l.Receive(kStartDt, t0));
  ASSERT_TRUE(l.Receive(IFrame(0, 0), t0));
  Frames(l.Output());
  EXPECT_EQ(l.NextDeadline(), t0 + 10s);
  ASSERT_TRUE(l.Poll(t0 + 9s));
  EXPECT_TRUE(Frames(l.Output()).empty());
  ASSERT_TRUE(l.Poll(t0 + 10s));
  auto f = Frames(l.Output());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, 'S');

  // t3: 20 s without a frame from the master sends TESTFR act; no con within
  // t1 closes.
  ASSERT_TRUE(l.Poll(t0 + 20s));
  f = Frames(l.Output());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].u, 0x43);
  Link answered(l);
  ASSERT_TRUE(l.Poll(t0 + 34s));
  EXPECT_FALSE(l.Poll(t0 + 35s));
  ASSERT_TRUE(answered.Receive(std::vector<std::uint8_t>{0x68, 4, 0x83, 0, 0, 0}, t0 + 30s));
  EXPECT_TRUE(answered.Poll(t0 + 45s));
  EXPECT_TRUE(Frames(answered.Output()).empty());

  // t1: an I frame of ours not acknowledged within 15 s closes.
  Link s(params(), &quiet, t0);
  ASSERT_TRUE(s.Receive(kStartDt, t0));
  s.Send({1, 1, 3, 0, 1, 0, 1, 0, 0, 1});
  ASSERT_TRUE(s.Poll(t0 + 14s));
  EXPECT_FALSE(s.Poll(t0 + 15s));
}

TEST_F(LinkTest, StopDtHaltsDataAndWaitsForAcknowledgements) {
  Link l(params(), &app, t0);
  ASSERT_TRUE(l.Receive(kStartDt, t0));
  l.Send({1, 1, 3, 0, 1, 0, 1, 0, 0, 1});
  Frames(l.Output());
  ASSERT_TRUE(l.Receive(std::vector<std::uint8_t>{0x68, 4, 0x13, 0, 0, 0}, t0));
  EXPECT_TRUE(Frames(l.Output()).empty()) << "con waits for the acknowledgement";
  l.Send({1, 1, 3, 0, 1, 0, 1, 0, 0, 1});
  ASSERT_TRUE(l.Receive(SFrame(1), t0));
  auto f = Frames(l.Output());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].u, 0x23);
  EXPECT_FALSE(l.Started());
  EXPECT_FALSE(Link(l).Receive(IFrame(0, 1), t0)) << "I frame after STOPDT";
  // A second STARTDT is not the first.
  ASSERT_TRUE(l.Receive(kStartDt, t0));
  EXPECT_EQ(app.started, 2);
  EXPECT_EQ(app.first, 1);
}

}  // namespace
}  // namespace telvaro::forwarder::iec104

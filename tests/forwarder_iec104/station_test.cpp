// The station on its own: a fake process behind it, replies read back with
// the test master's own decoder.
#include <gtest/gtest.h>

#include <map>

#include "forwarder/iec104/apdu.h"
#include "forwarder/iec104/station.h"
#include "forwarder_iec104/master.h"

namespace telvaro::forwarder::iec104 {
namespace {

using namespace std::chrono_literals;
using namespace iec104test;

struct FakeProcess : Process {
  std::map<std::string, double> values;
  std::vector<bool> down = {false, false};
  std::vector<std::pair<std::string, double>> commands;
  bool refuse = false;
  util::Time now = util::FromLocal(2024, 6, 21, 14, 5, 7, 250'000'000);
  double Value(const Point& p) const override {
    auto it = values.find(p.Field);
    return it == values.end() ? 0 : it->second;
  }
  bool Interrupted(std::uint32_t d) const override { return down[d]; }
  Status Control(const Point& p, double v) override {
    if (refuse) return Error("device not running", ErrCode::kState);
    commands.emplace_back(p.Field, v);
    return {};
  }
  util::Time Now() const override { return now; }
  std::chrono::steady_clock::time_point wall{};
  std::chrono::steady_clock::time_point Wall() const override { return wall; }
};

Point P(std::uint32_t ioa, std::uint8_t type, std::string field, std::uint32_t dev = 0, bool writable = false,
        bool onoff = false, std::uint8_t group = 0) {
  Point p;
  p.Ioa = ioa;
  p.Type = type;
  p.Field = std::move(field);
  p.Device = dev;
  p.Writable = writable;
  p.OnOff = onoff;
  p.Group = group;
  p.Deadband = 1.0;
  return p;
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc.values = {{"p", 1500.5}, {"q", -20}, {"on", 1}, {"e", 123456.6}, {"set", 0}, {"sw", 0}};
    station = std::make_unique<Station>(
        std::vector<Point>{P(1, kMeFloat, "p", 0, false, false, 2), P(2, kMeScaled, "q", 1, false, false, 2),
                           P(3, kSP, "on", 0), P(4, kTotals, "e", 0), P(5, kMeFloat, "set", 0, true),
                           P(6, kMeFloat, "sw", 0, true, true), P(0, kSP, "zero"), P(3, kDP, "dup")},
        7, &proc);
    ASSERT_TRUE(link.Receive(std::vector<std::uint8_t>{0x68, 4, 0x07, 0, 0, 0}, t0));
    link.Output().clear();
  }
  // What the station sent, as ASDUs.
  std::vector<iec104test::Asdu> Sent() {
    std::vector<iec104test::Asdu> r;
    auto& out = link.Output();
    std::size_t at = 0;
    while (at + 6 <= out.size()) {
      const std::size_t n = 2u + out[at + 1];
      r.push_back(ParseAsdu(std::vector<std::uint8_t>(out.begin() + at + 6, out.begin() + at + n)));
      at += n;
    }
    out.clear();
    return r;
  }
  void Ask(std::vector<std::uint8_t> asdu) { ASSERT_TRUE(station->OnAsdu(link, asdu)); }

  // The link the replies go out on; it hands nothing up itself.
  struct Null : Application {
    bool OnAsdu(Link&, std::span<const std::uint8_t>) override { return true; }
    void OnStarted(Link&, bool) override {}
  } null;

  FakeProcess proc;
  std::unique_ptr<Station> station;
  SteadyTime t0 = SteadyTime{} + 100s;
  LinkParams params = [] {
    LinkParams p;
    p.K = 32767;
    return p;
  }();
  Link link{params, &null, t0};
};

TEST_F(StationTest, IoaZeroAndRepeatsAreLeftOut) {
  EXPECT_EQ(station->Points(), 6u);
  EXPECT_EQ(station->Devices(), 2u);
}

TEST_F(StationTest, GeneralAndGroupInterrogation) {
  proc.down[1] = true;
  Ask(Master::Command(kInterrogation, kAct, 7, 0, {20}));
  auto s = Sent();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.front().type, kInterrogation);
  EXPECT_EQ(s.front().cause, kActCon);
  EXPECT_FALSE(s.front().negative);
  EXPECT_EQ(s.back().cause, kActTerm);
  std::map<std::uint32_t, Object> objs;
  std::map<std::uint32_t, std::uint8_t> types;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    ASSERT_TRUE(s[i].ok);
    EXPECT_EQ(s[i].cause, kInroGen);
    EXPECT_EQ(s[i].ca, 7);
    for (auto& o : s[i].objs) {
      objs[o.ioa] = o;
      types[o.ioa] = s[i].type;
    }
  }
  ASSERT_EQ(objs.size(), 5u) << "every point but the integrated total";
  EXPECT_FLOAT_EQ(objs[1].f(), 1500.5f);
  EXPECT_EQ(objs[1].e[4], 0) << "quality good";
  EXPECT_EQ(types[2], kMeScaled);
  EXPECT_EQ(objs[2].i16(), -20);
  EXPECT_EQ(objs[2].e[2], 0x80) << "device 1 interrupted: IV";
  EXPECT_EQ(objs[3].e[0], 1);
  EXPECT_FALSE(objs.contains(4));

  // Group 2 (QOI 22) holds IOAs 1 and 2; a broadcast address is accepted and
  // answered with the station's own.
  Ask(Master::Command(kInterrogation, kAct, 0xFFFF, 0, {22}));
  s = Sent();
  ASSERT_EQ(s.size(), 4u);  // actcon, float ASDU, scaled ASDU, actterm
  EXPECT_EQ(s[0].ca, 7);
  EXPECT_EQ(s[1].cause, 22);
  EXPECT_EQ(s[1].objs.size() + s[2].objs.size(), 2u);
}

TEST_F(StationTest, LargeInterrogationsSplitIntoFullAsdus) {
  std::vector<Point> many;
  for (std::uint32_t i = 1; i <= 1000; ++i) many.push_back(P(i, kMeFloat, "p"));
  Station big(many, 1, &proc);
  ASSERT_TRUE(big.OnAsdu(link, Master::Command(kInterrogation, kAct, 1, 0, {20})));
  auto s = Sent();
  std::size_t n = 0;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    ASSERT_TRUE(s[i].ok);
    EXPECT_LE(s[i].raw.size(), 249u);
    n += s[i].objs.size();
  }
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(s.size(), 2u + (1000 + 29) / 30) << "30 objects of 8 octets fit one ASDU";
}

TEST_F(StationTest, NegativeConfirmations) {
  struct Case {
    std::vector<std::uint8_t> asdu;
    std::uint8_t cause;
    const char* what;
  };
  const Case cases[] = {
      {Master::Command(kMeFloat, kAct, 7, 1, {0, 0, 0, 0, 0}), kBadType, "a monitor type sent to the slave"},
      {Master::Command(99, kAct, 7, 1, {0}), kBadType, "an unknown type"},
      {Master::Command(kInterrogation, kSpont, 7, 0, {20}), kBadCause, "interrogation with cause 3"},
      {Master::Command(kSetFloat, 5, 7, 5, Master::Float(1, 0)), kBadCause, "set-point with cause 5"},
      {Master::Command(kInterrogation, kAct, 8, 0, {20}), kBadCa, "another common address"},
      {Master::Command(kSetFloat, kAct, 0xFFFF, 5, Master::Float(1, 0)), kBadCa, "a command broadcast"},
      {Master::Command(kSetFloat, kAct, 7, 99, Master::Float(1, 0)), kBadIoa, "a command to an unknown IOA"},
      {Master::Command(kInterrogation, kAct, 7, 5, {20}), kBadIoa, "interrogation with IOA 5"},
      {Master::Command(kSetFloat, kAct, 7, 1, Master::Float(1, 0)), kActCon, "a set-point on a read-only point"},
      {Master::Command(kSingleCmd, kAct, 7, 5, {1}), kActCon, "a single command on a set-point"},
      {Master::Command(kInterrogation, kAct, 7, 0, {37}), kActCon, "QOI 37"},
      {Master::Command(kSetFloat, kDeact, 7, 5, Master::Float(1, 0)), kDeactCon, "deactivation without a selection"},
  };
  for (const auto& c : cases) {
    Ask(c.asdu);
    auto s = Sent();
    ASSERT_EQ(s.size(), 1u) << c.what;
    EXPECT_TRUE(s[0].negative) << c.what;
    EXPECT_EQ(s[0].cause, c.cause) << c.what;
    EXPECT_EQ(s[0].type, c.asdu[0]) << c.what;
  }
  EXPECT_TRUE(proc.commands.empty());
  // Structurally broken commands close the link instead.
  EXPECT_FALSE(station->OnAsdu(link, std::vector<std::uint8_t>{kSetFloat, 1, 6, 0, 7, 0, 5, 0, 0, 1}));
  EXPECT_FALSE(station->OnAsdu(link, std::vector<std::uint8_t>{kInterrogation, 2, 6, 0, 7, 0, 0, 0, 0, 20}));
  EXPECT_FALSE(station->OnAsdu(link, std::vector<std::uint8_t>{kInterrogation, 1, 6}));
}

TEST_F(StationTest, SelectBeforeOperateAndDirectExecute) {
  // Direct execute: actcon, actterm, command handed on.
  Ask(Master::Command(kSetFloat, kAct, 7, 5, Master::Float(2500, 0)));
  auto s = Sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].cause, kActCon);
  EXPECT_FALSE(s[0].negative);
  EXPECT_EQ(s[1].cause, kActTerm);
  ASSERT_EQ(proc.commands.size(), 1u);
  EXPECT_EQ(proc.commands[0], std::make_pair(std::string("set"), 2500.0));

  // Select: actcon only, nothing executed; execute with the same value runs it.
  Ask(Master::Command(kSetScaled, kAct, 7, 5, {0x10, 0x00, 0x80}));
  s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(proc.commands.size(), 1u);
  Ask(Master::Command(kSetScaled, kAct, 7, 5, {0x10, 0x00, 0x00}));
  s = Sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(proc.commands.back().second, 16.0);

  // Select then execute with another value: refused.
  Ask(Master::Command(kSingleCmd, kAct, 7, 6, {0x81}));
  Sent();
  Ask(Master::Command(kSingleCmd, kAct, 7, 6, {0x00}));
  s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].negative);
  // Select then deactivate: deactcon positive, nothing executed.
  Ask(Master::Command(kSingleCmd, kAct, 7, 6, {0x81}));
  Sent();
  Ask(Master::Command(kSingleCmd, kDeact, 7, 6, {0x81}));
  s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cause, kDeactCon);
  EXPECT_FALSE(s[0].negative);
  EXPECT_EQ(proc.commands.size(), 2u);
  // Single command executes with value 1.
  Ask(Master::Command(kSingleCmd, kAct, 7, 6, {0x01}));
  Sent();
  EXPECT_EQ(proc.commands.back(), std::make_pair(std::string("sw"), 1.0));
  // A device that refuses, or one in interruption: negative actcon.
  proc.refuse = true;
  Ask(Master::Command(kSetFloat, kAct, 7, 5, Master::Float(1, 0)));
  s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].negative);
  proc.refuse = false;
  proc.down[0] = true;
  Ask(Master::Command(kSetFloat, kAct, 7, 5, Master::Float(1, 0)));
  s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].negative);
}

// A selection is good for the select timeout (30 s unless set): an execute
// that comes later is refused, and never falls back to a direct execute.
TEST_F(StationTest, SelectionsTimeOut) {
  struct Case {
    std::chrono::seconds after;
    bool executed;
  };
  for (const Case c : {Case{29s, true}, Case{30s, true}, Case{31s, false}}) {
    const std::size_t before = proc.commands.size();
    Ask(Master::Command(kSetFloat, kAct, 7, 5, Master::Float(42, 0x80)));
    ASSERT_EQ(Sent().size(), 1u);
    proc.wall += c.after;
    Ask(Master::Command(kSetFloat, kAct, 7, 5, Master::Float(42, 0)));
    auto s = Sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].negative, !c.executed) << c.after.count();
    EXPECT_EQ(proc.commands.size(), before + (c.executed ? 1 : 0)) << c.after.count();
  }
  station->SetSelectTimeout(2s);
  Ask(Master::Command(kSetFloat, kAct, 7, 5, Master::Float(7, 0x80)));
  Sent();
  proc.wall += 3s;
  Ask(Master::Command(kSetFloat, kAct, 7, 5, Master::Float(7, 0)));
  EXPECT_TRUE(Sent()[0].negative);
}

// Counter interrogation with its freeze qualifier: a freeze takes a copy that
// reads return until the next freeze; a reset restarts what the point counts
// from the device's total at that moment (the device's total stays as it
// is); every freeze bumps the sequence number.
TEST_F(StationTest, CounterFreezeAndReset) {
  constexpr std::uint8_t kGeneral = 5, kFreeze = 1 << 6, kFreezeReset = 2 << 6, kReset = 3 << 6;
  struct Step {
    double device;    // the device's total before the request
    std::uint8_t qcc;
    double read;      // what a read right after returns
    int seq;
  };
  const Step steps[] = {
      {1000, kGeneral, 1000, 0},                // plain read: the live total
      {1000, kGeneral | kFreeze, 1000, 1},      // frozen at 1000 ...
      {1500, kGeneral, 1000, 1},                // ... while the total moves on
      {1500, kGeneral | kFreezeReset, 1500, 2}, // frozen, and counting restarts at 1500
      {1800, kGeneral | kFreeze, 300, 3},       // 1800 - 1500
      {1800, kGeneral | kReset, 0, 3},          // the frozen copy reset, counting from 1800
      {2000, 1 | kFreeze, 0, 3},                // a group freezes nothing: counters have none
      {2000, kGeneral | kFreeze, 200, 4},
  };
  for (const Step& st : steps) {
    proc.values["e"] = st.device;
    Ask(Master::Command(kCounterInterrogation, kAct, 7, 0, {st.qcc}));
    auto s = Sent();
    if ((st.qcc >> 6) != 0) {  // a freeze or reset answers no values
      ASSERT_EQ(s.size(), 2u) << int(st.qcc);
      EXPECT_EQ(s[0].cause, kActCon);
      EXPECT_FALSE(s[0].negative);
      EXPECT_EQ(s[1].cause, kActTerm);
    }
    Ask(Master::Command(kCounterInterrogation, kAct, 7, 0, {kGeneral}));
    s = Sent();
    ASSERT_EQ(s.size(), 3u) << int(st.qcc);
    ASSERT_EQ(s[1].objs.size(), 1u);
    EXPECT_EQ(s[1].objs[0].i32(), st.read) << int(st.qcc);
    EXPECT_EQ(s[1].objs[0].e[4] & 0x1F, st.seq) << int(st.qcc);
  }
  EXPECT_TRUE(proc.commands.empty());  // nothing was asked of the device
  EXPECT_EQ(proc.values["e"], 2000);
}

TEST_F(StationTest, CounterInterrogationAndClockSync) {
  Ask(Master::Command(kCounterInterrogation, kAct, 7, 0, {5}));
  auto s = Sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].type, kTotals);
  EXPECT_EQ(s[1].cause, kReqCoGen);
  ASSERT_EQ(s[1].objs.size(), 1u);
  EXPECT_EQ(s[1].objs[0].i32(), 123457);
  EXPECT_EQ(s[2].cause, kActTerm);

  const auto before = proc.now;
  Ask(Master::Command(kClockSync, kAct, 0xFFFF, 0, {0, 0, 0, 0, 1, 1, 20}));
  s = Sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cause, kActCon);
  EXPECT_FALSE(s[0].negative);
  const Cp56 t = ReadTime(s[0].objs[0].e.data());
  EXPECT_EQ(t.ms, 7250);
  EXPECT_EQ(t.minute, 5);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.day, 21);
  EXPECT_EQ(t.month, 6);
  EXPECT_EQ(t.year, 24);
  EXPECT_EQ(proc.now, before);

  // A time that is none is refused: a negative confirmation, the command's
  // own time mirrored.
  const std::vector<std::vector<std::uint8_t>> invalid = {
      {0x70, 0xEA, 0, 0, 1, 1, 20},     // 60000 ms
      {0, 0, 60, 0, 1, 1, 20},          // minute 60
      {0, 0, 0, 24, 1, 1, 20},          // hour 24
      {0, 0, 0, 0, 0, 1, 20},           // day 0
      {0, 0, 0, 0, 1, 13, 20},          // month 13
      {0, 0, 0x80 | 5, 0, 1, 1, 20},    // marked invalid
  };
  for (const auto& time : invalid) {
    Ask(Master::Command(kClockSync, kAct, 0xFFFF, 0, time));
    s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cause, kActCon);
    EXPECT_TRUE(s[0].negative) << int(time[2]) << " " << int(time[3]);
  }
}

TEST_F(StationTest, SpontaneousReportsRespectTheDeadband) {
  station->Prime();
  const util::Time at = util::FromLocal(2024, 6, 21, 14, 6, 1, 500'000'000);
  // 1 % of 1500.5 is 15.005: a move of 10 stays quiet, 20 reports.
  EXPECT_TRUE(station->DeviceValues(0, {{"p", 1510.5}}, at).empty());
  auto out = station->DeviceValues(0, {{"p", 1520.6}, {"on", 1}, {"unmapped", 5}}, at);
  ASSERT_EQ(out.size(), 1u);
  auto a = ParseAsdu(out[0]);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.type, kMeFloatTime);
  EXPECT_EQ(a.cause, kSpont);
  ASSERT_EQ(a.objs.size(), 1u);
  EXPECT_FLOAT_EQ(a.objs[0].f(), 1520.6f);
  const Cp56 t = ReadTime(a.objs[0].e.data() + 5);
  EXPECT_EQ(t.ms, 1500);
  EXPECT_EQ(t.minute, 6);
  // The deadband is measured from the last report, not the last tick.
  EXPECT_TRUE(station->DeviceValues(0, {{"p", 1530}}, at).empty());
  EXPECT_EQ(station->DeviceValues(0, {{"p", 1540}}, at).size(), 1u);
  // Signals report on a change of state.
  out = station->DeviceValues(0, {{"on", 0}}, at);
  ASSERT_EQ(out.size(), 1u);
  a = ParseAsdu(out[0]);
  EXPECT_EQ(a.type, kSPTime);
  EXPECT_EQ(a.objs[0].e[0], 0);

  // Interruption: every point of the device with IV, then without.
  proc.down[0] = true;
  out = station->DeviceInterruption(0, at);
  std::size_t n = 0;
  for (auto& raw : out) {
    a = ParseAsdu(raw);
    ASSERT_TRUE(a.ok);
    for (auto& o : a.objs) {
      ++n;
      const std::uint8_t q = a.type == kMeFloatTime ? o.e[4] : a.type == kTotalsTime ? o.e[4] : o.e[0];
      EXPECT_TRUE(q & 0x80) << "IOA " << o.ioa;
    }
  }
  EXPECT_EQ(n, 5u);
  proc.down[0] = false;
  out = station->DeviceInterruption(0, at);
  for (auto& raw : out) {
    a = ParseAsdu(raw);
    for (auto& o : a.objs) EXPECT_FALSE((a.type == kSPTime ? o.e[0] : o.e[4]) & 0x80);
  }
}

TEST_F(StationTest, EndOfInitialisationOnlyAfterTheFirstStart) {
  Link l(params, station.get(), t0);
  ASSERT_TRUE(l.Receive(std::vector<std::uint8_t>{0x68, 4, 0x07, 0, 0, 0}, t0));
  auto& out = l.Output();
  ASSERT_EQ(out.size(), 6u + 6u + 10u);
  const auto a = ParseAsdu(std::vector<std::uint8_t>(out.begin() + 12, out.end()));
  EXPECT_EQ(a.type, kEndInit);
  EXPECT_EQ(a.cause, kInit);
  EXPECT_EQ(a.ca, 7);
}

}  // namespace
}  // namespace telvaro::forwarder::iec104

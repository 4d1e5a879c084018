// The IEC 104 slave of an "iec104" forwarder end to end: the test master
// (master.h, written from the standard) on loopback -> forwarder manager ->
// slave -> cache, change-event bus, engine and simulated clock.
#include <cstdlib>
#include <map>
#include <set>

#include "forwarder/iec104/slave.h"
#include "forwarder/fixture.h"
#include "forwarder_iec104/master.h"
#include "store/config_store.h"

namespace telvaro::forwarder::testing {
namespace {

using namespace iec104test;
using M = iec104test::Master;
// The common address given to the forwarders here through DefaultSlaveAddr, so commands must carry
// it to be accepted; kCa + 1 serves as an address that is not the station's.
constexpr std::uint16_t kCa = 3;

// Runs a manager over loopback sockets with the fixture's stores, cache and engine. The usual path
// is Add104 to store a forwarder with the points of "inv" mapped, a start on a free port, then
// Started for a master that is ready for data. Tests then change the cache or send commands and
// read what comes back.
class Iec104Test : public ForwarderTest {
 protected:
  void SetUp() override {
    ForwarderTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would use members that were not built.
    if (HasFatalFailure()) return;
    // Spontaneous reports come from the change-event bus, stamped with the
    // simulated clock, as in the application.
    cache_.SetBus(&bus_);
    cache_.SetClock([this] { return clock_->Now(); });
    // The operations object is built on *mgr_, so it goes before the manager is replaced and is
    // built again on the new one.
    fwdOps_.reset();
    mgr_ = std::make_unique<Manager>(io_, stores_->forwarding, &cache_, deviceOps_.get(), registry_, clock_.get(),
                                     &bus_);
    fwdOps_ = std::make_unique<ops::ForwarderOps>(*mgr_, stores_->forwarding, *deviceOps_, *recorder_);
    AddScenario("S", "inverter", R"({"smoothing":1,"noise":0})");
    AddDevice("inv", "sg110hx", "S");
    AddDevice("inv2", "sg110hx", "S");
  }

  // Stores an IEC 104 forwarder and maps the whole of device "inv" to it. tune runs before the
  // record is created, so what it changes is both validated and stored. The returned copy can be
  // passed to StartOnFreePort directly.
  model::Forwarder Add104(const std::string& id, std::function<void(model::Forwarder&)> tune = {}) {
    model::Forwarder f;
    f.ID = id;
    f.Name = "调度" + id;
    f.Protocol = "iec104";
    // Derived from the last character's code, so ids with different endings get different ports:
    // "F1" gives 24040 + 49 = 24089.
    f.ListenPort = 24040 + static_cast<int>(id.back());
    f.DefaultSlaveAddr = kCa;
    if (tune) tune(f);
    auto st = stores_->forwarding.CreateForwarder(f);
    EXPECT_TRUE(st.ok()) << st.error().message();
    auto n = stores_->forwarding.AddDeviceAllPoints(id, "inv");
    EXPECT_TRUE(n.ok());
    return f;
  }
  // IOA -> field of the forwarder's mappings; sets a mapping's 104 fields.
  std::map<std::uint32_t, model::PointWithDevice> Objects(const std::string& fwd) {
    // Keyed by IOA and therefore sorted: callers rely on this to walk the addresses upwards and to
    // take the highest one from rbegin().
    std::map<std::uint32_t, model::PointWithDevice> m;
    auto rows = stores_->forwarding.ListMappedPointsByForwarder(fwd);
    EXPECT_TRUE(rows.ok());
    for (auto& r : *rows) m[static_cast<std::uint32_t>(r.TargetAddr)] = r;
    return m;
  }
  // Looks the address up by field name. An unmapped field records a failure without stopping the
  // test, and the 0 returned lies outside the valid range of 1 to 16777215.
  std::uint32_t IoaOf(const std::string& fwd, const std::string& field) {
    for (auto& [ioa, r] : Objects(fwd))
      if (r.PointField == field) return ioa;
    ADD_FAILURE() << field;
    return 0;
  }
  // Sets the ASDU type, interrogation group and deadband of the mapping for a field. The tests
  // call it before the forwarder starts. A field that is not mapped changes nothing and reports
  // nothing, so a misspelt name shows up only in later checks.
  void SetIec(const std::string& fwd, const std::string& field, int64_t type, int64_t group, double db = 0) {
    for (auto& [ioa, r] : Objects(fwd))
      if (r.PointField == field) ASSERT_TRUE(stores_->forwarding.UpdateMappingIec(r.MappingID, type, group, db).ok());
  }
  // A connected master with data transfer started (STARTDT con and the end
  // of initialisation read).
  std::unique_ptr<M> Started(std::uint16_t port) {
    // Both start-up replies are consumed here, so the first ASDU a test reads afterwards belongs
    // to its own request or to a cache change. 0x0B is the STARTDT confirmation.
    auto m = std::make_unique<M>(port);
    EXPECT_TRUE(m->connected());
    m->StartDt();
    auto con = m->Next();
    EXPECT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
    auto ei = m->NextAsdu();
    EXPECT_TRUE(ei && ei->type == kEndInit && ei->cause == kInit && ei->ca == kCa);
    return m;
  }
  // Reads the replies to an activation up to its actterm: IOA -> object
  // (with the ASDU type and cause).
  struct Got {
    Object o;
    std::uint8_t type, cause;
  };
  // Collects data objects until the actterm of cmd. It also ends when no further ASDU arrives, as
  // after a negative confirmation, so callers that need a positive one must check confirmed. If an
  // IOA occurs twice, the later object wins.
  std::map<std::uint32_t, Got> UntilTerm(M& m, std::uint8_t cmd, bool* confirmed = nullptr) {
    std::map<std::uint32_t, Got> out;
    bool con = false;
    while (auto a = m.NextAsdu()) {
      EXPECT_TRUE(a->ok);
      if (a->type == cmd && a->cause == kActCon) con = !a->negative;
      if (a->type == cmd && a->cause == kActTerm) break;
      // Spontaneous reports can arrive between the replies; they are dropped so that they don't
      // overwrite or add to the interrogated values.
      if (a->type != cmd && a->cause != kSpont)
        for (auto& o : a->objs) out[o.ioa] = Got{o, a->type, a->cause};
    }
    if (confirmed) *confirmed = con;
    return out;
  }
  // A point not in the cache reads as 0. Waiting for a value above a bound therefore also waits
  // for the point to appear, while a comparison with 0 doesn't prove that it exists.
  double Cached(const std::string& dev, const std::string& field) {
    auto p = cache_.GetPoint(dev, field);
    return p ? p->Value : 0;
  }
};

TEST_F(Iec104Test, ObjectAddressesAreConsecutiveFromOneAndOverlapByIoa) {
  Add104("F1");
  auto objs = Objects("F1");
  ASSERT_FALSE(objs.empty());
  std::uint32_t want = 1;
  for (auto& [ioa, r] : objs) EXPECT_EQ(ioa, want++) << "one IOA per point, 2-register points too";
  // The loop leaves want one past the last address, so with addresses 1 to N this is N.
  const std::uint32_t top = want - 1;
  // A second device continues after the highest IOA.
  auto n = stores_->forwarding.AddDeviceAllPoints("F1", "inv2");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Objects("F1").rbegin()->first, top + static_cast<std::uint32_t>(*n));
  // Moves: onto a free IOA fine (next to a 2-register point), onto a used one
  // or outside 1..16777215 refused.
  const std::string id = objs.at(1).MappingID;
  EXPECT_TRUE(stores_->forwarding.UpdateMappingAddr(id, 100000).ok());
  auto st = stores_->forwarding.UpdateMappingAddr(id, 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "信息体地址 2 已被其他映射占用");
  EXPECT_FALSE(stores_->forwarding.UpdateMappingAddr(id, 0).ok());
  // 16777216 is 2^24 and no longer fits the three octets of an information object address;
  // 16777215 is the highest that does.
  EXPECT_FALSE(stores_->forwarding.UpdateMappingAddr(id, 16777216).ok());
  EXPECT_TRUE(stores_->forwarding.UpdateMappingAddr(id, 16777215).ok());
  // The 104 fields of a mapping are checked.
  EXPECT_FALSE(stores_->forwarding.UpdateMappingIec(id, 36, 0, 0).ok());
  EXPECT_FALSE(stores_->forwarding.UpdateMappingIec(id, 13, 17, 0).ok());
  EXPECT_FALSE(stores_->forwarding.UpdateMappingIec(id, 13, 0, 101).ok());
  EXPECT_TRUE(stores_->forwarding.UpdateMappingIec(id, 15, 16, 2.5).ok());
  auto m = stores_->forwarding.GetMapping(id);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->Iec104.AsduType, 15);
  EXPECT_EQ((*m)->Iec104.Group, 16);
  EXPECT_EQ((*m)->Iec104.Deadband, 2.5);
  // Link parameters out of the standard's ranges are refused.
  model::Forwarder bad;
  bad.ID = "X";
  bad.Name = "x";
  bad.Protocol = "iec104";
  bad.ListenPort = 24100;
  // The window sizes contradict each other: the slave would have to acknowledge after 5 frames
  // while the master may send only 4 unacknowledged. The exact message shows that this check was
  // the one that refused it.
  bad.Params.Iec104.K = 4;
  bad.Params.Iec104.W = 5;
  EXPECT_EQ(stores_->forwarding.CreateForwarder(bad).error().message(), "w 不能大于 k");
  bad.Params.Iec104.W = 0;
  // One above the standard's largest t1 of 255 s.
  bad.Params.Iec104.T1 = 256;
  EXPECT_FALSE(stores_->forwarding.CreateForwarder(bad).ok());
}

TEST_F(Iec104Test, InterrogationsAndSpontaneousReportsFollowTheCache) {
  Add104("F1");
  // Three ways a point can be answered: total_energy becomes a counter and leaves the general
  // interrogation, active_power keeps its default type but joins group 4, and reactive_power goes
  // out as a 16-bit integer.
  SetIec("F1", "total_energy", kTotals, 0);
  SetIec("F1", "active_power", 0, 4);
  SetIec("F1", "reactive_power", kMeScaled, 0);
  // No device is started in this test, so the values stay as set here and the replies can be
  // compared with the cache exactly.
  cache_.Set("inv", cache::ValueMap{{"active_power", 61234.5}, {"reactive_power", -321.4}, {"total_energy", 987654.4},
                                    {"work_status", 1}, {"daily_energy", 12.5}});
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  auto m = Started(port);

  // General interrogation: every point but the totals, values as cached.
  m->I(M::Command(kInterrogation, kAct, kCa, 0, {20}));
  bool con = false;
  auto gi = UntilTerm(*m, kInterrogation, &con);
  EXPECT_TRUE(con);
  const auto objs = Objects("F1");
  // One less than the mappings, because total_energy is a counter and answers the counter
  // interrogation instead.
  EXPECT_EQ(gi.size(), objs.size() - 1);
  for (auto& [ioa, g] : gi) {
    const auto& r = objs.at(ioa);
    EXPECT_EQ(g.cause, kInroGen);
    // Points without a cached value read 0 here, so the slave is expected to report 0 for them
    // too.
    const double v = Cached("inv", r.PointField);
    switch (g.type) {
      case kMeFloat: EXPECT_FLOAT_EQ(g.o.f(), static_cast<float>(v)) << r.PointField; break;
      // -321.4 rounded to a whole number. The constant is enough because reactive_power is the one
      // point set to the scaled type.
      case kMeScaled: EXPECT_EQ(g.o.i16(), -321) << r.PointField; break;
      case kSP: EXPECT_EQ(g.o.e[0] & 1, v != 0 ? 1 : 0) << r.PointField; break;
      default: ADD_FAILURE() << "type " << int(g.type) << " for " << r.PointField;
    }
    if (r.Category == "signal") EXPECT_EQ(g.type, kSP) << r.PointField;
  }
  // Group 4 holds active_power only.
  m->I(M::Command(kInterrogation, kAct, kCa, 0, {24}));
  auto g4 = UntilTerm(*m, kInterrogation);
  ASSERT_EQ(g4.size(), 1u);
  EXPECT_EQ(g4.begin()->first, IoaOf("F1", "active_power"));
  EXPECT_EQ(g4.begin()->second.cause, 24);
  // Counter interrogation: the totals, rounded.
  m->I(M::Command(kCounterInterrogation, kAct, kCa, 0, {5}));
  auto ci = UntilTerm(*m, kCounterInterrogation, &con);
  EXPECT_TRUE(con);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci.begin()->first, IoaOf("F1", "total_energy"));
  EXPECT_EQ(ci.begin()->second.type, kTotals);
  EXPECT_EQ(ci.begin()->second.cause, kReqCoGen);
  EXPECT_EQ(ci.begin()->second.o.i32(), 987654);
  // Acknowledges what was read so far, so those frames don't count against the slave's window or
  // its t1 timer during the waits below.
  m->Ack();

  // A tick that moves active power by 0.1 % stays quiet (deadband 0.5 %),
  // one that moves it by 10 % is reported with the simulated time.
  cache_.Set("inv", cache::ValueMap{{"active_power", 61295.7}});
  auto quiet = m->NextAsdu(std::chrono::milliseconds(400));
  EXPECT_FALSE(quiet.has_value()) << int(quiet->type);
  cache_.Set("inv", cache::ValueMap{{"active_power", 55000}, {"work_status", 0}});
  std::map<std::uint8_t, Asdu> spont;
  // The float and the single-point report are separate ASDUs whose order is not fixed, so they are
  // collected by type. The assertion inside ends the wait if one of them fails to arrive.
  while (spont.size() < 2) {
    auto a = m->NextAsdu();
    ASSERT_TRUE(a.has_value());
    spont[a->type] = *a;
  }
  ASSERT_TRUE(spont.contains(kMeFloatTime));
  ASSERT_TRUE(spont.contains(kSPTime));
  const Asdu& f = spont[kMeFloatTime];
  EXPECT_EQ(f.cause, kSpont);
  ASSERT_EQ(f.objs.size(), 1u);
  EXPECT_EQ(f.objs[0].ioa, IoaOf("F1", "active_power"));
  EXPECT_FLOAT_EQ(f.objs[0].f(), 55000.f);
  // The time tag follows the four octets of the float and its quality octet, hence offset 5.
  const Cp56 t = ReadTime(f.objs[0].e.data() + 5);
  const auto now = util::ToLocal(clock_->Now());
  EXPECT_EQ(t.hour, now.hour);
  EXPECT_EQ(t.day, 21);
  EXPECT_EQ(t.month, 6);
  EXPECT_EQ(t.year, 24);
  EXPECT_EQ(spont[kSPTime].objs.at(0).e[0], 0);

  // Clock synchronisation is confirmed with the simulated time.
  m->I(M::Command(kClockSync, kAct, kCa, 0, {0, 0, 0, 0, 1, 1, 30}));
  auto cs = m->NextOf(kClockSync);
  ASSERT_TRUE(cs && cs->type == kClockSync);
  EXPECT_EQ(cs->cause, kActCon);
  EXPECT_FALSE(cs->negative);
  EXPECT_EQ(ReadTime(cs->objs.at(0).e.data()).year, 24);
  EXPECT_EQ(util::ToLocal(clock_->Now()).year, 2024) << "the clock is not set";
}

TEST_F(Iec104Test, NegativeConfirmationsOnTheWire) {
  Add104("F1");
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  auto m = Started(port);
  const std::uint32_t ro = IoaOf("F1", "active_power");
  struct Case {
    std::vector<std::uint8_t> asdu;
    std::uint8_t cause;
    const char* what;
  };
  // The first four are refused for type, cause, common address and object address, each with its
  // own cause. The last one addresses a known object correctly, so it gets an ordinary actcon with
  // the negative bit set.
  const Case cases[] = {
      {M::Command(kSetScaled + 2, kAct, kCa, ro, {0}), kBadType, "type 51"},
      {M::Command(kInterrogation, kReqCoGen, kCa, 0, {20}), kBadCause, "cause 37"},
      {M::Command(kInterrogation, kAct, kCa + 1, 0, {20}), kBadCa, "common address"},
      {M::Command(kSetFloat, kAct, kCa, 5000, M::Float(1, 0)), kBadIoa, "IOA 5000"},
      {M::Command(kSetFloat, kAct, kCa, ro, M::Float(1, 0)), kActCon, "a read-only point"},
  };
  // The cases share one connection, so a refusal must also leave the link open: otherwise the next
  // case would get no answer.
  for (const auto& c : cases) {
    m->I(c.asdu);
    auto a = m->NextAsdu();
    ASSERT_TRUE(a.has_value()) << c.what;
    EXPECT_EQ(a->cause, c.cause) << c.what;
    EXPECT_TRUE(a->negative) << c.what;
  }
}

// The transport's injected link faults apply to every I frame of a master:
// late answers (everything the connection sends waits, frames stay in
// sequence), no answer, a negative confirmation for "busy", a garbled
// answer the master cannot read, and the connection closed after N frames.
TEST_F(Iec104Test, LinkFaultsApplyToEveryIFrame) {
  Add104("F1");
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  const auto gi = M::Command(kInterrogation, kAct, kCa, 0, {20});
  // Replaces the fault settings of the running forwarder as a whole, so a profile from an earlier
  // step doesn't carry over. The percentages used are 0 or 100, so the outcome does not hang on
  // the seed.
  const auto set = [&](FaultProfile p) {
    LinkFaults f;
    f.Seed = 1;
    f.Forwarder = p;
    ASSERT_TRUE(mgr_->SetFaults("F1", f));
  };
  // Started before the first fault is set, so the start-up exchange runs undisturbed. The steps up
  // to the garbled answer reuse this connection.
  auto m = Started(port);

  set(FaultProfile{.DelayMs = 300});
  // Taken before the request is sent, so the measured time includes the whole 300 ms delay.
  auto t0 = std::chrono::steady_clock::now();
  m->I(gi);
  bool confirmed = false;
  auto objs = UntilTerm(*m, kInterrogation, &confirmed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(confirmed);
  EXPECT_FALSE(objs.empty());

  set(FaultProfile{.NoAnswerPct = 100});
  m->I(gi);
  EXPECT_FALSE(m->NextAsdu(500ms).has_value()) << "the frame is lost";
  EXPECT_FALSE(m->closed());

  set(FaultProfile{.BusyPct = 100});
  m->I(gi);
  auto refused = m->NextAsdu();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->type, kInterrogation);
  EXPECT_EQ(refused->cause, kActCon);
  EXPECT_TRUE(refused->negative);

  set(FaultProfile{.CorruptPct = 100});
  m->I(gi);
  EXPECT_FALSE(m->NextAsdu(1000ms).has_value());
  // After this the master can no longer read the stream, which is why the next steps open new
  // connections.
  EXPECT_TRUE(m->bad()) << "the answer does not start as a frame";

  // Closed once two frames were taken (their answers first), on a new
  // connection: the count is the connection's.
  set(FaultProfile{.CloseAfter = 2});
  // Starting the link doesn't use up the count: STARTDT is a U frame, and both interrogations
  // after it are still answered.
  auto n = Started(port);
  n->I(gi);
  (void)UntilTerm(*n, kInterrogation, &confirmed);
  EXPECT_TRUE(confirmed);
  n->I(gi);
  (void)UntilTerm(*n, kInterrogation, &confirmed);
  EXPECT_TRUE(confirmed) << "the second frame is answered before the close";
  EXPECT_TRUE(n->WaitClosed(2s));

  set(FaultProfile{});
  auto clean = Started(port);
  clean->I(gi);
  (void)UntilTerm(*clean, kInterrogation, &confirmed);
  EXPECT_TRUE(confirmed);
}

TEST_F(Iec104Test, SetPointCapsTheInverterAtItsNextTick) {
  Add104("F1");
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  ASSERT_TRUE(engine_->StartDevice(devices_[0]).ok());
  // Waits for more than 50000 first, so that a later value of 20000 or less shows the set-point at
  // work and not a device still ramping up.
  ASSERT_TRUE(WaitFor([&] { return Cached("inv", "active_power") > 50000; }));
  auto m = Started(port);
  // Select, then execute: actcon, actcon, actterm.
  const std::uint32_t set = IoaOf("F1", "active_set");
  // 0x80 in the qualifier marks a select, which by itself changes nothing; the execute repeats the
  // same value with the bit clear. Replies are read by type because the running device sends
  // spontaneous reports in between.
  m->I(M::Command(kSetFloat, kAct, kCa, set, M::Float(20000, 0x80)));
  auto sel = m->NextOf(kSetFloat);
  ASSERT_TRUE(sel && sel->cause == kActCon && !sel->negative);
  m->I(M::Command(kSetFloat, kAct, kCa, set, M::Float(20000, 0)));
  auto c1 = m->NextOf(kSetFloat);
  auto c2 = m->NextOf(kSetFloat);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->cause, kActCon);
  EXPECT_FALSE(c1->negative);
  EXPECT_EQ(c2->cause, kActTerm);
  ASSERT_TRUE(WaitFor([&] { return Cached("inv", "active_power") <= 20000; })) << Cached("inv", "active_power");
  // Direct single command: remote_ctrl off stops the inverter.
  m->I(M::Command(kSingleCmd, kAct, kCa, IoaOf("F1", "remote_ctrl"), {0x00}));
  c1 = m->NextOf(kSingleCmd);
  ASSERT_TRUE(c1 && c1->cause == kActCon && !c1->negative);
  ASSERT_TRUE(WaitFor([&] { return Cached("inv", "active_power") == 0; }));
  EXPECT_FALSE(LogLines("收到 IEC 104 控制命令").empty());
}

TEST_F(Iec104Test, TimersAndWindows) {
  // t3 = 1 s: an idle link is tested; a master that never confirms is cut
  // off t1 = 2 s later.
  auto f = Add104("F1", [](model::Forwarder& f) {
    f.Params.Iec104.T1 = 2;
    f.Params.Iec104.T2 = 1;
    f.Params.Iec104.T3 = 1;
    f.Params.Iec104.K = 3;
    f.Params.Iec104.W = 2;
  });
  const std::uint16_t port = StartOnFreePort(f);
  {
    M m(port);
    m.StartDt();
    ASSERT_TRUE(m.Next());                  // STARTDT con
    auto ei = m.Next();                     // end of initialisation
    ASSERT_TRUE(ei && ei->kind == 'I');
    // Without this acknowledgement the end-of-initialisation frame would run into t1, and the
    // close would not prove that the unanswered test frame caused it.
    m.Ack();
    auto test = m.Next(std::chrono::milliseconds(3000));
    ASSERT_TRUE(test.has_value());
    EXPECT_EQ(test->kind, 'U');
    EXPECT_EQ(test->u, 0x43);
    EXPECT_TRUE(m.WaitClosed(std::chrono::milliseconds(4000))) << "TESTFR act unanswered for t1";
  }
  {
    // k = 3: without acknowledgements the slave stops after three I frames.
    M m(port);
    m.StartDt();
    ASSERT_TRUE(m.Next());
    m.I(M::Command(kInterrogation, kAct, kCa, 0, {20}));
    int frames = 0;
    while (auto p = m.Next(std::chrono::milliseconds(500))) frames += p->kind == 'I';
    EXPECT_EQ(frames, 3);  // end of initialisation, actcon, one data ASDU
    m.Ack();
    int more = 0;
    bool term = false;
    while (auto p = m.Next(std::chrono::milliseconds(500))) {
      if (p->kind != 'I') continue;
      ++more;
      auto a = ParseAsdu(p->asdu);
      term = term || (a.type == kInterrogation && a.cause == kActTerm);
      // Keeps the window of 3 open after each frame; without it the slave would stop again before
      // the actterm.
      m.Ack();
    }
    EXPECT_GT(more, 0);
    EXPECT_TRUE(term);
  }
  {
    // Unacknowledged I frames: t1 closes the connection.
    M m(port);
    m.StartDt();
    ASSERT_TRUE(m.Next());
    // The end-of-initialisation frame stays unacknowledged, so the 2 s of t1 run out well within
    // the 5 s allowed.
    EXPECT_TRUE(m.WaitClosed(std::chrono::milliseconds(5000)));
  }
}

TEST_F(Iec104Test, CyclicReportsWhenAPeriodIsSet) {
  auto f = Add104("F1", [](model::Forwarder& f) { f.Params.Iec104.Cyclic = 1; });
  std::size_t measured = 0;
  for (auto& [ioa, r] : Objects("F1")) measured += r.Category != "signal";
  auto m = Started(StartOnFreePort(f));
  std::set<std::uint32_t> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // A set of addresses, so repeated cycles don't raise the count. The loop ends as soon as the
  // measured points were all seen, or after 4 s.
  while (seen.size() < measured && std::chrono::steady_clock::now() < until) {
    auto a = m->NextAsdu(std::chrono::milliseconds(500));
    if (!a || a->cause != kPer) continue;
    EXPECT_EQ(a->type, kMeFloat);
    for (auto& o : a->objs) seen.insert(o.ioa);
  }
  EXPECT_EQ(seen.size(), measured) << "every measured value, cause 1";
}

TEST_F(Iec104Test, RuleBreaksCloseTheConnection) {
  Add104("F1");
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  {
    M m(port);  // data before STARTDT
    m.I(M::Command(kInterrogation, kAct, kCa, 0, {20}));
    EXPECT_TRUE(m.WaitClosed(std::chrono::milliseconds(2000)));
  }
  {
    auto m = Started(port);  // wrong N(S)
    m->I(M::Command(kInterrogation, kAct, kCa, 0, {20}), 7);
    EXPECT_TRUE(m->WaitClosed(std::chrono::milliseconds(2000)));
  }
  {
    auto m = Started(port);  // acknowledging frames never sent
    m->Raw({0x68, 4, 1, 0, 40, 0});
    EXPECT_TRUE(m->WaitClosed(std::chrono::milliseconds(2000)));
  }
  {
    M m(port);  // bad start byte
    // A STARTDT activation apart from its first octet, which has to be 0x68.
    m.Raw({0x69, 4, 7, 0, 0, 0});
    EXPECT_TRUE(m.WaitClosed(std::chrono::milliseconds(2000)));
  }
}

TEST_F(Iec104Test, ConnectionsHaveTheirOwnStateUpToThirtyTwo) {
  Add104("F1");
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  auto a = Started(port);
  M b(port);  // connected, never started
  ASSERT_TRUE(b.connected());
  // Two values far apart, so the second exceeds the deadband whatever was reported before.
  cache_.Set("inv", cache::ValueMap{{"active_power", 1}});
  cache_.Set("inv", cache::ValueMap{{"active_power", 90000}});
  auto got = a->NextAsdu();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->cause, kSpont);
  EXPECT_FALSE(b.Next(std::chrono::milliseconds(300)).has_value()) << "no data before STARTDT";
  EXPECT_FALSE(b.closed());

  std::vector<std::unique_ptr<M>> more;
  // With a and b this makes 32 connections; the vector keeps them open while the next one is
  // tried.
  for (int i = 0; i < 30; ++i) more.push_back(std::make_unique<M>(port));
  // A connect can return before the manager has registered the client, so the count is awaited
  // before the extra one is opened.
  ASSERT_TRUE(WaitFor([&] { return mgr_->ActiveClients("F1")->size() == 32; }));
  M extra(port);
  EXPECT_TRUE(extra.WaitClosed(std::chrono::milliseconds(2000))) << "the 33rd connection";
  EXPECT_EQ(mgr_->ActiveClients("F1")->size(), 32u);
  EXPECT_EQ(mgr_->ActiveClients("F1")->front().rfind("127.0.0.1:", 0), 0u);
}

// Masters that hold the slave's resources without using them are dropped:
// a connection never started within t0, and one that sends test frames
// without reading the confirmations (what waits to be written is bounded).
// A started master that reads stays.
TEST_F(Iec104Test, IdleAndNonReadingMastersAreDropped) {
  Add104("F1", [](model::Forwarder& f) { f.Params.Iec104.T0 = 1; });
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  auto reading = Started(port);
  M idle(port);
  ASSERT_TRUE(idle.connected());
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(std::chrono::milliseconds(4000))) << "no STARTDT within t0";
  // The clock is read after the connection was made and t0 may already be running by then, so
  // slightly less than 1 s is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(900));
  reading->TestFr();
  auto con = reading->Next();
  ASSERT_TRUE(con.has_value()) << "the started master is still served";
  EXPECT_EQ(con->u, 0x83);

  M deaf(port, nullptr, 4096);
  ASSERT_TRUE(deaf.connected());
  deaf.StartDt();
  std::vector<std::uint8_t> tests;
  for (int i = 0; i < 1000; ++i) tests.insert(tests.end(), {0x68, 4, 0x43, 0, 0, 0});
  // 6 bytes answered by 6: far more than the kernel's buffers of both ends.
  const std::size_t sent = deaf.Flood(tests, std::size_t{64} << 20);
  EXPECT_LT(sent, std::size_t{64} << 20) << "the slave should have dropped the master that does not read";
  EXPECT_TRUE(WaitFor([&] { return mgr_->ActiveClients("F1")->size() == 1; }));
  reading->TestFr();
  con = reading->Next();
  ASSERT_TRUE(con.has_value());
  EXPECT_EQ(con->u, 0x83);
}

// One address holds at most the configured number of connections; another
// address still gets in.
TEST_F(Iec104Test, ConnectionsPerAddressAreLimited) {
  fwdOps_.reset();
  // Same rebuild as in SetUp, but with two connections allowed per address. The operations object
  // stays unset, as the test works on the manager and the store directly.
  mgr_ = std::make_unique<Manager>(io_, stores_->forwarding, &cache_, deviceOps_.get(), registry_, clock_.get(),
                                   &bus_, nullptr, SlaveLimits{2});
  Add104("F1");
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  M a(port), b(port);
  ASSERT_TRUE(WaitFor([&] { return mgr_->ActiveClients("F1")->size() == 2; }));
  M third(port);
  EXPECT_TRUE(third.WaitClosed(std::chrono::milliseconds(2000))) << "a third from 127.0.0.1";
  M other(port, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(WaitFor([&] { return mgr_->ActiveClients("F1")->size() == 3; }));
  EXPECT_EQ(mgr_->ActiveClients("F1")->back().rfind("127.0.0.2:", 0), 0u);
  EXPECT_FALSE(a.closed() || b.closed() || other.closed());
}

TEST_F(Iec104Test, InterruptionsMarkPointsInvalidOrSilenceTheSlave) {
  Add104("F1");
  const std::uint16_t port = StartOnFreePort(stores_->forwarding.GetForwarder("F1")->value());
  ASSERT_TRUE(engine_->StartDevice(devices_[0]).ok());
  ASSERT_TRUE(WaitFor([&] { return cache_.GetPoint("inv", "active_power").has_value(); }));
  auto m = Started(port);
  const std::size_t points = Objects("F1").size();
  // The distinct IOAs reported spontaneously with IV as asked, read until
  // every point was seen or 3 s passed.
  const auto invalidReports = [&](bool iv) {
    std::set<std::uint32_t> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (seen.size() < points && std::chrono::steady_clock::now() < until) {
      auto a = m->NextAsdu(std::chrono::milliseconds(500));
      if (!a || a->cause != kSpont) continue;
      for (auto& o : a->objs) {
        // The quality bits sit in the value octet itself for single and double points, after two
        // octets for scaled values and after four for floats. 0x80 is the invalid bit (IV).
        const std::uint8_t q = (a->type == kSPTime || a->type == kDPTime) ? o.e[0] : o.e[a->type == kMeScaledTime ? 2 : 4];
        if (((q & 0x80) != 0) == iv) seen.insert(o.ioa);
      }
    }
    return seen.size();
  };
  engine_->SetDeviceInterrupt("inv", true);
  EXPECT_EQ(invalidReports(true), points);
  m->I(M::Command(kInterrogation, kAct, kCa, 0, {20}));
  for (auto& [ioa, g] : UntilTerm(*m, kInterrogation))
    EXPECT_TRUE((g.type == kSP ? g.o.e[0] : g.o.e[4]) & 0x80) << ioa;
  engine_->SetDeviceInterrupt("inv", false);
  EXPECT_EQ(invalidReports(false), points);

  // The interrupted forwarder answers nothing, not even TESTFR.
  mgr_->SetInterrupt("F1", true);
  m->TestFr();
  m->I(M::Command(kInterrogation, kAct, kCa, 0, {20}));
  EXPECT_FALSE(m->Next(std::chrono::milliseconds(1500)).has_value());
  EXPECT_FALSE(m->closed());
  mgr_->SetInterrupt("F1", false);
  // A new connection, because the frames sent on m during the interruption went unanswered. Test
  // frames are answered even before STARTDT.
  M fresh(port);
  fresh.TestFr();
  auto con = fresh.Next();
  ASSERT_TRUE(con.has_value());
  EXPECT_EQ(con->u, 0x83);
}

}  // namespace
}  // namespace telvaro::forwarder::testing

namespace telvaro::forwarder::testing {
namespace {

// One session for an outside decoder (run by tshark_check.sh, which captures
// the loopback traffic on the port in TELVARO_IEC104_PORT): every frame
// format, every function, monitor and control direction, negative replies.
TEST_F(Iec104Test, DISABLED_CapturedSession) {
  // The DISABLED_ prefix keeps googletest from running this unless disabled tests are asked for,
  // so the script has to do that and set the port.
  const char* env = std::getenv("TELVARO_IEC104_PORT");
  ASSERT_NE(env, nullptr) << "run by tshark_check.sh";
  Add104("F1");
  SetIec("F1", "total_energy", kTotals, 0);
  SetIec("F1", "reactive_power", kMeScaled, 2);
  SetIec("F1", "work_status", kDP, 0);
  auto f = stores_->forwarding.GetForwarder("F1")->value();
  // Started on the given port and not on a free one, because the capture has to know it
  // beforehand.
  f.ListenPort = std::atoi(env);
  ASSERT_TRUE(mgr_->Start(f).ok());
  cache_.Set("inv", cache::ValueMap{{"active_power", 61234.5}, {"reactive_power", -321.4}, {"total_energy", 987654.4},
                                    {"work_status", 1}});
  ASSERT_TRUE(engine_->StartDevice(devices_[0]).ok());
  auto m = Started(f.ListenPort);
  m->TestFr();
  m->I(M::Command(kInterrogation, kAct, kCa, 0, {20}));
  UntilTerm(*m, kInterrogation);
  m->I(M::Command(kInterrogation, kAct, kCa, 0, {22}));
  UntilTerm(*m, kInterrogation);
  m->I(M::Command(kCounterInterrogation, kAct, kCa, 0, {5}));
  UntilTerm(*m, kCounterInterrogation);
  cache_.Set("inv", cache::ValueMap{{"active_power", 30000}, {"reactive_power", 500}, {"total_energy", 999000},
                                    {"work_status", 0}});
  // Reads four ASDUs without looking at their contents; judging them is left to the outside
  // decoder.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m->NextAsdu().has_value());
  m->I(M::Command(kClockSync, kAct, 0xFFFF, 0, {0x10, 0x27, 5, 14, 21, 6, 24}));
  ASSERT_TRUE(m->NextOf(kClockSync));
  const std::uint32_t set = IoaOf("F1", "active_set");
  m->I(M::Command(kSetFloat, kAct, kCa, set, M::Float(20000, 0x80)));
  ASSERT_TRUE(m->NextOf(kSetFloat));
  m->I(M::Command(kSetFloat, kAct, kCa, set, M::Float(20000, 0)));
  ASSERT_TRUE(m->NextOf(kSetFloat));
  ASSERT_TRUE(m->NextOf(kSetFloat));
  // 0x2710 in little-endian order is 10000, with a clear select bit: a direct execute, answered by
  // an actcon and an actterm.
  m->I(M::Command(kSetScaled, kAct, kCa, set, {0x10, 0x27, 0}));
  ASSERT_TRUE(m->NextOf(kSetScaled));
  ASSERT_TRUE(m->NextOf(kSetScaled));
  m->I(M::Command(kSingleCmd, kAct, kCa, IoaOf("F1", "remote_ctrl"), {0x81}));
  ASSERT_TRUE(m->NextOf(kSingleCmd));
  // Takes back the selection made just before, so the output is never operated.
  m->I(M::Command(kSingleCmd, kDeact, kCa, IoaOf("F1", "remote_ctrl"), {0x81}));
  ASSERT_TRUE(m->NextOf(kSingleCmd));
  m->I(M::Command(kSetFloat, kAct, kCa, 60000, M::Float(1, 0)));
  ASSERT_TRUE(m->NextOf(kSetFloat));
  m->I(M::Command(kInterrogation, kAct, kCa + 1, 0, {20}));
  ASSERT_TRUE(m->NextOf(kInterrogation));
  m->Ack();
  m->StopDt();
  auto con = m->Next();
  ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x23);
}

}  // namespace
}  // namespace telvaro::forwarder::testing

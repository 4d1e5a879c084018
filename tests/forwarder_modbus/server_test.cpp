// The server against libmodbus as a real master, and raw sockets for what a
// well-behaved master never sends.
#include "forwarder/modbus/server.h"
#include "forwarder/slave/event_loop.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forwarder/modbus/mbap.h"
#include "forwarder/slave/link_faults.h"
#include "forwarder/modbus/rtu.h"
#include "forwarder/modbus_master.h"
#include "forwarder_modbus/test_handler.h"

namespace telvaro::forwarder::modbus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::TestHandler;

// An io_context run by two threads, like the program's pool.
class Pool {
 public:
  Pool() : guard_(ioc.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Pool() {
    guard_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using telvaro::testing::Master;

using telvaro::testing::RawClient;

// Every case runs twice: connections on the server's own loop, and on a set
// of two event loops (as the forwarder manager runs them).
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  Server::Options Opts(std::uint16_t port, std::chrono::milliseconds idle) {
    Server::Options o;
    o.Port = port;
    o.IdleTimeout = idle;
    o.Frames = framing;
    o.RtuBaud = baud;
    o.Faults = faults;
    if (GetParam()) o.Loops = &loops;
    return o;
  }
  void StartServer(std::chrono::milliseconds idle = 60s, std::uint16_t port = 0) {
    server = std::make_unique<Server>(pool.ioc, handler, Opts(port, idle));
    auto st = server->Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_NE(server->Port(), 0);
  }
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Stop().ok());
    }
  }
  // Waits (bounded) until the server has count connections.
  bool WaitConnections(std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      if (server->ConnectionCount() == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Pool pool;
  EventLoops loops{2};  // outlives the server's sessions
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server;
  // Set before StartServer.
  Server::Options::Framing framing = Server::Options::Framing::kTcp;
  std::uint32_t baud = 9600;
  std::shared_ptr<FaultInjector> faults;
};

INSTANTIATE_TEST_SUITE_P(Sessions, ServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "OnLoops" : "OnOwnLoop"; });

TEST_P(ServerTest, ReadAndWriteRoundTrips) {
  StartServer();
  Master m(server->Port(), 9);
  ASSERT_TRUE(m.connected());
  handler->Set(0, 65535);
  handler->Set(1, 65413);
  std::uint16_t regs[2] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx(), 0, 2, regs), 2) << modbus_strerror(errno);
  EXPECT_THAT(regs, ElementsAre(65535, 65413));

  ASSERT_EQ(modbus_write_register(m.ctx(), 5, 0xBEEF), 1) << modbus_strerror(errno);
  EXPECT_EQ(handler->Get(5), 0xBEEF);

  const std::uint16_t values[3] = {1, 2, 0xFFFF};
  ASSERT_EQ(modbus_write_registers(m.ctx(), 20, 3, values), 3) << modbus_strerror(errno);
  std::uint16_t back[3] = {};
  ASSERT_EQ(modbus_read_registers(m.ctx(), 20, 3, back), 3);
  EXPECT_THAT(back, ElementsAre(1, 2, 0xFFFF));

  // The handler saw the master's unit id and the peer address.
  auto calls = handler->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].unit, 9);
  EXPECT_THAT(calls[0].client, HasSubstr("127.0.0.1:"));
}

TEST_P(ServerTest, ExceptionsReachTheMaster) {
  StartServer();
  Master m(server->Port());
  ASSERT_TRUE(m.connected());
  std::uint16_t regs[10];
  struct Case {
    int address;
    int nb;
    int err;
  };
  for (auto c : {Case{65530, 10, EMBXILADD}, Case{TestHandler::kFailAddress, 1, EMBXILADD},
                 Case{TestHandler::kFailValue, 1, EMBXILVAL},
                 Case{TestHandler::kFailDevice, 2, EMBXSFAIL}}) {
    errno = 0;
    EXPECT_EQ(modbus_read_registers(m.ctx(), c.address, c.nb, regs), -1) << c.address;
    EXPECT_EQ(errno, c.err) << c.address << ": " << modbus_strerror(errno);
  }
  errno = 0;
  EXPECT_EQ(modbus_write_register(m.ctx(), TestHandler::kFailValue, 1), -1);
  EXPECT_EQ(errno, EMBXILVAL);
  // Discrete inputs: the test handler refuses them.
  std::uint8_t bits[4];
  errno = 0;
  EXPECT_EQ(modbus_read_input_bits(m.ctx(), 0, 4, bits), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  // Coils read through to the handler.
  ASSERT_EQ(modbus_read_bits(m.ctx(), 3, 4, bits), 4);
  EXPECT_THAT(bits, ElementsAre(1, 0, 1, 0));

  // An unsupported function (0x2B, device identification) gets exception 01;
  // the connection stays usable.
  const std::uint8_t raw[] = {1, 0x2B, 0x0E, 0x01, 0x00};
  ASSERT_GT(modbus_send_raw_request(m.ctx(), raw, sizeof raw), 0);
  std::uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
  ASSERT_EQ(modbus_receive_confirmation(m.ctx(), rsp), 9);
  EXPECT_EQ(rsp[7], 0xAB);
  EXPECT_EQ(rsp[8], 0x01);
  EXPECT_EQ(modbus_read_registers(m.ctx(), 0, 1, regs), 1);
}

TEST_P(ServerTest, RawFrameEchoesTransactionAndUnit) {
  StartServer();
  handler->Set(3, 0x1234);
  RawClient c(server->Port());
  ASSERT_TRUE(c.connected());
  // Two requests in one write: both are answered, in order.
  c.Send({0xAB, 0xCD, 0, 0, 0, 6, 0x11, 0x03, 0, 3, 0, 1,
          0xAB, 0xCE, 0, 0, 0, 6, 0x12, 0x03, 0, 3, 0, 1});
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(c.Read(22, &got));
  EXPECT_THAT(got, ElementsAre(0xAB, 0xCD, 0, 0, 0, 5, 0x11, 0x03, 2, 0x12, 0x34,
                               0xAB, 0xCE, 0, 0, 0, 5, 0x12, 0x03, 2, 0x12, 0x34));
  // Requests split at odd places across writes are put back together.
  c.Send({0x00, 0x07, 0, 0});
  std::this_thread::sleep_for(20ms);
  c.Send({0, 6, 0x01, 0x03, 0, 3, 0, 1, 0x00, 0x08, 0});
  std::this_thread::sleep_for(20ms);
  c.Send({0, 0, 6, 0x02, 0x06, 0, 3, 0xAA, 0xBB});
  ASSERT_TRUE(c.Read(11 + 12, &got));
  EXPECT_THAT(got, ElementsAre(0, 7, 0, 0, 0, 5, 1, 0x03, 2, 0x12, 0x34,
                               0, 8, 0, 0, 0, 6, 2, 0x06, 0, 3, 0xAA, 0xBB));
  EXPECT_EQ(handler->Get(3), 0xAABB);
}

TEST_P(ServerTest, QuantityOutOfRangeAnswersIllegalDataValueAndKeepsTheConnection) {
  StartServer();
  handler->Set(0, 0x1234);
  RawClient c(server->Port());
  ASSERT_TRUE(c.connected());
  std::vector<std::uint8_t> got;
  for (std::uint8_t qty : {0, 126}) {
    c.Send({0, 5, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, qty});
    ASSERT_TRUE(c.Read(9, &got)) << "quantity " << int(qty);
    EXPECT_THAT(got, ElementsAre(0, 5, 0, 0, 0, 3, 1, 0x83, 0x03)) << "quantity " << int(qty);
  }
  c.Send({0, 6, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 1});
  ASSERT_TRUE(c.Read(11, &got));
  EXPECT_THAT(got, ElementsAre(0, 6, 0, 0, 0, 5, 1, 0x03, 2, 0x12, 0x34));
}

TEST_P(ServerTest, MalformedFramesCloseTheConnection) {
  StartServer();
  const std::vector<std::vector<std::uint8_t>> frames = {
      {0, 1, 0, 1, 0, 6, 1, 0x03, 0, 0, 0, 1},           // protocol id 1
      {0, 1, 0, 0, 0, 0xFF, 1},                            // length 255
      {0, 1, 0, 0, 0, 1, 1},                               // no function code
      {0, 1, 0, 0, 0, 7, 1, 0x03, 0, 0, 0, 1, 0},         // spare byte
      {0, 1, 0, 0, 0, 7, 1, 0x10, 0, 0, 0, 124, 248},     // byte count beyond the frame
  };
  for (const auto& f : frames) {
    RawClient c(server->Port());
    ASSERT_TRUE(c.connected());
    c.Send(f);
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(c.WaitClosed(&got)) << "frame of " << f.size() << " bytes, fc " << int(f.size() > 7 ? f[7] : 0);
    EXPECT_TRUE(got.empty()) << "an answer was sent";
  }
  EXPECT_TRUE(handler->Calls().empty());
  EXPECT_TRUE(WaitConnections(0));
}

TEST_P(ServerTest, The33rdConnectionIsClosedAtOnce) {
  StartServer();
  std::vector<std::unique_ptr<Master>> masters;
  std::uint16_t reg;
  for (int i = 0; i < 32; ++i) {
    masters.push_back(std::make_unique<Master>(server->Port()));
    ASSERT_TRUE(masters.back()->connected());
    ASSERT_EQ(modbus_read_registers(masters.back()->ctx(), 0, 1, &reg), 1) << i;
  }
  EXPECT_EQ(server->ConnectionCount(), 32u);
  {
    RawClient extra(server->Port());
    ASSERT_TRUE(extra.connected());
    extra.Send({0, 1, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 1});
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(extra.WaitClosed(&got));
    EXPECT_TRUE(got.empty());
  }
  // The 32 keep working; once one leaves, a new master gets in.
  EXPECT_EQ(modbus_read_registers(masters[31]->ctx(), 0, 1, &reg), 1);
  masters.pop_back();
  ASSERT_TRUE(WaitConnections(31));
  Master late(server->Port());
  ASSERT_TRUE(late.connected());
  EXPECT_EQ(modbus_read_registers(late.ctx(), 0, 1, &reg), 1);
}

TEST_P(ServerTest, IdleConnectionsAreClosedAndRequestsRenewTheDeadline) {
  StartServer(200ms);
  RawClient idle(server->Port());
  ASSERT_TRUE(idle.connected());
  Master busy(server->Port());
  ASSERT_TRUE(busy.connected());
  std::uint16_t reg;
  // Six requests 100 ms apart: 600 ms in all, more than the 200 ms timeout.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(modbus_read_registers(busy.ctx(), 0, 1, &reg), 1) << i << ": " << modbus_strerror(errno);
    std::this_thread::sleep_for(100ms);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // A request started but never finished also runs into the deadline.
  RawClient partial(server->Port());
  partial.Send({0, 1, 0, 0, 0, 6, 1, 0x03});
  EXPECT_TRUE(partial.WaitClosed());
}

TEST_P(ServerTest, PortInUseFailsAndStopFreesThePort) {
  StartServer();
  const std::uint16_t port = server->Port();
  Server second(pool.ioc, handler, Opts(port, 60s));
  auto st = second.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), ErrCode::kIO);
  EXPECT_THAT(st.error().message(), HasSubstr("0.0.0.0:" + std::to_string(port)));
  EXPECT_THAT(st.error().message(), HasSubstr("in use"));

  Master m(port);
  ASSERT_TRUE(m.connected());
  std::uint16_t reg;
  ASSERT_EQ(modbus_read_registers(m.ctx(), 0, 1, &reg), 1);
  ASSERT_TRUE(server->Stop().ok());
  EXPECT_EQ(server->ConnectionCount(), 0u);
  EXPECT_EQ(modbus_read_registers(m.ctx(), 0, 1, &reg), -1);  // connection gone
  EXPECT_FALSE(RawClient(port).connected());                // listener gone

  // The port can be taken again at once.
  Server again(pool.ioc, handler, Opts(port, 60s));
  ASSERT_TRUE(again.Start().ok());
  Master m2(port);
  ASSERT_TRUE(m2.connected());
  EXPECT_EQ(modbus_read_registers(m2.ctx(), 0, 1, &reg), 1);
  EXPECT_TRUE(again.Stop().ok());
}

TEST_P(ServerTest, StopFromAPoolThreadUsesTheCallback) {
  StartServer();
  Master m(server->Port());
  ASSERT_TRUE(m.connected());
  std::promise<std::pair<bool, std::size_t>> result;
  boost::asio::post(pool.ioc, [&] {
    const bool refused = !server->Stop().ok();  // would block the pool
    server->AsyncStop([&, refused] { result.set_value({refused, server->ConnectionCount()}); });
  });
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto [refused, count] = fut.get();
  EXPECT_TRUE(refused);
  EXPECT_EQ(count, 0u);
  // A later stop finds it stopped and calls back at once.
  bool called = false;
  server->AsyncStop([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST_P(ServerTest, EveryStopCallbackRunsOnce) {
  StartServer();
  Master m(server->Port());
  ASSERT_TRUE(m.connected());
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  server->AsyncStop([&] { ++first; });
  server->AsyncStop([&] { ++second; });
  ASSERT_TRUE(server->Stop().ok());  // returns once stopped
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
}

// The listener's io_context may outlive the session loops: the application
// destroys the forwarder manager, and the loops with it, before its
// io_context. So once a stop has completed, nothing of a loop may be left in
// the listener's io_context, not even in the accept that the stop cancelled
// and whose completion is still queued there. The test runs the io_context by
// hand and stops running it as soon as the stop has completed, so that this
// completion is still queued when the loops go; a socket of a destroyed loop
// is a use-after-free, which AddressSanitizer reports.
TEST(ServerLoops, CompletedStopLeavesNothingOfTheLoopsInTheListenersContext) {
  auto ioc = std::make_unique<boost::asio::io_context>();
  auto workers = std::make_unique<EventLoops>(1);
  Server::Options o;
  o.Loops = workers.get();
  auto server = std::make_unique<Server>(*ioc, std::make_shared<TestHandler>(), o);
  ASSERT_TRUE(server->Start().ok());
  ioc->poll();  // the first accept is pending now
  bool stopped = false;
  server->AsyncStop([&stopped] { stopped = true; });
  while (!stopped && ioc->run_one() > 0) {
  }
  ASSERT_TRUE(stopped);
  server.reset();
  workers.reset();
  ioc.reset();  // destroys the handlers still queued
}

}  // namespace
}  // namespace telvaro::forwarder::modbus

namespace telvaro::forwarder::modbus {
namespace {

// An RTU request: unit, pdu, CRC.
std::vector<std::uint8_t> Rtu(std::uint8_t unit, std::vector<std::uint8_t> pdu) {
  std::vector<std::uint8_t> out;
  AppendRtuFrame(out, unit, pdu);
  return out;
}

bool CrcHolds(const std::vector<std::uint8_t>& f) {
  if (f.size() < 4) return false;
  return Crc16(std::span(f).first(f.size() - 2)) == (f[f.size() - 2] | (f[f.size() - 1] << 8));
}

TEST_P(ServerTest, RtuFramesAreAnsweredWithTheirCrcAndBadOnesIgnored) {
  framing = Server::Options::Framing::kRtu;
  baud = 1200;  // a 32 ms silence
  StartServer();
  handler->Set(3, 0x1234);
  RawClient c(server->Port());
  ASSERT_TRUE(c.connected());
  std::vector<std::uint8_t> got;

  // Read, then write, each delimited by its length.
  c.Send(Rtu(0x11, {0x03, 0, 3, 0, 1}));
  ASSERT_TRUE(c.Read(7, &got));
  EXPECT_EQ(got, Rtu(0x11, {0x03, 2, 0x12, 0x34}));
  c.Send(Rtu(0x11, {0x10, 0, 4, 0, 2, 4, 0xAA, 0xBB, 0xCC, 0xDD}));
  ASSERT_TRUE(c.Read(8, &got));
  EXPECT_EQ(got, Rtu(0x11, {0x10, 0, 4, 0, 2}));
  EXPECT_EQ(handler->Get(5), 0xCCDD);

  // A wrong CRC: no answer, the handler never sees it, the next frame is served.
  const std::size_t calls = handler->Calls().size();
  auto bad = Rtu(0x11, {0x06, 0, 3, 0, 9});
  bad.back() ^= 0x01;
  c.Send(bad);
  got.clear();
  EXPECT_TRUE(c.Quiet(300ms, &got));
  EXPECT_TRUE(got.empty()) << "a frame with a bad CRC was answered";
  EXPECT_EQ(handler->Calls().size(), calls);
  EXPECT_EQ(handler->Get(3), 0x1234);

  // A function of unknown length ends at the silence: exception 01.
  c.Send(Rtu(0x11, {0x2B, 0x0E, 0x01, 0x00}));
  ASSERT_TRUE(c.Read(5, &got));
  EXPECT_EQ(got, Rtu(0x11, {0xAB, 0x01}));

  // A frame cut by a silence is dropped, and its tail (no valid frame) too.
  const auto whole = Rtu(0x11, {0x03, 0, 3, 0, 1});
  c.Send({whole.begin(), whole.begin() + 3});
  std::this_thread::sleep_for(300ms);
  c.Send({whole.begin() + 3, whole.end()});
  got.clear();
  EXPECT_TRUE(c.Quiet(300ms, &got));
  EXPECT_TRUE(got.empty());

  // Quantity 0: exception 03 in an RTU frame. Broadcast: carried out, silent.
  c.Send(Rtu(0x11, {0x03, 0, 0, 0, 0}));
  ASSERT_TRUE(c.Read(5, &got));
  EXPECT_EQ(got, Rtu(0x11, {0x83, 0x03}));
  c.Send(Rtu(0, {0x06, 0, 3, 0x0B, 0x0C}));
  got.clear();
  EXPECT_TRUE(c.Quiet(300ms, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(handler->Get(3), 0x0B0C);
  EXPECT_TRUE(CrcHolds(Rtu(1, {0x03, 0, 0, 0, 1})));
}

// One request of unit 1 (the faults' unit) followed by a probe of unit 2
// (no faults) on one connection, `n` times; the outcome of each request of
// unit 1 as a letter: a answered, n no answer, b busy (06), c corrupted
// (wrong transaction id).
std::string Outcomes(std::uint16_t port, int n) {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto tid = static_cast<std::uint8_t>(i & 0x7F);
    c.Send({0, tid, 0, 0, 0, 6, 1, 0x03, 0, 3, 0, 1, 0x80, tid, 0, 0, 0, 6, 2, 0x03, 0, 3, 0, 1});
    std::vector<std::uint8_t> first;
    if (!c.Read(9, &first)) return out + "?";
    if (first[0] == 0x80) {  // the probe: nothing came for unit 1
      std::vector<std::uint8_t> rest;
      c.Read(2, &rest);
      out += 'n';
      continue;
    }
    char what = 'a';
    if (first[7] == 0x83 && first[8] == 0x06) {
      what = 'b';
    } else {
      std::vector<std::uint8_t> rest;
      c.Read(2, &rest);
    }
    if (first[1] != tid) what = what == 'b' ? 'B' : 'c';
    out += what;
    std::vector<std::uint8_t> probe;
    if (!c.Read(11, &probe) || probe[0] != 0x80) return out + "?";
  }
  return out;
}

TEST_P(ServerTest, InjectedFaultsComeAtTheirRatesAndTheSeedRepeatsThem) {
  faults = std::make_shared<FaultInjector>();
  LinkFaults f;
  f.Seed = 42;
  f.Units.push_back({1, FaultProfile{0, 0, 20, 15, 10, 0}});
  faults->Set(f);
  StartServer();
  handler->Set(3, 0x1234);
  const int n = 400;
  const std::string first = Outcomes(server->Port(), n);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(n)) << first;
  const auto share = [&](const char* letters) {
    double k = 0;
    for (char ch : first) k += std::strchr(letters, ch) != nullptr;
    return k / n;
  };
  // Within 0.1 of the set rate: more than four standard deviations at 400.
  EXPECT_NEAR(share("n"), 0.20, 0.1) << first;
  // Busy and corrupt are drawn among the answered requests.
  EXPECT_NEAR(share("bB") / (1 - share("n")), 0.15, 0.1) << first;
  EXPECT_NEAR(share("cB") / (1 - share("n")), 0.10, 0.1) << first;

  faults->Set(f);  // the same seed again: the same run
  EXPECT_EQ(Outcomes(server->Port(), n), first);
  f.Seed = 43;
  faults->Set(f);
  EXPECT_NE(Outcomes(server->Port(), n), first);
  // Without faults every request is answered.
  faults->Set(LinkFaults{});
  EXPECT_EQ(Outcomes(server->Port(), 20), std::string(20, 'a'));
}

TEST_P(ServerTest, InjectedDelayAndCloseAfter) {
  faults = std::make_shared<FaultInjector>();
  LinkFaults f;
  f.Forwarder.DelayMs = 150;
  f.Forwarder.JitterMs = 50;
  f.Forwarder.CloseAfter = 3;
  faults->Set(f);
  StartServer();
  handler->Set(3, 0x1234);
  RawClient c(server->Port());
  ASSERT_TRUE(c.connected());
  std::vector<std::uint8_t> got;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    c.Send({0, i, 0, 0, 0, 6, 1, 0x03, 0, 3, 0, 1});
    ASSERT_TRUE(c.Read(11, &got)) << int(i);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms) << "answer " << int(i) << " came before its delay";
    EXPECT_THAT(got, ElementsAre(0, i, 0, 0, 0, 5, 1, 0x03, 2, 0x12, 0x34));
  }
  got.clear();
  EXPECT_TRUE(c.WaitClosed(&got)) << "still open after the third request";
  EXPECT_TRUE(got.empty());
}

TEST_P(ServerTest, RtuCorruptionBreaksTheCrc) {
  framing = Server::Options::Framing::kRtu;
  faults = std::make_shared<FaultInjector>();
  LinkFaults f;
  f.Forwarder.CorruptPct = 100;
  faults->Set(f);
  StartServer();
  handler->Set(3, 0x1234);
  RawClient c(server->Port());
  ASSERT_TRUE(c.connected());
  std::vector<std::uint8_t> got;
  c.Send(Rtu(1, {0x03, 0, 3, 0, 1}));
  ASSERT_TRUE(c.Read(7, &got));
  EXPECT_FALSE(CrcHolds(got));
  EXPECT_THAT(std::vector(got.begin(), got.end() - 2), ElementsAre(1, 0x03, 2, 0x12, 0x34));
}

}  // namespace
}  // namespace telvaro::forwarder::modbus

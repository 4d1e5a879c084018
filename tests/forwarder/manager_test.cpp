// The forwarder manager: lifecycle, error texts, interruption and its
// recording, and the slave's start failure on a port in use.
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "forwarder/fixture.h"

namespace telvaro::forwarder::testing {
namespace {

// Drives the forwarder manager directly and checks the outcome from the outside, by opening real
// connections to the ports it reports. Except where a port is occupied on purpose, the tests store
// a forwarder with a configured port, then set ListenPort to 0 so that the system picks a free
// one, which Port() returns. CanConnect is the probe for a live listener, and its Master hangs up
// on return. Captured log lines show which calls had an effect.
bool CanConnect(std::uint16_t port) {
  Master m(port);
  return m.connected();
}

TEST_F(ForwarderTest, StartStopAndErrorTexts) {
  auto f = AddForwarder("F1", 15021);
  f.ListenPort = 0;
  ASSERT_TRUE(mgr_->Start(f).ok());
  EXPECT_TRUE(mgr_->IsRunning("F1"));
  const auto port = mgr_->Port("F1");
  ASSERT_TRUE(CanConnect(port));
  auto started = LogLines("Modbus 从站已启动");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["forwarder"], "F1");
  EXPECT_EQ(started[0]["name"], "转发F1");
  EXPECT_EQ(started[0]["slave"], 1);
  EXPECT_EQ(started[0]["points"], 0);

  struct Case {
    std::string protocol, id, want;
  };
  // The first case reuses the running F1 with a valid protocol, so only the duplicate id can
  // refuse it. The others use the idle F2, so only the protocol can; MODBUS_TCP shows that the
  // match is case-sensitive.
  const Case cases[] = {
      {"modbus_tcp", "F1", "转发器已在运行: F1"},
      {"IEC104", "F2", "暂不支持的协议: IEC104"},
      {"MODBUS_TCP", "F2", "暂不支持的协议: MODBUS_TCP"},
  };
  for (const Case& c : cases) {
    model::Forwarder g = f;
    g.ID = c.id;
    g.Protocol = c.protocol;
    auto st = mgr_->Start(g);
    ASSERT_FALSE(st.ok()) << c.protocol;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(mgr_->Port("F1"), port) << "the running slave is untouched";
  EXPECT_FALSE(mgr_->IsRunning("F2"));

  ASSERT_TRUE(mgr_->Stop("F1").ok());
  EXPECT_FALSE(mgr_->IsRunning("F1"));
  // Uses the port number saved while the slave ran, to show that the socket itself is gone and not
  // just the manager's entry.
  EXPECT_FALSE(CanConnect(port));
  EXPECT_EQ(LogLines("转发器监听已停止").size(), 1u);
  // Not running: no error, no log, nothing to report.
  EXPECT_TRUE(mgr_->Stop("F1").ok());
  EXPECT_EQ(LogLines("转发器监听已停止").size(), 1u);
  EXPECT_FALSE(mgr_->ActiveClients("F1").has_value());
  EXPECT_FALSE(mgr_->IsInterrupted("F1"));
}

TEST_F(ForwarderTest, PortInUseFailsWithTheStartText) {
  boost::asio::io_context other;
  // Binding to port 0 takes whatever port is free, and the acceptor holds it until the test ends,
  // so Start must collide with it.
  boost::asio::ip::tcp::acceptor taken(other, {boost::asio::ip::tcp::v4(), 0});
  const auto port = taken.local_endpoint().port();
  auto f = AddForwarder("F1", 15022);
  f.ListenPort = port;
  auto st = mgr_->Start(f);
  ASSERT_FALSE(st.ok());
  const std::string prefix = "启动 modbus server 失败(端口 " + std::to_string(port) + ",可能端口被占用): ";
  EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
  EXPECT_GT(st.error().message().size(), prefix.size()) << "the cause follows";
  EXPECT_FALSE(mgr_->IsRunning("F1"));
}

TEST_F(ForwarderTest, InterruptIsRecordedAndClearedByRestart) {
  auto f = AddForwarder("F1", 15023);
  f.ListenPort = 0;
  recorder_->Start();
  fwdOps_->SetInterrupt("F1", true);  // not running: recorded, nothing else
  EXPECT_FALSE(mgr_->IsInterrupted("F1"));
  ASSERT_TRUE(mgr_->Start(f).ok());
  EXPECT_FALSE(mgr_->IsInterrupted("F1"));
  fwdOps_->SetInterrupt("F1", true);
  EXPECT_TRUE(mgr_->IsInterrupted("F1"));
  auto steps = recorder_->Stop();
  // One step comes from the call on the stopped forwarder and one from the call on the running
  // one, with the same payload.
  ASSERT_EQ(steps.size(), 2u);
  for (const auto& s : steps) {
    EXPECT_EQ(s.Type, "set_forwarder_interrupt");
    EXPECT_EQ(s.Payload["forwarder_id"], "F1");
    EXPECT_EQ(s.Payload["enabled"], true);
  }
  ASSERT_TRUE(mgr_->Stop("F1").ok());
  ASSERT_TRUE(mgr_->Start(f).ok());
  EXPECT_FALSE(mgr_->IsInterrupted("F1"));
  auto clients = mgr_->ActiveClients("F1");
  // A running slave without masters gives an empty list, while a stopped one gives no value at
  // all.
  ASSERT_TRUE(clients.has_value());
  EXPECT_TRUE(clients->empty());
}

TEST_F(ForwarderTest, StopAllClosesEveryPort) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto f = AddForwarder("F" + std::to_string(i), 15030 + i);
    f.ListenPort = 0;
    ASSERT_TRUE(mgr_->Start(f).ok());
    ports.push_back(mgr_->Port(f.ID));
  }
  // A connected master is closed too.
  Master m(ports[0]);
  ASSERT_TRUE(m.connected());
  mgr_->StopAll();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(mgr_->IsRunning("F" + std::to_string(i)));
    EXPECT_FALSE(CanConnect(ports[i])) << ports[i];
  }
  // The connection opened before StopAll must be dead too. The system registers need no mapping,
  // so a slave still alive would have answered this read.
  EXPECT_NE(m.read(65520, 1).err, 0);
  EXPECT_EQ(LogLines("转发器监听已停止").size(), 3u);
}

TEST_F(ForwarderTest, StopFromAPoolThreadDoesNotBlockIt) {
  auto f = AddForwarder("F1", 15024);
  f.ListenPort = 0;
  ASSERT_TRUE(mgr_->Start(f).ok());
  const auto port = mgr_->Port("F1");
  std::promise<bool> done;
  // Stop runs on one of the pool's two threads, where waiting for work queued on that same pool
  // could hang.
  boost::asio::post(io_, [&] { done.set_value(mgr_->Stop("F1").ok()); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_FALSE(mgr_->IsRunning("F1"));
  // Polled, because the listener may still be closing when Stop returns on a pool thread.
  EXPECT_TRUE(WaitFor([&] { return !CanConnect(port); }));
}

}  // namespace
}  // namespace telvaro::forwarder::testing

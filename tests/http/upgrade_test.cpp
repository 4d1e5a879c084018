// The WebSocket hook: a route handler takes over an upgrade request's
// connection, and a real WebSocket handshake and message run over it.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "api/response.h"
#include "api/routes.h"
#include "http/upgrade.h"
#include "http_client.h"
#include "test_server.h"

namespace telvaro::http {
namespace {

using api::Fail;
using api::healthCheck;
using api::OK;
using api::OKMsg;
using api::SetupRouter;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The handlers keep a reference to `upgrades`, so it must outlive the server. Both tests declare
// it before the TestServer, which is therefore destroyed first and joins its threads while the
// counter still exists.
std::shared_ptr<Router> WsRouter(std::atomic<int>& upgrades) {
  auto r = SetupRouter(false, {});
  r->GET("/ws", [&upgrades](Context& c) {
    if (!c.IsWebSocketUpgrade()) {
      c.Data(400, "text/plain; charset=utf-8", "not a websocket handshake");
      return;
    }
    // The callback owns the connection. Whichever way it returns, conn and ws are destroyed, which
    // closes the socket, so the early returns need no cleanup.
    c.Hijack([&upgrades](std::unique_ptr<UpgradedConnection> conn) {
      ++upgrades;
      // A blocking echo of one message is enough for the test; the hub does
      // this asynchronously.
      conn->stream.expires_never();
      websocket::stream<beast::tcp_stream> ws(std::move(conn->stream));
      beast::error_code ec;
      // The server has already read the upgrade request off the socket, so accept is given the
      // parsed request. Only conn->stream was moved from; conn->request is still valid here.
      ws.accept(conn->request, ec);
      if (ec) return;
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      ws.text(true);
      ws.write(asio::buffer("echo:" + beast::buffers_to_string(buf.data())), ec);
      ws.close(websocket::close_code::normal, ec);
    });
  });
  return r;
}

TEST(UpgradeTest, HijackedConnectionCarriesAWebSocket) {
  std::atomic<int> upgrades{0};
  testing::TestServer srv(WsRouter(upgrades));

  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string("hi")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  // The counter goes up before the handshake is accepted, so once the echo has arrived it must
  // already be 1.
  EXPECT_EQ(upgrades.load(), 1);
  EXPECT_EQ(srv.server().Connections(), 0u);  // the server no longer owns it
}

TEST(UpgradeTest, PlainGetOfTheUpgradeRouteIsAnsweredNormally) {
  std::atomic<int> upgrades{0};
  testing::TestServer srv(WsRouter(upgrades));
  auto r = testing::Fetch(srv.port(), "GET", "/ws");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "not a websocket handshake");
  // Only GET is registered for /ws, so POST finds no route. Neither request reaches Hijack, which
  // leaves the counter at 0.
  EXPECT_EQ(testing::Fetch(srv.port(), "POST", "/ws").status, 404);
  EXPECT_EQ(upgrades.load(), 0);
}

}  // namespace
}  // namespace telvaro::http

// A WebSocket client for the hub tests: a real Beast client over 127.0.0.1,
// driven from the test thread. Reads take a time limit and never hang a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/json.h"

namespace telvaro::ws::testing {

class WsClient {
 public:
  WsClient();
  ~WsClient();

  // TCP connect and WebSocket handshake on `target`. `origin` empty: no
  // Origin header. `recvBuf` > 0 sets the socket's receive buffer before
  // connecting. Returns false when either fails; Status() then holds the
  // HTTP status of the server's answer (0 when there was none).
  bool Connect(uint16_t port, const std::string& origin = "", int recvBuf = 0, const std::string& target = "/ws");
  int Status() const { return status_; }

  // The next message, or nothing when none arrives within `limit` or the
  // connection ended (Closed() tells which). A read left pending by a
  // timeout continues on the next call.
  std::optional<std::string> Next(std::chrono::milliseconds limit);
  std::optional<util::Json> NextJson(std::chrono::milliseconds limit);
  bool Closed() const { return closed_; }
  // The close frame the server sent (code 0 without one).
  boost::beast::websocket::close_reason CloseReason() const { return ws_.reason(); }

  // Sends one text message; false when the connection is gone.
  bool Send(const std::string& text);

  // A normal close handshake.
  void Close();
  // Drops the TCP connection without a close handshake.
  void Abort();

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buf_;
  int status_ = 0;
  bool reading_ = false;
  bool done_ = false;
  bool closed_ = false;
  boost::beast::error_code ec_;
};

}  // namespace telvaro::ws::testing

/*
 * Opens a TCP and WebSocket connection synchronously, then reads through an asynchronous operation
 * so that waiting can be bounded. No background thread exists: completion handlers run only while
 * Next, Close or Abort drives ioc_. A read can outlive the call that started it, with reading_,
 * done_ and ec_ carrying its state to the next one. Once closed_ is set, Next and Send return at
 * once.
 */
#include "ws/ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

namespace telvaro::ws::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

WsClient::WsClient() : ws_(ioc_) {}

WsClient::~WsClient() { Abort(); }

bool WsClient::Connect(uint16_t port, const std::string& origin, int recvBuf, const std::string& target) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.open(tcp::v4(), ec);
  if (ec) return false;
  // Set before connecting because TCP settles window scaling during its handshake.
  if (recvBuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(recvBuf), ec);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  if (!origin.empty()) {
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  websocket::response_type res;
  ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  status_ = static_cast<int>(res.result_int());
  return !ec;
}

std::optional<std::string> WsClient::Next(std::chrono::milliseconds limit) {
  if (closed_) return std::nullopt;
  if (!reading_) {
    reading_ = true;
    done_ = false;
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      ec_ = ec;
      done_ = true;
    });
  }
  // Fixed once, so intermediate handlers don't extend the wait: with a 500 ms limit, a wake-up
  // after 200 ms leaves 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done_) {
    const auto now = std::chrono::steady_clock::now();
    // reading_ stays true here, so the next call resumes waiting instead of starting a second,
    // overlapping read.
    if (now >= deadline) return std::nullopt;
    // An io_context that ran out of work stays stopped until restarted.
    ioc_.restart();
    ioc_.run_one_for(deadline - now);
  }
  reading_ = false;
  if (ec_) {
    closed_ = true;
    return std::nullopt;
  }
  std::string msg = beast::buffers_to_string(buf_.data());
  // Without this, the next message would be appended to this one.
  buf_.consume(buf_.size());
  return msg;
}

std::optional<util::Json> WsClient::NextJson(std::chrono::milliseconds limit) {
  auto msg = Next(limit);
  if (!msg) return std::nullopt;
  auto j = util::Parse(*msg);
  // Text that fails to parse also gives nothing, and that message is already consumed.
  if (!j) return std::nullopt;
  return *j;
}

bool WsClient::Send(const std::string& text) {
  if (closed_) return false;
  beast::error_code ec;
  ws_.text(true);
  ws_.write(asio::buffer(text), ec);
  return !ec;
}

void WsClient::Close() {
  if (closed_) return;
  beast::error_code ec;
  if (!reading_) {
    ws_.close(websocket::close_code::normal, ec);
  } else {
    // A read is pending: close through the same io_context.
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(2));
  }
  closed_ = true;
}

void WsClient::Abort() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  closed_ = true;
  // Runs the cancelled read's handler now, while the members it writes through `this` still exist.
  ioc_.restart();
  ioc_.poll();
}

}  // namespace telvaro::ws::testing

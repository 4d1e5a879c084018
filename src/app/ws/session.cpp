// One browser connection of the push hub: the WebSocket handshake, the send
// queue with its single writer, and a read loop that only notices closes,
// answers pings and keeps the idle deadline.
#include <atomic>
#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/upgrade.h"
#include "app/ws/hub_core.h"
#include "logger/logger.h"

namespace telvaro::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using logger::L;

// Limit for the handshake answer and the closing handshake.
constexpr std::chrono::seconds kHandshakeTimeout{30};
constexpr std::size_t kWriteBufferBytes = 4096;

// Runs on the connection's strand: the executor of the stream handed over by
// the HTTP server. Every member below is touched only there, except the
// statistics, which are atomics.
class Session final : public Client, public std::enable_shared_from_this<Session> {
 public:
  Session(std::weak_ptr<Hub::Core> hub, beast::tcp_stream&& stream, std::size_t capacity,
          std::chrono::milliseconds idle)
      : hub_(std::move(hub)), ws_(std::move(stream)), capacity_(capacity) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = idle;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.write_buffer_bytes(kWriteBufferBytes);
  }

  void Start(bhttp::request<bhttp::string_body> req) {
    req_ = std::move(req);
    ws_.async_accept(req_, beast::bind_front_handler(&Session::on_accept, shared_from_this()));
  }

  void Send(FramePtr frame) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
      self->enqueue(std::move(f));
    });
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->do_close(); });
  }

  Hub::ClientStats Stats() const override {
    return Hub::ClientStats{queued_.load(), sent_.load(), dropped_.load()};
  }

 private:
  void on_accept(beast::error_code ec) {
    // "/ws?subscribe=1": the browser subscribes next; no snapshot of every device.
    const bool willSubscribe = req_.target().find("subscribe=1") != beast::string_view::npos;
    req_ = {};
    if (ec) {
      // Beast has already answered a bad handshake with an HTTP error.
      L().Warn("WS升级失败", {logger::Err(ec.message())});
      return;
    }
    auto hub = hub_.lock();
    // A browser about to subscribe starts subscribed to nothing.
    SubscriptionPtr none = willSubscribe ? std::make_shared<const Subscription>() : nullptr;
    if (!hub || !hub->addClient(shared_from_this(), std::move(none))) return do_close();
    registered_ = true;
    if (!willSubscribe) {
      if (FramePtr snap = hub->snapshotFrame()) enqueue(std::move(snap));
    }
    do_read();
  }

  // Reading keeps control frames (close, ping, pong) flowing and the idle
  // deadline current; text messages go to the hub (subscriptions), the rest
  // is thrown away.
  void do_read() { ws_.async_read(rdbuf_, beast::bind_front_handler(&Session::on_read, shared_from_this())); }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return fail(ec);
    if (ws_.got_text()) {
      if (auto hub = hub_.lock()) {
        const auto data = rdbuf_.cdata();
        hub->onMessage(shared_from_this(),
                       std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
    }
    rdbuf_.consume(rdbuf_.size());
    do_read();
  }

  void enqueue(FramePtr f) {
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1);  // a slow browser misses this frame
      return;
    }
    queue_.push_back(std::move(f));
    queued_.store(queue_.size());
    if (!writing_) do_write();
  }

  void do_write() {
    writing_ = true;
    inflight_ = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size());
    ws_.text(true);
    ws_.async_write(asio::buffer(*inflight_), beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    inflight_.reset();  // the write no longer uses it
    if (ec) return fail(ec);
    sent_.fetch_add(1);
    if (closed_) return;
    if (!queue_.empty()) do_write();
  }

  void do_close() {
    if (closed_) return;
    closed_ = true;
    unregister();
    queue_.clear();
    queued_.store(0);
    if (writing_) {
      // A close may not overlap a write: end the connection hard.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void fail(beast::error_code ec) {
    if (closed_) return;
    closed_ = true;
    unregister();
    queue_.clear();
    queued_.store(0);
    // A browser closing or going quiet is routine.
    if (ec != websocket::error::closed && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
        ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::broken_pipe) {
      L().Debug("WS连接异常关闭", {logger::Err(ec.message())});
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void unregister() {
    if (!registered_) return;
    registered_ = false;
    if (auto hub = hub_.lock()) hub->removeClient(this);
  }

  std::weak_ptr<Hub::Core> hub_;
  websocket::stream<beast::tcp_stream> ws_;
  const std::size_t capacity_;
  bhttp::request<bhttp::string_body> req_;  // kept alive for the handshake
  beast::flat_buffer rdbuf_;
  std::deque<FramePtr> queue_;  // frames waiting to be written, oldest first
  FramePtr inflight_;           // the frame being written; kept until the write completes
  bool writing_ = false;
  bool closed_ = false;
  bool registered_ = false;

  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace

void StartSession(std::shared_ptr<Hub::Core> core, std::unique_ptr<telvaro::http::UpgradedConnection> conn) {
  // The server's read deadline is still armed on the stream; the WebSocket
  // stream keeps its own timeouts from here on.
  conn->stream.expires_never();
  auto s = std::make_shared<Session>(core, std::move(conn->stream), core->opts.sendQueue, core->opts.idleTimeout);
  s->Start(std::move(conn->request));
}

http::HijackHandler HandOverTo(std::shared_ptr<Hub::Core> core) {
  return [core = std::move(core)](std::unique_ptr<telvaro::http::UpgradedConnection> conn) {
    StartSession(core, std::move(conn));
  };
}

void Hub::Serve(std::unique_ptr<telvaro::http::UpgradedConnection> conn) { StartSession(core_, std::move(conn)); }

}  // namespace telvaro::ws

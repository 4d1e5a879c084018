// One browser connection of the push hub: the WebSocket handshake, the send
// queue with its single writer, a read loop that only notices closes and
// answers pings, and the liveness timer (see hub.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/upgrade.h"
#include "ws/hub_core.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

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
// Frames are written in pieces of this size; each piece written shows that
// the browser is still taking data.
constexpr std::size_t kWritePiece = 64 * 1024;

// Runs on the connection's strand: the executor of the stream handed over by
// the HTTP server. Every member below is touched only there, except the
// statistics, which are atomics.
class Session final : public Client, public std::enable_shared_from_this<Session> {
 public:
  Session(std::weak_ptr<Hub::Core> hub, beast::tcp_stream&& stream, std::size_t capacity,
          std::chrono::milliseconds idle, metrics::Counter* droppedTotal)
      : hub_(std::move(hub)),
        ws_(std::move(stream)),
        capacity_(capacity),
        idle_(idle),
        timer_(ws_.get_executor()),
        droppedTotal_(droppedTotal) {
    // Liveness is this session's own (see hub.h): Beast's idle timer only
    // counts what arrives, so a browser busy reading large frames, whose
    // pong waits behind them, would be dropped.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    // Messages are read in small pieces and counted here (see do_read), so
    // Beast's own limit, which would wait for a closing handshake the peer
    // may never answer, stays off.
    ws_.read_message_max(0);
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
    if (!hub) return do_close();
    if (!hub->admit()) return refuse();
    registered_ = true;
    // A browser about to subscribe starts subscribed to nothing.
    SubscriptionPtr none = willSubscribe ? std::make_shared<const Subscription>() : nullptr;
    if (!hub->addClient(shared_from_this(), std::move(none), !willSubscribe)) return do_close();
    // Control frames (pongs above all) count as signs of life.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { touch(); });
    touch();
    arm_timer();
    do_read();
  }

  // Beyond the hub's limit: a close frame that says why, then the socket.
  void refuse() {
    closed_ = true;
    L().Warn("WS连接数已达上限,拒绝连接", {});
    ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, kTooManyClients),
                    [self = shared_from_this()](beast::error_code) {
                      beast::error_code ignored;
                      beast::get_lowest_layer(self->ws_).socket().close(ignored);
                    });
  }

  void touch() { last_alive_ = std::chrono::steady_clock::now(); }

  // Checks the connection every quarter of the idle time: pings it after half
  // of it without a sign of life, drops it after all of it.
  void arm_timer() {
    timer_.expires_after(std::max<std::chrono::milliseconds>(idle_ / 4, std::chrono::milliseconds(1)));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      const auto quiet = std::chrono::steady_clock::now() - self->last_alive_;
      if (quiet >= self->idle_) return self->fail(beast::error::timeout);
      if (quiet >= self->idle_ / 2 && !self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](beast::error_code e) {
          self->pinging_ = false;
          if (e) self->fail(e);
        });
      }
      self->arm_timer();
    });
  }

  // Browser messages are read piece by piece into one small buffer; text
  // messages are gathered for the hub and dropped once handed over, the rest
  // is thrown away at once. One above kMaxMessageBytes ends the connection.
  // Reading keeps control frames (close, ping, pong) flowing.
  void do_read() {
    ws_.async_read_some(asio::buffer(rdbuf_), beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec) return fail(ec);
    touch();
    message_bytes_ += n;
    if (message_bytes_ > kMaxMessageBytes) return fail(websocket::error::message_too_big);
    // A text message is gathered for the hub (subscriptions); the buffer is
    // released after each message, so a large one is not held afterwards.
    if (ws_.got_text()) text_.append(rdbuf_.data(), n);
    if (ws_.is_message_done()) {
      message_bytes_ = 0;
      if (!text_.empty()) {
        if (auto hub = hub_.lock()) hub->onMessage(shared_from_this(), text_);
        std::string().swap(text_);
      }
    }
    do_read();
  }

  void enqueue(FramePtr f) {
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1);  // a slow browser misses this frame
      if (droppedTotal_) droppedTotal_->Inc();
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
    written_ = 0;
    ws_.text(true);
    write_piece();
  }

  // One piece of the frame in flight (the last one ends the message).
  void write_piece() {
    const std::size_t n = std::min(kWritePiece, inflight_->size() - written_);
    const bool fin = written_ + n == inflight_->size();
    ws_.async_write_some(fin, asio::buffer(inflight_->data() + written_, n),
                         beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t n) {
    if (ec) {
      writing_ = false;
      inflight_.reset();
      return fail(ec);
    }
    touch();
    written_ += n;
    if (written_ < inflight_->size() && !closed_) return write_piece();
    writing_ = false;
    inflight_.reset();  // the write no longer uses it
    sent_.fetch_add(1);
    if (closed_) return;
    if (!queue_.empty()) do_write();
  }

  void do_close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    unregister();
    queue_.clear();
    queued_.store(0);
    if (writing_ || pinging_) {
      // A close may not overlap a write or a ping: end the connection hard.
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
    timer_.cancel();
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
  const std::chrono::milliseconds idle_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point last_alive_ = std::chrono::steady_clock::now();
  bool pinging_ = false;
  std::size_t written_ = 0;  // bytes of inflight_ written so far
  bhttp::request<bhttp::string_body> req_;  // kept alive for the handshake
  std::array<char, 4096> rdbuf_{};
  std::size_t message_bytes_ = 0;  // of the message being read
  std::string text_;               // the text message being read
  std::deque<FramePtr> queue_;  // frames waiting to be written, oldest first
  FramePtr inflight_;           // the frame being written; kept until the write completes
  bool writing_ = false;
  bool closed_ = false;
  bool registered_ = false;

  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
  metrics::Counter* const droppedTotal_;
};

}  // namespace

void StartSession(std::shared_ptr<Hub::Core> core, std::unique_ptr<telvaro::http::UpgradedConnection> conn) {
  // The server's read deadline is still armed on the stream; the WebSocket
  // stream keeps its own timeouts from here on.
  conn->stream.expires_never();
  auto s = std::make_shared<Session>(core, std::move(conn->stream), core->opts.sendQueue, core->opts.idleTimeout,
                                     core->opts.droppedFrames);
  s->Start(std::move(conn->request));
}

http::HijackHandler HandOverTo(std::shared_ptr<Hub::Core> core) {
  return [core = std::move(core)](std::unique_ptr<telvaro::http::UpgradedConnection> conn) {
    StartSession(core, std::move(conn));
  };
}

void Hub::Serve(std::unique_ptr<telvaro::http::UpgradedConnection> conn) { StartSession(core_, std::move(conn)); }

}  // namespace telvaro::ws

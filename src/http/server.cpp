#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http/middleware.h"
#include "http/router.h"
#include "http/upgrade.h"
#include "http/wire.h"
#include "logger/logger.h"
#include "util/strings.h"

namespace telvaro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kSmallBody = 16 * 1024;
constexpr std::size_t kBodyReadChunk = 64 * 1024;  // Beast reads no more than this per call
// After refusing a request, the unread rest of it is drained for a short
// while before the socket closes, so that the peer reads the answer instead
// of a connection reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4u << 20;

// Long requests waiting behind the one being handled; one more is answered
// 503 at once.
constexpr std::size_t kMaxWaitingLong = 8;

class Session;

}  // namespace

namespace detail {

// The thread that runs the handlers of long requests (large bodies and
// long-running routes), one at a time, so that they never occupy a thread
// of the shared pool. Shared by the server's core and the HttpServer; the
// HttpServer shuts it down (joining the thread from its own thread), after
// which Post refuses.
class LongWorker {
 public:
  LongWorker() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LongWorker() { Shutdown(); }
  LongWorker(const LongWorker&) = delete;
  LongWorker& operator=(const LongWorker&) = delete;

  // False once shut down (the task is dropped).
  bool Post(std::function<void()> task) {
    std::lock_guard lk(mu_);
    if (down_) return false;
    asio::post(io_, std::move(task));
    return true;
  }
  // Lets the task at hand finish, drops the queued ones and joins the thread
  // (never from the thread itself).
  void Shutdown() {
    {
      std::lock_guard lk(mu_);
      if (down_) return;
      down_ = true;
    }
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mu_;  // guards down_
  bool down_ = false;
  std::thread thread_;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions opts)
      : ioc_(ioc),
        router_(std::move(router)),
        opts_(opts),
        acceptor_(asio::make_strand(ioc)),
        retry_timer_(acceptor_.get_executor()) {}

  Status Start();
  Status Shutdown(std::chrono::milliseconds limit);
  void CloseAll();

  // Adds a new connection; false once the server is stopping.
  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  const Router& router() const { return *router_; }
  // Handles `s`'s long request on the long-request thread when no other is
  // being handled, or after those waiting before it (at most
  // kMaxWaitingLong; one more is answered 503); HeavyDone lets the next one
  // go.
  void EnqueueHeavy(std::shared_ptr<Session> s);
  void HeavyDone();
  LongWorker& longWorker() { return *long_; }
  const std::shared_ptr<LongWorker>& longWorkerPtr() const { return long_; }
  const ServerOptions& opts() const { return opts_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  uint16_t port() const { return port_.load(); }
  std::size_t connections() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }

 private:
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  std::vector<std::shared_ptr<Session>> BeginStop();

  asio::io_context& ioc_;
  std::shared_ptr<const Router> router_;
  ServerOptions opts_;
  tcp::acceptor acceptor_;      // used on its strand only (after Start)
  asio::steady_timer retry_timer_;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stopping_{false};

  // Guards sessions_ and shut_down_; cv_ signals an empty sessions_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  bool shut_down_ = false;

  std::shared_ptr<LongWorker> long_ = std::make_shared<LongWorker>();
  // Long requests: one is handled at a time, the others wait here.
  std::mutex heavy_mu_;
  bool heavy_busy_ = false;
  std::deque<std::shared_ptr<Session>> heavy_waiting_;
};

}  // namespace detail

namespace {

// One HTTP connection. Owns its stream and buffers; every pending operation
// holds a shared_ptr to it, so it lives until the last one completes. All of
// its work runs on the stream's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<detail::ServerCore> srv) : stream_(std::move(socket)), srv_(std::move(srv)) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      remote_ip_ = addr.to_string();
    }
  }
  ~Session() { srv_->Unregister(this); }

  void Run() { asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::DoRead, shared_from_this())); }

  // Asks the connection to go: an idle one (waiting for a request) closes at
  // once, a busy one after its answer; with `force` it closes at once.
  void RequestClose(bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
      if (force || self->reading_header_) {
        beast::error_code ec;
        self->stream_.socket().close(ec);
      }
    });
  }

 private:
  void DoRead() {
    if (srv_->stopping()) return DoClose();
    if (buffer_.capacity() > kSmallBody) buffer_.shrink_to_fit();  // idle connections stay small
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(srv_->opts().body_limit);
    reading_header_ = true;
    stream_.expires_after(srv_->opts().read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnReadHeader, shared_from_this()));
  }

  void OnReadHeader(beast::error_code ec, std::size_t) {
    reading_header_ = false;
    if (ec) return OnReadError(ec);
    const auto& req = parser_->get();
    auto expect = req[bhttp::field::expect];
    // The route's own limit; the server's is the ceiling, and the parser
    // was given it for the header.
    std::size_t limit = srv_->opts().body_limit;
    long_ = false;
    if (auto path = TargetPath(req.target())) {
      limit = std::min(limit, srv_->router().BodyLimit(req.method_string(), *path));
      long_ = srv_->router().LongRunning(req.method_string(), *path);
    } else {
      limit = std::min(limit, kDefaultBodyLimit);
    }
    if (parser_->content_length().value_or(0) > limit) return OnReadError(bhttp::error::body_limit);
    parser_->body_limit(limit);
    if (beast::iequals(expect, "100-continue")) return DoContinue();
    DoReadBody();
  }

  // The client waits for our go-ahead before sending the body.
  void DoContinue() {
    continue_ = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, parser_->get().version());
    bhttp::async_write(stream_, *continue_, beast::bind_front_handler(&Session::OnContinue, shared_from_this()));
  }

  void OnContinue(beast::error_code ec, std::size_t) {
    continue_.reset();
    if (ec) return;  // the peer went away; nothing to answer
    DoReadBody();
  }

  void DoReadBody() {
    // Beast reads at most the buffer's free capacity per call (512 bytes at
    // least): give large bodies room, or a 60 MiB bundle takes 100k reads.
    if (parser_->content_length().value_or(0) > kSmallBody || parser_->chunked()) buffer_.reserve(buffer_.size() + kBodyReadChunk);
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnReadBody, shared_from_this()));
  }

  void OnReadBody(beast::error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    if (long_ || parser_->get().body().size() > kDefaultBodyLimit) return srv_->EnqueueHeavy(shared_from_this());
    Handle();
  }

 public:
  // A long request's turn (on any thread): its handler runs on the
  // long-request thread, the answer is written on the connection's strand,
  // then the next one waiting may go. The connection does nothing else
  // meanwhile, so the request is read there without a lock.
  void HandleHeavy() {
    const bool queued = srv_->longWorker().Post([self = shared_from_this()] {
      Answer a = self->Serve();
      asio::dispatch(self->stream_.get_executor(),
                     [self, a = std::move(a)]() mutable { self->Write(std::move(a)); });
      self->srv_->HeavyDone();
    });
    if (!queued) RefuseBusy();  // the server is going away
  }

  // Too many long requests wait already.
  void RefuseBusy() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->Refuse(bhttp::status::service_unavailable, "服务繁忙，请稍后再试");
    });
  }

 private:

  // Timeouts, resets and a peer closing between requests end the connection
  // quietly; malformed or oversized requests get an answer first.
  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return DoClose();
    if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large, "请求体过大");
    if (ec == bhttp::error::header_limit) return Refuse(bhttp::status::request_header_fields_too_large, "请求头过大");
    if (ec.category() == beast::http::make_error_code(bhttp::error::bad_target).category()) {
      return Refuse(bhttp::status::bad_request, "请求格式错误");
    }
    // timeout, reset, aborted by a close: nothing to answer
  }

  // Answers a request that is not read further, then closes the connection.
  void Refuse(bhttp::status status, const char* message) {
    const auto& req = parser_->get();
    logger::L().Warn("HTTP 请求被拒绝", {logger::Int("status", static_cast<int>(status)),
                                        logger::Str("method", std::string(req.method_string())),
                                        logger::Str("path", std::string(req.target())), logger::Str("ip", remote_ip_),
                                        logger::Err(message)});
    Response r;
    SetCORSHeaders(r);
    res_ = {};
    res_.version(11);
    res_.result(status);
    for (const auto& [k, v] : r.headers) res_.set(k, v);
    util::Json j = util::Json::object();
    j["code"] = static_cast<int>(status);
    j["message"] = message;
    res_.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res_.body() = util::EncodeLenient(j, true);
    res_.keep_alive(false);
    res_.prepare_payload();
    stream_.expires_after(srv_->opts().read_timeout);
    bhttp::async_write(stream_, res_, beast::bind_front_handler(&Session::OnRefused, shared_from_this()));
  }

  void OnRefused(beast::error_code ec, std::size_t) {
    if (ec) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    DoLinger();
  }

  void DoLinger() {
    stream_.async_read_some(asio::buffer(linger_), beast::bind_front_handler(&Session::OnLinger, shared_from_this()));
  }

  void OnLinger(beast::error_code ec, std::size_t n) {
    lingered_ += n;
    if (ec || lingered_ > kLingerBytes) return;  // the socket closes with the session
    DoLinger();
  }

  // What the router answered to the request just read.
  struct Answer {
    bool bad_target = false;  // the target does not split: nothing ran
    bool keep_alive = false;
    unsigned version = 11;
    bool head = false;
    HijackHandler hijack;  // set when a handler took the connection over
    Response out;
  };

  // Splits the target and runs the router (on the strand, or on the
  // long-request thread for a long request).
  Answer Serve() {
    Answer a;
    auto& req = parser_->get();
    a.keep_alive = req.keep_alive();
    a.version = req.version();
    auto r = FromWire(req, remote_ip_);
    if (!r) {
      a.bad_target = true;
      return a;
    }
    Context c(std::move(*r));
    try {
      srv_->router().Serve(c);
    } catch (...) {
      // Only reached without the recovery middleware.
      c.TakeHijack();
      c.MutableResp() = Response{500, {}, {}, {}, true};
    }
    a.head = c.Method() == "HEAD";
    if (c.Hijacked()) a.hijack = c.TakeHijack();
    a.out = std::move(c.MutableResp());
    return a;
  }

  void Handle() { Write(Serve()); }

  // Writes the answer (on the strand).
  void Write(Answer a) {
    if (a.bad_target) return Refuse(bhttp::status::bad_request, "请求格式错误");
    if (a.hijack) return HandOver(std::move(a.hijack));
    const bool keep_alive = a.keep_alive;
    const unsigned version = a.version;
    Response& out = a.out;
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(out.status));
    for (const auto& [k, v] : out.headers) res_.set(k, v);
    const unsigned s = static_cast<unsigned>(out.status);
    if (s < 200 || s == 204 || s == 304) {
      out.body.clear();  // these answers carry no body
    } else if (!out.content_type.empty()) {
      res_.set(bhttp::field::content_type, out.content_type);
    }
    res_.body() = std::move(out.body);
    const bool keep = keep_alive && !srv_->stopping();
    res_.keep_alive(keep);
    res_.prepare_payload();
    if (a.head) res_.body().clear();  // Content-Length stays, no body
    stream_.expires_after(srv_->opts().read_timeout);
    bhttp::async_write(stream_, res_, beast::bind_front_handler(&Session::OnWrite, shared_from_this(), keep));
  }

  void OnWrite(bool keep, beast::error_code ec, std::size_t) {
    // The answer is written: a keep-alive connection does not hold it (it
    // may be megabytes) while it waits for the next request.
    res_ = {};
    if (ec) return;
    if (!keep) return DoClose();
    DoRead();
  }

  void HandOver(HijackHandler h) {
    auto conn = std::make_unique<UpgradedConnection>(
        UpgradedConnection{std::move(stream_), parser_->release(), std::move(buffer_)});
    parser_.reset();
    srv_->Unregister(this);  // no longer the server's: shutdown neither waits for nor closes it
    try {
      h(std::move(conn));
    } catch (const std::exception& e) {
      logger::L().Error("连接接管失败", {logger::Err(e.what())});
    }
  }

  void DoClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> continue_;
  std::shared_ptr<detail::ServerCore> srv_;
  std::string remote_ip_;
  bool long_ = false;  // the request in hand is long (see RouteOptions)
  bool reading_header_ = false;  // waiting for the next request: idle
  std::array<char, 16 * 1024> linger_{};
  std::size_t lingered_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- Impl

Status detail::ServerCore::Start() {
  beast::error_code ec;
  tcp::endpoint ep(tcp::v6(), opts_.port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {  // no IPv6 on this host: IPv4 only
    beast::error_code ignored;
    acceptor_.close(ignored);
    ep = tcp::endpoint(tcp::v4(), opts_.port);
    ec = {};
    acceptor_.open(ep.protocol(), ec);
  }
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return Error(util::Sprintf("监听端口 %u 失败: %s", static_cast<unsigned>(opts_.port), ec.message().c_str()),
                 ErrCode::kIO);
  }
  port_ = acceptor_.local_endpoint(ec).port();
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
  return {};
}

void detail::ServerCore::DoAccept() {
  if (stopping()) return;
  acceptor_.async_accept(asio::make_strand(ioc_), beast::bind_front_handler(&ServerCore::OnAccept, shared_from_this()));
}

void detail::ServerCore::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || stopping()) return;
    // Out of descriptors and the like: wait a little rather than spin.
    logger::L().Warn("HTTP 接受连接失败", {logger::Err(ec.message())});
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    retry_timer_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->DoAccept();
    });
    return;
  }
  auto s = std::make_shared<Session>(std::move(socket), shared_from_this());
  if (Register(s)) s->Run();
  DoAccept();
}

void detail::ServerCore::EnqueueHeavy(std::shared_ptr<Session> s) {
  bool busy = false;
  {
    std::lock_guard lk(heavy_mu_);
    if (heavy_busy_) {
      if (heavy_waiting_.size() < kMaxWaitingLong) {
        heavy_waiting_.push_back(std::move(s));
        return;
      }
      busy = true;
    } else {
      heavy_busy_ = true;
    }
  }
  if (busy) return s->RefuseBusy();
  s->HandleHeavy();
}

void detail::ServerCore::HeavyDone() {
  std::shared_ptr<Session> next;
  {
    std::lock_guard lk(heavy_mu_);
    if (heavy_waiting_.empty()) {
      heavy_busy_ = false;
      return;
    }
    next = std::move(heavy_waiting_.front());
    heavy_waiting_.pop_front();
  }
  next->HandleHeavy();  // queued behind this task on the long-request thread
}

bool detail::ServerCore::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  if (stopping()) return false;
  sessions_.emplace(s.get(), s);
  return true;
}

void detail::ServerCore::Unregister(Session* s) {
  std::lock_guard lk(mu_);
  if (sessions_.erase(s) > 0 && sessions_.empty()) cv_.notify_all();
}

std::vector<std::shared_ptr<Session>> detail::ServerCore::BeginStop() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mu_);
    stopping_.store(true, std::memory_order_release);
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->retry_timer_.cancel();
  });
  return live;
}

Status detail::ServerCore::Shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return {};
    shut_down_ = true;
  }
  auto live = BeginStop();
  for (auto& s : live) s->RequestClose(false);
  live.clear();  // our references must not keep connections alive

  std::unique_lock lk(mu_);
  if (cv_.wait_for(lk, limit, [this] { return sessions_.empty(); })) return {};
  std::size_t left = sessions_.size();
  for (auto& [p, w] : sessions_) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  lk.unlock();
  for (auto& s : live) s->RequestClose(true);
  return Error(util::Sprintf("关闭超时，强制关闭 %zu 个未结束的连接", left), ErrCode::kState);
}

void detail::ServerCore::CloseAll() {
  {
    std::lock_guard lk(mu_);
    shut_down_ = true;
  }
  for (auto& s : BeginStop()) s->RequestClose(true);
}

// ---------------------------------------------------------------- HttpServer

HttpServer::HttpServer(asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions opts)
    : impl_(std::make_shared<detail::ServerCore>(ioc, std::move(router), opts)) {}

HttpServer::~HttpServer() {
  impl_->CloseAll();
  // The thread of long requests ends here, on the owner's thread; requests
  // still waiting for it are dropped with their connections.
  impl_->longWorker().Shutdown();
}

Status HttpServer::Start() { return impl_->Start(); }

uint16_t HttpServer::Port() const { return impl_->port(); }

Status HttpServer::Shutdown(std::chrono::milliseconds limit) { return impl_->Shutdown(limit); }

std::size_t HttpServer::Connections() const { return impl_->connections(); }

}  // namespace telvaro::http

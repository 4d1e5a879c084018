#include "forwarder/modbus/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "forwarder/modbus/framing.h"
#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/rtu.h"
#include "forwarder/slave/event_loop.h"
#include "logger/logger.h"
#include "forwarder/slave/traffic_log.h"
#include "metrics/slave_traffic.h"
#include "util/listen.h"

namespace telvaro::forwarder::modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {
class Session;
}

// State shared by the Server front object and its sessions; sessions keep it
// alive, so it outlives a Server destroyed while connections are closing.
class Server::Core : public std::enable_shared_from_this<Server::Core> {
 public:
  Core(asio::io_context& ioc, std::shared_ptr<RequestHandler> handler, Options opts, EventLoops& loops)
      : ioc_(ioc),
        handler_(std::move(handler)),
        opts_(std::move(opts)),
        framing_(opts_.Frames == Options::Framing::kRtu ? RtuFraming(opts_.RtuBaud) : TcpFraming()),
        loops_(loops),
        strand_(asio::make_strand(ioc)),
        acceptor_(strand_),
        retry_timer_(strand_) {}

  Status Start();
  void AsyncStop(std::function<void()> on_stopped);
  std::uint16_t Port() const { return port_.load(); }
  std::size_t ConnectionCount() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }
  bool RunningInPool() const { return ioc_.get_executor().running_in_this_thread(); }
  void Unregister(std::uint64_t id);

  RequestHandler& handler() { return *handler_; }
  const Framing& framing() const { return *framing_; }
  metrics::SlaveTraffic* traffic() const { return opts_.Traffic.get(); }
  TrafficLog* log() const { return opts_.Log.get(); }
  std::chrono::milliseconds idle_timeout() const { return opts_.IdleTimeout; }
  FaultInjector* faults() const { return opts_.Faults.get(); }

 private:
  void do_accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void on_stop();
  void maybe_finish();

  asio::io_context& ioc_;
  const std::shared_ptr<RequestHandler> handler_;
  const Options opts_;
  const std::unique_ptr<Framing> framing_;
  EventLoops& loops_;
  std::atomic<std::uint16_t> port_{0};
  bool started_ = false;  // touched by Start only

  // The acceptor, its retry timer and accept_stopped_ live on strand_.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  bool accept_stopped_ = false;

  // mu_ guards the fields below it. Callbacks and sessions are never called
  // with it held.
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  std::uint64_t next_id_ = 1;
  bool stop_requested_ = false;
  bool listener_closed_ = false;
  bool stopped_ = false;
  std::vector<std::function<void()>> waiters_;

  friend class Session;
  std::uint64_t Register(const std::shared_ptr<Session>& s, bool& admitted);
};

namespace {

// Answers every request with exception 06 (slave busy), for the injected
// fault; the request itself is still decoded and checked first.
class BusyHandler : public RequestHandler {
 public:
  BitsResult HandleCoils(const BitsRequest&) override { return ExceptionCode::kServerDeviceBusy; }
  BitsResult HandleDiscreteInputs(const BitsRequest&) override { return ExceptionCode::kServerDeviceBusy; }
  RegistersResult HandleHoldingRegisters(const RegistersRequest&) override { return ExceptionCode::kServerDeviceBusy; }
  RegistersResult HandleInputRegisters(const RegistersRequest&) override { return ExceptionCode::kServerDeviceBusy; }
};

// The steady clock to a few milliseconds, without reading the TSC.
SteadyClock::time_point CoarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return SteadyClock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  tcp::endpoint ep;
  ep.resize(len);
  std::memcpy(ep.data(), &ss, len);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One client connection on its event loop: reads requests, answers them in
// order, reads the next. It owns its descriptor. It holds itself (self_)
// from Start until it closes, then hands that reference to a posted
// function, so that it is never destroyed inside one of its loop's
// callbacks; the loop's timers refer to it only while it is open.
class Session final : public EventLoop::Handler, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Core> core, EventLoop& loop, int fd)
      : core_(std::move(core)),
        framing_(core_->framing()),
        loop_(loop),
        fd_(fd),
        client_(PeerText(fd)),
        traffic_(core_->traffic()),
        log_(core_->log()) {
    out_.reserve(2 * kMaxAduLength);
  }

  ~Session() override {
    if (fd_ >= 0) ::close(fd_);  // never started
    if (started_ && traffic_) traffic_->MasterDisconnected();
    if (logConn_) log_->Disconnected(logConn_.get());
    if (id_ != 0) core_->Unregister(id_);
  }

  void set_id(std::uint64_t id) { id_ = id; }
  EventLoop& loop() { return loop_; }

  // On the loop: begins reading.
  void Start() {
    self_ = shared_from_this();
    started_ = true;
    if (traffic_) traffic_->MasterConnected();
    if (log_) logConn_ = log_->Connected(client_);
    conn_ = core_->handler().Attach(client_);
    watch(true, false);
    await_request();
  }

  // On the loop: closes the connection (once).
  void Close() {
    if (fd_ < 0) return;
    loop_.Unwatch(fd_);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    // The master leaves the forwarder's lists now, not when the last
    // callback has let the session go.
    conn_.reset();
    if (logConn_) {
      log_->Disconnected(logConn_.get());
      logConn_.reset();
    }
    for (EventLoop::TimerId* t : {&idle_timer_, &silence_timer_, &delay_timer_}) {
      if (*t != 0) loop_.Cancel(*t);
      *t = 0;
    }
    // The last reference goes after this round of callbacks.
    loop_.Post([self = std::move(self_)] {});
  }

  void OnReadable() override {
    if (fd_ < 0) return;
    if (!reading_) return Close();  // a hang-up or an error while an answer waits
    if (have_ == buf_.size()) have_ = 0;  // RTU noise without a silence: a serial slave drops it too
    const ssize_t n = ::recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
    if (n == 0) return Close();
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return Close();
    }
    have_ += static_cast<std::size_t>(n);
    if (serial()) silence_at_ = SteadyClock::now() + framing_.Silence();
    process();
  }

  void OnWritable() override {
    if (fd_ < 0 || written_ >= out_.size()) return;
    write_rest();
  }

 private:
  bool serial() const { return framing_.Silence().count() > 0; }

  void watch(bool read, bool write) {
    reading_ = read;
    loop_.Watch(fd_, this, read, write);
  }

  // A new request is awaited: its idle deadline starts now (to the coarse
  // clock's few milliseconds). Renewing only moves deadline_: the timer,
  // armed once, re-arms itself when it fires early, so a busy connection
  // costs no timer work per request.
  void await_request() {
    deadline_ = CoarseNow() + core_->idle_timeout();
    if (idle_timer_ == 0) idle_timer_ = loop_.At(deadline_, [this] { on_idle(); });
  }

  void on_idle() {
    idle_timer_ = 0;
    if (deadline_ > SteadyClock::now()) {
      idle_timer_ = loop_.At(deadline_, [this] { on_idle(); });
      return;
    }
    Close();
  }

  // Answers every complete request in the buffer (a master may send several
  // back to back), keeps a trailing partial one, then writes the answers in
  // one go. A request whose injected delay is due stops the round: its
  // answer and those before it go out when the delay has passed, and the
  // rest of the buffer is taken up after that write.
  void process() {
    out_.clear();
    written_ = 0;
    std::size_t at = 0;
    std::chrono::milliseconds delay{0};
    while (!close_after_write_ && delay.count() == 0) {
      const std::span<const std::uint8_t> rest(buf_.data() + at, have_ - at);
      const Framing::Scan scan = framing_.Find(rest);
      if (scan.next == Framing::Next::kReject) return reject(framing_.Function(rest));
      if (scan.next == Framing::Next::kWait) break;
      const auto frame = rest.first(scan.length);
      if (!answer(frame, delay)) return reject(framing_.Function(frame));
      at += scan.length;
    }
    if (at > 0) {
      std::memmove(buf_.data(), buf_.data() + at, have_ - at);
      have_ -= at;
    }
    finish_round(delay);
  }

  // One complete frame: its fate under the injected faults, the handler's
  // answer, framed into out_. False: close the connection (a TCP request the
  // rules close on).
  bool answer(std::span<const std::uint8_t> frame, std::chrono::milliseconds& delay) {
    // A frame a serial slave never takes as received draws no fault.
    if (!framing_.Received(frame)) return true;
    FaultDecision fd;
    FaultInjector* faults = core_->faults();
    if (faults != nullptr && faults->Active()) fd = faults->Decide(framing_.Unit(frame));
    ++requests_;
    if (fd.CloseAfter > 0 && requests_ >= fd.CloseAfter) close_after_write_ = true;
    const std::uint8_t function = framing_.Function(frame);
    if (logConn_) logConn_->Requests.fetch_add(1, std::memory_order_relaxed);
    if (fd.NoAnswer) {  // the request is lost on the way
      if (traffic_) traffic_->Request(function, metrics::Outcome::kDropped);
      if (log_ && log_->Recording()) logRequest(frame, TrafficLog::Outcome::kNoAnswer, 0);
      return true;
    }
    static BusyHandler busy;
    RequestHandler& h = fd.Busy ? static_cast<RequestHandler&>(busy) : core_->handler();
    const std::size_t at = out_.size();
    const Handled handled = framing_.Answer(frame, RequestContext{client_, 0, conn_.get()}, h, out_);
    if (handled == Handled::kClose) {
      // TCP closes (reject() logs it); RTU ignores the request.
      if (serial() && log_ && log_->Recording()) logRequest(frame, TrafficLog::Outcome::kNoAnswer, 0);
      return serial();
    }
    if (handled == Handled::kNoReply) {
      if (log_ && log_->Recording()) logRequest(frame, TrafficLog::Outcome::kNoAnswer, 0);
      return true;
    }
    const std::span<std::uint8_t> reply(out_.data() + at, out_.size() - at);
    if (traffic_ || logConn_) {
      // The answer's function byte carries the exception flag, its next byte the code.
      const std::size_t f = framing_.FunctionAt();
      const bool exception = reply.size() > f + 1 && (reply[f] & kExceptionFlag) != 0;
      const std::uint8_t code = exception ? reply[f + 1] : std::uint8_t{0};
      if (traffic_)
        pending_.push_back({function, exception ? metrics::Outcome::kException : metrics::Outcome::kAnswered, code});
      if (exception && logConn_) logConn_->Exceptions.fetch_add(1, std::memory_order_relaxed);
      if (log_ && log_->Recording())
        logRequest(frame, exception ? TrafficLog::Outcome::kException : TrafficLog::Outcome::kOk, code);
    }
    if (fd.Corrupt) framing_.Garble(reply);
    delay = fd.Delay;
    return true;
  }

  // Sends the round's answers after `delay` (reading paused meanwhile),
  // then reads on.
  void finish_round(std::chrono::milliseconds delay) {
    if (delay.count() > 0 && !out_.empty()) {
      watch(false, false);
      delay_timer_ = loop_.At(SteadyClock::now() + delay, [this] {
        delay_timer_ = 0;
        after_answers();
      });
      return;
    }
    after_answers();
  }

  void after_answers() {
    if (!out_.empty()) return write_rest();
    if (close_after_write_) return Close();
    resume(false);
  }

  // Answers are small and the socket buffer is nearly always free: they go
  // out at once; what does not fit waits for the socket to take more,
  // reading paused meanwhile.
  void write_rest() {
    while (written_ < out_.size()) {
      const ssize_t n = ::send(fd_, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(false, true);
        if (errno == EINTR) continue;
        settle(false);
        return Close();
      }
      written_ += static_cast<std::size_t>(n);
    }
    settle(true);
    out_.clear();
    written_ = 0;
    if (close_after_write_) return Close();
    resume(true);
  }

  // Reads on: requests that came with the answered ones are taken up
  // first; RTU bytes left over wait for their silence. After an answer went
  // out, the next request is awaited anew (a peer that trickles a request
  // byte by byte still runs into the deadline).
  void resume(bool answered) {
    if (!reading_) watch(true, false);
    if (answered) await_request();
    if (have_ == 0) return;
    const Framing::Scan scan = framing_.Find(std::span<const std::uint8_t>(buf_.data(), have_));
    if (scan.next != Framing::Next::kWait) return process();
    if (serial() && silence_timer_ == 0) arm_silence();
  }

  // RTU: the silence that ends a frame. Bytes still waiting when it comes
  // are a frame of a function whose length is not known here (answered when
  // its CRC holds) or the remains of a broken one (dropped).
  void arm_silence() {
    silence_timer_ = loop_.At(silence_at_, [this] { on_silence(); });
  }

  void on_silence() {
    silence_timer_ = 0;
    if (silence_at_ > SteadyClock::now()) return arm_silence();
    // Answering: resume() looks again once the answer is out.
    if (have_ == 0 || !reading_) return;
    const std::span<const std::uint8_t> rest(buf_.data(), have_);
    out_.clear();
    written_ = 0;
    std::chrono::milliseconds delay{0};
    if (RtuRequestLength(rest) == kRtuLengthUnknown) (void)answer(rest, delay);
    have_ = 0;
    finish_round(delay);
  }

  // Closes the connection on a malformed request (`function` is its
  // function code, 0 when the frame did not get that far); the answers to
  // earlier requests of the same read are never written.
  void reject(std::uint8_t function) {
    logger::L().Debug("Modbus 请求不合法,关闭连接", {logger::Str("from", client_)});
    if (log_ && log_->Recording()) {
      TrafficLog::Entry e;
      e.Peer = client_;
      e.Function = function;
      e.Result = TrafficLog::Outcome::kClosed;
      log_->Record(std::move(e));
    }
    settle(false);
    if (traffic_) traffic_->Request(function, metrics::Outcome::kClosed);
    Close();
  }

  // Keeps a request in the traffic log (only while a console watches): its
  // unit, function, first address and quantity as the frame gives them.
  void logRequest(std::span<const std::uint8_t> frame, TrafficLog::Outcome outcome, std::uint8_t code) {
    TrafficLog::Entry e;
    e.Peer = client_;
    e.Unit = framing_.Unit(frame);
    const std::size_t f = framing_.FunctionAt();
    const auto word = [&](std::size_t at) -> std::uint32_t {
      return at + 1 < frame.size() ? static_cast<std::uint32_t>(frame[at] << 8 | frame[at + 1]) : 0;
    };
    e.Function = f < frame.size() ? frame[f] : 0;
    switch (e.Function) {
      case 1: case 2: case 3: case 4: case 15: case 16:
        e.Address = word(f + 1);
        e.Quantity = word(f + 3);
        break;
      case 5: case 6:
        e.Address = word(f + 1);
        e.Quantity = 1;
        break;
      default:
        break;
    }
    e.Result = outcome;
    e.Code = code;
    log_->Record(std::move(e));
  }

  // Counts the requests whose answers were in the last write: as answered
  // (or their exception) when it went out, as dropped when it failed.
  void settle(bool written) {
    if (!traffic_) return;
    for (const auto& p : pending_)
      traffic_->Request(p.function, written ? p.outcome : metrics::Outcome::kDropped, p.exception);
    pending_.clear();
  }

  std::shared_ptr<Server::Core> core_;
  const Framing& framing_;
  EventLoop& loop_;
  int fd_;
  const std::string client_;
  metrics::SlaveTraffic* const traffic_;  // may be null
  TrafficLog* const log_;                 // may be null
  std::shared_ptr<TrafficLog::Connection> logConn_;  // listed in log_ while open
  std::shared_ptr<Session> self_;         // while open
  std::shared_ptr<ConnectionState> conn_;  // the handler's record of this connection
  std::uint64_t id_ = 0;
  bool started_ = false;
  bool reading_ = false;  // watched for reading (not while an answer waits)

  // Received bytes not yet consumed: buf_[0, have_). Complete frames are
  // consumed at once, so a partial one (< 260 bytes) always leaves room.
  std::array<std::uint8_t, 2 * kMaxAduLength> buf_{};
  std::size_t have_ = 0;
  std::vector<std::uint8_t> out_;  // answers being written
  std::size_t written_ = 0;        // of out_

  SteadyClock::time_point deadline_{};  // idle limit of the awaited request
  EventLoop::TimerId idle_timer_ = 0;
  EventLoop::TimerId delay_timer_ = 0;    // an injected answer delay
  EventLoop::TimerId silence_timer_ = 0;  // RTU: the end of a frame
  SteadyClock::time_point silence_at_{};  // RTU: when the bytes in count as a frame

  // Requests whose answers are in out_, counted once the write has ended.
  struct Pending {
    std::uint8_t function;
    metrics::Outcome outcome;
    std::uint8_t exception;
  };
  std::vector<Pending> pending_;
  std::int64_t requests_ = 0;       // requests taken, for CloseAfter
  bool close_after_write_ = false;  // CloseAfter reached: close once the answer is out
};

}  // namespace

Status Server::Core::Start() {
  if (started_) return Error("modbus: server already started", ErrCode::kState);
  started_ = true;
  if (Status st = util::Listen(acceptor_, opts_.Port); !st) return st;
  error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
  asio::post(strand_, [self = shared_from_this()] { self->do_accept(); });
  return {};
}

void Server::Core::do_accept() {
  if (accept_stopped_) return;
  // The connection is accepted on strand_ and handed to its loop as a bare
  // descriptor in on_accept: the accept that a stop cancels may still be
  // queued in ioc_ after the stop has completed, when the loops may be gone,
  // so it must hold nothing of theirs.
  acceptor_.async_accept(strand_, asio::bind_executor(strand_, [self = shared_from_this()](
                                                                  const error_code& ec, tcp::socket s) {
                           self->on_accept(ec, std::move(s));
                         }));
}

void Server::Core::on_accept(const error_code& ec, tcp::socket socket) {
  if (accept_stopped_) return;  // the socket closes as it goes out of scope
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and the like: try again shortly instead of spinning.
    logger::L().Warn("Modbus 接受连接失败", {logger::Err(ec.message())});
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    retry_timer_.async_wait([self = shared_from_this()](const error_code& tec) {
      if (!tec) self->do_accept();
    });
    return;
  }
  // Answers are single small writes; do not let Nagle hold them back.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  error_code rec;
  const int fd = socket.release(rec);
  if (rec) {
    logger::L().Warn("Modbus 连接移交失败", {logger::Err(rec.message())});
    return do_accept();
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  EventLoop& loop = loops_.Next();
  auto session = std::make_shared<Session>(shared_from_this(), loop, fd);
  bool admitted = false;
  const std::uint64_t id = Register(session, admitted);
  if (admitted) {
    session->set_id(id);
    loop.Post([session] { session->Start(); });
  }
  // A refused session is dropped here, which closes its descriptor at once.
  do_accept();
}

std::uint64_t Server::Core::Register(const std::shared_ptr<Session>& s, bool& admitted) {
  std::lock_guard lock(mu_);
  admitted = sessions_.size() < opts_.MaxConnections;
  if (!admitted) return 0;
  const std::uint64_t id = next_id_++;
  sessions_.emplace(id, s);
  return id;
}

void Server::Core::Unregister(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }
  maybe_finish();
}

void Server::Core::AsyncStop(std::function<void()> on_stopped) {
  bool first = false;
  bool already_stopped = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      already_stopped = true;
    } else {
      if (on_stopped) waiters_.push_back(std::move(on_stopped));
      first = !stop_requested_;
      stop_requested_ = true;
    }
  }
  if (already_stopped) {
    if (on_stopped) on_stopped();
    return;
  }
  if (first) asio::post(strand_, [self = shared_from_this()] { self->on_stop(); });
}

void Server::Core::on_stop() {
  accept_stopped_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    listener_closed_ = true;
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->loop().Post([s] { s->Close(); });
  live.clear();
  maybe_finish();
}

void Server::Core::maybe_finish() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !listener_closed_ || !sessions_.empty()) return;
    stopped_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w();
}

Server::Server(asio::io_context& ioc, std::shared_ptr<RequestHandler> handler, Options opts) {
  EventLoops* loops = opts.Loops;
  if (loops == nullptr) {
    ownLoops_ = std::make_unique<EventLoops>(1);
    loops = ownLoops_.get();
  }
  core_ = std::make_shared<Core>(ioc, std::move(handler), std::move(opts), *loops);
}

Server::~Server() { core_->AsyncStop(nullptr); }

Status Server::Start() { return core_->Start(); }

std::uint16_t Server::Port() const { return core_->Port(); }

void Server::AsyncStop(std::function<void()> on_stopped) { core_->AsyncStop(std::move(on_stopped)); }

Status Server::Stop() {
  if (core_->RunningInPool()) {
    return Error("modbus: Stop would block an io_context thread; use AsyncStop", ErrCode::kState);
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  core_->AsyncStop([done] { done->set_value(); });
  fut.wait();
  return {};
}

std::size_t Server::ConnectionCount() const { return core_->ConnectionCount(); }

}  // namespace telvaro::forwarder::modbus

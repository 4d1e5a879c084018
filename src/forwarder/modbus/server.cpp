#include "forwarder/modbus/server.h"

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>

#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/pdu.h"
#include "forwarder/modbus/rtu.h"
#include "logger/logger.h"
#include "metrics/slave_traffic.h"
#include "util/listen.h"
#include "util/strings.h"

namespace telvaro::forwarder::modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
class Session;
}

// State shared by the Server front object and its sessions; sessions keep it
// alive, so it outlives a Server destroyed while connections are closing.
class Server::Core : public std::enable_shared_from_this<Server::Core> {
 public:
  Core(asio::io_context& ioc, std::shared_ptr<RequestHandler> handler, Options opts)
      : ioc_(ioc),
        handler_(std::move(handler)),
        opts_(opts),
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
  metrics::SlaveTraffic* traffic() const { return opts_.Traffic.get(); }
  std::chrono::milliseconds idle_timeout() const { return opts_.IdleTimeout; }
  bool rtu() const { return opts_.Frames == Options::Framing::kRtu; }
  std::chrono::microseconds silence() const { return RtuSilence(opts_.RtuBaud); }
  FaultInjector* faults() const { return opts_.Faults.get(); }

 private:
  void do_accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void on_stop();
  void maybe_finish();

  asio::io_context& ioc_;
  const std::shared_ptr<RequestHandler> handler_;
  const Options opts_;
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

// The same (IPv4) connection as a socket of `loop`; on failure the
// connection is closed and `ec` says why.
tcp::socket moveToLoop(tcp::socket socket, asio::io_context& loop, error_code& ec) {
  tcp::socket moved(loop);
  const tcp::socket::native_handle_type fd = socket.release(ec);
  if (ec) return moved;
  moved.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return moved;
}

std::string PeerText(const tcp::socket& socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One client connection: reads a request, answers it, reads the next. Every
// pending operation holds a shared_ptr to the session; all of them run on the
// socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Core> core, tcp::socket socket)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        delay_timer_(socket_.get_executor()),
        silence_timer_(socket_.get_executor()),
        client_(PeerText(socket_)),
        traffic_(core_->traffic()) {}

  ~Session() {
    if (id_ != 0) {
      if (traffic_) traffic_->MasterDisconnected();
      core_->Unregister(id_);
    }
  }

  void set_id(std::uint64_t id) {
    id_ = id;
    if (traffic_) traffic_->MasterConnected();
  }

  void start() {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // for the direct write in do_write
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->do_read(); });
  }

  // From any thread: closes the connection on its strand.
  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }

 private:
  // Waits for more bytes. The idle deadline is renewed only when a new
  // request is awaited (at the start and after each answer), so a peer that
  // trickles a request byte by byte still runs into it. Renewing only moves
  // deadline_: the timer, armed once, re-arms itself when it fires early, so
  // a busy connection costs no timer work per request.
  void do_read() {
    if (renew_deadline_) {
      renew_deadline_ = false;
      deadline_ = std::chrono::steady_clock::now() + core_->idle_timeout();
      if (!timer_armed_) arm_timer();
    }
    if (have_ == buf_.size()) have_ = 0;  // RTU noise without a silence: a serial slave drops it too
    if (core_->rtu() && have_ > 0 && !silence_armed_) arm_silence();
    reading_ = true;
    socket_.async_read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(const error_code& ec, std::size_t n) {
    reading_ = false;
    have_ += n;
    if (ec == asio::error::operation_aborted && silence_due_ && socket_.is_open()) {
      silence_due_ = false;
      return handle_silence();
    }
    if (ec) return shutdown();
    if (core_->rtu()) {
      silence_at_ = std::chrono::steady_clock::now() + core_->silence();
      if (!silence_armed_) arm_silence();
    }
    process();
  }

  // The end of the complete request at the start of rest, 0 when it is not
  // all in yet; the connection closes (reject) on a malformed MBAP header.
  enum class Next { kFrame, kWait, kReject };
  Next next_frame(std::span<const std::uint8_t> rest, std::size_t& total) const {
    if (core_->rtu()) {
      total = RtuRequestLength(rest);
      if (total == 0 || total == kRtuLengthUnknown || total > rest.size()) return Next::kWait;
      return Next::kFrame;
    }
    if (rest.size() < kMbapHeaderLength) return Next::kWait;
    const auto header = ParseMbapHeader(rest);
    if (!header) return Next::kReject;
    total = kMbapHeaderLength - 1 + header->Length;
    return rest.size() < total ? Next::kWait : Next::kFrame;
  }

  // Answers every complete request in the buffer (a master may send several
  // back to back), keeps a trailing partial one, then writes the answers in
  // one go or reads on. A request whose injected delay is due stops the
  // round: its answer and those before it go out when the delay has passed,
  // and the rest of the buffer is taken up after that write.
  void process() {
    out_.clear();
    std::size_t at = 0;
    std::chrono::milliseconds delay{0};
    while (!close_after_write_ && delay.count() == 0) {
      std::size_t total = 0;
      const std::span<const std::uint8_t> rest(buf_.data() + at, have_ - at);
      const Next next = next_frame(rest, total);
      if (next == Next::kReject) return reject(functionOf(rest));
      if (next == Next::kWait) break;
      if (!answer(rest.first(total), delay)) return reject(functionOf(rest.first(total)));
      at += total;
    }
    std::memmove(buf_.data(), buf_.data() + at, have_ - at);
    have_ -= at;
    finish_round(delay);
  }

  // Sends the round's answers after `delay`, then reads on.
  void finish_round(std::chrono::milliseconds delay) {
    if (delay.count() > 0 && !out_.empty()) {
      delay_timer_.expires_after(delay);
      delay_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || !self->socket_.is_open()) return;
        self->after_answers();
      });
      return;
    }
    after_answers();
  }

  void after_answers() {
    if (!out_.empty()) return do_write();
    if (close_after_write_) return shutdown();
    do_read();
  }

  // The function code of a frame (0 when it is too short to have one).
  std::uint8_t functionOf(std::span<const std::uint8_t> frame) const {
    const std::size_t at = core_->rtu() ? 1 : kMbapHeaderLength;
    return frame.size() > at ? frame[at] : 0;
  }

  // One complete frame: its fate under the injected faults, the handler's
  // answer, framed into out_. False: close the connection (a TCP request the
  // rules close on).
  bool answer(std::span<const std::uint8_t> frame, std::chrono::milliseconds& delay) {
    const bool rtu = core_->rtu();
    // A frame a serial slave never takes as received draws no fault.
    if (rtu && (frame.size() < 4 || Crc16(frame.first(frame.size() - 2)) !=
                                        (frame[frame.size() - 2] | (frame[frame.size() - 1] << 8))))
      return true;
    FaultDecision fd;
    FaultInjector* faults = core_->faults();
    if (faults != nullptr && faults->Active()) fd = faults->Decide(rtu ? frame[0] : frame[6]);
    ++requests_;
    if (fd.CloseAfter > 0 && requests_ >= fd.CloseAfter) close_after_write_ = true;
    if (fd.NoAnswer) {  // the request is lost on the way
      if (traffic_) traffic_->Request(functionOf(frame), metrics::Outcome::kDropped);
      return true;
    }
    static BusyHandler busy;
    RequestHandler& h = fd.Busy ? static_cast<RequestHandler&>(busy) : core_->handler();
    auto reply = rtu ? HandleRtuFrame(frame, client_, h) : HandleFrame(frame, client_, h);
    if (!reply) return rtu;  // RTU ignores what TCP closes on
    if (reply->empty()) return true;
    if (traffic_) {
      // The answer's function byte carries the exception flag, its next byte the code.
      const std::size_t at = rtu ? 1 : kMbapHeaderLength;
      const bool exception = reply->size() > at + 1 && ((*reply)[at] & 0x80) != 0;
      pending_.push_back({functionOf(frame), exception ? metrics::Outcome::kException : metrics::Outcome::kAnswered,
                          exception ? (*reply)[at + 1] : std::uint8_t{0}});
    }
    if (fd.Corrupt) {
      if (rtu) {
        reply->back() ^= 0xFF;  // CRC high byte
      } else {
        const std::uint16_t tid = static_cast<std::uint16_t>(((*reply)[0] << 8 | (*reply)[1]) + 1);
        (*reply)[0] = static_cast<std::uint8_t>(tid >> 8);
        (*reply)[1] = static_cast<std::uint8_t>(tid & 0xFF);
      }
    }
    out_.insert(out_.end(), reply->begin(), reply->end());
    delay = fd.Delay;
    return true;
  }

  // RTU: the silence that ends a frame. Bytes still waiting when it comes are
  // a frame of a function whose length is not known here (answered when its
  // CRC holds) or the remains of a broken one (dropped). The read waiting for
  // more is cancelled first, so that the buffer has one user at a time.
  void arm_silence() {
    silence_armed_ = true;
    silence_timer_.expires_at(silence_at_);
    silence_timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_silence(ec); });
  }

  void on_silence(const error_code& ec) {
    silence_armed_ = false;
    if (ec || !socket_.is_open()) return;
    if (silence_at_ > std::chrono::steady_clock::now()) return arm_silence();
    // Answering: process() looks again once the answer is out.
    if (have_ == 0 || !reading_) return;
    silence_due_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

  void handle_silence() {
    const std::span<const std::uint8_t> rest(buf_.data(), have_);
    out_.clear();
    std::chrono::milliseconds delay{0};
    if (RtuRequestLength(rest) == kRtuLengthUnknown) (void)answer(rest, delay);
    have_ = 0;
    finish_round(delay);
  }

  // Answers are small and the socket buffer is nearly always free, so the
  // write is tried at once; only what does not fit goes through async_write.
  // This keeps a request's whole turn on one pool thread (a completed async
  // operation is handed to another thread of the pool).
  void do_write() {
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_), ec);  // non-blocking
    if (!ec && n == out_.size()) return on_write(ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      settle(false);
      return shutdown();
    }
    const std::size_t done = ec ? 0 : n;
    asio::async_write(socket_, asio::buffer(out_.data() + done, out_.size() - done),
                      [self = shared_from_this()](const error_code& wec, std::size_t) {
                        self->on_write(wec);
                      });
  }

  void on_write(const error_code& ec) {
    settle(!ec);
    if (ec || close_after_write_) return shutdown();
    renew_deadline_ = true;
    // Requests that came with the answered one are taken up before reading.
    process();
  }

  void arm_timer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
  }

  void on_timer(const error_code& ec) {
    timer_armed_ = false;
    if (ec || !socket_.is_open()) return;  // cancelled, or the connection is closing
    if (deadline_ > std::chrono::steady_clock::now()) return arm_timer();  // renewed meanwhile
    shutdown();
  }

  // Closes the connection on a malformed request (`function` is its
  // function code, 0 when the frame did not get that far); the answers to
  // earlier requests of the same read are never written.
  void reject(std::uint8_t function) {
    logger::L().Debug("Modbus 请求不合法,关闭连接", {logger::Str("from", client_)});
    settle(false);
    if (traffic_) traffic_->Request(function, metrics::Outcome::kClosed);
    shutdown();
  }

  // Counts the requests whose answers were in the last write: as answered
  // (or their exception) when it went out, as dropped when it failed.
  void settle(bool written) {
    if (!traffic_) return;
    for (const auto& p : pending_)
      traffic_->Request(p.function, written ? p.outcome : metrics::Outcome::kDropped, p.exception);
    pending_.clear();
  }

  // Ends the connection: pending reads, writes and the timer complete with
  // errors, and the session is destroyed once the last of them has run.
  void shutdown() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    delay_timer_.cancel();
    silence_timer_.cancel();
  }

  std::shared_ptr<Server::Core> core_;
  std::uint64_t id_ = 0;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer delay_timer_;    // an injected answer delay
  asio::steady_timer silence_timer_;  // RTU: the end of a frame
  const std::string client_;
  // Received bytes not yet consumed: buf_[0, have_). Complete frames are
  // consumed at once, so a partial one (< 260 bytes) always leaves room.
  std::array<std::uint8_t, 2 * kMaxAduLength> buf_{};
  std::size_t have_ = 0;
  bool renew_deadline_ = true;
  std::chrono::steady_clock::time_point deadline_{};  // idle limit of the awaited request
  bool timer_armed_ = false;
  std::vector<std::uint8_t> out_;  // answers being written
  // Requests whose answers are in out_, counted once the write has ended.
  struct Pending {
    std::uint8_t function;
    metrics::Outcome outcome;
    std::uint8_t exception;
  };
  metrics::SlaveTraffic* const traffic_;  // may be null
  std::vector<Pending> pending_;
  bool reading_ = false;             // a read is outstanding
  bool silence_due_ = false;         // RTU: the read was cancelled by a silence
  std::int64_t requests_ = 0;        // requests taken, for CloseAfter
  bool close_after_write_ = false;   // CloseAfter reached: close once the answer is out
  std::chrono::steady_clock::time_point silence_at_{};  // RTU: when the bytes in count as a frame
  bool silence_armed_ = false;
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
  // A connection for a session loop is accepted on strand_ and moved to its
  // loop in on_accept: the accept that a stop cancels may still be queued in
  // ioc_ after the stop has completed, when the loops may be gone, so it must
  // hold no socket of theirs. On the shared io_context the session gets a
  // strand of its own at once.
  const asio::any_io_executor accept_ex =
      opts_.SessionLoop ? asio::any_io_executor(strand_) : asio::any_io_executor(asio::make_strand(ioc_));
  acceptor_.async_accept(accept_ex,
                         asio::bind_executor(strand_, [self = shared_from_this()](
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
  // A loop run by one thread needs no strand: its handlers never overlap.
  error_code mec;
  tcp::socket conn =
      opts_.SessionLoop ? moveToLoop(std::move(socket), opts_.SessionLoop(), mec) : std::move(socket);
  if (mec) {
    logger::L().Warn("Modbus 连接移交失败", {logger::Err(mec.message())});
    return do_accept();
  }
  auto session = std::make_shared<Session>(shared_from_this(), std::move(conn));
  bool admitted = false;
  const std::uint64_t id = Register(session, admitted);
  if (admitted) {
    session->set_id(id);
    session->start();
  }
  // A refused session is dropped here, which closes its socket at once.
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
  for (auto& s : live) s->close();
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

Server::Server(asio::io_context& ioc, std::shared_ptr<RequestHandler> handler, Options opts)
    : core_(std::make_shared<Core>(ioc, std::move(handler), opts)) {}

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

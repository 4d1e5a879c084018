/*
 * Serves a forwarder's points to IEC 60870-5-104 masters over TCP. Start builds the points, parses
 * the fault settings and starts a Server, which holds the listener, the sessions, the change queue
 * and the timers. Bytes a Session reads go through its Link, whose ASDUs pass the FaultedStation
 * on their way to the shared Station; replies come back through link.Send, the link's output and
 * Session::flush. Device changes, interruptions and cyclic reports go from the Station through
 * broadcast to the started sessions. Handlers run on one strand, so sessions and station need no
 * lock; other threads use atomics, the mutex around peers_, or a post to the strand.
 */
#include "forwarder/iec104/slave.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio.hpp>

#include "cache/sharded_map.h"
#include "engine/control.h"
#include "forwarder/iec104/apdu.h"
#include "forwarder/slave/link_faults.h"
#include "event/bus.h"
#include "simclock/clock.h"
#include "logger/logger.h"
#include "forwarder/slave/traffic_log.h"
#include "metrics/slave_traffic.h"
#include "pointtable/registry.h"
#include "store/forwarding.h"
#include "util/listen.h"
#include "util/strings.h"

namespace telvaro::forwarder::iec104 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Checked after the accept, so a connection beyond this number is opened and closed again at once.
constexpr std::size_t kMaxConnections = 32;
// How often device interruptions are looked for (the engine has no event
// for them: an interrupted device simply stops writing to the cache).
constexpr std::chrono::milliseconds kScanPeriod{200};
// While the slave is interrupted its connections look again this often.
constexpr std::chrono::milliseconds kSilentRecheck{250};
// Used when neither the point nor the forwarder sets a deadband above zero.
constexpr double kDefaultDeadband = 0.5;
// What one connection may hold that its master has not taken off the socket
// (beyond the kernel's buffers): its k window of I frames at full length
// twice over, and at least 64 KiB for confirmations and test frames. A
// master that lets more pile up, or leaves a write unfinished for t1, is
// dropped: it does not read.
std::size_t MaxUnsentBytes(const LinkParams& p) {
  // The cast comes before the product, so a large K is multiplied as size_t. The 64 KiB floor
  // applies as long as two windows of full frames come to less than that.
  return std::max<std::size_t>(64 * 1024, 2 * static_cast<std::size_t>(p.K) * kMaxFrameLength);
}

// The remote address of a connection (no port), "" when unknown.
std::string peerAddress(const tcp::socket& s) {
  // A peer that has already gone makes remote_endpoint fail; the overload with an error code keeps
  // that from throwing out of the accept handler.
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

// The monitor types a point may be served as. EffectiveType replaces a stored type outside this
// list, 0 included.
bool allowedType(int64_t t) {
  return t == M_SP_NA_1 || t == M_DP_NA_1 || t == M_ME_NB_1 || t == M_ME_NC_1 || t == M_IT_NA_1;
}

// Text for the logs and ActiveClients. The port keeps two connections of one host apart, where the
// per-address limit must count them together and uses peerAddress.
std::string peerText(const tcp::socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The devices as the station sees them: their live cache entries (values
// by slot, interruption), commands through the devices, the simulated clock.
class CacheProcess : public Process {
 public:
  CacheProcess(ServedPoints served, const SlaveDeps& deps)
      : served_(std::move(served)), cache_(deps.cache), control_(deps.devices), clock_(deps.clock) {}

  // p.Key indexes served_.Points, which holds because BuildPoints fills both from the same list.
  // One slot is read, so slot and value are passed as spans of length one; v remains 0 if
  // ReadDevice writes nothing.
  double Value(const Point& p) const override {
    const ServedPoint& sp = served_.Points[p.Key];
    const cache::ShardedMap::FieldSlot* slot = &sp.Slot;
    double v = 0;
    served_.ReadDevice(*cache_, sp.Device, std::span(&slot, 1), std::span(&v, 1));
    return v;
  }
  bool Interrupted(std::uint32_t device) const override { return served_.Interrupted(*cache_, device); }
  // Passes a master's command on to the device, addressed by UUID and field name. A missing device
  // control or a failed delivery comes back as an error, for the station to act on.
  Status Control(const Point& p, double value) override {
    if (control_ == nullptr) return Error("no device control", ErrCode::kState);
    const std::string& uuid = served_.Devices[p.Device].UUID;
    auto st = control_->SendControl(uuid, engine::ControlCmd{p.Field, value});
    if (!st.ok()) {
      logger::L().Debug("控制命令未投递(设备可能未运行)", {logger::Str("dev", uuid),
                                                            logger::Str("field", p.Field), logger::Err(st.error())});
      return st;
    }
    logger::L().Info("收到 IEC 104 控制命令", {logger::Str("dev", uuid), logger::Str("field", p.Field),
                                              logger::Float("value", value)});
    return {};
  }
  // Time for the station. The link timers use steady_clock instead, so a simulated clock leaves
  // t1, t2 and t3 alone.
  util::Time Now() const override { return clock_ ? clock_->Now() : util::WallNow(); }

  const std::vector<ServedDevice>& Devices() const { return served_.Devices; }

 private:
  const ServedPoints served_;
  // This and the two pointers below are borrowed and must outlive the Server. The cache is
  // required; a null control_ refuses commands and a null clock_ means wall time.
  const cache::ShardedMap* cache_;
  engine::DeviceControl* control_;
  const simclock::Clock* clock_;
};

// Whether a value of this type is a 16-bit integer: a writable one takes
// single commands (on/off) besides set-points.
bool Is16BitInteger(const std::string& type) {
  // Lower case first, so "UInt16" and "INT" match as well. Types not listed, such as a 32-bit
  // integer or a float, get set-points without single commands.
  const std::string t = util::ToLower(type);
  return t == "uint16" || t == "u16" || t == "uint" || t == "int16" || t == "i16" || t == "int";
}

}  // namespace

// Turns the forwarder's served points into the station's, filling in defaults for type, group and
// deadband. Start and DescribeServed both use it, so the described table follows the same rules as
// the running slave.
Result<PointSet> BuildPoints(const model::Forwarder& fwd, const SlaveDeps& deps) {
  auto served = BuildServedPoints(fwd, deps);
  if (!served.ok()) return served.error();
  PointSet set;
  // A deadband is taken from the point, then the forwarder, then the default, and the first above
  // zero wins. A stored 0 therefore means "not set": with 0 on the point and 2 on the forwarder,
  // the point gets 2.
  const double fwdDeadband = fwd.Params.Iec104.Deadband > 0 ? fwd.Params.Iec104.Deadband : kDefaultDeadband;
  for (std::uint32_t i = 0; i < served->Points.size(); ++i) {
    const ServedPoint& sp = served->Points[i];
    // A point whose address does not fit an information object address is left out without an
    // error; the others are still served.
    if (sp.Address < 1 || sp.Address > kMaxIoa) continue;
    Point p;
    p.Ioa = static_cast<std::uint32_t>(sp.Address);
    p.Type = EffectiveType(sp.Iec104.AsduType, sp.Info.Category);
    // Group 0 stands for no group; a stored value below 1 or above kGroups ends up there too. The
    // range is checked before the cast, which would otherwise wrap a large value into a valid one.
    p.Group = sp.Iec104.Group >= 1 && sp.Iec104.Group <= kGroups ? static_cast<std::uint8_t>(sp.Iec104.Group) : 0;
    p.Deadband = sp.Iec104.Deadband > 0 ? sp.Iec104.Deadband : fwdDeadband;
    p.Writable = sp.Info.Writable;
    p.OnOff = sp.Info.Writable && Is16BitInteger(sp.Info.DataType);
    p.Device = sp.Device;
    p.Field = sp.Info.Field;
    // The index in Served.Points, not in set.Points, since skipped points make the two differ. If
    // the second of three is skipped, the two points kept have keys 0 and 2.
    p.Key = i;
    set.Points.push_back(std::move(p));
  }
  // Moved after the loop, because sp refers into served->Points while the points are built.
  set.Served = std::move(*served);
  return set;
}

// An allowed stored type wins; otherwise the category decides. A stored 0 gives M_SP_NA_1 for
// "signal" and M_ME_NC_1 for any other category.
std::uint8_t EffectiveType(int64_t stored, const std::string& category) {
  if (allowedType(stored)) return static_cast<std::uint8_t>(stored);
  return category == "signal" ? std::uint8_t{M_SP_NA_1} : std::uint8_t{M_ME_NC_1};
}

// Adds the protocol's columns to one mapping row. A point takes exactly one object address, hence
// quantity 1 and an end address equal to the start. def may be null: the data type is then empty
// and the category comes from the row.
void DescribeMapping(const model::Forwarder&, const model::PointWithDevice& row, const model::PointDefinition* def,
                     util::Json& out) {
  out["data_type"] = def ? def->DataType : std::string();
  out["quantity"] = 1;
  out["end_addr"] = row.TargetAddr;
  out["ioa"] = row.TargetAddr;
  out["effective_type"] = EffectiveType(row.Iec104.AsduType, def ? def->Category : row.Category);
}

LinkParams LinkParamsOf(const model::Forwarder& fwd) {
  LinkParams p;
  // Zero and negative settings count as not set and take the default. MaxQueued is not
  // configurable here and keeps the value from LinkParams.
  const auto or_ = [](int64_t v, int d) { return v > 0 ? v : d; };
  const model::Iec104Params& iec = fwd.Params.Iec104;
  p.K = static_cast<int>(or_(iec.K, kDefaultK));
  p.W = static_cast<int>(or_(iec.W, kDefaultW));
  p.T0 = std::chrono::seconds(or_(iec.T0, kDefaultT0));
  p.T1 = std::chrono::seconds(or_(iec.T1, kDefaultT1));
  p.T2 = std::chrono::seconds(or_(iec.T2, kDefaultT2));
  p.T3 = std::chrono::seconds(or_(iec.T3, kDefaultT3));
  return p;
}

// One slave: listener, connections, event drain and timers on one strand.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // process_ must be built before station_, which receives its address, so their order among the
  // members matters. set is taken apart here: Served goes to the process and Points to the
  // station.
  Server(asio::io_context& io, PointSet set, const model::Forwarder& fwd, const SlaveDeps& deps,
         std::shared_ptr<FaultInjector> faults)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        scanTimer_(strand_),
        cyclicTimer_(strand_),
        process_(std::move(set.Served), deps),
        station_(std::move(set.Points), fwd.DefaultSlaveAddr, &process_),
        params_(LinkParamsOf(fwd)),
        maxPerPeer_(deps.limits.max_connections_per_peer),
        cyclic_(std::chrono::seconds(std::max<int64_t>(0, fwd.Params.Iec104.Cyclic))),
        bus_(deps.bus),
        subscriber_("iec104:" + fwd.ID + ":" + std::to_string(reinterpret_cast<std::uintptr_t>(this))),
        traffic_(deps.traffic != nullptr ? deps.traffic->For("iec104", fwd.ID) : nullptr),
        log_(deps.log),
        faults_(std::move(faults)) {
    station_.CountWith(traffic_.get());
    // A limit of zero or less leaves the station's own select timeout in place.
    if (deps.limits.select_timeout.count() > 0) station_.SetSelectTimeout(deps.limits.select_timeout);
  }

  Status Start(std::uint16_t port);
  void AsyncStop(std::function<void()> done);
  // Whether the caller is on a thread running the io_context; Close must not block such a thread.
  bool RunningInPool() const { return io_.get_executor().running_in_this_thread(); }

  // May be called from any thread, as it reads peers_ under its mutex and leaves sessions_ alone.
  // The map is ordered by connection id, so the texts are sorted here.
  std::vector<std::string> ActiveClients() const {
    std::lock_guard lock(peersMu_);
    std::vector<std::string> out;
    for (const auto& [id, peer] : peers_) out.push_back(peer);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t ConnectionCount() const {
    std::lock_guard lock(peersMu_);
    return peers_.size();
  }
  // Connections stay open. Each session sees the flag at its next read or timer, and broadcast
  // drops its reports while it is set.
  void SetInterrupt(bool on) { interrupted_.store(on); }
  bool IsInterrupted() const { return interrupted_.load(); }
  void SetFaults(const LinkFaults& f) { faults_->Set(f); }
  // The port actually bound, which differs from the requested one when that was 0. It is 0 until
  // Start has listened.
  std::uint16_t Port() const { return port_.load(); }
  std::size_t Points() const { return station_.Points(); }

 private:
  struct Session;

  // The transport's injected faults on one connection: each I frame of the
  // master draws its fate before the station sees it (link_faults.h).
  class FaultedStation final : public Application {
   public:
    // Built while its Session is still under construction, so the constructor may do no more than
    // keep the reference.
    explicit FaultedStation(Session& session) : session_(session) {}
    bool OnAsdu(Link& link, std::span<const std::uint8_t> asdu) override;
    void OnStarted(Link& link, bool first) override;

   private:
    // The request's fate under the faults and the station's answer.
    bool take(Link& link, std::span<const std::uint8_t> asdu, TrafficLog::Outcome& outcome, std::uint8_t& code);

    Session& session_;
  };

  // One master connection. Session and Server hold each other by shared_ptr; close breaks the
  // cycle by taking the session out of sessions_. Pending handlers hold the session too, so it
  // outlives its close until they have run.
  struct Session : std::enable_shared_from_this<Session> {
    // The order of the members matters: the timers take the socket's executor, which is the
    // server's strand, and link takes the address of app.
    Session(std::shared_ptr<Server> srv, tcp::socket s, std::uint64_t id)
        : server(std::move(srv)),
          socket(std::move(s)),
          timer(socket.get_executor()),
          holdTimer(socket.get_executor()),
          app(*this),
          link(server->params_, &app, std::chrono::steady_clock::now()),
          peer(peerText(socket)),
          address(peerAddress(socket)),
          id(id),
          startBy(std::chrono::steady_clock::now() + server->params_.T0) {}

    // Kept out of the constructor because arm and read call shared_from_this, which works only
    // once a shared_ptr owns the session.
    void start() {
      arm();
      read();
    }
    // At most one read is outstanding, since onRead starts the next after using buf. The buffer
    // can be reused at once because the link keeps partial frames itself.
    void read() {
      socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->onRead(ec, n);
      });
    }
    void onRead(const error_code& ec, std::size_t n) {
      // A read that completed or was aborted around the close still calls this handler.
      if (closed) return;
      // End of stream and read errors are ordinary ends, so the empty reason leaves no log line.
      if (ec) return close("");
      if (server->IsInterrupted()) return read();  // silent: the bytes are dropped
      const bool kept = link.Receive(std::span(buf.data(), n), std::chrono::steady_clock::now());
      if (logConn) logConn->State.store(link.Started() ? 2 : 1, std::memory_order_relaxed);
      // Output the link has produced during this call is not written: the connection closes
      // without a flush.
      if (!kept) return close(link.Why());
      flush();
      if (closed) return;
      // Comes after flush, because a write begun there adds a t1 deadline, and the frames received
      // may have moved the link's timers.
      arm();
      read();
    }
    // The earliest of the link's timers, the STARTDT deadline of a
    // connection never started, and t1 of a write the master has not taken.
    std::chrono::steady_clock::time_point nextDeadline() const {
      auto at = link.NextDeadline();
      if (!link.EverStarted()) at = std::min(at, startBy);
      if (writing_now) at = std::min(at, writeSince + server->params_.T1);
      return at;
    }
    void arm() {
      // Setting a new expiry cancels the wait before it, so arm may be called at any time and one
      // wait remains. While the slave is interrupted the deadlines are replaced by a fixed
      // recheck, as nothing else would wake the session when the interruption ends.
      if (closed) return;
      const auto now = std::chrono::steady_clock::now();
      timer.expires_at(server->IsInterrupted() ? now + kSilentRecheck : std::max(nextDeadline(), now));
      timer.async_wait([self = shared_from_this()](const error_code& ec) { self->onTimer(ec); });
    }
    void onTimer(const error_code& ec) {
      // A wait replaced by arm ends up here as aborted. Going on would arm again, cancel the newer
      // wait and so repeat without end.
      if (closed || ec == asio::error::operation_aborted) return;
      const auto now = std::chrono::steady_clock::now();
      // Both hold while the slave is silent too: a connection still takes
      // one of the 32 places.
      if (!link.EverStarted() && now >= startBy) return close("no STARTDT within t0");
      // Measures the whole write, not its progress: a master reading too slowly to take the buffer
      // within t1 is dropped as well.
      if (writing_now && now >= writeSince + server->params_.T1) return close("output not taken within t1");
      if (!server->IsInterrupted()) {
        // Skipped during an interruption, so the link neither sends test frames nor gives up on t1
        // until it is over.
        if (!link.Poll(now)) return close(link.Why());
        flush();
      }
      arm();
    }
    // Takes the link's output and writes it, unless an injected delay holds
    // everything this connection sends (frames stay in sequence).
    void flush() {
      auto& out = link.Output();
      // The link's output is emptied on each flush, so out[0] is the start byte of a frame: 0x68
      // becomes 0x97. The flag waits until there is output to break.
      if (garble && !out.empty()) {
        out[0] ^= 0xFF;  // no longer a start byte: the master drops the frame and the link
        garble = false;
      }
      pending.insert(pending.end(), out.begin(), out.end());
      out.clear();
      if (closed) return;
      // The buffer being written counts in full until the write completes, even if part of it has
      // already gone out.
      if (pending.size() + (writing_now ? writing.size() : 0) > MaxUnsentBytes(server->params_))
        return close("output not taken by the master");
      // One wait on holdTimer is enough even if holdUntil moves on meanwhile: the handler calls
      // flush, which compares again and waits for the rest.
      if (std::chrono::steady_clock::now() < holdUntil) {
        if (!holding) {
          holding = true;
          holdTimer.expires_at(holdUntil);
          holdTimer.async_wait([self = shared_from_this()](const error_code& ec) {
            self->holding = false;
            if (!ec) self->flush();
          });
        }
        return;
      }
      // Two async_write calls on one socket could mix their bytes. What has gathered in pending is
      // sent by the flush at the end of the current write.
      if (writing_now) return;
      if (pending.empty()) {
        // Reached with nothing pending and no write in progress, so the last answers have been
        // handed to the socket before the close.
        if (closeAfterFlush) close("");
        return;
      }
      writing_now = true;
      writeSince = std::chrono::steady_clock::now();
      // The buffer given to async_write must stay unchanged until its handler runs, so new output
      // goes to pending. Swapping also reuses the memory of the previous write.
      writing.swap(pending);
      pending.clear();
      asio::async_write(socket, asio::buffer(writing), [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->writing_now = false;
        if (ec) return self->close("");
        self->flush();
      });
    }
    void close(std::string_view why) {
      // Several paths can close one session, such as a failed write and the read it aborts; the
      // first does the work and gives the reason.
      if (closed) return;
      closed = true;
      if (!why.empty())
        logger::L().Debug("IEC 104 连接违反规约,关闭连接", {logger::Str("from", peer), logger::Str("reason", std::string(why))});
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      timer.cancel();
      holdTimer.cancel();
      if (logConn) server->log_->Disconnected(logConn.get());
      logConn.reset();
      // Last, because it drops the reference in sessions_. The caller must hold another one, as
      // the handlers, broadcast and AsyncStop do.
      server->remove(*this);
    }

    std::shared_ptr<Server> server;
    tcp::socket socket;
    asio::steady_timer timer;
    asio::steady_timer holdTimer;  // an injected delay
    FaultedStation app;
    Link link;
    const std::string peer;
    const std::string address;  // the peer's address, for the per-address limit
    const std::uint64_t id;
    const std::chrono::steady_clock::time_point startBy;  // STARTDT awaited until
    std::chrono::steady_clock::time_point writeSince{};   // the write in progress began
    std::array<std::uint8_t, 1024> buf{};
    // pending gathers output not yet handed to the socket; writing belongs to the async_write in
    // progress.
    std::vector<std::uint8_t> pending, writing;
    bool writing_now = false;
    bool closed = false;
    // Injected faults.
    std::int64_t requests = 0;                           // I frames taken, for CloseAfter
    bool closeAfterFlush = false;                        // close once what is pending is written
    bool garble = false;                                 // break the next output
    std::chrono::steady_clock::time_point holdUntil{};   // send nothing before
    // A wait on holdTimer is outstanding, so flush starts no second one.
    bool holding = false;
    // Listed in the forwarder's traffic log while open (null without one).
    std::shared_ptr<TrafficLog::Connection> logConn;
  };

  void accept();
  // Whether the socket's address holds fewer connections than the limit.
  bool peerAllowed(const tcp::socket& socket) const {
    // The new socket is not in sessions_ yet. With a limit of 2, two sessions already held from
    // its address refuse it.
    if (maxPerPeer_ == 0) return true;
    const std::string addr = peerAddress(socket);
    std::size_t held = 0;
    for (const auto& [id, s] : sessions_) held += s->address == addr ? 1 : 0;
    return held < maxPerPeer_;
  }
  void remove(const Session& s) {
    // The station must let go of the link before the session that contains it is destroyed.
    station_.Forget(s.link);
    // Counts a disconnect only if the session was listed, which keeps it paired with
    // MasterConnected in accept.
    if (sessions_.erase(s.id) > 0 && traffic_) traffic_->MasterDisconnected();
    std::lock_guard lock(peersMu_);
    peers_.erase(s.id);
  }
  void broadcast(std::vector<Asdu> reports) {
    // Reports made during an interruption are discarded, not kept for later.
    if (reports.empty() || IsInterrupted()) return;
    // A connection may close while it is given the reports (its master
    // does not read): walk a copy.
    std::vector<std::shared_ptr<Session>> sessions;
    sessions.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) sessions.push_back(s);
    for (const auto& s : sessions) {
      if (!s->link.Started()) continue;
      // Send takes its ASDU by value, so each link gets its own copy.
      for (const auto& a : reports) s->link.Send(a);
      s->flush();
      // The frames just sent start t1 in the link, so the timer may have to fire earlier than
      // before.
      s->arm();
    }
  }
  void drain();
  void scan();
  void cyclic();

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer scanTimer_, cyclicTimer_;
  CacheProcess process_;
  Station station_;
  const LinkParams params_;
  const std::size_t maxPerPeer_;  // 0: no limit per address
  const std::chrono::seconds cyclic_;
  event::EventBus* const bus_;
  // The object's address makes the name unique, so two servers of the same forwarder living at
  // once do not share a subscription, and stopping one leaves the other subscribed.
  const std::string subscriber_;
  std::shared_ptr<event::ChangeQueue> events_;
  // Device UUID to index in process_.Devices(). Filled in Start and only read afterwards.
  std::unordered_map<std::string, std::uint32_t> deviceIndex_;
  std::vector<char> deviceDown_;  // interruption last seen per device

  std::atomic<bool> interrupted_{false};
  std::atomic<std::uint16_t> port_{0};
  const std::shared_ptr<metrics::SlaveTraffic> traffic_;  // may be null
  const std::shared_ptr<TrafficLog> log_;                  // may be null
  const std::shared_ptr<FaultInjector> faults_;

  // On strand_.
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
  // Ids are not reused, so a late removal cannot hit a newer connection.
  std::uint64_t nextId_ = 1;
  bool stopped_ = false;

  mutable std::mutex peersMu_;  // guards peers_
  // The peer texts of sessions_, kept a second time for callers outside the strand.
  std::map<std::uint64_t, std::string> peers_;
};

// Lets take decide on the ASDU, then counts and records the outcome. The result for the link is
// take's alone; logging does not change it.
bool Server::FaultedStation::OnAsdu(Link& link, std::span<const std::uint8_t> asdu) {
  TrafficLog::Outcome outcome = TrafficLog::Outcome::kOk;
  std::uint8_t code = 0;
  const bool ok = take(link, asdu, outcome, code);
  // Set only when the server has a traffic log, so log_ can be dereferenced below.
  if (const auto& c = session_.logConn) {
    c->Requests.fetch_add(1, std::memory_order_relaxed);
    if (outcome == TrafficLog::Outcome::kNegative) c->Exceptions.fetch_add(1, std::memory_order_relaxed);
    TrafficLog& log = *session_.server->log_;
    if (log.Recording()) {
      TrafficLog::Entry e;
      e.Peer = session_.peer;
      if (const auto h = ParseAsduHeader(asdu)) {
        e.Function = h->Type;
        e.Unit = h->CommonAddr;
        e.Quantity = h->Count;
      }
      // The first object address is three bytes, lowest first: 01 40 00 gives 0x4001, or 16385. A
      // shorter ASDU leaves the entry's address at its default.
      if (asdu.size() >= kAsduHeaderLength + 3)
        e.Address = static_cast<std::uint32_t>(asdu[kAsduHeaderLength] | asdu[kAsduHeaderLength + 1] << 8 |
                                               asdu[kAsduHeaderLength + 2] << 16);
      e.Result = outcome;
      e.Code = code;
      log.Record(std::move(e));
    }
  }
  return ok;
}

// Without active faults the ASDU goes straight to the station. Otherwise one decision is drawn for
// it: it may be lost, refused as busy or passed on, and the answer may then be broken or delayed.
// False closes the link.
bool Server::FaultedStation::take(Link& link, std::span<const std::uint8_t> asdu, TrafficLog::Outcome& outcome,
                                  std::uint8_t& code) {
  Server& srv = *session_.server;
  const auto fromStation = [&](bool ok) {
    // The station is shared by the sessions, so its last answer is read directly after the call.
    // The argument ok is evaluated first, which means OnAsdu has run by the time this line does.
    const Station::Answer a = srv.station_.LastAnswer();
    switch (a.kind) {
      case Station::Answer::kPositive:
        outcome = TrafficLog::Outcome::kOk;
        break;
      case Station::Answer::kNegative:
        outcome = TrafficLog::Outcome::kNegative;
        code = a.cause;
        break;
      case Station::Answer::kNone:
        outcome = TrafficLog::Outcome::kNoAnswer;
        break;
      case Station::Answer::kClosed:
        outcome = TrafficLog::Outcome::kClosed;
        break;
    }
    return ok;
  };
  FaultInjector* faults = srv.faults_.get();
  if (!faults->Active()) return fromStation(srv.station_.OnAsdu(link, asdu));
  const FaultDecision d = faults->Decide(0);
  ++session_.requests;
  // With CloseAfter at 3, the third request is still handled and the connection closes once its
  // output is written. Only a flag is set, as the link is still inside Receive. Requests taken
  // while no fault is active are not counted.
  if (d.CloseAfter > 0 && session_.requests >= d.CloseAfter) session_.closeAfterFlush = true;
  // Returning true lets the link accept and acknowledge the frame. Corrupt and Delay are not
  // applied to such a request.
  if (d.NoAnswer) {  // lost on the way: acknowledged, never seen
    if (srv.traffic_ && !asdu.empty()) srv.traffic_->Request(asdu[0], metrics::Outcome::kDropped);
    outcome = TrafficLog::Outcome::kNoAnswer;
    return true;
  }
  // The station does not see the request; the master gets its own ASDU back with the negative
  // flag. An ASDU too short for a header cannot be mirrored and goes to the station instead.
  if (d.Busy && asdu.size() >= kAsduHeaderLength) {  // refused: a negative confirmation
    if (srv.traffic_) srv.traffic_->Request(asdu[0], metrics::Outcome::kException, kCotActivationCon);
    link.Send(Mirror(asdu, kCotActivationCon, true));
    outcome = TrafficLog::Outcome::kNegative;
    code = kCotActivationCon;
  } else if (!fromStation(srv.station_.OnAsdu(link, asdu))) {
    return false;
  }
  if (d.Corrupt) session_.garble = true;
  // The later time wins, so a short delay cannot release frames an earlier one still holds: 500 ms
  // drawn at 0 and 100 ms drawn at 200 keep the hold until 500.
  session_.holdUntil = std::max(session_.holdUntil, std::chrono::steady_clock::now() + d.Delay);
  return true;
}

void Server::FaultedStation::OnStarted(Link& link, bool first) { session_.server->station_.OnStarted(link, first); }

// Listens first, so that a port in use fails before anything is subscribed or posted. The device
// tables are filled on the calling thread before the strand starts working with them.
Status Server::Start(std::uint16_t port) {
  if (Status st = util::Listen(acceptor_, port); !st) return st;
  error_code ec;
  // Read back from the socket, because port 0 lets the system choose.
  port_ = acceptor_.local_endpoint(ec).port();

  const auto& devices = process_.Devices();
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < devices.size(); ++i) {
    deviceIndex_.emplace(devices[i].UUID, i);
    ids.push_back(devices[i].UUID);
  }
  deviceDown_.assign(devices.size(), 0);
  // The starting state, so the first scan reports only what has changed since.
  for (std::uint32_t i = 0; i < devices.size(); ++i) deviceDown_[i] = process_.Interrupted(i) ? 1 : 0;
  station_.Prime();
  if (bus_ != nullptr) {
    // The bus gets a weak pointer, so its subscription does not keep the server alive. The
    // callback only posts, leaving the work to the strand.
    events_ = bus_->Subscribe(subscriber_, [w = weak_from_this()] {
      if (auto self = w.lock()) asio::post(self->strand_, [self] { self->drain(); });
    });
    // Only the devices this station serves.
    bus_->SetFilter(subscriber_, std::make_shared<const event::DeviceFilter>(ids.begin(), ids.end()));
  }
  // The handlers started here hold the server by shared_ptr, so it lives until AsyncStop ends
  // them, even with no other owner.
  asio::post(strand_, [self = shared_from_this()] {
    self->accept();
    self->scan();
    if (self->cyclic_.count() > 0) {
      self->cyclicTimer_.expires_after(self->cyclic_);
      self->cyclicTimer_.async_wait([self](const error_code& e) {
        if (!e) self->cyclic();
      });
    }
  });
  return {};
}

// Keeps one accept outstanding; each completion starts the next, whether the connection was taken
// or refused.
void Server::accept() {
  acceptor_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    if (self->stopped_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      logger::L().Warn("IEC 104 接受连接失败", {logger::Err(ec.message())});
      // The pause keeps a lasting error, such as running out of file descriptors, from turning
      // into a busy loop. The handler captures retry to keep the timer alive while it waits.
      auto retry = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(100));
      retry->async_wait([self, retry](const error_code&) {
        if (!self->stopped_) self->accept();
      });
      return;
    }
    if (self->sessions_.size() < kMaxConnections && self->peerAllowed(socket)) {
      error_code ignored;
      // Sends small frames at once instead of letting the system gather them.
      socket.set_option(tcp::no_delay(true), ignored);
      const std::uint64_t id = self->nextId_++;
      auto s = std::make_shared<Session>(self, std::move(socket), id);
      if (self->log_) {
        s->logConn = self->log_->Connected(s->peer);
        s->logConn->State.store(1, std::memory_order_relaxed);  // STOPDT until the master starts
      }
      // Listed before it starts, so that whatever closes the session later finds the entries to
      // remove.
      self->sessions_.emplace(id, s);
      if (self->traffic_) self->traffic_->MasterConnected();
      {
        std::lock_guard lock(self->peersMu_);
        self->peers_.emplace(id, s->peer);
      }
      s->start();
    }
    // A refused connection closes as its socket goes out of scope.
    self->accept();
  });
}

// Takes one batch of change events and broadcasts the resulting reports. Events that remain are
// left to a newly posted run, so a burst does not keep reads and timers waiting on the strand.
void Server::drain() {
  if (stopped_ || !events_) return;
  std::vector<event::ChangeEventPtr> batch;
  events_->Drain(batch, 256);
  for (const auto& ev : batch) {
    const auto it = deviceIndex_.find(ev->DeviceID);
    // Events for an unknown device, or without the device's full set of values, are passed over.
    if (it == deviceIndex_.end() || !ev->AllValues) continue;
    // The station is given the values even when no master is started or the slave is interrupted;
    // broadcast decides whether the reports go out.
    broadcast(station_.DeviceValues(it->second, *ev->AllValues, ev->Timestamp));
  }
  if (events_->Size() > 0) asio::post(strand_, [self = shared_from_this()] { self->drain(); });
}

void Server::scan() {
  if (stopped_) return;
  for (std::uint32_t d = 0; d < deviceDown_.size(); ++d) {
    const char down = process_.Interrupted(d) ? 1 : 0;
    // Only a change is reported, once when a device goes down and once when it returns. An
    // interruption that begins and ends between two scans goes unnoticed.
    if (down == deviceDown_[d]) continue;
    deviceDown_[d] = down;
    broadcast(station_.DeviceInterruption(d, process_.Now()));
  }
  scanTimer_.expires_after(kScanPeriod);
  scanTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->scan();
  });
}

// Runs only if a period above zero is set; the first report comes one period after Start. The next
// wait begins after the broadcast, so its duration adds to the period.
void Server::cyclic() {
  if (stopped_) return;
  broadcast(station_.Cyclic());
  cyclicTimer_.expires_after(cyclic_);
  cyclicTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->cyclic();
  });
}

// May be called from any thread and more than once: later calls skip the shutdown but still run
// their done. done runs on the strand after the sessions are closed, though cancelled handlers may
// still hold the server for a moment.
void Server::AsyncStop(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    if (!self->stopped_) {
      self->stopped_ = true;
      error_code ignored;
      self->acceptor_.close(ignored);
      self->scanTimer_.cancel();
      self->cyclicTimer_.cancel();
      if (self->bus_ != nullptr && self->events_) self->bus_->Unsubscribe(self->subscriber_);
      // A copy, because each close erases its session from sessions_ during the loop.
      auto sessions = self->sessions_;
      for (auto& [id, s] : sessions) s->close("");
    }
    if (done) done();
  });
}

namespace {

// The handle given to the caller. Dropping it would not end the Server, whose own handlers keep it
// alive, so the destructor asks it to stop.
class Iec104Slave final : public Slave {
 public:
  explicit Iec104Slave(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  ~Iec104Slave() override { server_->AsyncStop(nullptr); }

  Status Close() override {
    // Waiting here could block the very thread the stop needs, so on a pool thread Close returns
    // before the shutdown is done.
    if (server_->RunningInPool()) {
      server_->AsyncStop(nullptr);
      return {};
    }
    // The wait ends when the posted stop has run, so some thread must be running the io_context.
    // It also keeps done alive for the lambda that refers to it.
    std::promise<void> done;
    auto fut = done.get_future();
    server_->AsyncStop([&done] { done.set_value(); });
    fut.wait();
    return {};
  }
  void AsyncClose(std::function<void()> on_closed) override { server_->AsyncStop(std::move(on_closed)); }
  std::vector<std::string> ActiveClients() const override { return server_->ActiveClients(); }
  void SetInterrupt(bool on) override { server_->SetInterrupt(on); }
  bool IsInterrupted() const override { return server_->IsInterrupted(); }
  std::uint16_t Port() const override { return server_->Port(); }
  void SetFaults(const LinkFaults& f) override { server_->SetFaults(f); }
  std::size_t Points() const override { return server_->Points(); }

 private:
  std::shared_ptr<Server> server_;
};

}  // namespace

// Checks points, fault settings and port before a socket is opened. If listening fails, no handler
// holds the server yet and it is freed on return.
Result<std::unique_ptr<Slave>> Start(const model::Forwarder& fwd, const SlaveDeps& deps) {
  auto set = BuildPoints(fwd, deps);
  if (!set.ok()) return set.error();
  auto faults = ParseLinkFaultsText(fwd.Params.LinkFaults);
  if (!faults.ok()) return faults.error().Wrap("链路故障参数无效: ");
  auto injector = std::make_shared<FaultInjector>();
  injector->Set(*faults);
  // Must precede the cast to 16 bits below, which would turn 67940 into port 2404.
  if (fwd.ListenPort < 0 || fwd.ListenPort > 65535) {
    return Error(util::Sprintf("创建 iec104 server 失败(端口 %lld): ", static_cast<long long>(fwd.ListenPort)) +
                 util::Sprintf("port %lld out of range", static_cast<long long>(fwd.ListenPort)));
  }
  auto server = std::make_shared<Server>(*deps.io, std::move(*set), fwd, deps, std::move(injector));
  if (auto st = server->Start(static_cast<std::uint16_t>(fwd.ListenPort)); !st.ok()) {
    return st.error().Wrap(
        util::Sprintf("启动 iec104 server 失败(端口 %lld,可能端口被占用): ", static_cast<long long>(fwd.ListenPort)));
  }
  logger::L().Info("IEC 104 从站已启动",
                   {logger::Str("forwarder", fwd.ID), logger::Str("name", fwd.Name),
                    logger::Int("port", server->Port()), logger::Int("common_addr", fwd.DefaultSlaveAddr),
                    logger::Int("points", static_cast<int64_t>(server->Points()))});
  return std::unique_ptr<Slave>(std::make_unique<Iec104Slave>(std::move(server)));
}

namespace {

// Covers the types EffectiveType can return, so points from BuildPoints do not reach the empty
// result.
const char* TypeName(std::uint8_t t) {
  switch (t) {
    case M_SP_NA_1: return "M_SP_NA_1";
    case M_DP_NA_1: return "M_DP_NA_1";
    case M_ME_NB_1: return "M_ME_NB_1";
    case M_ME_NC_1: return "M_ME_NC_1";
    case M_IT_NA_1: return "M_IT_NA_1";
  }
  return "";
}

}  // namespace

// Lists what Start would serve for this forwarder, in order of address, without opening a socket.
Result<ServedMap> DescribeServed(const model::Forwarder& fwd, const SlaveDeps& deps) {
  auto set = BuildPoints(fwd, deps);
  if (!set.ok()) return set.error();
  std::vector<const Point*> order;
  for (const Point& p : set->Points) order.push_back(&p);
  // Sorts pointers into set->Points, which stays unchanged until the rows are built. Points with
  // the same address keep their served order.
  std::stable_sort(order.begin(), order.end(), [](const Point* a, const Point* b) { return a->Ioa < b->Ioa; });
  ServedMap out;
  out.Columns = {"ioa", "type_id", "type", "group", "deadband", "data_type", "unit",
                 "device_id", "device", "field", "point", "writable", "commands"};
  for (const Point* p : order) {
    const ServedPoint& sp = set->Served.Points[p->Key];
    util::Json row = util::Json::object();
    row["ioa"] = p->Ioa;
    row["type_id"] = p->Type;
    row["type"] = TypeName(p->Type);
    row["group"] = p->Group;
    row["deadband"] = p->Deadband;
    row["data_type"] = sp.Info.DataType;
    row["unit"] = sp.Info.Unit;
    row["device_id"] = set->Served.Devices[sp.Device].UUID;
    row["device"] = set->Served.Devices[sp.Device].Name;
    row["field"] = sp.Info.Field;
    row["point"] = sp.Info.Name;
    row["writable"] = p->Writable;
    // A writable 16-bit integer lists the single command besides the two set-points, any other
    // writable point the set-points alone, and a read-only one nothing.
    row["commands"] = !p->Writable ? "" : p->OnOff ? "C_SC_NA_1 C_SE_NB_1 C_SE_NC_1" : "C_SE_NB_1 C_SE_NC_1";
    out.Rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace telvaro::forwarder::iec104

// A Modbus server (slave) over TCP: listens on all IPv4 interfaces, cuts
// each connection's bytes into requests with its framing (framing.h: MBAP,
// or RTU frames passed through TCP), carries out the injected link faults
// (forwarder/slave/link_faults.h) and hands each request to a
// RequestHandler through the PDU layer (pdu.h). This is the transport: it
// knows neither registers nor devices.
//
// Runtime: the listener runs on the shared io_context (Asio); every
// connection runs on an event loop (forwarder/slave/event_loop.h) of
// Options::Loops, dealt in turn, or of a one-thread set the server makes for
// itself when none is given. There is no thread per connection, and nothing
// blocks a loop's thread. A request costs one read and one write (and its
// share of one epoll_wait); a read of registers allocates nothing.
//
// Connections:
//   - at most Options::MaxConnections (32) at once; a further connection is
//     accepted and closed at once, without a reply;
//   - a connection on which no complete request arrives within
//     Options::IdleTimeout (60 s) of the server starting to wait for one is
//     closed (the deadline is renewed for every awaited request);
//   - a malformed frame closes the connection without a reply; a request
//     that breaks the standard limits is answered with exception 03 (see
//     pdu.h for the exact rules);
//   - requests on one connection are answered one at a time, in order;
//   - with faults: a request may get no answer, exception 06 instead of the
//     handler's answer, a garbled answer (RTU: a wrong CRC; TCP: a wrong
//     transaction id) or a late one, and the connection closes once it has
//     taken CloseAfter requests (the last one answered first). Reading
//     stops while an answer waits out its delay.
//
// Thread-safety: Start, AsyncStop, Stop, Port and ConnectionCount may be
// called from any thread; Start once, before any stop. The io_context must be
// running for AsyncStop/Stop to complete, and must outlive the server; the
// loops too. A server that made its own loop must have stopped before it is
// destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "forwarder/modbus/handler.h"
#include "forwarder/slave/link_faults.h"
#include "util/result.h"

namespace boost::asio {
class io_context;
}

namespace telvaro::metrics {
class SlaveTraffic;
}

namespace telvaro::forwarder {
class EventLoops;
class TrafficLog;
}

namespace telvaro::forwarder::modbus {

class Server {
 public:
  struct Options {
    std::uint16_t Port = 0;  // 0 picks a free port (read it back with Port())
    std::chrono::milliseconds IdleTimeout = std::chrono::seconds(60);
    std::size_t MaxConnections = 32;
    // The loops of the connections (not owned; they must outlive the
    // server's sessions); null: a one-thread set of the server's own. A
    // connection is accepted on the server's io_context and handed to its
    // loop as a bare descriptor, so a loop need not outlive the server's
    // io_context: after a completed stop nothing of a loop is left there.
    EventLoops* Loops = nullptr;
    // Where requests (by function and outcome) and connected masters are
    // counted; null counts nothing. A request is "answered" or
    // "exception_<code>" once its answer has been written, "dropped" when the
    // connection failed before that, "closed" when it was malformed and
    // closed the connection.
    std::shared_ptr<metrics::SlaveTraffic> Traffic;
    // The forwarder's traffic log (its connections always, its requests
    // while a console watches); null keeps none.
    std::shared_ptr<TrafficLog> Log;
    // kTcp: MBAP frames (pdu.h). kRtu: RTU frames with CRC (rtu.h) passed
    // through TCP, a frame ending at its known length or at a silence of 3.5
    // characters at RtuBaud; bytes left over at a silence are dropped.
    enum class Framing { kTcp, kRtu };
    Framing Frames = Framing::kTcp;
    std::uint32_t RtuBaud = 9600;
    // Injected link faults (forwarder/slave/link_faults.h), consulted per request while active;
    // empty: none.
    std::shared_ptr<FaultInjector> Faults;
  };

  // The handler is shared with every session and kept alive until the last
  // session has ended.
  Server(boost::asio::io_context& ioc, std::shared_ptr<RequestHandler> handler, Options opts);
  // Begins a stop when the server is still running, without waiting for it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on 0.0.0.0:Port and begins accepting. Fails
  // (ErrCode::kIO) when the port cannot be bound, e.g. it is in use; the text
  // is "listen tcp 0.0.0.0:<port>: <cause>". Nothing stays open on failure.
  Status Start();

  // The bound port (the chosen one when Options::Port was 0); 0 before Start.
  std::uint16_t Port() const;

  // Closes the listening socket and every connection. on_stopped (may be
  // empty) runs once the listener is closed and every session has ended, on
  // a pool thread or, when the server has already stopped, at once on the
  // caller's thread; it must not block. Safe to call more than once.
  void AsyncStop(std::function<void()> on_stopped);

  // AsyncStop and wait for it. Must not be called from a thread that runs the
  // io_context (it would block a pool thread): there it fails with
  // ErrCode::kState and stops nothing; use AsyncStop instead.
  Status Stop();

  // Open connections (sessions not yet ended).
  std::size_t ConnectionCount() const;

  class Core;

 private:
  std::unique_ptr<EventLoops> ownLoops_;  // when Options::Loops is null
  std::shared_ptr<Core> core_;
};

}  // namespace telvaro::forwarder::modbus

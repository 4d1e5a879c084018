// A forwarder's traffic log, whatever its protocol: the masters connected
// now, each with its own counters, and the last requests they sent, kept
// only while a console watches (GET /api/forwarders/:id/traffic).
//
// The request log is a ring of Capacity() entries, numbered from 1 (a
// reader asks for what came after the last number it saw). A slave asks
// Recording() before it builds an entry: one relaxed atomic load while
// nobody watches, so the log costs the request path nothing then. A watch
// lasts until its deadline (Watch); the first request after it finds it
// over and stops the recording.
//
// Connections: a slave registers each accepted connection (Connected) and
// drops it when it closes (the record's owner releases it, or Disconnected),
// so a master leaves the list as soon as its connection is gone. Its
// counters are relaxed atomics written by the connection's own thread.
//
// Owner: the forwarder manager, one per forwarder for the process's life
// (a restarted slave counts on in the same log); slaves hold it by
// shared_ptr. Thread-safety: every method may be called from any thread.
// mu_ guards the ring and the connection table; it is a leaf lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/timeutil.h"

namespace telvaro::forwarder {

class TrafficLog {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;

  // How a request ended.
  enum class Outcome : std::uint8_t {
    kOk,         // answered
    kException,  // a Modbus exception reply (its code)
    kNegative,   // an IEC 104 negative confirmation (its cause)
    kClosed,     // refused: the connection was closed because of it
    kNoAnswer,   // taken in, nothing answered
  };

  struct Entry {
    std::uint64_t Seq = 0;
    util::Time Time = util::kZeroTime;  // wall clock
    std::string Peer;
    std::uint32_t Unit = 0;      // the Modbus unit, the IEC 104 common address
    std::uint32_t Function = 0;  // the Modbus function code, the IEC 104 type identification
    std::uint32_t Address = 0;   // the first register, the first IOA
    std::uint32_t Quantity = 0;  // registers or coils, information objects
    Outcome Result = Outcome::kOk;
    std::uint8_t Code = 0;  // the exception code, the negative confirmation's cause
  };
  // "ok", "exception:<code>" (two hex digits), "negative", "closed",
  // "no_answer".
  static std::string OutcomeText(Outcome o, std::uint8_t code);

  // One master's connection.
  struct Connection {
    std::string Peer;
    util::Time ConnectedAt = util::kZeroTime;  // wall clock
    std::atomic<std::uint64_t> Requests{0};
    std::atomic<std::uint64_t> Exceptions{0};  // exception replies, negative confirmations
    // IEC 104 data transfer: 0 not applicable (Modbus), 1 STOPDT, 2 STARTDT.
    std::atomic<std::uint8_t> State{0};
  };

  explicit TrafficLog(std::size_t capacity = kDefaultCapacity);

  // A connection accepted from `peer`; listed until Disconnected.
  std::shared_ptr<Connection> Connected(std::string peer);
  void Disconnected(const Connection* c);

  bool Recording() const {
    return on_.load(std::memory_order_relaxed) && stillWatched();
  }
  // Keeps one request (call only when Recording(); otherwise it is dropped
  // anyway). `e.Seq` and `e.Time` are set here.
  void Record(Entry e);

  // Records from now until `d` has passed (a later watch extends it).
  void Watch(std::chrono::steady_clock::duration d);
  // Entries held at most; 0 keeps none. The newest ones stay.
  void SetCapacity(std::size_t n);
  std::size_t Capacity() const;

  struct ConnectionView {
    std::string Peer;
    util::Time ConnectedAt = util::kZeroTime;
    std::uint64_t Requests = 0, Exceptions = 0;
    std::uint8_t State = 0;
  };
  struct Page {
    std::vector<Entry> Items;  // oldest first
    std::uint64_t Next = 0;    // the number to ask after next time
    std::vector<ConnectionView> Connections;  // in connection order
  };
  // Entries numbered above `since`, at most `limit` of the oldest of them.
  Page Since(std::uint64_t since, std::size_t limit) const;

 private:
  bool stillWatched() const;

  mutable std::atomic<bool> on_{false};
  std::atomic<std::int64_t> until_{0};  // steady ns of the watch's end

  // mu_ guards the fields below.
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::vector<Entry> ring_;  // capacity_ slots once something was recorded
  std::size_t head_ = 0, count_ = 0;
  std::uint64_t seq_ = 0;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace telvaro::forwarder

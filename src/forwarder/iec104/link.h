// The link layer of one IEC 60870-5-104 connection of the controlled station
// (the slave): framing, send and receive sequence numbers, the k and w
// windows, the timers t1, t2 and t3, and STARTDT / STOPDT / TESTFR. Pure: the
// caller feeds received bytes and the current time, and writes out what
// Output() holds; no sockets, no threads.
//
// Rules enforced (each breach makes Receive return false; the caller closes
// the connection): a frame ParseFrame rejects, an I frame whose N(S) is not
// the expected one, an N(R) acknowledging frames never sent, more than k
// unacknowledged I frames from the master, an I frame while data transfer is
// stopped, a STARTDT or STOPDT confirmation (only a master receives those),
// an ASDU the application refuses. Poll returns false when t1 runs out for an
// unacknowledged I frame or an unanswered TESTFR.
//
// Data flows only after STARTDT act: ASDUs handed to Send before it are
// dropped. While started, at most k I frames are outstanding; further ones
// wait in a queue (at most MaxQueued, the oldest dropped beyond). STOPDT act
// drops the queue and is confirmed once every sent I frame is acknowledged.
//
// Not thread-safe: one owner calls everything, one call at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "forwarder/iec104/limits.h"

namespace telvaro::forwarder::iec104 {

using SteadyTime = std::chrono::steady_clock::time_point;

struct LinkParams {
  int K = kDefaultK;
  int W = kDefaultW;
  std::chrono::milliseconds T0{kDefaultT0 * 1000};  // the slave's: STARTDT awaited at most this long
  std::chrono::milliseconds T1{kDefaultT1 * 1000};
  std::chrono::milliseconds T2{kDefaultT2 * 1000};
  std::chrono::milliseconds T3{kDefaultT3 * 1000};
  std::size_t MaxQueued = 4096;
};

class Link;

// What a link hands its received ASDUs to.
class Application {
 public:
  virtual ~Application() = default;
  // An ASDU of an accepted I frame (data transfer started). Replies go out
  // through link.Send. False: the ASDU breaks the rules, close the link.
  virtual bool OnAsdu(Link& link, std::span<const std::uint8_t> asdu) = 0;
  // STARTDT act was confirmed; `first` for the first time on this connection.
  virtual void OnStarted(Link& link, bool first) = 0;
};

class Link {
 public:
  Link(const LinkParams& params, Application* app, SteadyTime now);

  // Consumes received bytes (a partial frame is kept for the next call).
  bool Receive(std::span<const std::uint8_t> bytes, SteadyTime now);
  // Runs the timers due at `now`.
  bool Poll(SteadyTime now);
  // When Poll has something to do next.
  SteadyTime NextDeadline() const;
  // Queues an ASDU of the monitor direction (dropped unless started).
  void Send(std::vector<std::uint8_t> asdu);

  bool Started() const { return state_ == State::kStarted; }
  // Whether STARTDT act has ever been received on this connection.
  bool EverStarted() const { return everStarted_; }
  // Bytes to write, appended by every call; the caller takes them.
  std::vector<std::uint8_t>& Output() { return out_; }
  // Why the last false was returned.
  std::string_view Why() const { return why_; }

  // Counters for tests and statistics.
  std::size_t Unacknowledged() const { return sent_.size(); }
  std::size_t Queued() const { return queue_.size(); }
  std::size_t Dropped() const { return dropped_; }

 private:
  enum class State { kStopped, kStarted, kStopping };

  bool fail(std::string_view why) {
    why_ = why;
    return false;
  }
  bool acknowledge(std::uint16_t nr);
  void flush();
  void sendAck();

  const LinkParams p_;
  Application* const app_;
  State state_ = State::kStopped;
  bool everStarted_ = false;
  SteadyTime now_;

  std::uint16_t vs_ = 0;     // V(S): N(S) of the next I frame sent
  std::uint16_t vr_ = 0;     // V(R): N(S) expected next
  std::uint16_t ackVs_ = 0;  // oldest I frame of ours not yet acknowledged
  std::deque<SteadyTime> sent_;  // send times of our unacknowledged I frames
  int recvUnacked_ = 0;          // I frames received since our last acknowledgement
  SteadyTime recvSince_{};       // when the oldest of them arrived
  SteadyTime lastRx_{};          // any frame received
  bool testPending_ = false;
  SteadyTime testSent_{};

  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t dropped_ = 0;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::string_view why_;
};

}  // namespace telvaro::forwarder::iec104

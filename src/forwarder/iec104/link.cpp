#include "forwarder/iec104/link.h"

#include <algorithm>

#include "forwarder/iec104/apdu.h"

namespace telvaro::forwarder::iec104 {

namespace {
// Adding the modulus first keeps the difference from going negative across the wrap: 2 - 32766
// gives 4.
std::uint16_t seqDiff(std::uint16_t a, std::uint16_t b) {  // a - b modulo 2^15
  return static_cast<std::uint16_t>((a - b + kSeqModulus) % kSeqModulus);
}
std::uint16_t seqNext(std::uint16_t a) { return static_cast<std::uint16_t>((a + 1) % kSeqModulus); }
}  // namespace

Link::Link(const LinkParams& params, Application* app, SteadyTime now)
    : p_(params), app_(app), now_(now), lastRx_(now) {
  in_.reserve(2 * kMaxFrameLength);
}

bool Link::Receive(std::span<const std::uint8_t> bytes, SteadyTime now) {
  now_ = now;
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  bool ok = true;
  while (ok && at < in_.size()) {
    const Frame f = ParseFrame(std::span(in_).subspan(at));
    // An incomplete frame stays in in_ and is completed by a later call.
    if (f.State == Frame::kNeedMore) break;
    if (f.State == Frame::kBad) {
      ok = fail(f.Why);
      break;
    }
    at += f.Size;
    lastRx_ = now;
    switch (f.Control.Kind) {
      case Format::kI: {
        if (state_ != State::kStarted) {
          ok = fail("I frame while data transfer is stopped");
          break;
        }
        if (f.Control.SendSeq != vr_) {
          ok = fail("unexpected send sequence number");
          break;
        }
        if (!acknowledge(f.Control.RecvSeq)) {
          ok = false;
          break;
        }
        vr_ = seqNext(vr_);
        if (recvUnacked_++ == 0) recvSince_ = now;
        if (recvUnacked_ > p_.K) {
          ok = fail("more than k unacknowledged I frames");
          break;
        }
        if (!app_->OnAsdu(*this, f.Asdu)) {
          ok = fail("ASDU refused");
          break;
        }
        if (recvUnacked_ >= p_.W) sendAck();
        break;
      }
      case Format::kS:
        ok = acknowledge(f.Control.RecvSeq);
        break;
      case Format::kU:
        switch (f.Control.Function) {
          case kStartDtAct: {
            AppendUFrame(out_, kStartDtCon);
            const bool first = !everStarted_;
            everStarted_ = true;
            if (state_ != State::kStarted) {
              state_ = State::kStarted;
              app_->OnStarted(*this, first);
            }
            break;
          }
          case kStopDtAct:
            // Unsent ASDUs are discarded. If sent frames are still unacknowledged, the
            // confirmation is held back until acknowledge() sees the last of them covered.
            queue_.clear();
            if (recvUnacked_ > 0) sendAck();
            if (sent_.empty()) {
              state_ = State::kStopped;
              AppendUFrame(out_, kStopDtCon);
            } else {
              state_ = State::kStopping;
            }
            break;
          case kTestFrAct:
            AppendUFrame(out_, kTestFrCon);
            break;
          case kTestFrCon:
            testPending_ = false;
            break;
          default:  // STARTDT con, STOPDT con
            ok = fail("confirmation of a function the slave never activates");
            break;
        }
        break;
    }
  }
  // Erased only after the loop, since f.Asdu points into in_ while the application reads it.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(std::min(at, in_.size())));
  if (ok) flush();
  return ok;
}

// One number can cover several frames. With ackVs_ 32766 and vs_ 2, four are outstanding: nr 1
// releases three, while nr 3 would be five and fails. sent_ holds one entry per outstanding frame,
// so the pops cannot run past its end.
bool Link::acknowledge(std::uint16_t nr) {
  const std::uint16_t acked = seqDiff(nr, ackVs_);
  if (acked > seqDiff(vs_, ackVs_)) return fail("acknowledgement of an I frame never sent");
  for (std::uint16_t i = 0; i < acked; ++i) sent_.pop_front();
  ackVs_ = nr;
  if (state_ == State::kStopping && sent_.empty()) {
    state_ = State::kStopped;
    AppendUFrame(out_, kStopDtCon);
  }
  return true;
}

void Link::sendAck() {
  AppendSFrame(out_, vr_);
  recvUnacked_ = 0;
}

// ASDUs that are empty, too long or offered while not started are ignored; a full queue loses its
// oldest entry, counted in dropped_.
void Link::Send(std::vector<std::uint8_t> asdu) {
  if (state_ != State::kStarted) return;
  if (asdu.empty() || asdu.size() > kMaxAsduLength) return;
  queue_.push_back(std::move(asdu));
  if (queue_.size() > p_.MaxQueued) {
    queue_.pop_front();
    ++dropped_;
  }
  flush();
}

// At most K frames may be unacknowledged. Each is stamped with now_, the time of the latest
// Receive or Poll, because Send is given none.
void Link::flush() {
  while (state_ == State::kStarted && !queue_.empty() && sent_.size() < static_cast<std::size_t>(p_.K)) {
    AppendIFrame(out_, vs_, vr_, queue_.front());
    queue_.pop_front();
    sent_.push_back(now_);
    vs_ = seqNext(vs_);
    recvUnacked_ = 0;  // the I frame carries our acknowledgement
  }
}

// Stamps are pushed in order, so checking the oldest covers t1 for them all. Only a TESTFR
// confirmation clears testPending_; other traffic does not.
bool Link::Poll(SteadyTime now) {
  now_ = now;
  if (!sent_.empty() && now - sent_.front() >= p_.T1) return fail("t1: I frame not acknowledged");
  if (testPending_ && now - testSent_ >= p_.T1) return fail("t1: TESTFR not confirmed");
  if (recvUnacked_ > 0 && now - recvSince_ >= p_.T2) sendAck();
  if (!testPending_ && now - lastRx_ >= p_.T3) {
    AppendUFrame(out_, kTestFrAct);
    testPending_ = true;
    testSent_ = now;
  }
  flush();
  return true;
}

// Mirrors the timer tests in Poll and must change with them. While a test is pending its t1
// replaces the idle t3.
SteadyTime Link::NextDeadline() const {
  SteadyTime next = testPending_ ? testSent_ + p_.T1 : lastRx_ + p_.T3;
  if (!sent_.empty()) next = std::min(next, sent_.front() + p_.T1);
  if (recvUnacked_ > 0) next = std::min(next, recvSince_ + p_.T2);
  return next;
}

}  // namespace telvaro::forwarder::iec104

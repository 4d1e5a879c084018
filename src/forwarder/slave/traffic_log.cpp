/*
 * Keeps a ring of request entries and a list of open connections behind one mutex, and serves both
 * to a polling reader. Watch sets a deadline and a flag, and stillWatched clears the flag once the
 * deadline has passed. Record numbers entries into the ring, and Since returns those above the
 * reader's last number with the number to pass next.
 */
#include "forwarder/slave/traffic_log.h"

#include <algorithm>
#include <cstdio>

namespace telvaro::forwarder {

namespace {

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string TrafficLog::OutcomeText(Outcome o, std::uint8_t code) {
  switch (o) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kException: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "exception:%02X", static_cast<unsigned>(code));
      return buf;
    }
    case Outcome::kNegative:
      return "negative";
    case Outcome::kClosed:
      return "closed";
    case Outcome::kNoAnswer:
      return "no_answer";
  }
  return "ok";
}

TrafficLog::TrafficLog(std::size_t capacity) : capacity_(capacity) {}

std::shared_ptr<TrafficLog::Connection> TrafficLog::Connected(std::string peer) {
  auto c = std::make_shared<Connection>();
  c->Peer = std::move(peer);
  c->ConnectedAt = util::WallNow();
  std::lock_guard lock(mu_);
  connections_.push_back(c);
  return c;
}

void TrafficLog::Disconnected(const Connection* c) {
  std::lock_guard lock(mu_);
  connections_.remove_if([c](const auto& p) { return p.get() == c; });
}

bool TrafficLog::stillWatched() const {
  if (steadyNs() <= until_.load(std::memory_order_relaxed)) return true;
  // With the flag down, later Recording() calls stop at it without reading the clock.
  on_.store(false, std::memory_order_relaxed);
  return false;
}

void TrafficLog::Watch(std::chrono::steady_clock::duration d) {
  const std::int64_t end = steadyNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::int64_t cur = until_.load(std::memory_order_relaxed);
  // The deadline only moves forward: with 60 s left, a 10 s watch changes nothing. A failed
  // exchange reloads cur.
  while (cur < end && !until_.compare_exchange_weak(cur, end, std::memory_order_relaxed)) {
  }
  on_.store(true, std::memory_order_relaxed);
}

void TrafficLog::Record(Entry e) {
  e.Time = util::WallNow();
  std::lock_guard lock(mu_);
  // Counted before the capacity check, so the numbers keep rising even when no entry is kept.
  e.Seq = ++seq_;
  if (capacity_ == 0) return;
  if (ring_.size() != capacity_) {
    ring_.assign(capacity_, Entry{});
    head_ = count_ = 0;
  }
  // With capacity 3, head_ 1 and count_ 3 the slot is (1 + 3) % 3 = 1: the oldest entry is
  // overwritten and head_ moves to 2.
  ring_[(head_ + count_) % capacity_] = std::move(e);
  if (count_ < capacity_) ++count_;
  else head_ = (head_ + 1) % capacity_;
}

void TrafficLog::SetCapacity(std::size_t n) {
  std::lock_guard lock(mu_);
  if (n == capacity_) return;
  std::vector<Entry> kept;
  const std::size_t keep = std::min(n, count_);
  kept.reserve(n);
  // Going from 5 held entries to n = 3, k runs from 2 to 4: the newest three, oldest first. The
  // modulus is the old ring's size, so this has to come before the clear.
  for (std::size_t k = count_ - keep; k < count_; ++k) kept.push_back(std::move(ring_[(head_ + k) % ring_.size()]));
  capacity_ = n;
  ring_.clear();
  head_ = count_ = 0;
  if (n == 0) return;
  ring_.assign(n, Entry{});
  for (auto& e : kept) ring_[count_++] = std::move(e);
}

std::size_t TrafficLog::Capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

TrafficLog::Page TrafficLog::Since(std::uint64_t since, std::size_t limit) const {
  Page p;
  std::lock_guard lock(mu_);
  if (since > seq_) since = 0;  // a number of an earlier run: from the start
  p.Next = since;
  for (std::size_t k = 0; k < count_ && p.Items.size() < limit; ++k) {
    const Entry& e = ring_[(head_ + k) % ring_.size()];
    if (e.Seq <= since) continue;
    p.Items.push_back(e);
    p.Next = e.Seq;
  }
  // Nothing newer held: go on from the newest number (also when the ring
  // keeps none).
  if (p.Items.empty()) p.Next = std::max(since, seq_);
  for (const auto& c : connections_)
    p.Connections.push_back({c->Peer, c->ConnectedAt, c->Requests.load(std::memory_order_relaxed),
                             c->Exceptions.load(std::memory_order_relaxed), c->State.load(std::memory_order_relaxed)});
  return p;
}

}  // namespace telvaro::forwarder

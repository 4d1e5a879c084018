// Bounded, drop-oldest subscriber queues and the subscriber table shared by
// the change-event bus and the alarm bus.
//
// Threading contract
// ------------------
// Publishers run on any thread (device strands, pool threads) and never wait:
// `Offer` takes the queue's own mutex for a few instructions and, when the
// queue is full, throws the oldest item away to make room. Subscribers in this
// program are asynchronous tasks on the shared io_context, so the consuming
// side never blocks either: it takes items with `TryPop` or `Drain`.
//
// To learn that items arrived, a subscriber passes a `Notify` callback when it
// subscribes. The bus calls it with no bus or queue lock held, on the
// publisher's thread, when an item (or the close) arrives at a queue that was
// not already signalled. The queue counts as signalled from that moment until
// the consumer observes it empty (a `TryPop` that finds nothing or takes the
// last item, a `Drain` that empties it). So after a notification the consumer
// must keep draining until the queue is empty; only then is the next
// notification armed. The callback must be short and must not block: the
// usual body posts a drain handler to the subscriber's strand. It may run
// concurrently with the consumer's drain and with itself (an earlier call still
// running on another publisher's thread), once more after the queue is already
// closed and empty, and even after `Unsubscribe` returned (a publisher that
// delivered just before it); it must therefore keep alive whatever it touches
// (capture a weak_ptr or shared_ptr, never a raw `this`).
//
// End of stream: a closed queue accepts no more items; what it held can still
// be drained. `Done` is true once it is closed and empty.
//
// A consumer on a strand, in outline:
//   q_ = bus.Subscribe("ws-hub", [w = weak_from_this()] {
//     if (auto self = w.lock()) asio::post(self->strand_, [self] { self->drain(); });
//   });
//   void drain() {                       // runs on strand_
//     batch_.clear();
//     q_->Drain(batch_, 256);            // a bounded batch keeps the strand fair
//     for (auto& ev : batch_) handle(*ev);
//     if (q_->Done()) return finish();   // may be reached twice: make it idempotent
//     if (q_->Size() > 0) asio::post(strand_, [self = shared_from_this()] { self->drain(); });
//   }
// (When the batch left items behind, the queue is still signalled and no
// notification will come for them, hence the re-post.)
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace telvaro::event {

template <class T>
class Queue {
 public:
  using Notify = std::function<void()>;

  // `capacity` below 1 is raised to 1: a queue that can hold nothing would
  // deliver nothing.
  Queue(std::size_t capacity, Notify notify)
      : capacity_(capacity < 1 ? 1 : capacity), notify_(std::move(notify)) {
    ring_.resize(capacity_);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // ---- consumer side ----

  // The oldest queued item, or nothing when the queue is empty.
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (size_ == 0) {
      signalled_ = false;
      return std::nullopt;
    }
    std::optional<T> out(std::move(ring_[head_]));
    ring_[head_] = T{};
    head_ = (head_ + 1) % capacity_;
    --size_;
    if (size_ == 0) signalled_ = false;
    return out;
  }

  // Appends up to `max` queued items to `out`, oldest first; returns how many.
  std::size_t Drain(std::vector<T>& out, std::size_t max = std::numeric_limits<std::size_t>::max()) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    while (size_ > 0 && n < max) {
      out.push_back(std::move(ring_[head_]));
      ring_[head_] = T{};
      head_ = (head_ + 1) % capacity_;
      --size_;
      ++n;
    }
    if (size_ == 0) signalled_ = false;
    return n;
  }

  // True once the bus closed this queue (replaced, unsubscribed, bus closed).
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Closed and nothing left to drain: the end of the stream.
  bool Done() const {
    std::lock_guard lk(mu_);
    return closed_ && size_ == 0;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return size_;
  }
  std::size_t Capacity() const { return capacity_; }

  // ---- producer side (the buses) ----

  // Puts `item` in, dropping the oldest item when full. Returns true when the
  // caller must call `Signal()` once it holds no lock. A closed queue ignores
  // the item.
  bool Offer(T item) {
    T dropped{};  // destroyed after the lock is released
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (size_ == capacity_) {
      dropped = std::move(ring_[head_]);
      head_ = (head_ + 1) % capacity_;
      --size_;
    }
    ring_[(head_ + size_) % capacity_] = std::move(item);
    ++size_;
    return Arm();
  }

  // Marks the queue closed. Returns true when the caller must `Signal()`.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    return Arm();
  }

  // Calls the subscriber's callback, if any. Never call with a lock held.
  void Signal() const {
    if (notify_) notify_();
  }

 private:
  bool Arm() {
    if (!notify_ || signalled_) return false;
    signalled_ = true;
    return true;
  }

  const std::size_t capacity_;
  const Notify notify_;
  // mu_ guards everything below.
  mutable std::mutex mu_;
  std::vector<T> ring_;  // fixed size capacity_; [head_, head_ + size_) live
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  bool signalled_ = false;
};

// A table of named subscriber queues with the buses' delivery rule. Thread-safe.
// Delivery holds the table's read lock (publishers do not exclude each other);
// subscribe, unsubscribe and close take the write lock, so no item is offered
// to a queue while it is being closed. Callbacks run after the lock is released.
template <class T>
class SubscriberSet {
 public:
  using QueuePtr = std::shared_ptr<Queue<T>>;

  explicit SubscriberSet(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // A new queue under `id`; an earlier queue of the same id is closed (its
  // reader sees the end of the stream) and replaced.
  QueuePtr Subscribe(const std::string& id, typename Queue<T>::Notify notify) {
    auto q = std::make_shared<Queue<T>>(capacity_, std::move(notify));
    QueuePtr old;
    bool signal = false;
    {
      std::unique_lock lk(mu_);
      auto& slot = subs_[id];
      old = std::move(slot);
      slot = q;
      if (old) signal = old->Close();
    }
    if (signal) old->Signal();
    return q;
  }

  // Closes and removes `id`'s queue; an unknown id is ignored.
  void Unsubscribe(const std::string& id) {
    QueuePtr old;
    bool signal = false;
    {
      std::unique_lock lk(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      old = std::move(it->second);
      subs_.erase(it);
      signal = old->Close();
    }
    if (signal) old->Signal();
  }

  // Closes every queue and forgets them all.
  void CloseAll() {
    std::unordered_map<std::string, QueuePtr> old;
    std::vector<QueuePtr> wake;
    {
      std::unique_lock lk(mu_);
      old.swap(subs_);
      for (auto& [id, q] : old) {
        if (q->Close()) wake.push_back(q);
      }
    }
    for (auto& q : wake) q->Signal();
  }

  // Offers `item` to every queue (drop-oldest when full), then signals the
  // subscribers that need waking, with no lock held.
  void Deliver(const T& item) {
    DeliverIf(item, [](const std::string&) { return true; });
  }

  // Deliver, to the queues whose subscriber ID `admit` accepts.
  template <class Admit>
  void DeliverIf(const T& item, const Admit& admit) {
    boost::container::small_vector<QueuePtr, 4> wake;
    {
      std::shared_lock lk(mu_);
      for (auto& [id, q] : subs_) {
        if (admit(id) && q->Offer(item)) wake.push_back(q);
      }
    }
    for (auto& q : wake) q->Signal();
  }

  std::size_t Count() const {
    std::shared_lock lk(mu_);
    return subs_.size();
  }

  bool Has(const std::string& id) const {
    std::shared_lock lk(mu_);
    return subs_.count(id) > 0;
  }

 private:
  const std::size_t capacity_;
  // mu_ guards subs_ (the table, not the queues, which lock themselves).
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, QueuePtr> subs_;
};

}  // namespace telvaro::event

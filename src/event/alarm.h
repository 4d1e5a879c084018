// The alarm bus: numbers every alarm raised by the simulation, keeps the
// newest 200 in memory for the alarm endpoints and fans each new alarm out to
// subscribers (the WebSocket push hub).
//
// One bus per process, owned by the application host. Thread-safe. `Push`
// never blocks on subscribers: each has a queue of 64 alarms that drops its
// oldest alarm when full (see queue.h for the consumer's threading contract).
// Lock order: `mu_` (list and counter) is released before the subscriber
// table is locked for delivery, so two concurrent pushes may reach a
// subscriber in the opposite order of their IDs, while the held list is
// always newest (highest ID) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event/queue.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace telvaro::event {

// One alarm.
struct AlarmEvent {
  int64_t ID = 0;  // assigned by the bus, from 1 upward
  std::string DeviceID;
  std::string DeviceName;
  std::string DeviceType;
  std::string Type;      // alarm kind
  std::string Severity;  // "info", "warning", "critical"
  std::string Field;     // field key the alarm concerns
  double CurValue = 0;   // value that raised the alarm
  double PrevValue = 0;  // value before it
  std::string Message;   // display text
  util::Time Timestamp = util::kZeroTime;  // simulated time of the alarm
};

// The JSON object of an alarm, keys in record order: id, device_id,
// device_name, device_type, type, severity, field, cur_value, prev_value,
// message, timestamp (RFC 3339). Non-finite values are kept as they are, so
// util::Encode reports them as an encoding error.
util::Json ToJson(const AlarmEvent& a);

using AlarmEventPtr = std::shared_ptr<const AlarmEvent>;
using AlarmQueue = Queue<AlarmEventPtr>;

class AlarmBus {
 public:
  static constexpr std::size_t kRingCapacity = 200;  // alarms held for Recent
  static constexpr std::size_t kQueueCapacity = 64;  // per subscriber

  AlarmBus();
  AlarmBus(const AlarmBus&) = delete;
  AlarmBus& operator=(const AlarmBus&) = delete;

  // Numbers the alarm (the caller's ID is overwritten), stores it at the
  // front of the list (the oldest falls off past 200) and delivers it to
  // every subscriber. Returns the assigned ID.
  int64_t Push(AlarmEvent a);
  // A copy of the newest `n` alarms, newest first; all of them when `n` is not
  // positive or not smaller than the number held. Empty when none are held.
  std::vector<AlarmEvent> Recent(int64_t n) const;
  // Removes the first held alarm with this ID, keeping the others' order.
  // Returns whether one was removed.
  bool Remove(int64_t id);
  // How many alarms are held (at most kRingCapacity).
  std::size_t Count() const;
  // How many distinct devices the held alarms concern.
  std::size_t DeviceCount() const;
  // Empties the list. IDs keep growing: the counter is never reset.
  void Clear();

  // As EventBus::Subscribe / Unsubscribe, with queues of kQueueCapacity.
  std::shared_ptr<AlarmQueue> Subscribe(const std::string& id, AlarmQueue::Notify notify = {});
  void Unsubscribe(const std::string& id);
  std::size_t SubscriberCount() const { return subs_.Count(); }

 private:
  // mu_ guards list_ (newest first, at most kRingCapacity) and counter_.
  mutable std::mutex mu_;
  std::deque<AlarmEvent> list_;
  int64_t counter_ = 0;  // the last ID assigned

  SubscriberSet<AlarmEventPtr> subs_;
};

}  // namespace telvaro::event

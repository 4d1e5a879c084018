// The alarm bus: numbers every alarm raised by the simulation, keeps the
// newest ones in memory for the alarm endpoints (200, or the capacity set),
// with their acknowledgement, and fans each new alarm out to subscribers (the
// WebSocket push hub).
//
// An alarm is of class "alarm" (a fault an operator attends to) or "event"
// (normal operation worth a line in the list: an inverter going to work at
// sunrise or to standby at sunset, a recovery). The producer decides; only
// unacknowledged alarms of class "alarm" count as devices in alarm.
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
#include <optional>
#include <string>
#include <vector>

#include "event/queue.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace telvaro::event {

inline constexpr const char* kAlarmClass = "alarm";
inline constexpr const char* kEventClass = "event";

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
  std::string Class = kAlarmClass;         // kAlarmClass or kEventClass
  bool Acked = false;                      // acknowledged by an operator
  util::Time AckedAt = util::kZeroTime;    // wall-clock time of that
};

// Which held alarms a query, an acknowledgement or a removal concerns. Empty
// members match everything.
struct AlarmFilter {
  std::vector<std::string> Severities;  // any of these
  std::string DeviceID;
  std::string Type;
  std::string Class;
  std::optional<bool> Acked;
  util::Time From = util::kZeroTime;  // simulated time, inclusive; zero: open
  util::Time To = util::kZeroTime;
  bool Matches(const AlarmEvent& a) const;
};

// A page of the held alarms that match, newest first, and how many match.
struct AlarmPage {
  std::vector<AlarmEvent> Items;
  int64_t Total = 0;
};

// What the console's bell shows: unacknowledged alarms of class "alarm" by
// severity, and their sum.
struct AlarmTally {
  int64_t Critical = 0, Warning = 0, Info = 0;
  int64_t Unacked = 0;
};

// The JSON object of an alarm, keys in record order: id, device_id,
// device_name, device_type, type, severity, field, cur_value, prev_value,
// message, timestamp (RFC 3339), class, acked, acked_at (RFC 3339, the zero
// time when not acknowledged). Non-finite values are kept as they are, so
// util::Encode reports them as an encoding error.
util::Json ToJson(const AlarmEvent& a);
util::Json ToJson(const AlarmTally& t);

using AlarmEventPtr = std::shared_ptr<const AlarmEvent>;
using AlarmQueue = Queue<AlarmEventPtr>;

class AlarmBus {
 public:
  // Alarms held by a new bus, and at least; the application holds more
  // (SetCapacity).
  static constexpr std::size_t kRingCapacity = 200;
  static constexpr std::size_t kQueueCapacity = 64;  // per subscriber

  AlarmBus();
  AlarmBus(const AlarmBus&) = delete;
  AlarmBus& operator=(const AlarmBus&) = delete;

  // Numbers the alarm (the caller's ID is overwritten), stores it at the
  // front of the list (the oldest falls off past the capacity) and delivers
  // it to every subscriber. Returns the assigned ID.
  int64_t Push(AlarmEvent a);
  // How many alarms are held at most (at least kRingCapacity); the oldest
  // beyond a smaller one go at once.
  void SetCapacity(std::size_t n);
  std::size_t Capacity() const;
  // A copy of the newest `n` alarms, newest first; all of them when `n` is not
  // positive or not smaller than the number held. Empty when none are held.
  std::vector<AlarmEvent> Recent(int64_t n) const;
  // Removes the first held alarm with this ID, keeping the others' order.
  // Returns whether one was removed.
  bool Remove(int64_t id);
  // How many alarms are held.
  std::size_t Count() const;
  // How many distinct devices have an unacknowledged alarm of class "alarm".
  std::size_t DeviceCount() const;
  // Empties the list. IDs keep growing: the counter is never reset.
  void Clear();

  // The matching alarms from `offset` on, at most `limit` (all when not
  // positive), newest first.
  AlarmPage Query(const AlarmFilter& f, int64_t offset, int64_t limit) const;
  AlarmTally Tally() const;
  // Acknowledges the held alarms with these IDs (or every matching one) at
  // wall-clock time `at`; returns how many were not acknowledged before.
  int64_t Ack(const std::vector<int64_t>& ids, util::Time at);
  int64_t AckMatching(const AlarmFilter& f, util::Time at);
  // Removes every matching alarm; returns how many.
  int64_t RemoveMatching(const AlarmFilter& f);

  // As EventBus::Subscribe / Unsubscribe, with queues of kQueueCapacity.
  std::shared_ptr<AlarmQueue> Subscribe(const std::string& id, AlarmQueue::Notify notify = {});
  void Unsubscribe(const std::string& id);
  std::size_t SubscriberCount() const { return subs_.Count(); }

 private:
  // mu_ guards list_ (newest first, at most capacity_), capacity_ and
  // counter_.
  mutable std::mutex mu_;
  std::deque<AlarmEvent> list_;
  std::size_t capacity_ = kRingCapacity;
  int64_t counter_ = 0;  // the last ID assigned

  SubscriberSet<AlarmEventPtr> subs_;
};

}  // namespace telvaro::event

// The change-event bus: one `ChangeEvent` per device tick that changed at
// least one live value, fanned out from the live value cache (the only
// publisher) to its subscribers (the WebSocket push hub).
//
// One bus per process, owned by the application host; it must outlive the
// cache that publishes on it and every subscriber's use of its queue.
// Thread-safe. `Publish` never blocks and never fails: a subscriber that does
// not keep up loses its oldest undelivered events (see queue.h for the
// consumer's threading contract).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/event/queue.h"
#include "util/field_values.h"
#include "util/timeutil.h"

namespace telvaro::event {

// Field key -> value of one device tick.
using ValueMap = util::FieldValues;

// One changed field of a tick. The texts are views into what the event
// keeps alive (the keys of AllValues, the device's field names held by
// NamesOwner, or static texts): valid as long as the event is, and copied
// only by a consumer that keeps them longer.
struct ChangedField {
  std::string_view Field;     // field key
  std::string_view Name;      // point display name (the key when the model has no point)
  std::string_view Category;  // "measure", "signal", "control" ("measure" without a point)
  double Value = 0;           // new value
  double Prev = 0;            // the value it replaced (0 on the field's first write)
};

// One device's changes in one tick. Published once and shared, read-only, by
// every subscriber: nothing in it is written after publication.
struct ChangeEvent {
  std::string DeviceID;
  std::string DeviceName;  // empty when the device has no metadata in the cache
  std::string DeviceType;
  std::string Scenario;
  util::Time Timestamp = util::kZeroTime;  // simulated time of the cache write
  // Every value the tick produced, changed or not: the tick's own map.
  std::shared_ptr<const ValueMap> AllValues;
  // One entry per changed field, in no particular order; never empty.
  std::vector<ChangedField> ChangedFields;
  // Keeps alive the texts the ChangedFields' names and categories point to.
  std::shared_ptr<const void> NamesOwner;
};

using ChangeEventPtr = std::shared_ptr<const ChangeEvent>;
using ChangeQueue = Queue<ChangeEventPtr>;

class EventBus {
 public:
  // The subscriber queue capacity the application host uses.
  static constexpr std::size_t kDefaultQueueCapacity = 1024;

  // `bufSize` is the capacity of every subscriber queue (at least 1).
  explicit EventBus(std::size_t bufSize = kDefaultQueueCapacity);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // A new queue under `id`; a queue already subscribed under `id` is closed
  // and replaced. `notify` follows the contract in queue.h (may be empty).
  std::shared_ptr<ChangeQueue> Subscribe(const std::string& id, ChangeQueue::Notify notify = {});
  // Closes and removes `id`'s queue; an unknown id is ignored.
  void Unsubscribe(const std::string& id);
  // Offers the event to every subscriber (drop-oldest when full). A null
  // event is ignored.
  void Publish(ChangeEventPtr ev);
  // Closes every subscriber queue and forgets them. Later publications reach
  // only queues subscribed after the close.
  void Close();

  std::size_t SubscriberCount() const { return subs_.Count(); }

 private:
  SubscriberSet<ChangeEventPtr> subs_;
};

}  // namespace telvaro::event

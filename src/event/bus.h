// The change-event bus: one `ChangeEvent` per device tick that changed at
// least one live value, fanned out from the live value cache (the only
// publisher) to its subscribers (the WebSocket push hub).
//
// One bus per process, owned by the application host; it must outlive the
// cache that publishes on it and every subscriber's use of its queue.
// Thread-safe. `Publish` never blocks and never fails: a subscriber that does
// not keep up loses its oldest undelivered events (see queue.h for the
// consumer's threading contract).
//
// Device filters: a subscriber takes every device's events until it names
// the devices it wants (SetFilter). The publisher asks `Wants` before it
// builds an event, so a fleet whose devices nobody watches makes none; it
// asks again only when `InterestVersion` has moved since.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "event/queue.h"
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

// The devices a subscriber takes events of, by ID.
using DeviceFilter = std::unordered_set<std::string>;
using DeviceFilterPtr = std::shared_ptr<const DeviceFilter>;

class EventBus {
 public:
  // The subscriber queue capacity the application host uses.
  static constexpr std::size_t kDefaultQueueCapacity = 1024;

  // `bufSize` is the capacity of every subscriber queue (at least 1).
  explicit EventBus(std::size_t bufSize = kDefaultQueueCapacity);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // A new queue under `id`, taking every device; a queue already subscribed
  // under `id` is closed and replaced. `notify` follows the contract in
  // queue.h (may be empty).
  std::shared_ptr<ChangeQueue> Subscribe(const std::string& id, ChangeQueue::Notify notify = {});
  // Closes and removes `id`'s queue; an unknown id is ignored.
  void Unsubscribe(const std::string& id);
  // From now on `id`'s queue takes only the events of the devices in
  // `devices` (none for an empty set); null: every device again. Ignored
  // when `id` is not subscribed.
  void SetFilter(const std::string& id, DeviceFilterPtr devices);
  // Offers the event to every subscriber that takes its device (drop-oldest
  // when full). A null event is ignored.
  void Publish(ChangeEventPtr ev);
  // Closes every subscriber queue and forgets them. Later publications reach
  // only queues subscribed after the close.
  void Close();

  // Whether some subscriber takes the events of `device`.
  bool Wants(const std::string& device) const;
  // Moves on every change of the subscribers or their filters: an answer of
  // Wants stays good while this has not moved.
  std::uint64_t InterestVersion() const { return version_.load(std::memory_order_acquire); }

  std::size_t SubscriberCount() const { return subs_.Count(); }

 private:
  SubscriberSet<ChangeEventPtr> subs_;
  using FilterTable = std::unordered_map<std::string, DeviceFilterPtr>;
  // Replaces the filter table with a copy edited by `edit`, under mu_.
  template <class Edit>
  void editFilters(const Edit& edit);

  // mu_ guards filters_. Never held while a queue is signalled.
  mutable std::shared_mutex mu_;
  // The subscribers with a filter; the others take everything. Replaced,
  // never changed, so a publication reads it without the lock.
  std::shared_ptr<const FilterTable> filters_ = std::make_shared<const FilterTable>();
  std::atomic<std::uint64_t> version_{1};
};

}  // namespace telvaro::event

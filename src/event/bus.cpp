#include "event/bus.h"

#include <mutex>
#include <utility>

namespace telvaro::event {

EventBus::EventBus(std::size_t bufSize) : subs_(bufSize) {}

template <class Edit>
void EventBus::editFilters(const Edit& edit) {
  std::unique_lock lk(mu_);
  auto next = std::make_shared<FilterTable>(*filters_);
  if (!edit(*next)) return;
  filters_ = std::move(next);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

// The queue operations signal with no lock held; the filter table follows
// them. Between the two a publication may reach a queue with too wide a
// filter, never one that misses what it asked for.
std::shared_ptr<ChangeQueue> EventBus::Subscribe(const std::string& id, ChangeQueue::Notify notify) {
  auto q = subs_.Subscribe(id, std::move(notify));
  editFilters([&](FilterTable& t) {
    t.erase(id);
    return true;  // a new subscriber: Wants may now answer yes
  });
  return q;
}

void EventBus::Unsubscribe(const std::string& id) {
  subs_.Unsubscribe(id);
  editFilters([&](FilterTable& t) {
    t.erase(id);
    return true;
  });
}

void EventBus::SetFilter(const std::string& id, DeviceFilterPtr devices) {
  editFilters([&](FilterTable& t) {
    if (!subs_.Has(id)) return false;
    if (devices)
      t[id] = std::move(devices);
    else
      t.erase(id);
    return true;
  });
}

void EventBus::Publish(ChangeEventPtr ev) {
  if (!ev) return;
  std::shared_ptr<const FilterTable> filters;
  {
    std::shared_lock lk(mu_);
    filters = filters_;
  }
  if (filters->empty()) return subs_.Deliver(ev);
  subs_.DeliverIf(ev, [&](const std::string& id) {
    auto f = filters->find(id);
    return f == filters->end() || f->second->count(ev->DeviceID) > 0;
  });
}

void EventBus::Close() {
  subs_.CloseAll();
  editFilters([](FilterTable& t) {
    t.clear();
    return true;
  });
}

bool EventBus::Wants(const std::string& device) const {
  std::shared_lock lk(mu_);
  std::size_t filtered = 0;
  for (const auto& [id, f] : *filters_) {
    if (!subs_.Has(id)) continue;  // just unsubscribed
    ++filtered;
    if (f->count(device) > 0) return true;
  }
  // A subscriber without a filter takes every device.
  return subs_.Count() > filtered;
}

}  // namespace telvaro::event

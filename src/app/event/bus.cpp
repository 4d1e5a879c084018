/*
 * Passes each call on to the subscriber set subs_; the bus itself only adds the null check that
 * keeps empty events out of the queues.
 */
#include "app/event/bus.h"

#include <utility>

namespace telvaro::event {

EventBus::EventBus(std::size_t bufSize) : subs_(bufSize) {}

std::shared_ptr<ChangeQueue> EventBus::Subscribe(const std::string& id, ChangeQueue::Notify notify) {
  return subs_.Subscribe(id, std::move(notify));
}

void EventBus::Unsubscribe(const std::string& id) { subs_.Unsubscribe(id); }

void EventBus::Publish(ChangeEventPtr ev) {
  if (!ev) return;
  subs_.Deliver(ev);
}

void EventBus::Close() { subs_.CloseAll(); }

}  // namespace telvaro::event

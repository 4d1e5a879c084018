#include "event/alarm.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace telvaro::event {

util::Json ToJson(const AlarmEvent& a) {
  util::Json j = util::Json::object();
  j["id"] = a.ID;
  j["device_id"] = a.DeviceID;
  j["device_name"] = a.DeviceName;
  j["device_type"] = a.DeviceType;
  j["type"] = a.Type;
  j["severity"] = a.Severity;
  j["field"] = a.Field;
  j["cur_value"] = a.CurValue;
  j["prev_value"] = a.PrevValue;
  j["message"] = a.Message;
  j["timestamp"] = util::FormatRFC3339(a.Timestamp);
  return j;
}

AlarmBus::AlarmBus() : subs_(kQueueCapacity) {}

int64_t AlarmBus::Push(AlarmEvent a) {
  AlarmEventPtr shared;
  {
    std::lock_guard lk(mu_);
    a.ID = ++counter_;
    list_.push_front(a);
    if (list_.size() > kRingCapacity) list_.pop_back();
    shared = std::make_shared<const AlarmEvent>(std::move(a));
  }
  subs_.Deliver(shared);
  return shared->ID;
}

std::vector<AlarmEvent> AlarmBus::Recent(int64_t n) const {
  std::lock_guard lk(mu_);
  std::size_t count = list_.size();
  if (n > 0 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  return std::vector<AlarmEvent>(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::size_t AlarmBus::Count() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

std::size_t AlarmBus::DeviceCount() const {
  std::lock_guard lk(mu_);
  std::unordered_set<std::string_view> devices;
  for (const auto& a : list_) devices.insert(a.DeviceID);
  return devices.size();
}

bool AlarmBus::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(list_.begin(), list_.end(), [id](const AlarmEvent& a) { return a.ID == id; });
  if (it == list_.end()) return false;
  list_.erase(it);
  return true;
}

void AlarmBus::Clear() {
  std::lock_guard lk(mu_);
  list_.clear();
}

std::shared_ptr<AlarmQueue> AlarmBus::Subscribe(const std::string& id, AlarmQueue::Notify notify) {
  return subs_.Subscribe(id, std::move(notify));
}

void AlarmBus::Unsubscribe(const std::string& id) { subs_.Unsubscribe(id); }

}  // namespace telvaro::event

/*
 * Keeps a bounded, newest-first list of alarms under one mutex and passes each new alarm on to
 * subscribers. Push makes two records of an alarm: one in the list, which later acknowledgements
 * change, and a shared read-only one for the subscriber queues. Queries, bulk acknowledgements and
 * bulk removals choose their alarms through AlarmFilter::Matches and reach only what the capacity
 * has kept.
 */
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
  j["class"] = a.Class;
  j["acked"] = a.Acked;
  j["acked_at"] = util::FormatRFC3339(a.AckedAt);
  return j;
}

util::Json ToJson(const AlarmTally& t) {
  util::Json j = util::Json::object();
  j["critical"] = t.Critical;
  j["warning"] = t.Warning;
  j["info"] = t.Info;
  j["unacked"] = t.Unacked;
  return j;
}

bool AlarmFilter::Matches(const AlarmEvent& a) const {
  if (!Severities.empty() && std::find(Severities.begin(), Severities.end(), a.Severity) == Severities.end())
    return false;
  if (!DeviceID.empty() && a.DeviceID != DeviceID) return false;
  if (!Type.empty() && a.Type != Type) return false;
  if (!Class.empty() && a.Class != Class) return false;
  // An unset Acked accepts both states, while one set to false accepts only unacknowledged alarms.
  if (Acked && a.Acked != *Acked) return false;
  if (!util::IsZero(From) && a.Timestamp < From) return false;
  if (!util::IsZero(To) && a.Timestamp > To) return false;
  return true;
}

AlarmBus::AlarmBus() : subs_(kQueueCapacity) {}

int64_t AlarmBus::Push(AlarmEvent a) {
  AlarmEventPtr shared;
  {
    std::lock_guard lk(mu_);
    // Numbering and inserting under one lock keeps the list in descending ID order when several
    // threads push.
    a.ID = ++counter_;
    list_.push_front(a);
    // One pop is enough, because each push adds one alarm and SetCapacity trims the list itself.
    if (list_.size() > capacity_) list_.pop_back();
    // The list already has its copy, so the original can be moved. Subscribers therefore never see
    // a later acknowledgement.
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
  // The views point into the held alarms, so they are valid only while the lock keeps the list
  // unchanged.
  std::unordered_set<std::string_view> devices;
  for (const auto& a : list_)
    if (!a.Acked && a.Class == kAlarmClass) devices.insert(a.DeviceID);
  return devices.size();
}

void AlarmBus::SetCapacity(std::size_t n) {
  std::lock_guard lk(mu_);
  // A request below the minimum is raised to it: 50 gives 200.
  capacity_ = std::max(n, kRingCapacity);
  while (list_.size() > capacity_) list_.pop_back();
}

std::size_t AlarmBus::Capacity() const {
  std::lock_guard lk(mu_);
  return capacity_;
}

AlarmPage AlarmBus::Query(const AlarmFilter& f, int64_t offset, int64_t limit) const {
  AlarmPage page;
  std::lock_guard lk(mu_);
  for (const auto& a : list_) {
    if (!f.Matches(a)) continue;
    // Counts every match, on the page or not, so the scan must run to the end of the list even
    // once the page is full.
    const int64_t at = page.Total++;
    // With offset 20 and limit 10, the matches at positions 20 to 29 are kept.
    if (at < offset || (limit > 0 && at >= offset + limit)) continue;
    page.Items.push_back(a);
  }
  return page;
}

AlarmTally AlarmBus::Tally() const {
  AlarmTally t;
  std::lock_guard lk(mu_);
  for (const auto& a : list_) {
    if (a.Acked || a.Class != kAlarmClass) continue;
    ++t.Unacked;
    // Any severity other than critical or warning falls to Info, so the three counts always add up
    // to Unacked.
    if (a.Severity == "critical") ++t.Critical;
    else if (a.Severity == "warning") ++t.Warning;
    else ++t.Info;
  }
  return t;
}

int64_t AlarmBus::Ack(const std::vector<int64_t>& ids, util::Time at) {
  // Built before the lock is taken to keep the locked part short; repeated IDs collapse into one.
  const std::unordered_set<int64_t> want(ids.begin(), ids.end());
  int64_t n = 0;
  std::lock_guard lk(mu_);
  for (auto& a : list_) {
    // Skipping acknowledged alarms preserves their first AckedAt and leaves them out of the count.
    if (a.Acked || !want.contains(a.ID)) continue;
    a.Acked = true;
    a.AckedAt = at;
    ++n;
  }
  return n;
}

int64_t AlarmBus::AckMatching(const AlarmFilter& f, util::Time at) {
  int64_t n = 0;
  std::lock_guard lk(mu_);
  for (auto& a : list_) {
    // A filter that asks for acknowledged alarms thus changes nothing and returns 0.
    if (a.Acked || !f.Matches(a)) continue;
    a.Acked = true;
    a.AckedAt = at;
    ++n;
  }
  return n;
}

int64_t AlarmBus::RemoveMatching(const AlarmFilter& f) {
  std::lock_guard lk(mu_);
  const auto before = list_.size();
  // A default filter matches everything, so it empties the list.
  std::erase_if(list_, [&](const AlarmEvent& a) { return f.Matches(a); });
  return static_cast<int64_t>(before - list_.size());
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
  // Only the list is emptied; alarms already delivered live on in their shared records.
  list_.clear();
}

std::shared_ptr<AlarmQueue> AlarmBus::Subscribe(const std::string& id, AlarmQueue::Notify notify) {
  return subs_.Subscribe(id, std::move(notify));
}

void AlarmBus::Unsubscribe(const std::string& id) { subs_.Unsubscribe(id); }

}  // namespace telvaro::event

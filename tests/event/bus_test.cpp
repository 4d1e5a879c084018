/*
 * Exercises the two in-memory buses: one hands device change events to named subscribers, the
 * other numbers alarms, keeps a bounded history and passes them on as well. A publisher pushes
 * into one bounded queue per subscriber, and a full queue drops its oldest entry. Consumers empty
 * their queue when they choose, or when a callback signals that something arrived. Subscribing
 * again under a name, unsubscribing and closing the bus all close a queue but leave its contents
 * readable. The last test treats the alarm history as a small store that can be filtered, paged,
 * acknowledged and pruned.
 */
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event/alarm.h"
#include "event/bus.h"
#include "util/json.h"

namespace telvaro::event {
namespace {

// The number goes into the device id, so the tests can read order and losses straight from the
// drained ids.
ChangeEventPtr MakeEvent(int n) {
  auto ev = std::make_shared<ChangeEvent>();
  ev->DeviceID = "dev-" + std::to_string(n);
  ev->ChangedFields.push_back(ChangedField{"p", "p", "measure", double(n), 0});
  return ev;
}

std::vector<std::string> DrainIds(ChangeQueue& q) {
  std::vector<ChangeEventPtr> items;
  q.Drain(items);
  std::vector<std::string> ids;
  for (auto& e : items) ids.push_back(e->DeviceID);
  return ids;
}

std::vector<int64_t> AlarmIds(const std::vector<AlarmEvent>& list) {
  std::vector<int64_t> ids;
  for (auto& a : list) ids.push_back(a.ID);
  return ids;
}

// Nobody reads during the 1030 publishes, so the six oldest, dev-0 to dev-5, fall out and dev-6
// comes first. The publisher neither blocks nor fails.
TEST(EventBus, SlowSubscriberKeepsNewest1024) {
  EventBus bus(EventBus::kDefaultQueueCapacity);
  auto q = bus.Subscribe("ws-hub");
  for (int i = 0; i < 1030; ++i) bus.Publish(MakeEvent(i));
  auto ids = DrainIds(*q);
  ASSERT_EQ(ids.size(), 1024u);
  EXPECT_EQ(ids.front(), "dev-6");
  EXPECT_EQ(ids.back(), "dev-1029");
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "dev-" + std::to_string(i + 6));
  EXPECT_EQ(q->Size(), 0u);
}

// Comparing addresses, not contents, shows that publishing shares one object and makes no copy per
// subscriber.
TEST(EventBus, OneEventSharedByAllSubscribers) {
  EventBus bus(4);
  auto a = bus.Subscribe("a");
  auto b = bus.Subscribe("b");
  auto ev = MakeEvent(1);
  bus.Publish(ev);
  auto ea = a->TryPop();
  auto eb = b->TryPop();
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->get(), ev.get());
  EXPECT_EQ(eb->get(), ev.get());
  EXPECT_FALSE(a->TryPop().has_value());
}

// A name has one live queue. Subscribing again closes the old one, and its unread event is not
// carried over to the new one. Closed means no more arrivals; Done means closed and read to the
// end, which is when a consumer may give up.
TEST(EventBus, ResubscribeClosesOldQueue) {
  EventBus bus(8);
  auto first = bus.Subscribe("ws-hub");
  bus.Publish(MakeEvent(1));
  auto second = bus.Subscribe("ws-hub");
  EXPECT_TRUE(first->Closed());
  EXPECT_FALSE(first->Done());  // what it held can still be read
  EXPECT_EQ(DrainIds(*first), std::vector<std::string>{"dev-1"});
  EXPECT_TRUE(first->Done());
  EXPECT_EQ(second->Size(), 0u);
  EXPECT_FALSE(second->Closed());

  bus.Publish(MakeEvent(2));
  EXPECT_EQ(DrainIds(*second), std::vector<std::string>{"dev-2"});
  EXPECT_TRUE(DrainIds(*first).empty());
  EXPECT_EQ(bus.SubscriberCount(), 1u);
}

TEST(EventBus, UnsubscribeAndClose) {
  EventBus bus(8);
  auto a = bus.Subscribe("a");
  auto b = bus.Subscribe("b");
  bus.Unsubscribe("nobody");  // ignored
  bus.Unsubscribe("a");
  // Nothing was queued for this subscriber, so its queue is done as soon as it is closed.
  EXPECT_TRUE(a->Done());
  bus.Publish(MakeEvent(1));
  EXPECT_EQ(a->Size(), 0u);
  EXPECT_EQ(b->Size(), 1u);

  bus.Close();
  EXPECT_TRUE(b->Closed());
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  bus.Publish(MakeEvent(2));  // reaches nobody
  EXPECT_EQ(DrainIds(*b), std::vector<std::string>{"dev-1"});
  EXPECT_TRUE(b->Done());

  auto c = bus.Subscribe("c");  // the bus works again after Close
  bus.Publish(MakeEvent(3));
  EXPECT_EQ(DrainIds(*c), std::vector<std::string>{"dev-3"});
  EXPECT_TRUE(DrainIds(*b).empty());
}

TEST(EventBus, NotifyOncePerBatchAndOutsideLocks) {
  EventBus bus(16);
  int calls = 0;
  // The callback re-enters the bus (write lock) and reads the queue (its
  // mutex): both would deadlock if the callback ran under either lock.
  std::shared_ptr<ChangeQueue> q;
  q = bus.Subscribe("hub", [&] {
    ++calls;
    bus.Unsubscribe("nobody");
    (void)q->Size();
  });
  bus.Publish(MakeEvent(1));
  bus.Publish(MakeEvent(2));
  bus.Publish(MakeEvent(3));
  EXPECT_EQ(calls, 1);  // signalled until the consumer finds the queue empty

  std::vector<ChangeEventPtr> out;
  // Two of the three events are taken. The fourth then joins the one left over, so the next drain
  // returns 2.
  EXPECT_EQ(q->Drain(out, 2), 2u);  // not empty yet: still signalled
  bus.Publish(MakeEvent(4));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(q->Drain(out), 2u);  // now empty: the next arrival notifies
  bus.Publish(MakeEvent(5));
  EXPECT_EQ(calls, 2);

  // Emptying the queue re-arms the signal; without that, the close below would not raise the count
  // to 3.
  EXPECT_TRUE(q->TryPop().has_value());
  EXPECT_FALSE(q->TryPop().has_value());
  bus.Close();  // the close is an arrival too
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(q->Done());
}

// A filter narrows what one subscriber takes; Wants answers for all of them
// together, and every change that can alter its answer moves the version.
TEST(EventBus, FiltersChooseDevicesAndWantsFollowsThem) {
  EventBus bus(16);
  EXPECT_FALSE(bus.Wants("dev-1"));  // nobody listens
  auto v = bus.InterestVersion();
  // Each call compares with the version seen by the previous call and then remembers the new one,
  // so it reports one step at a time. Leaving out a call would blur two changes into one.
  auto moved = [&] {
    const auto now = bus.InterestVersion();
    const bool m = now != v;
    v = now;
    return m;
  };
  auto a = bus.Subscribe("a");
  EXPECT_TRUE(moved());
  EXPECT_TRUE(bus.Wants("dev-1"));  // no filter: every device

  bus.SetFilter("a", std::make_shared<const DeviceFilter>(DeviceFilter{"dev-2"}));
  EXPECT_TRUE(moved());
  EXPECT_FALSE(bus.Wants("dev-1"));
  EXPECT_TRUE(bus.Wants("dev-2"));
  auto b = bus.Subscribe("b", [&] { bus.SetFilter("b", nullptr); });  // re-enters from the signal
  EXPECT_TRUE(moved());
  EXPECT_TRUE(bus.Wants("dev-1"));
  // A null filter and an empty one are opposites: null takes every device, empty takes none. With
  // b taking nothing, a's interest in dev-2 is all that remains.
  bus.SetFilter("b", std::make_shared<const DeviceFilter>());  // an empty list: nothing
  EXPECT_TRUE(moved());
  EXPECT_FALSE(bus.Wants("dev-1"));

  // All three events are published, but filtering happens before queueing: a receives just dev-2,
  // and b's queue stays empty.
  for (int i = 1; i <= 3; ++i) bus.Publish(MakeEvent(i));
  EXPECT_EQ(DrainIds(*a), std::vector<std::string>{"dev-2"});
  EXPECT_TRUE(DrainIds(*b).empty());

  bus.SetFilter("nobody", nullptr);  // not subscribed: ignored
  // An ignored call must leave the version alone, or publishers that cache the answer of Wants
  // would ask again for nothing.
  EXPECT_FALSE(moved());
  bus.SetFilter("a", nullptr);  // every device again
  EXPECT_TRUE(moved());
  EXPECT_TRUE(bus.Wants("dev-1"));
  bus.Unsubscribe("a");
  EXPECT_TRUE(moved());
  // b is still subscribed here, but its empty filter wants nothing, so a subscriber alone does not
  // make Wants true.
  EXPECT_FALSE(bus.Wants("dev-2"));
  auto a2 = bus.Subscribe("a");  // a new subscription starts without a filter
  EXPECT_TRUE(moved());
  bus.Publish(MakeEvent(4));
  EXPECT_EQ(DrainIds(*a2), std::vector<std::string>{"dev-4"});
  bus.Close();
  EXPECT_TRUE(moved());
  EXPECT_FALSE(bus.Wants("dev-4"));
}

// A capacity of zero is raised to one. The second event pushes out the first, so the newest
// survives.
TEST(EventBus, ZeroCapacityHoldsOne) {
  EventBus bus(0);
  auto q = bus.Subscribe("x");
  bus.Publish(MakeEvent(1));
  bus.Publish(MakeEvent(2));
  EXPECT_EQ(DrainIds(*q), std::vector<std::string>{"dev-2"});
}

AlarmEvent Alarm(const std::string& type) {
  AlarmEvent a;
  a.ID = 999;  // overwritten by the bus
  a.DeviceID = "d1";
  a.Type = type;
  return a;
}

// With 201 alarms pushed, number 1 is dropped and 201 down to 2 remain. Zero or a negative count
// asks for everything held, and a count above the size is cut to it.
TEST(AlarmBus, RingKeeps200NewestFirst) {
  AlarmBus bus;
  EXPECT_TRUE(bus.Recent(0).empty());
  for (int i = 1; i <= 201; ++i) EXPECT_EQ(bus.Push(Alarm("status_flip")), i);
  auto all = bus.Recent(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().ID, 201);
  EXPECT_EQ(all.back().ID, 2);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ID, 201 - int64_t(i));
  EXPECT_EQ(AlarmIds(bus.Recent(3)), (std::vector<int64_t>{201, 200, 199}));
  EXPECT_EQ(bus.Recent(-1).size(), 200u);
  EXPECT_EQ(bus.Recent(200).size(), 200u);
  EXPECT_EQ(bus.Recent(500).size(), 200u);
}

TEST(AlarmBus, RecentRemoveClear) {
  AlarmBus bus;
  for (int i = 0; i < 3; ++i) bus.Push(Alarm("a"));
  EXPECT_EQ(AlarmIds(bus.Recent(5)), (std::vector<int64_t>{3, 2, 1}));

  // Removal goes by alarm id, not by position, and leaves a gap in the numbering. An id that is
  // not held, or was already removed, returns false and changes nothing.
  EXPECT_TRUE(bus.Remove(2));
  EXPECT_EQ(AlarmIds(bus.Recent(0)), (std::vector<int64_t>{3, 1}));
  EXPECT_FALSE(bus.Remove(2));
  EXPECT_FALSE(bus.Remove(42));
  EXPECT_EQ(AlarmIds(bus.Recent(0)), (std::vector<int64_t>{3, 1}));

  bus.Clear();
  EXPECT_TRUE(bus.Recent(0).empty());
  EXPECT_EQ(bus.Push(Alarm("a")), 4);  // numbering continues after a clear
  EXPECT_EQ(AlarmIds(bus.Recent(0)), (std::vector<int64_t>{4}));
}

TEST(AlarmBus, SubscriberKeepsNewest64AndSeesNumberedAlarms) {
  AlarmBus bus;
  auto q = bus.Subscribe("ws-hub");
  for (int i = 0; i < 70; ++i) bus.Push(Alarm("a"));
  std::vector<AlarmEventPtr> got;
  q->Drain(got);
  ASSERT_EQ(got.size(), 64u);
  // A subscriber's queue is smaller than the history: of 70 alarms it keeps the last 64, so the
  // first one read is number 7.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->ID, int64_t(i) + 7);

  auto again = bus.Subscribe("ws-hub");
  EXPECT_TRUE(q->Done());
  bus.Unsubscribe("ws-hub");
  EXPECT_TRUE(again->Done());
  EXPECT_EQ(bus.Push(Alarm("a")), 71);  // no subscriber: still numbered and held
  EXPECT_EQ(bus.Recent(1).front().ID, 71);
}

TEST(AlarmBus, JsonForm) {
  const char* tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards tz is only tested for
  // null. The zone is process-wide, so it is put back at the end for the tests that follow.
  std::string saved = tz ? tz : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // Makes the C library read the changed TZ; the expected text depends on the +08:00 offset.
  tzset();

  AlarmEvent a;
  a.ID = 7;
  a.DeviceID = "u1";
  a.DeviceName = "逆变器1";
  a.DeviceType = "inverter";
  a.Type = "power_overlimit";
  a.Severity = "warning";
  a.Field = "active_power";
  a.CurValue = 52600;
  a.PrevValue = 50000.5;
  a.Message = "功率越限：52600W(超限功率指令50000W)";
  a.Timestamp = util::FromLocal(2024, 5, 1, 9, 5, 3, 120'000'000);
  auto text = util::Encode(ToJson(a));
  ASSERT_TRUE(text.ok());
  // The comparison fixes key order and number form as well: 52600 has no decimal point, 120
  // million nanoseconds shrink to .12, and an alarm not yet acknowledged still writes the zero
  // time.
  EXPECT_EQ(*text,
            "{\"id\":7,\"device_id\":\"u1\",\"device_name\":\"逆变器1\",\"device_type\":\"inverter\","
            "\"type\":\"power_overlimit\",\"severity\":\"warning\",\"field\":\"active_power\","
            "\"cur_value\":52600,\"prev_value\":50000.5,"
            "\"message\":\"功率越限：52600W(超限功率指令50000W)\","
            "\"timestamp\":\"2024-05-01T09:05:03.12+08:00\",\"class\":\"alarm\",\"acked\":false,"
            "\"acked_at\":\"0001-01-01T00:00:00Z\"}");

  // JSON has no NaN, so encoding has to return an error and not produce text that a reader would
  // reject.
  a.CurValue = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(util::Encode(ToJson(a)).ok());

  if (tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace telvaro::event

namespace telvaro::event {
namespace {

// The alarm page's view of the bus: filters, pages, the bell's tally,
// acknowledgement and removal by filter, and a capacity beyond 200.
TEST(AlarmBus, QueryTallyAckAndRemoveByFilter) {
  AlarmBus bus;
  // Raised before the pushes, since the default ring of 200 would already have dropped the oldest
  // of the 303 entries.
  bus.SetCapacity(1000);
  const auto make = [](const char* dev, const char* type, const char* sev, const char* cls, int minute) {
    AlarmEvent a;
    a.DeviceID = dev;
    a.Type = type;
    a.Severity = sev;
    a.Class = cls;
    a.Timestamp = util::FromLocal(2026, 6, 1, 12, minute, 0);
    return a;
  };
  // Minutes wrap after 59, so the 300 events fall five to a minute, and their timestamps do not
  // follow the order of their ids.
  for (int i = 0; i < 300; ++i) bus.Push(make("inv1", "status_flip", "info", kEventClass, i % 60));
  bus.Push(make("inv1", "status_flip", "critical", kAlarmClass, 10));   // 301
  bus.Push(make("inv2", "power_overlimit", "warning", kAlarmClass, 20)); // 302
  bus.Push(make("met1", "comm_interrupt", "critical", kAlarmClass, 30)); // 303
  EXPECT_EQ(bus.Count(), 303u);  // above the old ring of 200
  EXPECT_EQ(bus.DeviceCount(), 3u);  // the events do not count

  AlarmTally t = bus.Tally();
  // The tally leaves out events: the 300 info entries add nothing, and the three alarms give 2
  // critical and 1 warning.
  EXPECT_EQ(t.Critical, 2);
  EXPECT_EQ(t.Warning, 1);
  EXPECT_EQ(t.Info, 0);
  EXPECT_EQ(t.Unacked, 3);

  // A field left unset does not narrow the result, so this filter matches by severity alone.
  AlarmFilter crit;
  crit.Severities = {"critical"};
  AlarmPage p = bus.Query(crit, 0, 10);
  EXPECT_EQ(p.Total, 2);
  EXPECT_EQ(AlarmIds(p.Items), (std::vector<int64_t>{303, 301}));
  AlarmFilter events;
  events.Class = kEventClass;
  events.From = util::FromLocal(2026, 6, 1, 12, 58, 0);
  p = bus.Query(events, 1, 3);  // minutes 58 and 59, five rounds each: 10 of them, the 2nd to 4th
  // Total counts all matches, not the page, so a pager can work out its length: 10 matches, 3
  // returned.
  EXPECT_EQ(p.Total, 10);
  EXPECT_EQ(p.Items.size(), 3u);
  AlarmFilter dev;
  dev.DeviceID = "inv2";
  dev.Type = "power_overlimit";
  // A limit of 0 does not mean an empty page: the match is still returned.
  EXPECT_EQ(AlarmIds(bus.Query(dev, 0, 0).Items), (std::vector<int64_t>{302}));

  const util::Time at = util::WallNow();
  // The result counts alarms newly acknowledged; the unknown id 999 is skipped without an error.
  EXPECT_EQ(bus.Ack({301, 999}, at), 1);
  EXPECT_EQ(bus.Ack({301}, at), 0);  // once is enough
  // Alarm 301 was inv1's one open alarm, and its events do not count, so inv2 and met1 remain.
  EXPECT_EQ(bus.DeviceCount(), 2u);
  AlarmFilter unacked;
  // Setting this to false differs from leaving it unset: it selects the entries still waiting,
  // here 302 and 303.
  unacked.Acked = false;
  unacked.Class = kAlarmClass;
  EXPECT_EQ(bus.Query(unacked, 0, 0).Total, 2);
  EXPECT_EQ(bus.AckMatching(unacked, at), 2);
  EXPECT_EQ(bus.Tally().Unacked, 0);
  EXPECT_EQ(bus.DeviceCount(), 0u);
  EXPECT_EQ(bus.Query(crit, 0, 0).Items.front().AckedAt, at);

  AlarmFilter allEvents;
  allEvents.Class = kEventClass;
  // Removes the 300 events in one call and leaves the three alarms, acknowledged or not.
  EXPECT_EQ(bus.RemoveMatching(allEvents), 300);
  EXPECT_EQ(bus.Count(), 3u);
  bus.SetCapacity(1);  // never below 200
  EXPECT_EQ(bus.Capacity(), AlarmBus::kRingCapacity);
}

}  // namespace
}  // namespace telvaro::event

// The traffic log on its own: recording only while watched, numbering and
// paging, the ring's capacity, and the connection list.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "forwarder/slave/traffic_log.h"

namespace {

using telvaro::forwarder::TrafficLog;
using namespace std::chrono_literals;

TrafficLog::Entry entry(std::uint32_t address) {
  TrafficLog::Entry e;
  e.Peer = "127.0.0.1:5000";
  e.Function = 3;
  e.Address = address;
  e.Quantity = 2;
  return e;
}

TEST(TrafficLog, RecordsOnlyWhileWatchedAndPagesBySequence) {
  TrafficLog log(3);
  EXPECT_FALSE(log.Recording());
  log.Watch(200ms);
  EXPECT_TRUE(log.Recording());
  for (std::uint32_t a = 1; a <= 5; ++a) log.Record(entry(a));
  // The ring keeps the newest three, numbered 3-5.
  auto page = log.Since(0, 10);
  ASSERT_EQ(page.Items.size(), 3u);
  EXPECT_EQ(page.Items[0].Seq, 3u);
  EXPECT_EQ(page.Items[2].Address, 5u);
  EXPECT_EQ(page.Next, 5u);
  page = log.Since(3, 1);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Seq, 4u);
  EXPECT_EQ(page.Next, 4u);
  EXPECT_TRUE(log.Since(5, 10).Items.empty());
  EXPECT_EQ(log.Since(5, 10).Next, 5u);
  EXPECT_EQ(log.Since(99, 10).Items.size(), 3u);  // a number of an earlier run: from the start
  // Shrinking keeps the newest; 0 keeps none but numbers go on.
  log.SetCapacity(2);
  EXPECT_EQ(log.Since(0, 10).Items.front().Seq, 4u);
  log.SetCapacity(0);
  log.Record(entry(6));
  EXPECT_TRUE(log.Since(0, 10).Items.empty());
  EXPECT_EQ(log.Since(0, 10).Next, 6u);
  // The watch runs out.
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(log.Recording());
}

TEST(TrafficLog, OutcomesAndConnections) {
  const struct {
    TrafficLog::Outcome o;
    std::uint8_t code;
    const char* text;
  } cases[] = {
      {TrafficLog::Outcome::kOk, 0, "ok"},
      {TrafficLog::Outcome::kException, 2, "exception:02"},
      {TrafficLog::Outcome::kException, 0x0B, "exception:0B"},
      {TrafficLog::Outcome::kNegative, 0x2F, "negative"},
      {TrafficLog::Outcome::kClosed, 0, "closed"},
      {TrafficLog::Outcome::kNoAnswer, 0, "no_answer"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficLog::OutcomeText(c.o, c.code), c.text);

  TrafficLog log;
  auto a = log.Connected("10.0.0.1:1");
  auto b = log.Connected("10.0.0.2:2");
  a->Requests += 3;
  a->Exceptions += 1;
  b->State = 2;
  auto page = log.Since(0, 10);
  ASSERT_EQ(page.Connections.size(), 2u);
  EXPECT_EQ(page.Connections[0].Peer, "10.0.0.1:1");
  EXPECT_EQ(page.Connections[0].Requests, 3u);
  EXPECT_EQ(page.Connections[0].Exceptions, 1u);
  EXPECT_EQ(page.Connections[1].State, 2);
  log.Disconnected(a.get());
  page = log.Since(0, 10);
  ASSERT_EQ(page.Connections.size(), 1u);
  EXPECT_EQ(page.Connections[0].Peer, "10.0.0.2:2");
}

}  // namespace

// The metrics library: what Expose writes is valid text format 0.0.4 (read by
// the strict parser of text_format_parser.h, which is itself checked against
// broken texts), values and escapes come back as set, and concurrent
// increments are not lost.
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "metrics/slave_traffic.h"
#include "metrics/text_format_parser.h"

namespace telvaro::metrics {
namespace {

namespace prom = telvaro::testing::prom;

// Three tests fill a registry of their own, render it with Expose and look the results up through
// prom::Parse, so a value counts as right only if it survives the trip through the text. Each
// asserts an empty parse error before any lookup, because Parse stops at the first fault and later
// samples would be missing. The last test turns to the parser itself and feeds it hand-written
// texts. No state is shared between the tests.
TEST(Metrics, ExposeIsValidAndCarriesTheValues) {
  Registry reg;
  auto& requests = reg.AddCounter("t_requests_total", "Requests.\nSecond line \\ backslash.", {"route", "status"});
  requests.With({"/api/devices/:id", "200"}).Inc(3);
  // Label values go in raw. This one holds a quote, a backslash and a line feed, the three
  // characters that must be escaped inside a quoted label value.
  requests.With({"say \"hi\"\\\n", "500"}).Inc();
  reg.AddGauge("t_temperature_celsius", "A gauge.").With({}).Set(-12.5);
  auto& h = reg.AddHistogram("t_duration_seconds", "A histogram.", {"op"}, {0.005, 0.1, 1}).With({"read"});
  // Two values fall at or below 0.005, one more below 0.1, one more below 1, and 7.0 lies above
  // the last bound. The cumulative counts are therefore 2, 3, 4 and 5, and the sum is 7.556.
  for (double v : {0.001, 0.005, 0.05, 0.5, 7.0}) h.Observe(v);
  reg.AddGaugeFunc("t_ratio", "Read at scrape.", {"kind"}, [](const Emit& emit) {
    emit({"a"}, 0.25);
    // The parser takes infinity only as "+Inf" or "-Inf"; a printf-style "inf" would be a bad
    // value.
    emit({"b"}, INFINITY);
  });

  const std::string text = reg.Expose();
  const prom::Parsed p = prom::Parse(text);
  // ASSERT rather than EXPECT: after a failed parse, families.at could throw and the dereferenced
  // lookups below could be empty.
  ASSERT_EQ(p.error, "") << text;
  EXPECT_EQ(p.families.at("t_requests_total").type, "counter");
  EXPECT_EQ(p.families.at("t_duration_seconds").type, "histogram");
  EXPECT_EQ(p.Value("t_requests_total", {{"route", "/api/devices/:id"}, {"status", "200"}}), 3);
  // Value matches on a subset of the labels, so status can be left out here; the route alone picks
  // out one series.
  EXPECT_EQ(p.Value("t_requests_total", {{"route", "say \"hi\"\\\n"}}), 1);  // escapes read back
  EXPECT_EQ(p.Value("t_temperature_celsius"), -12.5);
  // Cumulative buckets: the bound itself counts in its bucket (le).
  EXPECT_EQ(p.Value("t_duration_seconds_bucket", {{"op", "read"}, {"le", "0.005"}}), 2);
  EXPECT_EQ(p.Value("t_duration_seconds_bucket", {{"op", "read"}, {"le", "0.1"}}), 3);
  EXPECT_EQ(p.Value("t_duration_seconds_bucket", {{"op", "read"}, {"le", "1"}}), 4);
  EXPECT_EQ(p.Value("t_duration_seconds_bucket", {{"op", "read"}, {"le", "+Inf"}}), 5);
  EXPECT_EQ(p.Value("t_duration_seconds_count", {{"op", "read"}}), 5);
  EXPECT_DOUBLE_EQ(*p.Value("t_duration_seconds_sum", {{"op", "read"}}), 7.556);
  EXPECT_EQ(p.Value("t_ratio", {{"kind", "a"}}), 0.25);
  EXPECT_TRUE(std::isinf(*p.Value("t_ratio", {{"kind", "b"}})));
  // The help text's line feed and backslash are escaped, so the family stays one line.
  EXPECT_NE(text.find("# HELP t_requests_total Requests.\\nSecond line \\\\ backslash.\n"), std::string::npos) << text;
  // Short decimal forms for the bounds.
  EXPECT_NE(text.find("le=\"0.005\""), std::string::npos) << text;
}

TEST(Metrics, ConcurrentIncrementsAreNotLost) {
  Registry reg;
  auto& family = reg.AddCounter("t_total", "Counts.", {"worker"});
  auto& shared = reg.AddCounter("t_shared_total", "Counts.").With({});
  auto& hist = reg.AddHistogram("t_seconds", "Times.", {}, {1}).With({});
  constexpr int kThreads = 4, kEach = 100000;
  std::vector<std::thread> threads;
  // The metrics are registered before any thread starts, so the threads contend on With, Inc and
  // Observe, not on registration. The index t is captured by value because the loop goes on
  // changing it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Counter& mine = family.With({std::to_string(t % 2)});  // two threads per series
      for (int i = 0; i < kEach; ++i) {
        mine.Inc();
        shared.Inc();
        // Odd rounds land in the le="1" bucket, even ones only in +Inf. That makes 200000 of the
        // 400000 observations in the first bucket and a sum of 200000 * 2.5 = 500000. Partial sums
        // are multiples of 0.5, exact in a double, so the order of additions cannot alter the
        // result.
        hist.Observe(i % 2 ? 0.5 : 2.0);
      }
    });
  // Joining first makes every increment complete before Expose reads; destroying a joinable
  // std::thread would also end the program.
  for (auto& th : threads) th.join();
  const prom::Parsed p = prom::Parse(reg.Expose());
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.Value("t_total", {{"worker", "0"}}), 2.0 * kEach);
  EXPECT_EQ(p.Value("t_total", {{"worker", "1"}}), 2.0 * kEach);
  EXPECT_EQ(p.Value("t_shared_total"), 1.0 * kThreads * kEach);
  EXPECT_EQ(p.Value("t_seconds_bucket", {{"le", "1"}}), kThreads * kEach / 2.0);
  EXPECT_EQ(p.Value("t_seconds_count"), 1.0 * kThreads * kEach);
  EXPECT_DOUBLE_EQ(*p.Value("t_seconds_sum"), kThreads * kEach / 2.0 * 2.5);
}

TEST(Metrics, SlaveTrafficLabelsOutcomes) {
  Registry reg;
  SlaveTrafficFamily fam(reg);
  auto a = fam.For("modbus", "fw-1");
  a->Request(3, Outcome::kAnswered);
  a->Request(3, Outcome::kAnswered);
  a->Request(3, Outcome::kException, 2);
  a->Request(16, Outcome::kException, 0x20);  // a code above 15 takes the slow path
  a->Request(0, Outcome::kClosed);
  a->Request(4, Outcome::kDropped);
  a->MasterConnected();
  a->MasterConnected();
  a->MasterDisconnected();
  // A restarted forwarder counts on in the same series.
  fam.For("modbus", "fw-1")->Request(3, Outcome::kAnswered);

  const prom::Parsed p = prom::Parse(reg.Expose());
  ASSERT_EQ(p.error, "");
  const prom::Labels fw = {{"protocol", "modbus"}, {"forwarder", "fw-1"}};
  // Takes its argument by value and adds the two common labels; map insert leaves keys already
  // present alone.
  auto with = [&](prom::Labels more) {
    more.insert(fw.begin(), fw.end());
    return more;
  };
  // Two answers came through the first handle and one through the second For call with the same
  // names, which makes 3 in one series.
  EXPECT_EQ(p.Value("telvaro_forwarder_requests_total", with({{"function", "3"}, {"outcome", "answered"}})), 3);
  EXPECT_EQ(p.Value("telvaro_forwarder_requests_total", with({{"function", "3"}, {"outcome", "exception_02"}})), 1);
  // The exception code appears as two hexadecimal digits: 0x20 gives exception_20, not 32, and 2
  // gives exception_02.
  EXPECT_EQ(p.Value("telvaro_forwarder_requests_total", with({{"function", "16"}, {"outcome", "exception_20"}})), 1);
  EXPECT_EQ(p.Value("telvaro_forwarder_requests_total", with({{"function", "0"}, {"outcome", "closed"}})), 1);
  EXPECT_EQ(p.Value("telvaro_forwarder_requests_total", with({{"function", "4"}, {"outcome", "dropped"}})), 1);
  EXPECT_EQ(p.Value("telvaro_forwarder_masters", fw), 1);
}

// The parser must refuse what a scraper would: each text breaks one rule.
TEST(TextFormatParser, RefusesBrokenTexts) {
  struct Case {
    const char* why;
    const char* text;
  } cases[] = {
      {"no final line feed", "# TYPE a counter\na 1"},
      {"bad metric name", "1a 1\n"},
      {"bad label name", "a{1x=\"v\"} 1\n"},
      {"reserved label name", "a{__x=\"v\"} 1\n"},
      {"unquoted label value", "a{x=v} 1\n"},
      {"bad escape", "a{x=\"\\t\"} 1\n"},
      {"label twice", "a{x=\"1\",x=\"2\"} 1\n"},
      {"bad value", "a 1,5\n"},
      {"missing value", "a\n"},
      {"unknown type", "# TYPE a countr\na 1\n"},
      {"TYPE after samples", "a 1\n# TYPE a counter\n"},
      {"second TYPE", "# TYPE a counter\n# TYPE a counter\na 1\n"},
      {"negative counter", "# TYPE a counter\na -1\n"},
      {"series twice", "a{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"interleaved families", "a 1\nb 1\na{x=\"2\"} 1\n"},
      {"histogram without +Inf", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"decreasing buckets",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf differs from count", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
      {"histogram without sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
  };
  for (const auto& tc : cases) {
    // Only the presence of an error is checked, not its wording. A new case should therefore break
    // a single rule, or it could pass for the wrong reason; the label in why tells which case
    // failed.
    EXPECT_NE(prom::Parse(tc.text).error, "") << tc.why;
  }
  // The counterpart: unusual but valid input, with a trailing comma in the labels, NaN on a gauge,
  // a timestamp and an empty line. Without it, a parser that refused everything would pass.
  EXPECT_EQ(prom::Parse("# a free comment\n# HELP a x\n# TYPE a gauge\na{x=\"1\",} NaN 1700000000000\n\n").error, "");
}

}  // namespace
}  // namespace telvaro::metrics

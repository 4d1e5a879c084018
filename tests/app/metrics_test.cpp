// GET /metrics of the whole program: the text is valid exposition format
// 0.0.4 (strict parser), and the counters and gauges follow real traffic:
// devices started, ticks, HTTP requests by route pattern, SQLite statements,
// Modbus requests by function and outcome, masters and browsers connected,
// the clock's speed.
#include <modbus.h>

#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "forwarder/modbus_master.h"
#include "forwarder_iec104/master.h"
#include "metrics/text_format_parser.h"
#include "ws/ws_client.h"

namespace {

using namespace telvaro::testing;
namespace prom = telvaro::testing::prom;

// Each scrape is itself a request to the server under test, so polling through it raises the HTTP
// counters these tests read. Checks on exact counts therefore use routes other than /metrics.
class MetricsAppTest : public AppTest {
 protected:
  // Fetches, checks and parses the metrics text in one step. The checks are EXPECTs, not ASSERTs,
  // so a bad answer fails the test but still returns whatever was parsed, which also lets it be
  // called inside eventually() predicates.
  prom::Parsed scrape() {
    HttpReply r = raw("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    prom::Parsed p = prom::Parse(r.body);
    EXPECT_EQ(p.error, "") << r.body;
    lastText_ = r.body;
    return p;
  }
  // Raw body of the latest scrape. A failed wait prints it, showing the text of the last poll
  // instead of just "false", and the first test searches it for strings that must not leak into
  // labels.
  std::string lastText_;
};

TEST_F(MetricsAppTest, FamiliesAreValidAndFollowDevicesHttpAndStatements) {
  start();
  // Taken before any device exists, so the families below have to be exposed even when nothing has
  // happened yet.
  prom::Parsed p = scrape();
  const std::pair<const char*, const char*> families[] = {
      {"telvaro_devices_running", "gauge"},
      {"telvaro_device_ticks_total", "counter"},
      {"telvaro_device_tick_lateness_seconds", "histogram"},
      {"telvaro_cache_devices", "gauge"},
      {"telvaro_cache_points", "gauge"},
      {"telvaro_forwarder_requests_total", "counter"},
      {"telvaro_forwarder_masters", "gauge"},
      {"telvaro_websocket_clients", "gauge"},
      {"telvaro_websocket_dropped_frames_total", "counter"},
      {"telvaro_http_requests_total", "counter"},
      {"telvaro_http_request_duration_seconds", "histogram"},
      {"telvaro_sqlite_statement_duration_seconds", "histogram"},
      {"telvaro_simulated_clock_speed_ratio", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
  };
  for (const auto& [name, type] : families) {
    SCOPED_TRACE(name);
    // Must be an ASSERT: at() on the next lines throws for a missing family.
    ASSERT_TRUE(p.families.count(name));
    EXPECT_EQ(p.families.at(name).type, type);
    EXPECT_FALSE(p.families.at(name).help.empty());
  }
  // The series has to be present with the value 0. A missing one yields an empty result, which
  // does not equal 0.
  EXPECT_EQ(p.Value("telvaro_devices_running", {{"type", "inverter"}}), 0);
  EXPECT_GT(*p.Value("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(*p.Value("process_open_fds"), 3);
  // Kept as a baseline: start-up already runs statements, so the later check can only ask for
  // growth, not for an exact count.
  const double statements = *p.Value("telvaro_sqlite_statement_duration_seconds_count");
  EXPECT_GT(statements, 0);  // the start-up's reads

  // The calls from here to the wait are the traffic counted exactly below. Another GET of a
  // device, another start or another unmatched path would change the expected 2, 2 and 1.
  const std::string inv = createDevice("逆变器1", "sg110hx");
  const std::string meter = createDevice("电表1", "adw300");
  data("POST", "/api/devices/" + inv + "/start");
  data("POST", "/api/devices/" + meter + "/start");
  data("GET", "/api/devices/" + inv);
  data("GET", "/api/devices/" + meter);
  raw("GET", "/api/no-such-thing");
  data("PUT", "/api/sim-clock", R"({"set_time":false,"hour":0,"minute":0,"speed":4})");
  // Until the counter has a value the comparison is false, so the wait just polls again.
  ASSERT_TRUE(eventually([&] { return scrape().Value("telvaro_device_ticks_total") >= 4.0; }));

  // One fresh snapshot for all the checks that follow; values from different scrapes could differ
  // because the devices keep ticking.
  p = scrape();
  EXPECT_EQ(p.Value("telvaro_devices_running", {{"type", "inverter"}}), 1);
  EXPECT_EQ(p.Value("telvaro_devices_running", {{"type", "meter"}}), 1);
  EXPECT_EQ(p.Value("telvaro_devices_running", {{"type", "weather"}}), 0);
  EXPECT_EQ(p.Value("telvaro_cache_devices"), 2);
  EXPECT_GT(*p.Value("telvaro_cache_points"), 20);
  // Each tick records one lateness observation. The equality can only be tested within a single
  // scrape, as a tick between two would break it.
  EXPECT_EQ(p.Value("telvaro_device_tick_lateness_seconds_count"), p.Value("telvaro_device_ticks_total"));
  EXPECT_EQ(p.Value("telvaro_simulated_clock_speed_ratio"), 4);
  EXPECT_GT(*p.Value("telvaro_sqlite_statement_duration_seconds_count"), statements);
  // Requests are labelled by the pattern they matched, never by the path.
  EXPECT_EQ(p.Value("telvaro_http_requests_total", {{"route", "/api/devices/:uuid"}, {"method", "GET"}, {"status", "200"}}),
            2);
  // One start for the inverter and one for the meter, both under the same pattern although their
  // paths differ.
  EXPECT_EQ(p.Value("telvaro_http_requests_total", {{"route", "/api/devices/:uuid/start"}, {"method", "POST"}}), 2);
  EXPECT_EQ(p.Value("telvaro_http_requests_total", {{"route", "unmatched"}, {"method", "GET"}, {"status", "404"}}), 1);
  EXPECT_EQ(p.Value("telvaro_http_request_duration_seconds_count", {{"route", "/api/devices/:uuid"}, {"method", "GET"}}),
            2);
  // A lower bound, because the number of polls varies: the first scrape and at least one poll were
  // finished before this text was made.
  EXPECT_GE(*p.Value("telvaro_http_requests_total", {{"route", "/metrics"}, {"method", "GET"}, {"status", "200"}}), 2);
  // A uuid in a label would create new series for each device, so neither it nor the unknown path
  // may appear anywhere in the text.
  EXPECT_EQ(lastText_.find(inv), std::string::npos);
  EXPECT_EQ(lastText_.find("no-such-thing"), std::string::npos);

  // Stopped devices leave the gauge; ticks stop counting.
  data("POST", "/api/devices/" + inv + "/stop");
  // Only the inverter was stopped; the meter is still running and has its own series.
  EXPECT_EQ(scrape().Value("telvaro_devices_running", {{"type", "inverter"}}), 0);
}

TEST_F(MetricsAppTest, ModbusRequestsMastersAndBrowsersAreCounted) {
  start();
  const std::string meter = createDevice("电表1", "adw300");
  data("POST", "/api/devices/" + meter + "/start");
  const uint16_t port = freePort();
  Json f = data("POST", "/api/forwarders", R"({"name":"主站","listen_port":)" + std::to_string(port) + "}");
  const std::string fwd = f["id"];
  data("POST", "/api/forwarders/" + fwd + "/mappings/device-all", R"({"device_uuid":")" + meter + R"("})");
  data("POST", "/api/forwarders/" + fwd + "/start");
  // Labels shared by both forwarder families. The masters gauge is looked up with these alone, so
  // labels() below extends a copy and leaves base unchanged.
  const prom::Labels base = {{"protocol", "modbus"}, {"forwarder", fwd}};
  auto labels = [&](std::string function, std::string outcome) {
    prom::Labels l = base;
    l["function"] = function;
    l["outcome"] = outcome;
    return l;
  };
  {
    // The master lives only in this block; the later wait for zero masters depends on its
    // connection ending here.
    Master master(port);
    ASSERT_TRUE(master.connected());
    ASSERT_EQ(master.read(0, 4).err, 0);
    ASSERT_EQ(master.read(0, 2).err, 0);
    master.setUnit(9);  // another unit: exception 01
    EXPECT_EQ(master.read(0, 1).err, EMBXILFUN);
    // A request is counted once its answer has been written, which the
    // master may see before the server's loop gets there.
    EXPECT_TRUE(eventually([&] {
      // One scrape serves all three conditions, so they must hold at the same moment: two good
      // reads give answered 2, and the read for unit 9 gives exception_01 1.
      prom::Parsed p = scrape();
      return p.Value("telvaro_forwarder_masters", base) == 1.0 &&
             p.Value("telvaro_forwarder_requests_total", labels("3", "answered")) == 2.0 &&
             p.Value("telvaro_forwarder_requests_total", labels("3", "exception_01")) == 1.0;
    })) << lastText_;
  }
  // A frame with a bad protocol id closes the connection without an answer.
  {
    telvaro::http::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Connected());
    // The length is passed explicitly because the first byte is zero; without it the string would
    // be empty.
    const std::string bad("\x00\x01\x00\x07\x00\x06\x01\x03\x00\x00\x00\x01", 12);
    ASSERT_TRUE(conn.Write(bad));
    EXPECT_TRUE(conn.WaitClosed());
  }
  // The rejected frame still counts under its function, 3, with the outcome "closed", and the
  // gauge returns to 0 once both connections are gone.
  EXPECT_TRUE(eventually([&] {
    prom::Parsed p = scrape();
    return p.Value("telvaro_forwarder_masters", base) == 0.0 &&
           p.Value("telvaro_forwarder_requests_total", labels("3", "closed")) == 1.0;
  })) << lastText_;

  telvaro::ws::testing::WsClient browser;
  ASSERT_TRUE(browser.Connect(port_));
  // The server registers and drops browsers in its own time, so both gauge checks poll.
  EXPECT_TRUE(eventually([&] { return scrape().Value("telvaro_websocket_clients") == 1.0; }));
  // The upgrade is counted as an ordinary request whose status is 101.
  EXPECT_EQ(scrape().Value("telvaro_http_requests_total", {{"route", "/ws"}, {"method", "GET"}, {"status", "101"}}), 1);
  browser.Close();
  EXPECT_TRUE(eventually([&] { return scrape().Value("telvaro_websocket_clients") == 0.0; }));
}

// The IEC 104 slave counts the master's ASDUs by type identification and
// outcome under protocol "iec104", and its masters, like the Modbus slave.
TEST_F(MetricsAppTest, Iec104RequestsAndMastersAreCounted) {
  namespace m104 = telvaro::iec104test;
  start();
  const std::string meter = createDevice("电表1", "adw300");
  data("POST", "/api/devices/" + meter + "/start");
  const uint16_t port = freePort();
  const std::string fwd =
      data("POST", "/api/forwarders", R"({"name":"调度","protocol":"iec104","listen_port":)" + std::to_string(port) + "}")["id"];
  data("POST", "/api/forwarders/" + fwd + "/mappings/device-all", R"({"device_uuid":")" + meter + R"("})");
  data("POST", "/api/forwarders/" + fwd + "/start");
  const prom::Labels base = {{"protocol", "iec104"}, {"forwarder", fwd}};
  auto labels = [&](std::string function, std::string outcome) {
    prom::Labels l = base;
    l["function"] = function;
    l["outcome"] = outcome;
    return l;
  };
  {
    m104::Master master(port);
    ASSERT_TRUE(master.connected());
    // IEC 104 allows no I-frames until data transfer has been started and confirmed, so this
    // exchange has to precede the commands below.
    master.StartDt();
    auto con = master.Next();
    // 0x0B is the U-frame confirming STARTDT.
    ASSERT_TRUE(con && con->kind == 'U' && con->u == 0x0B);
    // A general interrogation: confirmed.
    master.I(m104::Master::Command(m104::kInterrogation, m104::kAct, 1, 0, {m104::kInroGen}));
    ASSERT_TRUE(master.NextOf(m104::kInterrogation));
    // A set-point to an IOA that holds nothing: negative, cause 47 (0x2F).
    master.I(m104::Master::Command(m104::kSetFloat, m104::kAct, 1, 0xABCDE, m104::Master::Float(1, 0)));
    auto bad = master.NextOf(m104::kSetFloat);
    ASSERT_TRUE(bad && bad->negative && bad->cause == m104::kBadIoa);
    // A type the station does not know: negative, cause 44 (0x2C).
    master.I(m104::Master::Command(48, m104::kAct, 1, 1, {0, 0, 0}));
    auto unknown = master.NextOf(48);
    ASSERT_TRUE(unknown && unknown->negative && unknown->cause == m104::kBadType);
    // The function label is the type identification in decimal, while the outcome carries the
    // cause in hex: the set-point is type 50 with cause 47, hence "50" and "exception_2F".
    EXPECT_TRUE(eventually([&] {
      prom::Parsed p = scrape();
      return p.Value("telvaro_forwarder_masters", base) == 1.0 &&
             p.Value("telvaro_forwarder_requests_total", labels("100", "answered")) == 1.0 &&
             p.Value("telvaro_forwarder_requests_total", labels("50", "exception_2F")) == 1.0 &&
             p.Value("telvaro_forwarder_requests_total", labels("48", "exception_2C")) == 1.0;
    })) << lastText_;
    // An interrogation with two objects breaks the rules: the link closes.
    master.I({m104::kInterrogation, 2, m104::kAct, 0, 1, 0, 0, 0, 0, m104::kInroGen, 0, 0, 0, m104::kInroGen});
    EXPECT_TRUE(master.WaitClosed(std::chrono::milliseconds(3000)));
  }
  // The malformed interrogation adds a "closed" count for type 100, and "answered" must stay at 1
  // from the valid one.
  EXPECT_TRUE(eventually([&] {
    prom::Parsed p = scrape();
    return p.Value("telvaro_forwarder_masters", base) == 0.0 &&
           p.Value("telvaro_forwarder_requests_total", labels("100", "closed")) == 1.0 &&
           p.Value("telvaro_forwarder_requests_total", labels("100", "answered")) == 1.0;
  })) << lastText_;
}

}  // namespace

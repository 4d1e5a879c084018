// The push hub: keeps the browsers of the web console up to date over
// WebSocket connections at "/ws" without polling.
//
// A browser that connects first gets one "tick" frame with every device's
// values from the live cache (built off the loop and shared by every browser
// that connects meanwhile, so a burst of connections neither stalls the
// frames of the others nor costs one encoding each); after that, the hub
// collects the change events
// of the change-event bus per device and field and sends one merged "tick"
// frame every throttle period (500 ms) with the latest value of each changed
// field. Energy counters (the device kinds' energy fields) are taken into a
// frame at most once per `energyEvery` (10 s) of simulated time per device. Alarms from the alarm bus
// go out at once as "alarm" frames. Every frame is encoded once and the same
// immutable bytes are queued on every connection.
//
// Runtime: everything runs on the io_context given to the constructor; the
// hub has no thread of its own. The loop (event and alarm draining, the
// throttle timer) runs on one strand; each connection is a session on its own
// strand with exactly one writer. Nothing blocks a pool thread: a connection
// queues at most `sendQueue` (64) frames waiting to be written and drops
// further frames for itself alone, so a slow browser misses frames but never
// holds up the loop or the other browsers.
//
// Subscriptions: a browser may send {"type":"subscribe","devices":[ids...]}
// (or "devices":"all") to receive tick frames only for those devices (none
// for an empty list), and from then on a "summary" frame every
// `summaryEvery`: {"type":"summary","timestamp","running":{kind: count},
// "running_total", one number per plant figure key, "alarms",
// "devices_in_alarm","alarm_tally":{"critical","warning","info","unacked"},
// "stations":[{"id","running", one number per plant
// figure key}...],"sim_time","clock_set_at"}: the running devices and the
// sums of the device kinds' plant figures (engine/plant.h; each key, its
// field and unit are listed by GET /api/device-kinds), for the plant and per
// station in ascending ID order; the alarms held by the alarm bus and the devices they concern; the
// simulated time and the simulated time of the last clock set, RFC 3339,
// when the hub has a clock. It is computed once per period for every
// subscribed client.
// The answer to
// a subscription is a snapshot frame of the subscribed devices. A browser
// that connects to "/ws?subscribe=1" starts subscribed to no device: no
// snapshot of every device, no tick frames until it names its devices. A browser that never subscribes gets
// every tick frame and no summary. Changes of devices that no client takes
// are not merged, and no frame is encoded when no client waits for it.
//
// Connections: the hub keeps reading each connection (browser messages are
// read in small pieces; a text message is kept only while it may still be a
// subscription, so no large message is ever held; one above
// kMaxMessageBytes closes the connection) so that a close by the browser
// removes the client at once. A connection shows it is alive by anything it sends (a pong
// included) and by taking the bytes written to it: frames go out in pieces,
// and each piece written counts. One quiet for half of `idleTimeout` is
// pinged; one quiet for all of it is dropped. So a browser that reads slowly
// misses frames but stays, while a peer that neither reads nor answers goes.
//
// Ownership and lifetime: the App owns the hub. The buses and the cache are
// not owned and must outlive the hub's loop and every connection. The Hub
// object may be destroyed once the loop has ended (Stop, then `done`); the
// state shared with pending handlers is reference-counted.
//
// At most `maxClients` connections are served; one more is closed at once
// with a close frame saying why.
//
// Thread-safety: Run, Stop, ClientCount, SnapshotBuilds, Clients and Serve
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/sharded_map.h"
#include "engine/plant.h"
#include "event/alarm.h"
#include "event/bus.h"
#include "util/json.h"
#include "util/result.h"
#include "util/timeutil.h"

namespace boost::asio {
class io_context;
}

namespace telvaro::http {
class Router;
struct UpgradedConnection;
}

namespace telvaro::metrics { class Counter; }
namespace telvaro::simclock { class Clock; }
namespace telvaro::ws {

// One field in a value frame.
struct FieldValue {
  std::string Name;      // point display name, or the field key without a point
  std::string Category;  // "measure", "signal", "control"; "measure" without a point
  double Value = 0;
  std::string Unit;      // always empty
};

// One device in a value frame. Fields are kept in ascending key order.
struct DeviceFrame {
  std::string Name;
  std::string Type;
  std::string Scenario;
  std::map<std::string, FieldValue> Fields;
};

// A "tick" frame: the initial snapshot or the changes of one throttle period.
struct WSFrame {
  std::string Type = "tick";
  util::Time Timestamp = util::kZeroTime;  // wall-clock time the frame was built
  std::map<std::string, DeviceFrame> Devices;  // device ID -> frame
};

// {"type","timestamp","devices"}; devices and fields in ascending key order.
util::Json ToJson(const WSFrame& f);
// {"alarm": <alarm>, "type": "alarm"}.
util::Json AlarmFrameJson(const event::AlarmEvent& a);

// The device kinds' energy fields (engine/kinds), sent at most once per
// energyEvery.
bool isEnergyField(std::string_view field);

// The largest message a browser may send (the console sends small
// subscription messages).
inline constexpr std::size_t kMaxMessageBytes = 1u << 20;

// The close reason sent to a connection beyond HubOptions::maxClients.
inline constexpr const char* kTooManyClients = "WebSocket 连接数已达上限";

struct HubOptions {
  // Flush period of the merged "tick" frames (real time, steady clock).
  std::chrono::milliseconds throttle{500};
  // Minimum spacing of energy-counter updates per device, in simulated time.
  std::chrono::nanoseconds energyEvery = std::chrono::seconds(10);
  // Frames waiting to be written per connection; further frames are dropped
  // for that connection.
  std::size_t sendQueue = 64;
  // Counts every frame dropped for a full queue, over all connections (may
  // be null; must outlive the hub's sessions).
  metrics::Counter* droppedFrames = nullptr;
  // A connection that neither sends anything nor takes written bytes for
  // this long is closed; it is pinged after half of it.
  std::chrono::milliseconds idleTimeout{60'000};
  // Connections served at once; one more is accepted and closed at once
  // with code 1013 (try again later) and the reason kTooManyClients.
  std::size_t maxClients = 200;
  // Period of the "summary" frames for subscribed clients, rounded up to
  // whole throttle periods.
  std::chrono::milliseconds summaryEvery{1000};
  // The simulated clock the summaries read (may be null: no sim_time and
  // clock_set_at); must outlive the hub's loop.
  const simclock::Clock* clock = nullptr;
  // The plant figures of the summaries, called on the loop's strand once
  // per summary (the App's engine::Plant). Empty: summaries report no
  // running device and no figure.
  std::function<engine::PlantFigures()> figures;
};

class Hub {
 public:
  static constexpr const char* kSubscriberID = "ws-hub";

  // `bus` is required; `alarmBus` and `cache` may be null (no alarm frames,
  // no snapshot). All three and `ioc` must outlive the hub's use of them.
  Hub(boost::asio::io_context& ioc, event::EventBus* bus, event::AlarmBus* alarmBus, cache::ShardedMap* cache,
      HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the loop: subscribes "ws-hub" to both buses and arms the throttle
  // timer. The loop ends on Stop (no final flush) or when the change-event bus
  // closes the hub's queue (one final flush); then it unsubscribes and `done`
  // runs on the io_context. Returns at once. A second Run does nothing (its
  // `done` is not called).
  void Run(std::function<void()> done = {});
  // Ends the loop and closes every client connection ("going away"). The
  // clients are forgotten at once (ClientCount is 0 when it returns); their
  // connections close on their own strands. Safe to call more than once and
  // before Run.
  void Stop();

  // Number of registered clients. A connection is registered, after its
  // snapshot frame was queued, on the loop's strand shortly after its
  // handshake, and leaves the count shortly after it closed.
  std::size_t ClientCount() const;

  // Changes how many connections are served at once (at least 1); those
  // beyond a lowered limit stay until they leave.
  void SetMaxClients(std::size_t n);
  std::size_t MaxClients() const;

  // Snapshots of every device built so far (shared by the clients that
  // connected while one was being built).
  std::uint64_t SnapshotBuilds() const;

  // Per-connection send statistics, for diagnostics and tests.
  struct ClientStats {
    std::size_t queued = 0;    // frames waiting to be written
    std::uint64_t sent = 0;    // frames written
    std::uint64_t dropped = 0; // frames dropped because the queue was full
  };
  std::vector<ClientStats> Clients() const;

  // Registers a GET route at `path` ("/ws") whose handler checks the request
  // (see upgrader.h: a WebSocket handshake from the same origin or without
  // one) and hands the connection to Serve. The route keeps only a weak
  // reference to the hub: after the hub is gone it answers 503.
  void SetupRoute(http::Router& r, std::string_view path);

  // Takes over an upgraded HTTP connection: completes the WebSocket
  // handshake for its request, registers the client, queues the snapshot and
  // serves it until the browser goes away. A failed handshake is logged
  // ("WS升级失败") and the connection dropped.
  void Serve(std::unique_ptr<http::UpgradedConnection> conn);

  struct Core;  // shared with pending handlers and sessions

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace telvaro::ws

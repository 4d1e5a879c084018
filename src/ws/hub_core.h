// Internals of the push hub shared by hub.cpp (the loop) and session.cpp (the
// connections). Not part of the hub's interface; include only from src/ws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "http/router.h"
#include "ws/hub.h"

namespace telvaro::runtime {
class PeriodicTimer;
}

namespace telvaro::ws {

// One encoded frame, shared read-only by every connection it is queued on.
using FramePtr = std::shared_ptr<const std::string>;

// A connected browser as the loop sees it. Implemented by the WebSocket
// session; every method may be called from any thread and never blocks.
class Client {
 public:
  virtual ~Client() = default;
  // Queues the frame for writing; drops it when the queue is full.
  virtual void Send(FramePtr frame) = 0;
  // Closes the connection ("going away").
  virtual void Close() = 0;
  virtual Hub::ClientStats Stats() const = 0;
};

// What a client asked to receive with a "subscribe" message. A client that
// never subscribed has no Subscription and receives every tick frame, as
// before subscriptions existed, and no summary frames.
struct Subscription {
  bool all = false;                          // "devices": "all"
  std::unordered_set<std::string> devices;   // otherwise exactly these (maybe none)
};
using SubscriptionPtr = std::shared_ptr<const Subscription>;

// Reads a browser message. A valid {"type":"subscribe","devices":[ids...]}
// or {"type":"subscribe","devices":"all"} yields its subscription; anything
// else yields null with the reason in `why`.
SubscriptionPtr ParseSubscribe(std::string_view text, std::string* why);

// Starts serving an upgraded connection (session.cpp).
void StartSession(std::shared_ptr<Hub::Core> core, std::unique_ptr<http::UpgradedConnection> conn);
// The hijack handler that hands a connection to StartSession (session.cpp,
// where the connection type is complete).
http::HijackHandler HandOverTo(std::shared_ptr<Hub::Core> core);

// The most IDs of devices the cache does not know that one subscription
// keeps (a page may watch devices that have not run yet); further unknown
// IDs are dropped, so a client cannot make the hub hold an unbounded list.
inline constexpr std::size_t kMaxUnknownSubscribed = 256;

// What the clients want, recomputed whenever a client comes, goes or
// subscribes: `everything` when some client takes every device (never
// subscribed, or subscribed to "all", or waiting for a snapshot of every
// device), otherwise the union of the subscribed lists. Changes of other
// devices are not merged.
struct Interest {
  bool everything = false;
  // The devices some client subscribed to (empty when everything); also the
  // hub's filter on the change-event bus.
  std::shared_ptr<event::DeviceFilter> wanted = std::make_shared<event::DeviceFilter>();
  bool anySubscribed = false;  // someone takes summary frames
};

struct Hub::Core : std::enable_shared_from_this<Hub::Core> {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  Core(boost::asio::io_context& io, event::EventBus* b, event::AlarmBus* ab, cache::ShardedMap* c, HubOptions o);

  boost::asio::io_context& ioc;
  event::EventBus* const bus;
  event::AlarmBus* const alarmBus;  // may be null
  cache::ShardedMap* const cache;   // may be null
  const HubOptions opts;

  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  // ---- loop state: touched only on `strand` ----
  Strand strand;
  // The throttle period's timer, on `strand`; weak because its handler holds
  // this Core.
  std::weak_ptr<runtime::PeriodicTimer> ticker;
  bool finished = false;
  std::function<void()> done;
  std::shared_ptr<event::ChangeQueue> events;
  std::shared_ptr<event::AlarmQueue> alarms;
  std::vector<event::ChangeEventPtr> eventBatch;
  std::vector<event::AlarmEventPtr> alarmBatch;
  // Simulated time of the latest event whose energy fields went into a
  // frame, per device. Only grows.
  std::unordered_map<std::string, util::Time> energyLastPush;
  // Changes collected since the last flush, per device.
  std::map<std::string, DeviceFrame> pending;

  // Throttle periods since the last summary frame.
  std::size_t sinceSummary = 0;

  // ---- snapshots of every device, built off the strand ----
  // A client that takes every device gets, before its first tick frame, one
  // frame of every device's values. Encoding that frame costs as much as the
  // fleet is large, so it is built on the pool, not on the loop's strand,
  // and shared by every client that came meanwhile: a burst of connections
  // costs a few builds, and frames keep flowing to the clients already
  // there. A build starts as soon as none is in flight, for every client
  // waiting then; `buildFrom` is the number of the last flush at that
  // moment, and every whole frame flushed while it runs is kept in `ring`.
  // When it is ready its clients join the table and get the snapshot, then
  // the kept frames. Nothing is missed: from the moment a client waits, the
  // loop merges every device's changes (Interest::everything); the snapshot
  // reads the cache after that moment and after flush `buildFrom`, so it
  // holds whatever an earlier frame (or a change filtered out before) held,
  // and every change drained later is in a kept frame or a later one.
  struct Waiting {
    std::weak_ptr<Client> client;
    const Client* key = nullptr;
    SubscriptionPtr sub;  // as in Entry
  };
  std::uint64_t flushSeq = 0;           // flushes so far
  std::vector<Waiting> waiting;          // for the next build
  std::vector<Waiting> building;         // in the build in flight
  bool buildInFlight = false;
  std::uint64_t buildFrom = 0;
  std::deque<std::pair<std::uint64_t, FramePtr>> ring;  // whole frames after buildFrom
  // At most this many frames are kept for a build; a build that takes
  // longer is repeated for its clients.
  static constexpr std::size_t kMaxRing = 256;
  // Full snapshots built so far (diagnostics, tests).
  std::atomic<std::uint64_t> snapshotBuilds{0};
  // Connections admitted (registered, waiting or building), and how many may be.
  std::atomic<std::size_t> admitted{0};
  std::atomic<std::size_t> maxClients{200};
  // The interest the current drain batch is merged under.
  std::shared_ptr<const Interest> batchInterest;

  // clientMu guards clients (write lock to add, remove or subscribe, read
  // lock to list or count). Frames are handed to clients after the lock is
  // released.
  struct Entry {
    std::weak_ptr<Client> client;
    SubscriptionPtr sub;  // null: never subscribed
  };
  mutable std::shared_mutex clientMu;
  std::unordered_map<const Client*, Entry> clients;
  // Clients waiting for or in a snapshot build (waiting.size() +
  // building.size(), written on the strand under clientMu): they take every
  // device.
  std::size_t awaitingSnapshot = 0;
  // Made from `clients` under clientMu's write lock. A drain batch reads it
  // after taking its events, so a change published after a client came (and
  // after its snapshot was read) is merged for it.
  std::shared_ptr<const Interest> interest = std::make_shared<const Interest>();

  std::shared_ptr<const Interest> currentInterest() const {
    std::shared_lock lk(clientMu);
    return interest;
  }

  // Loop (strand only).
  void start(std::function<void()> onDone);
  void drainEvents();
  void drainAlarms();
  // The ticker's handler (one flush) and its end.
  bool onTick();
  void onTickerEnd(const boost::system::error_code& ec);
  void handleEvent(const event::ChangeEvent& ev);
  void flush();
  // Recomputes `interest` from `clients` and applies it; clientMu held for
  // writing.
  void refreshInterestLocked();
  // Narrows the hub's bus subscription to `interest`; clientMu held.
  void applyBusFilterLocked();
  void sendSummary();
  void broadcastAlarm(const event::AlarmEvent& a);
  void finish();
  // Starts a build for the waiting clients unless one is in flight.
  void maybeStartBuild();
  // A build is done: its clients get `snap` and the kept frames, then join.
  void onSnapshotReady(FramePtr snap, std::uint64_t from);
  // Forgets a client in the waiting lists; true when it was there.
  bool dropWaiting(const Client* c);
  void countAwaitingLocked() { awaitingSnapshot = waiting.size() + building.size(); }

  // Any thread.
  void stop();
  void broadcast(const FramePtr& frame);
  // Admits one more connection unless `opts.maxClients` are connected;
  // every admitted one is released once by removeClient.
  bool admit();
  // Registers an admitted client on the loop's strand, with `sub` as its
  // subscription (null: it takes everything until it subscribes); with
  // `withSnapshot` it first waits for the next snapshot of every device (see
  // above). False when the hub has stopped (the caller closes it). A client
  // registered while the hub stops is closed.
  bool addClient(const std::shared_ptr<Client>& c, SubscriptionPtr sub, bool withSnapshot);
  // Unregisters an admitted client on the loop's strand, after its
  // registration, and releases its admission.
  void removeClient(const Client* c);
  // Replaces the client's subscription and sends it a snapshot of what it
  // subscribed to (nothing for an empty list; for "all" the client waits for
  // the next shared snapshot). Of the listed IDs the cache does not know, at
  // most kMaxUnknownSubscribed are kept.
  void subscribe(const std::shared_ptr<Client>& c, SubscriptionPtr sub);
  // The subscription with at most kMaxUnknownSubscribed of the IDs the
  // cache does not know (the same object when nothing was dropped).
  SubscriptionPtr boundUnknown(SubscriptionPtr sub) const;
  // A message from a client: a subscription, or ignored.
  void onMessage(const std::shared_ptr<Client>& c, std::string_view text);
  std::vector<std::shared_ptr<Client>> listClients() const;
  std::vector<std::pair<std::shared_ptr<Client>, SubscriptionPtr>> listEntries() const;
  // The snapshot frame of every device in the cache; null when there is no
  // cache, the cache is empty or the frame cannot be encoded.
  FramePtr snapshotFrame() const;
  // The snapshot frame of the subscribed devices that have values; null when
  // none has.
  FramePtr snapshotFrame(const Subscription& sub) const;
};

}  // namespace telvaro::ws

// Internals of the push hub shared by hub.cpp (the loop) and session.cpp (the
// connections). Not part of the hub's interface; include only from src/app/ws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "http/router.h"
#include "app/ws/hub.h"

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

// Starts serving an upgraded connection (session.cpp).
void StartSession(std::shared_ptr<Hub::Core> core, std::unique_ptr<http::UpgradedConnection> conn);
// The hijack handler that hands a connection to StartSession (session.cpp,
// where the connection type is complete).
http::HijackHandler HandOverTo(std::shared_ptr<Hub::Core> core);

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

  // clientMu guards clients (write lock to add or remove, read lock to list
  // or count). Frames are handed to clients after the lock is released.
  mutable std::shared_mutex clientMu;
  std::unordered_map<const Client*, std::weak_ptr<Client>> clients;

  // Loop (strand only).
  void start(std::function<void()> onDone);
  void drainEvents();
  void drainAlarms();
  // The ticker's handler (one flush) and its end.
  bool onTick();
  void onTickerEnd(const boost::system::error_code& ec);
  void handleEvent(const event::ChangeEvent& ev);
  void flush();
  void broadcastAlarm(const event::AlarmEvent& a);
  void finish();

  // Any thread.
  void stop();
  void broadcast(const FramePtr& frame);
  // Registers a client; false when the hub has stopped (the caller closes it).
  bool addClient(const std::shared_ptr<Client>& c);
  void removeClient(const Client* c);
  std::vector<std::shared_ptr<Client>> listClients() const;
  // The snapshot frame of every device in the cache; null when there is no
  // cache, the cache is empty or the frame cannot be encoded.
  FramePtr snapshotFrame() const;
};

}  // namespace telvaro::ws

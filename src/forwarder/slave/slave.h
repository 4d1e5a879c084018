// A forwarder's running protocol slave, whatever its protocol: the one
// interface the forwarder manager drives, and what every slave is started
// with. Each protocol has a factory (modbus/slave.h, iec104/slave.h) that
// builds its slave from the forwarder record and these dependencies; the
// manager picks the factory by the forwarder's protocol
// (forwarder/protocols.h).
//
// Thread-safety: every Slave operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/records.h"
#include "util/result.h"

namespace boost::asio {
class io_context;
}
namespace telvaro::cache {
class ShardedMap;
}
namespace telvaro::engine {
class DeviceControl;
}
namespace telvaro::event {
class EventBus;
}
namespace telvaro::metrics {
class SlaveTrafficFamily;
}
namespace telvaro::pointtable {
class Registry;
}
namespace telvaro::simclock {
class Clock;
}
namespace telvaro::store {
class ForwardingStore;
}

namespace telvaro::forwarder {

class EventLoops;
class TrafficLog;
struct LinkFaults;

// What a slave serves from. Everything must outlive every slave started with
// it. `io`, `mappings`, `cache` and `registry` are required; the rest is
// optional: without `devices` the masters' commands go nowhere, without
// `clock` time reads as the wall clock (IEC 104 time tags) or 0 (Modbus
// system registers), without `bus` an IEC 104 slave reports nothing
// spontaneously, without `traffic` nothing is counted, and without `loops`
// a Modbus slave runs its connections on a loop of its own.
// Limits a slave applies to its masters; 0 means none beyond the
// protocol's own.
struct SlaveLimits {
  std::size_t max_connections_per_peer = 0;  // per remote address (IEC 104)
  // How long an IEC 104 selection waits for its execute; 0: the station's
  // default (30 s).
  std::chrono::seconds select_timeout{0};
};

struct SlaveDeps {
  boost::asio::io_context* io = nullptr;  // listeners and IEC 104 slaves
  EventLoops* loops = nullptr;            // Modbus connections
  const store::ForwardingStore* mappings = nullptr;
  const cache::ShardedMap* cache = nullptr;
  engine::DeviceControl* devices = nullptr;
  const pointtable::Registry* registry = nullptr;
  const simclock::Clock* clock = nullptr;
  event::EventBus* bus = nullptr;
  metrics::SlaveTrafficFamily* traffic = nullptr;
  SlaveLimits limits;
  // The forwarder's traffic log (one per forwarder; the manager sets it
  // for each start); null keeps none.
  std::shared_ptr<TrafficLog> log;
};

// One running slave, from a successful start until it is closed.
class Slave {
 public:
  virtual ~Slave() = default;

  // Closes the listening socket and every connection. From a thread that
  // runs the shared io_context it only begins the stop (it must not block a
  // pool thread) and returns at once; elsewhere it waits until everything is
  // closed.
  virtual Status Close() = 0;
  // Begins the stop; on_closed (may be empty) runs once everything is closed.
  virtual void AsyncClose(std::function<void()> on_closed) = 0;
  // The masters the slave counts as active, sorted (the protocol says which:
  // Modbus those with a holding-register request in the last 30 s, IEC 104
  // those connected).
  virtual std::vector<std::string> ActiveClients() const = 0;
  // The simulated communication interruption of the whole slave.
  virtual void SetInterrupt(bool on) = 0;
  virtual bool IsInterrupted() const = 0;
  // The listening port (the chosen one when the forwarder's port was 0).
  virtual std::uint16_t Port() const = 0;
  // Replaces the injected link faults of the transport (the generator is
  // reseeded); requests already taken keep the fate they drew.
  virtual void SetFaults(const LinkFaults& faults) = 0;
  // Points served.
  virtual std::size_t Points() const = 0;
};

// Starts a forwarder's slave: builds what it serves from the forwarder's
// mappings and begins listening on its port. Blocking for one store query;
// nothing stays open on failure.
using SlaveFactory = Result<std::unique_ptr<Slave>> (*)(const model::Forwarder& fwd, const SlaveDeps& deps);

}  // namespace telvaro::forwarder

// The forwarder manager: the set of forwarders whose protocol slave runs in
// this process, and the one way to start, stop, inspect and interrupt them.
// It knows only what runs: the operations layer (ops) persists the wished
// state (Forwarder.Status) and records the operator's actions. Every slave,
// whatever its protocol, is a forwarder::Slave (slave/slave.h), started by
// its protocol's factory (protocols.h).
//
// Owner: the App, for the life of the process; the io_context and the
// services handed in must outlive it. StopAll before the io_context stops.
//
// Client connections of the Modbus slaves run on the manager's event loops
// (slave/event_loop.h), one per core; listeners and IEC 104 slaves run on
// the shared io_context.
//
// Thread-safety: every method may be called from any thread. One mutex
// guards the table of running slaves; Start holds it while the slave opens
// its port, every other call releases it before calling into a slave.
// Stop and StopAll wait for the slave to close when called off the pool
// (the host's main thread); on a pool thread (an HTTP handler, the script
// player) they only begin the close, so no pool thread ever waits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "forwarder/slave/event_loop.h"
#include "forwarder/slave/link_faults.h"
#include "forwarder/slave/slave.h"
#include "forwarder/slave/traffic_log.h"
#include "model/records.h"
#include "util/result.h"

namespace telvaro::forwarder {

class Manager {
 public:
  // Nothing runs at first. Slaves read their points from `mappings` and
  // hand the writes of outside masters to `devices`; the rest as in
  // SlaveDeps. IEC 104 slaves report spontaneously what `bus` (optional)
  // publishes; `traffic` (optional) counts every slave's requests and
  // masters; `limits` bound what one master may hold.
  Manager(boost::asio::io_context& io, const store::ForwardingStore& mappings, const cache::ShardedMap* cache,
          engine::DeviceControl* devices, const pointtable::Registry* pt, const simclock::Clock* clock,
          event::EventBus* bus = nullptr, metrics::SlaveTrafficFamily* traffic = nullptr, SlaveLimits limits = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the forwarder's slave with its protocol's factory
  // (protocols.h). Errors: "转发器已在运行: <id>" (the running slave is left
  // as it is), "暂不支持的协议: <protocol>" (a protocol without a factory),
  // or the factory's start error unchanged.
  Status Start(const model::Forwarder& fwd);
  // Stops and forgets the slave; not running is no error. A failed close is
  // logged and returned, and the forwarder is forgotten all the same.
  Status Stop(const std::string& id);
  // Stops every running forwarder, ignoring errors.
  void StopAll();
  bool IsRunning(const std::string& id) const;
  // The slave's active clients (Slave::ActiveClients); nothing when not
  // running.
  std::optional<std::vector<std::string>> ActiveClients(const std::string& id) const;
  // Switches the running slave's simulated interruption; nothing when not
  // running.
  void SetInterrupt(const std::string& id, bool enabled);
  // False when not running.
  bool IsInterrupted(const std::string& id) const;
  // The running slave's listening port, or 0 (tests pick port 0).
  std::uint16_t Port(const std::string& id) const;
  // Replaces the running slave's injected link faults; false when it does
  // not run.
  bool SetFaults(const std::string& id, const LinkFaults& faults);

  // The forwarder's traffic log (made at its first start or first ask, kept
  // for the process's life, shared by its later starts; forwarder IDs are
  // never reused, a deleted forwarder's log is dropped by Forget).
  std::shared_ptr<TrafficLog> Traffic(const std::string& id) const;
  void ForgetTraffic(const std::string& id) const;
  // Requests each traffic log holds (existing logs and those made later).
  void SetTrafficLogSize(std::size_t n);

 private:
  std::shared_ptr<Slave> find(const std::string& id) const;

  // The loops of the Modbus slaves' connections (one thread per core),
  // declared before slaves_ so that they outlive the slaves.
  std::unique_ptr<EventLoops> loops_;
  SlaveDeps deps_;

  // mu_ guards slaves_ (forwarder ID -> its running slave).
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slave>> slaves_;

  // logsMu_ guards logs_ and logSize_; a leaf (taken under mu_ by Start).
  mutable std::mutex logsMu_;
  mutable std::unordered_map<std::string, std::shared_ptr<TrafficLog>> logs_;
  std::size_t logSize_ = TrafficLog::kDefaultCapacity;
};

}  // namespace telvaro::forwarder

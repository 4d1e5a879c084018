// A forwarder's running Modbus slave (MBAP or RTU frames over TCP): Run builds the register map,
// creates the request handler and starts the server on the forwarder's port;
// the returned Handle controls the slave until it is closed.
//
// Thread-safety: every Handle operation may be called from any thread.
#pragma once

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

namespace telvaro::forwarder::modbus {

class Server;
class SessionWorkers;
class ForwardHandler;
class FaultInjector;
struct LinkFaults;

// The protocol names of the two framings a slave serves.
inline constexpr const char* kProtocolTcp = "modbus_tcp";
inline constexpr const char* kProtocolRtuOverTcp = "modbus_rtu_tcp";

// What a slave serves from. Everything must outlive every slave started with
// it; `io`, `mappings`, `cache` and `registry` are required, `devices`,
// `clock` and `workers` optional (without workers, connections run on `io`).
struct SlaveDeps {
  boost::asio::io_context* io = nullptr;
  SessionWorkers* workers = nullptr;
  const store::ForwardingStore* mappings = nullptr;
  const cache::ShardedMap* cache = nullptr;
  engine::DeviceControl* devices = nullptr;
  const pointtable::Registry* registry = nullptr;
  const simclock::Clock* clock = nullptr;
  // Where the slaves count their traffic (optional).
  metrics::SlaveTrafficFamily* traffic = nullptr;
};

// Operations bound to one running slave. Copies share the slave.
class Handle {
 public:
  Handle(std::shared_ptr<Server> server, std::shared_ptr<ForwardHandler> handler,
         std::shared_ptr<FaultInjector> faults);

  // Closes the listening socket and every client connection. From a thread
  // that runs the io_context it only begins the stop (it must not block a
  // pool thread) and returns at once; elsewhere it waits until the listener
  // and every connection are closed.
  Status Close();
  // Begins the stop; on_closed (may be empty) runs once everything is closed.
  void AsyncClose(std::function<void()> on_closed);
  // Clients with a holding-register request in the last 30 s, sorted.
  std::vector<std::string> ActiveClients() const;
  void SetInterrupt(bool on);
  bool IsInterrupted() const;
  // The listening port (the chosen one when the forwarder's port was 0).
  std::uint16_t Port() const;
  // Replaces the injected link faults (the generator is reseeded); requests
  // already being answered keep the fate they drew.
  void SetFaults(const LinkFaults& f);
  LinkFaults Faults() const;

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<ForwardHandler> handler_;
  std::shared_ptr<FaultInjector> faults_;
};

// Builds the map, creates the handler (slave address = the forwarder's
// DefaultSlaveAddr, or one register space per unit when its UnitMode is
// "per_device"; interruption off, no clients) and starts listening on
// 0.0.0.0:ListenPort (60 s idle timeout, at most 32 connections) with MBAP
// frames, or RTU frames at the forwarder's RtuBaud for protocol
// "modbus_rtu_tcp", and the forwarder's stored link faults; then logs
// "Modbus 从站已启动". Errors: the map's ("查询转发映射失败: ..."), stored
// faults that do not parse ("链路故障参数无效: ..."), a port that does not fit
// 0..65535 ("创建 modbus server 失败(端口 %d): ..."), a port that cannot be
// opened ("启动 modbus server 失败(端口 %d,可能端口被占用): ..."). Nothing stays
// open on failure. Blocking for one store query.
Result<Handle> Run(const model::Forwarder& fwd, const SlaveDeps& deps);

}  // namespace telvaro::forwarder::modbus

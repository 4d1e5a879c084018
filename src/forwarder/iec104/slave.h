// A forwarder's running IEC 60870-5-104 slave: Run builds the information
// objects from the forwarder's mappings, starts listening on its port and
// joins the connections to the live value cache (interrogations read it),
// the change-event bus (spontaneous reports after each device tick), the
// devices (interruption, commands through engine::DeviceControl) and the
// simulated clock (time tags). The returned Handle controls the slave until
// it is closed.
//
// Runtime: the listener, every connection, the event drain and the timers of
// one slave run on one strand of the shared io_context; nothing blocks it.
// At most 32 connections at once: a further one is accepted and closed at
// once. Each connection has its own link state (link.h); reports go to every
// connection whose data transfer is started.
//
// Interrupted (SetInterrupt true) the slave stays silent: received bytes are
// read and dropped, no confirmation, no data, its own timers paused, so the
// master's t1 runs out.
//
// Thread-safety: every Handle operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forwarder/iec104/station.h"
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

namespace telvaro::forwarder::iec104 {

// What a slave serves from. Everything must outlive every slave started with
// it; `io`, `mappings`, `cache` and `registry` are required, `devices`,
// `clock`, `bus` and `traffic` optional (no commands or interruption without
// devices, wall-clock time tags without a clock, no spontaneous reports
// without bus, nothing counted without traffic).
struct SlaveDeps {
  boost::asio::io_context* io = nullptr;
  const store::ForwardingStore* mappings = nullptr;
  const cache::ShardedMap* cache = nullptr;
  engine::DeviceControl* devices = nullptr;
  const pointtable::Registry* registry = nullptr;
  const simclock::Clock* clock = nullptr;
  event::EventBus* bus = nullptr;
  // Where a slave counts its requests (by ASDU type and outcome, see
  // Station::CountWith) and masters, as protocol "iec104".
  metrics::SlaveTrafficFamily* traffic = nullptr;
};

// The information objects of a forwarder and the devices behind them.
struct PointSet {
  std::vector<Point> Points;
  std::vector<std::string> Devices;  // Point::Device indexes this
};

// The forwarder's enabled mappings whose device model is registered and
// defines the point: IOA = target address (mappings at IOA 0 or above
// 16777215 are left out), type = the mapping's or the category's default
// (measure and control 13, signal 1), group as stored, deadband = the
// mapping's when above 0, else the forwarder's. Writable points take
// set-points; those of one register take single commands as well. A failed
// query gives "查询转发映射失败: <cause>". Blocking (one store query).
Result<PointSet> BuildPoints(const model::Forwarder& fwd, const store::ForwardingStore& mappings,
                             const pointtable::Registry& registry);

// The ASDU type a point reports with: the stored one when it is 1, 3, 11, 13
// or 15, else by category ("signal" 1, anything else 13).
std::uint8_t EffectiveType(int64_t stored, const std::string& category);

// The link parameters of a forwarder (0 fields take the defaults).
LinkParams LinkParamsOf(const model::Forwarder& fwd);

class Server;

// Operations bound to one running slave. Copies share the slave.
class Handle {
 public:
  explicit Handle(std::shared_ptr<Server> server);
  // As modbus::Handle::Close: waits off the pool, only begins on it.
  Status Close();
  void AsyncClose(std::function<void()> on_closed);
  // Peers ("ip:port") of the open connections, sorted.
  std::vector<std::string> ActiveClients() const;
  void SetInterrupt(bool on);
  bool IsInterrupted() const;
  std::uint16_t Port() const;
  std::size_t ConnectionCount() const;

 private:
  std::shared_ptr<Server> server_;
};

// Builds the points and starts listening on 0.0.0.0:ListenPort, then logs
// "IEC 104 从站已启动". Errors: the points' ("查询转发映射失败: ..."), a port
// that does not fit 0..65535 ("创建 iec104 server 失败(端口 %d): ..."), a port
// that cannot be opened ("启动 iec104 server 失败(端口 %d,可能端口被占用): ...").
// Nothing stays open on failure.
Result<Handle> Run(const model::Forwarder& fwd, const SlaveDeps& deps);

}  // namespace telvaro::forwarder::iec104

// The services the HTTP endpoints reach. The host fills one record and hands
// it to SetupRouter; every handler receives it with the request.
//
// Pointers are non-owning: the host owns every service and keeps it alive
// until the HTTP server has been shut down and its pool has stopped. The
// stores, `simulationOps`, `recorder` and `player` are required. The others
// may be left null (a test serving only some endpoint groups): a handler that
// needs a missing one answers with its own failure text ("引擎未初始化",
// "转发器运行时未初始化", "时钟未初始化", "点表未初始化", ...).
#pragma once

#include <cstddef>
#include <functional>

namespace telvaro::cache { class ShardedMap; }
namespace telvaro::engine {
class Engine;
class Plant;
}  // namespace telvaro::engine
namespace telvaro::event { class AlarmBus; }
namespace telvaro::forwarder { class Manager; }
namespace telvaro::history { class Service; }
namespace telvaro::ops {
class ConfigOps;
class DeviceOps;
class ForwarderOps;
class SimulationOps;
class WeatherOps;
class SettingsOps;
}  // namespace telvaro::ops
namespace telvaro::metrics { class Registry; }
namespace telvaro::player { class Player; }
namespace telvaro::pointtable { class Registry; }
namespace telvaro::recorder { class Recorder; }
namespace telvaro::simclock { class Clock; }
namespace telvaro::store {
class BundleStore;
class ConfigStore;
class ForwardingStore;
}  // namespace telvaro::store

namespace telvaro::api {

struct Services {
  // ---- stored configuration ----
  store::ConfigStore* config = nullptr;
  store::ForwardingStore* forwarding = nullptr;
  store::BundleStore* bundles = nullptr;
  // The point tables (edited through the model endpoints).
  pointtable::Registry* registry = nullptr;

  // ---- operator actions ----
  ops::DeviceOps* deviceOps = nullptr;
  ops::ForwarderOps* forwarderOps = nullptr;
  ops::SimulationOps* simulationOps = nullptr;
  ops::ConfigOps* configOps = nullptr;
  ops::WeatherOps* weatherOps = nullptr;
  ops::SettingsOps* settingsOps = nullptr;

  // ---- run-time state, read only ----
  const engine::Engine* engine = nullptr;
  // The plant figures (the running counts); without it nothing counts as
  // running.
  const engine::Plant* plant = nullptr;
  const forwarder::Manager* forwarders = nullptr;
  const cache::ShardedMap* cache = nullptr;
  const simclock::Clock* clock = nullptr;
  event::AlarmBus* alarms = nullptr;
  // Connected console browsers (the push hub); 0 when not set.
  std::function<std::size_t()> wsClients;
  // The curves of devices and of the plant (asking for a device's marks it
  // watched); the history endpoints answer "历史记录未初始化" without it.
  history::Service* history = nullptr;

  // ---- scripts ----
  recorder::Recorder* recorder = nullptr;
  player::Player* player = nullptr;

  // ---- the program's metrics: GET /metrics and the HTTP middleware; none
  // when null ----
  metrics::Registry* metrics = nullptr;
};

}  // namespace telvaro::api

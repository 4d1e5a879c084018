// The application's services as the HTTP handlers reach them. The host sets
// them once with SetDeps before the HTTP server starts; afterwards they are
// only read. Pointers are non-owning: the application owns every service and
// keeps it alive until the HTTP server has been shut down. An accessor
// returns nullptr when the service was not provided; a handler that needs it
// then answers with its own failure text (for example "引擎未初始化").
#pragma once

namespace telvaro::engine { class Engine; }
namespace telvaro::ws { class Hub; }
namespace telvaro::simclock { class Clock; }
namespace telvaro::environment { class Service; }
namespace telvaro::forwarder { class Manager; }
namespace telvaro::event { class AlarmBus; }

namespace telvaro::api {

struct Deps {
  engine::Engine* Engine = nullptr;
  ws::Hub* WSHub = nullptr;
  simclock::Clock* Clock = nullptr;
  environment::Service* Env = nullptr;
  forwarder::Manager* ForwarderMgr = nullptr;
  event::AlarmBus* AlarmBus = nullptr;
};

// Stores the services; call once, before the server starts.
void SetDeps(const Deps& d);

engine::Engine* Engine();
ws::Hub* WSHub();
simclock::Clock* Clock();
environment::Service* Env();
forwarder::Manager* ForwarderMgr();
event::AlarmBus* AlarmBus();

}  // namespace telvaro::api

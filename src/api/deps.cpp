#include "api/deps.h"

#include <atomic>

namespace telvaro::api {

namespace {

Deps g_deps;
// Set after g_deps is written; readers that see it set see the whole record.
std::atomic<bool> g_set{false};

}  // namespace

void SetDeps(const Deps& d) {
  g_deps = d;
  g_set.store(true, std::memory_order_release);
}

#define TELVARO_DEPS_ACCESSOR(Type, Name, Member)                             \
  Type* Name() { return g_set.load(std::memory_order_acquire) ? g_deps.Member : nullptr; }

TELVARO_DEPS_ACCESSOR(engine::Engine, Engine, Engine)
TELVARO_DEPS_ACCESSOR(ws::Hub, WSHub, WSHub)
TELVARO_DEPS_ACCESSOR(simclock::Clock, Clock, Clock)
TELVARO_DEPS_ACCESSOR(environment::Service, Env, Env)
TELVARO_DEPS_ACCESSOR(forwarder::Manager, ForwarderMgr, ForwarderMgr)
TELVARO_DEPS_ACCESSOR(event::AlarmBus, AlarmBus, AlarmBus)

#undef TELVARO_DEPS_ACCESSOR

}  // namespace telvaro::api

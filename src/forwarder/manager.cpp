/*
 * Keeps the running slaves by forwarder id, starting each through its protocol's factory and
 * passing later calls on to it. mu_ guards the slaves and logsMu_ the traffic logs; Start takes
 * the second while holding the first, so code holding logsMu_ must not take mu_. Lookups hand out
 * shared pointers, so a slave stays alive through a call even if Stop removes it meanwhile.
 */
#include "forwarder/manager.h"

#include <thread>

#include "forwarder/protocols.h"
#include "logger/logger.h"

namespace telvaro::forwarder {

// deps_ borrows the pointer held by loops_, so loops_ has to be declared before it: members are
// initialised in declaration order, not in the order of this list.
Manager::Manager(boost::asio::io_context& io, const store::ForwardingStore& mappings, const cache::ShardedMap* cache,
                 engine::DeviceControl* devices, const pointtable::Registry* pt, const simclock::Clock* clock,
                 event::EventBus* bus, metrics::SlaveTrafficFamily* traffic, SlaveLimits limits)
    : loops_(std::make_unique<EventLoops>(std::thread::hardware_concurrency())),
      deps_{&io, loops_.get(), &mappings, cache, devices, pt, clock, bus, traffic, limits} {}

Status Manager::Start(const model::Forwarder& fwd) {
  // Held throughout, so two starts never race for one forwarder or one port.
  std::lock_guard lock(mu_);
  if (slaves_.contains(fwd.ID)) return Error("转发器已在运行: " + fwd.ID, ErrCode::kState);
  const Protocol* protocol = FindProtocol(fwd.Protocol);
  if (protocol == nullptr) return Error("暂不支持的协议: " + fwd.Protocol, ErrCode::kInvalid);
  // A copy, so that one forwarder's log does not end up in the shared deps_.
  SlaveDeps deps = deps_;
  deps.log = Traffic(fwd.ID);
  auto slave = protocol->Start(fwd, deps);
  if (!slave.ok()) return slave.error();
  // Entered only after a successful start, so a failed one leaves the id free for another try.
  slaves_.emplace(fwd.ID, std::shared_ptr<Slave>(std::move(*slave)));
  return {};
}

Status Manager::Stop(const std::string& id) {
  // Taken out of the map under the lock but closed outside it, so a slow Close doesn't hold up
  // calls for other forwarders. The id counts as stopped even when Close fails; an unknown id is a
  // success.
  std::shared_ptr<Slave> slave;
  {
    std::lock_guard lock(mu_);
    auto it = slaves_.find(id);
    if (it == slaves_.end()) return {};
    slave = std::move(it->second);
    slaves_.erase(it);
  }
  if (auto st = slave->Close(); !st.ok()) {
    logger::L().Warn("停止转发器监听失败", {logger::Str("id", id), logger::Err(st.error())});
    return st;
  }
  logger::L().Info("转发器监听已停止", {logger::Str("id", id)});
  return {};
}

void Manager::StopAll() {
  // Ids are copied because Stop locks mu_ itself and erases from the map. Its errors are dropped
  // here since it has already logged them.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids.reserve(slaves_.size());
    for (const auto& [id, s] : slaves_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Stop(id);
}

// Creates the log on first request and keeps it across stops and restarts of the forwarder.
std::shared_ptr<TrafficLog> Manager::Traffic(const std::string& id) const {
  std::lock_guard lock(logsMu_);
  auto& log = logs_[id];
  if (!log) log = std::make_shared<TrafficLog>(logSize_);
  return log;
}

void Manager::ForgetTraffic(const std::string& id) const {
  std::lock_guard lock(logsMu_);
  // Holders of the old log keep it alive; the next Traffic call makes a new, empty one.
  logs_.erase(id);
}

void Manager::SetTrafficLogSize(std::size_t n) {
  std::vector<std::shared_ptr<TrafficLog>> logs;
  {
    std::lock_guard lock(logsMu_);
    // Set under the same lock as the snapshot, so a log created afterwards already starts with the
    // new size.
    logSize_ = n;
    for (const auto& [id, log] : logs_) logs.push_back(log);
  }
  for (const auto& log : logs) log->SetCapacity(n);
}

std::shared_ptr<Slave> Manager::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = slaves_.find(id);
  return it == slaves_.end() ? nullptr : it->second;
}

bool Manager::IsRunning(const std::string& id) const { return find(id) != nullptr; }

// No value means not running, whereas an empty list means running without clients.
std::optional<std::vector<std::string>> Manager::ActiveClients(const std::string& id) const {
  auto s = find(id);
  if (!s) return std::nullopt;
  return s->ActiveClients();
}

void Manager::SetInterrupt(const std::string& id, bool enabled) {
  // Does nothing when the forwarder isn't running, and the setting is not kept for a later start.
  if (auto s = find(id)) s->SetInterrupt(enabled);
}

bool Manager::IsInterrupted(const std::string& id) const {
  auto s = find(id);
  return s && s->IsInterrupted();
}

std::uint16_t Manager::Port(const std::string& id) const {
  auto s = find(id);
  return s ? s->Port() : 0;
}

bool Manager::SetFaults(const std::string& id, const LinkFaults& faults) {
  auto s = find(id);
  if (!s) return false;
  s->SetFaults(faults);
  return true;
}

}  // namespace telvaro::forwarder

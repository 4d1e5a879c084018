#include "forwarder/manager.h"

#include <thread>

#include "forwarder/modbus/workers.h"
#include "logger/logger.h"

namespace telvaro::forwarder {

namespace {
constexpr const char* kIec104 = "iec104";
}

Manager::Manager(boost::asio::io_context& io, const store::ForwardingStore& mappings, const cache::ShardedMap* cache,
                 engine::DeviceControl* devices, const pointtable::Registry* pt, const simclock::Clock* clock,
                 event::EventBus* bus, metrics::SlaveTrafficFamily* traffic)
    : workers_(std::make_unique<modbus::SessionWorkers>(std::thread::hardware_concurrency())),
      deps_{&io, workers_.get(), &mappings, cache, devices, pt, clock, traffic},
      iecDeps_{&io, &mappings, cache, devices, pt, clock, bus, traffic} {}

Status Manager::Start(const model::Forwarder& fwd) {
  // Held throughout, so two starts never race for one forwarder or one port.
  std::lock_guard lock(mu_);
  if (runtimes_.contains(fwd.ID) || iec104_.contains(fwd.ID))
    return Error("转发器已在运行: " + fwd.ID, ErrCode::kState);
  if (fwd.Protocol == kIec104) {
    auto h = iec104::Run(fwd, iecDeps_);
    if (!h.ok()) return h.error();
    iec104_.emplace(fwd.ID, std::make_shared<iec104::Handle>(std::move(*h)));
    return {};
  }
  if (fwd.Protocol != modbus::kProtocolTcp && fwd.Protocol != modbus::kProtocolRtuOverTcp)
    return Error("暂不支持的协议: " + fwd.Protocol, ErrCode::kInvalid);
  auto h = modbus::Run(fwd, deps_);
  if (!h.ok()) return h.error();
  runtimes_.emplace(fwd.ID, std::make_shared<modbus::Handle>(std::move(*h)));
  return {};
}

Status Manager::Stop(const std::string& id) {
  std::shared_ptr<modbus::Handle> h;
  std::shared_ptr<iec104::Handle> iec;
  {
    std::lock_guard lock(mu_);
    if (auto i = iec104_.find(id); i != iec104_.end()) {
      iec = std::move(i->second);
      iec104_.erase(i);
    } else {
      auto it = runtimes_.find(id);
      if (it == runtimes_.end()) return {};
      h = std::move(it->second);
      runtimes_.erase(it);
    }
  }
  if (auto st = iec ? iec->Close() : h->Close(); !st.ok()) {
    logger::L().Warn("停止转发器监听失败", {logger::Str("id", id), logger::Err(st.error())});
    return st;
  }
  logger::L().Info("转发器监听已停止", {logger::Str("id", id)});
  return {};
}

void Manager::StopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids.reserve(runtimes_.size());
    for (const auto& [id, h] : runtimes_) ids.push_back(id);
    for (const auto& [id, h] : iec104_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Stop(id);
}

std::shared_ptr<modbus::Handle> Manager::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(id);
  return it == runtimes_.end() ? nullptr : it->second;
}

std::shared_ptr<iec104::Handle> Manager::findIec(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = iec104_.find(id);
  return it == iec104_.end() ? nullptr : it->second;
}

bool Manager::IsRunning(const std::string& id) const { return find(id) != nullptr || findIec(id) != nullptr; }

std::optional<std::vector<std::string>> Manager::ActiveClients(const std::string& id) const {
  if (auto iec = findIec(id)) return iec->ActiveClients();
  auto h = find(id);
  if (!h) return std::nullopt;
  return h->ActiveClients();
}

void Manager::SetInterrupt(const std::string& id, bool enabled) {
  if (auto iec = findIec(id)) return iec->SetInterrupt(enabled);
  if (auto h = find(id)) h->SetInterrupt(enabled);
}

bool Manager::IsInterrupted(const std::string& id) const {
  if (auto iec = findIec(id)) return iec->IsInterrupted();
  auto h = find(id);
  return h && h->IsInterrupted();
}

std::uint16_t Manager::Port(const std::string& id) const {
  if (auto iec = findIec(id)) return iec->Port();
  auto h = find(id);
  return h ? h->Port() : 0;
}

bool Manager::SetFaults(const std::string& id, const modbus::LinkFaults& faults) {
  auto h = find(id);
  if (!h) return false;
  h->SetFaults(faults);
  return true;
}

}  // namespace telvaro::forwarder

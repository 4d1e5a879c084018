#include "forwarder/modbus/slave.h"

#include <boost/asio/io_context.hpp>

#include "forwarder/modbus/faults.h"
#include "forwarder/modbus/regmap.h"
#include "forwarder/modbus/request_handler.h"
#include "forwarder/modbus/server.h"
#include "forwarder/modbus/workers.h"
#include "logger/logger.h"
#include "metrics/slave_traffic.h"
#include "util/strings.h"

namespace telvaro::forwarder::modbus {

Handle::Handle(std::shared_ptr<Server> server, std::shared_ptr<ForwardHandler> handler,
               std::shared_ptr<FaultInjector> faults)
    : server_(std::move(server)), handler_(std::move(handler)), faults_(std::move(faults)) {}

Status Handle::Close() {
  auto st = server_->Stop();
  if (!st.ok() && st.error().code() == ErrCode::kState) {
    // Called on a pool thread: waiting here could deadlock the pool.
    server_->AsyncStop(nullptr);
    return {};
  }
  return st;
}

void Handle::AsyncClose(std::function<void()> on_closed) { server_->AsyncStop(std::move(on_closed)); }
std::vector<std::string> Handle::ActiveClients() const { return handler_->ActiveClients(); }
void Handle::SetInterrupt(bool on) { handler_->SetInterrupt(on); }
bool Handle::IsInterrupted() const { return handler_->IsInterrupted(); }
std::uint16_t Handle::Port() const { return server_->Port(); }
void Handle::SetFaults(const LinkFaults& f) { faults_->Set(f); }
LinkFaults Handle::Faults() const { return faults_->Get(); }

Result<Handle> Run(const model::Forwarder& fwd, const SlaveDeps& deps) {
  std::shared_ptr<ForwardHandler> handler;
  if (fwd.UnitMode == model::kUnitModePerDevice) {
    auto units = buildUnitRegMaps(fwd.ID, *deps.mappings, *deps.registry);
    if (!units.ok()) return units.error();
    handler = std::make_shared<ForwardHandler>(
        std::move(*units), fwd.UnboundNoAnswer ? UnboundUnit::kNoAnswer : UnboundUnit::kException0B, deps.cache,
        deps.devices, deps.clock);
  } else {
    auto regMap = buildRegMap(fwd.ID, *deps.mappings, *deps.registry);
    if (!regMap.ok()) return regMap.error();
    handler = std::make_shared<ForwardHandler>(std::move(*regMap), deps.cache, deps.devices, deps.clock,
                                               fwd.DefaultSlaveAddr);
  }
  auto faults = ParseLinkFaultsText(fwd.LinkFaults);
  if (!faults.ok()) return faults.error().Wrap("链路故障参数无效: ");
  auto injector = std::make_shared<FaultInjector>();
  injector->Set(*faults);
  if (fwd.ListenPort < 0 || fwd.ListenPort > 65535) {
    return Error(util::Sprintf("创建 modbus server 失败(端口 %lld): ", static_cast<long long>(fwd.ListenPort)) +
                 util::Sprintf("port %lld out of range", static_cast<long long>(fwd.ListenPort)));
  }
  Server::Options opts;
  opts.Port = static_cast<std::uint16_t>(fwd.ListenPort);
  if (deps.traffic) opts.Traffic = deps.traffic->For("modbus", fwd.ID);
  if (SessionWorkers* w = deps.workers) opts.SessionLoop = [w]() -> boost::asio::io_context& { return w->Next(); };
  if (fwd.Protocol == kProtocolRtuOverTcp) opts.Frames = Server::Options::Framing::kRtu;
  opts.RtuBaud = fwd.RtuBaud > 0 ? static_cast<std::uint32_t>(fwd.RtuBaud) : kDefaultRtuBaud;
  opts.Faults = injector;
  auto server = std::make_shared<Server>(*deps.io, handler, opts);
  if (auto st = server->Start(); !st.ok()) {
    return st.error().Wrap(
        util::Sprintf("启动 modbus server 失败(端口 %lld,可能端口被占用): ", static_cast<long long>(fwd.ListenPort)));
  }
  logger::L().Info("Modbus 从站已启动",
                   {logger::Str("forwarder", fwd.ID), logger::Str("name", fwd.Name),
                    logger::Str("protocol", fwd.Protocol), logger::Int("port", server->Port()),
                    logger::Int("slave", fwd.DefaultSlaveAddr),
                    logger::Int("points", static_cast<int64_t>(handler->Points()))});
  return Handle(std::move(server), std::move(handler), std::move(injector));
}

}  // namespace telvaro::forwarder::modbus

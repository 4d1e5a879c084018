/*
 * Brings up a forwarder's Modbus slave and wraps it in a Handle. Run builds the register map, the
 * request handler on top of it and then the server, which is given the handler as a shared
 * pointer; a Handle is returned only once the server has started. The Handle passes stopping and
 * the port to the server, and client tracking and interruption to the handler.
 */
#include "app/forwarder/modbus/slave.h"

#include <boost/asio/io_context.hpp>

#include "app/forwarder/modbus/regmap.h"
#include "app/forwarder/modbus/request_handler.h"
#include "app/forwarder/modbus/server.h"
#include "app/forwarder/modbus/workers.h"
#include "logger/logger.h"
#include "metrics/slave_traffic.h"
#include "util/strings.h"

namespace telvaro::forwarder::modbus {

Handle::Handle(std::shared_ptr<Server> server, std::shared_ptr<ForwardHandler> handler)
    : server_(std::move(server)), handler_(std::move(handler)) {}

Status Handle::Close() {
  auto st = server_->Stop();
  if (!st.ok() && st.error().code() == ErrCode::kState) {
    // Called on a pool thread: waiting here could deadlock the pool.
    server_->AsyncStop(nullptr);
    // Success here only means that the stop was requested. No callback was given, so a caller that
    // must know when it ends uses AsyncClose.
    return {};
  }
  return st;
}

void Handle::AsyncClose(std::function<void()> on_closed) { server_->AsyncStop(std::move(on_closed)); }
std::vector<std::string> Handle::ActiveClients() const { return handler_->ActiveClients(); }
void Handle::SetInterrupt(bool on) { handler_->SetInterrupt(on); }
bool Handle::IsInterrupted() const { return handler_->IsInterrupted(); }
std::uint16_t Handle::Port() const { return server_->Port(); }

Result<Handle> Run(const model::Forwarder& fwd, const SlaveDeps& deps) {
  auto regMap = buildRegMap(fwd.ID, *deps.mappings, *deps.registry);
  if (!regMap.ok()) return regMap.error();
  auto handler = std::make_shared<ForwardHandler>(std::move(*regMap), deps.cache, deps.devices, deps.clock,
                                              fwd.DefaultSlaveAddr);
  // Checked before the cast to 16 bits below, which would turn 65537 into port 1. Port 0 passes.
  if (fwd.ListenPort < 0 || fwd.ListenPort > 65535) {
    return Error(util::Sprintf("创建 modbus server 失败(端口 %lld): ", static_cast<long long>(fwd.ListenPort)) +
                 util::Sprintf("port %lld out of range", static_cast<long long>(fwd.ListenPort)));
  }
  Server::Options opts;
  opts.Port = static_cast<std::uint16_t>(fwd.ListenPort);
  if (deps.traffic) opts.Traffic = deps.traffic->For("modbus", fwd.ID);
  // The lambda keeps the bare pointer, so the workers must outlive the server's use of it. Without
  // workers the option stays unset.
  if (SessionWorkers* w = deps.workers) opts.SessionLoop = [w]() -> boost::asio::io_context& { return w->Next(); };
  auto server = std::make_shared<Server>(*deps.io, handler, opts);
  if (auto st = server->Start(); !st.ok()) {
    return st.error().Wrap(
        util::Sprintf("启动 modbus server 失败(端口 %lld,可能端口被占用): ", static_cast<long long>(fwd.ListenPort)));
  }
  logger::L().Info("Modbus 从站已启动",
                   {logger::Str("forwarder", fwd.ID), logger::Str("name", fwd.Name),
                    logger::Int("port", server->Port()), logger::Int("slave", fwd.DefaultSlaveAddr),
                    logger::Int("points", static_cast<int64_t>(handler->Points()))});
  // Moved only now, because the log entry above still reads both pointers.
  return Handle(std::move(server), std::move(handler));
}

}  // namespace telvaro::forwarder::modbus

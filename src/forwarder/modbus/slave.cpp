/*
 * Turns a forwarder's configuration into a running Modbus server, and reports the same register
 * layout as a table without opening a port. Both paths build their map through MapOf, so the
 * description and the served registers follow the same layout rules. For a start, the map moves
 * into a request handler, the handler and a fault injector are shared with the server, and the
 * resulting slave object keeps all three for later control calls. DescribeMapping stands apart: it
 * works out one mapping's addresses from the stored records alone.
 */
#include "forwarder/modbus/slave.h"

#include <boost/asio/io_context.hpp>

#include "forwarder/modbus/limits.h"
#include "forwarder/modbus/register_map.h"
#include "forwarder/modbus/request_handler.h"
#include "forwarder/modbus/server.h"
#include "forwarder/slave/link_faults.h"
#include "forwarder/slave/served_points.h"
#include "logger/logger.h"
#include "metrics/slave_traffic.h"
#include "util/strings.h"

namespace telvaro::forwarder::modbus {

namespace {

// Thin owner that routes control calls to the part that holds the state: the server for the socket
// and connections, the handler for clients, interruption and points, the injector for faults. The
// server holds the same handler and injector, so a change made here reaches requests on
// connections that are already open.
class ModbusSlave final : public Slave {
 public:
  ModbusSlave(std::shared_ptr<Server> server, std::shared_ptr<ForwardHandler> handler,
              std::shared_ptr<FaultInjector> faults)
      : server_(std::move(server)), handler_(std::move(handler)), faults_(std::move(faults)) {}
  // Begins the stop without waiting, so destruction does not block; a caller that needs the port
  // closed must use Close or AsyncClose first.
  ~ModbusSlave() override { server_->AsyncStop(nullptr); }

  Status Close() override {
    auto st = server_->Stop();
    // Stop refuses with kState on a thread that runs the io_context and has then stopped nothing,
    // so the stop must still be started here. In that case success means only that closing has
    // begun, and connections may still be open on return.
    if (!st.ok() && st.error().code() == ErrCode::kState) {
      // Called on a pool thread: waiting here could deadlock the pool.
      server_->AsyncStop(nullptr);
      return {};
    }
    return st;
  }
  void AsyncClose(std::function<void()> on_closed) override { server_->AsyncStop(std::move(on_closed)); }
  std::vector<std::string> ActiveClients() const override { return handler_->ActiveClients(); }
  void SetInterrupt(bool on) override { handler_->SetInterrupt(on); }
  bool IsInterrupted() const override { return handler_->IsInterrupted(); }
  std::uint16_t Port() const override { return server_->Port(); }
  void SetFaults(const LinkFaults& f) override { faults_->Set(f); }
  std::size_t Points() const override { return handler_->Points(); }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<ForwardHandler> handler_;
  std::shared_ptr<FaultInjector> faults_;
};

// The register map a start of the forwarder serves.
Result<RegisterMap> MapOf(const model::Forwarder& fwd, const SlaveDeps& deps) {
  auto served = BuildServedPoints(fwd, deps, ServeOptions{.SystemPoints = true});
  if (!served.ok()) return served.error();
  const model::ModbusParams& params = fwd.Params.Modbus;
  LayoutOptions layout;
  // Any value other than the native one, including an unknown or empty one, selects the packed
  // layout. UnitMode below is treated the same way: only per_device enables the gateway.
  layout.Native = params.RegisterLayout == model::kLayoutNative;
  layout.Gateway = params.UnitMode == model::kUnitModePerDevice;
  layout.SlaveAddr = fwd.DefaultSlaveAddr;
  return BuildRegisterMap(std::move(*served), layout);
}

// Everything that can be checked without a socket comes first: map, faults, then port range. The
// listener opens last, so an earlier error leaves nothing to close.
Result<std::unique_ptr<Slave>> Start(const model::Forwarder& fwd, const SlaveDeps& deps, bool rtu) {
  auto map = MapOf(fwd, deps);
  if (!map.ok()) return map.error();
  const model::ModbusParams& params = fwd.Params.Modbus;
  auto handler = std::make_shared<ForwardHandler>(
      std::move(*map), deps.cache, deps.devices, deps.clock,
      params.UnboundNoAnswer ? UnboundUnit::kNoAnswer : UnboundUnit::kException0B);
  auto faults = ParseLinkFaultsText(fwd.Params.LinkFaults);
  if (!faults.ok()) return faults.error().Wrap("链路故障参数无效: ");
  // Created even when no faults are configured, because SetFaults later changes this same object
  // in the running server.
  auto injector = std::make_shared<FaultInjector>();
  injector->Set(*faults);
  // Must precede the cast to 16 bits: 65536 would wrap to 0, which the server takes as a request
  // for a free port.
  if (fwd.ListenPort < 0 || fwd.ListenPort > 65535) {
    return Error(util::Sprintf("创建 modbus server 失败(端口 %lld): ", static_cast<long long>(fwd.ListenPort)) +
                 util::Sprintf("port %lld out of range", static_cast<long long>(fwd.ListenPort)));
  }
  Server::Options opts;
  opts.Port = static_cast<std::uint16_t>(fwd.ListenPort);
  if (deps.traffic) opts.Traffic = deps.traffic->For("modbus", fwd.ID);
  opts.Log = deps.log;
  opts.Loops = deps.loops;
  if (rtu) opts.Frames = Server::Options::Framing::kRtu;
  // A zero or negative stored rate falls back to the default; a negative one would otherwise
  // become a huge unsigned value.
  opts.RtuBaud = params.RtuBaud > 0 ? static_cast<std::uint32_t>(params.RtuBaud) : kDefaultRtuBaud;
  opts.Faults = injector;
  auto server = std::make_shared<Server>(*deps.io, handler, opts);
  if (auto st = server->Start(); !st.ok()) {
    return st.error().Wrap(
        util::Sprintf("启动 modbus server 失败(端口 %lld,可能端口被占用): ", static_cast<long long>(fwd.ListenPort)));
  }
  // Logs the server's port rather than the configured one, so a ListenPort of 0 shows the port
  // actually chosen. This has to run before the return below moves the server and handler away.
  logger::L().Info("Modbus 从站已启动",
                   {logger::Str("forwarder", fwd.ID), logger::Str("name", fwd.Name),
                    logger::Str("protocol", fwd.Protocol), logger::Int("port", server->Port()),
                    logger::Int("slave", fwd.DefaultSlaveAddr),
                    logger::Int("points", static_cast<int64_t>(handler->Points()))});
  return std::unique_ptr<Slave>(std::make_unique<ModbusSlave>(std::move(server), std::move(handler), std::move(injector)));
}

}  // namespace

// Without a point definition the mapping is described as a single holding register at its target
// address, whatever the layout.
void DescribeMapping(const model::Forwarder& fwd, const model::PointWithDevice& row,
                     const model::PointDefinition* def, util::Json& out) {
  const bool native = fwd.Params.Modbus.RegisterLayout == model::kLayoutNative;
  out["data_type"] = def != nullptr ? def->DataType : std::string();
  const int64_t quantity = def != nullptr ? def->Quantity : 1;
  out["quantity"] = quantity;
  // The range is inclusive and counted from the mapping's own address, even in the native layout:
  // target 100 with quantity 2 ends at 101, while served_addr may lie elsewhere.
  out["end_addr"] = def != nullptr ? row.TargetAddr + quantity - 1 : row.TargetAddr;
  out["served_addr"] = native && def != nullptr ? int64_t{def->Address} : row.TargetAddr;
  out["register"] = native && def != nullptr ? model::RegisterTableName(def->Register) : "holding";
}

Result<std::unique_ptr<Slave>> StartTcp(const model::Forwarder& fwd, const SlaveDeps& deps) {
  return Start(fwd, deps, false);
}

Result<std::unique_ptr<Slave>> StartRtu(const model::Forwarder& fwd, const SlaveDeps& deps) {
  return Start(fwd, deps, true);
}

Result<ServedMap> DescribeServed(const model::Forwarder& fwd, const SlaveDeps& deps) {
  auto map = MapOf(fwd, deps);
  if (!map.ok()) return map.error();
  ServedMap out;
  out.Columns = {"unit_id", "address", "end_address", "quantity", "register", "function", "data_type", "byte_order",
                 "scale",   "unit",    "device_id",   "device",   "field",    "point",    "writable"};
  // The index is the unit id, and a null entry means that no registers are laid out for that unit.
  for (std::size_t unit = 0; unit < map->Units.size(); ++unit) {
    const UnitRegisters* regs = map->Units[unit].get();
    if (regs == nullptr) continue;
    for (const bool input : {false, true}) {
      for (const RegisterSpan& s : (input ? regs->Input : regs->Holding).Spans) {
        const ServedPoint& p = *s.Point;
        // System spans belong to no device, so their Device value must not index Devices, and
        // their type, byte order and scale come from Info or fixed defaults instead of Def.
        const bool device = s.Device != RegisterSpan::kSystem;
        util::Json row = util::Json::object();
        row["unit_id"] = unit;
        row["address"] = s.Addr;
        // End is exclusive: a span with Addr 10 and End 12 is reported as 10 to 11, quantity 2.
        row["end_address"] = s.End - 1;
        row["quantity"] = s.End - s.Addr;
        row["register"] = input ? "input" : "holding";
        row["function"] = input ? 4 : 3;
        row["data_type"] = device ? p.Def->DataType : p.Info.DataType;
        row["byte_order"] = device && !p.Def->ByteOrder.empty() ? p.Def->ByteOrder : "ABCD";
        row["scale"] = device ? p.Def->Scale : 1.0;
        row["unit"] = p.Info.Unit;
        row["device_id"] = device ? map->Served.Devices[s.Device].UUID : "";
        row["device"] = device ? map->Served.Devices[s.Device].Name : "";
        row["field"] = p.Info.Field;
        row["point"] = p.Info.Name;
        // Input registers can only be read in Modbus, so a point served there is reported as not
        // writable even if its own flag says otherwise.
        row["writable"] = !input && p.Info.Writable;
        out.Rows.push_back(std::move(row));
      }
    }
  }
  return out;
}

}  // namespace telvaro::forwarder::modbus

#include "forwarder/modbus/request_handler.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cache/sharded_map.h"
#include "engine/control.h"
#include "forwarder/modbus/codec.h"
#include "logger/logger.h"

namespace telvaro::forwarder::modbus {

namespace {

// Spans a read of 125 registers can meet: one per first register from the
// widest span's reach before it to its end.
constexpr std::size_t kMaxWindow = kMaxReadRegisters + 256;

std::int64_t Nanos(util::Time t) { return t.time_since_epoch().count(); }

}  // namespace

ForwardHandler::ForwardHandler(RegisterMap map, const cache::ShardedMap* cache, engine::DeviceControl* devices,
                               const simclock::Clock* clock, UnboundUnit unbound, std::function<util::Time()> now)
    : map_(std::move(map)),
      unbound_(unbound),
      cache_(cache),
      devices_(devices),
      clock_(clock),
      now_(now ? std::move(now) : std::function<util::Time()>(util::WallNow)) {}

std::shared_ptr<ConnectionState> ForwardHandler::Attach(std::string_view client) {
  if (client.empty()) return nullptr;
  return clientOf(client);
}

BitsResult ForwardHandler::HandleCoils(const BitsRequest&) { return ExceptionCode::kIllegalFunction; }
BitsResult ForwardHandler::HandleDiscreteInputs(const BitsRequest&) { return ExceptionCode::kIllegalFunction; }

const UnitRegisters* ForwardHandler::unitOf(std::uint8_t unit, ExceptionCode& refused) const {
  const UnitRegisters* u = map_.Units[unit].get();
  if (u == nullptr) {
    if (!map_.Gateway) refused = ExceptionCode::kIllegalFunction;
    else refused = unbound_ == UnboundUnit::kNoAnswer ? ExceptionCode::kNoAnswer : ExceptionCode::kGatewayTargetFailed;
  }
  return u;
}

RegistersResult ForwardHandler::HandleHoldingRegisters(const RegistersRequest& req) {
  markClient(req);
  if (IsInterrupted()) return ExceptionCode::kServerDeviceFailure;
  ExceptionCode refused{};
  const UnitRegisters* u = unitOf(req.UnitID, refused);
  if (u == nullptr) return refused;
  return req.IsWrite ? write(u->Holding, req) : read(u->Holding, req);
}

RegistersResult ForwardHandler::HandleInputRegisters(const RegistersRequest& req) {
  ExceptionCode refused{};
  const UnitRegisters* u = unitOf(req.UnitID, refused);
  // A unit without input registers (every "packed" one) has no function 04.
  if (u == nullptr || u->Input.Empty()) return map_.Gateway && u == nullptr ? refused : ExceptionCode::kIllegalFunction;
  markClient(req);
  if (IsInterrupted()) return ExceptionCode::kServerDeviceFailure;
  return read(u->Input, req);
}

RegistersResult ForwardHandler::read(const RegisterTable& table, const RegistersRequest& req) const {
  const std::vector<RegisterSpan>& spans = table.Spans;
  const std::uint32_t start = req.Address;
  const std::uint32_t reqEnd = start + req.Quantity;  // at most 65536
  // The answer goes into the request's room, or (a call from outside a
  // server) into this thread's own.
  thread_local std::array<std::uint16_t, kMaxReadRegisters> own;
  const std::span<std::uint16_t> result =
      req.Out.size() >= req.Quantity ? req.Out.first(req.Quantity) : std::span(own).first(req.Quantity);
  std::fill(result.begin(), result.end(), std::uint16_t{0});

  // Spans starting more than the widest span's width before the request
  // cannot reach into it.
  const std::uint32_t from = start > table.MaxQuantity ? start - table.MaxQuantity : 0;
  const std::size_t first = static_cast<std::size_t>(
      std::lower_bound(spans.begin(), spans.end(), from, [](const RegisterSpan& s, std::uint32_t a) { return s.Addr < a; }) -
      spans.begin());
  std::size_t last = first;
  while (last < spans.size() && spans[last].Addr < reqEnd) ++last;
  const auto overlaps = [&](const RegisterSpan& s) { return std::max(start, s.Addr) < std::min(s.End, reqEnd); };

  // Each run of spans of one device: its interruption looked up once, its
  // values read from its live entry under one lock. An interrupted device
  // fails the request at its first span inside the request, in address
  // order with the encoding failures below.
  std::array<double, kMaxWindow> values;
  std::size_t interruptedAt = last;
  const ServedPoints& served = map_.Served;
  for (std::size_t i = first; i < last;) {
    const ServedPoint& p = *spans[i].Point;
    if (p.Source != ValueSource::kDevice) {
      values[i - first] = ServedPoints::SystemValue(p.Source, clock_);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < last && spans[j].Point->Source == ValueSource::kDevice && spans[j].Point->Device == p.Device) ++j;
    if (interruptedAt == last && served.Interrupted(*cache_, p.Device)) {
      for (std::size_t k = i; k < j && interruptedAt == last; ++k)
        if (overlaps(spans[k])) interruptedAt = k;
    }
    served.ReadDevice(*cache_, p.Device, std::span(table.Slots).subspan(i, j - i),
                      std::span(values).subspan(i - first, j - i));
    i = j;
  }

  // Registers before `next` are covered by the spans seen so far.
  std::uint32_t next = start;
  bool holes = false;
  for (std::size_t i = first; i < last; ++i) {
    const RegisterSpan& s = spans[i];
    if (!overlaps(s)) continue;
    if (i == interruptedAt) return interruptedCode();
    const std::uint32_t lo = std::max(start, s.Addr);
    const std::uint32_t hi = std::min(s.End, reqEnd);
    if (!s.Format.ok()) {
      logger::L().Warn("读出值编码失败", {logger::Str("field", s.Point->Info.Field), logger::Err(s.Format.error())});
      return ExceptionCode::kIllegalDataValue;
    }
    std::array<std::uint16_t, 2> words{};
    const std::size_t n = EncodeWords(values[i - first], *s.Format, words);
    for (std::uint32_t r = lo; r < hi; ++r) {
      const std::uint32_t word = r - s.Addr;
      // Registers declared beyond the words the data type encodes read 0.
      result[r - start] = word < n ? words[word] : 0;
    }
    if (next < lo) holes = true;
    next = std::max(next, hi);
  }
  if (holes || next < reqEnd) return ExceptionCode::kIllegalDataAddress;
  return std::span<const std::uint16_t>(result);
}

RegistersResult ForwardHandler::write(const RegisterTable& table, const RegistersRequest& req) {
  const RegisterSpan* s = table.StartingAt(req.Address);
  // The system registers are read-only.
  if (s != nullptr && s->Point->Source != ValueSource::kDevice) return ExceptionCode::kIllegalDataValue;
  if (s == nullptr || req.Quantity != s->End - s->Addr) return ExceptionCode::kIllegalDataAddress;
  const ServedPoint& p = *s->Point;
  const std::string& uuid = map_.Served.Devices[p.Device].UUID;
  if (map_.Served.Interrupted(*cache_, p.Device)) return interruptedCode();
  if (!p.Info.Writable) return ExceptionCode::kIllegalDataValue;
  auto value = Decode(req.Values, RegisterFormat{p.Def->DataType, p.Def->ByteOrder, p.Def->Scale});
  if (!value.ok()) {
    logger::L().Warn("控制点解码失败", {logger::Str("field", p.Info.Field), logger::Err(value.error())});
    return ExceptionCode::kIllegalDataValue;
  }
  if (devices_) {
    auto st = devices_->SendControl(uuid, engine::ControlCmd{p.Info.Field, *value});
    if (!st.ok()) {
      logger::L().Debug("控制命令未投递(设备可能未运行)",
                        {logger::Str("dev", uuid), logger::Str("field", p.Info.Field), logger::Err(st.error())});
    }
  }
  logger::L().Info("收到控制写入", {logger::Str("dev", uuid), logger::Str("field", p.Info.Field),
                                     logger::Float("value", *value), logger::Str("from", req.ClientAddr)});
  return std::span<const std::uint16_t>{};
}

std::shared_ptr<ForwardHandler::Client> ForwardHandler::clientOf(std::string_view addr) {
  std::lock_guard lock(clientsMu_);
  auto it = clients_.find(addr);
  if (it == clients_.end()) it = clients_.emplace(std::string(addr), std::make_shared<Client>()).first;
  return it->second;
}

void ForwardHandler::markClient(const RegistersRequest& req) {
  if (req.Conn != nullptr) {  // what Attach handed out: one store, no lookup
    static_cast<Client*>(req.Conn)->Seen.store(Nanos(now_()), std::memory_order_relaxed);
    return;
  }
  if (req.ClientAddr.empty()) return;
  clientOf(req.ClientAddr)->Seen.store(Nanos(now_()), std::memory_order_relaxed);
}

std::vector<std::string> ForwardHandler::ActiveClients() {
  const std::int64_t cutoff = Nanos(now_() - kClientWindow);
  std::vector<std::string> out;
  {
    std::lock_guard lock(clientsMu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      const std::int64_t seen = it->second->Seen.load(std::memory_order_relaxed);
      if (seen > cutoff) {
        out.push_back(it->first);
        ++it;
      } else if (it->second.use_count() == 1) {  // no connection holds it
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace telvaro::forwarder::modbus

#include "forwarder/modbus/request_handler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <ctime>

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

// Wall-clock nanoseconds to a few milliseconds, without reading the TSC:
// plenty for a 30 s window.
std::int64_t CoarseWallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

ForwardHandler::ForwardHandler(RegisterMap map, const cache::ShardedMap* cache, engine::DeviceControl* devices,
                               const simclock::Clock* clock, UnboundUnit unbound, std::function<util::Time()> now)
    : map_(std::move(map)),
      unbound_(unbound),
      cache_(cache),
      devices_(devices),
      clock_(clock),
      now_(std::move(now)) {}

std::shared_ptr<ConnectionState> ForwardHandler::Attach(std::string_view client) {
  auto conn = std::make_shared<Connection>();
  if (!client.empty()) {
    conn->Who = clientOf(client);
    conn->Who->Open.fetch_add(1, std::memory_order_relaxed);
    conn->Who->Attached.store(true, std::memory_order_relaxed);
  }
  return conn;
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

bool ForwardHandler::sameAsLast(const Connection::LastRead& last, const RegisterTable& table,
                                const RegistersRequest& req) const {
  if (last.Table != &table || last.Start != req.Address || last.Quantity != req.Quantity) return false;
  const std::vector<RegisterSpan>& spans = table.Spans;
  std::size_t run = 0, sys = 0;
  for (std::size_t i = last.First; i < last.Last;) {
    const RegisterSpan& s = spans[i];
    if (s.Device == RegisterSpan::kSystem) {
      if (ServedPoints::SystemValue(s.Point->Source, clock_) != last.System[sys++]) return false;
      ++i;
      continue;
    }
    // An interrupted device is answered as such, never from what was kept.
    if (map_.Served.Interrupted(*cache_, s.Device)) return false;
    if (map_.Served.Version(*cache_, s.Device) != last.Versions[run++]) return false;
    i = std::min<std::size_t>(s.RunEnd, last.Last);
  }
  return true;
}

RegistersResult ForwardHandler::read(const RegisterTable& table, const RegistersRequest& req) const {
  const std::vector<RegisterSpan>& spans = table.Spans;
  const std::uint32_t start = req.Address;
  const std::uint32_t reqEnd = start + req.Quantity;  // at most 65536
  // The answer goes into the request's room, or (a call from outside a
  // server) into this thread's own. Every register is written by a span
  // over it, or is a hole and the answer an exception: nothing to clear.
  thread_local std::array<std::uint16_t, kMaxReadRegisters> own;
  const std::span<std::uint16_t> result =
      req.Out.size() >= req.Quantity ? req.Out.first(req.Quantity) : std::span(own).first(req.Quantity);
  Connection::LastRead* last = req.Conn != nullptr ? &static_cast<Connection*>(req.Conn)->Last : nullptr;
  if (last != nullptr && sameAsLast(*last, table, req)) {
    std::copy_n(last->Words.begin(), req.Quantity, result.begin());
    return std::span<const std::uint16_t>(result);
  }

  // Spans starting more than the widest span's width before the request
  // cannot reach into it.
  const std::uint32_t from = start > table.MaxQuantity ? start - table.MaxQuantity : 0;
  const auto byAddr = [](const RegisterSpan& s, std::uint32_t a) { return s.Addr < a; };
  const std::size_t first =
      static_cast<std::size_t>(std::lower_bound(spans.begin(), spans.end(), from, byAddr) - spans.begin());
  const std::size_t last_ = static_cast<std::size_t>(
      std::lower_bound(spans.begin() + static_cast<std::ptrdiff_t>(first), spans.end(), reqEnd, byAddr) -
      spans.begin());
  const auto overlaps = [&](const RegisterSpan& s) { return std::max(start, s.Addr) < std::min(s.End, reqEnd); };

  // Each run of spans of one device: its interruption looked up once, its
  // values read from its live entry under one lock. An interrupted device
  // fails the request at its first span inside the request, in address
  // order with the encoding failures below. What the answer is made from is
  // noted for the connection.
  std::array<double, kMaxWindow> values;
  std::size_t interruptedAt = last_;
  const ServedPoints& served = map_.Served;
  if (last != nullptr) {
    last->Table = nullptr;  // kept only once the answer is whole
    last->Versions.clear();
    last->System.clear();
  }
  for (std::size_t i = first; i < last_;) {
    const RegisterSpan& s = spans[i];
    if (s.Device == RegisterSpan::kSystem) {
      values[i - first] = ServedPoints::SystemValue(s.Point->Source, clock_);
      if (last != nullptr) last->System.push_back(values[i - first]);
      ++i;
      continue;
    }
    const std::size_t j = std::min<std::size_t>(s.RunEnd, last_);
    if (interruptedAt == last_ && served.Interrupted(*cache_, s.Device)) {
      for (std::size_t k = i; k < j && interruptedAt == last_; ++k)
        if (overlaps(spans[k])) interruptedAt = k;
    }
    const std::uint64_t version = served.ReadDevice(*cache_, s.Device, std::span(table.Slots).subspan(i, j - i),
                                                    std::span(values).subspan(i - first, j - i));
    if (last != nullptr) last->Versions.push_back(version);
    i = j;
  }

  // Registers before `next` are covered by the spans seen so far.
  std::uint32_t next = start;
  bool holes = false;
  for (std::size_t i = first; i < last_; ++i) {
    const RegisterSpan& s = spans[i];
    if (!overlaps(s)) continue;
    if (i == interruptedAt) return interruptedCode();
    if (!s.FormatOk) {
      logger::L().Warn("读出值编码失败", {logger::Str("field", s.Point->Info.Field), logger::Err(s.FormatError)});
      return ExceptionCode::kIllegalDataValue;
    }
    const std::uint32_t lo = std::max(start, s.Addr);
    const std::uint32_t hi = std::min(s.End, reqEnd);
    std::array<std::uint16_t, 2> words{};
    const std::size_t n = EncodeWords(values[i - first], s.Format, words);
    std::uint16_t* out = result.data() + (lo - start);
    if (lo == s.Addr && hi - lo == n) {  // the whole point, as wide as its words: the common case
      out[0] = words[0];
      if (n == 2) out[1] = words[1];
    } else {
      for (std::uint32_t r = lo; r < hi; ++r) {
        const std::uint32_t word = r - s.Addr;
        // Registers declared beyond the words the data type encodes read 0.
        *out++ = word < n ? words[word] : 0;
      }
    }
    if (next < lo) holes = true;
    next = std::max(next, hi);
  }
  if (holes || next < reqEnd) return ExceptionCode::kIllegalDataAddress;
  if (last != nullptr) {
    last->Table = &table;
    last->Start = start;
    last->Quantity = req.Quantity;
    last->First = static_cast<std::uint32_t>(first);
    last->Last = static_cast<std::uint32_t>(last_);
    std::copy(result.begin(), result.end(), last->Words.begin());
  }
  return std::span<const std::uint16_t>(result);
}

RegistersResult ForwardHandler::write(const RegisterTable& table, const RegistersRequest& req) {
  const RegisterSpan* s = table.StartingAt(req.Address);
  // The system registers are read-only.
  if (s != nullptr && s->Device == RegisterSpan::kSystem) return ExceptionCode::kIllegalDataValue;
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

std::int64_t ForwardHandler::nowNanos() const { return now_ ? Nanos(now_()) : CoarseWallNanos(); }

void ForwardHandler::markClient(const RegistersRequest& req) {
  Client* c = req.Conn != nullptr ? static_cast<Connection*>(req.Conn)->Who.get() : nullptr;  // no lookup
  std::shared_ptr<Client> looked;
  if (c == nullptr) {
    if (req.ClientAddr.empty()) return;
    looked = clientOf(req.ClientAddr);
    c = looked.get();
  }
  // Written only when the clock moved, so requests within one tick of the
  // coarse clock leave the line unwritten.
  const std::int64_t t = nowNanos();
  if (c->Seen.load(std::memory_order_relaxed) != t) c->Seen.store(t, std::memory_order_relaxed);
}

std::vector<std::string> ForwardHandler::ActiveClients() {
  const std::int64_t cutoff = nowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(kClientWindow).count();
  std::vector<std::string> out;
  {
    std::lock_guard lock(clientsMu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      const Client& c = *it->second;
      const std::int64_t seen = c.Seen.load(std::memory_order_relaxed);
      const bool gone = c.Attached.load(std::memory_order_relaxed) && c.Open.load(std::memory_order_relaxed) == 0;
      if (seen > cutoff && !gone) {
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

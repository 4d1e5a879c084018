#include "forwarder/modbus/request_handler.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cache/sharded_map.h"
#include "engine/control.h"
#include "forwarder/modbus/codec.h"
#include "simclock/clock.h"
#include "logger/logger.h"

namespace telvaro::forwarder::modbus {

namespace {

bool isSysReg(std::uint32_t addr) { return addr >= kSysRegHour && addr <= kSysRegSpeed; }

}  // namespace

std::unique_ptr<ForwardHandler::Space> ForwardHandler::makeSpace(RegMap regMap) {
  auto sp = std::make_unique<Space>();
  sp->regMap = std::move(regMap);
  sp->spans.reserve(sp->regMap.size());
  std::unordered_map<std::string_view, std::uint32_t> deviceIndex;
  for (const auto& [addr, e] : sp->regMap) {
    const auto dev = deviceIndex.try_emplace(e.DeviceUUID, static_cast<std::uint32_t>(deviceIndex.size())).first->second;
    sp->spans.push_back({addr, std::uint32_t{addr} + e.PD.Quantity, &e, dev,
                         Resolve(RegisterFormat{e.PD.DataType, e.PD.ByteOrder, e.PD.Scale})});
    sp->maxQuantity = std::max<std::uint32_t>(sp->maxQuantity, e.PD.Quantity);
  }
  std::sort(sp->spans.begin(), sp->spans.end(), [](const Span& a, const Span& b) { return a.addr < b.addr; });
  sp->fields.reserve(sp->spans.size());
  for (const Span& s : sp->spans) sp->fields.push_back(&s.e->Field);
  return sp;
}

ForwardHandler::ForwardHandler(RegMap regMap, const cache::ShardedMap* cache, engine::DeviceControl* devices,
                               const simclock::Clock* clock, std::uint8_t slaveAddr, std::function<util::Time()> now)
    : gateway_(false),
      cache_(cache),
      devices_(devices),
      clock_(clock),
      now_(now ? std::move(now) : std::function<util::Time()>(util::WallNow)) {
  points_ = regMap.size();
  units_[slaveAddr] = makeSpace(std::move(regMap));
}

ForwardHandler::ForwardHandler(UnitRegMaps units, UnboundUnit unbound, const cache::ShardedMap* cache,
                               engine::DeviceControl* devices, const simclock::Clock* clock,
                               std::function<util::Time()> now)
    : gateway_(true),
      unbound_(unbound),
      cache_(cache),
      devices_(devices),
      clock_(clock),
      now_(now ? std::move(now) : std::function<util::Time()>(util::WallNow)) {
  for (auto& [unit, m] : units) {
    if (unit < 1 || unit > 247) continue;
    points_ += m.size();
    units_[unit] = makeSpace(std::move(m));
  }
}

BitsResult ForwardHandler::HandleCoils(const BitsRequest&) { return ExceptionCode::kIllegalFunction; }
BitsResult ForwardHandler::HandleDiscreteInputs(const BitsRequest&) { return ExceptionCode::kIllegalFunction; }
RegistersResult ForwardHandler::HandleInputRegisters(const RegistersRequest&) {
  return ExceptionCode::kIllegalFunction;
}

RegistersResult ForwardHandler::HandleHoldingRegisters(const RegistersRequest& req) {
  markClient(req.ClientAddr);
  if (IsInterrupted()) return ExceptionCode::kServerDeviceFailure;
  const Space* sp = units_[req.UnitID].get();
  if (sp == nullptr) {
    if (!gateway_) return ExceptionCode::kIllegalFunction;
    return unbound_ == UnboundUnit::kNoAnswer ? ExceptionCode::kNoAnswer : ExceptionCode::kGatewayTargetFailed;
  }
  return req.IsWrite ? write(*sp, req) : read(*sp, req);
}

RegistersResult ForwardHandler::read(const Space& space, const RegistersRequest& req) {
  const std::vector<Span>& spans = space.spans;
  const std::uint32_t start = req.Address;
  const std::uint32_t reqEnd = start + req.Quantity;  // at most 65536
  std::vector<std::uint16_t> result(req.Quantity, 0);
  // Registers before `next` are covered by the entries seen so far; a hole
  // in between is fine only where the system registers fill it.
  std::uint32_t next = start;
  bool holes = false;
  const auto hole = [&](std::uint32_t a, std::uint32_t b) {
    if (a < b && (a < kSysRegHour || b > kSysRegSpeed + 1u)) holes = true;
  };
  // Entries starting more than space.maxQuantity registers before the request
  // cannot reach into it.
  const std::uint32_t from = start > space.maxQuantity ? start - space.maxQuantity : 0;
  const auto first = std::lower_bound(spans.begin(), spans.end(), from,
                                      [](const Span& s, std::uint32_t a) { return s.addr < a; }) -
                     spans.begin();
  std::size_t last = static_cast<std::size_t>(first);
  while (last < spans.size() && spans[last].addr < reqEnd) ++last;

  const auto overlaps = [&](const Span& sp) { return std::max(start, sp.addr) < std::min(sp.end, reqEnd); };

  // Each run of entries of one device: its interruption looked up once, its
  // values read from the cache under one lock. An interrupted device fails
  // the request at its first entry inside the request, in address order with
  // the encoding failures below.
  std::vector<double> values(last - first);
  std::size_t interruptedAt = last;
  for (std::size_t i = first; i < last;) {
    std::size_t j = i + 1;
    while (j < last && spans[j].dev == spans[i].dev) ++j;
    const std::string& uuid = spans[i].e->DeviceUUID;
    if (devices_ && interruptedAt == last && devices_->IsDeviceInterrupted(uuid)) {
      for (std::size_t k = i; k < j && interruptedAt == last; ++k)
        if (overlaps(spans[k])) interruptedAt = k;
    }
    cache_->GetValues(uuid, std::span(space.fields).subspan(i, j - i), std::span(values).subspan(i - first));
    i = j;
  }

  for (std::size_t i = first; i < last; ++i) {
    const Span& sp = spans[i];
    if (!overlaps(sp)) continue;
    if (i == interruptedAt) return interruptedCode();
    const std::uint32_t lo = std::max(start, sp.addr);
    const std::uint32_t hi = std::min(sp.end, reqEnd);
    if (!sp.fmt.ok()) {
      logger::L().Warn("读出值编码失败", {logger::Str("field", sp.e->Field), logger::Err(sp.fmt.error())});
      return ExceptionCode::kIllegalDataValue;
    }
    std::array<std::uint16_t, 2> words{};
    const std::size_t n = EncodeWords(values[i - first], *sp.fmt, words);
    for (std::uint32_t r = lo; r < hi; ++r) {
      const std::uint32_t word = r - sp.addr;
      // Registers declared beyond the words the data type encodes read 0.
      result[r - start] = word < n ? words[word] : 0;
    }
    hole(next, lo);
    next = std::max(next, hi);
  }
  hole(next, reqEnd);
  for (std::uint32_t r = std::max<std::uint32_t>(start, kSysRegHour); r < reqEnd && r <= kSysRegSpeed; ++r) {
    result[r - start] = sysRegValue(static_cast<std::uint16_t>(r));
  }
  if (holes) return ExceptionCode::kIllegalDataAddress;
  return result;
}

RegistersResult ForwardHandler::write(const Space& space, const RegistersRequest& req) {
  if (isSysReg(req.Address)) return ExceptionCode::kIllegalDataValue;
  auto found = space.regMap.find(req.Address);
  if (found == space.regMap.end() || req.Quantity != found->second.PD.Quantity) return ExceptionCode::kIllegalDataAddress;
  const RegEntry& e = found->second;
  if (devices_ && devices_->IsDeviceInterrupted(e.DeviceUUID)) return interruptedCode();
  if (!e.PD.Writable) return ExceptionCode::kIllegalDataValue;
  auto value = Decode(req.Values, e.PD);
  if (!value.ok()) {
    logger::L().Warn("控制点解码失败", {logger::Str("field", e.Field), logger::Err(value.error())});
    return ExceptionCode::kIllegalDataValue;
  }
  if (devices_) {
    auto st = devices_->SendControl(e.DeviceUUID, engine::ControlCmd{e.Field, *value});
    if (!st.ok()) {
      logger::L().Debug("控制命令未投递(设备可能未运行)",
                        {logger::Str("dev", e.DeviceUUID), logger::Str("field", e.Field), logger::Err(st.error())});
    }
  }
  logger::L().Info("收到控制写入", {logger::Str("dev", e.DeviceUUID), logger::Str("field", e.Field),
                                     logger::Float("value", *value), logger::Str("from", req.ClientAddr)});
  return std::vector<std::uint16_t>{};
}

std::uint16_t ForwardHandler::sysRegValue(std::uint16_t addr) const {
  if (!clock_) return 0;
  switch (addr) {
    case kSysRegHour:
      return static_cast<std::uint16_t>(util::ToLocal(clock_->Now()).hour);
    case kSysRegMinute:
      return static_cast<std::uint16_t>(util::ToLocal(clock_->Now()).minute);
    case kSysRegSpeed: {
      const double s = clock_->Speed() * 100;
      // Truncated toward zero, kept to its low 16 bits; a speed too large for
      // a 64-bit integer has no meaningful reading and gives 0.
      if (!(s > -9.2e18 && s < 9.2e18)) return 0;
      return static_cast<std::uint16_t>(static_cast<std::int64_t>(s) & 0xFFFF);
    }
    default:
      return 0;
  }
}

void ForwardHandler::markClient(std::string_view addr) {
  if (addr.empty()) return;
  const util::Time t = now_();
  std::lock_guard lock(clientsMu_);
  auto it = clients_.find(addr);
  if (it != clients_.end()) {
    it->second = t;
  } else {
    clients_.emplace(std::string(addr), t);
  }
}

std::vector<std::string> ForwardHandler::ActiveClients() {
  const util::Time cutoff = now_() - kClientWindow;
  std::vector<std::string> out;
  {
    std::lock_guard lock(clientsMu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second > cutoff) {
        out.push_back(it->first);
        ++it;
      } else {
        it = clients_.erase(it);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace telvaro::forwarder::modbus

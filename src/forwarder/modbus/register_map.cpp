/*
 * Lays served points out as sorted register tables, one pair per unit. BuildRegisterMap first
 * collects spans in ordered maps keyed by first register, where replacing and conflict checks are
 * simple, then Finish flattens each map into the vectors that StartingAt searches by bisection.
 * The spans hold pointers to the served points, so the points are moved into the result before the
 * first span is made. Device points go in first, overlaps are checked next and system points are
 * added last.
 */
#include "forwarder/modbus/register_map.h"

#include <algorithm>
#include <map>

#include "util/strings.h"

namespace telvaro::forwarder::modbus {

namespace {

// Spans by first register while the map is built: a later one on the same
// register replaces an earlier one.
using Building = std::map<std::uint32_t, RegisterSpan>;

// p must be the element stored in the map's Served, not a copy, because its address is kept. A
// format that cannot be resolved does not fail the build; the error stays in the span.
RegisterSpan SpanOf(const ServedPoint& p, std::uint32_t addr) {
  RegisterSpan s;
  s.Addr = addr;
  if (p.Source == ValueSource::kDevice) {
    // Not wrapped: a 2-register point at 65535 ends at 65537.
    s.End = addr + p.Def->Quantity;
    s.Device = p.Device;
    auto format = Resolve(RegisterFormat{p.Def->DataType, p.Def->ByteOrder, p.Def->Scale});
    if (format.ok()) s.Format = *format;
    else {
      s.FormatOk = false;
      s.FormatError = format.error();
    }
  } else {
    s.End = addr + 1;
    s.Format = ResolvedFormat{WordKind::kUint16, WordOrder::kABCD, 1};
  }
  s.Point = &p;
  return s;
}

// Uses b up: its spans are moved out. The map's order gives Spans the sorting that StartingAt
// needs, and Slots gets an entry for each span, so one index serves both.
RegisterTable Finish(Building& b) {
  RegisterTable t;
  t.Spans.reserve(b.size());
  for (auto& [addr, s] : b) {
    t.MaxQuantity = std::max(t.MaxQuantity, s.End - s.Addr);
    t.Slots.push_back(s.Device != RegisterSpan::kSystem ? &s.Point->Slot : nullptr);
    t.Spans.push_back(std::move(s));
  }
  // Runs of one device, found from the end.
  for (std::size_t i = t.Spans.size(); i-- > 0;) {
    // Going backwards, a span takes over the end its right neighbour already has. Devices A, A, B
    // and a system point get RunEnd 2, 2, 3, 4; system points never join a run.
    const bool joins = i + 1 < t.Spans.size() && t.Spans[i].Device != RegisterSpan::kSystem &&
                       t.Spans[i + 1].Device == t.Spans[i].Device;
    t.Spans[i].RunEnd = joins ? t.Spans[i + 1].RunEnd : static_cast<std::uint32_t>(i + 1);
  }
  return t;
}

Error OverlapError(const ServedPoints& served, std::uint32_t a, std::uint32_t b, const char* table,
                   std::uint32_t addr) {
  return Error(util::Sprintf("原生地址布局下设备 %s 与设备 %s 的寄存器地址重叠(%s寄存器 %u)",
                             served.Devices[a].UUID.c_str(), served.Devices[b].UUID.c_str(), table, addr),
               ErrCode::kConflict);
}

// A native single slave: two devices' points on the same registers of one
// table cannot both be served.
Status CheckNativeOverlaps(const ServedPoints& served, const Building& b, const char* table) {
  // The span reaching furthest so far, not simply the one before. With device A at 100-109 and at
  // 102, device B at 105 is caught only because the first span is still held.
  const RegisterSpan* prev = nullptr;
  for (const auto& [addr, s] : b) {
    if (prev != nullptr && s.Addr < prev->End && prev->Device != s.Device)
      return OverlapError(served, prev->Device, s.Device, table, s.Addr);
    if (prev == nullptr || s.End > prev->End) prev = &s;
  }
  return {};
}

}  // namespace

// Finds first registers only: an address in the middle of a point gives null.
const RegisterSpan* RegisterTable::StartingAt(std::uint16_t addr) const {
  auto it = std::lower_bound(Spans.begin(), Spans.end(), std::uint32_t{addr},
                             [](const RegisterSpan& s, std::uint32_t a) { return s.Addr < a; });
  return it != Spans.end() && it->Addr == addr ? &*it : nullptr;
}

std::size_t RegisterMap::Points() const {
  std::size_t n = 0;
  for (const auto& p : Served.Points) n += p.Source == ValueSource::kDevice;
  return n;
}

Result<RegisterMap> BuildRegisterMap(ServedPoints served, const LayoutOptions& layout) {
  RegisterMap map;
  map.Gateway = layout.Gateway;
  map.Served = std::move(served);
  struct Tables {
    Building holding, input;
  };
  std::map<std::uint8_t, Tables> units;
  std::vector<const ServedPoint*> system;
  for (const ServedPoint& p : map.Served.Points) {
    if (p.Source != ValueSource::kDevice) {
      system.push_back(&p);
      continue;
    }
    std::uint8_t unit = layout.SlaveAddr;
    if (layout.Gateway) {
      // Tested before the cast to 8 bits, which would turn unit 300 into 44.
      if (p.Unit < 1 || p.Unit > 247) continue;
      unit = static_cast<std::uint8_t>(p.Unit);
    }
    Tables& t = units[unit];
    if (layout.Native) {
      const bool input = p.Def->Register == model::RegisterTable::kInput;
      Building& b = input ? t.input : t.holding;
      if (!layout.Gateway) {
        // Two devices on one first register: one would hide the other.
        auto at = b.find(p.Def->Address);
        // Has to happen before the insert: the map keeps one span per first register, so
        // CheckNativeOverlaps would not see the one replaced. Two points of the same device pass,
        // and the later one stays.
        if (at != b.end() && at->second.Device != p.Device)
          return OverlapError(map.Served, at->second.Device, p.Device, input ? "输入" : "保持", p.Def->Address);
      }
      b.insert_or_assign(p.Def->Address, SpanOf(p, p.Def->Address));
    } else {
      // Address 65546 becomes register 10.
      const auto addr = static_cast<std::uint32_t>(p.Address & 0xFFFF);
      t.holding.insert_or_assign(addr, SpanOf(p, addr));
    }
  }
  for (auto& [unit, t] : units) {
    // Must run before the system points go in: they carry kSystem as their device, which would
    // count as a conflict and is no index into Devices.
    if (layout.Native && !layout.Gateway) {
      if (Status st = CheckNativeOverlaps(map.Served, t.holding, "保持"); !st) return st.error();
      if (Status st = CheckNativeOverlaps(map.Served, t.input, "输入"); !st) return st.error();
    }
    // The system registers of every unit, over any point on their address.
    for (const ServedPoint* p : system) {
      const auto addr = static_cast<std::uint32_t>(p->Address);
      t.holding.insert_or_assign(addr, SpanOf(*p, addr));
    }
    auto regs = std::make_unique<UnitRegisters>();
    regs->Holding = Finish(t.holding);
    // The system points were added to the holding table only, so in the packed layout this table
    // is empty.
    regs->Input = Finish(t.input);
    map.Units[unit] = std::move(regs);
  }
  // A single slave answers its address even with nothing mapped (the system
  // registers at least).
  if (!layout.Gateway && !map.Units[layout.SlaveAddr]) {
    // Reached when no device point was placed, as the loop above handles only units that have one.
    // A gateway in that state serves no unit at all.
    Building b;
    for (const ServedPoint* p : system) b.insert_or_assign(static_cast<std::uint32_t>(p->Address), SpanOf(*p, p->Address));
    auto regs = std::make_unique<UnitRegisters>();
    regs->Holding = Finish(b);
    map.Units[layout.SlaveAddr] = std::move(regs);
  }
  return map;
}

}  // namespace telvaro::forwarder::modbus

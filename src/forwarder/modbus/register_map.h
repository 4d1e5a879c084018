// The register map of one running Modbus slave: for each unit it answers,
// which served point (forwarder/slave/served_points.h) each holding and each
// input register carries, and how (the codec format). Built once when the
// slave starts, read-only afterwards, so any number of request threads may
// read it.
//
// Layouts (the forwarder's Params.Modbus.RegisterLayout):
//   "packed" (the default; what every forwarder had before layouts): a
//     point's first register is its mapping's address (modulo 65536), so the
//     points of a unit follow one another as they were bound. Every point is
//     a holding register; there are no input registers (function 04 answers
//     01, as always).
//   "native": a point's first register is the address of the device model's
//     own point table (its maker's map), in the table the point table names
//     (PointDefinition::Register: holding, or input for function 04), so a
//     master configured from the maker's documentation reads the device as
//     it would read the real one. The mappings choose which points are
//     served, not where. One unit holds one device's map: in a single slave
//     serving several devices, points of two devices whose registers overlap
//     in the same table cannot both be served, and the start is refused.
// In both layouts the system points (the simulated hour, minute and speed)
// are holding registers 65520-65522 of every unit, read-only, and win over
// a device point on the same register. A later point on the same first
// register replaces an earlier one (mappings are read by address).
//
// Units: a single slave serves every point under its DefaultSlaveAddr; a
// gateway ("per_device") serves each mapping's point under the mapping's
// unit (1-247; mappings without a unit are left out).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cache/sharded_map.h"
#include "forwarder/modbus/codec.h"
#include "forwarder/slave/served_points.h"
#include "util/result.h"

namespace telvaro::forwarder::modbus {

// One point's place in a register table, with what a read needs of it
// worked out once.
struct RegisterSpan {
  static constexpr std::uint32_t kSystem = 0xFFFFFFFF;  // Device of a system point

  std::uint32_t Addr = 0;  // first register
  std::uint32_t End = 0;   // Addr + the point's register count, not wrapped
  const ServedPoint* Point = nullptr;
  std::uint32_t Device = kSystem;  // the point's device (ServedPoints::Devices), or kSystem
  // The index after the last span of this one's run: the spans next to it
  // in the table of the same device (one read of the device's live entry).
  std::uint32_t RunEnd = 0;
  ResolvedFormat Format;  // the point's codec format (when FormatOk)
  bool FormatOk = true;
  Error FormatError;      // why there is none
};

// The registers of one table of one unit.
struct RegisterTable {
  std::vector<RegisterSpan> Spans;  // by first register
  // Spans[i]'s field slot, side by side, so that a run of one device's
  // spans is read from the cache in one call (null for system points).
  std::vector<const cache::ShardedMap::FieldSlot*> Slots;
  std::uint32_t MaxQuantity = 0;  // the widest span

  bool Empty() const { return Spans.empty(); }
  // The span whose first register is `addr`, or null.
  const RegisterSpan* StartingAt(std::uint16_t addr) const;
};

struct UnitRegisters {
  RegisterTable Holding;
  RegisterTable Input;
};

struct LayoutOptions {
  bool Native = false;        // "native" layout, else "packed"
  bool Gateway = false;       // per_device units, else one slave
  std::uint8_t SlaveAddr = 1;  // the single slave's unit
};

// Owns the served points it was built from; the spans point into them, so it
// moves but does not copy.
class RegisterMap {
 public:
  RegisterMap() = default;
  RegisterMap(RegisterMap&&) = default;
  RegisterMap& operator=(RegisterMap&&) = default;

  ServedPoints Served;
  // Unit ID -> its registers; null for a unit not served.
  std::array<std::unique_ptr<UnitRegisters>, 256> Units;
  bool Gateway = false;
  // Device points placed (a point served in several places counts once).
  std::size_t Points() const;
};

// Lays the served points out. A native single slave whose devices' points
// overlap fails with "原生地址布局下设备 <a> 与设备 <b> 的寄存器地址重叠(<保持|输入>寄存器
// <n>)".
Result<RegisterMap> BuildRegisterMap(ServedPoints served, const LayoutOptions& layout);

}  // namespace telvaro::forwarder::modbus

// The points a forwarder serves, worked out once when its slave starts,
// whatever the protocol: its enabled mappings joined with the device models'
// point definitions, each point resolved to its device's live cache entry
// and its field's slot there, and the read-only system points (the simulated
// hour, minute and speed) for protocols that serve them. Each protocol then
// gives every point its own encoding: the Modbus register map
// (modbus/register_map.h), the IEC 104 information objects (iec104/slave.h).
//
// A ServedPoints is built on one thread and read-only afterwards except for
// the field slots, which readers on any thread share (cache/sharded_map.h).
// It holds the device models its points were built from, so the
// definitions stay valid for its life. The cache and the clock handed to
// Read must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cache/sharded_map.h"
#include "model/point_table.h"
#include "model/records.h"
#include "util/result.h"

namespace telvaro::simclock {
class Clock;
}

namespace telvaro::forwarder {

struct SlaveDeps;

// Where a served point's value comes from.
enum class ValueSource : std::uint8_t {
  kDevice,     // the device's live cache entry
  kSimHour,    // the simulated time's hour, 0-23 (its own time zone)
  kSimMinute,  // its minute, 0-59
  kSimSpeed,   // the simulation speed × 100, truncated toward zero, low 16 bits
};

// A device behind a forwarder's points.
struct ServedDevice {
  std::string UUID;
  cache::ShardedMap::DeviceRef Live;  // its live cache entry
  std::string Name;                   // its name when the points were built
};

// What a served point is, whatever protocol carries it.
struct PointInfo {
  std::string Field;     // the value key; for system points "sim_hour", "sim_minute", "sim_speed"
  std::string Name;
  std::string DataType;  // the value's type: "uint16", "int16", "uint32", "int32", "float32"
  std::string Unit;
  bool Writable = false;
  std::string Category;  // "measure", "signal" or "control"
};

struct ServedPoint {
  ValueSource Source = ValueSource::kDevice;
  std::uint32_t Device = 0;  // device points: index into ServedPoints::Devices
  PointInfo Info;
  // The device model's definition of the point (its maker's register map);
  // null for system points.
  const model::PointDefinition* Def = nullptr;
  // From the mapping: its address (register address or information object
  // address, as the forwarder's protocol reads it), its gateway unit (0 for
  // system points, which every unit serves) and its IEC 104 settings.
  std::int64_t Address = 0;
  std::int64_t Unit = 0;
  model::Iec104MappingParams Iec104;
  // The field's slot in the device's live entry (device points).
  cache::ShardedMap::FieldSlot Slot{""};
};

// The Modbus system registers the system points are served at.
inline constexpr std::uint16_t kSysRegHour = 0xFFF0;    // 65520
inline constexpr std::uint16_t kSysRegMinute = 0xFFF1;  // 65521
inline constexpr std::uint16_t kSysRegSpeed = 0xFFF2;   // 65522

struct ServeOptions {
  // Append the three system points (at kSysRegHour..kSysRegSpeed, read-only,
  // 16-bit unsigned).
  bool SystemPoints = false;
};

class ServedPoints {
 public:
  ServedPoints() = default;
  ServedPoints(ServedPoints&&) = default;
  ServedPoints& operator=(ServedPoints&&) = default;

  std::vector<ServedDevice> Devices;  // in the order of their first mapping
  std::vector<ServedPoint> Points;    // mapping order (by address), then the system points

  // The values of `slots` (slots of points of the device `device`) read
  // under one lock of its live entry: out[i] for slots[i], 0 for a field the
  // device never wrote. No lookup by ID or name, no allocation. Returns the
  // entry's version they belong to (ShardedMap::Version).
  std::uint64_t ReadDevice(const cache::ShardedMap& cache, std::uint32_t device,
                           std::span<const cache::ShardedMap::FieldSlot* const> slots, std::span<double> out) const {
    return cache.Read(Devices[device].Live, slots, out);
  }
  // The version of the device's live entry now.
  std::uint64_t Version(const cache::ShardedMap& cache, std::uint32_t device) const {
    return cache.Version(Devices[device].Live);
  }
  // A system point's value (0 without a clock).
  static double SystemValue(ValueSource source, const simclock::Clock* clock);

  // Whether the device is in a simulated communication interruption.
  bool Interrupted(const cache::ShardedMap& cache, std::uint32_t device) const {
    return cache.Interrupted(Devices[device].Live);
  }

 private:
  friend Result<ServedPoints> BuildServedPoints(const model::Forwarder&, const SlaveDeps&, const ServeOptions&);
  std::vector<std::shared_ptr<const model::DeviceModel>> models_;  // what Def points into
};

// The forwarder's mappings (ForwardingStore::ListMappedPointsByForwarder, by
// address), keeping the enabled ones whose device model is registered and
// defines the point's field, each with its device's live entry; then the
// system points when asked. Skipped mappings are not reported. A failed
// query gives "查询转发映射失败: <cause>". Blocking (one store query).
Result<ServedPoints> BuildServedPoints(const model::Forwarder& fwd, const SlaveDeps& deps,
                                       const ServeOptions& opts = {});

}  // namespace telvaro::forwarder

// The live value cache: the latest value of every field of every simulated
// device (with the value it replaced and the time of the write), plus a small
// metadata record per device. Device ticks write into it; the Modbus slaves,
// the HTTP endpoints, the alarm evaluation and the push hub read from it. On
// each write it works out which fields changed and publishes one ChangeEvent
// on the change-event bus.
//
// One cache per process, owned by the application host and shared by
// reference. Thread-safe: every method may be called from any thread.
//
// Locks, always taken in this order: the metadata lock, then a shard lock,
// then a device lock. Only Snapshot and the metadata writers hold several at
// once; Set holds one at a time and publishes with none held. A device's
// entry keeps a pointer to its metadata record, so a write needs neither the
// metadata lock nor a lookup by ID when it comes through a DeviceRef. Values are spread over 16 shards chosen
// by the FNV-1a hash of the device ID, and each device's values have their own
// lock, so ticks of different devices contend only for the brief shard lookup.
//
// Entries are never removed: a device's values outlive its instance and its
// metadata (a forwarder mapped to a stopped device keeps serving its frozen
// values). Nothing is persisted.
//
// A device's entry is its live entry: besides the values it holds the
// device's communication-interruption flag (set by the engine while the
// device runs), and readers that serve the same fields again and again (the
// protocol slaves) hold a DeviceRef and FieldSlots: a read through them
// takes the device's lock once and each value by its index, without a
// lookup by ID or by field name.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event/bus.h"
#include "util/timeutil.h"

namespace telvaro::cache {

using ValueMap = event::ValueMap;  // field key -> value
using ValueMapPtr = std::shared_ptr<const ValueMap>;

// One field's latest write.
struct PointValue {
  double Value = 0;                     // the latest value
  double Prev = 0;                      // the value it replaced (0 on the first write)
  util::Time Updated = util::kZeroTime; // time of the write that stored Value
};

struct FieldInfo {
  std::string Name;      // the point's display name
  std::string Category;  // "measure", "signal" or "control"
};
using FieldInfoMap = std::unordered_map<std::string, FieldInfo>;
// Field info is immutable once stored, so metadata and snapshots share it.
using FieldInfoMapPtr = std::shared_ptr<const FieldInfoMap>;

struct DeviceMeta {
  std::string Name;      // the device's display name
  std::string Type;      // the device's kind (its model's type)
  std::string Scenario;  // scenario in force at the latest tick; empty before
  FieldInfoMapPtr FieldInfo;  // may be null
  std::string Station;   // the device's station ID; empty when unknown
};

// One device in a snapshot.
struct SnapshotDevice {
  std::string Name;      // from the metadata; empty when there is none
  std::string Type;
  std::string Scenario;
  ValueMap Fields;            // a private copy of the current values
  FieldInfoMapPtr FieldInfo;  // the metadata's own map; null without metadata
};

// Source of "now" for write timestamps: the simulated clock once attached.
using TimeSource = std::function<util::Time()>;

class ShardedMap {
 public:
  static constexpr std::size_t kShardCount = 16;

  ShardedMap();
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Attaches the change-event bus (not owned; must outlive every later Set).
  // Before a bus is attached, Set stores values and publishes nothing.
  void SetBus(event::EventBus* bus);
  // Attaches the source of write timestamps (normally the simulated clock's
  // Now). Before one is attached, writes carry wall-clock time. The callable
  // is kept for the cache's life and may be called from any thread.
  void SetClock(TimeSource now);

  // Stores or replaces the device's metadata as a whole.
  void SetDeviceMeta(const std::string& id, DeviceMeta meta);
  // Deletes the device's metadata only; its values stay.
  void RemoveDeviceMeta(const std::string& id);
  // Sets the metadata's Scenario, creating a record with only Scenario set
  // when the device has no metadata.
  void SetDeviceScenario(const std::string& id, const std::string& scenario);
  // A copy of the device's metadata, or nothing.
  std::optional<DeviceMeta> GetDeviceMeta(const std::string& id) const;

  // Stores one tick's values and, when any field changed (first write of the
  // field, or a value not exactly equal to the stored one; NaN always counts
  // as changed) and a bus is attached on which some subscriber takes the
  // device (EventBus::Wants), publishes one ChangeEvent whose AllValues is
  // `values` itself, shared with every subscriber. The caller
  // must not modify the map afterwards (it is const behind the pointer).
  // Fields not named keep their stored value, previous value and time.
  // A null map counts as an empty one.
  void Set(const std::string& id, ValueMapPtr values);
  void Set(const std::string& id, ValueMap values) {
    Set(id, std::make_shared<const ValueMap>(std::move(values)));
  }

  // A private copy of the device's current values; nothing when no value was
  // ever stored for the ID.
  std::optional<ValueMap> GetDevice(const std::string& id) const;
  // One field's stored PointValue; nothing when never stored.
  std::optional<PointValue> GetPoint(const std::string& id, const std::string& field) const;
  // Several fields of one device read under one lock: out[i] is the value of
  // *fields[i], 0 where it was never stored. `out` is at least as long as
  // `fields`.
  void GetValues(const std::string& id, std::span<const std::string* const> fields, std::span<double> out) const;
  // Every device that has values, with its metadata (devices with metadata
  // only are not listed).
  std::unordered_map<std::string, SnapshotDevice> Snapshot() const;

  // How much the cache holds: devices with values and their stored points
  // (each shard and device counted under its own read lock, so the figures
  // may mix moments while writers go on).
  struct Size {
    std::size_t devices = 0;
    std::size_t points = 0;
  };
  Size Count() const;
  // Per device type, over the devices with metadata (the running ones): how
  // many there are and the sum of the current value of the field that
  // `sumField` names for the type (a type it does not name sums nothing; a
  // device without that value adds 0). One pass, no copies of the values.
  struct TypeTotal {
    std::size_t Devices = 0;
    double Sum = 0;
  };
  std::map<std::string, TypeTotal> TotalsByType(const std::map<std::string, std::string>& sumField) const;
  // The same per station and type (station ID, then type), with the sums of
  // every field `sumFields` lists for the type, in its order (Sums[i] is
  // the sum of sumFields[type][i]). One pass, no copies of the values.
  struct StationTotal {
    std::size_t Devices = 0;
    std::vector<double> Sums;
  };
  using StationTotals = std::map<std::string, std::map<std::string, StationTotal>>;
  StationTotals TotalsByStation(const std::map<std::string, std::vector<std::string>>& sumFields) const;

  // The shard of a device ID: the low four bits of its 32-bit FNV-1a hash.
  static std::size_t ShardIndex(std::string_view id);

 private:
  struct DeviceValues;

 public:
  // A device's entry, found once: writes and reads through it skip the
  // lookup by ID. Valid for the cache's life (entries are never removed). A
  // default one refers to nothing and must not be used.
  class DeviceRef {
   public:
    DeviceRef() = default;
    explicit operator bool() const { return dv_ != nullptr; }
    bool operator==(const DeviceRef&) const = default;

   private:
    friend class ShardedMap;
    explicit DeviceRef(DeviceValues* dv) : dv_(dv) {}
    DeviceValues* dv_ = nullptr;
  };
  // The entry of a device, made now when it has none (an entry without
  // values is listed nowhere: Snapshot, GetDevice and Count skip it). A
  // reader may make it too: a device that never ran reads as 0 until its
  // first tick writes there.
  DeviceRef Ref(const std::string& id) const;
  // Set through a reference: the same as Set by the device's ID.
  void Set(DeviceRef ref, ValueMapPtr values);

  // One field of one device's entry as a reader keeps it: the field's place
  // among the entry's values is looked up by name once, the first time the
  // entry holds the field, and taken by index afterwards. Places never move
  // (a field once written keeps its place for the cache's life, also when
  // the device is restarted with another model), so a slot stays right. A
  // slot belongs to the entry it was first read from. Movable until it is
  // first read; readers on several threads may then share it.
  class FieldSlot {
   public:
    explicit FieldSlot(std::string field) : field_(std::move(field)) {}
    FieldSlot(FieldSlot&& o) noexcept
        : field_(std::move(o.field_)), index_(o.index_.load()), seen_(o.seen_.load()) {}
    FieldSlot& operator=(FieldSlot&&) = delete;
    const std::string& Field() const { return field_; }

   private:
    friend class ShardedMap;
    std::string field_;
    // The field's index in the entry's values; -1 while not found.
    mutable std::atomic<std::int32_t> index_{-1};
    // How many values the entry held when the field was last looked for in
    // vain: it is looked for again only once the entry holds more.
    mutable std::atomic<std::uint32_t> seen_{0};
  };
  // The values of `slots` (fields of the device of `ref`) read under one
  // read lock of the device: out[i] is the value of *slots[i], 0 for a field
  // the device never wrote. `out` is at least as long as `slots`. No lookup
  // by ID, no string comparison once the slots have found their fields, no
  // allocation. Returns the entry's version the values belong to.
  std::uint64_t Read(DeviceRef ref, std::span<const FieldSlot* const> slots, std::span<double> out) const;
  // The entry's version: it moves with every write of its values (Set), so
  // a reader that kept what it made of the values of one version may use it
  // again while the version stays. One atomic load, no lock.
  std::uint64_t Version(DeviceRef ref) const;

  // The device's communication-interruption flag (engine::Engine sets it
  // while the device runs and clears it when the device stops; a device that
  // never ran is not interrupted). One atomic load, no lock.
  bool Interrupted(DeviceRef ref) const;
  bool Interrupted(const std::string& id) const;
  void SetInterrupted(DeviceRef ref, bool on);

 private:
  // One stored field, with its point's names once a write looked them up.
  struct Item {
    std::string Field;
    PointValue V;
    const FieldInfo* Info = nullptr;  // in DeviceValues::InfoOf; null: no point
    bool InfoKnown = false;           // Info was looked up in InfoOf
  };
  struct DeviceValues {
    // The item of a field, or null (a scan: a device has a few dozen).
    const Item* find(std::string_view field) const;
    Item* find(std::string_view field) {
      return const_cast<Item*>(std::as_const(*this).find(field));
    }
    std::string Id;  // set when the entry is made, then constant
    // mu guards the fields below.
    mutable std::shared_mutex mu;
    // The device's metadata record, the same one meta_ holds; null without.
    std::shared_ptr<const DeviceMeta> Meta;
    // In the order of their first write, which is the order of every tick.
    std::vector<Item> Items;
    // The field info the items' Info point into (kept alive here).
    FieldInfoMapPtr InfoOf;
    // Whether a bus subscriber takes this device's events, as the bus
    // answered at its interest version BusVersion (0: not asked yet).
    std::uint64_t BusVersion = 0;
    bool BusWants = false;
    // The communication interruption; not guarded by mu.
    std::atomic<bool> Interrupted{false};
    // Moved by every write of the values, under mu (read without it).
    std::atomic<std::uint64_t> Version{0};
  };
  struct Shard {
    // mu guards the devices map (not the entries' contents). Entries are
    // never removed, so a DeviceValues pointer stays valid after unlocking.
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<DeviceValues>> devices;
  };

  Shard& getShard(std::string_view id) const;
  DeviceValues* getOrCreateDeviceValues(const std::string& id) const;
  DeviceValues* findDeviceValues(const std::string& id) const;
  util::Time now() const;

  std::array<std::unique_ptr<Shard>, kShardCount> shards_;

  std::atomic<event::EventBus*> bus_{nullptr};
  std::atomic<const TimeSource*> clock_{nullptr};
  // clocksMu_ guards clocks_, which keeps every attached time source alive so
  // a Set that loaded an older pointer can still call it.
  std::mutex clocksMu_;
  std::vector<std::unique_ptr<const TimeSource>> clocks_;

  // Stores (or, when null, removes) a device's metadata record in meta_ and
  // in its entry. Caller holds metaMu_ for writing.
  void putMeta(const std::string& id, std::shared_ptr<const DeviceMeta> meta);

  // metaMu_ guards meta_. Records are immutable once stored (a change
  // replaces the record), so entries and events share them.
  mutable std::shared_mutex metaMu_;
  std::unordered_map<std::string, std::shared_ptr<const DeviceMeta>> meta_;
};

}  // namespace telvaro::cache

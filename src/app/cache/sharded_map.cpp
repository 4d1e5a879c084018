/*
 * Holds the latest value of each point by device and turns writes into change events. Set stores a
 * tick under the device's own lock, notes what changed, then reads the device's labels and
 * publishes with no lock held. Values sit in shards picked by a hash of the id, labels in one
 * separate map, so a device can have either without the other. Where locks nest, the order is
 * metadata, shard, device, and new code has to keep it.
 */
#include "app/cache/sharded_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace telvaro::cache {

namespace {

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr const char* kDefaultCategory = "measure";

// One changed field as found under the device lock; named later, without it.
struct Changed {
  const std::string* field;  // key inside the tick's own (immutable) map
  PointValue pv;
};

// The ChangedField list of one tick; `info` is the device's field info (null
// when it has no metadata). A field without an entry is named by its key and
// counted as a measurement.
std::vector<event::ChangedField> toChangedFieldList(const std::vector<Changed>& changed,
                                                    const FieldInfoMap* info) {
  std::vector<event::ChangedField> out;
  out.reserve(changed.size());
  for (const Changed& c : changed) {
    event::ChangedField f;
    f.Field = *c.field;
    const FieldInfo* fi = nullptr;
    if (info) {
      auto it = info->find(*c.field);
      if (it != info->end()) fi = &it->second;
    }
    if (fi) {
      f.Name = fi->Name;
      f.Category = fi->Category;
    } else {
      f.Name = *c.field;
      f.Category = kDefaultCategory;
    }
    f.Value = c.pv.Value;
    f.Prev = c.pv.Prev;
    out.push_back(f);
  }
  return out;
}

}  // namespace

ShardedMap::ShardedMap() {
  for (auto& s : shards_) s = std::make_unique<Shard>();
}

// FNV-1a over the id's bytes. The final mask stands in for a modulo and reaches every shard only
// if kShardCount is a power of two. An empty id keeps the start value 0x811C9DC5, so with 16
// shards, say, it would land in shard 5.
std::size_t ShardedMap::ShardIndex(std::string_view id) {
  uint32_t h = kFnvOffset;
  for (unsigned char c : id) {
    h ^= c;
    h *= kFnvPrime;  // unsigned arithmetic wraps modulo 2^32
  }
  return h & (kShardCount - 1);
}

ShardedMap::Shard& ShardedMap::getShard(std::string_view id) const { return *shards_[ShardIndex(id)]; }

void ShardedMap::SetBus(event::EventBus* bus) { bus_.store(bus, std::memory_order_release); }

// An empty source returns the cache to wall time. Replaced sources stay in clocks_ instead of
// being freed, because a tick in now() may have loaded the old pointer and still be calling
// through it.
void ShardedMap::SetClock(TimeSource now) {
  std::lock_guard lk(clocksMu_);
  if (!now) {
    clock_.store(nullptr, std::memory_order_release);
    return;
  }
  clocks_.push_back(std::make_unique<const TimeSource>(std::move(now)));
  clock_.store(clocks_.back().get(), std::memory_order_release);
}

util::Time ShardedMap::now() const {
  const TimeSource* c = clock_.load(std::memory_order_acquire);
  return c ? (*c)() : util::WallNow();
}

void ShardedMap::SetDeviceMeta(const std::string& id, DeviceMeta meta) {
  std::unique_lock lk(metaMu_);
  meta_[id] = std::move(meta);
}

void ShardedMap::RemoveDeviceMeta(const std::string& id) {
  std::unique_lock lk(metaMu_);
  meta_.erase(id);
}

void ShardedMap::SetDeviceScenario(const std::string& id, const std::string& scenario) {
  {
    // Called on every tick of every device; the scenario rarely changes, so
    // most calls end here without taking the metadata lock for writing.
    std::shared_lock lk(metaMu_);
    auto it = meta_.find(id);
    if (it != meta_.end() && it->second.Scenario == scenario) return;
  }
  std::unique_lock lk(metaMu_);
  meta_[id].Scenario = scenario;
}

std::optional<DeviceMeta> ShardedMap::GetDeviceMeta(const std::string& id) const {
  std::shared_lock lk(metaMu_);
  auto it = meta_.find(id);
  if (it == meta_.end()) return std::nullopt;
  return it->second;
}

// The pointer is used after the shard lock is gone. That works because each DeviceValues is its
// own heap object, which a rehash doesn't move, and because nothing here erases entries.
ShardedMap::DeviceValues* ShardedMap::findDeviceValues(const std::string& id) const {
  Shard& s = getShard(id);
  std::shared_lock lk(s.mu);
  auto it = s.devices.find(id);
  return it == s.devices.end() ? nullptr : it->second.get();
}

ShardedMap::DeviceValues* ShardedMap::getOrCreateDeviceValues(const std::string& id) {
  // Every tick after a device's first finds its entry under the read lock.
  if (DeviceValues* dv = findDeviceValues(id)) return dv;
  Shard& s = getShard(id);
  // Looked up again under the write lock: another tick may have created the entry since the read
  // lock was released, and replacing it would free an object in use.
  std::unique_lock lk(s.mu);
  auto& slot = s.devices[id];
  if (!slot) slot = std::make_unique<DeviceValues>();
  return slot.get();
}

// Merges one tick into the device; fields missing from values keep what they had. If a point holds
// 5, writing 5 sets Prev to 5 and renews Updated but reports nothing; writing 7 then reports Value
// 7 with Prev 5. A null map counts as empty and publishes nothing.
void ShardedMap::Set(const std::string& id, ValueMapPtr values) {
  if (!values) values = std::make_shared<const ValueMap>();
  DeviceValues* dv = getOrCreateDeviceValues(id);  // shard lock released

  util::Time ts;
  std::vector<Changed> changed;
  changed.reserve(values->size());
  {
    std::unique_lock lk(dv->mu);
    // Read once, under the device lock, so the tick's points and its event share one time, and a
    // writer that had to wait doesn't stamp a time from before the wait.
    ts = now();
    for (const auto& [field, value] : *values) {
      auto [it, inserted] = dv->Items.try_emplace(field);
      const PointValue old = it->second;
      it->second = PointValue{value, old.Value, ts};
      // Exact comparison on purpose: NaN != NaN, so NaN is reported every time.
      if (inserted || util::IsZero(old.Updated) || value != old.Value) {
        changed.push_back(Changed{&field, it->second});
      }
    }
  }  // device lock released

  event::EventBus* bus = bus_.load(std::memory_order_acquire);
  if (changed.empty() || bus == nullptr) return;

  auto ev = std::make_shared<event::ChangeEvent>();
  ev->DeviceID = id;
  FieldInfoMapPtr info;
  {
    // Taken only after the device lock is released: Snapshot asks for device locks while holding
    // this one, so nesting them the other way round could deadlock once a metadata writer is
    // waiting.
    std::shared_lock lk(metaMu_);
    auto it = meta_.find(id);
    if (it != meta_.end()) {
      ev->DeviceName = it->second.Name;
      ev->DeviceType = it->second.Type;
      ev->Scenario = it->second.Scenario;
      info = it->second.FieldInfo;  // immutable: read after unlocking
    }
  }
  ev->Timestamp = ts;
  ev->AllValues = std::move(values);
  ev->ChangedFields = toChangedFieldList(changed, info.get());
  ev->NamesOwner = std::move(info);  // the views above point into it
  bus->Publish(std::move(ev));  // no cache lock held
}

std::optional<ValueMap> ShardedMap::GetDevice(const std::string& id) const {
  const DeviceValues* dv = findDeviceValues(id);
  if (dv == nullptr) return std::nullopt;
  ValueMap out;
  std::shared_lock lk(dv->mu);
  // An entry is created just before its first values are stored.
  if (dv->Items.empty()) return std::nullopt;
  out.reserve(dv->Items.size());
  for (const auto& [field, pv] : dv->Items) out.emplace(field, pv.Value);
  return out;
}

std::optional<PointValue> ShardedMap::GetPoint(const std::string& id, const std::string& field) const {
  const DeviceValues* dv = findDeviceValues(id);
  if (dv == nullptr) return std::nullopt;
  std::shared_lock lk(dv->mu);
  auto it = dv->Items.find(field);
  if (it == dv->Items.end()) return std::nullopt;
  return it->second;
}

// Writes the value of fields[i] to out[i], so out needs at least fields.size() elements. A missing
// device or field reads as 0; GetPoint tells that apart from a stored 0.
void ShardedMap::GetValues(const std::string& id, std::span<const std::string* const> fields,
                           std::span<double> out) const {
  const DeviceValues* dv = findDeviceValues(id);
  if (dv == nullptr) {
    std::fill_n(out.begin(), fields.size(), 0.0);
    return;
  }
  std::shared_lock lk(dv->mu);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = dv->Items.find(*fields[i]);
    out[i] = it == dv->Items.end() ? 0.0 : it->second.Value;
  }
}

std::unordered_map<std::string, SnapshotDevice> ShardedMap::Snapshot() const {
  std::unordered_map<std::string, SnapshotDevice> out;
  // Held for the whole walk, so labels can't change during it. Values are locked one device at a
  // time, so two devices may be seen at different moments.
  std::shared_lock metaLock(metaMu_);
  for (const auto& shard : shards_) {
    std::shared_lock shardLock(shard->mu);
    for (const auto& [id, dv] : shard->devices) {
      SnapshotDevice sd;
      {
        std::shared_lock devLock(dv->mu);
        // An entry is created just before its first values are stored.
        if (dv->Items.empty()) continue;
        sd.Fields.reserve(dv->Items.size());
        for (const auto& [field, pv] : dv->Items) sd.Fields.emplace(field, pv.Value);
      }
      auto it = meta_.find(id);
      if (it != meta_.end()) {
        sd.Name = it->second.Name;
        sd.Type = it->second.Type;
        sd.Scenario = it->second.Scenario;
        sd.FieldInfo = it->second.FieldInfo;
      }
      out.emplace(id, std::move(sd));
    }
  }
  return out;
}

ShardedMap::Size ShardedMap::Count() const {
  Size out;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard->mu);
    out.devices += shard->devices.size();
    for (const auto& [id, dv] : shard->devices) {
      std::shared_lock itemsLock(dv->mu);
      out.points += dv->Items.size();
    }
  }
  return out;
}

// Asks for one sum per type and folds the stations together: 2 devices summing 10 at one station
// and 1 device with 5 at another give Devices 3 and Sum 15.
std::map<std::string, ShardedMap::TypeTotal> ShardedMap::TotalsByType(
    const std::map<std::string, std::string>& sumField) const {
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& [type, field] : sumField) fields[type] = {field};
  std::map<std::string, TypeTotal> out;
  for (const auto& [station, types] : TotalsByStation(fields))
    for (const auto& [type, t] : types) {
      TypeTotal& o = out[type];
      o.Devices += t.Devices;
      if (!t.Sums.empty()) o.Sum += t.Sums[0];
    }
  return out;
}

// Goes by the metadata, not the shards: a device with labels but no values yet is counted and adds
// nothing to the sums; one with values but no labels is left out.
ShardedMap::StationTotals ShardedMap::TotalsByStation(
    const std::map<std::string, std::vector<std::string>>& sumFields) const {
  StationTotals out;
  std::shared_lock metaLock(metaMu_);
  for (const auto& [id, meta] : meta_) {
    if (meta.Type.empty()) continue;  // a scenario-only record of a stopping device
    StationTotal& t = out[meta.Station][meta.Type];
    ++t.Devices;
    const auto f = sumFields.find(meta.Type);
    if (f == sumFields.end()) continue;
    t.Sums.resize(f->second.size());
    const DeviceValues* dv = nullptr;
    {
      const Shard& sh = getShard(id);
      std::shared_lock shardLock(sh.mu);
      const auto it = sh.devices.find(id);
      if (it != sh.devices.end()) dv = it->second.get();
    }
    if (dv == nullptr) continue;
    std::shared_lock devLock(dv->mu);
    for (std::size_t i = 0; i < f->second.size(); ++i) {
      const auto v = dv->Items.find(f->second[i]);
      // Skips NaN and infinity, which would otherwise stick in the total: 3, NaN and 4 sum to 7,
      // with all three devices counted.
      if (v != dv->Items.end() && std::isfinite(v->second.Value)) t.Sums[i] += v->second.Value;
    }
  }
  return out;
}

}  // namespace telvaro::cache

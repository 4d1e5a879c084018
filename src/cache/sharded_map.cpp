/*
 * Turns each device tick into stored values and, when a bus wants the device, one change event. A
 * write by ID first resolves the device's entry and then takes the same path as a write through a
 * reference: stamping, storing, comparing and filling the event happen under that entry's
 * exclusive lock, and publishing follows after it is released. Metadata writers all go through
 * putMeta, which also places the record in the entry, so a write finds names and scenario without
 * the metadata table. Readers take shared locks; Snapshot and Count walk the shards, while the
 * totals walk the metadata table and look up each device from there.
 */
#include "cache/sharded_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace telvaro::cache {

namespace {

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
// A literal lives as long as the program, so the view of it that Set puts into an event needs no
// owner.
constexpr const char* kDefaultCategory = "measure";

}  // namespace

ShardedMap::ShardedMap() {
  for (auto& s : shards_) s = std::make_unique<Shard>();
}

// The mask equals a modulo only because kShardCount is a power of two (16 - 1 keeps the low four
// bits). For "a" (0x61) the low digit goes 5 ^ 1 = 4, then 4 * 3 = 12: shard 12.
std::size_t ShardedMap::ShardIndex(std::string_view id) {
  uint32_t h = kFnvOffset;
  // Bytes are taken as unsigned: a signed char above 127 would be sign-extended and flip the upper
  // bits of the hash.
  for (unsigned char c : id) {
    h ^= c;
    h *= kFnvPrime;  // unsigned arithmetic wraps modulo 2^32
  }
  return h & (kShardCount - 1);
}

ShardedMap::Shard& ShardedMap::getShard(std::string_view id) const { return *shards_[ShardIndex(id)]; }

void ShardedMap::SetBus(event::EventBus* bus) { bus_.store(bus, std::memory_order_release); }

void ShardedMap::SetClock(TimeSource now) {
  std::lock_guard lk(clocksMu_);
  // now() calls whatever clock_ points to without testing the callable, so an empty one is stored
  // as a null pointer, which brings wall-clock time back.
  if (!now) {
    clock_.store(nullptr, std::memory_order_release);
    return;
  }
  clocks_.push_back(std::make_unique<const TimeSource>(std::move(now)));
  // The pointer goes to the heap object, not into the vector, so it stays right when clocks_
  // grows.
  clock_.store(clocks_.back().get(), std::memory_order_release);
}

util::Time ShardedMap::now() const {
  const TimeSource* c = clock_.load(std::memory_order_acquire);
  return c ? (*c)() : util::WallNow();
}

void ShardedMap::putMeta(const std::string& id, std::shared_ptr<const DeviceMeta> meta) {
  // Under metaMu_ (unique): the table and the entry's copy change together.
  if (meta) meta_[id] = meta;
  else meta_.erase(id);
  // Storing a record makes the entry if needed, so the device's first write already finds its
  // metadata. Removing one only looks the entry up: with no entry there is nothing to clear.
  DeviceValues* dv = meta ? getOrCreateDeviceValues(id) : findDeviceValues(id);
  if (dv == nullptr) return;
  std::unique_lock lk(dv->mu);
  dv->Meta = std::move(meta);
}

void ShardedMap::SetDeviceMeta(const std::string& id, DeviceMeta meta) {
  std::unique_lock lk(metaMu_);
  putMeta(id, std::make_shared<const DeviceMeta>(std::move(meta)));
}

void ShardedMap::RemoveDeviceMeta(const std::string& id) {
  std::unique_lock lk(metaMu_);
  putMeta(id, nullptr);
}

void ShardedMap::SetDeviceScenario(const std::string& id, const std::string& scenario) {
  std::unique_lock lk(metaMu_);
  auto it = meta_.find(id);
  // An unchanged scenario ends here, with no new record and no device lock taken. A device without
  // a record gets one even if the scenario is empty.
  if (it != meta_.end() && it->second->Scenario == scenario) return;
  // Records are shared with readers: replace, never modify.
  auto next = std::make_shared<DeviceMeta>(it != meta_.end() ? *it->second : DeviceMeta{});
  next->Scenario = scenario;
  putMeta(id, std::move(next));
}

std::optional<DeviceMeta> ShardedMap::GetDeviceMeta(const std::string& id) const {
  std::shared_lock lk(metaMu_);
  auto it = meta_.find(id);
  if (it == meta_.end()) return std::nullopt;
  return *it->second;
}

ShardedMap::DeviceValues* ShardedMap::findDeviceValues(const std::string& id) const {
  Shard& s = getShard(id);
  std::shared_lock lk(s.mu);
  auto it = s.devices.find(id);
  return it == s.devices.end() ? nullptr : it->second.get();
}

// Const although it may insert: the shards are reached through pointers, so Ref can make entries
// for readers too.
ShardedMap::DeviceValues* ShardedMap::getOrCreateDeviceValues(const std::string& id) const {
  // Every write after a device's first finds its entry under the read lock.
  if (DeviceValues* dv = findDeviceValues(id)) return dv;
  Shard& s = getShard(id);
  std::unique_lock lk(s.mu);
  // Another thread may have made the entry between the read lock and this one. The slot is then
  // not null and is kept, so pointers already handed out stay right.
  auto& slot = s.devices[id];
  if (!slot) {
    slot = std::make_unique<DeviceValues>();
    slot->Id = id;
  }
  return slot.get();
}

ShardedMap::DeviceRef ShardedMap::Ref(const std::string& id) const { return DeviceRef(getOrCreateDeviceValues(id)); }

std::uint64_t ShardedMap::Read(DeviceRef ref, std::span<const FieldSlot* const> slots, std::span<double> out) const {
  const DeviceValues* dv = ref.dv_;
  std::shared_lock lk(dv->mu);
  // Writers move the version under the exclusive lock, so the number read here belongs to exactly
  // the values copied below.
  const std::uint64_t version = dv->Version.load(std::memory_order_relaxed);
  const std::vector<Item>& items = dv->Items;
  const auto count = static_cast<std::uint32_t>(items.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const FieldSlot& s = *slots[i];
    std::int32_t at = s.index_.load(std::memory_order_relaxed);
    // On an empty entry seen_ and count are both 0 and no scan runs. If the field is missing among
    // 30 items, seen_ becomes 30 and the next scan waits for a 31st. Readers racing here hold the
    // shared lock and find the same index, so relaxed atomics suffice.
    if (at < 0 && s.seen_.load(std::memory_order_relaxed) != count) {
      // Not found before: look again, now that the entry holds more.
      for (std::uint32_t k = 0; k < count; ++k) {
        if (items[k].Field == s.field_) {
          at = static_cast<std::int32_t>(k);
          s.index_.store(at, std::memory_order_relaxed);
          break;
        }
      }
      if (at < 0) s.seen_.store(count, std::memory_order_relaxed);
    }
    out[i] = at < 0 ? 0.0 : items[static_cast<std::size_t>(at)].V.Value;
  }
  return version;
}

std::uint64_t ShardedMap::Version(DeviceRef ref) const { return ref.dv_->Version.load(std::memory_order_acquire); }

bool ShardedMap::Interrupted(DeviceRef ref) const { return ref.dv_->Interrupted.load(std::memory_order_acquire); }

bool ShardedMap::Interrupted(const std::string& id) const {
  const DeviceValues* dv = findDeviceValues(id);
  return dv != nullptr && dv->Interrupted.load(std::memory_order_acquire);
}

// Neither moves the version nor publishes an event: a reader that caches by Version must ask for
// the flag separately.
void ShardedMap::SetInterrupted(DeviceRef ref, bool on) { ref.dv_->Interrupted.store(on, std::memory_order_release); }

void ShardedMap::Set(const std::string& id, ValueMapPtr values) { Set(Ref(id), std::move(values)); }

const ShardedMap::Item* ShardedMap::DeviceValues::find(std::string_view field) const {
  for (const Item& it : Items)
    if (it.Field == field) return &it;
  return nullptr;
}

void ShardedMap::Set(DeviceRef ref, ValueMapPtr values) {
  // An empty tick still runs through: it makes no items and no event, but the version moves.
  if (!values) values = std::make_shared<const ValueMap>();
  DeviceValues* dv = ref.dv_;
  // Loaded once, so the interest check and the final Publish use the same bus even if SetBus runs
  // in between.
  event::EventBus* bus = bus_.load(std::memory_order_acquire);
  std::shared_ptr<event::ChangeEvent> ev;
  FieldInfoMapPtr info;
  util::Time ts;
  {
    std::unique_lock lk(dv->mu);
    // Read under the device lock, so the clock is asked in the order in which the device's writes
    // take effect. The same time goes into each written item and the event.
    ts = now();
    if (bus != nullptr) {
      // No event for a device nobody takes; the bus is asked again only
      // when its subscribers or their filters changed.
      const std::uint64_t version = bus->InterestVersion();
      if (dv->BusVersion != version) {
        dv->BusWants = bus->Wants(dv->Id);
        dv->BusVersion = version;
      }
    }
    if (bus != nullptr && dv->BusWants) {
      ev = std::make_shared<event::ChangeEvent>();
      ev->DeviceID = dv->Id;
      if (dv->Meta) {
        ev->DeviceName = dv->Meta->Name;
        ev->DeviceType = dv->Meta->Type;
        ev->Scenario = dv->Meta->Scenario;
        info = dv->Meta->FieldInfo;
      }
      ev->ChangedFields.reserve(values->size());
    }
    // Compared by pointer: a scenario change copies the record but keeps its FieldInfo pointer, so
    // the names already looked up survive it.
    if (ev && dv->InfoOf != info) {
      // Another field info: the names each item found in the old one go.
      dv->InfoOf = info;
      for (Item& it : dv->Items) it.InfoKnown = false;
    }
    // Readers that keep what they made of the values see the change.
    dv->Version.fetch_add(1, std::memory_order_release);
    std::vector<Item>& items = dv->Items;
    // pos counts the tick's fields. With a, b, c stored, a tick of a, b, c matches at once each
    // time; a tick of a, c compares c with b, misses and falls back to the scan.
    std::size_t pos = 0;
    for (const auto& [field, value] : *values) {
      // A tick writes its fields in the same order every time: the field is
      // normally where it was the last time.
      Item* it = pos < items.size() && items[pos].Field == field ? &items[pos] : dv->find(field);
      ++pos;
      const bool inserted = it == nullptr;
      // Growing the vector may move every item, so the pointer is taken from emplace_back's result
      // and not kept beyond this round.
      if (inserted) it = &items.emplace_back(Item{field, {}, nullptr, false});
      // Copied before the overwrite, as the comparison below needs the old value. Writing 7 over 5
      // stores Value 7, Prev 5 and reports the field; writing 7 again stores Prev 7 and a new time
      // but reports nothing.
      const PointValue old = it->V;
      it->V = PointValue{value, old.Value, ts};
      // Exact comparison on purpose: NaN != NaN, so NaN is reported every time.
      if (!ev || !(inserted || util::IsZero(old.Updated) || value != old.Value)) continue;
      if (!it->InfoKnown) {
        // Set even when the lookup finds nothing, so a field without a point is not searched for
        // again on the next change.
        it->InfoKnown = true;
        it->Info = nullptr;
        if (info) {
          auto fi = info->find(field);
          if (fi != info->end()) it->Info = &fi->second;
        }
      }
      event::ChangedField f;
      f.Field = field;  // a key of the tick's own map, which the event holds
      // A field without a point is named by its key and counted as a
      // measurement.
      f.Name = it->Info ? std::string_view(it->Info->Name) : std::string_view(field);
      f.Category = it->Info ? std::string_view(it->Info->Category) : std::string_view(kDefaultCategory);
      f.Value = it->V.Value;
      f.Prev = it->V.Prev;
      ev->ChangedFields.push_back(f);
    }
  }  // device lock released

  // All fields kept their values: they are stored with the new time, but subscribers hear nothing.
  if (!ev || ev->ChangedFields.empty()) return;
  ev->Timestamp = ts;
  // Only the pointer moves; the map and its keys stay in place, so the Field views remain valid
  // while the event holds it.
  ev->AllValues = std::move(values);
  ev->NamesOwner = std::move(info);  // the views above point into it
  // With the lock gone, two threads writing the same device may publish in a different order than
  // they stored.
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
  for (const Item& it : dv->Items) out.Append(it.Field, it.V.Value);
  return out;
}

std::optional<PointValue> ShardedMap::GetPoint(const std::string& id, const std::string& field) const {
  const DeviceValues* dv = findDeviceValues(id);
  if (dv == nullptr) return std::nullopt;
  std::shared_lock lk(dv->mu);
  const Item* it = dv->find(field);
  if (it == nullptr) return std::nullopt;
  return it->V;
}

void ShardedMap::GetValues(const std::string& id, std::span<const std::string* const> fields,
                           std::span<double> out) const {
  const DeviceValues* dv = findDeviceValues(id);
  if (dv == nullptr) {
    // Clears just the requested places; anything in out beyond fields.size() is left as it was, as
    // in the loop below.
    std::fill_n(out.begin(), fields.size(), 0.0);
    return;
  }
  std::shared_lock lk(dv->mu);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Item* it = dv->find(*fields[i]);
    out[i] = it == nullptr ? 0.0 : it->V.Value;
  }
}

std::unordered_map<std::string, SnapshotDevice> ShardedMap::Snapshot() const {
  std::unordered_map<std::string, SnapshotDevice> out;
  // Held for the whole walk, so all devices are matched against one state of the metadata. Values
  // are locked device by device: each device is consistent in itself, but two devices may show
  // different moments.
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
        for (const Item& it : dv->Items) sd.Fields.Append(it.Field, it.V.Value);
      }
      auto it = meta_.find(id);
      if (it != meta_.end()) {
        sd.Name = it->second->Name;
        sd.Type = it->second->Type;
        sd.Scenario = it->second->Scenario;
        sd.FieldInfo = it->second->FieldInfo;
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
    for (const auto& [id, dv] : shard->devices) {
      std::shared_lock itemsLock(dv->mu);
      // Entries made for metadata or a reference hold no values yet.
      if (dv->Items.empty()) continue;
      ++out.devices;
      out.points += dv->Items.size();
    }
  }
  return out;
}

std::map<std::string, ShardedMap::TypeTotal> ShardedMap::TotalsByType(
    const std::map<std::string, std::string>& sumField) const {
  std::map<std::string, std::vector<std::string>> fields;
  // Wraps the single field in a list, so its sum comes back as Sums[0]; a type that is not named
  // comes back with empty Sums.
  for (const auto& [type, field] : sumField) fields[type] = {field};
  std::map<std::string, TypeTotal> out;
  for (const auto& [station, types] : TotalsByStation(fields))
    for (const auto& [type, t] : types) {
      // Merges the stations: 2 devices summing 10 at one and 3 summing 5 at another give 5 devices
      // and 15.
      TypeTotal& o = out[type];
      o.Devices += t.Devices;
      if (!t.Sums.empty()) o.Sum += t.Sums[0];
    }
  return out;
}

ShardedMap::StationTotals ShardedMap::TotalsByStation(
    const std::map<std::string, std::vector<std::string>>& sumFields) const {
  StationTotals out;
  std::shared_lock metaLock(metaMu_);
  for (const auto& [id, metaPtr] : meta_) {
    const DeviceMeta& meta = *metaPtr;
    if (meta.Type.empty()) continue;  // a scenario-only record of a stopping device
    StationTotal& t = out[meta.Station][meta.Type];
    // Counted before any value is looked up, so a device without values, or of a type with no
    // listed fields, still counts.
    ++t.Devices;
    const auto f = sumFields.find(meta.Type);
    if (f == sumFields.end()) continue;
    // Sizes the list with zeros at the type's first device; for later ones the size already fits
    // and the running sums stay.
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
      const Item* v = dv->find(f->second[i]);
      // A single NaN or infinity would spoil the whole sum, so such a value adds nothing, like a
      // missing one.
      if (v != nullptr && std::isfinite(v->V.Value)) t.Sums[i] += v->V.Value;
    }
  }
  return out;
}

}  // namespace telvaro::cache

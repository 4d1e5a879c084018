#include "engine/instance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/post.hpp>

#include "engine/kinds/registry.h"
#include "engine/physics/params.h"
#include "logger/logger.h"

namespace telvaro::engine {

namespace asio = boost::asio;
using logger::L;

// One run of the device on the wheel. A restart after Stop gets a fresh Loop,
// so a tick of the old run that is still in progress finds its own (fired)
// signal. Everything but the construction runs on the slot's strand.
struct Instance::Loop final : TickWheel::Member {
  std::shared_ptr<Instance> self;  // dropped when the run leaves the wheel
  std::shared_ptr<runtime::StopSignal> own;          // fired by Stop
  std::shared_ptr<const runtime::StopSignal> parent;  // may be null
  std::shared_ptr<runtime::TaskCounter> wg;           // may be null
  TickObserver observer;
  TickWheel::Clock::time_point began;
  std::chrono::nanoseconds period{0};  // the wheel's
  // Strand-owned.
  TickWheel::Clock::time_point notBefore;  // the first pass that ticks again
  physics::Rand rng;
  std::string scenario;  // the scenario last written into the metadata

  bool ended() const { return own->Fired() || (parent && parent->Fired()); }

  bool OnFirst() override {
    // The first tick runs even when the parent fired before the run began
    // (a device started after its engine stopped ticks once), but not after
    // Stop.
    if (own->Fired()) return false;
    rng.seed(static_cast<uint64_t>(hashDeviceID(self->dev_.UUID)));
    const auto now = TickWheel::Clock::now();
    // The slot's next pass may come at once when the strand was slow to run
    // this; ticking again needs half a period at least.
    notBefore = now + period / 2;
    return step(now - began);
  }
  bool OnSlot(TickWheel::Clock::time_point slot) override {
    if (ended()) return false;
    if (slot < notBefore) return true;
    return step(observer ? TickWheel::Clock::now() - slot : std::chrono::nanoseconds::zero());
  }
  bool Gone() const override { return ended(); }
  void OnLeave(const boost::system::error_code& ec) override {
    if (ec) L().Warn("设备仿真定时器异常", {logger::Str("uuid", self->dev_.UUID), logger::Err(ec.message())});
    if (wg) wg->Done();
    self.reset();
  }

 private:
  bool step(std::chrono::nanoseconds late) {
    if (observer) observer(std::max(late, std::chrono::nanoseconds::zero()));
    self->tick(*this);
    self->ticks_.fetch_add(1, std::memory_order_acq_rel);
    return !ended();
  }
};

int64_t hashDeviceID(std::string_view uuid) {
  uint64_t h = 0;  // unsigned: wrapping arithmetic, same bits as signed
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(uuid[k]); };
  while (i < uuid.size()) {
    const unsigned char b = byte(i);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      size_t need = 0;
      uint32_t v = 0, min = 0;
      if ((b & 0xE0) == 0xC0) need = 1, v = b & 0x1F, min = 0x80;
      else if ((b & 0xF0) == 0xE0) need = 2, v = b & 0x0F, min = 0x800;
      else if ((b & 0xF8) == 0xF0) need = 3, v = b & 0x07, min = 0x10000;
      bool ok = need > 0;
      for (size_t k = 1; ok && k <= need; ++k) {
        if (i + k >= uuid.size() || (byte(i + k) & 0xC0) != 0x80) ok = false;
        else v = (v << 6) | (byte(i + k) & 0x3F);
      }
      if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        len = need + 1;
      }
    }
    h = h * 31 + cp;
    i += len;
  }
  return static_cast<int64_t>(h);
}

namespace {

std::vector<std::string> writableFields(const model::DeviceModel& dm) {
  std::vector<std::string> out;
  for (const auto& p : dm.Points)
    if (p.Writable) out.push_back(p.Field);
  return out;
}

}  // namespace

Instance::Instance(model::DeviceInstance dev, std::shared_ptr<const model::DeviceModel> dm, const kinds::Kind& kind,
                   const Services& svc, TickWheel& wheel, cache::FieldInfoMapPtr fieldInfo)
    : dev_(std::move(dev)),
      dm_(std::move(dm)),
      kind_(kind),
      desc_(kind.Describe()),
      kindIndex_(kinds::IndexOf(kind)),
      svc_(svc),
      fieldInfo_(std::move(fieldInfo)),
      wheel_(wheel),
      slot_(wheel.SlotNow()),
      writable_(writableFields(*dm_)),
      keepsValues_(!desc_.Counters.empty() || !writable_.empty()),
      cacheRef_(svc_.cache->Ref(dev_.UUID)),
      // The state refers to the instance's own model and record.
      state_(kind.NewState(*dm_, dev_)),
      roster_(svc_.stations != nullptr ? svc_.stations->Of(dev_.StationID) : nullptr),
      figureAt_(desc_.Figures.size(), 0),
      figures_(std::make_unique<std::atomic<double>[]>(desc_.Figures.size())) {}

Instance::~Instance() = default;

std::shared_ptr<Instance> Instance::NewInstance(model::DeviceInstance dev, std::shared_ptr<const model::DeviceModel> dm,
                                                const kinds::Kind& kind, const Services& svc, TickWheel& wheel,
                                                cache::FieldInfoMapPtr fieldInfo) {
  return std::shared_ptr<Instance>(
      new Instance(std::move(dev), std::move(dm), kind, svc, wheel, std::move(fieldInfo)));
}

util::Time Instance::simNow() const { return svc_.clock ? svc_.clock->Now() : util::WallNow(); }

void Instance::Raise(kinds::Alarm a, util::Time at) {
  if (svc_.alarmBus == nullptr) return;
  event::AlarmEvent e;
  e.DeviceID = dev_.UUID;
  e.DeviceName = dev_.Name;
  e.DeviceType = dm_->Type;
  e.Type = std::move(a.Type);
  e.Severity = std::move(a.Severity);
  e.Field = std::move(a.Field);
  e.CurValue = a.Cur;
  e.PrevValue = a.Prev;
  e.Message = std::move(a.Message);
  e.Timestamp = at;
  raised_.push_back(std::move(e));
}

std::optional<double> Instance::Published(const std::string& field) const {
  const auto p = svc_.cache->GetPoint(dev_.UUID, field);
  if (!p) return std::nullopt;
  return p->Value;
}

std::shared_ptr<kinds::Wire> Instance::Pair(const std::string& key) {
  return svc_.wires != nullptr ? svc_.wires->Get(key) : nullptr;
}

namespace {

// Another device's live entry with its fields' slots, found once.
class CacheWatch final : public kinds::Watch {
 public:
  CacheWatch(const cache::ShardedMap& cache, const std::string& uuid, const std::vector<std::string>& fields)
      : cache_(cache), ref_(cache.Ref(uuid)) {
    slots_.reserve(fields.size());
    for (const auto& f : fields) slots_.emplace_back(f);
    for (const auto& s : slots_) ptrs_.push_back(&s);
  }
  bool Read(std::span<double> out) const override { return cache_.Read(ref_, ptrs_, out) != 0; }

 private:
  const cache::ShardedMap& cache_;
  const cache::ShardedMap::DeviceRef ref_;
  std::vector<cache::ShardedMap::FieldSlot> slots_;
  std::vector<const cache::ShardedMap::FieldSlot*> ptrs_;
};

}  // namespace

std::unique_ptr<kinds::Watch> Instance::WatchDevice(const std::string& uuid, const std::vector<std::string>& fields) {
  return std::make_unique<CacheWatch>(*svc_.cache, uuid, fields);
}

std::shared_ptr<const kinds::StationMembers> Instance::StationDevices() {
  return roster_ ? roster_->Members() : nullptr;
}

void Instance::Command(const std::string& uuid, const std::string& field, double value) {
  if (svc_.control != nullptr) commands_.emplace_back(uuid, ControlCmd{field, value});
}

void Instance::sendCommands() {
  // After the state's call: no lock of this instance is held while the
  // engine looks the target up.
  for (const auto& [uuid, cmd] : commands_) (void)svc_.control->SendControl(uuid, cmd);
  commands_.clear();
}

void Instance::pushRaised() {
  if (raised_.empty()) return;
  for (auto& a : raised_) svc_.alarmBus->Push(std::move(a));
  raised_.clear();
}

void Instance::evaluateAlarms(const physics::Values& values, util::Time now) {
  state_->EvaluateAlarms(values, now, *this);
  pushRaised();
}

void Instance::applyControl(const ControlCmd& cmd) {
  {
    std::unique_lock lock(stateMu_);
    state_->ApplyControl(cmd.Field, cmd.Value, simNow());
  }
  pushRaised();
}

void Instance::keepFigures(const physics::Values& values) {
  for (std::size_t i = 0; i < desc_.Figures.size(); ++i) {
    const std::string& field = desc_.Figures[i].Field;
    // A tick's fields come in the same order every time: look at the place
    // the field had last time first.
    std::size_t& at = figureAt_[i];
    const auto it = at < values.size() && (values.begin() + static_cast<std::ptrdiff_t>(at))->first == field
                        ? values.begin() + static_cast<std::ptrdiff_t>(at)
                        : values.find(field);
    double v = 0;  // a device without the field adds nothing
    if (it != values.end()) {
      at = static_cast<std::size_t>(it - values.begin());
      if (std::isfinite(it->second)) v = it->second;
    }
    figures_[i].store(v, std::memory_order_relaxed);
  }
}

void Instance::readBack(physics::Values& values) const {
  const kinds::Overrides& written = state_->Controls();
  if (written.empty()) return;
  for (const auto& field : writable_) {
    const auto it = written.find(field);
    if (it != written.end()) values.insert_or_assign(field, it->second);
  }
}

namespace {

// A fingerprint of the written controls' keys of a snapshot (in the order
// the state writes them).
std::size_t controlKeys(const model::DeviceCounter& c) {
  std::size_t h = 0;
  for (const auto& kv : c.Values)
    if (kv.first.starts_with(kinds::kControlKeyPrefix))
      h = h * 1000003 ^ std::hash<std::string>{}(kv.first);
  return h;
}

}  // namespace

void Instance::RestoreCounters(const model::DeviceCounter& c) {
  model::DeviceCounter now;
  {
    std::unique_lock lock(stateMu_);
    state_->RestoreCounters(c);
    state_->SaveCounters(now);
  }
  // What the store holds needs no writing until it changes.
  stored_.clear();
  for (const auto& [key, value] : now.Values) {
    bool held = false;
    for (const auto& kv : c.Values) held = held || kv.first == key;
    stored_.push_back(held ? value : std::numeric_limits<double>::quiet_NaN());
  }
  storedKeys_ = controlKeys(now);
}

std::optional<model::DeviceCounter> Instance::CounterChanges(util::Time now) const {
  auto all = SnapshotCounter(now);
  if (!all) return std::nullopt;
  snapshot_.clear();
  model::DeviceCounter changed;
  changed.DeviceUUID = all->DeviceUUID;
  changed.UpdatedAt = now;
  snapshotKeys_ = controlKeys(*all);
  const bool aligned = stored_.size() == all->Values.size() && storedKeys_ == snapshotKeys_;
  for (std::size_t i = 0; i < all->Values.size(); ++i) {
    auto& [key, value] = all->Values[i];
    snapshot_.push_back(value);
    // NaN never equals: a key not stored, or a value that is not a number,
    // is written.
    if (aligned && stored_[i] == value) continue;
    changed.Values.emplace_back(std::move(key), value);
  }
  if (changed.Values.empty()) return std::nullopt;
  return changed;
}

void Instance::CountersStored() {
  stored_ = snapshot_;
  storedKeys_ = snapshotKeys_;
}

std::optional<model::DeviceCounter> Instance::SnapshotCounter(util::Time now) const {
  if (!HasCounters()) return std::nullopt;
  model::DeviceCounter c;
  c.DeviceUUID = dev_.UUID;
  c.UpdatedAt = now;
  c.Values.reserve(desc_.Counters.size());
  std::shared_lock lock(stateMu_);
  state_->SaveCounters(c);
  return c;
}

cache::FieldInfoMapPtr Instance::BuildFieldInfo(const model::DeviceModel& dm) {
  auto info = std::make_shared<cache::FieldInfoMap>();
  info->reserve(dm.Points.size());
  for (const auto& p : dm.Points) (*info)[p.Field] = cache::FieldInfo{p.Name, p.Category};
  return info;
}

void Instance::Run(std::shared_ptr<const runtime::StopSignal> parent, std::shared_ptr<runtime::TaskCounter> wg,
                   TickObserver observer) {
  {
    std::lock_guard lock(mu_);
    if (runStop_) return;
    svc_.cache->SetDeviceMeta(
        dev_.UUID, cache::DeviceMeta{dev_.Name, dm_->Type, "", fieldInfo_ ? fieldInfo_ : BuildFieldInfo(*dm_), dev_.StationID});
    auto lp = std::make_shared<Loop>();
    lp->self = shared_from_this();
    lp->own = std::make_shared<runtime::StopSignal>();
    lp->parent = std::move(parent);
    lp->wg = std::move(wg);
    lp->observer = std::move(observer);
    lp->began = TickWheel::Clock::now();
    lp->period = wheel_.Period();
    runStop_ = lp->own;
    runLoop_ = lp.get();
    if (lp->wg) lp->wg->Add();
    wheel_.Join(slot_, std::move(lp));
  }
  L().Info("设备仿真启动", {logger::Str("uuid", dev_.UUID), logger::Str("name", dev_.Name),
                            logger::Str("type", dm_->Type)});
}

void Instance::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!runStop_) return;
    runStop_->Fire();
    runStop_.reset();
    runLoop_ = nullptr;
    wheel_.Sweep(slot_);
  }
  SetInterrupted(false);  // a stopped device is in no interruption
  L().Info("设备仿真停止", {logger::Str("uuid", dev_.UUID), logger::Str("name", dev_.Name)});
}

bool Instance::Running() const {
  std::lock_guard lock(mu_);
  return runStop_ != nullptr;
}

bool Instance::OfferControl(ControlCmd cmd) {
  if (pending_.fetch_add(1, std::memory_order_acq_rel) >= static_cast<int64_t>(controlChBuf)) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  asio::post(wheel_.StrandOf(slot_), [self = shared_from_this(), cmd = std::move(cmd)] {
    self->applyControl(cmd);
    self->pending_.fetch_sub(1, std::memory_order_acq_rel);
  });
  return true;
}

void Instance::tick(Loop& lp) {
  const util::Time now = simNow();
  auto resolved = svc_.scheduler->Resolve(dev_, now);
  if (!resolved.ok()) {
    if (L().Enabled(logger::Level::kDebug))
      L().Debug("工况调度失败，跳过本次tick", {logger::Str("uuid", dev_.UUID), logger::Err(resolved.error())});
    return;
  }
  const ResolvedScenario& scenario = **resolved;
  {
    // Only a run that goes on writes the scenario, and under mu_: the
    // cache creates a record for a device without metadata, so the last tick
    // of a loop that Stop has ended would otherwise bring back the metadata
    // its owner removed after Stop (Engine::StopAll).
    // Written when it changed: the metadata holds what the last write put
    // there, and only this run writes it.
    if (lp.scenario != scenario.Name) {
      std::lock_guard lock(mu_);
      if (runLoop_ == &lp) {
        svc_.cache->SetDeviceScenario(dev_.UUID, scenario.Name);
        lp.scenario = scenario.Name;
      }
    }
  }
  const double smoothing = paramFloat(scenario.Params, "smoothing", 0.1);

  std::optional<environment::Snapshot> env;
  if (!dev_.StationID.empty() && svc_.env != nullptr) env = svc_.env->Snapshot(dev_.StationID);

  const kinds::TickInput in{scenario.Params, now, lp.rng, env ? &*env : nullptr, smoothing};
  physics::Values values;
  {
    std::unique_lock lock(stateMu_);
    values = state_->Tick(in, *this);
    readBack(values);
  }
  pushRaised();
  sendCommands();
  evaluateAlarms(values, now);
  if (IsInterrupted()) return;
  keepFigures(values);
  svc_.cache->Set(cacheRef_, std::make_shared<const physics::Values>(std::move(values)));
}

}  // namespace telvaro::engine

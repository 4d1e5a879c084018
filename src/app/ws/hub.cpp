// The hub's loop: draining the buses, merging changes, the throttle timer and
// the fan-out of encoded frames to the clients.
#include "app/ws/hub.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "app/runtime/periodic_timer.h"
#include "app/ws/hub_core.h"
#include "logger/logger.h"

namespace telvaro::ws {

namespace asio = boost::asio;
using logger::L;

namespace {

constexpr std::array<std::string_view, 12> kEnergyFields = {
    "ep_total",   "ep_positive", "ep_negative", "eq_positive", "eq_negative", "daily_energy",
    "total_energy", "daily_feed", "total_feed", "rain_interval", "run_hours", "rad_total1_daily",
};

// Events taken from the queue per strand turn, so one busy bus cannot hold
// the strand (and the timer behind it) for long.
constexpr std::size_t kDrainBatch = 256;

FramePtr encodeFrame(const util::Json& j, Error* err) {
  auto enc = util::Encode(j);
  if (!enc) {
    if (err) *err = enc.error();
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*enc));
}

}  // namespace

bool isEnergyField(const std::string& field) {
  return std::find(kEnergyFields.begin(), kEnergyFields.end(), field) != kEnergyFields.end();
}

util::Json ToJson(const WSFrame& f) {
  util::Json devices = util::Json::object();
  for (const auto& [id, d] : f.Devices) {
    util::Json fields = util::Json::object();
    for (const auto& [key, v] : d.Fields) {
      util::Json fv = util::Json::object();
      fv["name"] = v.Name;
      fv["category"] = v.Category;
      fv["value"] = v.Value;
      fv["unit"] = v.Unit;
      fields[key] = std::move(fv);
    }
    util::Json dj = util::Json::object();
    dj["name"] = d.Name;
    dj["type"] = d.Type;
    dj["scenario"] = d.Scenario;
    dj["fields"] = std::move(fields);
    devices[id] = std::move(dj);
  }
  util::Json j = util::Json::object();
  j["type"] = f.Type;
  j["timestamp"] = util::FormatRFC3339(f.Timestamp);
  j["devices"] = std::move(devices);
  return j;
}

util::Json AlarmFrameJson(const event::AlarmEvent& a) {
  util::Json j = util::Json::object();
  j["alarm"] = event::ToJson(a);
  j["type"] = "alarm";
  return j;
}

// ---------------------------------------------------------------------------
// Hub

Hub::Hub(asio::io_context& ioc, event::EventBus* bus, event::AlarmBus* alarmBus, cache::ShardedMap* cache,
         HubOptions opts)
    : core_(std::make_shared<Core>(ioc, bus, alarmBus, cache, std::move(opts))) {}

Hub::~Hub() = default;

void Hub::Run(std::function<void()> done) {
  if (core_->started.exchange(true)) return;
  asio::post(core_->strand, [c = core_, d = std::move(done)]() mutable { c->start(std::move(d)); });
}

void Hub::Stop() { core_->stop(); }

std::size_t Hub::ClientCount() const {
  std::shared_lock lk(core_->clientMu);
  return core_->clients.size();
}

std::vector<Hub::ClientStats> Hub::Clients() const {
  std::vector<ClientStats> out;
  for (const auto& c : core_->listClients()) out.push_back(c->Stats());
  return out;
}

// ---------------------------------------------------------------------------
// Core

Hub::Core::Core(asio::io_context& io, event::EventBus* b, event::AlarmBus* ab, cache::ShardedMap* c, HubOptions o)
    : ioc(io), bus(b), alarmBus(ab), cache(c), opts(std::move(o)), strand(asio::make_strand(io)) {}

void Hub::Core::start(std::function<void()> onDone) {
  if (finished || stopped.load()) {
    // Stopped before the loop began: there is nothing to end but the task.
    finished = true;
    if (onDone) asio::post(ioc, std::move(onDone));
    return;
  }
  done = std::move(onDone);
  std::weak_ptr<Core> w = weak_from_this();
  events = bus->Subscribe(kSubscriberID, [w] {
    if (auto self = w.lock()) asio::post(self->strand, [self] { self->drainEvents(); });
  });
  if (alarmBus != nullptr) {
    alarms = alarmBus->Subscribe(kSubscriberID, [w] {
      if (auto self = w.lock()) asio::post(self->strand, [self] { self->drainAlarms(); });
    });
  }
  // First flush one throttle period from now, then on that grid.
  ticker = runtime::PeriodicTimer::Start(
      strand, opts.throttle, runtime::PeriodicTimer::FirstCall::kAfterPeriod,
      [self = shared_from_this()](std::chrono::nanoseconds) { return self->onTick(); },
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onTickerEnd(ec); });
}

void Hub::Core::drainEvents() {
  if (finished || !events) return;
  eventBatch.clear();
  events->Drain(eventBatch, kDrainBatch);
  for (const auto& ev : eventBatch) {
    if (ev) handleEvent(*ev);
  }
  eventBatch.clear();
  if (events->Done()) {
    // The bus was closed: send what was collected, then end.
    flush();
    return finish();
  }
  if (events->Size() > 0) asio::post(strand, [self = shared_from_this()] { self->drainEvents(); });
}

void Hub::Core::drainAlarms() {
  if (finished || !alarms) return;
  alarmBatch.clear();
  alarms->Drain(alarmBatch, kDrainBatch);
  for (const auto& a : alarmBatch) {
    if (a) broadcastAlarm(*a);
  }
  alarmBatch.clear();
  if (alarms->Done()) {
    alarms.reset();  // replaced under our ID by someone else: no more alarms
    return;
  }
  if (alarms->Size() > 0) asio::post(strand, [self = shared_from_this()] { self->drainAlarms(); });
}

bool Hub::Core::onTick() {
  if (finished) return false;
  flush();
  return true;
}

void Hub::Core::onTickerEnd(const boost::system::error_code& ec) {
  if (!ec || ec == asio::error::operation_aborted) return;
  // Without its timer the hub would collect changes it never sends.
  L().Warn("WS推送定时器异常", {logger::Err(ec.message())});
  finish();
}

void Hub::Core::handleEvent(const event::ChangeEvent& ev) {
  auto [it, created] = pending.try_emplace(ev.DeviceID);
  DeviceFrame& f = it->second;
  if (created) {
    f.Name = ev.DeviceName;
    f.Type = ev.DeviceType;
  }
  f.Scenario = ev.Scenario;

  // One decision per event: all of its energy fields go in, or none.
  bool takeEnergy = false;
  bool hasEnergy = std::any_of(ev.ChangedFields.begin(), ev.ChangedFields.end(),
                               [](const event::ChangedField& cf) { return isEnergyField(cf.Field); });
  if (hasEnergy) {
    auto last = energyLastPush.find(ev.DeviceID);
    // Simulated time: after the clock was set back, energy stays out until it
    // has again passed the recorded time by energyEvery.
    if (last == energyLastPush.end() || ev.Timestamp - last->second >= opts.energyEvery) {
      takeEnergy = true;
      energyLastPush[ev.DeviceID] = ev.Timestamp;
    }
  }

  for (const auto& cf : ev.ChangedFields) {
    if (!takeEnergy && isEnergyField(cf.Field)) continue;
    f.Fields[cf.Field] = FieldValue{cf.Name, cf.Category, cf.Value, ""};
  }
}

void Hub::Core::flush() {
  if (pending.empty()) return;
  WSFrame frame;
  frame.Timestamp = util::WallNow();
  frame.Devices.swap(pending);
  Error err;
  FramePtr bytes = encodeFrame(ToJson(frame), &err);
  if (!bytes) {
    // A non-finite value: the frame's changes are lost until they change again.
    L().Warn("WS帧序列化失败", {logger::Err(err)});
    return;
  }
  broadcast(bytes);
}

void Hub::Core::broadcastAlarm(const event::AlarmEvent& a) {
  Error err;
  FramePtr bytes = encodeFrame(AlarmFrameJson(a), &err);
  if (!bytes) {
    L().Warn("告警帧序列化失败", {logger::Err(err)});
    return;
  }
  L().Info("广播告警帧", {logger::Str("msg", a.Message)});
  broadcast(bytes);
}

void Hub::Core::finish() {
  if (finished) return;
  finished = true;
  if (auto t = ticker.lock()) t->Stop();
  if (alarms && alarmBus != nullptr) alarmBus->Unsubscribe(kSubscriberID);
  if (events) bus->Unsubscribe(kSubscriberID);
  alarms.reset();
  events.reset();
  pending.clear();
  if (done) asio::post(ioc, std::move(done));
  done = nullptr;
}

void Hub::Core::stop() {
  if (stopped.exchange(true)) return;
  // When the loop has not started yet, this only marks it finished and its
  // start then ends at once.
  asio::post(strand, [self = shared_from_this()] { self->finish(); });
  // The clients leave the table now, not when their sessions get round to
  // closing on their own strands: once Stop returns the hub counts none, and
  // addClient refuses every later one (it reads `stopped` under clientMu).
  std::unordered_map<const Client*, std::weak_ptr<Client>> gone;
  {
    std::unique_lock lk(clientMu);
    gone.swap(clients);
  }
  for (const auto& [p, w] : gone) {
    if (auto c = w.lock()) c->Close();
  }
}

void Hub::Core::broadcast(const FramePtr& frame) {
  // Copy under the lock, hand out after releasing it.
  for (const auto& c : listClients()) c->Send(frame);
}

bool Hub::Core::addClient(const std::shared_ptr<Client>& c) {
  {
    std::unique_lock lk(clientMu);
    if (!stopped.load()) {
      clients.emplace(c.get(), c);
      return true;
    }
  }
  return false;
}

void Hub::Core::removeClient(const Client* c) {
  std::unique_lock lk(clientMu);
  clients.erase(c);
}

std::vector<std::shared_ptr<Client>> Hub::Core::listClients() const {
  std::vector<std::weak_ptr<Client>> weak;
  {
    std::shared_lock lk(clientMu);
    weak.reserve(clients.size());
    for (const auto& [p, w] : clients) weak.push_back(w);
  }
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(weak.size());
  for (auto& w : weak) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

FramePtr Hub::Core::snapshotFrame() const {
  if (cache == nullptr) return nullptr;
  auto snap = cache->Snapshot();
  if (snap.empty()) return nullptr;
  WSFrame frame;
  frame.Timestamp = util::WallNow();
  for (auto& [id, d] : snap) {
    DeviceFrame& df = frame.Devices[id];
    df.Name = d.Name;
    df.Type = d.Type;
    df.Scenario = d.Scenario;
    for (const auto& [key, value] : d.Fields) {
      FieldValue fv{key, "measure", value, ""};
      if (d.FieldInfo) {
        auto it = d.FieldInfo->find(key);
        if (it != d.FieldInfo->end()) {
          fv.Name = it->second.Name;
          fv.Category = it->second.Category;
        }
      }
      df.Fields.emplace(key, std::move(fv));
    }
  }
  return encodeFrame(ToJson(frame), nullptr);
}

}  // namespace telvaro::ws

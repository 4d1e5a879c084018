// The hub's loop: draining the buses, merging changes, the throttle timer and
// the fan-out of encoded frames to the clients.
#include "ws/hub.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "engine/kinds/registry.h"
#include "runtime/periodic_timer.h"
#include "simclock/clock.h"
#include "ws/hub_core.h"
#include "logger/logger.h"

namespace telvaro::ws {

namespace asio = boost::asio;
using logger::L;

namespace {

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

SubscriptionPtr ParseSubscribe(std::string_view text, std::string* why) {
  const auto fail = [&](const char* w) -> SubscriptionPtr {
    if (why) *why = w;
    return nullptr;
  };
  if (text.size() > kMaxMessageBytes) return fail("message too long");
  auto j = util::Parse(std::string(text));
  if (!j.ok() || !j->is_object()) return fail("not a JSON object");
  const auto type = j->find("type");
  if (type == j->end() || !type->is_string() || type->get<std::string>() != "subscribe")
    return fail("not a subscribe message");
  const auto devices = j->find("devices");
  if (devices == j->end()) return fail("devices missing");
  auto sub = std::make_shared<Subscription>();
  if (devices->is_string() && devices->get<std::string>() == "all") {
    sub->all = true;
  } else if (devices->is_array()) {
    for (const auto& d : *devices) {
      if (!d.is_string()) return fail("device IDs must be strings");
      sub->devices.insert(d.get<std::string>());
    }
  } else {
    return fail("devices must be a list of IDs or \"all\"");
  }
  return sub;
}

bool isEnergyField(std::string_view field) { return engine::kinds::IsEnergyField(field); }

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

std::uint64_t Hub::SnapshotBuilds() const { return core_->snapshotBuilds.load(); }

void Hub::SetMaxClients(std::size_t n) { core_->maxClients.store(std::max<std::size_t>(1, n)); }
std::size_t Hub::MaxClients() const { return core_->maxClients.load(); }

std::vector<Hub::ClientStats> Hub::Clients() const {
  std::vector<ClientStats> out;
  for (const auto& c : core_->listClients()) out.push_back(c->Stats());
  return out;
}

// ---------------------------------------------------------------------------
// Core

Hub::Core::Core(asio::io_context& io, event::EventBus* b, event::AlarmBus* ab, cache::ShardedMap* c, HubOptions o)
    : ioc(io), bus(b), alarmBus(ab), cache(c), opts(std::move(o)), strand(asio::make_strand(io)) {
  maxClients.store(std::max<std::size_t>(1, opts.maxClients));
}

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
  {
    std::unique_lock lk(clientMu);
    applyBusFilterLocked();
  }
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
  batchInterest = currentInterest();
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
  if (const Interest* in = batchInterest.get(); in && !in->everything && !in->wanted->count(ev.DeviceID))
    return;  // nobody takes this device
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
    FieldValue& v = f.Fields[std::string(cf.Field)];
    v.Name.assign(cf.Name);
    v.Category.assign(cf.Category);
    v.Value = cf.Value;
  }
}

void Hub::Core::flush() {
  ++flushSeq;
  if (currentInterest()->anySubscribed) {
    if (++sinceSummary * opts.throttle >= opts.summaryEvery) {
      sinceSummary = 0;
      sendSummary();
    }
  } else {
    sinceSummary = 0;
  }
  if (pending.empty()) return maybeStartBuild();
  WSFrame frame;
  frame.Timestamp = util::WallNow();
  frame.Devices.swap(pending);
  const auto entries = listEntries();
  // The whole frame, encoded once for every client that takes everything
  // (and kept for those waiting for a snapshot); a client with a list gets
  // the part of it that concerns its devices.
  FramePtr whole;
  bool wholeTried = false;
  const auto encodeWhole = [&] {
    if (wholeTried) return;
    wholeTried = true;
    Error err;
    whole = encodeFrame(ToJson(frame), &err);
    // A non-finite value: the frame's changes are lost until they change again.
    if (!whole) L().Warn("WS帧序列化失败", {logger::Err(err)});
  };
  if (buildInFlight) {
    encodeWhole();
    // Past the limit the build is repeated (onSnapshotReady): one frame
    // more than the limit marks that.
    if (whole && ring.size() <= kMaxRing) ring.emplace_back(flushSeq, whole);
  }
  for (const auto& [client, sub] : entries) {
    if (!sub || sub->all) {
      encodeWhole();
      if (whole) client->Send(whole);
      continue;
    }
    if (sub->devices.empty()) continue;
    WSFrame part;
    part.Timestamp = frame.Timestamp;
    for (const auto& id : sub->devices) {
      auto d = frame.Devices.find(id);
      if (d != frame.Devices.end()) part.Devices.emplace(d->first, d->second);
    }
    if (part.Devices.empty()) continue;
    Error err;
    if (FramePtr bytes = encodeFrame(ToJson(part), &err))
      client->Send(bytes);
    else
      L().Warn("WS帧序列化失败", {logger::Err(err)});
  }
  maybeStartBuild();
}

void Hub::Core::maybeStartBuild() {
  if (buildInFlight || waiting.empty() || finished) return;
  buildInFlight = true;
  buildFrom = flushSeq;
  ring.clear();
  {
    std::unique_lock lk(clientMu);
    building.swap(waiting);
    countAwaitingLocked();
  }
  asio::post(ioc, [self = shared_from_this(), from = buildFrom] {
    FramePtr snap = self->snapshotFrame();
    self->snapshotBuilds.fetch_add(1);
    asio::post(self->strand, [self, snap = std::move(snap), from]() mutable {
      self->onSnapshotReady(std::move(snap), from);
    });
  });
}

void Hub::Core::onSnapshotReady(FramePtr snap, std::uint64_t from) {
  buildInFlight = false;
  if (finished) return;
  if (ring.size() > kMaxRing) {
    // Frames were lost while it was built: build again for the same clients.
    {
      std::unique_lock lk(clientMu);
      waiting.insert(waiting.end(), building.begin(), building.end());
      building.clear();
      countAwaitingLocked();
    }
    ring.clear();
    return maybeStartBuild();
  }
  // Registered first, then sent to: nothing else runs on the strand in
  // between, so no frame can come between the snapshot and the kept ones.
  std::vector<std::shared_ptr<Client>> joined;
  {
    std::unique_lock lk(clientMu);
    for (auto& w : building) {
      auto c = w.client.lock();
      if (!c || stopped.load()) continue;
      clients.emplace(w.key, Entry{c, std::move(w.sub)});
      joined.push_back(std::move(c));
    }
    building.clear();
    countAwaitingLocked();
    refreshInterestLocked();
  }
  for (const auto& c : joined) {
    if (snap) c->Send(snap);
    for (const auto& [seq, frame] : ring)
      if (seq > from) c->Send(frame);
  }
  ring.clear();
  maybeStartBuild();  // for those who came while this one was built
}

bool Hub::Core::dropWaiting(const Client* c) {
  for (auto* list : {&waiting, &building}) {
    auto it = std::find_if(list->begin(), list->end(), [c](const Waiting& w) { return w.key == c; });
    if (it != list->end()) {
      list->erase(it);
      return true;
    }
  }
  return false;
}

void Hub::Core::sendSummary() {
  std::vector<std::shared_ptr<Client>> to;
  for (auto& [client, sub] : listEntries())
    if (sub) to.push_back(std::move(client));
  if (to.empty()) return;
  const engine::PlantFigures fig = opts.figures ? opts.figures() : engine::PlantFigures{};
  const auto sums = [&fig](util::Json& o, const std::vector<double>& v) {
    for (std::size_t i = 0; i < fig.Keys.size(); ++i) o[fig.Keys[i]] = i < v.size() ? v[i] : 0.0;
  };
  util::Json running = util::Json::object();
  for (const auto& [kind, n] : fig.RunningByKind) running[kind] = n;
  util::Json stations = util::Json::array();
  for (const auto& [id, t] : fig.Stations) {
    util::Json st = util::Json::object();
    st["id"] = id;
    st["running"] = t.Running;
    sums(st, t.Sums);
    stations.push_back(std::move(st));
  }
  util::Json j = util::Json::object();
  j["type"] = "summary";
  j["timestamp"] = util::FormatRFC3339(util::WallNow());
  j["running"] = std::move(running);
  j["running_total"] = fig.Plant.Running;
  sums(j, fig.Plant.Sums);
  j["alarms"] = alarmBus != nullptr ? alarmBus->Count() : 0;
  j["devices_in_alarm"] = alarmBus != nullptr ? alarmBus->DeviceCount() : 0;
  j["alarm_tally"] = event::ToJson(alarmBus != nullptr ? alarmBus->Tally() : event::AlarmTally{});
  j["stations"] = std::move(stations);
  if (opts.clock != nullptr) {
    j["sim_time"] = util::FormatRFC3339(opts.clock->Now());
    j["clock_set_at"] = util::FormatRFC3339(opts.clock->SetAt());
  }
  Error err;
  FramePtr bytes = encodeFrame(j, &err);
  if (!bytes) {
    L().Warn("WS帧序列化失败", {logger::Err(err)});
    return;
  }
  for (const auto& c : to) c->Send(bytes);
}

void Hub::Core::refreshInterestLocked() {
  auto next = std::make_shared<Interest>();
  if (awaitingSnapshot > 0) next->everything = true;
  for (const auto& [p, e] : clients) {
    if (!e.sub || e.sub->all) next->everything = true;
    if (e.sub) {
      next->anySubscribed = true;
      if (!e.sub->all) next->wanted->insert(e.sub->devices.begin(), e.sub->devices.end());
    }
  }
  if (next->everything) next->wanted->clear();
  interest = std::move(next);
  applyBusFilterLocked();
}

void Hub::Core::applyBusFilterLocked() {
  // Devices no client takes make no events at all (the cache asks the bus
  // before it builds one). Before the loop subscribed this is ignored.
  if (bus != nullptr) bus->SetFilter(kSubscriberID, interest->everything ? nullptr : interest->wanted);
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
  // Those waiting for their snapshot get it too (this runs on the strand).
  for (const auto* list : {&waiting, &building})
    for (const auto& w : *list)
      if (auto c = w.client.lock()) c->Send(bytes);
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
  std::vector<Waiting> left;
  {
    std::unique_lock lk(clientMu);
    left.swap(waiting);
    left.insert(left.end(), building.begin(), building.end());
    building.clear();
    countAwaitingLocked();
  }
  for (const auto& w : left)
    if (auto c = w.client.lock()) c->Close();
  ring.clear();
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
  std::unordered_map<const Client*, Entry> gone;
  {
    std::unique_lock lk(clientMu);
    gone.swap(clients);
    refreshInterestLocked();
  }
  for (const auto& [p, e] : gone) {
    if (auto c = e.client.lock()) c->Close();
  }
}

void Hub::Core::broadcast(const FramePtr& frame) {
  // Copy under the lock, hand out after releasing it.
  for (const auto& c : listClients()) c->Send(frame);
}

bool Hub::Core::admit() {
  std::size_t n = admitted.load();
  do {
    if (n >= maxClients.load()) return false;
  } while (!admitted.compare_exchange_weak(n, n + 1));
  return true;
}

bool Hub::Core::addClient(const std::shared_ptr<Client>& c, SubscriptionPtr sub, bool withSnapshot) {
  if (stopped.load()) return false;
  // Registration, removal and subscription run in order on the loop's
  // strand. A client that takes a snapshot of every device waits for the
  // next shared one (see hub_core.h): from this step on the loop merges
  // every device's changes, so the frames kept for it after the snapshot
  // miss nothing.
  asio::post(strand, [self = shared_from_this(), c, sub = std::move(sub), withSnapshot]() mutable {
    {
      std::unique_lock lk(self->clientMu);
      if (!self->stopped.load() && !self->finished) {
        if (withSnapshot) {
          self->waiting.push_back(Waiting{c, c.get(), std::move(sub)});
          self->countAwaitingLocked();
        } else {
          self->clients.emplace(c.get(), Entry{c, std::move(sub)});
        }
        self->refreshInterestLocked();
      } else {
        lk.unlock();
        c->Close();  // the hub stopped in the meantime
        return;
      }
    }
    self->maybeStartBuild();
  });
  return true;
}

void Hub::Core::removeClient(const Client* c) {
  admitted.fetch_sub(1);
  // After the client's registration, which may still be queued. Only the
  // address is used: a session is gone once it has asked to leave.
  asio::post(strand, [self = shared_from_this(), c] {
    std::unique_lock lk(self->clientMu);
    const bool waited = self->dropWaiting(c);
    if (waited) self->countAwaitingLocked();
    if (self->clients.erase(c) > 0 || waited) self->refreshInterestLocked();
  });
}

void Hub::Core::subscribe(const std::shared_ptr<Client>& c, SubscriptionPtr sub) {
  // On the loop's strand, after the client's registration, so the snapshot
  // and the tick frames reach the client in the order they were made.
  asio::post(strand, [self = shared_from_this(), c, sub = std::move(sub)]() mutable {
    if (!sub->all) sub = self->boundUnknown(std::move(sub));
    {
      std::unique_lock lk(self->clientMu);
      // Still waiting for a snapshot of every device: it gets that one, and
      // then what it subscribed to now.
      for (auto* list : {&self->waiting, &self->building})
        for (auto& w : *list)
          if (w.key == c.get()) {
            w.sub = sub;
            return;
          }
      auto it = self->clients.find(c.get());
      if (it == self->clients.end()) return;  // gone or the hub stopped
      if (sub->all) {
        // Every device: it leaves the table until the next shared snapshot.
        self->clients.erase(it);
        self->waiting.push_back(Waiting{c, c.get(), sub});
        self->countAwaitingLocked();
        self->refreshInterestLocked();
        lk.unlock();
        self->maybeStartBuild();
        return;
      }
      it->second.sub = sub;
      self->refreshInterestLocked();
    }
    if (FramePtr snap = self->snapshotFrame(*sub)) c->Send(std::move(snap));
  });
}

SubscriptionPtr Hub::Core::boundUnknown(SubscriptionPtr sub) const {
  if (cache == nullptr) return sub;
  std::size_t unknown = 0;
  std::shared_ptr<Subscription> kept;
  for (const auto& id : sub->devices) {
    if (cache->GetDeviceMeta(id) || cache->GetDevice(id)) continue;
    if (++unknown <= kMaxUnknownSubscribed) continue;
    if (!kept) kept = std::make_shared<Subscription>(*sub);
    kept->devices.erase(id);
  }
  return kept ? kept : sub;
}

void Hub::Core::onMessage(const std::shared_ptr<Client>& c, std::string_view text) {
  std::string why;
  if (SubscriptionPtr sub = ParseSubscribe(text, &why))
    subscribe(c, std::move(sub));
  else if (L().Enabled(logger::Level::kDebug))
    L().Debug("WS消息已忽略", {logger::Err(why)});
}

std::vector<std::pair<std::shared_ptr<Client>, SubscriptionPtr>> Hub::Core::listEntries() const {
  std::vector<std::pair<std::weak_ptr<Client>, SubscriptionPtr>> weak;
  {
    std::shared_lock lk(clientMu);
    weak.reserve(clients.size());
    for (const auto& [p, e] : clients) weak.emplace_back(e.client, e.sub);
  }
  std::vector<std::pair<std::shared_ptr<Client>, SubscriptionPtr>> out;
  out.reserve(weak.size());
  for (auto& [w, sub] : weak) {
    if (auto s = w.lock()) out.emplace_back(std::move(s), std::move(sub));
  }
  return out;
}

std::vector<std::shared_ptr<Client>> Hub::Core::listClients() const {
  std::vector<std::shared_ptr<Client>> out;
  for (auto& [c, sub] : listEntries()) out.push_back(std::move(c));
  return out;
}

namespace {

DeviceFrame MakeDeviceFrame(const std::string& name, const std::string& type, const std::string& scenario,
                            const cache::ValueMap& fields, const cache::FieldInfoMap* info) {
  DeviceFrame df;
  df.Name = name;
  df.Type = type;
  df.Scenario = scenario;
  for (const auto& [key, value] : fields) {
    FieldValue fv{key, "measure", value, ""};
    if (info) {
      auto it = info->find(key);
      if (it != info->end()) {
        fv.Name = it->second.Name;
        fv.Category = it->second.Category;
      }
    }
    df.Fields.emplace(key, std::move(fv));
  }
  return df;
}

}  // namespace

FramePtr Hub::Core::snapshotFrame() const {
  if (cache == nullptr) return nullptr;
  auto snap = cache->Snapshot();
  if (snap.empty()) return nullptr;
  WSFrame frame;
  frame.Timestamp = util::WallNow();
  for (auto& [id, d] : snap)
    frame.Devices.emplace(id, MakeDeviceFrame(d.Name, d.Type, d.Scenario, d.Fields, d.FieldInfo.get()));
  return encodeFrame(ToJson(frame), nullptr);
}

FramePtr Hub::Core::snapshotFrame(const Subscription& sub) const {
  if (cache == nullptr) return nullptr;
  WSFrame frame;
  frame.Timestamp = util::WallNow();
  for (const auto& id : sub.devices) {
    auto values = cache->GetDevice(id);
    if (!values) continue;
    const auto meta = cache->GetDeviceMeta(id);
    frame.Devices.emplace(id, meta ? MakeDeviceFrame(meta->Name, meta->Type, meta->Scenario, *values,
                                                     meta->FieldInfo.get())
                                   : MakeDeviceFrame("", "", "", *values, nullptr));
  }
  if (frame.Devices.empty()) return nullptr;
  return encodeFrame(ToJson(frame), nullptr);
}

}  // namespace telvaro::ws

/*
 * Samples devices and the plant on a timer and turns the samples into averaged curves over a time
 * range. A Sample pass stores new values of watched devices, and the first pass of a minute also
 * writes one value per field into the minute series of the running devices and the plant.
 * DeviceHistory both reads a device and renews its watch, so asking for a curve is what starts
 * fine sampling. mu_ guards the series, watches and events; passMu_ keeps passes apart and is
 * taken before mu_.
 */
#include "history/history.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "engine/engine.h"
#include "engine/kinds/registry.h"
#include "engine/plant.h"
#include "logger/logger.h"
#include "runtime/periodic_timer.h"
#include "simclock/clock.h"

namespace telvaro::history {

namespace {

constexpr int64_t kMinuteNs = 60'000'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int64_t nsOf(util::Time t) { return t.time_since_epoch().count(); }

// Rounds down on both sides of the epoch: -1 ns gives minute -1, where plain division would give 0
// and merge it with the first minute after the epoch.
int64_t minuteOf(util::Time t) {
  const int64_t ns = nsOf(t);
  return ns >= 0 ? ns / kMinuteNs : -((-ns + kMinuteNs - 1) / kMinuteNs);
}

util::Time timeOfNs(int64_t ns) { return util::Time(util::Duration(ns)); }

// Keeps the retention between one hour and one week, so the minute rings are never asked for zero
// slots.
int64_t clampHours(int64_t h) { return std::clamp<int64_t>(h, 1, 168); }

// Buckets of the range; sums and counts per bucket and field.
struct Buckets {
  // r.step is in seconds and has to be positive, since it is a divisor. The bucket count rounds
  // up: 100 s in steps of 30 s give 4 buckets, the last reaching past r.to. An empty or reversed
  // range gives none.
  Buckets(const Range& r, std::size_t fields)
      : from(nsOf(r.from)), step(r.step * 1'000'000'000), n(0), nf(fields) {
    const int64_t span = nsOf(r.to) - from;
    n = span <= 0 ? 0 : static_cast<std::size_t>((span + step - 1) / step);
    sum.assign(n * nf, 0);
    cnt.assign(n * nf, 0);
  }
  // The bucket of `ns`, or n when outside.
  std::size_t at(int64_t ns) const {
    if (ns < from) return n;
    const auto b = static_cast<std::size_t>((ns - from) / step);
    return b < n ? b : n;
  }
  // Drops NaN and the out-of-range index, so callers can pass the result of at() unchecked and a
  // missing value does not distort a mean.
  void add(std::size_t b, std::size_t f, double v) {
    if (b >= n || std::isnan(v)) return;
    sum[b * nf + f] += v;
    ++cnt[b * nf + f];
  }
  bool has(std::size_t b, std::size_t f) const { return cnt[b * nf + f] > 0; }
  void fill(Curve& c) const {
    c.t.reserve(n);
    c.values.reserve(n);
    for (std::size_t b = 0; b < n; ++b) {
      c.t.push_back(timeOfNs(from + static_cast<int64_t>(b) * step));
      std::vector<double> row(nf, kNaN);
      for (std::size_t f = 0; f < nf; ++f)
        if (cnt[b * nf + f] > 0) row[f] = sum[b * nf + f] / cnt[b * nf + f];
      c.values.push_back(std::move(row));
    }
  }
  int64_t from, step;
  std::size_t n, nf;
  std::vector<double> sum;
  std::vector<uint32_t> cnt;
};

// Adds the minutes of `s` (field sf → bucket field f) that start in a bucket
// not filled otherwise (`skip` says which).
void addMinutes(const MinuteSeries& s, std::size_t sf, std::size_t f, Buckets& b,
                const std::function<bool(std::size_t)>& skip) {
  if (s.Last() == MinuteSeries::kNone || b.n == 0) return;
  // The bounds are widened by a minute because the divisions truncate; b.at() then decides
  // exactly. A minute counts in the bucket that holds its start, so with 10 s buckets it fills one
  // and the next five get nothing from the series.
  const int64_t lo = std::max(s.First(), b.from / kMinuteNs - 1);
  const int64_t hi = std::min(s.Last(), (b.from + static_cast<int64_t>(b.n) * b.step) / kMinuteNs + 1);
  for (int64_t m = lo; m <= hi; ++m) {
    const std::size_t k = b.at(m * kMinuteNs);
    if (k >= b.n || (skip && skip(k))) continue;
    b.add(k, f, s.Get(sf, m));
  }
}

}  // namespace

Service::Service(const engine::Engine& engine, const engine::Plant& plant, const cache::ShardedMap& cache,
                 const simclock::Clock& clock, HistoryOptions opts)
    : engine_(engine),
      plant_(plant),
      cache_(cache),
      clock_(clock),
      opts_(opts),
      hours_(clampHours(opts.hours)),
      plantSeries_(1 + engine::kinds::FigureKeys().size(), static_cast<std::size_t>(hours_) * 60) {
  // Follows the order of kinds::All(), since sampleMinute picks a list by KindIndex(). Devices of
  // a kind share its list until one needs extra fields and gets a copy.
  for (const auto* k : engine::kinds::All()) {
    auto fields = std::make_shared<std::vector<std::string>>();
    for (const auto& s : k->Describe().Shown) fields->push_back(s.Field);
    kindFields_.push_back(std::move(fields));
  }
  plantFields_.push_back("running");
  for (const auto& k : engine::kinds::FigureKeys()) plantFields_.push_back(k);
}

Service::~Service() { Stop(); }

void Service::Run(boost::asio::io_context& io, std::chrono::nanoseconds period, std::function<void()> done) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
  std::lock_guard lock(loopMu_);
  // A second Run while a loop exists does nothing, and its done is not called.
  if (loop_) return;
  // The handlers may use `this`: the service outlives the loop (Stop first).
  loop_ = runtime::PeriodicTimer::Start(
      boost::asio::make_strand(io), period, runtime::PeriodicTimer::FirstCall::kAtOnce,
      [this](std::chrono::nanoseconds) {
        Sample();
        return true;
      },
      [done = std::move(done)](const boost::system::error_code& ec) {
        if (ec && ec != boost::asio::error::operation_aborted)
          logger::L().Warn("历史采样定时器异常", {logger::Err(ec.message())});
        if (done) done();
      });
}

void Service::Stop() {
  std::shared_ptr<runtime::PeriodicTimer> loop;
  {
    std::lock_guard lock(loopMu_);
    // Taken out under the lock but stopped outside it, so a done handler that calls Run or Stop
    // does not meet a held loopMu_. A second Stop finds null.
    loop.swap(loop_);
  }
  if (loop) loop->Stop();
}

void Service::Sample() {
  std::lock_guard pass(passMu_);
  const util::Time now = clock_.Now();
  const util::Time setAt = clock_.SetAt();
  const int64_t minute = minuteOf(now);
  // The plant figures walk the engine's table under its lock: before mu_.
  // Passes run one at a time (passMu_), so the minute looked at here is
  // still the last one below.
  bool newMinute;
  {
    std::lock_guard lock(mu_);
    newMinute = !sampled_ || minute != lastMinute_;
  }
  std::optional<engine::PlantFigures> figures;
  if (newMinute) figures = plant_.Figures();

  std::lock_guard lock(mu_);
  // After the clock was set, the time since the last pass did not really elapse, so hold goes
  // false below and old values are not treated as having lasted until now.
  const bool clockSet = sampled_ && setAt != lastSetAt_;
  if (sampled_ && lastMinute_ != MinuteSeries::kNone && minute < lastMinute_) {
    // Back in time: the minutes ahead of now belong to another timeline.
    for (auto& [id, s] : series_) s.ring.Clear();
    plantSeries_.Clear();
    for (auto& [id, f] : fine_) f.head = f.count = 0;
  }
  sampleFine(now);
  if (!sampled_ || minute != lastMinute_) {
    const bool hold = sampled_ && !clockSet;
    // Has to run before lastMinute_ is updated, because sampleMinute reads it as the previous
    // minute. The stored value is the snapshot of the minute's first pass, not a mean.
    sampleMinute(minute, hold);
    if (figures) {
      std::vector<double> row;
      row.reserve(plantFields_.size());
      row.push_back(static_cast<double>(figures->Plant.Running));
      for (double v : figures->Plant.Sums) row.push_back(v);
      plantSeries_.Put(minute, row, hold);
    }
    lastMinute_ = minute;
  }
  lastSetAt_ = setAt;
  sampled_ = true;
}

void Service::sampleMinute(int64_t minute, bool hold) {
  const int64_t prev = lastMinute_;
  std::vector<double> vals;
  std::vector<const std::string*> names;
  engine_.ForEachRunning([&](const engine::Instance& inst) {
    const std::string& id = inst.Device().UUID;
    auto it = series_.find(id);
    if (it == series_.end()) {
      auto fields = kindFields_[inst.KindIndex()];
      // A watch may have begun before the device had a series; the fields asked for then join
      // here, up to kMaxFields.
      if (auto w = fine_.find(id); w != fine_.end() && !w->second.asked.empty()) {
        auto own = std::make_shared<std::vector<std::string>>(*fields);
        for (const auto& f : w->second.asked)
          if (own->size() < kMaxFields && std::find(own->begin(), own->end(), f) == own->end()) own->push_back(f);
        fields = std::move(own);
      }
      it = series_.emplace(id, Series{MinuteSeries(fields->size(), minutes()), fields, cache_.Ref(id)}).first;
    }
    Series& s = it->second;
    const std::size_t nf = s.fields->size();
    // A device that has published nothing yet, or is interrupted, has no
    // value this minute.
    if (inst.IsInterrupted() || cache_.Version(s.ref) == 0) {
      s.ring.Put(minute, {}, false);
      return;
    }
    names.resize(nf);
    vals.assign(nf, kNaN);
    for (std::size_t f = 0; f < nf; ++f) names[f] = &(*s.fields)[f];
    cache_.GetValues(id, names, vals);
    // Only a device sampled in the previous pass kept its values in between.
    s.ring.Put(minute, vals, hold && s.ring.Last() == prev);
  });
  // Series whose newest minute has left the retention go.
  const int64_t oldest = minute - static_cast<int64_t>(minutes());
  std::erase_if(series_, [&](const auto& kv) { return kv.second.ring.Last() <= oldest; });
}

void Service::sampleFine(util::Time now) {
  // Watches end by the steady clock, so setting the simulated clock does not cut them short; the
  // samples themselves carry simulated time.
  const auto wall = std::chrono::steady_clock::now();
  std::erase_if(fine_, [&](const auto& kv) { return kv.second.until < wall; });
  for (auto& [id, f] : fine_) {
    const auto ref = cache_.Ref(id);
    const uint64_t version = cache_.Version(ref);
    // An unchanged version means nothing new was published, so passes faster than the device do
    // not fill the ring with repeats.
    if (version == f.version || version == 0 || cache_.Interrupted(ref)) continue;
    auto values = cache_.GetDevice(id);
    if (!values) continue;
    f.version = version;
    // The first sample fixes the columns; a field that appears later is not added to them. Each
    // sample is one row of v: with 4 fields, field 1 of slot 2 is at 2 * 4 + 1 = 9.
    if (f.fields.empty()) {
      for (const auto& [k, v] : *values) f.fields.push_back(k);
      f.t.assign(opts_.fine_samples, 0);
      f.v.assign(opts_.fine_samples * f.fields.size(), NAN);
    }
    const std::size_t cap = f.t.size();
    const std::size_t at = (f.head + f.count) % cap;
    f.t[at] = nsOf(now);
    for (std::size_t i = 0; i < f.fields.size(); ++i) {
      const auto it = values->find(f.fields[i]);
      f.v[at * f.fields.size() + i] = it == values->end() ? NAN : static_cast<float>(it->second);
    }
    if (f.count < cap) ++f.count;
    else f.head = (f.head + 1) % cap;
  }
}

void Service::SetHours(int64_t hours) {
  hours = clampHours(hours);
  std::lock_guard lock(mu_);
  if (hours == hours_) return;
  hours_ = hours;
  for (auto& [id, s] : series_) s.ring.Resize(minutes());
  plantSeries_.Resize(minutes());
}

int64_t Service::Hours() const {
  std::lock_guard lock(mu_);
  return hours_;
}

// The cap is per key, so a busy device cannot push out the events of others or those of the plant,
// which are kept under the empty uuid.
void Service::noteLocked(const std::string& uuid, Event e) {
  auto& q = events_[uuid];
  q.push_back(std::move(e));
  while (q.size() > kMaxEvents) q.pop_front();
}

void Service::Note(const std::string& uuid, const std::string& kind, const std::string& text) {
  Event e{clock_.Now(), kind, text};
  std::lock_guard lock(mu_);
  // Events of devices that are neither kept nor running would pile up.
  if (!uuid.empty() && !series_.count(uuid) && !engine_.IsRunning(uuid)) return;
  noteLocked(uuid, std::move(e));
}

void Service::watch(const std::string& uuid, const std::vector<std::string>& fields) {
  auto it = fine_.find(uuid);
  if (it == fine_.end()) {
    if (fine_.size() >= opts_.max_watched) {
      // The one whose watch ends first makes room.
      auto oldest = std::min_element(fine_.begin(), fine_.end(),
                                     [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
      fine_.erase(oldest);
    }
    it = fine_.emplace(uuid, Fine{}).first;
  }
  it->second.until = std::chrono::steady_clock::now() + opts_.watch_for;
  auto sit = series_.find(uuid);
  for (const auto& f : fields) {
    if (sit != series_.end()) {
      Series& s = sit->second;
      if (std::find(s.fields->begin(), s.fields->end(), f) == s.fields->end() && s.fields->size() < kMaxFields) {
        // The list may be shared with other devices of the kind, so it is copied before it grows.
        // The ring gains its column in the same step, because a field's index in the list is also
        // its index in the ring.
        auto own = std::make_shared<std::vector<std::string>>(*s.fields);
        own->push_back(f);
        s.fields = std::move(own);
        s.ring.AddField();
      }
    }
    auto& asked = it->second.asked;
    // Remembered for a series that sampleMinute may create later.
    if (std::find(asked.begin(), asked.end(), f) == asked.end() && asked.size() < kMaxFields) asked.push_back(f);
  }
}

std::vector<Event> Service::eventsIn(const std::string& uuid, const Range& r) const {
  std::vector<Event> out;
  for (const std::string& key : {std::string(), uuid}) {
    const auto it = events_.find(key);
    if (it == events_.end()) continue;
    for (const auto& e : it->second)
      if (e.t >= r.from && e.t <= r.to) out.push_back(e);
    // For the plant both keys are empty; stopping here keeps its events from being listed twice.
    if (uuid.empty()) break;
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
  return out;
}

Curve Service::DeviceHistory(const std::string& uuid, std::vector<std::string> fields, const Range& r) {
  std::lock_guard lock(mu_);
  const auto sit = series_.find(uuid);
  if (fields.empty() && sit != series_.end()) fields = *sit->second.fields;
  // May add fields to the series but inserts nothing into series_, so sit stays valid.
  watch(uuid, fields);
  Curve c;
  c.fields = fields;
  Buckets b(r, fields.size());
  // Tick-resolution samples first, for buckets shorter than a minute.
  const Fine* fine = nullptr;
  if (auto it = fine_.find(uuid); it != fine_.end() && it->second.count > 0) fine = &it->second;
  int64_t fineFrom = std::numeric_limits<int64_t>::max();
  if (fine) fineFrom = fine->t[fine->head];
  const Series* s = sit == series_.end() ? nullptr : &sit->second;
  const bool shortSteps = r.step < 60;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    int fc = -1;
    if (fine) {
      const auto at = std::find(fine->fields.begin(), fine->fields.end(), fields[i]);
      if (at != fine->fields.end()) fc = static_cast<int>(at - fine->fields.begin());
    }
    int sf = -1;
    if (s) {
      const auto at = std::find(s->fields->begin(), s->fields->end(), fields[i]);
      if (at != s->fields->end()) sf = static_cast<int>(at - s->fields->begin());
    }
    // Buckets shorter than a minute take the tick-resolution samples where
    // they reach; minute buckets the minute series alone (a watched
    // stretch would otherwise weigh more in a bucket's mean).
    const bool useFine = fc >= 0 && (shortSteps || sf < 0);
    if (useFine) {
      const std::size_t cap = fine->t.size(), nf = fine->fields.size();
      for (std::size_t k = 0; k < fine->count; ++k) {
        const std::size_t at = (fine->head + k) % cap;
        b.add(b.at(fine->t[at]), i, fine->v[at * nf + static_cast<std::size_t>(fc)]);
      }
    }
    if (sf >= 0) {
      // Buckets starting at or after the oldest fine sample take no minutes. With that sample at
      // 12:00:25 and 10 s steps from 12:00:00, minute 12:00 still fills its bucket, while 12:01 is
      // skipped even if its bucket got no fine sample.
      const auto skip = [&](std::size_t k) { return useFine && b.from + static_cast<int64_t>(k) * b.step >= fineFrom; };
      addMinutes(s->ring, static_cast<std::size_t>(sf), i, b, skip);
    }
  }
  b.fill(c);
  c.events = eventsIn(uuid, r);
  return c;
}

std::vector<std::string> Service::Tracked(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  const auto it = series_.find(uuid);
  return it == series_.end() ? std::vector<std::string>{} : *it->second.fields;
}

Curve Service::PlantHistory(const Range& r) {
  std::lock_guard lock(mu_);
  Curve c;
  c.fields = plantFields_;
  Buckets b(r, plantFields_.size());
  // The plant has no fine samples, so steps shorter than a minute leave gaps between the minutes.
  for (std::size_t i = 0; i < plantFields_.size(); ++i) addMinutes(plantSeries_, i, i, b, {});
  b.fill(c);
  c.events = eventsIn("", r);
  return c;
}

std::size_t Service::MinuteBytes() const {
  std::lock_guard lock(mu_);
  // An estimate for the minute series alone: fine rings, events and field lists are not counted.
  std::size_t n = plantSeries_.Bytes() + series_.bucket_count() * sizeof(void*);
  for (const auto& [id, s] : series_) {
    // The node: key, record and the next pointer; the key's text when it
    // is not held inline; the ring's arrays.
    n += sizeof(std::pair<const std::string, Series>) + sizeof(void*);
    if (id.size() >= sizeof(std::string)) n += id.capacity() + 1;
    n += s.ring.Bytes();
  }
  return n;
}

std::size_t Service::DeviceCount() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

}  // namespace telvaro::history

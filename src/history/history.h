// The history: a time series of every running device's numeric points and of
// the plant figures, in memory, for the console's curves (they survive a
// page reload and cover what no browser tab saw).
//
// What it keeps:
// - per running device, one value per simulated minute over the retention
//   (HistoryOptions::hours, 24 h by default) of the fields its kind shows
//   first (kinds::Descriptor::Shown), plus every field a console asked for
//   (up to kMaxFields in all), in a MinuteSeries (about 2.9 KiB per field
//   and day); a minute in which the device did not run or was interrupted
//   is missing, so a curve shows a gap instead of a frozen value;
// - the plant: the running count and the plant figures (engine::Plant),
//   one value each per simulated minute, in a MinuteSeries too;
// - for a device a console watches (one asked for through DeviceHistory in
//   the last HistoryOptions::watch_for of wall time; at most max_watched),
//   each value the device published, at tick resolution, in a ring of
//   HistoryOptions::fine_samples;
// - the events a curve marks: clock settings (the whole plant's), and per
//   device its interruptions and the commands written to it, as the
//   operations layer notes them (Note), the newest kMaxEvents of each.
//
// Feeding: a timer on a strand of its own, on the devices' tick period,
// reads the live cache: once per simulated minute it walks the engine's
// running instances and keeps each one's tracked fields (the minute's value
// is the one the cache holds at the first pass in that minute), and on every
// pass it keeps the new values of the watched devices. Reading the cache on
// a timer, not subscribing to the change-event bus, keeps the cost off the
// device ticks: the bus builds events only for devices a subscriber takes,
// and a fleet-wide subscription would make every tick build one. When the
// simulated clock runs faster than a minute per pass, the minutes between
// two passes hold the value the cache held then (the device's previous
// one); a clock setting leaves them missing, and one back in time clears
// the series (their minutes would overlap).
//
// A device's series is made when it is first seen running and dropped once
// its newest minute has left the retention (a stopped or deleted device's
// curve stays for the retention).
//
// Owner: the App. The engine, the plant, the cache and the clock must
// outlive it; the io_context must outlive the timer (call Stop first).
// Thread-safety: every method may be called from any thread. Locks, in this
// order: passMu_ (one pass at a time), mu_, then the engine's lock (shared,
// for its walk of the running instances), then the cache's; a pass takes
// the engine's lock once before mu_ too (the plant figures). DeviceHistory and PlantHistory take mu_
// only; nothing is called under mu_ that calls back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/sharded_map.h"
#include "history/minute_series.h"
#include "util/result.h"
#include "util/timeutil.h"

namespace boost::asio {
class io_context;
}
namespace telvaro::engine {
class Engine;
class Plant;
}  // namespace telvaro::engine
namespace telvaro::runtime {
class PeriodicTimer;
}
namespace telvaro::simclock {
class Clock;
}

namespace telvaro::history {

struct HistoryOptions {
  int64_t hours = 24;  // retention of the minute series, 1-168
  // Tick-resolution samples kept per watched device (30 min of 1 s ticks).
  std::size_t fine_samples = 1800;
  // How long (wall time) a device stays watched after it was last asked for.
  std::chrono::seconds watch_for{600};
  std::size_t max_watched = 32;
};

// One mark on a curve.
struct Event {
  util::Time t = util::kZeroTime;
  std::string kind;  // "clock", "interrupt", "restore", "command"
  std::string text;  // Chinese, as the operations layer wrote it
};

struct Range {
  util::Time from = util::kZeroTime;
  util::Time to = util::kZeroTime;
  int64_t step = 0;  // seconds, > 0
};

// Buckets of `step` seconds from `from` (each [t, t + step)), every one
// listed: values[i] is the mean of the samples of field i in the bucket, NaN
// when there is none.
struct Curve {
  std::vector<std::string> fields;
  std::vector<util::Time> t;
  std::vector<std::vector<double>> values;  // values[bucket][field]
  std::vector<Event> events;                // in the range, oldest first
};

class Service {
 public:
  static constexpr std::size_t kMaxFields = 16;
  static constexpr std::size_t kMaxEvents = 64;

  Service(const engine::Engine& engine, const engine::Plant& plant, const cache::ShardedMap& cache,
          const simclock::Clock& clock, HistoryOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the sampling timer on a strand of `io`: the first pass at once,
  // then every `period`, until Stop. `done` runs when the loop has ended.
  void Run(boost::asio::io_context& io, std::chrono::nanoseconds period, std::function<void()> done = {});
  void Stop();
  // One pass (what the timer runs; tests call it directly).
  void Sample();

  // The retention of the minute series, in hours (clamped to 1-168); the
  // series keep their newest minutes that fit.
  void SetHours(int64_t hours);
  int64_t Hours() const;

  // Keeps an event of a device ("" for the whole plant: clock settings) at
  // the clock's now.
  void Note(const std::string& uuid, const std::string& kind, const std::string& text);

  // The curve of a device's `fields` (none: the fields it tracks; the
  // caller has checked that they are the device's) over `r`. The device
  // becomes watched, and fields it does not track yet are tracked from now
  // on (at most kMaxFields in all; those beyond are answered from the
  // tick-resolution samples only). Buckets shorter than a minute are
  // filled from the tick-resolution samples where they reach, else from the
  // minute the bucket's start falls in.
  Curve DeviceHistory(const std::string& uuid, std::vector<std::string> fields, const Range& r);
  // The fields a device's minute series tracks (empty when it has none).
  std::vector<std::string> Tracked(const std::string& uuid) const;
  // The plant's curve: fields "running", then the plant figure keys
  // (kinds::FigureKeys()); the events are the clock settings.
  Curve PlantHistory(const Range& r);

  // Heap bytes of the minute series and their records (a close estimate:
  // the map's nodes are counted at their payload size).
  std::size_t MinuteBytes() const;
  std::size_t DeviceCount() const;

 private:
  struct Series {
    MinuteSeries ring;
    std::shared_ptr<const std::vector<std::string>> fields;
    cache::ShardedMap::DeviceRef ref;
  };
  struct Fine {
    std::vector<std::string> fields;
    std::vector<int64_t> t;  // simulated ns, a ring of `cap`
    std::vector<float> v;    // cap × fields
    std::size_t head = 0, count = 0;
    uint64_t version = 0;
    std::chrono::steady_clock::time_point until;
    std::vector<std::string> asked;  // fields asked for beyond the kind's
  };
  std::size_t minutes() const { return static_cast<std::size_t>(hours_) * 60; }
  void sampleFine(util::Time now);
  void sampleMinute(int64_t minute, bool hold);
  void noteLocked(const std::string& uuid, Event e);
  void watch(const std::string& uuid, const std::vector<std::string>& fields);
  std::vector<Event> eventsIn(const std::string& uuid, const Range& r) const;

  const engine::Engine& engine_;
  const engine::Plant& plant_;
  const cache::ShardedMap& cache_;
  const simclock::Clock& clock_;
  const HistoryOptions opts_;
  // The shown fields of each kind (kinds::All() order), shared by the series.
  std::vector<std::shared_ptr<const std::vector<std::string>>> kindFields_;
  std::vector<std::string> plantFields_;

  // loopMu_ guards loop_.
  std::mutex loopMu_;
  std::shared_ptr<runtime::PeriodicTimer> loop_;

  // passMu_ makes passes (the timer's, a test's) run one at a time; taken
  // before everything else.
  std::mutex passMu_;
  // mu_ guards everything below.
  mutable std::mutex mu_;
  int64_t hours_;
  std::unordered_map<std::string, Series> series_;
  std::unordered_map<std::string, Fine> fine_;
  MinuteSeries plantSeries_;
  std::unordered_map<std::string, std::deque<Event>> events_;  // "" = the plant's
  int64_t lastMinute_ = MinuteSeries::kNone;
  util::Time lastSetAt_ = util::kZeroTime;
  bool sampled_ = false;
};

}  // namespace telvaro::history

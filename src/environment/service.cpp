/*
 * Keeps a current weather snapshot for each listed station and renews them all on a timer. Run
 * starts the loop, and each Refresh lists the stations, fetches their replay series and then
 * computes the snapshots under the exclusive lock, while Snapshot reads under the shared one. The
 * series cache is used outside that lock, so it relies on refreshes not overlapping; the loop
 * ensures this among its own calls by running on one strand.
 */
#include "environment/service.h"

#include <unordered_set>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "environment/solar.h"
#include "engine/physics/common.h"
#include "runtime/periodic_timer.h"
#include "logger/logger.h"

namespace telvaro::environment {
namespace {

// One row of the cloud-event table; durations and gaps in simulated minutes.
struct CloudRow {
  // startProb is the chance that a draw starts a cloud, and floor is the smallest share of the
  // irradiance a cloud lets through.
  double startProb, floor;
  double minDur, maxDur;
  double minGap, maxGap;
};
constexpr CloudRow kWeak{0.3, 0.6, 1, 3, 5, 15};
constexpr CloudRow kStrong{0.6, 0.3, 2, 6, 3, 10};

double Draw(std::mt19937_64& rng) { return engine::physics::Uniform(rng); }

util::Duration Minutes(double m) { return util::Duration(static_cast<int64_t>(m * 60e9)); }

}  // namespace

// Returns the factor a passing cloud applies to the irradiance, 1 when there is none. Switching
// events off also clears the timing, so a later switch to on can draw at once. With "strong", a
// depth draw of 0.5 gives 0.3 + 0.7 * 0.5 = 0.65, and a duration draw of 0.25 gives 3 minutes.
double cloudEventModulator(StationState& st, const std::string& cloudEvent, util::Time now) {
  if (cloudEvent.empty() || cloudEvent == "off") {
    st.cloudDrop = 1;
    st.cloudUntil = util::kZeroTime;
    st.nextCloudAt = now;
    return 1;
  }
  if (now < st.cloudUntil) return st.cloudDrop;  // a cloud is passing
  // The last cloud is over. Its start left nextCloudAt unchanged, so with the clock moving forward
  // this same call goes on to draw for the next one.
  st.cloudDrop = 1;
  if (now < st.nextCloudAt) return 1;
  const CloudRow& row = cloudEvent == "strong" ? kStrong : kWeak;
  if (Draw(st.rng) < row.startProb) {
    st.cloudDrop = row.floor + (1 - row.floor) * Draw(st.rng);
    st.cloudUntil = now + Minutes(row.minDur + (row.maxDur - row.minDur) * Draw(st.rng));
  } else {
    // A failed draw sets a pause; without it each refresh would draw again and clouds would depend
    // on the refresh rate. A weak event with a draw of 0.5 waits 10 minutes.
    st.nextCloudAt = now + Minutes(row.minGap + (row.maxGap - row.minGap) * Draw(st.rng));
  }
  return st.cloudDrop;
}


Service::Service(const simclock::Clock& clock, StationLister lister, SeriesLoader loader)
    : clock_(clock), lister_(std::move(lister)), loader_(std::move(loader)) {}

Service::~Service() { Stop(); }

void Service::Run(boost::asio::io_context& io, std::chrono::nanoseconds period, std::function<void()> done) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
  std::lock_guard lock(loop_mu_);
  // While a loop is held, a second Run changes nothing and its `done` is dropped. Stop clears the
  // pointer, after which Run can start a new loop.
  if (loop_) return;
  // The handlers may use `this`: the Service outlives the loop (see Stop).
  loop_ = runtime::PeriodicTimer::Start(
      boost::asio::make_strand(io), period, runtime::PeriodicTimer::FirstCall::kAtOnce,
      [this](std::chrono::nanoseconds) {
        Refresh();
        return true;
      },
      [done = std::move(done)](const boost::system::error_code& ec) {
        if (ec && ec != boost::asio::error::operation_aborted)
          logger::L().Warn("环境刷新定时器异常", {logger::Err(ec.message())});
        if (done) done();
      });
}

void Service::Stop() {
  std::shared_ptr<runtime::PeriodicTimer> loop;
  {
    std::lock_guard lock(loop_mu_);
    // Taking the pointer out under the lock lets the timer be stopped without holding it, and
    // makes a repeated Stop find nothing to do.
    loop.swap(loop_);
  }
  if (loop) loop->Stop();
}

std::optional<Snapshot> Service::Snapshot(const std::string& stationID) const {
  std::shared_lock lock(mu_);
  const auto it = states_.find(stationID);
  if (it == states_.end()) return std::nullopt;
  // Hands out a copy, so the caller can go on using it after the lock is released and the next
  // refresh has run.
  return it->second.snapshot;
}

void Service::Refresh() {
  auto stations = lister_();
  if (!stations.ok()) {
    logger::L().Warn("环境服务读取站点失败", {logger::Err(stations.error())});
    // Returning before any state is touched leaves the previous snapshots readable until a listing
    // succeeds.
    return;
  }
  std::unordered_set<std::string> ids;
  ids.reserve(stations->size());
  for (const auto& s : *stations) ids.insert(s.ID);
  // Series are read before the lock and the clock (a read may take a while).
  std::vector<std::shared_ptr<const Series>> series;
  series.reserve(stations->size());
  std::unordered_set<std::string> used;
  for (const auto& s : *stations) {
    series.push_back(seriesFor(s));
    if (!s.WeatherSeriesID.empty()) used.insert(s.WeatherSeriesID);
  }
  // Drops parsed series that no station refers to now, which bounds the cache by the ids in use.
  std::erase_if(series_, [&](const auto& kv) { return !used.contains(kv.first); });
  const util::Time now = clock_.Now();

  std::unique_lock lock(mu_);
  // A station that leaves the list loses its cloud state and random source; if it returns, compute
  // seeds it afresh.
  std::erase_if(states_, [&](const auto& kv) { return !ids.contains(kv.first); });
  for (std::size_t i = 0; i < stations->size(); ++i) compute((*stations)[i], now, series[i].get());
}

std::shared_ptr<const Series> Service::seriesFor(const model::Station& s) {
  if (s.WeatherSeriesID.empty() || !loader_) return nullptr;
  auto cached = series_.find(s.WeatherSeriesID);
  if (cached != series_.end()) return cached->second;
  std::shared_ptr<const Series> entry;
  auto row = loader_(s.WeatherSeriesID);
  if (!row.ok()) {
    // Not cached: the next refresh reads it again.
    logger::L().Warn("读取气象序列失败", {logger::Str("id", s.WeatherSeriesID), logger::Err(row.error())});
    return nullptr;
  }
  if (row->has_value()) {
    auto parsed = Series::Parse((*row)->Content);
    if (parsed.ok()) {
      entry = std::make_shared<const Series>(std::move(*parsed));
    } else {
      logger::L().Warn("气象序列无法解析，站点使用模拟天空",
                       {logger::Str("id", s.WeatherSeriesID), logger::Err(parsed.error())});
    }
  }
  // A missing row or unparsable content is cached as null, so it is not read and logged again at
  // each refresh while the id stays in use.
  series_[s.WeatherSeriesID] = entry;
  return entry;
}

void Service::compute(const model::Station& s, util::Time now, const Series* series) {
  auto it = states_.find(s.ID);
  if (it == states_.end()) {
    StationState st;
    // Seeding from the station id makes a station's sequence of cloud draws repeatable and
    // separate from the draws of other stations.
    st.rng.seed(static_cast<uint64_t>(hashString(s.ID)));
    st.nextCloudAt = now;
    it = states_.emplace(s.ID, std::move(st)).first;
  }
  StationState& st = it->second;
  const double clearSky = ClearSkyIrradiance(s.Latitude, s.Season, now);
  const double cloudFactor = CloudFactor(s.Weather);
  // Runs even when a series replaces the result below, so the cloud timing keeps moving during a
  // replay.
  const double cloudDrop = cloudEventModulator(st, s.CloudEvent, now);
  const double temp = AmbientTemp(s.Season, s.Weather, now);
  const double irr = clearSky * cloudFactor * cloudDrop;

  st.snapshot.StationID = s.ID;
  st.snapshot.SimNow = now;
  st.snapshot.Irradiance = irr > 0 ? irr : 0;
  st.snapshot.Temp = temp;
  st.snapshot.Weather = s.Weather;
  st.snapshot.CloudFactor = cloudFactor;
  st.snapshot.CloudDrop = cloudDrop;
  st.snapshot.Replayed = false;
  st.snapshot.WindSpeed.reset();
  // The synthetic values are complete at this point and serve as the fallback when there is no
  // series or it has nothing for this moment.
  if (series == nullptr) return;
  const auto v = series->At(now, s.WeatherReplay.empty() ? kReplayDaily : s.WeatherReplay);
  if (!v) return;  // a replay played once is over (or not begun): the synthetic sky
  st.snapshot.Replayed = true;
  st.snapshot.Irradiance = v->Ghi;
  if (v->Temp) st.snapshot.Temp = *v->Temp;
  st.snapshot.WindSpeed = v->Wind;
  // The measured irradiance is used as it stands, so both factors are set to 1 to match a value
  // that neither has scaled.
  st.snapshot.CloudFactor = 1;
  st.snapshot.CloudDrop = 1;
}

}  // namespace telvaro::environment

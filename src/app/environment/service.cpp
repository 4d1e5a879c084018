/*
 * Keeps a current weather snapshot for each listed station, recomputed periodically in simulated
 * time. Run starts a Loop whose ticks call refresh on a strand; refresh reads the stations, drops
 * the state of those gone and calls compute for the rest. Irradiance is the clear-sky value times
 * a weather factor and a cloud drop that persists between ticks. mu_ guards the station states
 * against concurrent Snapshot readers, while loop_mu_ guards only the loop pointer.
 */
#include "app/environment/service.h"

#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/environment/solar.h"
#include "app/engine/physics/common.h"
#include "logger/logger.h"

namespace telvaro::environment {
namespace {

// One row of the cloud-event table; durations and gaps in simulated minutes.
struct CloudRow {
  double startProb, floor;
  double minDur, maxDur;
  double minGap, maxGap;
};
constexpr CloudRow kWeak{0.3, 0.6, 1, 3, 5, 15};
constexpr CloudRow kStrong{0.6, 0.3, 2, 6, 3, 10};

double Draw(std::mt19937_64& rng) { return engine::physics::Uniform(rng); }

util::Duration Minutes(double m) { return util::Duration(static_cast<int64_t>(m * 60e9)); }

}  // namespace

// Returns the irradiance multiplier for passing clouds, where 1 means no dimming. The state is
// either in a cloud (until cloudUntil), in a gap (until nextCloudAt) or due for a draw. A failed
// draw starts a gap; a cloud's end leads straight to a new draw, since nextCloudAt has already
// passed. Any text except empty, "off" and "strong" uses the weak row.
double cloudEventModulator(stationState& st, const std::string& cloudEvent, util::Time now) {
  if (cloudEvent.empty() || cloudEvent == "off") {
    st.cloudDrop = 1;
    st.cloudUntil = util::kZeroTime;
    // Switching clouds on again then allows a draw at once instead of waiting out an old gap.
    st.nextCloudAt = now;
    return 1;
  }
  if (now < st.cloudUntil) return st.cloudDrop;  // a cloud is passing
  st.cloudDrop = 1;
  if (now < st.nextCloudAt) return 1;
  const CloudRow& row = cloudEvent == "strong" ? kStrong : kWeak;
  if (Draw(st.rng) < row.startProb) {
    // For the strong row a draw of 0.5 gives 0.3 + 0.7 × 0.5 = 0.65, and a second 0.5 gives 2 + 4
    // × 0.5 = 4 minutes.
    st.cloudDrop = row.floor + (1 - row.floor) * Draw(st.rng);
    st.cloudUntil = now + Minutes(row.minDur + (row.maxDur - row.minDur) * Draw(st.rng));
  } else {
    st.nextCloudAt = now + Minutes(row.minGap + (row.maxGap - row.minGap) * Draw(st.rng));
  }
  return st.cloudDrop;
}

// The refresh loop: a steady timer on a strand of the shared io_context.
struct Service::Loop : std::enable_shared_from_this<Service::Loop> {
  Loop(Service& s, boost::asio::io_context& io, std::chrono::nanoseconds p, std::function<void()> d)
      : svc(s), strand(boost::asio::make_strand(io)), timer(strand), period(p), done(std::move(d)) {}

  void start() {
    boost::asio::post(strand, [self = shared_from_this()] {
      // A stop may reach the strand before this handler does; the loop then ends without a single
      // tick.
      if (self->stopped) return self->finish();
      self->next = std::chrono::steady_clock::now();
      self->tick();
    });
  }
  void stop() {
    boost::asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      self->timer.cancel();
    });
  }

  void tick() {
    svc.refresh();
    // Next slot on the period grid; slots already past are skipped.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    // With a 1 s period and a refresh ending 2.3 s after the old slot, next is first 1 s, then
    // moves by (1 + 1) periods to 3 s.
    if (next <= now) next += ((now - next) / period + 1) * period;
    timer.expires_at(next);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->onWait(ec); });
  }
  void onWait(const boost::system::error_code& ec) {
    // Cancelling cannot recall a wait that has already completed, so the flag is tested as well as
    // the error code.
    if (ec || stopped) return finish();
    tick();
  }
  void finish() {
    if (finished) return;
    finished = true;
    if (done) done();
  }

  Service& svc;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer timer;
  std::chrono::nanoseconds period;
  std::function<void()> done;
  std::chrono::steady_clock::time_point next;
  bool stopped = false;  // strand only
  bool finished = false;
};

Service::Service(const simclock::Clock& clock, StationLister lister) : clock_(clock), lister_(std::move(lister)) {}

Service::~Service() { Stop(); }

void Service::Run(boost::asio::io_context& io, std::chrono::nanoseconds period, std::function<void()> done) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(loop_mu_);
    // While a loop is registered, a further call does nothing, and its done callback is not kept.
    if (loop_) return;
    loop_ = std::make_shared<Loop>(*this, io, period, std::move(done));
    loop = loop_;
  }
  loop->start();
}

void Service::Stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(loop_mu_);
    // Taking the pointer out makes a second Stop harmless and lets Run start a new loop. The stop
    // itself is only posted: a refresh under way still completes.
    loop.swap(loop_);
  }
  if (loop) loop->stop();
}

std::optional<Snapshot> Service::Snapshot(const std::string& stationID) const {
  std::shared_lock lock(mu_);
  const auto it = states_.find(stationID);
  if (it == states_.end()) return std::nullopt;
  return it->second.snapshot;
}

void Service::refresh() {
  auto stations = lister_();
  if (!stations.ok()) {
    logger::L().Warn("环境服务读取站点失败", {logger::Err(stations.error())});
    // The previous snapshots stay in place when the station list cannot be read.
    return;
  }
  // One instant serves all stations of a pass. The list and the clock are read before the lock, so
  // readers wait only for the computation.
  const util::Time now = clock_.Now();
  std::unordered_set<std::string> ids;
  ids.reserve(stations->size());
  for (const auto& s : *stations) ids.insert(s.ID);

  std::unique_lock lock(mu_);
  std::erase_if(states_, [&](const auto& kv) { return !ids.contains(kv.first); });
  for (const auto& s : *stations) compute(s, now);
}

// The caller must hold mu_ exclusively, since this inserts into and writes states_.
void Service::compute(const model::Station& s, util::Time now) {
  auto it = states_.find(s.ID);
  if (it == states_.end()) {
    stationState st;
    // Seeding from the id gives a station the same draw sequence whenever its state is created,
    // including after it was removed and listed again.
    st.rng.seed(static_cast<uint64_t>(hashString(s.ID)));
    st.nextCloudAt = now;
    it = states_.emplace(s.ID, std::move(st)).first;
  }
  stationState& st = it->second;
  const double clearSky = ClearSkyIrradiance(s.Latitude, s.Season, now);
  const double cloudFactor = CloudFactor(s.Weather);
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
}

}  // namespace telvaro::environment

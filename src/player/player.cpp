#include "player/player.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "recorder/recorder.h"
#include "runtime/periodic_timer.h"
#include "simclock/clock.h"
#include "logger/logger.h"

namespace telvaro::player {

namespace asio = boost::asio;

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);

double seconds(util::Duration d) { return std::chrono::duration<double>(d).count(); }

// Runs one step; an exception from below is turned into the step's error so
// that it cannot end a pool thread.
Status applyGuarded(const Player::Action& apply, const model::Step& step) {
  try {
    return apply(step);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("未知异常");
  }
}

}  // namespace

// The player's shared state; playbacks hold it, so it outlives the Player
// when a playback task is still winding down.
struct Player::State {
  State(asio::io_context& io, Action a) : apply(std::move(a)), io(&io) {}
  const Action apply;

  // mu guards every field below.
  mutable std::mutex mu;
  asio::io_context* io;  // null once closed
  bool active = false;
  std::shared_ptr<Run> cancel;  // the running playback; null when none runs
  // Number of the latest playback started; only that one writes the
  // progress fields below.
  uint64_t gen = 0;
  double curOffset = 0;
  int64_t done = 0;
  int64_t total = 0;
  double totalSim = 0;
};

// One playback: its steps, its timer and its stop flag. The steps' cursor is
// touched only on the timer's strand.
struct Player::Run : std::enable_shared_from_this<Player::Run> {
  Run(std::shared_ptr<State> st, uint64_t gen, util::Time start, const simclock::Clock* clock,
      std::vector<model::Step> steps)
      : state(std::move(st)), gen(gen), start(start), clock(clock), steps(std::move(steps)) {}

  // Starts the 100 ms timer: first check one period from now, then on that
  // grid; periods missed while steps ran are skipped.
  void begin(asio::io_context& io) {
    timer = runtime::PeriodicTimer::Start(
        asio::make_strand(io), kTickPeriod, runtime::PeriodicTimer::FirstCall::kAfterPeriod,
        [self = shared_from_this()](std::chrono::nanoseconds) { return self->onTick(); },
        [self = shared_from_this()](const boost::system::error_code& ec) {
          if (ec && ec != asio::error::operation_aborted)
            logger::L().Warn("剧本播放定时器异常", {logger::Err(ec.message())});
          self->finish();
        });
  }

  // One check: runs the steps that are due; false once the playback is over.
  bool onTick() {
    if (stopped.load()) return false;
    const double elapsed = seconds(clock->Now() - start);
    {
      std::lock_guard lock(state->mu);
      if (state->gen == gen) state->curOffset = elapsed;
    }
    while (next < steps.size() && !stopped.load() && elapsed >= steps[next].OffsetSeconds) {
      const model::Step& step = steps[next++];
      if (Status st = applyGuarded(state->apply, step); !st) {
        logger::L().Warn("剧本步骤执行失败", {logger::Str("type", step.Type), logger::Float("offset", step.OffsetSeconds),
                                               logger::Err(st.error())});
      }
      std::lock_guard lock(state->mu);
      if (state->gen == gen) ++state->done;
    }
    return next < steps.size() && !stopped.load();
  }

  // The end of the task: the shared state is reset only while it still
  // belongs to this playback.
  void finish() {
    std::lock_guard lock(state->mu);
    if (state->cancel.get() == this) {
      state->active = false;
      state->cancel.reset();
    }
  }

  // Any thread: no further step starts; the pending wait ends at once.
  void stop() {
    stopped.store(true);
    if (auto t = timer.lock()) t->Stop();
  }

  const std::shared_ptr<State> state;
  const uint64_t gen;
  const util::Time start;
  const simclock::Clock* const clock;
  const std::vector<model::Step> steps;  // sorted by offset
  std::atomic<bool> stopped{false};
  // Weak: the timer's handler holds this Run. Set by begin before the Run is
  // shared with Stop (both under the state's mu).
  std::weak_ptr<runtime::PeriodicTimer> timer;
  // Strand only.
  std::size_t next = 0;
};

Player::Player(asio::io_context& io, const recorder::Recorder& recorder, Action apply)
    : recorder_(recorder), st_(std::make_shared<State>(io, std::move(apply))) {}

Player::~Player() { Stop(); }

Status Player::Start(std::vector<model::Step> steps, const simclock::Clock* clock) {
  std::lock_guard lock(st_->mu);
  if (st_->active) return Error("已有剧本在播放", ErrCode::kState);
  if (recorder_.Status().active) return Error("录制中，请先停止录制", ErrCode::kState);
  if (clock == nullptr) return Error("时钟未初始化", ErrCode::kState);
  if (st_->io == nullptr) return Error("播放器未初始化", ErrCode::kState);

  std::stable_sort(steps.begin(), steps.end(), [](const model::Step& a, const model::Step& b) {
    return a.OffsetSeconds < b.OffsetSeconds;
  });
  const int64_t total = static_cast<int64_t>(steps.size());
  const double totalSim = steps.empty() ? 0 : steps.back().OffsetSeconds;
  auto run = std::make_shared<Run>(st_, ++st_->gen, clock->Now(), clock, std::move(steps));

  st_->active = true;
  st_->cancel = run;
  st_->total = total;
  st_->done = 0;
  st_->curOffset = 0;
  st_->totalSim = totalSim;
  run->begin(*st_->io);
  return {};
}

void Player::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(st_->mu);
    run = std::move(st_->cancel);
    st_->cancel.reset();
    st_->active = false;
  }
  if (run) run->stop();
}

void Player::Close() {
  Stop();
  std::lock_guard lock(st_->mu);
  st_->io = nullptr;
}

PlayProgress Player::Progress() const {
  std::lock_guard lock(st_->mu);
  PlayProgress p;
  p.playing = st_->active;
  p.curOffset = st_->curOffset;
  p.done = st_->done;
  p.total = st_->total;
  p.totalSim = st_->totalSim;
  return p;
}

}  // namespace telvaro::player

// Playback of recorded scripts: the player that runs a list of steps on the
// simulated timeline. What one step does is ScriptActions' business
// (actions.h); the player only times the steps.
//
// A playback is a 100 ms steady timer on a strand of the shared io_context
// (no thread of its own, nothing sleeps). At every tick the player reads the
// simulated time elapsed since the playback began and runs, in order, every
// step whose offset has been reached; a failing step is logged as
// "剧本步骤执行失败" and skipped. Steps are ordered by offset with a stable
// sort, so steps with equal offsets keep their stored order. Because the
// elapsed time comes from the simulated clock, steps follow the clock's speed
// and jumps.
//
// Owner: the App, one player for the process (only one script plays at a
// time). Thread-safety: every Player method may be called from any thread.
// One mutex guards the player's state; it is held only briefly and never
// while a step runs. Lock order: the player's lock, then the recorder's
// (Start asks the recorder whether it is recording), then the clock's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "util/json.h"
#include "util/result.h"

namespace boost::asio { class io_context; }
namespace telvaro::simclock { class Clock; }

namespace telvaro::recorder { class Recorder; }

namespace telvaro::player {

// What GET /api/scripts/play/status shows. After a playback ends the
// numbers keep their last values until the next one starts.
struct PlayProgress {
  bool playing = false;
  double curOffset = 0;  // simulated seconds since the start, as of the last tick
  int64_t done = 0;      // steps executed (failed ones included)
  int64_t total = 0;
  double totalSim = 0;   // the largest offset
};

class Player {
 public:
  using Action = std::function<Status(const model::Step&)>;

  // Playbacks run on `io` and execute each step with `apply`; a playback is
  // refused while `recorder` records. `io` must keep running until Close was
  // called and the playback's pending handlers have run or been destroyed
  // with it; the recorder must outlive the player, and whatever `apply`
  // refers to must outlive the io_context's pending handlers (a stopped
  // playback runs no further step, but its handlers still hold `apply`).
  Player(boost::asio::io_context& io, const recorder::Recorder& recorder, Action apply);
  // Stops a running playback (its task ends at its next tick).
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Starts playing `steps` against `clock` (which must outlive the
  // playback). Errors: "已有剧本在播放", "录制中，请先停止录制",
  // "时钟未初始化", "播放器未初始化" (closed).
  Status Start(std::vector<model::Step> steps, const simclock::Clock* clock);

  // Stops the playback if one runs: no further step starts; a step that is
  // executing finishes. A playback started afterwards is not affected by the
  // end of the stopped one.
  void Stop();

  // Stops the playback and refuses every later one; the host calls it first
  // thing when it stops, while the io_context still runs.
  void Close();

  PlayProgress Progress() const;

 private:
  struct State;
  struct Run;
  const recorder::Recorder& recorder_;
  std::shared_ptr<State> st_;
};

}  // namespace telvaro::player

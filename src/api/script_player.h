// Playback of recorded scripts: the player that runs a list of steps on the
// simulated timeline, and the execution of one step (applyAction).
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
// Thread-safety: every Player method may be called from any thread. One
// mutex guards the player's state; it is held only briefly and never while a
// step runs. Lock order: the player's lock, then the recorder's (Start asks
// the recorder whether it is recording), then the clock's.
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

namespace telvaro::api {

// Payload readers; each gives its default for a missing key or a value of
// another kind.
// The text, or "".
std::string pStr(const util::Json& payload, std::string_view key);
// A number as a double, true as 1 and false as 0; anything else 0.
double pFloat(const util::Json& payload, std::string_view key);
// The boolean, or false.
bool pBool(const util::Json& payload, std::string_view key);

// Executes one step against the services of deps.h and the stores. Errors:
// "设备不存在: <uuid>", "转发器不存在: <id>", "站点不存在: <id>",
// "工况不存在: <id>", "未知动作类型: <type>", or the service's or store's own
// error. Runs on the playback's strand, concurrently with HTTP requests.
Status applyAction(const model::Step& step);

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

  // `apply` executes one step (tests inject their own).
  explicit Player(Action apply = applyAction);
  // Stops a running playback (its task ends at its next tick).
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The io_context later playbacks run on; null unbinds (no playback can
  // start then). `io` must keep running until Stop was called and the
  // playback's pending handlers have run or been destroyed with it.
  void Bind(boost::asio::io_context* io);

  // Starts playing `steps` against `clock` (which must outlive the
  // playback). Errors: "已有剧本在播放", "录制中，请先停止录制",
  // "时钟未初始化", "播放器未初始化" (no io_context bound).
  Status Start(std::vector<model::Step> steps, const simclock::Clock* clock);

  // Stops the playback if one runs: no further step starts; a step that is
  // executing finishes. A playback started afterwards is not affected by the
  // end of the stopped one.
  void Stop();

  PlayProgress Progress() const;

 private:
  struct State;
  struct Run;
  std::shared_ptr<State> st_;
};

// The process-wide player of the script endpoints.
Player& ThePlayer();

}  // namespace telvaro::api

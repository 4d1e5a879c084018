// The simulated clock: read it, set the time of day and the speed.
#include <limits>

#include "api/body.h"
#include "api/deps.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "app/recorder/recorder.h"
#include "app/simclock/clock.h"
#include "util/timeutil.h"

namespace telvaro::api {

namespace {

struct SimClockReq {
  bool SetTime = false;
  int64_t Hour = 0;
  int64_t Minute = 0;
  double Speed = 0;
};

// An optional integer member that fits an int (hours and minutes are passed
// on to the calendar normalisation, which works in ints).
bool readInt(const util::Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = v;
  return true;
}

util::Json clockState(const simclock::Clock& clk) {
  util::Json j = util::Json::object();
  j["sim_time"] = util::FormatDisplay(clk.Now());
  j["speed"] = clk.Speed();
  return j;
}

}  // namespace

void GetSimClock(Context& c) {
  simclock::Clock* clk = Clock();
  if (clk == nullptr) return Fail(c, "时钟未初始化");
  OK(c, clockState(*clk));
}

void SetSimClock(Context& c) {
  simclock::Clock* clk = Clock();
  if (clk == nullptr) return Fail(c, "时钟未初始化");
  auto in = body::Object(c);
  SimClockReq req;
  if (!in || !body::Bool(*in, "set_time", req.SetTime) || !readInt(*in, "hour", req.Hour) ||
      !readInt(*in, "minute", req.Minute) || !body::Number(*in, "speed", req.Speed)) {
    return Fail(c, "参数错误");
  }
  if (req.SetTime) {
    // Same simulated date, the requested hour and minute; out-of-range
    // values carry into the neighbouring units.
    const util::LocalTime now = util::ToLocal(clk->Now());
    clk->SetTime(util::FromLocal(now.year, now.month, now.day, static_cast<int>(req.Hour),
                                 static_cast<int>(req.Minute), 0, 0));
  }
  if (req.Speed > 0) clk->SetSpeed(req.Speed);

  util::Json payload = util::Json::object();
  payload["hour"] = req.Hour;
  payload["minute"] = req.Minute;
  payload["set_time"] = req.SetTime;
  payload["speed"] = req.Speed;
  recorder::Capture(recorder::kSetSimClock, payload);
  OK(c, clockState(*clk));
}

}  // namespace telvaro::api

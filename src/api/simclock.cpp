// The simulated clock: read it, set the time of day and the speed.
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
  int Hour = 0;  // hours and minutes go to the calendar arithmetic in ints
  int Minute = 0;
  double Speed = 0;
};

util::Json clockState(const simclock::Clock& clk) {
  util::Json j = util::Json::object();
  j["sim_time"] = util::FormatDisplay(clk.Now());
  j["speed"] = clk.Speed();
  return j;
}

}  // namespace

void GetSimClock(http::Context& c) {
  simclock::Clock* clk = Clock();
  if (clk == nullptr) return Fail(c, "时钟未初始化");
  OK(c, clockState(*clk));
}

void SetSimClock(http::Context& c) {
  simclock::Clock* clk = Clock();
  if (clk == nullptr) return Fail(c, "时钟未初始化");
  auto in = body::Object(c);
  SimClockReq req;
  if (!in || !body::Bool(*in, "set_time", req.SetTime) || !body::Integer(*in, "hour", req.Hour) ||
      !body::Integer(*in, "minute", req.Minute) || !body::Number(*in, "speed", req.Speed)) {
    return Fail(c, "参数错误");
  }
  if (req.SetTime) clk->SetTimeOfDay(req.Hour, req.Minute);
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

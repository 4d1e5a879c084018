// The simulated clock: read it, set the time of day and the speed.
#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "ops/simulation_ops.h"
#include "simclock/clock.h"
#include "util/timeutil.h"

namespace telvaro::api {

namespace {

util::Json clockState(const simclock::Clock& clk) {
  util::Json j = util::Json::object();
  j["sim_time"] = util::FormatDisplay(clk.Now());
  j["speed"] = clk.Speed();
  return j;
}

void GetSimClock(const Services& svc, http::Context& c) {
  if (svc.clock == nullptr) return Fail(c, "时钟未初始化");
  OK(c, clockState(*svc.clock));
}

void SetSimClock(const Services& svc, http::Context& c) {
  if (svc.clock == nullptr) return Fail(c, "时钟未初始化");
  auto in = body::Object(c);
  // Hours and minutes go to the calendar arithmetic in ints.
  ops::ClockChange req;
  if (!in || !body::Bool(*in, "set_time", req.SetTime) || !body::Integer(*in, "hour", req.Hour) ||
      !body::Integer(*in, "minute", req.Minute) || !body::Number(*in, "speed", req.Speed)) {
    return Fail(c, "参数错误");
  }
  if (Status st = svc.simulationOps->SetClock(req); !st) return Fail(c, st.error().message());
  OK(c, clockState(*svc.clock));
}

}  // namespace

void registerClockRoutes(Routes& api) {
  api.GET("/sim-clock", GetSimClock);
  api.PUT("/sim-clock", SetSimClock);
}

}  // namespace telvaro::api

// Execution of one script step: the ten recorded action types, each against
// the service it was recorded from. Services missing from deps make the
// service-bound actions do nothing; the store-bound ones always run.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "api/deps.h"
#include "api/script_player.h"
#include "app/engine/engine.h"
#include "app/forwarder/manager.h"
#include "app/recorder/recorder.h"
#include "app/simclock/clock.h"
#include "store/config_store.h"
#include "store/forwarding.h"
#include "util/timeutil.h"

namespace telvaro::api {

namespace {

// Carries out one recorded step: applyAction matches the type text and hands the payload to the
// function for that action. Values are read through pStr, pFloat and pBool, which share this
// lookup; it gives null for a payload that is not an object or lacks the key, so the readers fall
// back to their defaults. Station and scenario actions read a stored record, change it and write
// it back whole. The returned pointer refers into the payload and is valid only as long as that
// is.
const util::Json* member(const util::Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

Status startDevice(const util::Json& p) {
  engine::Engine* eng = Engine();
  if (eng == nullptr) return {};
  const std::string uuid = pStr(p, "device_uuid");
  auto d = store::GetDevice(uuid);
  if (!d || !d->has_value()) return Error("设备不存在: " + uuid, ErrCode::kNotFound);
  // The running status is stored only after the engine has accepted the device, so a refused start
  // leaves the stored one unchanged. The result of the status write is dropped, so it does not
  // turn a started device into a failed step.
  if (Status st = eng->StartDevice(**d); !st) return st;
  (void)store::UpdateDeviceStatus(uuid, "running");
  return {};
}

// The stopped status is stored even without an engine, unlike in startDevice, which then returns
// before it touches the store.
Status stopDevice(const util::Json& p) {
  const std::string uuid = pStr(p, "device_uuid");
  if (engine::Engine* eng = Engine()) eng->StopDevice(uuid);
  (void)store::UpdateDeviceStatus(uuid, "stopped");
  return {};
}

Status sendControl(const util::Json& p) {
  engine::Engine* eng = Engine();
  if (eng == nullptr) return {};
  engine::ControlCmd cmd;
  cmd.Field = pStr(p, "field");
  cmd.Value = pFloat(p, "value");
  return eng->SendControl(pStr(p, "device_uuid"), cmd);
}

Status setDeviceInterrupt(const util::Json& p) {
  if (engine::Engine* eng = Engine()) eng->SetDeviceInterrupt(pStr(p, "device_uuid"), pBool(p, "enabled"));
  return {};
}

Status startForwarder(const util::Json& p) {
  forwarder::Manager* mgr = ForwarderMgr();
  if (mgr == nullptr) return {};
  const std::string id = pStr(p, "forwarder_id");
  auto f = store::GetForwarder(id);
  if (!f || !f->has_value()) return Error("转发器不存在: " + id, ErrCode::kNotFound);
  if (Status st = mgr->Start(**f); !st) return st;
  (void)store::UpdateForwarderStatus(id, "running");
  return {};
}

Status stopForwarder(const util::Json& p) {
  const std::string id = pStr(p, "forwarder_id");
  if (forwarder::Manager* mgr = ForwarderMgr()) (void)mgr->Stop(id);
  (void)store::UpdateForwarderStatus(id, "stopped");
  return {};
}

Status setForwarderInterrupt(const util::Json& p) {
  if (forwarder::Manager* mgr = ForwarderMgr()) mgr->SetInterrupt(pStr(p, "forwarder_id"), pBool(p, "enabled"));
  return {};
}

// Whole hours or minutes cut toward zero; nullopt when the value does not
// fit the calendar arithmetic's int (converting it would be undefined).
std::optional<int> wholeInt(double v) {
  const double t = std::trunc(v);
  // Written as a negated range test so that NaN, for which both comparisons are false, gives
  // nullopt too. 7.9 becomes 7 and -0.5 becomes 0, while 3e9 is refused.
  if (!(t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(t);
}

Status setSimClock(const util::Json& p) {
  simclock::Clock* clk = Clock();
  if (clk == nullptr) return {};
  // The flag is needed because a missing hour and minute read as 0, which would move the clock to
  // midnight in a step that changes only the speed. Both values are converted before the clock is
  // touched, and an error here also leaves the speed unchanged.
  if (pBool(p, "set_time")) {
    auto hour = wholeInt(pFloat(p, "hour"));
    auto minute = wholeInt(pFloat(p, "minute"));
    if (!hour || !minute) return Error("时间参数超出范围", ErrCode::kInvalid);
    clk->SetTimeOfDay(*hour, *minute);
  }
  const double speed = pFloat(p, "speed");
  if (speed > 0) clk->SetSpeed(speed);
  return {};
}

Status setStationEnv(const util::Json& p) {
  const std::string id = pStr(p, "station_id");
  auto s = store::GetStation(id);
  if (!s || !s->has_value()) return Error("站点不存在: " + id, ErrCode::kNotFound);
  model::Station st = std::move(**s);
  // Empty text, which is also what a missing key gives, keeps the stored value, so a step cannot
  // clear one of these three fields.
  if (std::string v = pStr(p, "season"); !v.empty()) st.Season = v;
  if (std::string v = pStr(p, "weather"); !v.empty()) st.Weather = v;
  if (std::string v = pStr(p, "cloud_event"); !v.empty()) st.CloudEvent = v;
  return store::UpdateStation(st);
}

Status updateScenarioParams(const util::Json& p) {
  const std::string id = pStr(p, "scenario_id");
  auto s = store::GetScenario(id);
  if (!s || !s->has_value()) return Error("工况不存在: " + id, ErrCode::kNotFound);
  model::Scenario sc = std::move(**s);
  // Without params the scenario is written back as it was read; a params key that is present, even
  // one holding null, goes on to be encoded. An encoding error returns before the store is
  // written.
  if (const util::Json* params = member(p, "params")) {
    auto text = util::Encode(util::SortedKeys(*params));
    if (!text) return text.error();
    sc.Params = std::move(*text);
  }
  return store::UpdateScenario(sc);
}

}  // namespace

std::string pStr(const util::Json& payload, std::string_view key) {
  const util::Json* v = member(payload, key);
  // A number is not turned into text, so an id given as 5 reads as empty.
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

double pFloat(const util::Json& payload, std::string_view key) {
  const util::Json* v = member(payload, key);
  if (v == nullptr) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return 0;
}

bool pBool(const util::Json& payload, std::string_view key) {
  const util::Json* v = member(payload, key);
  // Only a real true counts; 1 or "true" gives false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Status applyAction(const model::Step& step) {
  const util::Json& p = step.Payload;
  const std::string& t = step.Type;
  if (t == recorder::kStartDevice) return startDevice(p);
  if (t == recorder::kStopDevice) return stopDevice(p);
  if (t == recorder::kSendControl) return sendControl(p);
  if (t == recorder::kSetDeviceInterrupt) return setDeviceInterrupt(p);
  if (t == recorder::kStartForwarder) return startForwarder(p);
  if (t == recorder::kStopForwarder) return stopForwarder(p);
  if (t == recorder::kSetForwarderInterrupt) return setForwarderInterrupt(p);
  if (t == recorder::kSetSimClock) return setSimClock(p);
  if (t == recorder::kSetStationEnv) return setStationEnv(p);
  if (t == recorder::kUpdateScenarioParams) return updateScenarioParams(p);
  // A newly recorded action type needs its own line above, or playing it ends here.
  return Error("未知动作类型: " + t, ErrCode::kInvalid);
}

}  // namespace telvaro::api

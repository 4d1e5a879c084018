/*
 * Carries out one recorded script step by matching its type text and calling the device, forwarder
 * or simulation operations. Apply is the entry point; the steps that fill a change record first go
 * through a private helper. Payload values are read through pStr, pFloat and pBool, which share
 * one key lookup and fall back to a default, so a badly typed value reaches the operation as that
 * default.
 */
#include "player/actions.h"

#include <cmath>
#include <limits>
#include <optional>

#include "forwarder/slave/link_faults.h"
#include "ops/device_ops.h"
#include "ops/forwarder_ops.h"
#include "ops/simulation_ops.h"
#include "recorder/recorder.h"

namespace telvaro::player {

namespace {

// The pointer refers into the payload and is valid only while the payload lives unchanged. A key
// holding JSON null gives a non-null pointer, so callers still test the value's kind.
const util::Json* member(const util::Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Whole hours or minutes cut toward zero; nullopt when the value does not
// fit the calendar arithmetic's int (converting it would be undefined).
std::optional<int> wholeInt(double v) {
  const double t = std::trunc(v);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. 7.9
  // gives 7 and -0.5 gives 0.
  if (!(t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(t);
}

}  // namespace

std::string pStr(const util::Json& payload, std::string_view key) {
  const util::Json* v = member(payload, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

double pFloat(const util::Json& payload, std::string_view key) {
  const util::Json* v = member(payload, key);
  if (v == nullptr) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return 0;
}

// Stricter than pFloat, which takes booleans as numbers: the number 1 reads as false here.
bool pBool(const util::Json& payload, std::string_view key) {
  const util::Json* v = member(payload, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Status ScriptActions::setSimClock(const util::Json& p) const {
  ops::ClockChange change;
  change.SetTime = pBool(p, "set_time");
  // Hour and minute are read only when set_time is true, so a step that only changes the speed
  // cannot fail on them. A missing hour or minute reads as 0.
  if (change.SetTime) {
    auto hour = wholeInt(pFloat(p, "hour"));
    auto minute = wholeInt(pFloat(p, "minute"));
    if (!hour || !minute) return Error("时间参数超出范围", ErrCode::kInvalid);
    change.Hour = *hour;
    change.Minute = *minute;
  }
  change.Speed = pFloat(p, "speed");
  return simulation_.SetClock(change);
}

Status ScriptActions::setStationEnv(const util::Json& p) const {
  ops::StationChange change;
  // A missing key still sets its field, to the empty string.
  change.Season = pStr(p, "season");
  change.Weather = pStr(p, "weather");
  change.CloudEvent = pStr(p, "cloud_event");
  return simulation_.UpdateStation(pStr(p, "station_id"), change, ops::Origin::kScript).status();
}

Status ScriptActions::updateScenarioParams(const util::Json& p) const {
  ops::ScenarioChange change;
  // Params keeps its default when the key is missing; otherwise the JSON is passed on as it
  // stands, whatever its kind.
  if (const util::Json* params = member(p, "params")) change.Params = *params;
  return simulation_.UpdateScenario(pStr(p, "scenario_id"), change, ops::Origin::kScript).status();
}

Status ScriptActions::Apply(const model::Step& step) const {
  const util::Json& p = step.Payload;
  const std::string& t = step.Type;
  if (t == recorder::kStartDevice) return devices_.Start(pStr(p, "device_uuid"), ops::Origin::kScript).status();
  if (t == recorder::kStopDevice) {
    devices_.Stop(pStr(p, "device_uuid"));
    return {};
  }
  if (t == recorder::kSendControl)
    return devices_.SendControl(pStr(p, "device_uuid"), engine::ControlCmd{pStr(p, "field"), pFloat(p, "value")});
  if (t == recorder::kSetDeviceInterrupt) {
    devices_.SetInterrupt(pStr(p, "device_uuid"), pBool(p, "enabled"));
    return {};
  }
  if (t == recorder::kStartForwarder) return forwarders_.Start(pStr(p, "forwarder_id"), ops::Origin::kScript).status();
  if (t == recorder::kStopForwarder) return forwarders_.Stop(pStr(p, "forwarder_id"));
  if (t == recorder::kSetForwarderInterrupt) {
    forwarders_.SetInterrupt(pStr(p, "forwarder_id"), pBool(p, "enabled"));
    return {};
  }
  if (t == recorder::kSetForwarderFaults) {
    const util::Json* f = member(p, "faults");
    // A missing key is parsed as JSON null. Parsing comes before SetFaults, so faults that do not
    // parse leave the forwarder untouched.
    auto faults = forwarder::ParseLinkFaults(f != nullptr ? *f : util::Json());
    if (!faults) return faults.error();
    return forwarders_.SetFaults(pStr(p, "forwarder_id"), *faults, ops::Origin::kScript);
  }
  if (t == recorder::kSetSimClock) return setSimClock(p);
  if (t == recorder::kSetStationEnv) return setStationEnv(p);
  if (t == recorder::kUpdateScenarioParams) return updateScenarioParams(p);
  return Error("未知动作类型: " + t, ErrCode::kInvalid);
}

}  // namespace telvaro::player

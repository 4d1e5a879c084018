// What one script step does: the eleven recorded action types, each carried out
// through the operations layer (ops), the same implementation the
// console's endpoints use. A step is a script's word for the action: its
// payload is read leniently (a missing key or a value of another kind reads
// as the default) and errors name the record a step refers to.
//
// Owner: the App, which hands `Apply` to the player. The operations handed
// in must outlive it. Thread-safety: Apply may be called from
// any thread (the playback's strand, tests); the object holds no state.
#pragma once

#include <string>
#include <string_view>

#include "model/records.h"
#include "util/json.h"
#include "util/result.h"

namespace telvaro::ops {
class DeviceOps;
class ForwarderOps;
class SimulationOps;
}  // namespace telvaro::ops

namespace telvaro::player {

// Payload readers; each gives its default for a missing key or a value of
// another kind.
// The text, or "".
std::string pStr(const util::Json& payload, std::string_view key);
// A number as a double, true as 1 and false as 0; anything else 0.
double pFloat(const util::Json& payload, std::string_view key);
// The boolean, or false.
bool pBool(const util::Json& payload, std::string_view key);

class ScriptActions {
 public:
  ScriptActions(ops::DeviceOps& devices, ops::ForwarderOps& forwarders, ops::SimulationOps& simulation)
      : devices_(devices), forwarders_(forwarders), simulation_(simulation) {}

  // Executes one step. Errors: "设备不存在: <uuid>", "转发器不存在: <id>",
  // "站点不存在: <id>", "工况不存在: <id>", "时间参数超出范围" (an hour or
  // minute beyond what the calendar arithmetic takes), "未知动作类型:
  // <type>", or the operation's own error. "stop_device" and
  // "set_*_interrupt" never fail.
  Status Apply(const model::Step& step) const;

 private:
  Status setSimClock(const util::Json& p) const;
  Status setStationEnv(const util::Json& p) const;
  Status updateScenarioParams(const util::Json& p) const;

  ops::DeviceOps& devices_;
  ops::ForwarderOps& forwarders_;
  ops::SimulationOps& simulation_;
};

}  // namespace telvaro::player

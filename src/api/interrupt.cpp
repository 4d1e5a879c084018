// The device communication-interrupt switch.
#include <string>

#include "api/body.h"
#include "api/deps.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "app/engine/engine.h"
#include "logger/logger.h"

namespace telvaro::api {

// The body is checked before the engine is asked for, so a malformed request gets the parameter
// error even while no engine is running.
void SetDeviceInterrupt(http::Context& c) {
  auto req = body::Object(c);
  bool enabled = false;
  if (!req || !body::Bool(*req, "enabled", enabled)) return Fail(c, "参数错误");
  engine::Engine* eng = Engine();
  if (eng == nullptr) return Fail(c, "引擎未初始化");
  const std::string uuid = c.Param("uuid");
  // The uuid goes to the engine as it stands in the path; no device record is looked up here.
  eng->SetDeviceInterrupt(uuid, enabled);
  logger::L().Info("切换设备通讯中断", {logger::Str("uuid", uuid), logger::Bool("enabled", enabled)});
  util::Json data = util::Json::object();
  data["device_uuid"] = uuid;
  data["interrupted"] = enabled;
  OK(c, data);
}

}  // namespace telvaro::api

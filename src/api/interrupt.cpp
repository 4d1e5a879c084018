// The device communication-interrupt switch, and the body readers shared by
// the endpoint handlers of this group.
#include <string>

#include "api/deps.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "app/engine/engine.h"
#include "logger/logger.h"

namespace telvaro::api {

bool decodeObjectBody(const Context& c, util::Json& out) {
  auto j = util::Parse(c.Body());
  if (!j) return false;
  if (j->is_null()) {
    out = util::Json::object();
    return true;
  }
  if (!j->is_object()) return false;
  out = std::move(*j);
  return true;
}

bool readString(const util::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const util::Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

void SetDeviceInterrupt(Context& c) {
  util::Json body;
  bool enabled = false;
  if (!decodeObjectBody(c, body) || !readBool(body, "enabled", enabled)) return Fail(c, "参数错误");
  engine::Engine* eng = Engine();
  if (eng == nullptr) return Fail(c, "引擎未初始化");
  const std::string uuid = c.Param("uuid");
  eng->SetDeviceInterrupt(uuid, enabled);
  logger::L().Info("切换设备通讯中断", {logger::Str("uuid", uuid), logger::Bool("enabled", enabled)});
  util::Json data = util::Json::object();
  data["device_uuid"] = uuid;
  data["interrupted"] = enabled;
  OK(c, data);
}

}  // namespace telvaro::api

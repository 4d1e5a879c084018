// Forwarder endpoints: the stored forwarder records, their running slaves
// (through the forwarder manager), the values they publish, the console's
// control test and the simulated communication interruption.
//
// The stored status and the manager's state are written one after the other:
// the manager first, then the status, so that a failed start is never stored
// as running; a start whose status cannot be stored is undone.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/body.h"
#include "api/deps.h"
#include "api/forwarder_endpoints.h"
#include "api/response.h"
#include "app/cache/sharded_map.h"
#include "app/engine/control.h"
#include "app/engine/engine.h"
#include "app/forwarder/manager.h"
#include "app/recorder/recorder.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "pointtable/registry.h"
#include "store/forwarding.h"
#include "util/uuid.h"

namespace telvaro::api {

namespace {

constexpr const char* kBadProtocol = "协议类型无效，支持 modbus_tcp / iec104";

// The body of create and change; zero values mean "not given".
struct ForwarderReq {
  std::string Name, Protocol;
  int64_t ListenPort = 0;
  uint8_t DefaultSlaveAddr = 0;
};

bool decodeForwarderReq(const http::Context& c, ForwarderReq& r) {
  auto j = body::Object(c);
  if (!j) return false;
  return body::Text(*j, "name", r.Name) && body::Text(*j, "protocol", r.Protocol) &&
         body::Integer(*j, "listen_port", r.ListenPort) &&
         body::Integer(*j, "default_slave_addr", r.DefaultSlaveAddr);
}

bool validProtocol(const std::string& p) { return p == "modbus_tcp" || p == "iec104"; }

// The stored forwarder, or nothing when it is missing or cannot be read.
std::optional<model::Forwarder> loadForwarder(const std::string& id) {
  auto f = store::GetForwarder(id);
  if (!f || !f->has_value()) return std::nullopt;
  return **f;
}

util::Json forwarderPayload(const std::string& id) {
  util::Json p = util::Json::object();
  p["forwarder_id"] = id;
  return p;
}

}  // namespace

std::optional<model::PointDefinition> findPointDefinition(const std::string& modelID, const std::string& field) {
  const pointtable::Registry* reg = pointtable::Global();
  if (reg == nullptr) return std::nullopt;
  auto m = reg->GetModel(modelID);
  const model::PointDefinition* p = m ? m->FindPoint(field) : nullptr;
  if (p == nullptr) return std::nullopt;
  return *p;
}

void ListForwarders(http::Context& c) {
  auto list = store::ListForwarders();
  if (!list) {
    logger::L().Error("查询转发器列表失败", {logger::Err(list.error())});
    return Fail(c, "查询失败");
  }
  if (forwarder::Manager* mgr = ForwarderMgr()) {
    for (auto& f : *list) f.Interrupted = mgr->IsInterrupted(f.ID);
  }
  OK(c, model::ToJsonList(*list));
}

void CreateForwarder(http::Context& c) {
  ForwarderReq req;
  if (!decodeForwarderReq(c, req)) return Fail(c, "参数错误");
  if (req.Name.empty()) return Fail(c, "名称不能为空");
  model::Forwarder f;
  f.ID = util::NewUUID();
  f.Name = req.Name;
  f.Protocol = req.Protocol.empty() ? "modbus_tcp" : req.Protocol;
  f.ListenPort = req.ListenPort;
  f.DefaultSlaveAddr = req.DefaultSlaveAddr;
  f.Status = "stopped";
  if (!validProtocol(f.Protocol)) return Fail(c, kBadProtocol);
  if (Status st = store::CreateForwarder(f); !st) return Fail(c, st.error().message());
  logger::L().Info("创建转发器",
                   {logger::Str("id", f.ID), logger::Str("name", f.Name), logger::Int("port", f.ListenPort)});
  OK(c, model::ToJson(f));
}

void UpdateForwarder(http::Context& c) {
  auto f = loadForwarder(c.Param("id"));
  if (!f) return Fail(c, "转发器不存在");
  if (f->Status == "running") return Fail(c, "转发器运行中，请先停止再修改");
  ForwarderReq req;
  if (!decodeForwarderReq(c, req)) return Fail(c, "参数错误");
  if (!req.Name.empty()) f->Name = req.Name;
  if (!req.Protocol.empty()) {
    if (!validProtocol(req.Protocol)) return Fail(c, kBadProtocol);
    f->Protocol = req.Protocol;
  }
  if (req.ListenPort != 0) f->ListenPort = req.ListenPort;
  if (req.DefaultSlaveAddr != 0) f->DefaultSlaveAddr = req.DefaultSlaveAddr;
  if (Status st = store::UpdateForwarder(*f); !st) return Fail(c, st.error().message());
  OK(c, model::ToJson(*f));
}

void DeleteForwarder(http::Context& c) {
  const std::string id = c.Param("id");
  if (Status st = store::DeleteForwarder(id); !st) return Fail(c, st.error().message());
  logger::L().Info("删除转发器", {logger::Str("id", id)});
  OK(c);
}

void StartForwarder(http::Context& c) {
  auto f = loadForwarder(c.Param("id"));
  if (!f) return Fail(c, "转发器不存在");
  if (f->Status == "running") return Fail(c, "转发器已在运行");
  forwarder::Manager* mgr = ForwarderMgr();
  if (mgr == nullptr) return Fail(c, "转发器运行时未初始化");
  if (Status st = mgr->Start(*f); !st) {
    logger::L().Warn("启动转发器监听失败",
                     {logger::Str("id", f->ID), logger::Int("port", f->ListenPort), logger::Err(st.error())});
    return Fail(c, "启动失败: " + st.error().message());
  }
  if (Status st = store::UpdateForwarderStatus(f->ID, "running"); !st) {
    (void)mgr->Stop(f->ID);
    return Fail(c, "状态更新失败: " + st.error().message());
  }
  logger::L().Info("启动转发器", {logger::Str("id", f->ID), logger::Int("port", f->ListenPort)});
  recorder::Capture(recorder::kStartForwarder, forwarderPayload(f->ID));
  f->Status = "running";
  OK(c, model::ToJson(*f));
}

void StopForwarder(http::Context& c) {
  const std::string id = c.Param("id");
  if (forwarder::Manager* mgr = ForwarderMgr()) {
    if (Status st = mgr->Stop(id); !st)
      logger::L().Warn("停止转发器监听失败", {logger::Str("id", id), logger::Err(st.error())});
  }
  if (Status st = store::UpdateForwarderStatus(id, "stopped"); !st)
    return Fail(c, "状态更新失败: " + st.error().message());
  logger::L().Info("停止转发器", {logger::Str("id", id)});
  recorder::Capture(recorder::kStopForwarder, forwarderPayload(id));
  OK(c);
}

void GetForwarderValues(http::Context& c) {
  auto f = loadForwarder(c.Param("id"));
  if (!f) return Fail(c, "转发器不存在");
  engine::Engine* eng = Engine();
  const cache::ShardedMap* cache = eng != nullptr ? eng->Cache() : nullptr;
  if (cache == nullptr) return Fail(c, "引擎未初始化");
  auto rows = store::ListMappedPointsByForwarder(f->ID);
  if (!rows) return Fail(c, "查询映射失败");

  // Models are looked up once per model, not once per point.
  const pointtable::Registry* reg = pointtable::Global();
  std::map<std::string, std::shared_ptr<const model::DeviceModel>> models;
  auto definition = [&](const model::PointWithDevice& r) -> const model::PointDefinition* {
    auto [it, added] = models.try_emplace(r.ModelID);
    if (added && reg != nullptr) it->second = reg->GetModel(r.ModelID);
    return it->second ? it->second->FindPoint(r.PointField) : nullptr;
  };

  util::Json list = util::Json::array();
  for (const auto& r : *rows) {
    if (!r.Enabled) continue;
    util::Json v = util::Json::object();
    v["point_id"] = r.PointID;
    v["device_uuid"] = r.DeviceUUID;
    v["device_name"] = r.DeviceName;
    v["field"] = r.PointField;
    v["point_name"] = r.PointName;
    v["category"] = r.Category;
    v["target_addr"] = r.TargetAddr;
    auto pv = cache->GetPoint(r.DeviceUUID, r.PointField);
    v["value"] = pv ? pv->Value : 0.0;
    const model::PointDefinition* def = definition(r);
    v["writable"] = def != nullptr && def->Writable;
    v["unit"] = def != nullptr ? def->Unit : std::string();
    v["data_type"] = def != nullptr ? def->DataType : std::string();
    list.push_back(std::move(v));
  }
  OK(c, list);
}

void SendForwarderControl(http::Context& c) {
  auto j = body::Object(c);
  std::string pointID;
  double value = 0;
  if (!j || !body::Text(*j, "point_id", pointID) || !body::Number(*j, "value", value) || pointID.empty())
    return Fail(c, "参数错误");
  auto dp = store::GetDevicePoint(pointID);
  if (!dp) return Fail(c, dp.error().message());
  if (!dp->has_value()) return Fail(c, "点位不存在");
  engine::Engine* eng = Engine();
  if (eng == nullptr) return Fail(c, "引擎未初始化");
  const model::DevicePoint& p = **dp;
  if (Status st = eng->SendControl(p.DeviceUUID, engine::ControlCmd{p.PointField, value}); !st)
    return Fail(c, "下发失败: " + st.error().message());
  logger::L().Info("Web 调试台下发控制", {logger::Str("dev", p.DeviceUUID), logger::Str("field", p.PointField),
                                          logger::Float("value", value)});
  util::Json data = util::Json::object();
  data["device_uuid"] = p.DeviceUUID;
  data["field"] = p.PointField;
  data["value"] = value;
  OK(c, data);
}

void SetForwarderInterrupt(http::Context& c) {
  auto j = body::Object(c);
  bool enabled = false;
  if (!j || !body::Bool(*j, "enabled", enabled)) return Fail(c, "参数错误");
  forwarder::Manager* mgr = ForwarderMgr();
  if (mgr == nullptr) return Fail(c, "转发器运行时未初始化");
  const std::string id = c.Param("id");
  mgr->SetInterrupt(id, enabled);
  logger::L().Info("切换转发器通讯中断", {logger::Str("id", id), logger::Bool("enabled", enabled)});
  util::Json data = util::Json::object();
  data["forwarder_id"] = id;
  data["interrupted"] = enabled;
  OK(c, data);
}

void registerForwarderRoutes(http::RouteGroup& api) {
  api.GET("/forwarders", ListForwarders);
  api.POST("/forwarders", CreateForwarder);
  api.PUT("/forwarders/:id", UpdateForwarder);
  api.DELETE("/forwarders/:id", DeleteForwarder);
  api.POST("/forwarders/:id/start", StartForwarder);
  api.POST("/forwarders/:id/stop", StopForwarder);
  api.GET("/forwarders/:id/values", GetForwarderValues);
  api.POST("/forwarders/:id/control", SendForwarderControl);
  api.POST("/forwarders/:id/interrupt", SetForwarderInterrupt);
  api.GET("/forwarders/:id/mappings", ListForwarderMappings);
  api.GET("/forwarders/:id/all-points", ListForwarderAllPoints);
  api.GET("/forwarders/:id/available-points", ListUnmappedPoints);
  api.POST("/forwarders/:id/mappings", AddMappings);
  api.POST("/forwarders/:id/mappings/device-all", AddDeviceAll);
  api.PUT("/mappings/:id/addr", UpdateMappingAddr);
  api.PUT("/mappings/:id/enabled", UpdateMappingEnabled);
  api.DELETE("/mappings/:id", DeleteMapping);
}

}  // namespace telvaro::api

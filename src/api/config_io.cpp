// Export and import of the configuration bundle over HTTP.
#include "api/config_io.h"

#include <optional>

#include "api/body.h"
#include "api/deps.h"
#include "api/response.h"
#include "app/engine/engine.h"
#include "app/forwarder/manager.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "store/bundle.h"

namespace telvaro::api {
namespace {

constexpr const char* kNoBundle = "参数错误：缺少 bundle";
constexpr const char* kImported = "导入成功，请重启服务使所有变更（含点表）生效";

// The bundle of an import request, or nothing when the body cannot be read or
// carries no bundle.
std::optional<model::ConfigBundle> readImportReq(const http::Context& c) {
  auto o = body::Object(c);
  if (!o) return std::nullopt;
  auto it = o->find("bundle");
  if (it == o->end() || it->is_null()) return std::nullopt;
  util::Json& j = *it;
  // A mapping without "enabled" takes the column's default (enabled); one
  // that says false stays disabled.
  if (j.is_object()) {
    auto ms = j.find("forward_mappings");
    if (ms != j.end() && ms->is_array())
      for (auto& m : *ms)
        if (m.is_object() && (!m.contains("enabled") || m["enabled"].is_null())) m["enabled"] = true;
  }
  model::ConfigBundle b;
  if (!model::FromJson(j, b).ok()) return std::nullopt;
  return b;
}

}  // namespace

void registerConfigIORoutes(http::RouteGroup& api) {
  api.POST("/config/export", ExportConfig);
  api.POST("/config/import", ImportConfig);
}

void ExportConfig(http::Context& c) {
  auto b = store::ExportBundle();
  if (!b.ok()) {
    logger::L().Error("导出配置失败", {logger::Err(b.error())});
    return Fail(c, "导出失败: " + b.error().message());
  }
  OK(c, model::ToJson(*b));
}

void ImportConfig(http::Context& c) {
  auto b = readImportReq(c);
  if (!b) return Fail(c, kNoBundle);

  // Everything stops first, so that even a refused bundle leaves nothing
  // running on a configuration that is about to change.
  if (engine::Engine* eng = Engine()) eng->StopAll();
  if (forwarder::Manager* mgr = ForwarderMgr()) mgr->StopAll();

  auto r = store::ImportBundle(&*b);
  if (!r.ok()) {
    logger::L().Error("导入配置失败", {logger::Err(r.error())});
    return Fail(c, "导入失败: " + r.error().message());
  }
  logger::L().Info("配置导入完成", {logger::Int("devices", r->Devices), logger::Int("forwarders", r->Forwarders),
                                    logger::Int("points", r->DevicePoints)});
  OKMsg(c, kImported, model::ToJson(*r));
}

}  // namespace telvaro::api

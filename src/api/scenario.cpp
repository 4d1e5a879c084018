// Scenarios: named parameter sets for one device type. Parameters are kept as
// JSON object text with keys in ascending order; an update replaces them
// whole. Running devices read their scenario on every tick, so a change acts
// from the next tick on. Saving a changed scenario is an operator action
// (ops::SimulationOps): new parameters are recorded for scripts.
#include <string>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "engine/kinds/registry.h"
#include "ops/simulation_ops.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "store/config_store.h"
#include "util/uuid.h"

namespace telvaro::api {
namespace {

struct ScenarioReq {
  std::string name;
  std::string devType;
  std::optional<util::Json> params;  // an object (keys sorted); nullopt when absent or null
};

std::optional<ScenarioReq> readScenarioReq(const http::Context& c) {
  auto o = body::Object(c);
  if (!o) return std::nullopt;
  ScenarioReq r;
  if (!body::Text(*o, "name", r.name) || !body::Text(*o, "dev_type", r.devType)) return std::nullopt;
  if (auto it = o->find("params"); it != o->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto sorted = util::SortedKeys(*it);
    if (!sorted) return std::nullopt;
    r.params = std::move(*sorted);
  }
  return r;
}

// The stored text of a parameter object; fails only for values that JSON
// text cannot hold.
Result<std::string> paramsText(const std::optional<util::Json>& params) {
  if (!params || params->empty()) return std::string("{}");
  return util::Encode(*params);
}


void ListScenarios(const Services& svc, http::Context& c) {
  auto list = svc.config->ListScenarios(c.Query("type"));
  if (!list.ok()) {
    logger::L().Error("工况查询失败", {logger::Err(list.error())});
    return Fail(c, "查询失败: " + list.error().message());
  }
  OK(c, model::ToJsonList(*list));
}

void GetScenario(const Services& svc, http::Context& c) {
  auto s = svc.config->GetScenario(c.Param("id"));
  if (!s) return FailRead(c, s.error());
  if (!s->has_value()) return Fail(c, "工况不存在");
  OK(c, model::ToJson(**s));
}

void CreateScenario(const Services& svc, http::Context& c) {
  if (auto m = body::OverlongText(c, {"params"}); !m.empty()) return Fail(c, m);
  auto req = readScenarioReq(c);
  if (!req) return Fail(c, "参数错误");
  if (req->name.empty() || req->devType.empty()) return Fail(c, "名称和设备类型不能为空");
  if (engine::kinds::Find(req->devType) == nullptr) return Fail(c, "设备类型无效");
  auto text = paramsText(req->params);
  if (!text.ok()) return Fail(c, "参数错误");

  model::Scenario s;
  s.ID = util::NewUUID();
  s.Name = req->name;
  s.DevType = req->devType;
  s.Params = std::move(*text);
  s.BuiltIn = false;
  if (auto st = svc.config->CreateScenario(s); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("创建工况", {logger::Str("id", s.ID), logger::Str("name", s.Name)});
  OK(c, model::ToJson(s));
}

void UpdateScenario(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  auto found = svc.config->GetScenario(id);
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "工况不存在");
  if (auto m = body::OverlongText(c, {"params"}); !m.empty()) return Fail(c, m);
  auto req = readScenarioReq(c);
  if (!req) return Fail(c, "参数错误");
  auto s = svc.simulationOps->UpdateScenario(id, ops::ScenarioChange{req->name, req->params}, ops::Origin::kConsole);
  if (!s) return Fail(c, s.error().message());
  OK(c, model::ToJson(*s));
}

void DeleteScenario(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  if (auto st = svc.config->DeleteScenario(id); !st.ok()) return Fail(c, st.error().message());
  logger::L().Info("删除工况", {logger::Str("id", id)});
  OK(c, nullptr);
}

void CopyScenario(const Services& svc, http::Context& c) {
  auto found = svc.config->GetScenario(c.Param("id"));
  if (!found) return FailRead(c, found.error());
  if (!found->has_value()) return Fail(c, "工况不存在");
  const model::Scenario& src = **found;
  model::Scenario s;
  s.ID = util::NewUUID();
  s.Name = src.Name + " (副本)";
  s.DevType = src.DevType;
  s.Params = src.Params;  // the stored text as it is
  s.BuiltIn = false;
  if (auto st = svc.config->CreateScenario(s); !st.ok()) return Fail(c, st.error().message());
  OK(c, model::ToJson(s));
}

}  // namespace

void registerScenarioRoutes(Routes& api) {
  api.GET("/scenarios", ListScenarios);
  api.GET("/scenarios/:id", GetScenario);
  api.POST("/scenarios", CreateScenario);
  api.PUT("/scenarios/:id", UpdateScenario);
  api.DELETE("/scenarios/:id", DeleteScenario);
  api.POST("/scenarios/:id/copy", CopyScenario);
}

}  // namespace telvaro::api

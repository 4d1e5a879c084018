// Vendors and device models of the point-table registry, read through the
// store adapters (copies of the registry's records).
#include <string>

#include "api/endpoints.h"
#include "api/response.h"
#include "model/point_table.h"
#include "store/vendor.h"

namespace telvaro::api {
namespace {

void ListVendors(const Services& svc, http::Context& c) {
  auto list = store::ListVendors(svc.registry, c.Query("type"));
  if (!list.ok()) return Fail(c, "查询失败");
  util::Json out = util::Json::array();
  for (const auto& v : *list) out.push_back(model::ToJson(v));
  OK(c, out);
}

void ListModels(const Services& svc, http::Context& c) {
  auto list = store::ListModels(svc.registry, c.Query("vendor_id"), c.Query("type"));
  if (!list.ok()) return Fail(c, "查询失败");
  // Points only on request: a model's table runs to dozens of entries.
  const bool withPoints = c.Query("include_points") == "1";
  util::Json out = util::Json::array();
  for (auto& m : *list) {
    if (!withPoints) m.Points.clear();
    out.push_back(model::ToJson(m));
  }
  OK(c, out);
}

void GetModel(const Services& svc, http::Context& c) {
  auto m = store::GetModel(svc.registry, c.Param("id"));
  if (!m) return FailRead(c, m.error());
  if (!m->has_value()) return Fail(c, "型号不存在");
  OK(c, model::ToJson(**m));
}

}  // namespace

void registerModelRoutes(Routes& api) {
  api.GET("/vendors", ListVendors);
  api.GET("/models", ListModels);
  api.GET("/models/:id", GetModel);
}

}  // namespace telvaro::api

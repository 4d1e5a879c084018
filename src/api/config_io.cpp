// The configuration bundle endpoints: POST /api/config/export answers the
// whole stored configuration as one bundle; POST /api/config/import replaces
// it with a bundle (body {"bundle": {...}}), an operator action carried out
// by ops::ConfigOps: everything running stops first, and the new
// configuration takes effect after a restart, which the success message asks
// for.
#include <optional>

#include "api/body.h"
#include "api/bundle_import.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "ops/config_ops.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "store/bundle.h"

namespace telvaro::api {
namespace {

constexpr std::size_t kBundleBodyLimit = store::kMaxBundleBytes;
constexpr const char* kNoBundle = "参数错误：缺少 bundle";
constexpr const char* kImported = "导入成功，请重启服务使所有变更（含点表）生效";

// The first text of the bundle's records longer than the create and change
// routes of those records accept ("" when all fit): an imported record is
// pushed and listed like one made in the console. Scenario parameters, a
// forwarder's link faults (JSON texts), the custom models' YAML and the
// weather series' CSV have limits of their own.
std::string overlongInBundle(const util::Json& bundle) {
  if (!bundle.is_object()) return "";
  for (const auto& [list, records] : bundle.items()) {
    if (!records.is_array() || list == "device_model_customs") continue;
    for (const auto& r : records) {
      // A weather series' CSV is as long as its day (the upload's limit).
      if (auto m = list == "weather_series" ? body::OverlongText(r, {"content", "summary"})
                                            : body::OverlongText(r, {"params", "link_faults"});
          !m.empty())
        return list + ": " + m;
    }
  }
  return "";
}

// The bundle of an import request, or nothing when the body cannot be read or
// carries no bundle (a text over its limit: `overlong` says which).
std::optional<model::ConfigBundle> readImportReq(const http::Context& c, std::string& overlong) {
  auto o = body::Object(c);
  if (!o) return std::nullopt;
  auto it = o->find("bundle");
  if (it == o->end() || it->is_null()) return std::nullopt;
  auto b = ReadImportBundle(std::move(*it));
  if (!b) {
    if (b.error().code() == ErrCode::kConflict) overlong = b.error().message();
    return std::nullopt;
  }
  return std::move(*b);
}

}  // namespace

Result<model::ConfigBundle> ReadImportBundle(util::Json doc) {
  if (auto overlong = overlongInBundle(doc); !overlong.empty()) return Error(overlong, ErrCode::kConflict);
  model::ConfigBundle b;
  if (Status st = model::BundleFromJson(std::move(doc), b); !st) return Error(st.error().message(), ErrCode::kInvalid);
  return b;
}

namespace {

void ExportConfig(const Services& svc, http::Context& c) {
  auto b = svc.bundles->ExportBundle();
  if (!b.ok()) {
    logger::L().Error("导出配置失败", {logger::Err(b.error())});
    return Fail(c, "导出失败: " + b.error().message());
  }
  OK(c, model::ToJson(*b));
}

void ImportConfig(const Services& svc, http::Context& c) {
  std::string overlong;
  auto b = readImportReq(c, overlong);
  if (!overlong.empty()) return Fail(c, "导入失败: " + overlong);
  if (!b) return Fail(c, kNoBundle);
  if (svc.configOps == nullptr) return Fail(c, "引擎未初始化");
  auto r = svc.configOps->Import(*b);
  if (!r.ok()) return Fail(c, "导入失败: " + r.error().message());
  OKMsg(c, kImported, model::ToJson(*r));
}

}  // namespace

void registerConfigIORoutes(Routes& api) {
  api.POST("/config/export", ExportConfig, {.long_running = true});
  // Bundles hold the whole configuration: the one route with a large body.
  api.POST("/config/import", ImportConfig, {.body_limit = kBundleBodyLimit, .long_running = true});
}

}  // namespace telvaro::api

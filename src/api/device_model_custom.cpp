// A model's point table as YAML text: read from the registry, saved as a
// stored custom table (registered at once, kept for the next start), reset
// (the stored table dropped; the registry keeps the model until restart).
#include <string>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "pointtable/registry.h"
#include "store/config_store.h"

namespace telvaro::api {
namespace {

void ListCustomModelsAdmin(const Services& svc, http::Context& c) {
  auto list = svc.config->ListCustomModels();
  if (!list.ok()) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*list));
}

void GetModelYaml(const Services& svc, http::Context& c) {
  pointtable::Registry* reg = svc.registry;
  if (reg == nullptr) return Fail(c, "点表未初始化");
  const std::string id = c.Param("id");
  auto text = reg->ExportYaml(id);
  if (!text.ok()) return Fail(c, text.error().message());
  util::Json out = util::Json::object();
  out["model_id"] = id;
  out["yaml_content"] = *text;
  out["source"] = "default";
  OK(c, out);
}

void SaveModelYaml(const Services& svc, http::Context& c) {
  auto req = body::Object(c);
  std::string yamlContent, name;
  if (!req || !body::Text(*req, "yaml_content", yamlContent) || !body::Text(*req, "name", name))
    return Fail(c, "参数错误");
  if (yamlContent.empty()) return Fail(c, "yaml 内容不能为空");
  if (yamlContent.size() > body::kYamlBytes)
    return Fail(c, "yaml 内容不能超过 " + std::to_string(body::kYamlBytes / 1024) + " KB");
  if (body::Chars(name) > body::kNameChars) return Fail(c, "名称不能超过 " + std::to_string(body::kNameChars) + " 个字符");
  auto row = saveCustomTable(svc, c.Param("id"), yamlContent);
  if (!row) return Fail(c, row.error().message());
  OKMsg(c, "保存成功，已热加载", model::ToJson(*row));
}

void ResetModelYaml(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  if (auto st = svc.config->DeleteCustomModel(id); !st.ok()) return Fail(c, "重置失败: " + st.error().message());
  logger::L().Info("重置型号为默认", {logger::Str("model", id)});
  OKMsg(c, "已重置，重启后恢复默认", nullptr);
}

}  // namespace

Result<model::DeviceModelCustom> saveCustomTable(const Services& svc, const std::string& id,
                                                 const std::string& yamlContent) {
  pointtable::Registry* reg = svc.registry;
  if (reg == nullptr) return Error("点表未初始化");

  // The document registers under its own model_id; the stored row carries
  // the path ID, which wins when the stored tables are loaded at start.
  if (auto st = reg->ReloadModel(yamlContent, "custom"); !st.ok())
    return Error("yaml 校验失败: " + st.error().message(), ErrCode::kInvalid);
  auto m = reg->GetModel(id);
  if (!m) return Error("型号解析后不存在", ErrCode::kNotFound);

  model::DeviceModelCustom row;
  row.ID = id;
  row.VendorID = m->VendorID;
  row.Name = m->Name;
  row.Type = m->Type;
  row.YamlContent = yamlContent;
  row.Source = "custom";
  if (auto st = svc.config->SaveCustomModel(row); !st.ok()) return st.error().Wrap("保存失败: ");

  logger::L().Info("保存型号yaml",
                   {logger::Str("model", id), logger::Int("points", static_cast<int64_t>(m->Points.size()))});
  return row;
}

void registerModelYamlRoutes(Routes& api) {
  api.GET("/models/custom/list", ListCustomModelsAdmin);
  api.GET("/models/:id/yaml", GetModelYaml);
  api.PUT("/models/:id/yaml", SaveModelYaml);
  api.DELETE("/models/:id/yaml", ResetModelYaml);
}

}  // namespace telvaro::api

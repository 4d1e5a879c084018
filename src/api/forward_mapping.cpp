// Mapping endpoints: which device points a forwarder publishes and at which
// register addresses. Addresses are handed out by the store (bound points
// follow one another after the highest register in use); a running slave
// keeps the register map it was started with.
#include <cstdint>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/forwarder_endpoints.h"
#include "api/response.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "store/forwarding.h"

namespace telvaro::api {

namespace {

util::Json addedData(int64_t added) {
  util::Json d = util::Json::object();
  d["added"] = added;
  return d;
}

}  // namespace

void ListForwarderMappings(http::Context& c) {
  auto rows = store::ListMappedPointsByForwarder(c.Param("id"));
  if (!rows) return Fail(c, "查询失败");
  util::Json list = util::Json::array();
  for (const auto& r : *rows) {
    util::Json j = model::ToJson(r);
    std::string dataType;
    int64_t quantity = 1;
    int64_t endAddr = r.TargetAddr;
    if (auto def = findPointDefinition(r.ModelID, r.PointField)) {
      dataType = def->DataType;
      quantity = def->Quantity;
      endAddr = r.TargetAddr + quantity - 1;
    }
    j["data_type"] = dataType;
    j["quantity"] = quantity;
    j["end_addr"] = endAddr;
    list.push_back(std::move(j));
  }
  OK(c, list);
}

void ListForwarderAllPoints(http::Context& c) {
  auto rows = store::ListAllPointsWithForwarderStatus(c.Param("id"), c.Query("device_uuid"));
  if (!rows) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*rows));
}

void ListUnmappedPoints(http::Context& c) {
  const std::string device = c.Query("device_uuid");
  if (device.empty()) return Fail(c, "device_uuid 不能为空");
  auto rows = store::ListPointsNotInForwarder(device, c.Param("id"));
  if (!rows) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*rows));
}

void AddMappings(http::Context& c) {
  auto j = body::Object(c);
  std::string ignored;
  std::vector<std::string> pointIDs;
  if (!j || !body::Text(*j, "forwarder_id", ignored) || !body::TextList(*j, "point_ids", pointIDs))
    return Fail(c, "参数错误");
  if (pointIDs.empty()) return Fail(c, "请至少选择一个 point");
  const std::string id = c.Param("id");
  auto created = store::AddMappings(id, pointIDs);
  if (!created) return Fail(c, created.error().message());
  const auto added = static_cast<int64_t>(created->size());
  logger::L().Info("批量绑定 point 到转发器", {logger::Str("forwarder", id), logger::Int("added", added)});
  OKMsg(c, "绑定成功", addedData(added));
}

void AddDeviceAll(http::Context& c) {
  auto j = body::Object(c);
  std::string ignored, device;
  if (!j || !body::Text(*j, "forwarder_id", ignored) || !body::Text(*j, "device_uuid", device))
    return Fail(c, "参数错误");
  if (device.empty()) return Fail(c, "device_uuid 不能为空");
  auto added = store::AddDeviceAllPoints(c.Param("id"), device);
  if (!added) return Fail(c, added.error().message());
  OKMsg(c, "一键绑定完成", addedData(*added));
}

void UpdateMappingAddr(http::Context& c) {
  auto j = body::Object(c);
  int64_t addr = 0;
  if (!j || !body::Integer(*j, "target_addr", addr)) return Fail(c, "参数错误");
  if (Status st = store::UpdateMappingAddr(c.Param("id"), addr); !st) return Fail(c, st.error().message());
  OK(c);
}

void UpdateMappingEnabled(http::Context& c) {
  auto j = body::Object(c);
  bool enabled = false;
  if (!j || !body::Bool(*j, "enabled", enabled)) return Fail(c, "参数错误");
  if (Status st = store::UpdateMappingEnabled(c.Param("id"), enabled); !st) return Fail(c, st.error().message());
  OK(c);
}

void DeleteMapping(http::Context& c) {
  if (Status st = store::DeleteMapping(c.Param("id")); !st) return Fail(c, st.error().message());
  OK(c);
}

}  // namespace telvaro::api

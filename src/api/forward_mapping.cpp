// Mapping endpoints: which device points a forwarder publishes and at which
// register addresses. Addresses are handed out by the store (bound points
// follow one another after the highest register in use); a running slave
// keeps the register map it was started with.
#include <cstdint>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/paging.h"
#include "api/response.h"
#include "forwarder/protocols.h"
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


// Without page, page_size or q: every mapping of the forwarder, by address,
// as an array. With q (a part of the device name, point name or field): the
// matching ones. With page or page_size: {"items", "total", "page",
// "page_size"}; a gateway forwarder's pages run by unit, then address.
void ListForwarderMappings(const Services& svc, http::Context& c) {
  const std::string id = c.Param("id");
  const auto q = c.GetQuery("q");
  const auto page = ReadPage(c);
  if (!page) return;  // answered
  auto fwd = svc.forwarding->GetForwarder(id);
  if (!fwd) return FailRead(c, fwd.error());
  if (!fwd->has_value()) return Fail(c, "转发器不存在");
  std::vector<model::PointWithDevice> rows;
  int64_t total = 0;
  if (!page->Paged && !q) {
    auto all = svc.forwarding->ListMappedPointsByForwarder(id);
    if (!all) return Fail(c, "查询失败");
    rows = std::move(*all);
  } else {
    store::ForwardingStore::MappedPointFilter f;
    f.ForwarderID = id;
    f.NameContains = q.value_or("");
    f.ByUnit = fwd && fwd->has_value() && (*fwd)->Params.Modbus.UnitMode == model::kUnitModePerDevice;
    if (page->Paged) {
      f.Offset = page->Offset();
      f.Limit = page->Size;
    }
    auto got = svc.forwarding->ListMappedPointsPage(f);
    if (!got) return Fail(c, "查询失败");
    rows = std::move(got->Items);
    total = got->Total;
  }
  // What a master sees of each mapping is its protocol's (forwarder/protocols.h).
  const model::Forwarder* forwarder = fwd && fwd->has_value() ? &**fwd : nullptr;
  const forwarder::Protocol* protocol = forwarder ? forwarder::FindProtocol(forwarder->Protocol) : nullptr;
  util::Json list = util::Json::array();
  for (const auto& r : rows) {
    util::Json j = model::ToJson(r);
    const auto def = findPointDefinition(svc.registry, r.ModelID, r.PointField);
    if (protocol != nullptr) {
      protocol->DescribeMapping(*forwarder, r, def ? &*def : nullptr, j);
    } else {  // a forwarder that is gone or of an unknown protocol: its registers as stored
      const int64_t quantity = def ? def->Quantity : 1;
      j["data_type"] = def ? def->DataType : std::string();
      j["quantity"] = quantity;
      j["end_addr"] = r.TargetAddr + quantity - 1;
    }
    list.push_back(std::move(j));
  }
  if (!page->Paged) return OK(c, list);
  OK(c, PageJson(std::move(list), total, *page));
}

void ListForwarderAllPoints(const Services& svc, http::Context& c) {
  auto rows = svc.forwarding->ListAllPointsWithForwarderStatus(c.Param("id"), c.Query("device_uuid"));
  if (!rows) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*rows));
}

void ListUnmappedPoints(const Services& svc, http::Context& c) {
  const std::string device = c.Query("device_uuid");
  if (device.empty()) return Fail(c, "device_uuid 不能为空");
  auto rows = svc.forwarding->ListPointsNotInForwarder(device, c.Param("id"));
  if (!rows) return Fail(c, "查询失败");
  OK(c, model::ToJsonList(*rows));
}

void AddMappings(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  std::string ignored;
  std::vector<std::string> pointIDs;
  if (!j || !body::Text(*j, "forwarder_id", ignored) || !body::TextList(*j, "point_ids", pointIDs))
    return Fail(c, "参数错误");
  if (pointIDs.empty()) return Fail(c, "请至少选择一个 point");
  const std::string id = c.Param("id");
  auto created = svc.forwarding->AddMappings(id, pointIDs);
  if (!created) return Fail(c, created.error().message());
  const auto added = static_cast<int64_t>(created->size());
  logger::L().Info("批量绑定 point 到转发器", {logger::Str("forwarder", id), logger::Int("added", added)});
  OKMsg(c, "绑定成功", addedData(added));
}

void AddDeviceAll(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  std::string ignored, device;
  if (!j || !body::Text(*j, "forwarder_id", ignored) || !body::Text(*j, "device_uuid", device))
    return Fail(c, "参数错误");
  if (device.empty()) return Fail(c, "device_uuid 不能为空");
  auto added = svc.forwarding->AddDeviceAllPoints(c.Param("id"), device);
  if (!added) return Fail(c, added.error().message());
  OKMsg(c, "一键绑定完成", addedData(*added));
}

void UpdateMappingAddr(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  int64_t addr = 0;
  if (!j || !body::Integer(*j, "target_addr", addr)) return Fail(c, "参数错误");
  if (Status st = svc.forwarding->UpdateMappingAddr(c.Param("id"), addr); !st) return Fail(c, st.error().message());
  OK(c);
}

// The IEC 104 settings of a mapping: ASDU type, interrogation group, deadband.
void UpdateMappingIec(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  int64_t type = 0, group = 0;
  double deadband = 0;
  if (!j || !body::Integer(*j, "asdu_type", type) || !body::Integer(*j, "iec_group", group) ||
      !body::Number(*j, "deadband", deadband))
    return Fail(c, "参数错误");
  if (Status st = svc.forwarding->UpdateMappingIec(c.Param("id"), type, group, deadband); !st)
    return Fail(c, st.error().message());
  OK(c);
}

void UpdateMappingEnabled(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  bool enabled = false;
  if (!j || !body::Bool(*j, "enabled", enabled)) return Fail(c, "参数错误");
  if (Status st = svc.forwarding->UpdateMappingEnabled(c.Param("id"), enabled); !st) return Fail(c, st.error().message());
  OK(c);
}

// The gateway unit of one bound device: every mapping of the device in the
// forwarder moves to it; a running slave keeps its units until restarted.
void UpdateDeviceUnit(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  int64_t unit = 0;
  if (!j || !body::Integer(*j, "unit", unit)) return Fail(c, "参数错误");
  if (Status st = svc.forwarding->UpdateDeviceUnit(c.Param("id"), c.Param("device"), unit); !st)
    return Fail(c, st.error().message());
  util::Json d = util::Json::object();
  d["device_uuid"] = c.Param("device");
  d["unit"] = unit;
  OK(c, d);
}

void DeleteMapping(const Services& svc, http::Context& c) {
  if (Status st = svc.forwarding->DeleteMapping(c.Param("id")); !st) return Fail(c, st.error().message());
  OK(c);
}

}  // namespace

void registerMappingRoutes(Routes& api) {
  api.GET("/forwarders/:id/mappings", ListForwarderMappings);
  api.GET("/forwarders/:id/all-points", ListForwarderAllPoints);
  api.GET("/forwarders/:id/available-points", ListUnmappedPoints);
  api.POST("/forwarders/:id/mappings", AddMappings);
  api.POST("/forwarders/:id/mappings/device-all", AddDeviceAll);
  api.PUT("/mappings/:id/addr", UpdateMappingAddr);
  api.PUT("/mappings/:id/enabled", UpdateMappingEnabled);
  api.PUT("/mappings/:id/iec104", UpdateMappingIec);
  api.DELETE("/mappings/:id", DeleteMapping);
  api.PUT("/forwarders/:id/devices/:device/unit", UpdateDeviceUnit);
}

}  // namespace telvaro::api

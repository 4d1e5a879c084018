// Forwarder endpoints: the stored forwarder records, their running slaves
// (through the forwarder manager), the values they publish, the console's
// control test and the simulated communication interruption. Starting,
// stopping, interrupting and the control test are operator actions carried
// out by ops::ForwarderOps.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/query.h"
#include "api/response.h"
#include "cache/sharded_map.h"
#include "forwarder/manager.h"
#include "ops/forwarder_ops.h"
#include "logger/logger.h"
#include "model/protocol.h"
#include "model/records_json.h"
#include "pointtable/registry.h"
#include "store/forwarding.h"
#include "util/timeutil.h"
#include "util/uuid.h"

namespace telvaro::api {

namespace {

// The text existing clients know; "modbus_rtu_tcp" is accepted as well.
constexpr const char* kBadProtocol = "协议类型无效，支持 modbus_tcp / iec104";

// The body of create and change; zero values mean "not given".
struct ForwarderReq {
  // An empty text or a zero number leaves the default of a new forwarder, or the stored value of
  // an existing one, as it is.
  std::string Name, Protocol, UnitMode, RegisterLayout;
  int64_t ListenPort = 0;
  uint8_t DefaultSlaveAddr = 0;
  // IEC 104 parameters (see model::Forwarder); iec_cyclic is taken as given
  // when present, since 0 switches cyclic reports off.
  int64_t IecK = 0, IecW = 0, IecT0 = 0, IecT1 = 0, IecT2 = 0, IecT3 = 0;
  std::optional<int64_t> IecCyclic;
  double IecDeadband = 0;
  int64_t RtuBaud = 0;
  // Optional because false is a setting of its own: a plain bool could not tell "switch it off"
  // from "not mentioned".
  std::optional<bool> UnboundNoAnswer;
};

// Reads the body into r. False when the body is no object or a key cannot be read; the && chain
// stops at the first such key, so r may then be half filled and must not be used.
bool decodeForwarderReq(const http::Context& c, ForwarderReq& r) {
  auto j = body::Object(c);
  if (!j) return false;
  // -1 stands for "not given", as 0 is a real setting here. A client that sends -1 is therefore
  // treated as if it had left the key out.
  int64_t cyclic = -1;
  bool noAnswer = false;
  // A bool has no spare value to mark absence, so presence is taken from the body itself. An
  // explicit null counts as absent: {"unbound_no_answer": null} changes nothing, while false is
  // carried on to the forwarder.
  const bool hasNoAnswer = j->contains("unbound_no_answer") && !(*j)["unbound_no_answer"].is_null();
  const bool ok = body::Text(*j, "name", r.Name) && body::Text(*j, "protocol", r.Protocol) &&
                  body::Integer(*j, "listen_port", r.ListenPort) &&
                  body::Integer(*j, "default_slave_addr", r.DefaultSlaveAddr) && body::Integer(*j, "iec_k", r.IecK) &&
                  body::Integer(*j, "iec_w", r.IecW) && body::Integer(*j, "iec_t0", r.IecT0) &&
                  body::Integer(*j, "iec_t1", r.IecT1) && body::Integer(*j, "iec_t2", r.IecT2) &&
                  body::Integer(*j, "iec_t3", r.IecT3) && body::Integer(*j, "iec_cyclic", cyclic) &&
                  body::Number(*j, "iec_deadband", r.IecDeadband) && body::Text(*j, "unit_mode", r.UnitMode) &&
                  body::Integer(*j, "rtu_baud", r.RtuBaud) && body::Bool(*j, "unbound_no_answer", noAnswer) &&
                  body::Text(*j, "register_layout", r.RegisterLayout);
  if (!ok) return false;
  if (cyclic != -1) r.IecCyclic = cyclic;
  if (hasNoAnswer) r.UnboundNoAnswer = noAnswer;
  return true;
}

// Copies the IEC 104 parameters the request gives.
void applyIec(const ForwarderReq& r, model::Forwarder& f) {
  model::Iec104Params& p = f.Params.Iec104;
  // Each pair ties a request value to the address of the field it may overwrite. With iec_k 12 and
  // iec_w left at 0, K becomes 12 and W keeps what it had. A new integer parameter that follows
  // the zero rule needs one more pair here.
  for (auto [from, to] : {std::pair{r.IecK, &p.K}, std::pair{r.IecW, &p.W}, std::pair{r.IecT0, &p.T0},
                          std::pair{r.IecT1, &p.T1}, std::pair{r.IecT2, &p.T2}, std::pair{r.IecT3, &p.T3}})
    if (from != 0) *to = from;
  // Tests presence and not the value, so that a given 0 gets through and switches cyclic reports
  // off.
  if (r.IecCyclic) p.Cyclic = *r.IecCyclic;
  if (r.IecDeadband != 0) p.Deadband = r.IecDeadband;
}

// Asks the model's protocol table, so what is accepted follows that table, while the names in
// kBadProtocol are fixed text and have to be kept in step by hand.
bool validProtocol(const std::string& p) { return model::FindProtocol(p) != nullptr; }

// The gateway and RTU settings of a create or change body onto f.
void applyModbusOptions(const ForwarderReq& req, model::Forwarder& f) {
  model::ModbusParams& p = f.Params.Modbus;
  if (!req.UnitMode.empty()) p.UnitMode = req.UnitMode;
  if (req.RtuBaud != 0) p.RtuBaud = req.RtuBaud;
  // Presence decides again: a given false is written, a missing key leaves the flag alone.
  if (req.UnboundNoAnswer) p.UnboundNoAnswer = *req.UnboundNoAnswer;
  if (!req.RegisterLayout.empty()) p.RegisterLayout = req.RegisterLayout;
}

// The stored forwarder; when it is missing ("转发器不存在") or cannot be read
// (FailRead) the answer is written and nothing returned.
std::optional<model::Forwarder> loadForwarder(const Services& svc, http::Context& c, const std::string& id) {
  // Two layers come back: the outer one fails when the read fails, the inner one is empty when
  // there is no such record. They get different answers, and both must be checked before the
  // double dereference at the end.
  auto f = svc.forwarding->GetForwarder(id);
  if (!f) {
    FailRead(c, f.error());
    return std::nullopt;
  }
  if (!f->has_value()) {
    Fail(c, "转发器不存在");
    return std::nullopt;
  }
  return **f;
}

void ListForwarders(const Services& svc, http::Context& c) {
  auto list = svc.forwarding->ListForwarders();
  if (!list) {
    logger::L().Error("查询转发器列表失败", {logger::Err(list.error())});
    return Fail(c, "查询失败");
  }
  if (svc.forwarders != nullptr) {
    // The interruption is runtime state of the manager and is laid over each stored record here.
    // Without a manager the records go out as the store returned them.
    for (auto& f : *list) f.Interrupted = svc.forwarders->IsInterrupted(f.ID);
  }
  OK(c, model::ToJsonList(*list));
}

// Builds a whole record in memory and stores it last, so a refused request leaves nothing behind.
// Settings the body does not give keep the defaults of a fresh model::Forwarder.
void CreateForwarder(const Services& svc, http::Context& c) {
  if (auto m = body::OverlongText(c); !m.empty()) return Fail(c, m);
  ForwarderReq req;
  if (!decodeForwarderReq(c, req)) return Fail(c, "参数错误");
  if (req.Name.empty()) return Fail(c, "名称不能为空");
  model::Forwarder f;
  f.ID = util::NewUUID();
  f.Name = req.Name;
  // Only a missing protocol gets the default. A wrong one is kept as sent, for the check below to
  // refuse.
  f.Protocol = req.Protocol.empty() ? "modbus_tcp" : req.Protocol;
  f.ListenPort = req.ListenPort;
  f.DefaultSlaveAddr = req.DefaultSlaveAddr;
  applyModbusOptions(req, f);
  applyIec(req, f);
  // Checks the resulting protocol rather than the requested one, so the default passes through the
  // same test.
  if (!validProtocol(f.Protocol)) return Fail(c, kBadProtocol);
  if (Status st = svc.forwarding->CreateForwarder(f); !st) return Fail(c, st.error().message());
  logger::L().Info("创建转发器",
                   {logger::Str("id", f.ID), logger::Str("name", f.Name), logger::Int("port", f.ListenPort)});
  OK(c, model::ToJson(f));
}

// The edit is handed to ForwarderOps::Update as a callback that works on the forwarder it is
// given. The callback returns the refusal text, or an empty string when the edit is accepted. Keys
// missing from the body keep their values, so {"listen_port": 1502} changes the port and nothing
// else.
void UpdateForwarder(const Services& svc, http::Context& c) {
  if (svc.forwarderOps == nullptr) return Fail(c, "转发器运行时未初始化");
  auto f = svc.forwarderOps->Update(c.Param("id"), [&](model::Forwarder& f) -> std::string {
    if (auto m = body::OverlongText(c); !m.empty()) return m;
    ForwarderReq req;
    if (!decodeForwarderReq(c, req)) return "参数错误";
    // Written before the protocol is checked: after a refusal f may already carry the new name, so
    // it must not be stored then.
    if (!req.Name.empty()) f.Name = req.Name;
    if (!req.Protocol.empty()) {
      // Unlike on creation, only a protocol that was sent is checked; without one the forwarder's
      // own stays.
      if (!validProtocol(req.Protocol)) return kBadProtocol;
      f.Protocol = req.Protocol;
    }
    if (req.ListenPort != 0) f.ListenPort = req.ListenPort;
    if (req.DefaultSlaveAddr != 0) f.DefaultSlaveAddr = req.DefaultSlaveAddr;
    applyIec(req, f);
    applyModbusOptions(req, f);
    return "";
  });
  if (!f) return Fail(c, f.error().message());
  OK(c, model::ToJson(*f));
}

void DeleteForwarder(const Services& svc, http::Context& c) {
  if (svc.forwarderOps == nullptr) return Fail(c, "转发器运行时未初始化");
  const std::string id = c.Param("id");
  if (Status st = svc.forwarderOps->Delete(id); !st) return Fail(c, st.error().message());
  // Only after a successful delete: when the delete is refused the forwarder still exists and
  // keeps its traffic log.
  if (svc.forwarders != nullptr) svc.forwarders->ForgetTraffic(id);
  OK(c);
}

void StartForwarder(const Services& svc, http::Context& c) {
  if (svc.forwarderOps == nullptr) return Fail(c, "转发器运行时未初始化");
  auto f = svc.forwarderOps->Start(c.Param("id"), ops::Origin::kConsole);
  if (!f) return Fail(c, f.error().message());
  OK(c, model::ToJson(*f));
}

void StopForwarder(const Services& svc, http::Context& c) {
  if (svc.forwarderOps == nullptr) return Fail(c, "转发器运行时未初始化");
  if (Status st = svc.forwarderOps->Stop(c.Param("id")); !st) return Fail(c, st.error().message());
  OK(c);
}

// Joins three sources for each enabled mapping: the stored mapping, the cached value of its device
// point and the point's definition in the device model. A missing value or definition does not
// drop the row; it is filled with 0, false or empty text.
void GetForwarderValues(const Services& svc, http::Context& c) {
  auto f = loadForwarder(svc, c, c.Param("id"));
  if (!f) return;
  if (svc.cache == nullptr) return Fail(c, "引擎未初始化");
  auto rows = svc.forwarding->ListMappedPointsByForwarder(f->ID);
  if (!rows) return Fail(c, "查询映射失败");

  // Models are looked up once per model, not once per point.
  std::map<std::string, std::shared_ptr<const model::DeviceModel>> models;
  // try_emplace inserts an empty entry the first time a model is met, and only then is the
  // registry asked. An unknown model stays as a null entry and is not asked for again: 200 points
  // of 2 models cost 2 lookups. The returned pointer stays valid because the map holds the model
  // until the handler ends.
  auto definition = [&](const model::PointWithDevice& r) -> const model::PointDefinition* {
    auto [it, added] = models.try_emplace(r.ModelID);
    if (added && svc.registry != nullptr) it->second = svc.registry->GetModel(r.ModelID);
    return it->second ? it->second->FindPoint(r.PointField) : nullptr;
  };

  util::Json list = util::Json::array();
  for (const auto& r : *rows) {
    // Disabled mappings are left out of the list altogether, not marked.
    if (!r.Enabled) continue;
    util::Json v = util::Json::object();
    v["point_id"] = r.PointID;
    v["device_uuid"] = r.DeviceUUID;
    v["device_name"] = r.DeviceName;
    v["field"] = r.PointField;
    v["point_name"] = r.PointName;
    v["category"] = r.Category;
    v["target_addr"] = r.TargetAddr;
    auto pv = svc.cache->GetPoint(r.DeviceUUID, r.PointField);
    v["value"] = pv ? pv->Value : 0.0;
    const model::PointDefinition* def = definition(r);
    v["writable"] = def != nullptr && def->Writable;
    v["unit"] = def != nullptr ? def->Unit : std::string();
    v["data_type"] = def != nullptr ? def->DataType : std::string();
    list.push_back(std::move(v));
  }
  OK(c, list);
}

// Sends one value to a mapped point by its point_id; ForwarderOps works out the device and the
// command.
void SendForwarderControl(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  std::string pointID;
  double value = 0;
  if (!j || !body::Text(*j, "point_id", pointID) || !body::Number(*j, "value", value) || pointID.empty())
    return Fail(c, "参数错误");
  if (svc.forwarderOps == nullptr) return Fail(c, "引擎未初始化");
  auto sent = svc.forwarderOps->SendPointControl(pointID, value);
  if (!sent) return Fail(c, sent.error().message());
  util::Json data = util::Json::object();
  // Device and field come from the command that was sent, whereas the value is the request's own,
  // not one read back from the device.
  data["device_uuid"] = sent->DeviceUUID;
  data["field"] = sent->Cmd.Field;
  data["value"] = value;
  OK(c, data);
}

void SetForwarderInterrupt(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  bool enabled = false;
  if (!j || !body::Bool(*j, "enabled", enabled)) return Fail(c, "参数错误");
  if (svc.forwarderOps == nullptr) return Fail(c, "转发器运行时未初始化");
  const std::string id = c.Param("id");
  svc.forwarderOps->SetInterrupt(id, enabled);
  util::Json data = util::Json::object();
  // The answer repeats the id and the switch from the request; it is not read back from the
  // forwarder.
  data["forwarder_id"] = id;
  data["interrupted"] = enabled;
  OK(c, data);
}

// The stored injected link faults of a forwarder, as an object.
void GetForwarderFaults(const Services& svc, http::Context& c) {
  auto f = loadForwarder(svc, c, c.Param("id"));
  if (!f) return;  // answered
  // The faults are stored as text. They are parsed and written out again, so this answer has the
  // same form as that of the change below, and text that does not parse is answered as an error.
  auto faults = forwarder::ParseLinkFaultsText(f->Params.LinkFaults);
  if (!faults) return Fail(c, faults.error().message());
  OK(c, forwarder::LinkFaultsJson(*faults));
}

// Replaces the injected link faults: stored, and applied at once to a
// running slave. The body is the whole setting (forwarder/slave/link_faults.h); missing keys are 0.
void SetForwarderFaults(const Services& svc, http::Context& c) {
  auto j = body::Object(c);
  if (!j) return Fail(c, "参数错误");
  // Parsed before anything is stored or applied, so a bad setting leaves the present faults in
  // force.
  auto faults = forwarder::ParseLinkFaults(*j);
  if (!faults) return Fail(c, faults.error().message());
  if (svc.forwarderOps == nullptr) return Fail(c, "转发器运行时未初始化");
  if (Status st = svc.forwarderOps->SetFaults(c.Param("id"), *faults, ops::Origin::kConsole); !st)
    return Fail(c, st.error().message());
  OK(c, forwarder::LinkFaultsJson(*faults));
}

}  // namespace

namespace {

// How long one request keeps the log recording; a console that wants no gaps must ask again within
// this time.
constexpr auto kTrafficWatch = std::chrono::seconds(60);
// The refusal text for limit spells this bound out and has to change with it.
constexpr uint64_t kMaxTrafficItems = 1000;
constexpr uint64_t kDefaultTrafficItems = 200;

// The forwarder's traffic log: the requests numbered above `since` (at most
// `limit`, default 200, up to 1000), the number to ask after next time, and
// the masters connected now. Asking makes the log record for the next 60 s.
void GetForwarderTraffic(const Services& svc, http::Context& c) {
  auto f = loadForwarder(svc, c, c.Param("id"));
  if (!f) return;
  if (svc.forwarders == nullptr) return Fail(c, "转发器运行时未初始化");
  uint64_t since = 0, limit = kDefaultTrafficItems;
  // An empty value counts as not given, here and for limit. With the default of 0 the page starts
  // from the oldest records the log can give.
  if (auto v = c.GetQuery("since"); v && !v->empty()) {
    auto n = ParseCount(*v);
    if (!n) return Fail(c, "since 必须是记录序号");
    since = *n;
  }
  if (auto v = c.GetQuery("limit"); v && !v->empty()) {
    auto n = ParseCount(*v);
    // Values out of range are refused, not clamped: 0 and 1001 both get this answer.
    if (!n || *n < 1 || *n > kMaxTrafficItems) return Fail(c, "limit 必须在 1-1000 之间");
    limit = *n;
  }
  auto log = svc.forwarders->Traffic(f->ID);
  // Extends the recording before the page is read and whether or not it has items: a first request
  // may find nothing, yet it starts the recording that later ones read. Requests refused above do
  // not get this far and extend nothing.
  log->Watch(kTrafficWatch);
  const auto page = log->Since(since, static_cast<std::size_t>(limit));
  util::Json items = util::Json::array();
  for (const auto& e : page.Items) {
    util::Json j = util::Json::object();
    j["seq"] = e.Seq;
    j["time"] = util::FormatRFC3339(e.Time);
    j["peer"] = e.Peer;
    j["unit"] = e.Unit;
    j["function"] = e.Function;
    j["address"] = e.Address;
    j["quantity"] = e.Quantity;
    j["outcome"] = forwarder::TrafficLog::OutcomeText(e.Result, e.Code);
    items.push_back(std::move(j));
  }
  util::Json conns = util::Json::array();
  for (const auto& cn : page.Connections) {
    util::Json j = util::Json::object();
    j["peer"] = cn.Peer;
    j["connected_at"] = util::FormatRFC3339(cn.ConnectedAt);
    j["requests"] = cn.Requests;
    j["exceptions"] = cn.Exceptions;
    // States 2 and 1 are named after the IEC 104 data transfer commands; any other state goes out
    // as null. Each branch is wrapped in util::Json because the conditional operator needs a
    // common type.
    j["state"] = cn.State == 2 ? util::Json("STARTDT") : cn.State == 1 ? util::Json("STOPDT") : util::Json(nullptr);
    conns.push_back(std::move(j));
  }
  util::Json out = util::Json::object();
  out["items"] = std::move(items);
  out["next"] = page.Next;
  out["connections"] = std::move(conns);
  out["capacity"] = log->Capacity();
  OK(c, out);
}

}  // namespace

// Outside the unnamed namespace because the mapping list uses it too.
std::optional<model::PointDefinition> findPointDefinition(const pointtable::Registry* registry,
                                                          const std::string& modelID, const std::string& field) {
  if (registry == nullptr) return std::nullopt;
  auto m = registry->GetModel(modelID);
  const model::PointDefinition* p = m ? m->FindPoint(field) : nullptr;
  if (p == nullptr) return std::nullopt;
  // Returned as a copy: p points into the model that m holds, and m is released on return.
  return *p;
}

// Further routes under /forwarders/:id, such as mappings and device units, are added by
// registerMappingRoutes.
void registerForwarderRoutes(Routes& api) {
  api.GET("/forwarders", ListForwarders);
  api.POST("/forwarders", CreateForwarder);
  api.PUT("/forwarders/:id", UpdateForwarder);
  api.DELETE("/forwarders/:id", DeleteForwarder);
  api.POST("/forwarders/:id/start", StartForwarder);
  api.POST("/forwarders/:id/stop", StopForwarder);
  api.GET("/forwarders/:id/values", GetForwarderValues);
  api.POST("/forwarders/:id/control", SendForwarderControl);
  api.POST("/forwarders/:id/interrupt", SetForwarderInterrupt);
  api.GET("/forwarders/:id/faults", GetForwarderFaults);
  api.PUT("/forwarders/:id/faults", SetForwarderFaults);
  api.GET("/forwarders/:id/traffic", GetForwarderTraffic);
}

}  // namespace telvaro::api

// Device endpoints: the stored device records and their simulation state.
// Starting, stopping and interrupting a device are operator actions carried
// out by ops::DeviceOps; the rest reads and edits the stored records.
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/paging.h"
#include "api/response.h"
#include "engine/engine.h"
#include "engine/kinds/registry.h"
#include "ops/device_ops.h"
#include "ops/forwarder_ops.h"
#include "logger/logger.h"
#include "model/records_json.h"
#include "pointtable/registry.h"
#include "store/config_store.h"
#include "util/memory.h"
#include "util/uuid.h"

namespace telvaro::api {

namespace {

// The body of create and change. "vendor_id" is read (its type checked) but
// the vendor always comes from the model.
struct DeviceReq {
  std::string Name, VendorID, ModelID, Mode, ScenarioID, ScheduleID, ChangeRuleID, StationID, LoadType;
  std::optional<int64_t> SetpointWatchdog;  // given: replaces the stored one
  std::optional<model::DeviceSettings> Settings;  // given: replaces the stored ones
};

constexpr int64_t kMaxSetpointWatchdog = 86400;

std::shared_ptr<const model::DeviceModel> findModel(const Services& svc, const std::string& id);

bool decodeDeviceReq(const std::optional<util::Json>& j, DeviceReq& r) {
  if (!j) return false;
  int64_t watchdog = 0;
  const bool hasWatchdog = j->contains("setpoint_watchdog_s") && !(*j)["setpoint_watchdog_s"].is_null();
  if (!(body::Text(*j, "name", r.Name) && body::Text(*j, "vendor_id", r.VendorID) &&
        body::Text(*j, "model_id", r.ModelID) && body::Text(*j, "mode", r.Mode) &&
        body::Text(*j, "scenario_id", r.ScenarioID) && body::Text(*j, "schedule_id", r.ScheduleID) &&
        body::Text(*j, "change_rule_id", r.ChangeRuleID) && body::Text(*j, "station_id", r.StationID) &&
        body::Text(*j, "load_type", r.LoadType) && body::Integer(*j, "setpoint_watchdog_s", watchdog)))
    return false;
  if (hasWatchdog) r.SetpointWatchdog = watchdog;
  if (const auto it = j->find("settings"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return false;
    model::DeviceSettings s;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return false;
      s.emplace(k, v.get<std::string>());
    }
    r.Settings = std::move(s);
  }
  return true;
}

// The settings of a device of model `m` (the settings its kind declares
// with InSettings), checked: a key the kind does not declare is refused, an
// empty value dropped; a device setting must name another device of the
// declared kind that no other device names under the same key. "" when they
// fit. `self` is the device's UUID ("" for a new one).
std::string checkSettings(const Services& svc, const model::DeviceModel& m, model::DeviceSettings& s,
                          const std::string& self) {
  const auto* kind = engine::kinds::Find(m.Type);
  std::erase_if(s, [](const auto& kv) { return kv.second.empty(); });
  std::optional<std::vector<model::DeviceInstance>> all;  // read once, when a device is named
  for (const auto& [key, value] : s) {
    const engine::kinds::SettingSpec* spec = nullptr;
    if (kind != nullptr)
      for (const auto& st : kind->Describe().Settings)
        if (st.InSettings && st.Key == key) spec = &st;
    if (spec == nullptr) return "设备设置项不存在: " + key;
    if (spec->Input == "select") {
      bool known = false;
      for (const auto& o : spec->Options) known = known || o.Value == value;
      if (!known) return spec->Label + "的取值无效: " + value;
      continue;
    }
    if (spec->Input != "device") continue;
    if (value == self) return spec->Label + "不能是设备自身";
    if (!all) {
      auto list = svc.config->ListDevices();
      if (!list) return "查询失败";
      all = std::move(*list);
    }
    const model::DeviceInstance* named = nullptr;
    for (const auto& d : *all) {
      if (d.UUID == value) named = &d;
      else if (d.UUID != self && d.Setting(key) == value) return spec->Label + "已被设备“" + d.Name + "”关联";
    }
    if (named == nullptr) return spec->Label + "：设备不存在";
    auto nm = findModel(svc, named->ModelID);
    if (!nm || nm->Type != spec->DeviceType) {
      const auto* want = engine::kinds::Find(spec->DeviceType);
      return spec->Label + "必须是" + (want != nullptr ? want->Describe().Label : spec->DeviceType) + "设备";
    }
  }
  return "";
}

// The set-point watchdog's range; "" when the request's value (if any) fits.
std::string checkWatchdog(const DeviceReq& r) {
  if (r.SetpointWatchdog && (*r.SetpointWatchdog < 0 || *r.SetpointWatchdog > kMaxSetpointWatchdog))
    return "功率设定看门狗时间必须在 0-86400 秒之间(0 为关闭)";
  return "";
}

std::shared_ptr<const model::DeviceModel> findModel(const Services& svc, const std::string& id) {
  return svc.registry == nullptr ? nullptr : svc.registry->GetModel(id);
}

// The stored device; when it is missing ("设备不存在") or cannot be read
// (FailRead) the answer is written and nothing returned.
std::optional<model::DeviceInstance> loadDevice(const Services& svc, http::Context& c, const std::string& uuid) {
  auto d = svc.config->GetDevice(uuid);
  if (!d) {
    FailRead(c, d.error());
    return std::nullopt;
  }
  if (!d->has_value()) {
    Fail(c, "设备不存在");
    return std::nullopt;
  }
  return **d;
}

// The device filter of a list or a fleet action: name text `q`, kind
// `type`, `status`, `station_id`; "" when they are fine, else the refusal.
std::string deviceFilter(const Services& svc, const std::optional<std::string>& q, const std::optional<std::string>& type,
                         const std::optional<std::string>& status, const std::optional<std::string>& station,
                         store::ConfigStore::DeviceFilter& f) {
  f.NameContains = q.value_or("");
  f.Status = status.value_or("");
  f.StationID = station.value_or("");
  if (type && !type->empty()) {
    if (engine::kinds::Find(*type) == nullptr) return "设备类型必须为 " + engine::kinds::NameList();
    f.ByModel = true;
    if (svc.registry != nullptr)
      for (const auto& m : svc.registry->ListModels("", *type)) f.ModelIDs.push_back(m->ID);
  }
  return "";
}

// Without query parameters: every device, as an array. With any of q, type,
// status, station_id or sort: the matching devices, as an array. With page
// or page_size: {"items", "total", "page", "page_size"} (page from 1,
// page_size up to 1000, default 50). sort: name, created or status (order
// asc, the default, or desc); without it, newest first.
void ListDevices(const Services& svc, http::Context& c) {
  const auto q = c.GetQuery("q"), type = c.GetQuery("type"), status = c.GetQuery("status"),
             station = c.GetQuery("station_id"), sort = c.GetQuery("sort"), order = c.GetQuery("order");
  const auto page = ReadPage(c);
  if (!page) return;  // answered
  if (sort && !sort->empty() && *sort != "name" && *sort != "created" && *sort != "status")
    return Fail(c, "sort 只能是 name/created/status");
  if (order && !order->empty() && *order != "asc" && *order != "desc") return Fail(c, "order 只能是 asc/desc");
  std::vector<model::DeviceInstance> list;
  int64_t total = 0;
  if (!page->Paged && !q && !type && !status && !station && !sort) {
    auto all = svc.config->ListDevices();
    if (!all) return Fail(c, "查询失败");
    list = std::move(*all);
  } else {
    store::ConfigStore::DeviceFilter f;
    if (auto bad = deviceFilter(svc, q, type, status, station, f); !bad.empty()) return Fail(c, bad);
    f.Sort = sort.value_or("");
    f.Desc = order && *order == "desc";
    if (page->Paged) {
      f.Offset = page->Offset();
      f.Limit = page->Size;
    }
    auto got = svc.config->ListDevicesPage(f);
    if (!got) return Fail(c, "查询失败");
    list = std::move(got->Items);
    total = got->Total;
  }
  if (svc.engine != nullptr) {
    for (auto& d : list) d.Interrupted = svc.engine->IsDeviceInterrupted(d.UUID);
  }
  if (!page->Paged) return OK(c, model::ToJsonList(list));
  OK(c, PageJson(model::ToJsonList(list), total, *page));
}

void GetDevice(const Services& svc, http::Context& c) {
  auto d = loadDevice(svc, c, c.Param("uuid"));
  if (!d) return;
  if (svc.engine != nullptr) d->Interrupted = svc.engine->IsDeviceInterrupted(d->UUID);
  OK(c, model::ToJson(*d));
}

// The checks a new device passes, with the single create's messages; on
// success `out` holds the device (new UUID, status "stopped") named `name`.
std::string newDevice(const Services& svc, const DeviceReq& req, const std::string& name, model::DeviceInstance& out) {
  if (name.empty() || req.ModelID.empty()) return "名称/型号不能为空";
  auto m = findModel(svc, req.ModelID);
  if (!m) return "型号不存在";
  // The mode and the references are the store's checks (store::CheckDevice).
  std::string mode = req.Mode.empty() ? "manual" : req.Mode;
  if (auto bad = checkWatchdog(req); !bad.empty()) return bad;
  out = model::DeviceInstance{};
  out.UUID = util::NewUUID();
  out.Name = name;
  out.VendorID = m->VendorID;
  out.ModelID = req.ModelID;
  out.Mode = mode;
  out.ScenarioID = req.ScenarioID;
  out.ScheduleID = req.ScheduleID;
  out.ChangeRuleID = req.ChangeRuleID;
  out.StationID = req.StationID;
  out.LoadType = req.LoadType;
  out.SetpointWatchdog = req.SetpointWatchdog.value_or(0);
  out.Settings = req.Settings.value_or(model::DeviceSettings{});
  return checkSettings(svc, *m, out.Settings, "");
}

void CreateDevice(const Services& svc, http::Context& c) {
  const auto j = body::Object(c);
  if (auto m = j ? body::OverlongText(*j) : ""; !m.empty()) return Fail(c, m);
  DeviceReq req;
  if (!decodeDeviceReq(j, req)) return Fail(c, "参数错误");
  model::DeviceInstance d;
  if (auto bad = newDevice(svc, req, req.Name, d); !bad.empty()) return Fail(c, bad);
  if (Status st = svc.config->CreateDevice(d); !st) return Fail(c, st.error().message());
  logger::L().Info("创建设备", {logger::Str("uuid", d.UUID), logger::Str("name", d.Name), logger::Str("model", d.ModelID)});
  OK(c, model::ToJson(d));
}

// Most devices one bulk request creates.
constexpr int64_t kMaxBulkCount = 10000;
constexpr int64_t kMaxFirstNumber = 1'000'000'000;
constexpr int64_t kMaxNumberWidth = 10;

// Creates `count` devices of one model named name_prefix + number (numbers
// from first_number, default 1, zero-padded to number_width digits when
// given), with the single create's fields and messages, in one transaction:
// all or none. With "start": true they are started afterwards. Answers
// {"count", "started", "uuids"} (uuids in number order).
void BulkCreateDevices(const Services& svc, http::Context& c) {
  const auto j = body::Object(c);
  if (auto m = j ? body::OverlongText(*j) : ""; !m.empty()) return Fail(c, m);
  DeviceReq req;
  std::string prefix;
  int64_t count = 0, first = 1, width = 0;
  bool start = false;
  if (!decodeDeviceReq(j, req) || !body::Text(*j, "name_prefix", prefix) || !body::Integer(*j, "count", count) ||
      !body::Integer(*j, "first_number", first) || !body::Integer(*j, "number_width", width) ||
      !body::Bool(*j, "start", start))
    return Fail(c, "参数错误");
  if (count < 1 || count > kMaxBulkCount) return Fail(c, "数量必须在 1-10000 之间");
  if (first < 0 || first > kMaxFirstNumber) return Fail(c, "起始编号必须在 0-1000000000 之间");
  if (width < 0 || width > kMaxNumberWidth) return Fail(c, "编号位数必须在 0-10 之间");
  const auto nameOf = [&](int64_t i) {
    std::string n = std::to_string(first + i);
    if (static_cast<int64_t>(n.size()) < width) n.insert(0, static_cast<size_t>(width) - n.size(), '0');
    return prefix + n;
  };
  if (body::Chars(nameOf(count - 1)) > body::kNameChars)
    return Fail(c, "名称不能超过 " + std::to_string(body::kNameChars) + " 个字符");
  model::DeviceInstance proto;
  if (auto bad = newDevice(svc, req, prefix, proto); !bad.empty()) return Fail(c, bad);
  if (count > 1)
    if (const auto* kind = engine::kinds::Find(findModel(svc, req.ModelID)->Type); kind != nullptr)
      for (const auto& st : kind->Describe().Settings)
        if (st.InSettings && st.Input == "device" && !proto.Setting(st.Key).empty())
          return Fail(c, "批量创建时不能让多台设备关联同一设备");
  // A companion per device: a device of another kind whose device setting
  // names the new device (a BMS for each new PCS), numbered alike.
  std::optional<model::DeviceInstance> mate;
  std::string mateKey, matePrefix;
  if (const auto it = j->find("companion"); it != j->end() && !it->is_null()) {
    DeviceReq mreq;
    if (!it->is_object() || !decodeDeviceReq(*it, mreq) || !body::Text(*it, "name_prefix", matePrefix) ||
        !body::Text(*it, "setting", mateKey))
      return Fail(c, "参数错误");
    if (matePrefix.empty() || mreq.ModelID.empty()) return Fail(c, "配对设备的名称前缀/型号不能为空");
    auto mm = findModel(svc, mreq.ModelID);
    if (!mm) return Fail(c, "配对设备的型号不存在");
    auto main = findModel(svc, req.ModelID);
    const auto* mk = engine::kinds::Find(mm->Type);
    const engine::kinds::SettingSpec* spec = nullptr;
    if (mk != nullptr && main)
      for (const auto& st : mk->Describe().Settings)
        if (st.InSettings && st.Input == "device" && st.DeviceType == main->Type && (mateKey.empty() || st.Key == mateKey))
          spec = &st;
    if (spec == nullptr) return Fail(c, "配对设备的类型不能关联所建设备");
    mateKey = spec->Key;
    if (mreq.StationID.empty()) mreq.StationID = req.StationID;
    model::DeviceInstance m;
    if (auto bad = newDevice(svc, mreq, matePrefix, m); !bad.empty()) return Fail(c, bad);
    if (body::Chars(matePrefix + nameOf(count - 1).substr(prefix.size())) > body::kNameChars)
      return Fail(c, "名称不能超过 " + std::to_string(body::kNameChars) + " 个字符");
    mate = std::move(m);
  }
  // Random UUIDs in ascending name order: the devices' rows and their points
  // then append to the indexes on the device's UUID in one sweep.
  auto ids = util::NewSortedUUIDs(static_cast<size_t>(count));
  std::vector<model::DeviceInstance> devices(static_cast<size_t>(count), proto);
  for (int64_t i = 0; i < count; ++i) {
    auto& d = devices[static_cast<size_t>(i)];
    d.Name = nameOf(i);
    d.UUID = std::move(ids[static_cast<size_t>(i)]);
  }
  std::vector<model::DeviceInstance> mates;
  if (mate) {
    auto mateIDs = util::NewSortedUUIDs(static_cast<size_t>(count));
    mates.assign(static_cast<size_t>(count), *mate);
    for (int64_t i = 0; i < count; ++i) {
      auto& m = mates[static_cast<size_t>(i)];
      m.Name = matePrefix + nameOf(i).substr(prefix.size());
      m.UUID = std::move(mateIDs[static_cast<size_t>(i)]);
      m.Settings[mateKey] = devices[static_cast<size_t>(i)].UUID;
    }
    devices.insert(devices.end(), mates.begin(), mates.end());
  }
  Status created = svc.config->CreateDevices(devices);
  util::ReleaseFreeMemory();  // the points of thousands of devices were held for the insert
  if (!created) return Fail(c, created.error().message());
  devices.resize(static_cast<size_t>(count));
  logger::L().Info("批量创建设备", {logger::Int("count", count), logger::Str("model", req.ModelID),
                                    logger::Str("first", devices.front().Name)});
  size_t started = 0;
  if (start) {
    if (svc.deviceOps == nullptr) return Fail(c, "引擎未初始化");
    std::vector<model::DeviceInstance> all = devices;
    all.insert(all.end(), mates.begin(), mates.end());
    auto n = svc.deviceOps->StartMany(all);
    if (!n) return Fail(c, n.error().message());
    started = *n;
  }
  util::Json uuids = util::Json::array();
  for (const auto& d : devices) uuids.push_back(d.UUID);
  util::Json out = util::Json::object();
  out["count"] = count;
  out["started"] = started;
  out["uuids"] = std::move(uuids);
  if (mate) {
    util::Json mateUUIDs = util::Json::array();
    for (const auto& m : mates) mateUUIDs.push_back(m.UUID);
    out["companion_uuids"] = std::move(mateUUIDs);
  }
  OK(c, out);
}

void UpdateDevice(const Services& svc, http::Context& c) {
  if (svc.deviceOps == nullptr) return Fail(c, "引擎未初始化");
  // The body is read once the device is known to be editable (not running).
  auto updated = svc.deviceOps->Update(c.Param("uuid"), [&](model::DeviceInstance& d) -> std::string {
    const auto j = body::Object(c);
    if (auto m = j ? body::OverlongText(*j) : ""; !m.empty()) return m;
    DeviceReq req;
    if (!decodeDeviceReq(j, req)) return "参数错误";
    if (!req.Name.empty()) d.Name = req.Name;
    if (!req.ModelID.empty()) {
      auto m = findModel(svc, req.ModelID);
      if (!m) return "型号不存在";
      d.ModelID = req.ModelID;
      d.VendorID = m->VendorID;
    }
    if (!req.Mode.empty()) d.Mode = req.Mode;
    d.ScenarioID = req.ScenarioID;
    d.ScheduleID = req.ScheduleID;
    d.ChangeRuleID = req.ChangeRuleID;
    d.StationID = req.StationID;
    d.LoadType = req.LoadType;
    if (auto bad = checkWatchdog(req); !bad.empty()) return bad;
    if (req.SetpointWatchdog) d.SetpointWatchdog = *req.SetpointWatchdog;
    // Settings not given stay, less those the device's (new) kind does not
    // declare.
    if (req.Settings) d.Settings = *req.Settings;
    auto m = findModel(svc, d.ModelID);
    if (!m) return "型号不存在";
    if (!req.Settings) {
      const auto* kind = engine::kinds::Find(m->Type);
      std::erase_if(d.Settings, [kind](const auto& kv) {
        if (kind == nullptr) return true;
        for (const auto& st : kind->Describe().Settings)
          if (st.InSettings && st.Key == kv.first) return false;
        return true;
      });
    }
    return checkSettings(svc, *m, d.Settings, d.UUID);
  });
  if (!updated) return Fail(c, updated.error().message());
  OK(c, model::ToJson(*updated));
}

void DeleteDevice(const Services& svc, http::Context& c) {
  if (svc.deviceOps == nullptr) return Fail(c, "引擎未初始化");
  const std::string uuid = c.Param("uuid");
  if (Status st = svc.deviceOps->Delete(uuid); !st) return Fail(c, st.error().message());
  logger::L().Info("删除设备", {logger::Str("uuid", uuid)});
  OK(c);
}

void StartDevice(const Services& svc, http::Context& c) {
  if (svc.deviceOps == nullptr) return Fail(c, "引擎未初始化");
  auto d = svc.deviceOps->Start(c.Param("uuid"), ops::Origin::kConsole);
  if (!d) return Fail(c, d.error().message());
  OK(c, model::ToJson(*d));
}

void StopDevice(const Services& svc, http::Context& c) {
  if (svc.deviceOps == nullptr) return Fail(c, "引擎未初始化");
  svc.deviceOps->Stop(c.Param("uuid"));
  OK(c);
}

void SetDeviceInterrupt(const Services& svc, http::Context& c) {
  auto req = body::Object(c);
  bool enabled = false;
  if (!req || !body::Bool(*req, "enabled", enabled)) return Fail(c, "参数错误");
  if (svc.deviceOps == nullptr) return Fail(c, "引擎未初始化");
  const std::string uuid = c.Param("uuid");
  svc.deviceOps->SetInterrupt(uuid, enabled);
  util::Json data = util::Json::object();
  data["device_uuid"] = uuid;
  data["interrupted"] = enabled;
  OK(c, data);
}

}  // namespace

// Most devices one fleet action names by UUID.
constexpr std::size_t kMaxBatchUUIDs = 100000;

// A fleet action: {"action": "start"|"stop"|"interrupt"|"restore"|"delete"|
// "bind", "uuids": [...] or "filter": {"q", "station_id", "status", "type"}
// (every device matching it), "forwarder_id" for bind}, carried out by the
// device (or forwarder) operations in one go. Answers {"total", "ok",
// "failed": [{"uuid", "name", "message"}]}; a UUID that names no device is
// one of the failures ("设备不存在").
void BatchDevices(const Services& svc, http::Context& c) {
  const auto j = body::Object(c);
  if (!j) return Fail(c, "参数错误");
  std::string action, forwarderID;
  if (!body::Text(*j, "action", action) || !body::Text(*j, "forwarder_id", forwarderID)) return Fail(c, "参数错误");
  static const std::map<std::string, ops::DeviceOps::BatchAction> kActions = {
      {"start", ops::DeviceOps::BatchAction::kStart},       {"stop", ops::DeviceOps::BatchAction::kStop},
      {"interrupt", ops::DeviceOps::BatchAction::kInterrupt}, {"restore", ops::DeviceOps::BatchAction::kRestore},
      {"delete", ops::DeviceOps::BatchAction::kDelete}};
  const bool bind = action == "bind";
  if (!bind && !kActions.count(action)) return Fail(c, "action 只能是 start/stop/interrupt/restore/delete/bind");
  if (bind && forwarderID.empty()) return Fail(c, "forwarder_id 不能为空");
  if (svc.deviceOps == nullptr || (bind && svc.forwarderOps == nullptr)) return Fail(c, "引擎未初始化");

  std::vector<model::DeviceInstance> devices;
  std::vector<ops::DeviceOps::BatchFailure> missing;
  const auto uuids = j->find("uuids");
  const auto filter = j->find("filter");
  const bool byIds = uuids != j->end() && !uuids->is_null();
  const bool byFilter = filter != j->end() && !filter->is_null();
  if (byIds == byFilter) return Fail(c, "请给出 uuids 或 filter 之一");
  if (byIds) {
    if (!uuids->is_array() || uuids->size() > kMaxBatchUUIDs) return Fail(c, "参数错误");
    std::vector<std::string> ids;
    for (const auto& u : *uuids) {
      if (!u.is_string()) return Fail(c, "参数错误");
      ids.push_back(u.get<std::string>());
    }
    auto all = svc.config->ListDevices();
    if (!all) return Fail(c, "查询失败");
    std::unordered_map<std::string, const model::DeviceInstance*> byUUID;
    for (const auto& d : *all) byUUID.emplace(d.UUID, &d);
    std::set<std::string> seen;
    for (const auto& id : ids) {
      if (!seen.insert(id).second) continue;
      const auto it = byUUID.find(id);
      if (it == byUUID.end()) missing.push_back({id, "", "设备不存在"});
      else devices.push_back(*it->second);
    }
  } else {
    if (!filter->is_object()) return Fail(c, "参数错误");
    std::string q, type, status, station;
    if (!body::Text(*filter, "q", q) || !body::Text(*filter, "type", type) || !body::Text(*filter, "status", status) ||
        !body::Text(*filter, "station_id", station))
      return Fail(c, "参数错误");
    store::ConfigStore::DeviceFilter f;
    if (auto bad = deviceFilter(svc, q, type, status, station, f); !bad.empty()) return Fail(c, bad);
    auto got = svc.config->ListDevicesPage(f);
    if (!got) return Fail(c, "查询失败");
    devices = std::move(got->Items);
  }
  ops::DeviceOps::BatchResult r = bind ? svc.forwarderOps->BindDevices(forwarderID, devices)
                                       : svc.deviceOps->Batch(kActions.at(action), devices);
  r.Total += missing.size();
  r.Failed.insert(r.Failed.end(), missing.begin(), missing.end());
  util::Json failed = util::Json::array();
  for (const auto& f : r.Failed) {
    util::Json e = util::Json::object();
    e["uuid"] = f.UUID;
    e["name"] = f.Name;
    e["message"] = f.Message;
    failed.push_back(std::move(e));
  }
  util::Json out = util::Json::object();
  out["total"] = r.Total;
  out["ok"] = r.Total - r.Failed.size();
  out["failed"] = std::move(failed);
  OK(c, out);
}

void registerDeviceRoutes(Routes& api) {
  api.GET("/devices", ListDevices);
  api.GET("/devices/:uuid", GetDevice);
  api.POST("/devices", CreateDevice);
  api.POST("/devices/bulk", BulkCreateDevices, {.long_running = true});
  api.POST("/devices/batch", BatchDevices, {.long_running = true});
  api.PUT("/devices/:uuid", UpdateDevice);
  api.DELETE("/devices/:uuid", DeleteDevice);
  api.POST("/devices/:uuid/start", StartDevice);
  api.POST("/devices/:uuid/stop", StopDevice);
  api.POST("/devices/:uuid/interrupt", SetDeviceInterrupt);
}

}  // namespace telvaro::api

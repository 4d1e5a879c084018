// The monitor overview and the current values of every device.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/endpoints.h"
#include "api/response.h"
#include "cache/sharded_map.h"
#include "engine/plant.h"
#include "forwarder/manager.h"
#include "simclock/clock.h"
#include "logger/logger.h"
#include "store/config_store.h"
#include "store/forwarding.h"
#include "util/memory.h"
#include "util/timeutil.h"

namespace telvaro::api {

namespace {

// Bytes of the device-values text per device and per field, about.
constexpr std::size_t kDeviceValuesDeviceBytes = 48;
constexpr std::size_t kDeviceValuesFieldBytes = 96;

util::Json forwarderEntry(const Services& svc, const model::Forwarder& f, bool& running) {
  util::Json e = util::Json::object();
  e["id"] = f.ID;
  e["name"] = f.Name;
  e["protocol"] = f.Protocol;
  e["listen_port"] = f.ListenPort;
  e["default_slave_addr"] = f.DefaultSlaveAddr;
  e["status"] = f.Status;
  running = false;
  util::Json clients = nullptr;
  bool interrupted = false;
  if (const forwarder::Manager* mgr = svc.forwarders) {
    running = mgr->IsRunning(f.ID);
    if (auto active = mgr->ActiveClients(f.ID)) clients = *active;
    interrupted = mgr->IsInterrupted(f.ID);
  }
  e["running"] = running;

  int64_t mapped = 0;
  std::set<std::string> devices;
  auto points = svc.forwarding->ListMappedPointsByForwarder(f.ID);
  if (!points) {
    logger::L().Warn("监控:查询转发映射失败", {logger::Str("forwarder", f.ID), logger::Err(points.error())});
  } else {
    for (const auto& p : *points) {
      if (!p.Enabled) continue;
      ++mapped;
      devices.insert(p.DeviceUUID);
    }
  }
  e["mapped_points"] = mapped;
  e["forwarded_devices"] = static_cast<int64_t>(devices.size());
  e["active_clients"] = clients;
  e["interrupted"] = interrupted;
  return e;
}


void GetMonitor(const Services& svc, http::Context& c) {
  auto& log = logger::L();
  auto devices = svc.config->ListDevices();
  if (!devices) {
    log.Error("监控概览:查询设备失败", {logger::Err(devices.error())});
    return Fail(c, "查询设备失败");
  }
  auto forwarders = svc.forwarding->ListForwarders();
  if (!forwarders) {
    log.Error("监控概览:查询转发器失败", {logger::Err(forwarders.error())});
    return Fail(c, "查询转发器失败");
  }
  auto stations = svc.config->ListStations();
  if (!stations) {
    log.Error("监控概览:查询站点失败", {logger::Err(stations.error())});
    return Fail(c, "查询站点失败");
  }

  // What the engine runs: the one running count (the push hub's summaries
  // and the metrics count the same).
  const int64_t deviceRunning = svc.plant != nullptr ? static_cast<int64_t>(svc.plant->Running()) : 0;

  util::Json fwdList = util::Json::array();
  int64_t fwdRunning = 0;
  for (const auto& f : *forwarders) {
    bool running = false;
    fwdList.push_back(forwarderEntry(svc, f, running));
    if (running) ++fwdRunning;
  }

  util::Json ov = util::Json::object();
  ov["device_total"] = static_cast<int64_t>(devices->size());
  ov["device_running"] = deviceRunning;
  ov["forwarder_total"] = static_cast<int64_t>(forwarders->size());
  ov["forwarder_running"] = fwdRunning;
  ov["station_total"] = static_cast<int64_t>(stations->size());
  ov["sim_time"] = "";
  ov["sim_speed"] = 0.0;
  if (const simclock::Clock* clk = svc.clock) {
    ov["sim_time"] = util::FormatDisplay(clk->Now());
    ov["sim_speed"] = clk->Speed();
  }
  ov["ws_clients"] = svc.wsClients ? static_cast<int64_t>(svc.wsClients()) : 0;

  util::Json data = util::Json::object();
  data["overview"] = std::move(ov);
  data["forwarders"] = std::move(fwdList);
  OK(c, data);
}

// Every field of every device in the cache: {uuid: {field: {name, category,
// value, unit}}}, devices and fields in ascending key order. With a thousand
// running devices the answer is megabytes, so it is written straight into
// the envelope's text rather than built as a JSON tree first; the copy of
// every value it is written from is freed before the answer goes out, and
// its pages go back to the system (see util::ReleaseFreeMemory).
void GetDeviceValues(const Services& svc, http::Context& c) {
  const cache::ShardedMap* cache = svc.cache;
  if (cache == nullptr) return OKEncoded(c, "{}");
  std::string body;
  // ?ids=a,b,c: only those devices (the ones with values); otherwise all.
  const auto ids = c.GetQuery("ids");
  {
    std::unordered_map<std::string, cache::SnapshotDevice> snap;
    if (ids) {
      std::string_view rest = *ids;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string id(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (id.empty() || snap.count(id)) continue;
        auto values = cache->GetDevice(id);
        if (!values) continue;
        cache::SnapshotDevice& d = snap[id];
        d.Fields = std::move(*values);
        if (auto meta = cache->GetDeviceMeta(id)) {
          d.Name = meta->Name;
          d.Type = meta->Type;
          d.Scenario = meta->Scenario;
          d.FieldInfo = meta->FieldInfo;
        }
      }
    } else {
      snap = cache->Snapshot();
    }
    std::vector<std::pair<const std::string*, const cache::SnapshotDevice*>> devices;
    devices.reserve(snap.size());
    std::size_t fieldCount = 0;
    for (const auto& [id, dev] : snap) {
      devices.emplace_back(&id, &dev);
      fieldCount += dev.Fields.size();
    }
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

    // Room for the usual sizes (a device's ID and braces, a field with a
    // display name of a few Chinese characters), so that the text is
    // seldom moved while it grows.
    body = StartOKEncoded(devices.size() * kDeviceValuesDeviceBytes + fieldCount * kDeviceValuesFieldBytes + 2);
    body += '{';
    std::vector<std::pair<const std::string*, double>> fields;
    for (std::size_t d = 0; d < devices.size(); ++d) {
      const auto& [id, dev] = devices[d];
      if (d > 0) body += ',';
      util::AppendString(body, *id, true);
      body += ":{";
      fields.clear();
      for (const auto& [key, value] : dev->Fields) fields.emplace_back(&key, value);
      std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const std::string& key = *fields[f].first;
        const cache::FieldInfo* info = nullptr;
        if (dev->FieldInfo) {
          auto it = dev->FieldInfo->find(key);
          if (it != dev->FieldInfo->end()) info = &it->second;
        }
        if (f > 0) body += ',';
        util::AppendString(body, key, true);
        body += R"(:{"name":)";
        util::AppendString(body, info != nullptr ? info->Name : key, true);
        body += R"(,"category":)";
        util::AppendString(body, info != nullptr ? info->Category : std::string_view("measure"), true);
        body += R"(,"value":)";
        if (!util::AppendNumber(body, fields[f].second)) {
          c.AddError("JSON编码失败: 设备 " + *id + " 字段 " + key + " 的值不是有限数");
          return c.Data(500, "", "");
        }
        body += R"(,"unit":""})";
      }
      body += '}';
    }
    body += '}';
  }
  // The copy of every device's values was thousands of small blocks, freed
  // just now; without this their pages would stay until the next periodic
  // release.
  if (!ids) util::ReleaseFreeMemory();
  FinishOKEncoded(c, std::move(body));
}

}  // namespace

void registerMonitorRoutes(Routes& api) {
  api.GET("/monitor", GetMonitor);
  api.GET("/monitor/device-values", GetDeviceValues);
}

}  // namespace telvaro::api

#include "model/records_json.h"

#include <cmath>
#include <limits>

namespace telvaro::model {
namespace {

using util::Json;

Json T(Time t) { return util::FormatRFC3339(t); }

// Reads the keys of one JSON object into record fields; the first problem
// sticks and is returned by Done().
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {
    if (!j.is_object()) err_ = Error("JSON 值不是对象", ErrCode::kInvalid);
  }

  void Get(const char* key, std::string& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Bad(key);
      out = v->get<std::string>();
    }
  }
  void Get(const char* key, double& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_number()) return Bad(key);
      out = v->get<double>();
    }
  }
  void Get(const char* key, int64_t& out) {
    if (const Json* v = Find(key)) {
      if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
          return Bad(key);
        out = v->get<int64_t>();
        return;
      }
      return Bad(key);
    }
  }
  void Get(const char* key, uint64_t& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_number_unsigned()) return Bad(key);
      out = v->get<uint64_t>();
    }
  }
  void Get(const char* key, uint8_t& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_number_unsigned() || v->get<uint64_t>() > 255) return Bad(key);
      out = static_cast<uint8_t>(v->get<uint64_t>());
    }
  }
  void Get(const char* key, bool& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_boolean()) return Bad(key);
      out = v->get<bool>();
    }
  }
  void Get(const char* key, Time& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Bad(key);
      auto t = util::ParseTime(v->get_ref<const std::string&>());
      if (!t) return Bad(key);
      out = *t;
    }
  }
  void GetAny(const char* key, Json& out) {
    if (const Json* v = Find(key)) out = *v;
  }
  template <class R>
  void GetList(const char* key, std::vector<R>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Bad(key);
    std::vector<R> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
      R r;
      Status s = FromJson(e, r);
      if (!s) {
        err_ = Error(std::string(key) + ": " + s.error().message(), ErrCode::kInvalid);
        return;
      }
      list.push_back(std::move(r));
    }
    out = std::move(list);
  }

  Status Done() const {
    if (err_) return *err_;
    return {};
  }

 private:
  const Json* Find(const char* key) {
    if (err_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key) { err_ = Error(std::string("字段 ") + key + " 类型错误", ErrCode::kInvalid); }

  const Json& j_;
  std::optional<Error> err_;
};

void PutPoint(Json& o, const DevicePoint& v) {
  o["id"] = v.ID;
  o["device_uuid"] = v.DeviceUUID;
  o["point_field"] = v.PointField;
  o["point_id"] = v.PointID;
  o["point_name"] = v.PointName;
  o["category"] = v.Category;
  o["created_at"] = T(v.CreatedAt);
}

}  // namespace

Json ToJson(const Station& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["latitude"] = v.Latitude;
  o["longitude"] = v.Longitude;
  o["timezone"] = v.Timezone;
  o["season"] = v.Season;
  o["weather"] = v.Weather;
  o["cloud_event"] = v.CloudEvent;
  o["created_at"] = T(v.CreatedAt);
  o["updated_at"] = T(v.UpdatedAt);
  return o;
}

Json ToJson(const Scenario& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["dev_type"] = v.DevType;
  o["params"] = v.Params;
  o["builtin"] = v.BuiltIn;
  return o;
}

Json ToJson(const TimeSlot& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["schedule_id"] = v.ScheduleID;
  o["begin"] = v.Begin;
  o["end"] = v.End;
  o["scenario_id"] = v.ScenarioID;
  return o;
}

Json ToJson(const Schedule& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["dev_type"] = v.DevType;
  o["slots"] = ToJsonList(v.Slots);
  return o;
}

Json ToJson(const ThresholdItem& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["rule_id"] = v.RuleID;
  o["point_match"] = v.PointMatch;
  o["mode"] = v.Mode;
  o["threshold"] = v.Threshold;
  return o;
}

Json ToJson(const ChangeRule& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["dev_type"] = v.DevType;
  o["items"] = ToJsonList(v.Items);
  return o;
}

Json ToJson(const Script& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["description"] = v.Description;
  o["steps_json"] = v.StepsJSON;
  o["created_at"] = T(v.CreatedAt);
  o["updated_at"] = T(v.UpdatedAt);
  return o;
}

Json ToJson(const Step& v) {
  Json o = Json::object();
  o["offset_seconds"] = v.OffsetSeconds;
  o["type"] = v.Type;
  o["payload"] = v.Payload.is_null() ? Json::object() : v.Payload;
  return o;
}

Json ToJson(const DeviceInstance& v) {
  Json o = Json::object();
  o["uuid"] = v.UUID;
  o["name"] = v.Name;
  o["vendor_id"] = v.VendorID;
  o["model_id"] = v.ModelID;
  o["mode"] = v.Mode;
  o["scenario_id"] = v.ScenarioID;
  o["schedule_id"] = v.ScheduleID;
  o["change_rule_id"] = v.ChangeRuleID;
  o["station_id"] = v.StationID;
  o["load_type"] = v.LoadType;
  o["status"] = v.Status;
  o["interrupted"] = v.Interrupted;
  o["created_at"] = T(v.CreatedAt);
  o["updated_at"] = T(v.UpdatedAt);
  return o;
}

Json ToJson(const DevicePoint& v) {
  Json o = Json::object();
  PutPoint(o, v);
  return o;
}

Json ToJson(const ForwardMapping& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["forwarder_id"] = v.ForwarderID;
  o["point_id"] = v.PointID;
  o["target_addr"] = v.TargetAddr;
  o["enabled"] = v.Enabled;
  o["created_at"] = T(v.CreatedAt);
  o["updated_at"] = T(v.UpdatedAt);
  return o;
}

Json ToJson(const Forwarder& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["protocol"] = v.Protocol;
  o["listen_port"] = v.ListenPort;
  o["default_slave_addr"] = static_cast<unsigned>(v.DefaultSlaveAddr);
  o["status"] = v.Status;
  o["interrupted"] = v.Interrupted;
  o["created_at"] = T(v.CreatedAt);
  o["updated_at"] = T(v.UpdatedAt);
  return o;
}

Json ToJson(const DeviceModelCustom& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["vendor_id"] = v.VendorID;
  o["name"] = v.Name;
  o["type"] = v.Type;
  o["yaml_content"] = v.YamlContent;
  o["source"] = v.Source;
  o["created_at"] = T(v.CreatedAt);
  o["updated_at"] = T(v.UpdatedAt);
  return o;
}

Json ToJson(const DeviceCounter& v) {
  Json o = Json::object();
  o["device_uuid"] = v.DeviceUUID;
  o["daily_energy"] = v.DailyEnergy;
  o["total_energy"] = v.TotalEnergy;
  o["run_hours"] = v.RunHours;
  o["ep_positive"] = v.EpPositive;
  o["ep_negative"] = v.EpNegative;
  o["eq_positive"] = v.EqPositive;
  o["eq_negative"] = v.EqNegative;
  o["last_day"] = v.LastDay;
  o["updated_at"] = T(v.UpdatedAt);
  return o;
}

Json ToJson(const SystemConfig& v) {
  Json o = Json::object();
  o["key"] = v.Key;
  o["value"] = v.Value;
  return o;
}

Json ToJson(const ConfigBundle& v) {
  Json o = Json::object();
  o["version"] = v.Version;
  o["exported_at"] = T(v.ExportedAt);
  o["stations"] = ToJsonList(v.Stations);
  o["scenarios"] = ToJsonList(v.Scenarios);
  o["schedules"] = ToJsonList(v.Schedules);
  o["change_rules"] = ToJsonList(v.ChangeRules);
  o["device_model_customs"] = ToJsonList(v.DeviceModelCustoms);
  o["devices"] = ToJsonList(v.Devices);
  o["device_points"] = ToJsonList(v.DevicePoints);
  o["forwarders"] = ToJsonList(v.Forwarders);
  o["forward_mappings"] = ToJsonList(v.ForwardMappings);
  return o;
}

Json ToJson(const ImportResult& v) {
  Json o = Json::object();
  o["require_restart"] = v.RequireRestart;
  o["stations"] = v.Stations;
  o["scenarios"] = v.Scenarios;
  o["schedules"] = v.Schedules;
  o["change_rules"] = v.ChangeRules;
  o["device_model_customs"] = v.DeviceModelCustoms;
  o["devices"] = v.Devices;
  o["device_points"] = v.DevicePoints;
  o["forwarders"] = v.Forwarders;
  o["forward_mappings"] = v.ForwardMappings;
  return o;
}

Json ToJson(const PointWithDevice& v) {
  Json o = Json::object();
  PutPoint(o, v);
  o["device_name"] = v.DeviceName;
  o["model_id"] = v.ModelID;
  o["target_addr"] = v.TargetAddr;
  o["mapping_id"] = v.MappingID;
  o["enabled"] = v.Enabled;
  return o;
}

Json ToJson(const DevicePointWithStatus& v) {
  Json o = Json::object();
  PutPoint(o, v);
  o["device_name"] = v.DeviceName;
  o["model_id"] = v.ModelID;
  o["is_mapped"] = v.IsMapped;
  o["target_addr"] = v.TargetAddr;
  o["mapping_id"] = v.MappingID;
  o["enabled"] = v.Enabled;
  return o;
}

Status FromJson(const Json& j, Station& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("name", v.Name);
  r.Get("latitude", v.Latitude);
  r.Get("longitude", v.Longitude);
  r.Get("timezone", v.Timezone);
  r.Get("season", v.Season);
  r.Get("weather", v.Weather);
  r.Get("cloud_event", v.CloudEvent);
  r.Get("created_at", v.CreatedAt);
  r.Get("updated_at", v.UpdatedAt);
  return r.Done();
}

Status FromJson(const Json& j, Scenario& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("name", v.Name);
  r.Get("dev_type", v.DevType);
  r.Get("params", v.Params);
  r.Get("builtin", v.BuiltIn);
  return r.Done();
}

Status FromJson(const Json& j, TimeSlot& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("schedule_id", v.ScheduleID);
  r.Get("begin", v.Begin);
  r.Get("end", v.End);
  r.Get("scenario_id", v.ScenarioID);
  return r.Done();
}

Status FromJson(const Json& j, Schedule& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("name", v.Name);
  r.Get("dev_type", v.DevType);
  r.GetList("slots", v.Slots);
  return r.Done();
}

Status FromJson(const Json& j, ThresholdItem& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("rule_id", v.RuleID);
  r.Get("point_match", v.PointMatch);
  r.Get("mode", v.Mode);
  r.Get("threshold", v.Threshold);
  return r.Done();
}

Status FromJson(const Json& j, ChangeRule& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("name", v.Name);
  r.Get("dev_type", v.DevType);
  r.GetList("items", v.Items);
  return r.Done();
}

Status FromJson(const Json& j, Script& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("name", v.Name);
  r.Get("description", v.Description);
  r.Get("steps_json", v.StepsJSON);
  r.Get("created_at", v.CreatedAt);
  r.Get("updated_at", v.UpdatedAt);
  return r.Done();
}

Status FromJson(const Json& j, Step& v) {
  Reader r(j);
  r.Get("offset_seconds", v.OffsetSeconds);
  r.Get("type", v.Type);
  Json payload;
  r.GetAny("payload", payload);
  if (!payload.is_null()) {
    if (!payload.is_object()) return Error("字段 payload 类型错误", ErrCode::kInvalid);
    v.Payload = std::move(payload);
  }
  return r.Done();
}

Status FromJson(const Json& j, DeviceInstance& v) {
  Reader r(j);
  r.Get("uuid", v.UUID);
  r.Get("name", v.Name);
  r.Get("vendor_id", v.VendorID);
  r.Get("model_id", v.ModelID);
  r.Get("mode", v.Mode);
  r.Get("scenario_id", v.ScenarioID);
  r.Get("schedule_id", v.ScheduleID);
  r.Get("change_rule_id", v.ChangeRuleID);
  r.Get("station_id", v.StationID);
  r.Get("load_type", v.LoadType);
  r.Get("status", v.Status);
  r.Get("interrupted", v.Interrupted);
  r.Get("created_at", v.CreatedAt);
  r.Get("updated_at", v.UpdatedAt);
  return r.Done();
}

Status FromJson(const Json& j, DevicePoint& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("device_uuid", v.DeviceUUID);
  r.Get("point_field", v.PointField);
  r.Get("point_id", v.PointID);
  r.Get("point_name", v.PointName);
  r.Get("category", v.Category);
  r.Get("created_at", v.CreatedAt);
  return r.Done();
}

Status FromJson(const Json& j, ForwardMapping& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("forwarder_id", v.ForwarderID);
  r.Get("point_id", v.PointID);
  r.Get("target_addr", v.TargetAddr);
  r.Get("enabled", v.Enabled);
  r.Get("created_at", v.CreatedAt);
  r.Get("updated_at", v.UpdatedAt);
  return r.Done();
}

Status FromJson(const Json& j, Forwarder& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("name", v.Name);
  r.Get("protocol", v.Protocol);
  r.Get("listen_port", v.ListenPort);
  r.Get("default_slave_addr", v.DefaultSlaveAddr);
  r.Get("status", v.Status);
  r.Get("interrupted", v.Interrupted);
  r.Get("created_at", v.CreatedAt);
  r.Get("updated_at", v.UpdatedAt);
  return r.Done();
}

Status FromJson(const Json& j, DeviceModelCustom& v) {
  Reader r(j);
  r.Get("id", v.ID);
  r.Get("vendor_id", v.VendorID);
  r.Get("name", v.Name);
  r.Get("type", v.Type);
  r.Get("yaml_content", v.YamlContent);
  r.Get("source", v.Source);
  r.Get("created_at", v.CreatedAt);
  r.Get("updated_at", v.UpdatedAt);
  return r.Done();
}

Status FromJson(const Json& j, DeviceCounter& v) {
  Reader r(j);
  r.Get("device_uuid", v.DeviceUUID);
  r.Get("daily_energy", v.DailyEnergy);
  r.Get("total_energy", v.TotalEnergy);
  r.Get("run_hours", v.RunHours);
  r.Get("ep_positive", v.EpPositive);
  r.Get("ep_negative", v.EpNegative);
  r.Get("eq_positive", v.EqPositive);
  r.Get("eq_negative", v.EqNegative);
  r.Get("last_day", v.LastDay);
  r.Get("updated_at", v.UpdatedAt);
  return r.Done();
}

Status FromJson(const Json& j, SystemConfig& v) {
  Reader r(j);
  r.Get("key", v.Key);
  r.Get("value", v.Value);
  return r.Done();
}

Status FromJson(const Json& j, ConfigBundle& v) {
  Reader r(j);
  r.Get("version", v.Version);
  r.Get("exported_at", v.ExportedAt);
  r.GetList("stations", v.Stations);
  r.GetList("scenarios", v.Scenarios);
  r.GetList("schedules", v.Schedules);
  r.GetList("change_rules", v.ChangeRules);
  r.GetList("device_model_customs", v.DeviceModelCustoms);
  r.GetList("devices", v.Devices);
  r.GetList("device_points", v.DevicePoints);
  r.GetList("forwarders", v.Forwarders);
  r.GetList("forward_mappings", v.ForwardMappings);
  return r.Done();
}

Status FromJson(const Json& j, ImportResult& v) {
  Reader r(j);
  r.Get("require_restart", v.RequireRestart);
  r.Get("stations", v.Stations);
  r.Get("scenarios", v.Scenarios);
  r.Get("schedules", v.Schedules);
  r.Get("change_rules", v.ChangeRules);
  r.Get("device_model_customs", v.DeviceModelCustoms);
  r.Get("devices", v.Devices);
  r.Get("device_points", v.DevicePoints);
  r.Get("forwarders", v.Forwarders);
  r.Get("forward_mappings", v.ForwardMappings);
  return r.Done();
}

}  // namespace telvaro::model

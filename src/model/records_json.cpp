/*
 * Converts the stored and transfer records to JSON and back from one list of keys per record. A
 * Fields() overload passes (key, field) pairs to a visitor: Write's visitor puts Out(field) into a
 * new object, Read's visitor calls the Reader::Get overload for the field's type. Lists of records
 * recurse element by element, so a bundle reaches down to the slots of its schedules. A missing or
 * null key leaves the field as the caller set it, and the first error stops further reading. A
 * forwarder's parameters have a second, nested form for their database column.
 */
#include "model/records_json.h"

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace telvaro::model {
namespace {

using util::Json;

Json T(Time t) { return util::FormatRFC3339(t); }

// Reads the keys of one JSON object into record fields; the first problem
// sticks and is returned by Done().
class Reader {
 public:
  // j is kept by reference and must outlive the Reader. For a non-object the error is set at once,
  // and Find then returns null for each key, so no field is touched.
  explicit Reader(const Json& j) : j_(j) {
    if (!j.is_object()) err_ = Error("JSON 值不是对象", ErrCode::kInvalid);
  }

  // The type of the record's field picks the overload, so changing that type also changes which
  // JSON values are accepted.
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
      // True for unsigned numbers as well, so the upper bound is tested before the conversion can
      // wrap: 9223372036854775808 is refused. Floats are refused too, even 2.0.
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
      // The type test comes first because get on a text would throw. 255 passes; 256 and -1 are
      // refused rather than cut to eight bits.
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
  void Get(const char* key, RunStatus& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Bad(key);
      out = ParseRunStatus(v->get_ref<const std::string&>());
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
  // An object of texts.
  void Get(const char* key, DeviceSettings& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_object()) return Bad(key);
      // Filled aside so that one value that is not text, such as a bare number, leaves the old
      // settings whole. On success the new map replaces them; it does not merge.
      DeviceSettings m;
      for (const auto& [k, x] : v->items()) {
        if (!x.is_string()) return Bad(key);
        m.emplace(k, x.get<std::string>());
      }
      out = std::move(m);
    }
  }
  // A value taken as it is; a copy walks it recursively, so a value nested
  // deeper than the JSON helpers go is refused.
  void GetAny(const char* key, Json& out) {
    if (const Json* v = Find(key)) {
      if (util::DeeperThan(*v, util::kMaxNesting)) return Bad(key);
      out = *v;
    }
  }
  template <class R>
  void Get(const char* key, std::vector<R>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Bad(key);
    std::vector<R> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
      R r;
      // The element type picks FromJson, which is how lists inside lists work. A null element is
      // not skipped: it is no object and fails the whole list.
      Status s = FromJson(e, r);
      if (!s) {
        // Each level puts its key in front, so a numeric begin in a bundle's slot reports
        // "schedules: slots: 字段 begin 类型错误".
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
    // After the first error each lookup comes back empty, so the remaining Gets do nothing and
    // cannot overwrite that error.
    if (err_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key) { err_ = Error(std::string("字段 ") + key + " 类型错误", ErrCode::kInvalid); }

  const Json& j_;
  std::optional<Error> err_;
};

// ---- field lists ----
//
// Each record's JSON keys, in output order, are listed once in a Fields()
// overload that hands (key, field) pairs to a visitor; the writer and the
// reader below both walk that list. V is the record type, const or not.

template <class V, class R>
concept Rec = std::same_as<std::remove_const_t<V>, R>;

// A key added to such a list is both written and read, so a record that has a FromJson needs a
// Reader::Get overload for the field's type.
template <Rec<Station> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("latitude", v.Latitude);
  f("longitude", v.Longitude);
  f("timezone", v.Timezone);
  f("season", v.Season);
  f("weather", v.Weather);
  f("cloud_event", v.CloudEvent);
  f("created_at", v.CreatedAt);
  f("updated_at", v.UpdatedAt);
  f("weather_series_id", v.WeatherSeriesID);
  f("weather_replay", v.WeatherReplay);
}

template <Rec<WeatherSeries> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("content", v.Content);
  f("summary", v.Summary);
  f("created_at", v.CreatedAt);
  f("updated_at", v.UpdatedAt);
}

template <Rec<Scenario> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("dev_type", v.DevType);
  f("params", v.Params);
  f("builtin", v.BuiltIn);
}

template <Rec<TimeSlot> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("schedule_id", v.ScheduleID);
  f("begin", v.Begin);
  f("end", v.End);
  f("scenario_id", v.ScenarioID);
}

template <Rec<Schedule> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("dev_type", v.DevType);
  f("slots", v.Slots);
}

template <Rec<ThresholdItem> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("rule_id", v.RuleID);
  f("point_match", v.PointMatch);
  f("mode", v.Mode);
  f("threshold", v.Threshold);
}

template <Rec<ChangeRule> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("dev_type", v.DevType);
  f("items", v.Items);
}

template <Rec<Script> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("description", v.Description);
  f("steps_json", v.StepsJSON);
  f("created_at", v.CreatedAt);
  f("updated_at", v.UpdatedAt);
}

template <Rec<DeviceInstance> V, class F>
void Fields(V& v, F&& f) {
  f("uuid", v.UUID);
  f("name", v.Name);
  f("vendor_id", v.VendorID);
  f("model_id", v.ModelID);
  f("mode", v.Mode);
  f("scenario_id", v.ScenarioID);
  f("schedule_id", v.ScheduleID);
  f("change_rule_id", v.ChangeRuleID);
  f("station_id", v.StationID);
  f("load_type", v.LoadType);
  f("setpoint_watchdog_s", v.SetpointWatchdog);
  f("status", v.Status);
  f("settings", v.Settings);
  f("interrupted", v.Interrupted);
  f("created_at", v.CreatedAt);
  f("updated_at", v.UpdatedAt);
}

template <Rec<DevicePoint> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("device_uuid", v.DeviceUUID);
  f("point_field", v.PointField);
  f("point_id", v.PointID);
  f("point_name", v.PointName);
  f("category", v.Category);
  f("created_at", v.CreatedAt);
}

template <Rec<ForwardMapping> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("forwarder_id", v.ForwarderID);
  f("point_id", v.PointID);
  f("target_addr", v.TargetAddr);
  f("enabled", v.Enabled);
  f("unit", v.Unit);
  f("created_at", v.CreatedAt);
  f("updated_at", v.UpdatedAt);
  // Nested in the record but flat in the JSON, beside the mapping's own keys.
  f("asdu_type", v.Iec104.AsduType);
  f("iec_group", v.Iec104.Group);
  f("deadband", v.Iec104.Deadband);
}

template <Rec<Forwarder> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("protocol", v.Protocol);
  f("listen_port", v.ListenPort);
  f("default_slave_addr", v.DefaultSlaveAddr);
  // This form is flat: both protocols' settings lie beside the forwarder's own keys, the IEC 104
  // ones with an iec_ prefix. The stored column uses the two nested lists below, so a new setting
  // has to be added in both places.
  f("unit_mode", v.Params.Modbus.UnitMode);
  f("unbound_no_answer", v.Params.Modbus.UnboundNoAnswer);
  f("rtu_baud", v.Params.Modbus.RtuBaud);
  // Here the faults stay one text value, while ParamsJson unpacks the same text into an object.
  f("link_faults", v.Params.LinkFaults);
  f("status", v.Status);
  f("interrupted", v.Interrupted);
  f("created_at", v.CreatedAt);
  f("updated_at", v.UpdatedAt);
  f("iec_k", v.Params.Iec104.K);
  f("iec_w", v.Params.Iec104.W);
  f("iec_t0", v.Params.Iec104.T0);
  f("iec_t1", v.Params.Iec104.T1);
  f("iec_t2", v.Params.Iec104.T2);
  f("iec_t3", v.Params.Iec104.T3);
  f("iec_cyclic", v.Params.Iec104.Cyclic);
  f("iec_deadband", v.Params.Iec104.Deadband);
  f("register_layout", v.Params.Modbus.RegisterLayout);
}

// The stored form of a forwarder's parameters (its "params" column): one
// object per protocol, then the link faults as an object (left out when
// there are none).
template <Rec<ModbusParams> V, class F>
void Fields(V& v, F&& f) {
  // Stored rows hold these keys. After a rename, a row with the old key would read as if the
  // setting were missing, without an error.
  f("unit_mode", v.UnitMode);
  f("unbound_no_answer", v.UnboundNoAnswer);
  f("rtu_baud", v.RtuBaud);
  f("register_layout", v.RegisterLayout);
}

template <Rec<Iec104Params> V, class F>
void Fields(V& v, F&& f) {
  f("k", v.K);
  f("w", v.W);
  f("t0", v.T0);
  f("t1", v.T1);
  f("t2", v.T2);
  f("t3", v.T3);
  f("cyclic", v.Cyclic);
  f("deadband", v.Deadband);
}

template <Rec<DeviceModelCustom> V, class F>
void Fields(V& v, F&& f) {
  f("id", v.ID);
  f("vendor_id", v.VendorID);
  f("name", v.Name);
  f("type", v.Type);
  f("yaml_content", v.YamlContent);
  f("source", v.Source);
  f("created_at", v.CreatedAt);
  f("updated_at", v.UpdatedAt);
}

template <Rec<DeviceCounterValue> V, class F>
void Fields(V& v, F&& f) {
  f("device_uuid", v.DeviceUUID);
  f("key", v.Key);
  f("value", v.Value);
  f("updated_at", v.UpdatedAt);
}

template <Rec<SystemConfig> V, class F>
void Fields(V& v, F&& f) {
  f("key", v.Key);
  f("value", v.Value);
}

template <Rec<ConfigBundle> V, class F>
void Fields(V& v, F&& f) {
  f("version", v.Version);
  f("exported_at", v.ExportedAt);
  // A list missing from the input leaves the bundle's list as it was, which is empty for a fresh
  // bundle.
  f("stations", v.Stations);
  f("scenarios", v.Scenarios);
  f("schedules", v.Schedules);
  f("change_rules", v.ChangeRules);
  f("device_model_customs", v.DeviceModelCustoms);
  f("devices", v.Devices);
  f("device_points", v.DevicePoints);
  f("forwarders", v.Forwarders);
  f("forward_mappings", v.ForwardMappings);
  f("weather_series", v.WeatherSeriesList);
  f("device_counters", v.DeviceCounters);
}

template <Rec<ImportResult> V, class F>
void Fields(V& v, F&& f) {
  f("require_restart", v.RequireRestart);
  // Counts, under the same keys that carry lists in ConfigBundle.
  f("stations", v.Stations);
  f("scenarios", v.Scenarios);
  f("schedules", v.Schedules);
  f("change_rules", v.ChangeRules);
  f("device_model_customs", v.DeviceModelCustoms);
  f("devices", v.Devices);
  f("device_points", v.DevicePoints);
  f("forwarders", v.Forwarders);
  f("forward_mappings", v.ForwardMappings);
  f("weather_series", v.WeatherSeries);
}

// Written only (joined views): the point's keys, then the join's.
template <Rec<PointWithDevice> V, class F>
void Fields(V& v, F&& f) {
  // Rec matches exact types, so without the cast this call would pick this same overload and
  // recurse. The cast gives a const view, which Reader::Get could not fill, so this list works for
  // Write only.
  Fields(static_cast<const DevicePoint&>(v), f);
  f("device_name", v.DeviceName);
  f("model_id", v.ModelID);
  f("target_addr", v.TargetAddr);
  f("mapping_id", v.MappingID);
  f("enabled", v.Enabled);
  f("asdu_type", v.Iec104.AsduType);
  f("iec_group", v.Iec104.Group);
  f("deadband", v.Iec104.Deadband);
  f("unit", v.Unit);
}

template <Rec<DevicePointWithStatus> V, class F>
void Fields(V& v, F&& f) {
  Fields(static_cast<const DevicePoint&>(v), f);
  f("device_name", v.DeviceName);
  f("model_id", v.ModelID);
  f("is_mapped", v.IsMapped);
  f("target_addr", v.TargetAddr);
  f("mapping_id", v.MappingID);
  f("enabled", v.Enabled);
  f("unit", v.Unit);
}

// The JSON value of one field: timestamps as RFC 3339 text, lists as arrays.
template <class X>
Json Out(const X& x) {
  // Texts, numbers, bools and the settings map convert by themselves. The plain overloads below
  // win over this template for their exact types.
  return x;
}
Json Out(Time t) { return T(t); }
Json Out(uint8_t u) { return static_cast<unsigned>(u); }
// A bare enum value would be written as a number, which the reader refuses.
Json Out(RunStatus s) { return std::string(ToText(s)); }
template <class R>
Json Out(const std::vector<R>& list) {
  return ToJsonList(list);
}

// The Fields and Out overloads must stand above Write and Read: they are in an unnamed namespace,
// and lookup at instantiation would not find later ones.
template <class R>
Json Write(const R& v) {
  Json o = Json::object();
  Fields(v, [&o](const char* key, const auto& field) { o[key] = Out(field); });
  return o;
}

// v is filled in place. On failure it keeps the fields read before the bad key, so a caller must
// not use it then.
template <class R>
Status Read(const Json& j, R& v) {
  Reader r(j);
  Fields(v, [&r](const char* key, auto& field) { r.Get(key, field); });
  return r.Done();
}

}  // namespace

Json ToJson(const Station& v) { return Write(v); }
Json ToJson(const WeatherSeries& v) { return Write(v); }
Json ToJson(const Scenario& v) { return Write(v); }
Json ToJson(const TimeSlot& v) { return Write(v); }
Json ToJson(const Schedule& v) { return Write(v); }
Json ToJson(const ThresholdItem& v) { return Write(v); }
Json ToJson(const ChangeRule& v) { return Write(v); }
Json ToJson(const Script& v) { return Write(v); }
Json ToJson(const DeviceInstance& v) { return Write(v); }
Json ToJson(const DevicePoint& v) { return Write(v); }
Json ToJson(const ForwardMapping& v) { return Write(v); }
Json ToJson(const Forwarder& v) { return Write(v); }
Json ToJson(const DeviceModelCustom& v) { return Write(v); }
Json ToJson(const DeviceCounterValue& v) { return Write(v); }
Json ToJson(const SystemConfig& v) { return Write(v); }
Json ToJson(const ConfigBundle& v) { return Write(v); }
Json ToJson(const ImportResult& v) { return Write(v); }
Json ToJson(const PointWithDevice& v) { return Write(v); }
Json ToJson(const DevicePointWithStatus& v) { return Write(v); }

Json ParamsJson(const ForwarderParams& v) {
  Json o = Json::object();
  o["modbus"] = Write(v.Modbus);
  o["iec104"] = Write(v.Iec104);
  if (!v.LinkFaults.empty()) {
    // Written by the program as JSON text: kept as the object it is, or as
    // the text when it is not JSON.
    if (auto faults = util::Parse(v.LinkFaults)) o["link_faults"] = std::move(*faults);
    else o["link_faults"] = v.LinkFaults;
  }
  return o;
}

// Reverse of ParamsJson. A missing section or key leaves v as it was; defaults are the business of
// FillDefaults. The sections are read in place, so a bad iec104 section fails after the modbus
// settings have already changed.
Status ParamsFromJson(const Json& j, ForwarderParams& v) {
  if (!j.is_object()) return Error("JSON 值不是对象", ErrCode::kInvalid);
  if (auto it = j.find("modbus"); it != j.end() && !it->is_null())
    if (Status s = Read(*it, v.Modbus); !s) return s;
  if (auto it = j.find("iec104"); it != j.end() && !it->is_null())
    if (Status s = Read(*it, v.Iec104); !s) return s;
  // Text is taken as it is. Other values are encoded back into the JSON text that LinkFaults
  // holds.
  if (auto it = j.find("link_faults"); it != j.end() && !it->is_null())
    v.LinkFaults = it->is_string() ? it->get<std::string>() : util::EncodeLenient(*it);
  return {};
}

Json ToJson(const Step& v) {
  Json o = Json::object();
  o["offset_seconds"] = v.OffsetSeconds;
  o["type"] = v.Type;
  // A null payload goes out as {}, so that reading it back yields an object.
  o["payload"] = v.Payload.is_null() ? Json::object() : v.Payload;
  return o;
}

// A record used as a list element needs an entry here, because the vector Get calls FromJson for
// each element. The two joined views have none, being output only.
Status FromJson(const Json& j, Station& v) { return Read(j, v); }
Status FromJson(const Json& j, WeatherSeries& v) { return Read(j, v); }
Status FromJson(const Json& j, Scenario& v) { return Read(j, v); }
Status FromJson(const Json& j, TimeSlot& v) { return Read(j, v); }
Status FromJson(const Json& j, Schedule& v) { return Read(j, v); }
Status FromJson(const Json& j, ThresholdItem& v) { return Read(j, v); }
Status FromJson(const Json& j, ChangeRule& v) { return Read(j, v); }
Status FromJson(const Json& j, Script& v) { return Read(j, v); }
Status FromJson(const Json& j, DeviceInstance& v) { return Read(j, v); }
Status FromJson(const Json& j, DevicePoint& v) { return Read(j, v); }
Status FromJson(const Json& j, ForwardMapping& v) { return Read(j, v); }
Status FromJson(const Json& j, Forwarder& v) { return Read(j, v); }
Status FromJson(const Json& j, DeviceModelCustom& v) { return Read(j, v); }
Status FromJson(const Json& j, DeviceCounterValue& v) { return Read(j, v); }
Status FromJson(const Json& j, SystemConfig& v) { return Read(j, v); }
Status FromJson(const Json& j, ConfigBundle& v) { return Read(j, v); }
Status FromJson(const Json& j, ImportResult& v) { return Read(j, v); }

// Written by hand because the payload may hold arbitrary JSON, which needs GetAny and its nesting
// check.
Status FromJson(const Json& j, Step& v) {
  Reader r(j);
  r.Get("offset_seconds", v.OffsetSeconds);
  r.Get("type", v.Type);
  Json payload;
  r.GetAny("payload", payload);
  // Null means the payload was missing, null or too deep, or that an earlier key failed; v keeps
  // its payload and Done reports the error, if there was one. A payload that did arrive proves the
  // keys before it were good, so returning at once hides no earlier error.
  if (!payload.is_null()) {
    if (!payload.is_object()) return Error("字段 payload 类型错误", ErrCode::kInvalid);
    v.Payload = std::move(payload);
  }
  return r.Done();
}

// j is taken by value because it is patched before it is read.
Status BundleFromJson(util::Json j, ConfigBundle& out) {
  if (j.is_object()) {
    // ForwardMapping starts with Enabled false and the Reader skips missing keys, so a mapping
    // without the key would come in switched off. Here {"id":"a"} gets enabled true, while an
    // explicit false stays. Elements that are not objects are left for FromJson to refuse.
    auto ms = j.find("forward_mappings");
    if (ms != j.end() && ms->is_array())
      for (auto& m : *ms)
        if (m.is_object() && (!m.contains("enabled") || m["enabled"].is_null())) m["enabled"] = true;
  }
  return FromJson(j, out);
}

}  // namespace telvaro::model

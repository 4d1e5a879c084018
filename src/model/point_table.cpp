/*
 * Turns point-table records into JSON objects and back. Each FromJson function first makes sure it
 * has an object, then starts from a default record and runs one small reader per key. The first
 * failure becomes its result, so a caller gets a whole record or an error. Models nest points, and
 * both directions hand each element of the points list to the point's own function. Keys that are
 * not asked for are ignored.
 */
#include "model/point_table.h"

#include <limits>

namespace telvaro::model {
namespace {

using util::Json;

// readInt uses this for numbers out of range too, so the text names the JSON type and not the
// value: a quantity of 300 gives "json: cannot unmarshal number into field quantity of type
// uint8".
Error typeError(const char* key, const char* want, const Json& got) {
  return Error(std::string("json: cannot unmarshal ") + got.type_name() + " into field " + key + " of type " + want,
               ErrCode::kInvalid);
}

// Each reader leaves `out` untouched when the key is absent or null.
Status readString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

Status readBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Only true and false pass; 0, 1 and the text "true" are type errors.
  if (!it->is_boolean()) return typeError(key, "bool", *it);
  out = it->get<bool>();
  return {};
}

Status readDouble(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Whole numbers count too, so a scale of 1 reads as 1.0.
  if (!it->is_number()) return typeError(key, "float64", *it);
  out = it->get<double>();
  return {};
}

// Integers in [lo, hi]; a fractional number or a value outside the range fails.
Status readInt(const Json& j, const char* key, const char* want, int64_t lo, int64_t hi, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Unsigned values are taken first because is_number_integer is true for them as well, and
  // reading one above the signed maximum as int64_t would wrap. lo is not tested here, so callers
  // must pass lo <= 0 and hi >= 0. With hi = 255, 255 passes and 256 fails.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return typeError(key, want, *it);
    out = static_cast<int64_t>(u);
    return {};
  }
  // Signed values such as -1 get here, which fails when lo is 0. A float goes on to the error
  // below, even 2.0.
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) return typeError(key, want, *it);
    out = v;
    return {};
  }
  return typeError(key, want, *it);
}

// Runs before the key lookups, so that an array or a text is refused instead of reading as a
// record whose keys are all missing.
Status requireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    return Error(std::string("json: cannot unmarshal ") + j.type_name() + " into " + what, ErrCode::kInvalid);
  }
  return {};
}

}  // namespace

Json ToJson(const PointDefinition& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["field"] = p.Field;
  j["address"] = static_cast<unsigned>(p.Address);
  j["quantity"] = static_cast<unsigned>(p.Quantity);
  j["data_type"] = p.DataType;
  j["byte_order"] = p.ByteOrder;
  j["scale"] = p.Scale;
  j["signed"] = p.Signed;
  j["unit"] = p.Unit;
  j["writable"] = p.Writable;
  j["category"] = p.Category;
  // The reader takes a missing key as holding, so leaving it out loses nothing.
  if (p.Register == RegisterTable::kInput) j["register"] = RegisterTableName(p.Register);
  return j;
}

const char* RegisterTableName(RegisterTable t) { return t == RegisterTable::kInput ? "input" : "holding"; }

Json ToJson(const DeviceModel& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["vendor_id"] = m.VendorID;
  j["series"] = m.Series;
  j["name"] = m.Name;
  j["type"] = m.Type;
  j["rated_power"] = m.RatedPower;
  j["default_pt"] = m.DefaultPT;
  j["default_ct"] = m.DefaultCT;
  if (m.RatedEnergy != 0) j["rated_energy"] = m.RatedEnergy;
  if (!m.Points.empty()) {
    Json pts = Json::array();
    for (const auto& p : m.Points) pts.push_back(ToJson(p));
    j["points"] = std::move(pts);
  }
  return j;
}

Json ToJson(const Vendor& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["type"] = v.Type;
  return j;
}

Result<PointDefinition> PointDefinitionFromJson(const Json& j) {
  if (auto s = requireObject(j, "PointDefinition"); !s) return s.error();
  PointDefinition p;
  // Read wide and narrowed only after the range checks have passed, so 65536 is an error and does
  // not wrap to 0.
  int64_t address = 0, quantity = 0;
  Status s;
  if (s = readString(j, "name", p.Name); !s) return s.error();
  if (s = readString(j, "field", p.Field); !s) return s.error();
  if (s = readInt(j, "address", "uint16", 0, std::numeric_limits<uint16_t>::max(), address); !s) return s.error();
  if (s = readInt(j, "quantity", "uint8", 0, std::numeric_limits<uint8_t>::max(), quantity); !s) return s.error();
  if (s = readString(j, "data_type", p.DataType); !s) return s.error();
  if (s = readString(j, "byte_order", p.ByteOrder); !s) return s.error();
  if (s = readDouble(j, "scale", p.Scale); !s) return s.error();
  if (s = readBool(j, "signed", p.Signed); !s) return s.error();
  if (s = readString(j, "unit", p.Unit); !s) return s.error();
  if (s = readBool(j, "writable", p.Writable); !s) return s.error();
  if (s = readString(j, "category", p.Category); !s) return s.error();
  std::string table;
  if (s = readString(j, "register", table); !s) return s.error();
  // An empty text means holding, like a missing key. The comparison is case-sensitive, so "Input"
  // is refused.
  if (!table.empty() && table != "holding" && table != "input")
    return Error("register: 只能是 holding 或 input, 得到 " + table, ErrCode::kInvalid);
  p.Register = table == "input" ? RegisterTable::kInput : RegisterTable::kHolding;
  p.Address = static_cast<uint16_t>(address);
  p.Quantity = static_cast<uint8_t>(quantity);
  return p;
}

Result<DeviceModel> DeviceModelFromJson(const Json& j) {
  if (auto s = requireObject(j, "DeviceModel"); !s) return s.error();
  // The full int64 range: among numbers, only floats and unsigned values above the signed maximum
  // fail.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  DeviceModel m;
  Status s;
  if (s = readString(j, "id", m.ID); !s) return s.error();
  if (s = readString(j, "vendor_id", m.VendorID); !s) return s.error();
  if (s = readString(j, "series", m.Series); !s) return s.error();
  if (s = readString(j, "name", m.Name); !s) return s.error();
  if (s = readString(j, "type", m.Type); !s) return s.error();
  if (s = readInt(j, "rated_power", "int64", kMin, kMax, m.RatedPower); !s) return s.error();
  if (s = readInt(j, "default_pt", "int64", kMin, kMax, m.DefaultPT); !s) return s.error();
  if (s = readInt(j, "default_ct", "int64", kMin, kMax, m.DefaultCT); !s) return s.error();
  if (s = readInt(j, "rated_energy", "int64", kMin, kMax, m.RatedEnergy); !s) return s.error();
  auto it = j.find("points");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeError("points", "[]PointDefinition", *it);
    // One bad point fails the whole model. Array order is kept, and FindPoint depends on it: when
    // two points share a field, the first one wins.
    for (const auto& pj : *it) {
      auto p = PointDefinitionFromJson(pj);
      if (!p) return p.error();
      m.Points.push_back(std::move(*p));
    }
  }
  return m;
}

Result<Vendor> VendorFromJson(const Json& j) {
  if (auto s = requireObject(j, "Vendor"); !s) return s.error();
  Vendor v;
  Status s;
  if (s = readString(j, "id", v.ID); !s) return s.error();
  if (s = readString(j, "name", v.Name); !s) return s.error();
  if (s = readString(j, "type", v.Type); !s) return s.error();
  return v;
}

}  // namespace telvaro::model

/*
 * Converts between YAML text and a device model, with ModelFile as the step between them when
 * reading. Inside, the readers report trouble by throwing, and the two public functions that
 * return a Result catch it and turn it into an Error, so a caller gets either a whole document or
 * a message. Unlike the sheet reader, which collects errors row by row, reading stops at the first
 * bad value. Writing leaves out some values that equal the reader's defaults, so the two sides
 * must agree on those defaults.
 */
#include "pointtable/yaml_format.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "util/strings.h"

namespace telvaro::pointtable {
namespace {

using model::PointDefinition;

// Reads `key` of a mapping into `out`; an absent or null value keeps the zero
// value. Conversion failures throw the reader's own exception.
template <class T>
void readKey(const YAML::Node& map, const char* key, T& out) {
  // The map is const, so looking up a missing key gives an undefined node and adds nothing to the
  // document. IsDefined() has to be asked first, since IsNull() throws on such a node.
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return;
  out = n.as<T>();
}

// A float field also takes an integer written in hexadecimal ("0x10"), which
// the reader's float conversion does not understand.
void readDouble(const YAML::Node& map, const char* key, double& out) {
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return;
  try {
    out = n.as<double>();
  } catch (const YAML::BadConversion&) {
    int64_t v = 0;
    // "0x10" decodes to 16 and is stored as 16.0. When the integer reading fails as well, the bare
    // throw passes on the original conversion error with its position.
    if (!YAML::convert<int64_t>::decode(n, v)) throw;
    out = static_cast<double>(v);
  }
}

PointDefinition readPoint(const YAML::Node& n) {
  PointDefinition p;
  // A list item with nothing after its dash is a point with default values, not an error.
  if (n.IsNull()) return p;
  if (!n.IsMap()) throw YAML::TypedBadConversion<PointDefinition>(n.Mark());
  readKey(n, "name", p.Name);
  readKey(n, "field", p.Field);
  readKey(n, "address", p.Address);
  readKey(n, "quantity", p.Quantity);
  readKey(n, "dataType", p.DataType);
  readKey(n, "byteOrder", p.ByteOrder);
  readDouble(n, "scale", p.Scale);
  readKey(n, "signed", p.Signed);
  readKey(n, "unit", p.Unit);
  readKey(n, "writable", p.Writable);
  readKey(n, "category", p.Category);
  // The table of the real device: holding registers unless it says input.
  std::string table;
  readKey(n, "register", table);
  // The comparison is exact, so "Input" or "04" is refused here although the sheet reader takes
  // both.
  if (!table.empty() && table != "holding" && table != "input")
    throw std::runtime_error("register: 只能是 holding 或 input, 得到 " + table);
  p.Register = table == "input" ? model::RegisterTable::kInput : model::RegisterTable::kHolding;
  return p;
}

void readPoints(const YAML::Node& map, const char* key, std::vector<PointDefinition>& out) {
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return;
  // Checked explicitly so that a map or a plain text under this key fails with its position
  // instead of being iterated as if it were a list.
  if (!n.IsSequence()) throw YAML::TypedBadConversion<std::vector<PointDefinition>>(n.Mark());
  out.reserve(n.size());
  for (const auto& item : n) out.push_back(readPoint(item));
}

// The shortest float text (util::FormatG), with YAML's spellings of the
// non-finite values.
std::string floatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return util::FormatG(v);
}

void writePoint(YAML::Emitter& out, const PointDefinition& p) {
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << p.Name;
  out << YAML::Key << "field" << YAML::Value << p.Field;
  out << YAML::Key << "address" << YAML::Value << static_cast<unsigned>(p.Address);
  // An 8-bit quantity would be written as a character, not a number; the cast to unsigned prevents
  // that.
  out << YAML::Key << "quantity" << YAML::Value << static_cast<unsigned>(p.Quantity);
  out << YAML::Key << "dataType" << YAML::Value << p.DataType;
  out << YAML::Key << "byteOrder" << YAML::Value << p.ByteOrder;
  out << YAML::Key << "scale" << YAML::Value << floatText(p.Scale);
  out << YAML::Key << "signed" << YAML::Value << p.Signed;
  out << YAML::Key << "unit" << YAML::Value << p.Unit;
  out << YAML::Key << "writable" << YAML::Value << p.Writable;
  out << YAML::Key << "category" << YAML::Value << p.Category;
  // Written only for input registers, as readPoint() takes a missing key to mean holding.
  if (p.Register == model::RegisterTable::kInput) out << YAML::Key << "register" << YAML::Value << "input";
  out << YAML::EndMap;
}

}  // namespace

// Fields are filled in a local ModelFile that is dropped when anything throws, so no half-read
// document gets out. The catch takes std::exception because readPoint() also throws a plain
// runtime_error beside the YAML library's own types.
Result<ModelFile> parseYamlContent(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    ModelFile f;
    if (!root.IsDefined() || root.IsNull()) return f;  // empty document
    if (!root.IsMap()) throw YAML::TypedBadConversion<ModelFile>(root.Mark());
    readKey(root, "vendor_id", f.VendorID);
    readKey(root, "vendor_name", f.VendorName);
    readKey(root, "model_id", f.ModelID);
    readKey(root, "series", f.Series);
    readKey(root, "name", f.Name);
    readKey(root, "type", f.Type);
    readKey(root, "default_pt", f.DefaultPT);
    readKey(root, "default_ct", f.DefaultCT);
    readKey(root, "rated_power", f.RatedPower);
    readKey(root, "rated_energy", f.RatedEnergy);
    readPoints(root, "points", f.Points);
    readPoints(root, "config_points", f.ConfigPoints);
    return f;
  } catch (const std::exception& e) {
    return Error(e.what(), ErrCode::kInvalid);
  }
}

// Once joined, the points no longer show which list they came from: three points and two config
// points become five in one list, and writeModelYaml() puts all five under points. VendorName is
// dropped here, so whoever writes the model again must supply it.
model::DeviceModel toDeviceModel(const ModelFile& f) {
  model::DeviceModel m;
  m.ID = f.ModelID;
  m.VendorID = f.VendorID;
  m.Series = f.Series;
  m.Name = f.Name;
  m.Type = f.Type;
  m.RatedPower = f.RatedPower;
  m.RatedEnergy = f.RatedEnergy;
  m.DefaultPT = f.DefaultPT;
  m.DefaultCT = f.DefaultCT;
  m.Points.reserve(f.Points.size() + f.ConfigPoints.size());
  m.Points.insert(m.Points.end(), f.Points.begin(), f.Points.end());
  m.Points.insert(m.Points.end(), f.ConfigPoints.begin(), f.ConfigPoints.end());
  return m;
}

Result<std::string> writeModelYaml(const model::DeviceModel& m, std::string_view vendorName) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "vendor_id" << YAML::Value << m.VendorID;
    if (!vendorName.empty()) out << YAML::Key << "vendor_name" << YAML::Value << std::string(vendorName);
    out << YAML::Key << "model_id" << YAML::Value << m.ID;
    out << YAML::Key << "series" << YAML::Value << m.Series;
    out << YAML::Key << "name" << YAML::Value << m.Name;
    out << YAML::Key << "type" << YAML::Value << m.Type;
    out << YAML::Key << "default_pt" << YAML::Value << m.DefaultPT;
    out << YAML::Key << "default_ct" << YAML::Value << m.DefaultCT;
    out << YAML::Key << "rated_power" << YAML::Value << m.RatedPower;
    // Leaving out a zero loses nothing, since ModelFile starts RatedEnergy at 0.
    if (m.RatedEnergy != 0) out << YAML::Key << "rated_energy" << YAML::Value << m.RatedEnergy;
    out << YAML::Key << "points" << YAML::Value;
    if (m.Points.empty()) {
      // Flow style makes the empty list an explicit [], which reads back as a sequence, where a
      // key without a value would be null.
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      out << YAML::BeginSeq;
      for (const auto& p : m.Points) writePoint(out, p);
      out << YAML::EndSeq;
    }
    out << YAML::Key << "config_points" << YAML::Value << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    out << YAML::EndMap;
    // The emitter records errors in its own state instead of throwing, so this must be asked
    // before its text is used.
    if (!out.good()) return Error(out.GetLastError(), ErrCode::kGeneric);
    std::string text(out.c_str(), out.size());
    // The emitter does not end the document with a line break, so one is added.
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return Error(e.what(), ErrCode::kGeneric);
  }
}

}  // namespace telvaro::pointtable

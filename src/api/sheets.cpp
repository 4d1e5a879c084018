// Point tables and register maps as spreadsheets (sheet/sheet.h): a maker's
// point table read from CSV or XLSX through a column mapping and a preview
// of every bad row before anything is stored; any point table written back
// as CSV or XLSX; a forwarder's served map as its master configures it, as
// JSON (the printable page), CSV or XLSX.
//
// The server reads the files itself, so the console, the API and the tests
// share one reader: the console sends the file's bytes (base64 in JSON)
// and gets the detected mapping and the checked rows back.
#include <string>
#include <unordered_map>

#include "api/body.h"
#include "api/endpoints.h"
#include "api/response.h"
#include "engine/kinds/registry.h"
#include "forwarder/manager.h"
#include "forwarder/protocols.h"
#include "model/records_json.h"
#include "pointtable/registry.h"
#include "pointtable/sheet_format.h"
#include "sheet/sheet.h"
#include "store/config_store.h"
#include "store/forwarding.h"
#include "util/base64.h"
#include "util/strings.h"

namespace telvaro::api {
namespace {

// A workbook of a few thousand points is far below this, base64 included.
constexpr std::size_t kImportBodyLimit = 16u << 20;

// ---- files out ----

const char* kCsvType = "text/csv; charset=utf-8";
const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Percent-encodes a file name for filename* (RFC 6266 / 5987).
std::string EncodeFileName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a character of several UTF-8 bytes gives one escape per byte: 点 is E7
  // 82 B9 and becomes %E7%82%B9.
  for (const char ch : name) {
    // Without the cast a byte above 127 could be negative, which isalnum does not accept and which
    // would index hex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Sends `rows` as a download named `base` + ".csv" / ".xlsx".
void SendSheet(http::Context& c, const std::string& format, const std::string& base,
               const std::vector<sheet::Row>& rows, const sheet::XlsxOptions& opts) {
  // The format doubles as the file extension, so callers pass only what FormatOf let through, and
  // ForwarderMap answers json before it gets here.
  const std::string name = base + "." + format;
  // The encoded name goes into both parameters, so quotes, spaces and Chinese characters in a
  // model or forwarder name do not reach the header as they are.
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + EncodeFileName(name) +
                                         "\"; filename*=UTF-8''" + EncodeFileName(name));
  if (format == "xlsx") c.Data(200, kXlsxType, sheet::WriteXlsx(rows, opts));
  else c.Data(200, kCsvType, sheet::WriteCsv(rows));
}

// The file format a request asks for: "csv" (default), "xlsx", or "json"
// where `json` allows it; nothing for anything else.
std::optional<std::string> FormatOf(const http::Context& c, bool json) {
  // Without the parameter the answer is json where that is allowed and csv elsewhere. The result
  // is in lower case, which lets callers compare it exactly, so format=XLSX works.
  std::string f = util::ToLower(c.QueryOr("format", json ? "json" : "csv"));
  if (f == "csv" || f == "xlsx" || (json && f == "json")) return f;
  return std::nullopt;
}

// ---- point tables ----

void ExportPoints(const Services& svc, http::Context& c) {
  auto format = FormatOf(c, false);
  if (!format) return Fail(c, "format 只能是 csv 或 xlsx");
  if (svc.registry == nullptr) return Fail(c, "点表未初始化");
  auto m = svc.registry->GetModel(c.Param("id"));
  if (!m) return Fail(c, "型号不存在");
  auto vendor = svc.registry->GetVendor(m->VendorID);
  sheet::XlsxOptions opts;
  opts.sheet_name = m->ID;
  opts.numeric = pointtable::NumericColumns();
  SendSheet(c, *format, m->ID + "_点表", pointtable::ExportRows(*m, vendor ? vendor->Name : m->VendorID), opts);
}

// What an import request carries, read from its body.
struct ImportRequest {
  std::vector<sheet::Row> rows;
  pointtable::SheetReadOptions opts;
  pointtable::ModelFile model;  // the keys the operator typed (empty: from the sheet)
};

// The rows of the request's file ("file": base64 of a CSV or XLSX file,
// "file_name" telling which when the bytes do not) or its "rows".
std::optional<std::string> ReadRequest(const util::Json& o, ImportRequest& req) {
  // The result is the error text, and nullopt means success. After an error req may be partly
  // filled and must not be used.
  std::string file, fileName;
  if (!body::Text(o, "file", file) || !body::Text(o, "file_name", fileName)) return "参数错误";
  // The file wins when both are sent; an empty file text counts as none and the rows are tried.
  if (!file.empty()) {
    auto bytes = util::Base64Decode(file);
    if (!bytes) return "file 不是有效的 base64";
    const std::string lower = util::ToLower(fileName);
    // Either sign is enough, so a workbook with a wrong or missing name can still be read as XLSX;
    // what is neither recognised by its bytes nor named .xlsx is parsed as CSV.
    const bool xlsx = sheet::LooksLikeXlsx(*bytes) || lower.ends_with(".xlsx");
    // A name ending in .xlsx does not match here, as its last four characters are xlsx. The name
    // alone decides, whatever the bytes look like, and neither parser runs.
    if (lower.ends_with(".xls")) return "不支持旧版 .xls 文件, 请另存为 .xlsx 或 .csv";
    auto rows = xlsx ? sheet::ReadXlsx(*bytes) : sheet::ParseCsv(*bytes);
    if (!rows) return "文件读取失败: " + rows.error().message();
    req.rows = std::move(*rows);
  } else if (auto it = o.find("rows"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return "参数错误";
    for (const auto& r : *it) {
      if (!r.is_array()) return "参数错误";
      sheet::Row row;
      for (const auto& cell : r) {
        // Numbers become their JSON text, 40001 giving "40001", and null becomes an empty cell so
        // the cells after it keep their column. Booleans and nested values are refused.
        if (cell.is_string()) row.push_back(cell.get<std::string>());
        else if (cell.is_number()) row.push_back(cell.dump());
        else if (cell.is_null()) row.emplace_back();
        else return "参数错误";
      }
      req.rows.push_back(std::move(row));
    }
    if (req.rows.size() > sheet::kMaxRows) return "行数超过 " + std::to_string(sheet::kMaxRows);
  } else {
    return "请提供 file 或 rows";
  }
  // The header row as the operator counts it, from 1.
  int64_t header = 0;
  if (!body::Integer(o, "header_row", header) || header < 0) return "header_row 无效";
  // Row 3 for the operator is index 2 here, and PreviewJson adds the 1 back for display. With 0
  // the option keeps the default of SheetReadOptions.
  if (header > 0) req.opts.header_row = static_cast<std::size_t>(header - 1);
  int64_t base = 0;
  if (!body::Integer(o, "address_base", base) || (base != 0 && base != 1)) return "address_base 只能是 0 或 1";
  req.opts.address_base = static_cast<int>(base);
  if (auto it = o.find("mapping"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return "参数错误";
    for (const auto& [key, v] : it->items()) {
      bool known = false;
      for (const auto& col : pointtable::SheetColumns()) known = known || col.key == key;
      if (!known) return "未知的列: " + key;
      int64_t idx = -1;
      // idx is assigned inside the test, after the integer check, because reading a text value as
      // int64_t would throw. Null leaves it at -1; otherwise -1 to 16383 is accepted, which also
      // means the cast to int below loses nothing.
      if (!v.is_null() && !(v.is_number_integer() && (idx = v.get<int64_t>()) >= -1 && idx < 16384))
        return "mapping." + key + " 必须是列序号";
      req.opts.mapping.emplace_back(key, static_cast<int>(idx));
    }
  }
  if (auto it = o.find("model"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return "参数错误";
    pointtable::ModelFile& m = req.model;
    if (!body::Text(*it, "model_id", m.ModelID) || !body::Text(*it, "vendor_id", m.VendorID) ||
        !body::Text(*it, "vendor_name", m.VendorName) || !body::Text(*it, "series", m.Series) ||
        !body::Text(*it, "name", m.Name) || !body::Text(*it, "type", m.Type) ||
        !body::Integer(*it, "rated_power", m.RatedPower) || !body::Integer(*it, "default_pt", m.DefaultPT) ||
        !body::Integer(*it, "default_ct", m.DefaultCT))
      return "参数错误";
    if (auto msg = body::OverlongText(*it); !msg.empty()) return msg;
  }
  return std::nullopt;
}

// The model keys: what the operator typed, else what the sheet says.
pointtable::ModelFile MergeKeys(const pointtable::ModelFile& typed, const pointtable::ModelFile& sheet) {
  pointtable::ModelFile m = sheet;
  // Empty means not typed, so an operator can replace a key of the sheet but not blank it.
  auto take = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  take(m.ModelID, typed.ModelID);
  take(m.VendorID, typed.VendorID);
  take(m.VendorName, typed.VendorName);
  take(m.Series, typed.Series);
  take(m.Name, typed.Name);
  take(m.Type, typed.Type);
  // For the numbers 0 means not typed. With 50 in the sheet a typed 0 leaves 50, while a typed -5
  // replaces it and is then refused by CheckModel.
  if (typed.RatedPower != 0) m.RatedPower = typed.RatedPower;
  if (typed.DefaultPT != 0) m.DefaultPT = typed.DefaultPT;
  if (typed.DefaultCT != 0) m.DefaultCT = typed.DefaultCT;
  // Has to follow the merge of both fields, so that the final model ID is used, and only when
  // neither side gave a name.
  if (m.Name.empty()) m.Name = m.ModelID;
  return m;
}

bool IdText(const std::string& s) {
  for (const char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.')) return false;
  return !s.empty();
}

// What keeps the model itself from being stored.
std::vector<std::string> CheckModel(const pointtable::ModelFile& m) {
  // Problems are gathered rather than stopping at the first, since the preview lists them; Import
  // reports only the front one.
  std::vector<std::string> errs;
  if (m.ModelID.empty()) errs.push_back("型号ID不能为空");
  else if (!IdText(m.ModelID)) errs.push_back("型号ID只能含字母、数字、下划线、点和横线");
  if (m.VendorID.empty()) errs.push_back("厂家ID不能为空");
  else if (!IdText(m.VendorID)) errs.push_back("厂家ID只能含字母、数字、下划线、点和横线");
  if (engine::kinds::Find(m.Type) == nullptr) errs.push_back("设备类型必须为 " + engine::kinds::NameList());
  if (m.RatedPower < 0 || m.DefaultPT < 0 || m.DefaultCT < 0) errs.push_back("额定功率和变比不能为负");
  return errs;
}

struct Checked {
  pointtable::SheetReading reading;
  pointtable::ModelFile model;
  std::vector<std::string> errors;  // the sheet's and the model's
};

// Preview and import both judge a request here, so they apply the same rules. The errors list
// joins those of the sheet and the model; rows carry their own errors and are counted in
// reading.invalid, which a caller has to look at as well.
Checked Check(const ImportRequest& req) {
  Checked out;
  out.reading = pointtable::ReadRows(req.rows, req.opts);
  out.model = MergeKeys(req.model, out.reading.keys);
  out.errors = out.reading.errors;
  for (auto& e : CheckModel(out.model)) out.errors.push_back(std::move(e));
  // Skipped when the sheet has errors of its own, since those already explain why there are no
  // rows.
  if (out.reading.errors.empty() && out.reading.rows.empty()) out.errors.push_back("表中没有点");
  return out;
}

util::Json PreviewJson(const Services& svc, const Checked& ck) {
  const auto& r = ck.reading;
  util::Json out = util::Json::object();
  out["header_row"] = r.header_row ? util::Json(*r.header_row + 1) : util::Json(nullptr);
  out["headers"] = r.headers;
  util::Json cols = util::Json::array();
  for (const auto& col : pointtable::SheetColumns())
    cols.push_back(util::Json{{"key", std::string(col.key)}, {"title", std::string(col.title)}});
  out["columns"] = std::move(cols);
  util::Json mapping = util::Json::object();
  for (const auto& [k, i] : r.mapping) mapping[k] = i;
  out["mapping"] = std::move(mapping);
  const auto& m = ck.model;
  out["model"] = util::Json{{"model_id", m.ModelID}, {"vendor_id", m.VendorID}, {"vendor_name", m.VendorName},
                            {"series", m.Series},     {"name", m.Name},          {"type", m.Type},
                            {"rated_power", m.RatedPower}, {"default_pt", m.DefaultPT}, {"default_ct", m.DefaultCT}};
  // Information for the operator only: Check does not count an existing model as an error. Without
  // a registry it is false, so the preview still answers where Import would refuse.
  out["exists"] = svc.registry != nullptr && !m.ModelID.empty() && svc.registry->GetModel(m.ModelID) != nullptr;
  util::Json rows = util::Json::array();
  for (const auto& row : r.rows) {
    util::Json j = util::Json::object();
    j["row"] = row.row;
    j["cells"] = row.cells;
    j["point"] = model::ToJson(row.point);
    j["errors"] = row.errors;
    rows.push_back(std::move(j));
  }
  out["total"] = r.rows.size();
  // With 120 rows and 3 invalid ones this is 117; the subtraction is unsigned, so invalid must not
  // exceed the row count.
  out["valid"] = r.rows.size() - r.invalid;
  out["invalid"] = r.invalid;
  out["errors"] = ck.errors;
  out["rows"] = std::move(rows);
  return out;
}

void PreviewImport(const Services& svc, http::Context& c) {
  auto o = body::Object(c);
  if (!o) return Fail(c, "参数错误");
  ImportRequest req;
  if (auto msg = ReadRequest(*o, req)) return Fail(c, *msg);
  OK(c, PreviewJson(svc, Check(req)));
}

void Import(const Services& svc, http::Context& c) {
  auto o = body::Object(c);
  if (!o) return Fail(c, "参数错误");
  ImportRequest req;
  if (auto msg = ReadRequest(*o, req)) return Fail(c, *msg);
  if (svc.registry == nullptr) return Fail(c, "点表未初始化");
  // The request is read and checked afresh and no earlier preview is relied on, so the client
  // sends the file and mapping again.
  const Checked ck = Check(req);
  if (!ck.errors.empty()) return Fail(c, "导入失败: " + ck.errors.front());
  // One bad row refuses the whole table. The message gives the number of invalid rows but names
  // only the first one found, with the first of its errors.
  if (ck.reading.invalid > 0) {
    for (const auto& row : ck.reading.rows)
      if (!row.errors.empty())
        return Fail(c, util::Sprintf("导入失败: %zu 行无效, 第 %zu 行: %s", ck.reading.invalid, row.row,
                                     row.errors.front().c_str()));
  }
  pointtable::ModelFile f = ck.model;
  f.Points = ck.reading.Points();
  // Nothing is stored before the table has been written as YAML, so a failure here leaves the
  // stored tables as they were.
  auto yaml = pointtable::writeModelYaml(pointtable::toDeviceModel(f), f.VendorName);
  if (!yaml) return Fail(c, "导入失败: " + yaml.error().message());
  auto row = saveCustomTable(svc, f.ModelID, *yaml);
  if (!row) return Fail(c, row.error().message());
  util::Json out = util::Json::object();
  out["model_id"] = f.ModelID;
  out["points"] = f.Points.size();
  out["custom"] = model::ToJson(*row);
  OKMsg(c, "导入成功，已热加载", out);
}

// ---- register maps ----

// The headers of the map's columns, as the sheets and the page show them.
const std::unordered_map<std::string, std::string>& MapTitles() {
  static const std::unordered_map<std::string, std::string> titles = {
      {"unit_id", "单元地址"},  {"address", "起始地址"}, {"end_address", "结束地址"}, {"quantity", "寄存器数"},
      {"register", "寄存器表"}, {"function", "功能码"},  {"data_type", "数据类型"},   {"byte_order", "字节序"},
      {"scale", "倍率"},        {"unit", "单位"},        {"device_id", "设备ID"},     {"device", "设备"},
      {"field", "字段"},        {"point", "点名"},       {"writable", "可写"},        {"ioa", "信息体地址"},
      {"type_id", "类型标识"},  {"type", "类型"},        {"group", "召唤组"},         {"deadband", "死区(%)"},
      {"commands", "命令类型"},
  };
  return titles;
}

std::string Title(const std::string& key) {
  auto it = MapTitles().find(key);
  // A key without a title is shown as it is, so a column that MapTitles does not know still gets a
  // header.
  return it != MapTitles().end() ? it->second : key;
}

// A cell as the sheets write it: numbers in their shortest form, yes/no and
// the register tables in words.
std::string CellText(const std::string& key, const util::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "是" : "否";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number()) return util::FormatG(v.get<double>());
  if (!v.is_string()) return "";
  const auto& s = v.get_ref<const std::string&>();
  // Any text other than input is shown as a holding register.
  if (key == "register") return s == "input" ? "输入寄存器" : "保持寄存器";
  return s;
}

void ForwarderMap(const Services& svc, http::Context& c) {
  auto format = FormatOf(c, true);
  if (!format) return Fail(c, "format 只能是 json、csv 或 xlsx");
  // Both are handed to DescribeServed below. The forwarder manager is not needed: without it the
  // JSON just says that the forwarder is not running.
  if (svc.registry == nullptr || svc.cache == nullptr) return Fail(c, "转发器运行时未初始化");
  auto fwd = svc.forwarding->GetForwarder(c.Param("id"));
  if (!fwd) return FailRead(c, fwd.error());
  if (!fwd->has_value()) return Fail(c, "转发器不存在");
  const model::Forwarder& f = **fwd;
  const forwarder::Protocol* proto = forwarder::FindProtocol(f.Protocol);
  if (proto == nullptr) return Fail(c, "暂不支持的协议: " + f.Protocol);
  forwarder::SlaveDeps deps;
  deps.mappings = svc.forwarding;
  deps.cache = svc.cache;
  deps.registry = svc.registry;
  auto map = proto->DescribeServed(f, deps);
  if (!map) return Fail(c, map.error().message());

  if (*format == "json") {
    util::Json out = util::Json::object();
    util::Json fj = model::ToJson(f);
    out["forwarder"] = std::move(fj);
    out["running"] = svc.forwarders != nullptr && svc.forwarders->IsRunning(f.ID);
    util::Json cols = util::Json::array();
    for (const auto& k : map->Columns) cols.push_back(util::Json{{"key", k}, {"title", Title(k)}});
    out["columns"] = std::move(cols);
    out["rows"] = map->Rows;
    return OK(c, out);
  }
  // Columns marked numeric for WriteXlsx; a key not listed, such as point, is marked false.
  // SendSheet does not use the marks for CSV.
  static const std::unordered_map<std::string, bool> numeric = {
      {"unit_id", true}, {"address", true}, {"end_address", true}, {"quantity", true}, {"function", true},
      {"scale", true},   {"ioa", true},     {"type_id", true},     {"group", true},    {"deadband", true}};
  std::vector<sheet::Row> rows;
  sheet::Row header;
  sheet::XlsxOptions opts;
  opts.sheet_name = f.Name;
  // Header and numeric marks are filled in the same pass and in the order of Columns, which the
  // cells below follow too; the three must stay aligned.
  for (const auto& k : map->Columns) {
    header.push_back(Title(k));
    opts.numeric.push_back(numeric.count(k) != 0);
  }
  rows.push_back(std::move(header));
  for (const auto& r : map->Rows) {
    sheet::Row row;
    // r is const, so this lookup adds nothing: a row has to hold the keys named in Columns.
    for (const auto& k : map->Columns) row.push_back(CellText(k, r[k]));
    rows.push_back(std::move(row));
  }
  SendSheet(c, *format, f.Name + "_点表映射", rows, opts);
}

}  // namespace

void registerSheetRoutes(Routes& api) {
  // Both import routes take the same body limit, so a request body that the preview accepted for
  // its size is accepted on import too.
  api.POST("/models/custom/import/preview", PreviewImport, {.body_limit = kImportBodyLimit, .long_running = true});
  api.POST("/models/custom/import", Import, {.body_limit = kImportBodyLimit, .long_running = true});
  api.GET("/models/:id/points", ExportPoints);
  api.GET("/forwarders/:id/map", ForwarderMap);
}

}  // namespace telvaro::api

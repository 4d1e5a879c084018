/*
 * Turns a device model into spreadsheet rows, and reads rows, whether written here or by a maker,
 * back into checked points. Two constant tables, one of columns and one of model keys, serve both
 * directions: their order shapes the written sheet and their aliases recognise what is read.
 * Reading settles the header first, then the column mapping, then the model keys above the header,
 * and last the rows below it. A problem with the sheet as a whole ends the reading early, while a
 * problem in one row is recorded on that row and reading goes on.
 */
#include "pointtable/sheet_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "util/strings.h"

namespace telvaro::pointtable {

namespace {

using model::PointDefinition;

// Header text as compared: lower case, blanks, underscores and the usual
// brackets' contents kept but the brackets and separators dropped.
std::string Normalize(std::string_view s) {
  std::string lower = util::ToLower(util::TrimSpace(s));
  std::string out;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const char ch = lower[i];
    // Dropping these lets "Data_Type", "data type" and "data-type" all compare as "datatype".
    // Brackets stay, which is why some aliases are listed both with and without a unit, such as
    // "额定功率(w)" and "额定功率".
    if (ch == ' ' || ch == '_' || ch == '-' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    out += ch;
  }
  return out;
}

// Which model key a preamble row's title names.
struct ModelKey {
  std::string_view title;
  std::vector<std::string_view> aliases;
  void (*set)(ModelFile&, const std::string&);
  std::string (*get)(const model::DeviceModel&, const std::string& vendorName);
};

// More lenient than Integer(): parsing stops at the first character that does not fit, so "5000.0"
// and "5000W" both give 5000. Text with no leading number, or one too large for 64 bits, leaves 0
// and raises no error.
int64_t ToInt(const std::string& v) {
  int64_t n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

// ExportRows() writes its key rows in this order. Each alias list holds its own title in
// normalised form, so a written key is found again by FindModelKey(); a new entry needs the same.
// The lambdas capture nothing, which lets them convert to the plain function pointers of ModelKey.
const std::vector<ModelKey>& ModelKeys() {
  static const std::vector<ModelKey> keys = {
      {"型号ID", {"型号id", "modelid", "型号编号", "model"},
       [](ModelFile& f, const std::string& v) { f.ModelID = v; },
       [](const model::DeviceModel& m, const std::string&) { return m.ID; }},
      {"厂家ID", {"厂家id", "vendorid", "厂商id"},
       [](ModelFile& f, const std::string& v) { f.VendorID = v; },
       [](const model::DeviceModel& m, const std::string&) { return m.VendorID; }},
      {"厂家名称", {"厂家名称", "vendorname", "厂家", "厂商", "vendor", "manufacturer"},
       [](ModelFile& f, const std::string& v) { f.VendorName = v; },
       [](const model::DeviceModel&, const std::string& vendorName) { return vendorName; }},
      {"系列", {"系列", "series"},
       [](ModelFile& f, const std::string& v) { f.Series = v; },
       [](const model::DeviceModel& m, const std::string&) { return m.Series; }},
      {"型号名称", {"型号名称", "modelname", "型号"},
       [](ModelFile& f, const std::string& v) { f.Name = v; },
       [](const model::DeviceModel& m, const std::string&) { return m.Name; }},
      {"设备类型", {"设备类型", "devicetype", "type"},
       [](ModelFile& f, const std::string& v) { f.Type = v; },
       [](const model::DeviceModel& m, const std::string&) { return m.Type; }},
      {"额定功率(W)", {"额定功率(w)", "额定功率", "ratedpower", "ratedpower(w)"},
       [](ModelFile& f, const std::string& v) { f.RatedPower = ToInt(v); },
       [](const model::DeviceModel& m, const std::string&) { return std::to_string(m.RatedPower); }},
      {"额定容量(Wh)", {"额定容量(wh)", "额定容量", "ratedenergy", "ratedenergy(wh)"},
       [](ModelFile& f, const std::string& v) { f.RatedEnergy = ToInt(v); },
       [](const model::DeviceModel& m, const std::string&) { return std::to_string(m.RatedEnergy); }},
      {"默认PT", {"默认pt", "defaultpt", "pt变比"},
       [](ModelFile& f, const std::string& v) { f.DefaultPT = ToInt(v); },
       [](const model::DeviceModel& m, const std::string&) { return std::to_string(m.DefaultPT); }},
      {"默认CT", {"默认ct", "defaultct", "ct变比"},
       [](ModelFile& f, const std::string& v) { f.DefaultCT = ToInt(v); },
       [](const model::DeviceModel& m, const std::string&) { return std::to_string(m.DefaultCT); }},
  };
  return keys;
}

// Takes whole matches only, unlike the column headers: "型号" gives the model's name, "型号ID" its ID,
// and a longer title such as "型号说明" names nothing and its row is ignored.
const ModelKey* FindModelKey(std::string_view title) {
  const std::string n = Normalize(title);
  for (const auto& k : ModelKeys())
    for (auto a : k.aliases)
      if (n == Normalize(a)) return &k;
  return nullptr;
}

// ---- cell readers: each gives the value or an error text ----

std::optional<int64_t> Integer(std::string_view s) {
  s = util::TrimSpace(s);
  int base = 10;
  // The size test leaves a bare "0x" to the decimal path, where the leftover "x" gets it refused.
  // Leading zeros do not mean octal here: "0010" is 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || r.ec != std::errc()) return std::nullopt;
  if (r.ptr != s.data() + s.size()) {
    // A spreadsheet's number cell "5000.0" is still a whole number.
    double d = 0;
    // Integer parsing stopped early, so the whole text is tried again as a double: "5000.0" equals
    // its floor and gives 5000, "1e3" gives 1000, "5000.5" is refused. Hexadecimal text with
    // leftovers is refused too.
    auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
    if (base != 10 || rd.ec != std::errc() || rd.ptr != s.data() + s.size() || d != std::floor(d)) return std::nullopt;
    v = static_cast<int64_t>(d);
  }
  return v;
}

std::optional<double> Number(std::string_view s) {
  s = util::TrimSpace(s);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "inf" and "nan", hence the finite test. The pointer test refuses
  // trailing text, such as "0.1kW" or a decimal comma.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A yes/no cell: nothing when it is neither.
std::optional<bool> YesNo(std::string_view s, std::initializer_list<std::string_view> yes,
                          std::initializer_list<std::string_view> no) {
  // Only the cell is normalised, not the two lists, so their entries must be lower case and free
  // of blanks, underscores and hyphens or they can never match. "R/W" arrives as "r/w" because the
  // slash is kept.
  const std::string n = Normalize(s);
  for (auto y : yes)
    if (n == y) return true;
  for (auto x : no)
    if (n == x) return false;
  return std::nullopt;
}

// An empty result means the text is unknown. ReadRows() handles an empty cell before calling, so
// there "" can only be an error.
std::string Category(std::string_view s) {
  const std::string n = Normalize(s);
  if (n == "measure" || n == "测量" || n == "遥测" || n == "模拟量" || n == "yc") return "measure";
  if (n == "signal" || n == "信号" || n == "遥信" || n == "状态" || n == "开关量" || n == "yx") return "signal";
  if (n == "control" || n == "控制" || n == "遥控" || n == "遥调" || n == "设定" || n == "yk" || n == "yt")
    return "control";
  return "";
}

// Bare digits are read as function codes and the "x" forms as register ranges, so the two cross
// over: "4x" is holding but "4" is input, and "3x" is input but "3" is holding.
std::optional<model::RegisterTable> Table(std::string_view s) {
  const std::string n = Normalize(s);
  if (n == "holding" || n == "保持寄存器" || n == "保持" || n == "03" || n == "3" || n == "hr" || n == "4x" ||
      n == "0x03")
    return model::RegisterTable::kHolding;
  if (n == "input" || n == "输入寄存器" || n == "输入" || n == "04" || n == "4" || n == "ir" || n == "3x" || n == "0x04")
    return model::RegisterTable::kInput;
  return std::nullopt;
}

// Number of 16-bit registers a value takes. An unknown or empty type also gives 1, so a caller
// must know the type is valid before holding a quantity against this.
int WidthOf(const std::string& type) { return type == "uint32" || type == "int32" || type == "float32" ? 2 : 1; }

bool Blank(const sheet::Row& r) {
  for (const auto& c : r)
    if (!util::TrimSpace(c).empty()) return false;
  return true;
}

constexpr std::size_t kHeaderSearchRows = 30;

// How well header text `h` names column `c`: 0 not at all, an exact name
// above any contained one, a longer contained name above a shorter one.
std::size_t Score(const std::string& h, const SheetColumn& c) {
  std::size_t best = 0;
  for (auto a : c.aliases) {
    const std::string n = Normalize(a);
    // The 1000 lifts a whole match above any contained one, as long as aliases stay shorter than
    // that. Sizes are in bytes, and a Chinese character takes three in UTF-8.
    if (h == n) return 1000 + n.size();
    // "信号类型说明" contains the category's "信号类型" (12 bytes) and the data type's "类型" (6), so the
    // category scores higher and gets the header.
    if (n.size() >= 2 && h.find(n) != std::string::npos) best = std::max(best, n.size());
  }
  return best;
}

// The best column for each header cell; each column taken once, by the
// header that names it best (the first of equals).
std::vector<std::pair<std::string, int>> DetectMapping(const sheet::Row& header) {
  const auto& cols = SheetColumns();
  std::vector<std::size_t> bestScore(cols.size(), 0);
  std::vector<int> bestCell(cols.size(), -1);
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string h = Normalize(header[i]);
    if (h.empty()) continue;
    std::size_t top = 0, which = cols.size();
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // Strict comparison: when two columns score the same for a header, the one earlier in
      // SheetColumns() keeps it.
      const std::size_t s = Score(h, cols[c]);
      if (s > top) top = s, which = c;
    }
    // With "地址" and "寄存器地址" in one row, both name the address exactly, but 1015 beats 1006 and the
    // second takes the column wherever it stands. The loser is not tried for its next best column
    // and stays unmapped.
    if (which < cols.size() && top > bestScore[which]) {
      bestScore[which] = top;
      bestCell[which] = static_cast<int>(i);
    }
  }
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t c = 0; c < cols.size(); ++c)
    if (bestCell[c] >= 0) out.emplace_back(std::string(cols[c].key), bestCell[c]);
  return out;
}

}  // namespace

// The order is a contract: ExportRows() fills its cells by position and NumericColumns() answers
// by position, so adding or moving a column means changing the row in ExportRows() too. Each title
// is also among its own aliases, which makes a written header map back exactly.
const std::vector<SheetColumn>& SheetColumns() {
  static const std::vector<SheetColumn> cols = {
      {"address", "地址", {"地址", "寄存器地址", "起始地址", "偏移地址", "协议地址", "address", "addr", "registeraddress", "startaddress", "offset"}},
      {"name", "名称", {"名称", "点名", "点位名称", "信号名称", "变量名", "数据名称", "测点名称", "name", "pointname", "description", "desc"}},
      {"field", "字段", {"字段", "字段名", "标识", "标识符", "值键", "field", "key", "tag"}},
      {"data_type", "数据类型", {"数据类型", "类型", "数据格式", "格式", "datatype", "type", "format"}},
      {"quantity", "寄存器数", {"寄存器数", "寄存器个数", "数量", "长度", "字数", "quantity", "qty", "count", "length", "words"}},
      {"byte_order", "字节序", {"字节序", "字节顺序", "大小端", "byteorder", "endian", "endianness", "wordorder"}},
      {"scale", "倍率", {"倍率", "系数", "比例", "缩放", "乘数", "scale", "factor", "multiplier", "gain", "ratio"}},
      {"signed", "有符号", {"有符号", "符号", "signed", "sign"}},
      {"unit", "单位", {"单位", "unit", "units"}},
      {"writable", "读写", {"读写", "可写", "读写属性", "权限", "访问", "writable", "access", "rw", "r/w", "read/write"}},
      {"category", "类别", {"类别", "分类", "点类型", "信号类型", "category", "class"}},
      {"register", "寄存器表", {"寄存器表", "寄存器类型", "寄存器区", "功能码", "register", "table", "functioncode", "fc", "area"}},
  };
  return cols;
}

std::vector<bool> NumericColumns() {
  std::vector<bool> out;
  for (const auto& c : SheetColumns()) out.push_back(c.key == "address" || c.key == "quantity" || c.key == "scale");
  return out;
}

// The words written for flags and register tables are ones YesNo() and Table() accept, so the rows
// can be read again. Addresses go out as stored, counted from 0, so reading them back needs
// address_base 0.
std::vector<sheet::Row> ExportRows(const model::DeviceModel& m, const std::string& vendorName) {
  std::vector<sheet::Row> rows;
  for (const auto& k : ModelKeys()) rows.push_back({std::string(k.title), k.get(m, vendorName)});
  rows.emplace_back();
  sheet::Row header;
  for (const auto& c : SheetColumns()) header.emplace_back(c.title);
  rows.push_back(std::move(header));
  for (const PointDefinition& p : m.Points) {
    rows.push_back({std::to_string(p.Address), p.Name, p.Field, p.DataType, std::to_string(p.Quantity), p.ByteOrder,
                    util::FormatG(p.Scale), p.Signed ? "是" : "否", p.Unit, p.Writable ? "读写" : "只读", p.Category,
                    p.Register == model::RegisterTable::kInput ? "输入寄存器" : "保持寄存器"});
  }
  return rows;
}

// Sizes follow register usage rather than C++: "int" and "word" are 16 bits, "long" and "dword"
// 32. Normalising comes first, so "UINT_16" gives "uint16".
std::string CanonicalDataType(std::string_view text) {
  const std::string t = Normalize(text);
  if (t == "uint16" || t == "u16" || t == "uint" || t == "word" || t == "unsigned16" || t == "无符号16位") return "uint16";
  if (t == "int16" || t == "i16" || t == "int" || t == "s16" || t == "short" || t == "signed16" || t == "有符号16位")
    return "int16";
  if (t == "uint32" || t == "u32" || t == "dword" || t == "unsigned32" || t == "无符号32位") return "uint32";
  if (t == "int32" || t == "i32" || t == "s32" || t == "long" || t == "signed32" || t == "有符号32位") return "int32";
  if (t == "float32" || t == "float" || t == "f32" || t == "real" || t == "single" || t == "浮点") return "float32";
  return "";
}

std::vector<PointDefinition> SheetReading::Points() const {
  std::vector<PointDefinition> out;
  for (const auto& r : rows)
    if (r.errors.empty()) out.push_back(r.point);
  return out;
}

SheetReading ReadRows(const std::vector<sheet::Row>& rows, const SheetReadOptions& opts) {
  SheetReading out;
  // The header: given, else the row naming the most columns (two at least).
  if (opts.header_row) {
    // An index past the end leaves header_row unset, which ends in the same error as a header that
    // was not found. A header row given by the caller skips the two-column minimum.
    if (*opts.header_row < rows.size()) out.header_row = *opts.header_row;
  } else {
    // Starting at 1 with a strict comparison demands at least two columns and keeps the earliest
    // of equal rows.
    std::size_t best = 1;
    for (std::size_t i = 0; i < rows.size() && i < kHeaderSearchRows; ++i) {
      const std::size_t n = DetectMapping(rows[i]).size();
      if (n > best) best = n, out.header_row = i;
    }
  }
  if (!out.header_row) {
    out.errors.push_back("找不到表头: 需要一行至少两个可识别的列名(如 地址、名称、数据类型)");
    return out;
  }
  const std::size_t hr = *out.header_row;
  out.headers = rows[hr];
  // Keys the caller mapped, then the rest from the headers.
  const auto detected = DetectMapping(out.headers);
  std::unordered_map<std::string, int> col;
  for (const auto& [k, i] : opts.mapping) col[k] = i;
  // try_emplace leaves the caller's entries alone, including -1, so a column switched off by the
  // caller is not brought back by detection.
  for (const auto& [k, i] : detected) col.try_emplace(k, i);
  // Walking SheetColumns() gives the mapping a fixed order, which the unordered map lacks, and
  // leaves out keys that name no known column.
  for (const auto& c : SheetColumns()) {
    auto it = col.find(std::string(c.key));
    if (it != col.end() && it->second >= 0) out.mapping.emplace_back(c.key, it->second);
  }
  std::string missing;
  // Without these three no row could become a valid point, so the sheet gets one error naming them
  // all instead of the same errors on every row.
  for (const char* req : {"address", "name", "data_type"}) {
    auto it = col.find(req);
    if (it != col.end() && it->second >= 0) continue;
    for (const auto& c : SheetColumns())
      if (c.key == req) missing += (missing.empty() ? "" : "、") + std::string(c.title);
  }
  if (!missing.empty()) {
    out.errors.push_back("缺少必需的列: " + missing);
    return out;
  }
  // If two rows name the same key, the lower one wins, even when its value is empty.
  for (std::size_t i = 0; i < hr; ++i)
    if (rows[i].size() >= 2)
      if (const ModelKey* k = FindModelKey(rows[i][0])) k->set(out.keys, std::string(util::TrimSpace(rows[i][1])));

  // A row may be shorter than the header, so an index past its end reads as empty, just like an
  // unmapped column.
  auto cell = [&](const sheet::Row& r, const char* key) -> std::string {
    auto it = col.find(key);
    if (it == col.end() || it->second < 0 || static_cast<std::size_t>(it->second) >= r.size()) return "";
    return std::string(util::TrimSpace(r[static_cast<std::size_t>(it->second)]));
  };
  // Registers taken, per table: register -> index into out.rows.
  std::unordered_map<std::uint32_t, std::size_t> taken[2];
  // Both maps hold indexes, not pointers, because out.rows may move its elements as it grows.
  std::unordered_map<std::string, std::size_t> fields;
  for (std::size_t i = hr + 1; i < rows.size(); ++i) {
    if (Blank(rows[i])) continue;
    SheetRow r;
    r.row = i + 1;
    r.cells = rows[i];
    PointDefinition& p = r.point;
    auto& errs = r.errors;
    const std::string addr = cell(rows[i], "address");
    bool addrOk = false;
    if (addr.empty()) {
      errs.push_back("地址为空");
    } else if (auto a = Integer(addr); !a || *a - opts.address_base < 0 || *a - opts.address_base > 65535) {
      errs.push_back("地址无效: " + addr);
    } else {
      // The subtraction was range-checked in 64 bits, so the cast loses nothing. With address_base
      // 1, cell "1" gives 0 and "65536" gives 65535, while "0" would give -1 and is refused.
      p.Address = static_cast<uint16_t>(*a - opts.address_base);
      addrOk = true;
    }
    p.Name = cell(rows[i], "name");
    if (p.Name.empty()) errs.push_back("名称为空");
    const std::string type = cell(rows[i], "data_type");
    p.DataType = CanonicalDataType(type);
    if (type.empty()) errs.push_back("数据类型为空");
    else if (p.DataType.empty()) errs.push_back("未知数据类型: " + type);
    const int width = WidthOf(p.DataType);
    const std::string qty = cell(rows[i], "quantity");
    if (qty.empty()) {
      p.Quantity = static_cast<uint8_t>(width);
    } else if (auto q = Integer(qty); !q || *q < 1 || *q > 255) {
      errs.push_back("寄存器数无效: " + qty);
    } else {
      p.Quantity = static_cast<uint8_t>(*q);
      // Skipped for an unknown type, whose width of 1 is only a fallback; that row already has its
      // type error. A uint32 with quantity 1 is reported as needing 2.
      if (!p.DataType.empty() && *q != width)
        errs.push_back(util::Sprintf("寄存器数 %lld 与数据类型 %s 不符(应为 %d)", static_cast<long long>(*q),
                                     p.DataType.c_str(), width));
    }
    p.ByteOrder = util::ToUpper(cell(rows[i], "byte_order"));
    if (!p.ByteOrder.empty() && p.ByteOrder != "ABCD" && p.ByteOrder != "CDAB" && p.ByteOrder != "BADC" &&
        p.ByteOrder != "DCBA")
      errs.push_back("未知字节序: " + cell(rows[i], "byte_order") + "(应为 ABCD、CDAB、BADC 或 DCBA)");
    const std::string scale = cell(rows[i], "scale");
    if (scale.empty()) {
      p.Scale = 1;
    } else if (auto s = Number(scale); !s || *s == 0) {
      errs.push_back("倍率无效: " + scale + "(应为非零数字)");
    } else {
      p.Scale = *s;
    }
    const std::string sign = cell(rows[i], "signed");
    if (sign.empty()) {
      p.Signed = p.DataType == "int16" || p.DataType == "int32" || p.DataType == "float32";
    } else if (auto s = YesNo(sign, {"是", "有符号", "true", "yes", "y", "1", "signed"}, {"否", "无符号", "false", "no", "n", "0", "unsigned"})) {
      p.Signed = *s;
    } else {
      errs.push_back("有符号无效: " + sign);
    }
    p.Unit = cell(rows[i], "unit");
    const std::string rw = cell(rows[i], "writable");
    if (rw.empty()) {
      p.Writable = false;
    } else if (auto w = YesNo(rw, {"读写", "可写", "是", "rw", "r/w", "w", "wo", "只写", "true", "yes", "y", "1", "写"},
                              {"只读", "否", "r", "ro", "读", "false", "no", "n", "0"})) {
      p.Writable = *w;
    } else {
      errs.push_back("读写无效: " + rw);
    }
    const std::string cat = cell(rows[i], "category");
    if (cat.empty()) {
      // The default depends on Writable, so the read/write cell has to be read before this one.
      p.Category = p.Writable ? "control" : "measure";
    } else if (p.Category = Category(cat); p.Category.empty()) {
      errs.push_back("未知类别: " + cat + "(应为 measure、signal 或 control)");
    }
    const std::string table = cell(rows[i], "register");
    if (!table.empty()) {
      if (auto t = Table(table)) p.Register = *t;
      else errs.push_back("未知寄存器表: " + table + "(应为 保持寄存器 或 输入寄存器)");
    }
    if (p.Register == model::RegisterTable::kInput && p.Writable) errs.push_back("输入寄存器不可写");
    p.Field = cell(rows[i], "field");
    // Needs the final table and the address after the base is taken off: an input register written
    // as 5001 with address_base 1 becomes "ir_5000". With a bad address the field stays empty and
    // the duplicate check is skipped.
    if (p.Field.empty() && addrOk)
      p.Field = (p.Register == model::RegisterTable::kInput ? "ir_" : "reg_") + std::to_string(p.Address);
    // The cast matters because isalnum is undefined for negative values, which bytes of Chinese
    // text can be where char is signed. One error per field is enough, hence the break.
    for (char ch : p.Field)
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.')) {
        errs.push_back("字段无效: " + p.Field + "(只能含字母、数字、下划线和点)");
        break;
      }
    // Against the rows before it.
    const std::size_t self = out.rows.size();
    if (!p.Field.empty()) {
      // Rows with errors claim their names too, so a later row can clash with an invalid one. The
      // first holder stays in the map, and further duplicates all point to it.
      auto [it, added] = fields.try_emplace(p.Field, self);
      if (!added) errs.push_back(util::Sprintf("字段重复: %s(与第 %zu 行相同)", p.Field.c_str(), out.rows[it->second].row));
    }
    if (addrOk && p.Quantity > 0) {
      auto& used = taken[p.Register == model::RegisterTable::kInput ? 1 : 0];
      // A uint32 at 100 claims 100 and 101, so a uint16 at 101 in the same table is reported
      // against it. Counting in 32 bits keeps the end from wrapping: 65535 plus 2 is 65537, not 1.
      for (uint32_t reg = p.Address; reg < uint32_t{p.Address} + p.Quantity; ++reg) {
        auto [it, added] = used.try_emplace(reg, self);
        if (!added) {
          const PointDefinition& o = out.rows[it->second].point;
          errs.push_back(util::Sprintf("寄存器地址重叠: %u-%u 与第 %zu 行 %s(%u-%u)", unsigned{p.Address},
                                       unsigned{p.Address} + p.Quantity - 1, out.rows[it->second].row, o.Name.c_str(),
                                       unsigned{o.Address}, unsigned{o.Address} + o.Quantity - 1));
          // One overlap is reported per row; the registers after the clash are not claimed for
          // this row.
          break;
        }
      }
    }
    // Counts rows, not errors. The row is kept either way, so that out.rows.size() taken before
    // the push is its index.
    if (!errs.empty()) ++out.invalid;
    out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace telvaro::pointtable

// Point tables as spreadsheets: every built-in table written as CSV and as
// XLSX reads back as the same model; a maker's sheet with title rows, its
// own headers and 1-based registers; the header and mapping the caller
// gives; and a table of bad rows with what each is told.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointtable/registry.h"
#include "pointtable/sheet_format.h"
#include "sheet/sheet.h"

namespace {

using telvaro::pointtable::ReadRows;
using telvaro::pointtable::SheetReadOptions;
using telvaro::sheet::Row;
using Rows = std::vector<Row>;

// The rows of `rows` after a trip through a file of `format`.
Rows throughFile(const Rows& rows, const std::string& format) {
  // The CSV trip takes no column options, because a CSV file has no cell types and each cell is
  // plain text.
  if (format == "csv") return telvaro::sheet::ParseCsv(telvaro::sheet::WriteCsv(rows)).value();
  telvaro::sheet::XlsxOptions opts;
  // XLSX tells number cells from text cells, so the writer gets the module's own list of numeric
  // columns. The trip then checks that such cells read back to the same values as their text did.
  opts.numeric = telvaro::pointtable::NumericColumns();
  return telvaro::sheet::ReadXlsx(telvaro::sheet::WriteXlsx(rows, opts)).value();
}

// Each model is exported to rows, sent through a real file of either format, read back and
// rebuilt. Nothing is compared cell by cell; only the final model has to match.
TEST(PointSheet, EveryBuiltinTableComesBackTheSameThroughCsvAndXlsx) {
  auto reg = telvaro::pointtable::LoadBuiltin();
  ASSERT_TRUE(reg.ok());
  auto models = (*reg)->ListModels("", "");
  // Guards the loop below: with an empty list of models it would pass without checking a single
  // table.
  ASSERT_GE(models.size(), 3u);
  for (const auto& m : models) {
    for (const std::string format : {"csv", "xlsx"}) {
      SCOPED_TRACE(m->ID + "." + format);
      auto vendor = (*reg)->GetVendor(m->VendorID);
      const Rows rows = throughFile(telvaro::pointtable::ExportRows(*m, vendor->Name), format);
      auto r = ReadRows(rows);
      ASSERT_TRUE(r.errors.empty()) << r.errors.front();
      EXPECT_EQ(r.invalid, 0u);
      // Row errors are reported one by one with their sheet row, so a failing table shows each bad
      // row in one run.
      for (const auto& row : r.rows)
        for (const auto& e : row.errors) ADD_FAILURE() << "row " << row.row << ": " << e;
      // The model-level values come back in keys, apart from the points. Both have to be joined
      // before toDeviceModel can build something comparable to the exported model.
      auto f = r.keys;
      f.Points = r.Points();
      EXPECT_EQ(telvaro::pointtable::toDeviceModel(f), *m);
      // ExportRows gets the vendor's name as a separate argument beside the model, so its return
      // is checked separately too.
      EXPECT_EQ(f.VendorName, vendor->Name);
    }
  }
}

// Two title rows and an empty one stand above the header, which the reader has to find by its
// column names, here a mix of Chinese and English.
TEST(PointSheet, ReadsAMakersSheetWithItsOwnHeaders) {
  const Rows rows = {
      {"XX-100 通讯协议点表 V1.2"},
      {"功能码 03/04, 寄存器地址从 1 开始"},
      {},
      {"序号", "寄存器地址", "点位名称", "Data Type", "系数", "Unit", "R/W", "备注", "Function Code"},
      {"1", "5001", "额定功率", "U16", "0.1", "kW", "R", "", "04"},
      {"2", "5004", "总发电量", "UINT32", "", "kWh", "只读", "", "04"},
      {"3", "0x1389", "有功设定", "i32", "1", "W", "RW", "", "03"},
      {"", "", "", "", "", "", "", "", ""},
      {"4", "5010", "温度", "int16", "0.1", "°C", "", "", "03"},
  };
  SheetReadOptions opts;
  // The base is subtracted from decimal and hex addresses alike: 5001 becomes 5000, and 0x1389,
  // which is also 5001, becomes 0x1388.
  opts.address_base = 1;
  auto r = ReadRows(rows, opts);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  // Counted from 0, unlike the row numbers in r.rows, which count from 1 as a spreadsheet shows
  // them.
  EXPECT_EQ(r.header_row, 3u);
  // Pairs of key and 0-based column, in sheet order. Columns 0 and 7, the serial number and the
  // remarks, match no key and stay out.
  const std::vector<std::pair<std::string, int>> mapping = {{"address", 1}, {"name", 2},     {"data_type", 3},
                                                            {"scale", 4},   {"unit", 5},     {"writable", 6},
                                                            {"register", 8}};
  EXPECT_EQ(r.mapping, mapping);
  // Five rows follow the header, but the blank one gives neither an entry nor an error. It still
  // counts for numbering, so the last point is at sheet row 9.
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.invalid, 0u);
  const auto p = r.Points();
  EXPECT_EQ(r.rows[3].row, 9u) << "rows keep their sheet numbers";
  // Address 1-based, defaults from the data type, fields made from the address.
  EXPECT_EQ(p[0].Address, 5000);
  EXPECT_EQ(p[0].DataType, "uint16");
  EXPECT_EQ(p[0].Quantity, 1);
  // The function code picks the table: 04 gives input registers, 03 holding registers.
  EXPECT_EQ(p[0].Register, telvaro::model::RegisterTable::kInput);
  // Made from the converted address, with a prefix for the table. Points 0 and 2 both sit at 5000
  // yet get different fields, ir_5000 and reg_5000.
  EXPECT_EQ(p[0].Field, "ir_5000");
  EXPECT_EQ(p[0].Category, "measure");
  EXPECT_DOUBLE_EQ(p[0].Scale, 0.1);
  // The sheet has no quantity column, so the two registers follow from UINT32. The empty scale
  // cell reads as 1, not 0.
  EXPECT_EQ(p[1].Quantity, 2);
  EXPECT_DOUBLE_EQ(p[1].Scale, 1);
  EXPECT_FALSE(p[1].Signed);
  EXPECT_EQ(p[2].Address, 0x1388);
  EXPECT_TRUE(p[2].Writable);
  // With no category column, a writable point becomes control and a read-only one measure.
  EXPECT_EQ(p[2].Category, "control");
  EXPECT_TRUE(p[2].Signed);
  EXPECT_EQ(p[2].Field, "reg_5000");
  EXPECT_EQ(p[3].Field, "reg_5009");
}

TEST(PointSheet, TheCallersHeaderAndMappingWin) {
  // Headers nobody would recognise; the operator maps them.
  const Rows rows = {{"x", "y"}, {"A", "B", "C"}, {"10", "电压", "uint16"}};
  // No row has two known column names, so reading stops with one error for the whole sheet instead
  // of errors per row.
  auto none = ReadRows(rows);
  ASSERT_EQ(none.errors.size(), 1u);
  EXPECT_EQ(none.errors[0], "找不到表头: 需要一行至少两个可识别的列名(如 地址、名称、数据类型)");
  SheetReadOptions opts;
  // A 0-based index: the header is the second row, and data starts at the third.
  opts.header_row = 1;
  opts.mapping = {{"address", 0}, {"name", 1}};
  auto missing = ReadRows(rows, opts);
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], "缺少必需的列: 数据类型");
  // The third required column completes the mapping, and the same rows now read without error.
  opts.mapping.emplace_back("data_type", 2);
  auto r = ReadRows(rows, opts);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].point.Name, "电压");
  EXPECT_EQ(r.rows[0].point.Address, 10);
  // A detected column the operator sets to none is left out.
  const Rows named = {{"地址", "名称", "数据类型", "单位"}, {"1", "a", "uint16", "V"}};
  SheetReadOptions drop;
  // Only the unit is overridden. The header row and the other three columns are still detected, so
  // a caller's mapping adds to detection and does not replace it.
  drop.mapping = {{"unit", -1}};
  auto d = ReadRows(named, drop);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.rows[0].point.Unit, "");
}

// The errors of a row are compared as a whole list, so a missing, extra or reordered message fails
// the case.
TEST(PointSheet, EveryBadRowIsToldWhatIsWrong) {
  const Row header = {"地址", "名称", "字段", "数据类型", "寄存器数", "字节序", "倍率", "有符号", "单位", "读写", "类别", "寄存器表"};
  struct Case {
    Row row;
    std::vector<std::string> errors;
  };
  // The first case is valid and takes holding registers 100-101 and the field "ok"; the duplicate
  // and overlap cases further down refer to it as row 2. Other rows use free addresses, with a gap
  // after each two-register row (206-207, then 208), so that they raise only their own error.
  // Cells left off the end of a row read as empty.
  const std::vector<Case> cases = {
      {{"100", "正常", "ok", "uint32", "2", "CDAB", "0.01", "否", "kWh", "只读", "measure", "保持寄存器"}, {}},
      {{"", "无地址", "a1", "uint16"}, {"地址为空"}},
      {{"70000", "地址太大", "a2", "uint16"}, {"地址无效: 70000"}},
      {{"12ab", "地址不是数", "a3", "uint16"}, {"地址无效: 12ab"}},
      {{"200", "", "a4", "uint16"}, {"名称为空"}},
      {{"201", "类型未知", "a5", "double64"}, {"未知数据类型: double64"}},
      {{"202", "无类型", "a6", ""}, {"数据类型为空"}},
      {{"203", "数量不符", "a7", "uint16", "2"}, {"寄存器数 2 与数据类型 uint16 不符(应为 1)"}},
      {{"205", "数量无效", "a8", "uint16", "x"}, {"寄存器数无效: x"}},
      {{"206", "字节序", "a9", "int32", "2", "ABDC"}, {"未知字节序: ABDC(应为 ABCD、CDAB、BADC 或 DCBA)"}},
      {{"208", "倍率文字", "b1", "uint16", "", "", "abc"}, {"倍率无效: abc(应为非零数字)"}},
      {{"209", "倍率为零", "b2", "uint16", "", "", "0"}, {"倍率无效: 0(应为非零数字)"}},
      {{"210", "符号", "b3", "uint16", "", "", "", "maybe"}, {"有符号无效: maybe"}},
      {{"211", "读写", "b4", "uint16", "", "", "", "", "", "sometimes"}, {"读写无效: sometimes"}},
      {{"212", "类别", "b5", "uint16", "", "", "", "", "", "", "alarm"}, {"未知类别: alarm(应为 measure、signal 或 control)"}},
      {{"213", "表", "b6", "uint16", "", "", "", "", "", "", "", "线圈"}, {"未知寄存器表: 线圈(应为 保持寄存器 或 输入寄存器)"}},
      {{"214", "写输入", "b7", "uint16", "", "", "", "", "", "读写", "", "输入寄存器"}, {"输入寄存器不可写"}},
      {{"215", "字段", "has space", "uint16"}, {"字段无效: has space(只能含字母、数字、下划线和点)"}},
      {{"216", "字段重复", "ok", "uint16"}, {"字段重复: ok(与第 2 行相同)"}},
      {{"101", "重叠", "c1", "uint16"}, {"寄存器地址重叠: 101-101 与第 2 行 正常(100-101)"}},
      {{"99", "跨越重叠", "c2", "int32"}, {"寄存器地址重叠: 99-100 与第 2 行 正常(100-101)"}},
      {{"100", "输入表不重叠", "c3", "uint32", "", "", "", "", "", "", "", "输入寄存器"}, {}},
      {{"", "", "", "x.y", "0", "", "0"},
       {"地址为空", "名称为空", "未知数据类型: x.y", "寄存器数无效: 0", "倍率无效: 0(应为非零数字)"}},
  };
  Rows rows = {header};
  for (const auto& c : cases) rows.push_back(c.row);
  auto r = ReadRows(rows);
  ASSERT_TRUE(r.errors.empty());
  // Bad rows stay in the result next to their errors; only Points() leaves them out.
  ASSERT_EQ(r.rows.size(), cases.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(r.rows[i].row) + " " + cases[i].row[1]);
    // Sheet rows count from 1 and the header takes the first, so case 0 is row 2.
    EXPECT_EQ(r.rows[i].row, i + 2);
    EXPECT_EQ(r.rows[i].errors, cases[i].errors);
    bad += !cases[i].errors.empty();
  }
  EXPECT_EQ(r.invalid, bad);
  EXPECT_EQ(r.Points().size(), cases.size() - bad);
}

// Letter case does not matter, bare "int" and "uint" mean 16 bits, and an unsupported or empty
// type gives an empty string.
TEST(PointSheet, DataTypeSpellings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uint16", "uint16"}, {"U16", "uint16"},   {"uint", "uint16"},  {"WORD", "uint16"},   {"int16", "int16"},
      {"INT", "int16"},     {"s16", "int16"},    {"UINT32", "uint32"}, {"dword", "uint32"}, {"I32", "int32"},
      {"long", "int32"},    {"float", "float32"}, {"Float32", "float32"}, {"real", "float32"}, {"int64", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(telvaro::pointtable::CanonicalDataType(in), want) << in;
}

}  // namespace

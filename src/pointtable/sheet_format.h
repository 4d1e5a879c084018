// A point table as spreadsheet rows (sheet/sheet.h), the form a maker's
// register list arrives in and the form engineers pass around.
//
// Written rows: the model's own keys first, one "title,value" row each
// (型号ID, 厂家ID, 厂家名称, 系列, 型号名称, 设备类型, 额定功率(W), 默认PT,
// 默认CT), a blank row, then a header row and one row per point with the
// columns of Columns() in their order.
//
// Reading rows: the header is the row (among the first 30) naming the most
// known columns, at least two; a column is known by its title or one of
// the usual Chinese and English headers (地址/寄存器地址/address,
// 名称/点名/name, 数据类型/类型/type, 倍率/系数/scale, 单位/unit,
// 读写/可写/writable, ...): exactly first, else by the longest name its
// header contains. The caller may give the header row and the mapping
// itself. Rows above the header whose first cell names a model key give
// that key's value. Blank rows are skipped. Every other row becomes a point
// and is checked; its errors say what is wrong, so one reading shows every
// bad row at once. Address, name and data type are required columns; an
// empty cell of another column takes its default (quantity from the data
// type, byte order "", scale 1, signed from the data type, read-only,
// category "control" for a writable point else "measure", holding
// registers, field "reg_<address>" or "ir_<address>" for input registers).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/point_table.h"
#include "pointtable/yaml_format.h"
#include "sheet/sheet.h"

namespace telvaro::pointtable {

// A column of a point table sheet: its key (a point's JSON key), the title
// it is written with, and the headers it is recognised by.
struct SheetColumn {
  std::string_view key;
  std::string_view title;
  std::vector<std::string_view> aliases;
};
// In the order they are written.
const std::vector<SheetColumn>& SheetColumns();

// The rows of the model's point table; `vendorName` fills 厂家名称.
std::vector<sheet::Row> ExportRows(const model::DeviceModel& m, const std::string& vendorName);
// Columns of the written rows holding numbers (address, quantity, scale),
// for sheet::XlsxOptions::numeric.
std::vector<bool> NumericColumns();

struct SheetReadOptions {
  // The header row (0-based index into the rows); found when absent.
  std::optional<std::size_t> header_row;
  // column key -> index of the sheet column holding it (-1: none); the keys
  // not named are found from the headers. An index past the header's width
  // reads as empty cells.
  std::vector<std::pair<std::string, int>> mapping;
  // 1 when the sheet numbers registers from 1 (a maker's register 40001 or
  // 5001 is the protocol address one lower); 0 (default) for 0-based
  // protocol addresses.
  int address_base = 0;
};

struct SheetRow {
  std::size_t row = 0;  // 1-based row number in the sheet
  sheet::Row cells;
  model::PointDefinition point;     // what could be read of it
  std::vector<std::string> errors;  // empty: a valid point
};

struct SheetReading {
  std::optional<std::size_t> header_row;  // 0-based; absent when none was found
  sheet::Row headers;
  // column key -> sheet column (index), in SheetColumns() order, mapped keys only.
  std::vector<std::pair<std::string, int>> mapping;
  ModelFile keys;  // the model keys found above the header (no points)
  std::vector<SheetRow> rows;
  std::size_t invalid = 0;  // rows with errors
  // What keeps the whole sheet from being read: no header, a required
  // column missing ("缺少必需的列: 地址").
  std::vector<std::string> errors;

  bool ok() const { return errors.empty() && invalid == 0; }
  // The valid points, in sheet order.
  std::vector<model::PointDefinition> Points() const;
};

SheetReading ReadRows(const std::vector<sheet::Row>& rows, const SheetReadOptions& opts = {});

// The canonical data type ("uint16", "int16", "uint32", "int32",
// "float32") of a spelling a sheet or the register codec uses, or "".
std::string CanonicalDataType(std::string_view text);

}  // namespace telvaro::pointtable

// Spreadsheets as field engineers exchange them: CSV text and XLSX
// workbooks, read into and written from rows of text cells. What a cell
// means (a point table, a register map) is the caller's business; this
// module only moves cells in and out of the two file formats.
//
// CSV: fields separated by commas (a first line holding none but tabs or
// semicolons switches to that separator), quoted with '"' ("" inside a
// quoted field is one quote), lines ended by LF, CRLF or CR. A UTF-8 byte
// order mark is skipped; text that is not UTF-8 is read as GB18030 (what a
// Chinese spreadsheet program writes for "CSV"). Written CSV is UTF-8 with a
// byte order mark, CRLF line ends, fields quoted only when they need it.
//
// XLSX: the first worksheet of the workbook (workbook.xml, its relations,
// shared strings, inline strings, numbers, booleans and formula results as
// text). Entries may be stored or deflated; a workbook of more than 64 MiB
// unpacked, or of more than kMaxRows rows, is refused. The writer makes one
// worksheet with inline strings, numbers for the columns the caller marks
// numeric, a bold first row and column widths fitted to the text.
//
// Pure functions: no I/O, no shared state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace telvaro::sheet {

using Row = std::vector<std::string>;

// The most rows a file may hold.
inline constexpr std::size_t kMaxRows = 100000;

// The rows of CSV text, trailing blank rows left out. Errors (kInvalid):
// "第 <n> 行: 引号未闭合", "行数超过 100000".
Result<std::vector<Row>> ParseCsv(std::string_view text);
std::string WriteCsv(const std::vector<Row>& rows);

// The rows of the first worksheet of an XLSX file, trailing blank rows left
// out; a cell missing in a row reads as "". Errors (kInvalid) say what is
// wrong with the file: "不是有效的 XLSX 文件: <why>".
Result<std::vector<Row>> ReadXlsx(std::string_view bytes);

struct XlsxOptions {
  std::string sheet_name = "Sheet1";
  // numeric[i]: cells of column i after the first row that read whole as a
  // finite number are written as numbers (others as text).
  std::vector<bool> numeric;
};
std::string WriteXlsx(const std::vector<Row>& rows, const XlsxOptions& opts = {});

// Whether `bytes` start like a ZIP archive (an XLSX file) rather than text.
bool LooksLikeXlsx(std::string_view bytes);

}  // namespace telvaro::sheet

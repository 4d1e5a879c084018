// CSV and XLSX as rows of text cells: the CSV dialects spreadsheet programs
// write, workbooks as other writers lay them out (shared strings with rich
// text and phonetic runs, inline strings, skipped cells, prefixed
// namespaces, stored entries), broken files, and write -> read round trips.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sheet/sheet.h"
#include "util/base64.h"

namespace {

using telvaro::sheet::Row;
using Rows = std::vector<Row>;

// ParseCsv gets only the text, so separator, line ending and encoding must all come from the bytes
// themselves. Choosing tab or semicolon must also stop the comma from splitting, which is why
// "1\tx,y" gives two cells and not three. A blank line gives a row with no cells, while ",," gives
// a row of three empty ones.
TEST(Csv, ReadsWhatSpreadsheetProgramsWrite) {
  struct Case {
    const char* name;
    std::string text;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"plain LF", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"CRLF, no final newline", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"old Mac CR", "a\r1\r", {{"a"}, {"1"}}},
      {"BOM skipped", "\xEF\xBB\xBF地址,名称\n5000,功率\n", {{"地址", "名称"}, {"5000", "功率"}}},
      {"quotes, separators and line breaks inside",
       "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\"\n",
       {{"a,b", "say \"hi\"", "two\nlines"}}},
      {"empty fields kept", "a,,c\n,,\nx\n", {{"a", "", "c"}, {"", "", ""}, {"x"}}},
      {"blank line inside kept as empty row, trailing ones dropped", "a\n\nb\n\n\n", {{"a"}, {}, {"b"}}},
      {"tab separated", "地址\t名称\n1\tx,y\n", {{"地址", "名称"}, {"1", "x,y"}}},
      {"semicolon separated", "a;b\n1;2\n", {{"a", "b"}, {"1", "2"}}},
      {"GB18030 from a Chinese spreadsheet program", "\xb5\xd8\xd6\xb7,\xc3\xfb\xb3\xc6\n", {{"地址", "名称"}}},
      {"empty quoted field", "\"\",x\n", {{"", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = telvaro::sheet::ParseCsv(c.text);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(*rows, c.want);
  }
}

TEST(Csv, RefusesWhatCannotBeRead) {
  auto open = telvaro::sheet::ParseCsv("a,b\n1,\"never\nclosed\n");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), "第 2 行: 引号未闭合");
  // Bytes that are neither UTF-8 nor GB18030.
  auto garbage = telvaro::sheet::ParseCsv(std::string("a,\x80\xff\xfe\n", 6));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "文件编码无法识别(请保存为 UTF-8 或 GB18030)");
}

TEST(Csv, WriteThenReadGivesTheSameRows) {
  // The awkward rows are the last ones: three empty cells must not collapse into a blank line, and
  // the one-cell row must not be padded to the width of the header.
  const Rows rows = {{"地址", "名称", "单位"}, {"1", "a,b", "say \"x\""}, {"2", " lead", "two\nlines"}, {"", "", ""}, {"3"}};
  const std::string text = telvaro::sheet::WriteCsv(rows);
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF"));
  // The cell "two\nlines" holds a bare LF, so a CRLF found here can only be a row ending.
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  auto back = telvaro::sheet::ParseCsv(text);
  ASSERT_TRUE(back.ok());
  Rows want = rows;
  EXPECT_EQ(*back, want);
}

// ---- a ZIP writer of its own, so the reader meets layouts our writer never makes ----

void put16(std::string& o, uint32_t v) {
  // Low byte first, as ZIP stores its numbers; bits above the 16th are dropped.
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& o, uint32_t v) {
  // Low half first, so the signature 0x04034b50 comes out as the bytes 50 4B 03 04, which begin
  // with "PK".
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// Entries stored (method 0) or deflated with a zlib stream cut to raw deflate.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files, bool deflate) {
  // One pass fills both strings: `out` takes each local header with its data, `central` the
  // matching directory record, appended once all entries are placed.
  std::string out, central;
  for (const auto& [name, data] : files) {
    std::string packed = data;
    if (deflate) {
      uLongf n = compressBound(data.size());
      std::string z(n, '\0');
      // compress2 replaces n, until now the upper bound, with the real length; the cut below
      // depends on that.
      compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
      packed = z.substr(2, n - 6);  // zlib header and Adler-32 off
    }
    // The checksum and the second size describe the unpacked data, whichever method is used.
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    // Taken before the local header is written, because the directory record must point at the
    // start of that header.
    const uint32_t at = out.size();
    // The run of fields that local header and directory record share, in the same order: version,
    // flags, method, time, date, CRC, packed size, unpacked size, name length, extra length. Date
    // 0x21 is month 1, day 1, year 0 counted from 1980.
    auto common = [&](std::string& o) {
      put16(o, 20), put16(o, 0), put16(o, deflate ? 8 : 0), put16(o, 0), put16(o, 0x21);
      put32(o, crc), put32(o, packed.size()), put32(o, data.size()), put16(o, name.size()), put16(o, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += name + packed;
    put32(central, 0x02014b50);
    // A directory record has one more version field ahead of the shared run.
    put16(central, 20);
    common(central);
    // Comment length, disk number and both attribute fields stay zero; the last value is the
    // offset of the local header.
    put16(central, 0), put16(central, 0), put16(central, 0), put32(central, 0), put32(central, at);
    central += name;
  }
  // Must be read before the directory is appended, since the end record stores where the directory
  // starts.
  const uint32_t cd = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, files.size()), put16(out, files.size());
  put32(out, central.size()), put32(out, cd), put16(out, 0);
  return out;
}

// A workbook laid out as other writers do: the workbook in a folder named by
// the package relations, a sheet file not called sheet1, prefixed element
// names, shared strings with rich text and a phonetic run, an inline string,
// a boolean, a formula's text result, skipped cells and rows.
std::vector<std::pair<std::string, std::string>> foreignWorkbook() {
  // The relations list rIdA first while the workbook lists rIdB first, so the right sheet is found
  // only by following the id. Its target also needs ".." resolved against the workbook's folder.
  // Tests below address entry 4, the sheet file, by position, so keep the order of this list.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return {
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"r1\" Type=\"" + rel + "/officeDocument\" Target=\"/book/wb.xml\"/></Relationships>"},
      {"book/wb.xml",
       "<?xml version=\"1.0\"?><x:workbook xmlns:x=\"m\" xmlns:r=\"" + rel +
           "\"><x:sheets><x:sheet name=\"点表\" sheetId=\"7\" r:id=\"rIdB\"/>"
           "<x:sheet name=\"other\" sheetId=\"8\" r:id=\"rIdA\"/></x:sheets></x:workbook>"},
      {"book/_rels/wb.xml.rels",
       "<Relationships><Relationship Id=\"rIdA\" Type=\"" + rel + "/worksheet\" Target=\"sheets/other.xml\"/>"
       "<Relationship Id=\"rIdB\" Type=\"" + rel + "/worksheet\" Target=\"sheets/../sheets/first.xml\"/>"
       "<Relationship Id=\"rIdS\" Type=\"" + rel + "/sharedStrings\" Target=\"strings.xml\"/></Relationships>"},
      {"book/strings.xml",
       "<sst><si><t>地址</t></si><si><r><rPr><b/></rPr><t>名</t></r><r><t xml:space=\"preserve\">称 </t></r>"
       "<rPh sb=\"0\" eb=\"1\"><t>ミン</t></rPh></si><si><t>a &amp; b &lt;c&gt; &#x4E2D;&#25991;</t></si></sst>"},
      {"book/sheets/first.xml",
       "<x:worksheet xmlns:x=\"m\"><x:sheetData>"
       "<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c><x:c r=\"B1\" t=\"s\"><x:v>1</x:v></x:c></x:row>"
       "<x:row r=\"3\"><x:c r=\"A3\"><x:v>5000</x:v></x:c><x:c r=\"C3\" t=\"s\"><x:v>2</x:v></x:c>"
       "<x:c r=\"D3\" t=\"inlineStr\"><x:is><x:t>内联</x:t></x:is></x:c></x:row>"
       "<x:row><x:c t=\"b\"><x:v>1</x:v></x:c><x:c t=\"str\"><x:f>A3&amp;\"x\"</x:f><x:v>5000x</x:v></x:c>"
       "<x:c s=\"3\"/><x:c><x:v>0.1</x:v></x:c></x:row>"
       "<x:row r=\"6\"><x:c r=\"A6\" s=\"1\"/></x:row>"
       "</x:sheetData></x:worksheet>"},
      {"book/sheets/other.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>9</v></c></row></sheetData></worksheet>"},
  };
}

TEST(Xlsx, ReadsTheFirstSheetAsOtherWritersLayItOut) {
  // Row 2 is absent from the sheet and comes back empty, as does the skipped cell B3. The row
  // without a number follows row 3 and so becomes row 4, its cells counting from column A. Row 6
  // holds only a styled empty cell and leaves no trace. The second shared string joins its two
  // runs, keeps the trailing space and omits the phonetic text.
  const Rows want = {{"地址", "名称 "}, {}, {"5000", "", "a & b <c> 中文", "内联"}, {"TRUE", "5000x", "", "0.1"}};
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    auto rows = telvaro::sheet::ReadXlsx(zipOf(foreignWorkbook(), deflate));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(*rows, want);
  }
}

TEST(Xlsx, RefusesBrokenFilesWithTheReason) {
  auto files = foreignWorkbook();
  std::string good = zipOf(files, true);
  std::string flipped = zipOf(files, false);
  // Needs the stored variant, where cell A3's text can be found in the bytes. Turning 5000 into
  // 6000 keeps the length, so every size and offset still holds and only the checksum disagrees.
  flipped[flipped.find("5000")] = '6';  // the stored sheet no longer matches its CRC
  auto missingSheet = files;
  // Drops book/sheets/first.xml while the relations still point to it.
  missingSheet.erase(missingSheet.begin() + 4);
  auto badIndex = files;
  // The shared table has three strings, so the valid indexes are 0 to 2.
  badIndex[4].second = "<worksheet><sheetData><row><c t=\"s\"><v>9</v></c></row></sheetData></worksheet>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The end record sits at the very end of a ZIP, so a file cut in half loses it and fails like
  // plain text does. The four-byte case starts with a genuine ZIP signature and is refused for its
  // length.
  const std::vector<Case> cases = {
      {"text, not a ZIP", "地址,名称,数据类型\n1,电压,uint16\n", "不是有效的 XLSX 文件: 找不到 ZIP 目录"},
      {"too short for a ZIP", "PK\x03\x04", "不是有效的 XLSX 文件: 文件太短"},
      {"cut short", good.substr(0, good.size() / 2), "不是有效的 XLSX 文件: 找不到 ZIP 目录"},
      {"corrupted entry", flipped, "不是有效的 XLSX 文件: book/sheets/first.xml 校验失败"},
      {"sheet missing", zipOf(missingSheet, true), "不是有效的 XLSX 文件: 缺少 book/sheets/first.xml"},
      {"shared string out of range", zipOf(badIndex, true), "不是有效的 XLSX 文件: 共享字符串序号无效: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = telvaro::sheet::ReadXlsx(c.bytes);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), c.message);
  }
}

TEST(Xlsx, RefusesAnEntryThatUnpacksBeyondTheLimit) {
  // 65 MiB of zeros deflate to a few tens of KiB.
  const std::string big(65u << 20, '0');
  // The archive has no package relations and the entry is not XML, so the exact message below
  // shows that the size limit is what stopped the read.
  auto rows = telvaro::sheet::ReadXlsx(zipOf({{"xl/workbook.xml", big}}, true));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "不是有效的 XLSX 文件: 解压后超过 64 MiB");
}

TEST(Xlsx, WriteThenReadGivesTheSameRows) {
  // "\x01" and "ctl" are separate literals because a hex escape would otherwise take the "c" as
  // another digit.
  const Rows rows = {{"地址", "名称", "倍率", "备注"},
                     {"5000", "额定<功率> & \"x\"", "0.1", " lead"},
                     {"0x1A", "007", "1e-05", "two\nlines"},
                     {"", "", "", ""},
                     {"65535", "\x01" "ctl", "-2.5", "末"}};
  telvaro::sheet::XlsxOptions opts;
  // Contains characters that Excel forbids in sheet names and exceeds its limit of 31 characters;
  // writing must still give a readable workbook.
  opts.sheet_name = "a/b:c*d?[e]这是一个非常非常非常非常非常非常非常长的名字";
  // One flag per column. The first three columns also hold headers and values such as "0x1A",
  // "007" and "1e-05", which must come back as the same text, not as 26, 7 or 0.00001.
  opts.numeric = {true, true, true, false};
  const std::string bytes = telvaro::sheet::WriteXlsx(rows, opts);
  EXPECT_TRUE(telvaro::sheet::LooksLikeXlsx(bytes));
  EXPECT_EQ(bytes, telvaro::sheet::WriteXlsx(rows, opts)) << "the same rows give the same bytes";
  auto back = telvaro::sheet::ReadXlsx(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  Rows want = rows;
  want[3].clear();           // a blank row reads as no cells
  want[4][1] = "ctl";        // XML has no place for control characters
  EXPECT_EQ(*back, want);
}

TEST(Base64, RoundTripsEveryByteAndRefusesForeignSymbols) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0 to 4 cover every remainder modulo 3, hence every padding; 255 divides evenly and 256
  // leaves one byte over.
  for (std::size_t n : {0, 1, 2, 3, 4, 255, 256}) {
    const std::string s = all.substr(0, n);
    auto back = telvaro::util::Base64Decode(telvaro::util::Base64Encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  // The bytes E4 B8 AD split into the six-bit values 57, 11, 34 and 45, which are "5", "L", "i"
  // and "t".
  EXPECT_EQ(telvaro::util::Base64Encode("中"), "5Lit");
  // A line break between symbols is skipped.
  EXPECT_EQ(telvaro::util::Base64Decode("5L\nit"), "中");
  // Missing padding is accepted: three symbols carry 18 bits, giving two bytes, and the two bits
  // left over are dropped even though they are not zero here.
  EXPECT_EQ(telvaro::util::Base64Decode("5Li"), "\xE4\xB8");
  EXPECT_FALSE(telvaro::util::Base64Decode("5L*t").has_value());
  // A single symbol carries six bits, too few for a byte.
  EXPECT_FALSE(telvaro::util::Base64Decode("5").has_value());
  // Symbols may not follow padding.
  EXPECT_FALSE(telvaro::util::Base64Decode("5L==it").has_value());
}

}  // namespace

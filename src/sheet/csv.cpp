/*
 * Turns CSV text into rows of cells and back. Reading first settles the encoding, then picks a
 * separator from the first line, and then walks the bytes once with a small state machine that
 * knows whether it is inside quotes. Working on bytes is sound because the text is UTF-8 by then,
 * where no byte of a multi-byte character equals a quote, separator or line end. Writing needs no
 * state beyond the output string.
 */
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sheet/sheet.h"

namespace telvaro::sheet {

namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The shortest-form test needs the decoded value: C0 80 has valid bit patterns but decodes to
    // 0, which is below 0x80 and so refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// GB18030 text as UTF-8; nothing when it is not GB18030 either.
std::optional<std::string> FromGb18030(std::string_view s) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Twice the input is enough room, so one iconv call can do the whole text: two-byte characters
  // grow to three bytes in the usual case, four-byte ones do not grow.
  std::string out(s.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(s.data());
  std::size_t inLeft = s.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  const std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  // A sequence cut off at the end of the input also counts as failure here.
  if (r == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

// The separator of the file: ',' unless the first line has none of it but
// tabs or semicolons (outside quotes).
char Separator(std::string_view text) {
  std::size_t comma = 0, tab = 0, semi = 0;
  bool quoted = false;
  for (char ch : text) {
    // A doubled quote inside a quoted field flips the flag twice and so leaves it as it was.
    if (ch == '"') quoted = !quoted;
    if (quoted) continue;
    if (ch == '\n' || ch == '\r') break;
    comma += ch == ',';
    tab += ch == '\t';
    semi += ch == ';';
  }
  if (comma > 0) return ',';
  // Tabs win a tie with semicolons; a line with no candidate at all falls back to the comma.
  if (tab >= semi && tab > 0) return '\t';
  return semi > 0 ? ';' : ',';
}

bool Blank(const Row& r) {
  for (const auto& c : r)
    if (!c.empty()) return false;
  return true;
}

}  // namespace

Result<std::vector<Row>> ParseCsv(std::string_view text) {
  std::string converted;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  else if (!ValidUtf8(text)) {
    auto utf8 = FromGb18030(text);
    if (!utf8) return Error("文件编码无法识别(请保存为 UTF-8 或 GB18030)", ErrCode::kInvalid);
    converted = std::move(*utf8);
    // text now views converted, which therefore has to live until parsing ends.
    text = converted;
  }
  const char sep = Separator(text);
  std::vector<Row> rows;
  Row row;
  std::string field;
  std::size_t line = 1, fieldLine = 1;
  bool quoted = false, wasQuoted = false;
  auto endField = [&] {
    row.push_back(std::move(field));
    field.clear();
    wasQuoted = false;
  };
  // False means the row limit was passed. A blank line becomes a row without cells rather than
  // vanishing, so later rows keep their positions.
  auto endRow = [&]() -> bool {
    endField();
    if (row.size() == 1 && row[0].empty()) row.clear();
    rows.push_back(std::move(row));
    row.clear();
    return rows.size() <= kMaxRows;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        // Keeps the line number right for error messages: CRLF counts once, at its LF, and a lone
        // CR counts by itself.
        if (ch == '\n' || (ch == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) ++line;
        field += ch;
      }
      continue;
    }
    // A quote opens a quoted field only at the field's start; in ab"c it is ordinary text.
    if (ch == '"' && field.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
      fieldLine = line;
      continue;
    }
    if (ch == sep) {
      endField();
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (!endRow()) return Error("行数超过 " + std::to_string(kMaxRows), ErrCode::kInvalid);
      ++line;
    } else {
      field += ch;
    }
  }
  if (quoted) return Error("第 " + std::to_string(fieldLine) + " 行: 引号未闭合", ErrCode::kInvalid);
  // Picks up a last row that has no line end; text that does end with one gets no extra row.
  if (!field.empty() || !row.empty() || wasQuoted) {
    if (!endRow()) return Error("行数超过 " + std::to_string(kMaxRows), ErrCode::kInvalid);
  }
  while (!rows.empty() && Blank(rows.back())) rows.pop_back();
  return rows;
}

std::string WriteCsv(const std::vector<Row>& rows) {
  std::string out = "\xEF\xBB\xBF";
  for (const Row& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& f = r[i];
      // The output separator is always a comma. Outer spaces are quoted as well, since some
      // readers trim them; a"b is written as "a""b".
      const bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f.front() == ' ' || f.back() == ' '));
      if (!quote) {
        out += f;
        continue;
      }
      out += '"';
      for (char ch : f) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace telvaro::sheet

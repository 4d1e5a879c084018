/*
 * Turns JSON values into text and text into values, and makes key-sorted copies. Both encoders run
 * one recursive walk that appends to a single string and hands strings and numbers to the two
 * public append functions; a false return travels up through each level and ends the walk. Parsing
 * scans the raw text for shape first and gives it to nlohmann's parser only if that passes. The
 * depth check keeps its own stack, so it can run ahead of the recursive sorted copy and can
 * explain a failed encoding.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace telvaro::util {
namespace {

// `depth` counts the containers around `j`, so kMaxNesting nested containers pass and the next is
// refused, the same limit DeeperThan(j, kMaxNesting) applies. On false, `out` keeps the partial
// text.
bool EncodeValue(std::string& out, const Json& j, bool html, bool lenient, int depth = 0) {
  if ((j.is_array() || j.is_object()) && depth >= kMaxNesting) {
    if (!lenient) return false;
    out += "null";
    return true;
  }
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return true;
    case Json::value_t::number_float:
      if (!AppendNumber(out, j.get<double>())) {
        if (!lenient) return false;
        out += "null";
      }
      return true;
    case Json::value_t::string:
      AppendString(out, j.get_ref<const std::string&>(), html);
      return true;
    // Binary values become null in strict mode too, without an error.
    case Json::value_t::binary:
      out += "null";
      return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        if (!EncodeValue(out, e, html, lenient, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k, html);
        out += ':';
        if (!EncodeValue(out, v, html, lenient, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

// False when the text holds a NUL byte or nests arrays/objects deeper than
// `max_depth` (brackets inside strings do not count).
bool ShapeOK(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char ch : text) {
    if (ch == '\0') return false;
    if (in_string) {
      // An escaped character is skipped whatever it is, so in "a\"[" the quote does not end the
      // string and the bracket is not counted.
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    switch (ch) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      // Pairing is not checked here: "[}" passes this scan and is left for the parser to reject.
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

// Length of a valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, which needs
  // one byte, not two; ED A0 80 decodes to 0xD800, a surrogate.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

bool AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, which would give "0e+0". Within these bounds the
  // longest fixed text is a sign, "0.", five zeros and 17 digits, well inside `buf`.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (exp_form) {
    // to_chars writes "1e-07"; drop the exponent's leading zero: "1e-7".
    auto e = s.find('e');
    // Copies up to and including the exponent's sign: "1e-", leaving "07". The loop stops at one
    // digit, so the exponent cannot become empty.
    out.append(s.substr(0, e + 2));
    auto digits = s.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(s);
  }
  return true;
}

void AppendString(std::string& out, std::string_view s, bool html) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8Len(s, i);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next one: E4 BD 'A' gives two
      // replacements and then A.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. A length of 3 guarantees that both following
    // bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Result<std::string> Encode(const Json& j, bool html_escape) {
  std::string out;
  if (!EncodeValue(out, j, html_escape, false)) {
    // False does not say which rule failed, so the depth is measured again; a value that is both
    // too deep and non-finite is reported as too deep.
    if (DeeperThan(j, kMaxNesting)) return Error("json: 嵌套层数过多", ErrCode::kInvalid);
    return Error("json: 不支持的数值 (NaN 或 Inf)", ErrCode::kInvalid);
  }
  return out;
}

std::string EncodeLenient(const Json& j, bool html_escape) {
  std::string out;
  // The result can be ignored: in lenient mode each failing case writes null and returns true.
  EncodeValue(out, j, html_escape, true);
  return out;
}

Result<Json> Parse(std::string_view text, int max_depth) {
  if (!ShapeOK(text, max_depth)) {
    // The NUL message wins when the text is also nested too deep.
    return Error(text.find('\0') != std::string_view::npos ? "json: 含有 NUL 字节" : "json: 嵌套层数过多",
                 ErrCode::kInvalid);
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(e.what(), ErrCode::kInvalid);
  }
}

bool DeeperThan(const Json& j, int limit) {
  // Each entry pairs a value with the number of containers around it. The pointers refer into `j`,
  // so nothing is copied.
  std::vector<std::pair<const Json*, int>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    // With limit 1, [[1]] fails at the inner array (1 + 1 > 1), while a scalar passes even limit
    // 0.
    if (d + 1 > limit) return true;
    for (const auto& e : *v) todo.emplace_back(&e, d + 1);
  }
  return false;
}

namespace {

Json SortedCopy(const Json& j) {
  if (j.is_array()) {
    Json a = Json::array();
    for (const auto& v : j) a.push_back(SortedCopy(v));
    return a;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  keys.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json o = Json::object();
  // ordered_json lists keys as inserted, so inserting them in sorted order is what orders the
  // copy: {"b":1,"a":2} becomes {"a":2,"b":1}. Arrays keep their element order.
  for (const auto& k : keys) o[k] = SortedCopy(j.at(k));
  return o;
}

}  // namespace

Result<Json> SortedKeys(const Json& j) {
  // Must come before SortedCopy, which recurses without a depth check of its own.
  if (DeeperThan(j, kMaxNesting)) return Error("json: 嵌套层数过多", ErrCode::kInvalid);
  return SortedCopy(j);
}

}  // namespace telvaro::util

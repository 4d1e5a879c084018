// Readers of JSON request bodies, shared by every endpoint group. They follow
// the console's decoding rules: the body must be one JSON object ("null"
// reads as an object without keys); a missing or null key leaves the field
// at its zero value; a key holding a value of the wrong JSON type fails the
// whole request ("参数错误"); unknown keys are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/router.h"
#include "util/json.h"

namespace telvaro::api::body {

// The request body as a JSON object; nullopt when it is empty, malformed or
// not an object ("null" gives an empty object).
inline std::optional<util::Json> Object(const http::Context& c) {
  auto j = util::Parse(c.Body());
  if (!j.ok()) return std::nullopt;
  if (j->is_null()) return util::Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

namespace detail {

// Reads `key` of `o` into `out` when present and not null; false when the
// value fails `is` (the field is left unchanged then).
template <typename T, typename Is>
bool Read(const util::Json& o, const char* key, T& out, Is is) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!((*it).*is)()) return false;
  out = it->template get<T>();
  return true;
}

}  // namespace detail

inline bool Text(const util::Json& o, const char* key, std::string& out) {
  return detail::Read(o, key, out, &util::Json::is_string);
}

inline bool Number(const util::Json& o, const char* key, double& out) {
  return detail::Read(o, key, out, &util::Json::is_number);
}

inline bool Bool(const util::Json& o, const char* key, bool& out) {
  return detail::Read(o, key, out, &util::Json::is_boolean);
}

// A list of texts; false for any other non-array value or a non-text element.
inline bool TextList(const util::Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// An integer member: a JSON number written without fraction or exponent that
// fits T (so 1.5, 1e3, -1 for an unsigned T and 256 for uint8_t all fail).
template <typename T>
  requires std::is_integral_v<T>
bool Integer(const util::Json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  const int64_t v = it->template get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  } else {
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return false;
  }
  out = static_cast<T>(v);
  return true;
}

// ---- length limits of texts ----

// Limits in characters (UTF-8 code points): a name, a description, and any
// other text member (ids, words, zone names, patterns).
inline constexpr std::size_t kNameChars = 128;
inline constexpr std::size_t kDescriptionChars = 1024;
inline constexpr std::size_t kTextChars = 256;
// A point table's YAML text, in bytes, and the steps of one script.
inline constexpr std::size_t kYamlBytes = 256 * 1024;
inline constexpr std::size_t kScriptSteps = 10000;

// Number of characters of UTF-8 text (continuation bytes not counted).
inline std::size_t Chars(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

// The refusal of the first text member of `o` that is too long, or "" when
// all fit: "name" up to kNameChars ("名称不能超过 128 个字符"), "description"
// up to kDescriptionChars ("描述不能超过 1024 个字符"), any other member up to
// kTextChars ("<key> 不能超过 256 个字符"). Members named in `skip` are left to
// the caller; arrays of objects (slots, items, steps) are checked member by
// member, a step's "payload" excepted (its size is the body's limit).
inline std::string OverlongText(const util::Json& o, std::initializer_list<std::string_view> skip = {}) {
  if (!o.is_object()) return "";
  for (const auto& [key, v] : o.items()) {
    bool skipped = key == "payload";
    for (auto k : skip) skipped = skipped || key == k;
    if (skipped) continue;
    if (v.is_array()) {
      for (const auto& e : v) {
        if (auto m = OverlongText(e, skip); !m.empty()) return m;
      }
      continue;
    }
    if (!v.is_string()) continue;
    const std::size_t n = Chars(v.get_ref<const std::string&>());
    if (key == "name") {
      if (n > kNameChars) return "名称不能超过 " + std::to_string(kNameChars) + " 个字符";
    } else if (key == "description") {
      if (n > kDescriptionChars) return "描述不能超过 " + std::to_string(kDescriptionChars) + " 个字符";
    } else if (n > kTextChars) {
      return key + " 不能超过 " + std::to_string(kTextChars) + " 个字符";
    }
  }
  return "";
}

// The same for a request's body ("" for a body that cannot be read: the
// handler's own reader refuses it).
inline std::string OverlongText(const http::Context& c, std::initializer_list<std::string_view> skip = {}) {
  auto o = Object(c);
  return o ? OverlongText(*o, skip) : std::string();
}

}  // namespace telvaro::api::body

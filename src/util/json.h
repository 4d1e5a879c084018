// JSON for the whole program: nlohmann's ordered_json as the value type (keys
// keep insertion order), and one encoder that every answer, frame, bundle and
// stored JSON text goes through, so that numbers and escaping look the same
// everywhere:
//  - a number is written in the shortest form that reads back to the same
//    double; integral values without a fraction (8, not 8.0); exponent form
//    only below 1e-6 or from 1e21 on ("1e-7", "1e+21");
//  - a non-finite number cannot be encoded: Encode fails; so does a value
//    nested deeper than kMaxNesting;
//  - with html_escape, '<', '>' and '&' inside strings become \u003c, \u003e,
//    \u0026 (HTTP answers); U+2028/U+2029 are always escaped; invalid UTF-8
//    is replaced by U+FFFD.
// Objects built from std::map keep ascending key order; use Json::object()
// and insert in the specified order for records.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace telvaro::util {

using Json = nlohmann::ordered_json;

Result<std::string> Encode(const Json& j, bool html_escape = false);
// Encode for values known to hold only finite numbers; a non-finite number
// (or a part nested deeper than kMaxNesting) is written as null instead of
// failing.
std::string EncodeLenient(const Json& j, bool html_escape = false);

// The deepest nesting of arrays and objects that Parse accepts: far above
// what any record holds, far below what the recursive helpers (copies,
// Encode, SortedKeys) could not handle.
inline constexpr int kMaxDepth = 64;
// The nesting the recursive helpers still walk; a value built deeper in code
// is refused by them instead of exhausting the stack.
inline constexpr int kMaxNesting = 512;

// Parse JSON text, all of it: a NUL byte anywhere or anything but white space
// after the value is an error, and so is a value nested deeper than
// `max_depth` arrays/objects. The error text is the parser's message.
Result<Json> Parse(std::string_view text, int max_depth = kMaxDepth);

// True when `j` nests arrays/objects deeper than `limit` (found without
// recursion).
bool DeeperThan(const Json& j, int limit);

// A copy of `j` whose objects (at every depth) list their keys in ascending
// byte order, so that stored JSON text does not depend on the sender's order.
// Fails for a value nested deeper than kMaxNesting.
Result<Json> SortedKeys(const Json& j);

// Append the JSON form of a double / a string to `out` (the encoder's rules).
bool AppendNumber(std::string& out, double v);  // false for non-finite
void AppendString(std::string& out, std::string_view s, bool html_escape = false);

}  // namespace telvaro::util

// The process logger as the fuzz targets see it: the same calls, writing
// nothing. Debian's clang 14 (the one with libFuzzer) lacks the
// std::source_location the real logger takes, so run.sh puts this directory
// first on the include path for targets whose code logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace telvaro::logger {

struct Field {
  const char* key;
  std::variant<std::string, int64_t, bool, double, std::chrono::nanoseconds> value;
};

inline Field Str(const char* key, std::string_view v) { return {key, std::string(v)}; }
inline Field Int(const char* key, int64_t v) { return {key, v}; }
inline Field Bool(const char* key, bool v) { return {key, v}; }
inline Field Float(const char* key, double v) { return {key, v}; }
inline Field Dur(const char* key, std::chrono::nanoseconds v) { return {key, v}; }
inline Field Err(const Error& e) { return {"error", e.message()}; }
inline Field Err(std::string_view text) { return {"error", std::string(text)}; }

class Logger {
 public:
  void Debug(std::string_view, std::initializer_list<Field> = {}) {}
  void Info(std::string_view, std::initializer_list<Field> = {}) {}
  void Warn(std::string_view, std::initializer_list<Field> = {}) {}
  void Error(std::string_view, std::initializer_list<Field> = {}) {}
};

inline Logger& L() {
  static Logger l;
  return l;
}

}  // namespace telvaro::logger

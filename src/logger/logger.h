// The process-wide structured logger `L()`.
//
// Every record is one JSON object per line in the log file:
//   {"level":"INFO","ts":"2024-05-01 09:05:03.042","caller":"engine/engine.cpp:88","msg":"...",<fields>}
// and, when Options::Debug is set, a text copy on standard output.
//
// Usage:
//   using namespace telvaro::logger;
//   L().Info("设备已启动", {Str("uuid", id), Int("count", n)});
//   L().Warn("保存计数器失败", {Err(status.error())});
//
// Thread-safety: every method may be called from any thread at any time; each
// record is written whole. Before Init the logger discards everything, so
// library code and tests can log without setting it up.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace telvaro::logger {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kFatal };

// One typed field of a record. Keys are string literals (static storage).
struct Field {
  using Value = std::variant<std::string, int64_t, bool, double, std::chrono::nanoseconds>;
  const char* key;
  Value value;
};

inline Field Str(const char* key, std::string_view v) { return {key, std::string(v)}; }
inline Field Int(const char* key, int64_t v) { return {key, v}; }
inline Field Bool(const char* key, bool v) { return {key, v}; }
inline Field Float(const char* key, double v) { return {key, v}; }
// Written as seconds (a floating number).
inline Field Dur(const char* key, std::chrono::nanoseconds v) { return {key, v}; }
// The error's text under the key "error".
inline Field Err(const Error& e) { return {"error", e.message()}; }
inline Field Err(std::string_view text) { return {"error", std::string(text)}; }

// Settings of Init, filled from the configuration's log.* keys and server.debug.
struct Options {
  std::string Level;        // "debug", "info", "warn", "error"; anything else is info
  std::string File;         // log file path
  int64_t MaxSizeMB = 100;  // rotate when a write would pass this size
  int64_t MaxBackups = 7;   // rotated files kept
  int64_t MaxAgeDays = 30;  // rotated files older than this are deleted
  bool Debug = false;       // also write records to standard output
};

class Logger {
 public:
  using Loc = std::source_location;

  void Debug(std::string_view msg, std::initializer_list<Field> f = {}, Loc loc = Loc::current()) {
    Log(Level::kDebug, msg, f, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> f = {}, Loc loc = Loc::current()) {
    Log(Level::kInfo, msg, f, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> f = {}, Loc loc = Loc::current()) {
    Log(Level::kWarn, msg, f, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> f = {}, Loc loc = Loc::current()) {
    Log(Level::kError, msg, f, loc);
  }
  // Writes the record, flushes, and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> f = {}, Loc loc = Loc::current());

  // True when a record of this level would be written (guard costly fields).
  bool Enabled(Level lv) const;

  void Log(Level lv, std::string_view msg, std::initializer_list<Field> fields, const Loc& loc);
};

// The process-wide logger.
Logger& L();

// Maps a log.level text exactly ("debug", "info", "warn", "error"); anything
// else is info.
Level ParseLevel(std::string_view text);

// Sets up L(): creates the log file's directory (0755) and the rotating file
// output, plus the console copy when opts.Debug. Fails only when the
// directory cannot be created. May be called again (tests) to replace the
// outputs.
Status Init(const Options& opts);

// Flushes the outputs; errors are ignored.
void Sync();

// Changes the level of every later record (after Init; the next Init sets it
// again from its options). The level in force.
void SetLevel(Level lv);
Level CurrentLevel();
// "debug", "info", "warn", "error", "fatal".
std::string_view LevelText(Level lv);

// The newest records written (at most kRecentRecords, and at most
// kRecentBytes of text), each with a number that grows by one per record,
// for the console's log page.
inline constexpr std::size_t kRecentRecords = 5000;
inline constexpr std::size_t kRecentBytes = 4u << 20;
struct RecentRecord {
  uint64_t Seq = 0;
  Level Lv = Level::kInfo;
  std::string Line;  // the file's JSON line, without the newline
};
// Records of at least level `min` whose line contains `text` (all when
// empty), newest first, numbered below `before` (0: no bound), at most
// `limit`.
std::vector<RecentRecord> Recent(Level min, std::string_view text, uint64_t before, std::size_t limit);

// Caller text of a source location: last directory and file name, ":" line
// ("engine/engine.cpp:88").
std::string ShortCaller(const std::source_location& loc);

}  // namespace telvaro::logger

/*
 * Formats each record as one JSON line and hands it to a ring in memory, a rotating file and, when
 * asked, standard output. Log checks the atomic level first, then takes a shared reference to the
 * current outputs and writes without holding the slot's lock. Init builds a new set of outputs,
 * swaps it in under that lock and sets the level afterwards, so it can run while other threads
 * log. The ring belongs to no set of outputs, so its records outlive a later Init.
 */
#include "logger/logger.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <deque>
#include <mutex>

#include <unistd.h>

#include "logger/rotating_writer.h"
#include "util/json.h"
#include "util/timeutil.h"

namespace telvaro::logger {
namespace {

const char* LevelName(Level lv) {
  switch (lv) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "INFO";
}

// Outputs of the logger. Replaced whole by Init; records hold a shared_ptr so
// a concurrent Init never pulls a sink out from under a writer.
struct Sinks {
  // Init copies this to g_level, which is what Enabled reads; SetLevel leaves this field alone.
  Level level = Level::kInfo;
  std::unique_ptr<RotatingWriter> file;  // serialises its own writes
  std::atomic<bool> fileFailing{false};  // a write error was reported and not yet cleared
  bool console = false;
  std::mutex console_mu;  // serialises writes to standard output
};

std::atomic<int> g_level{static_cast<int>(Level::kFatal) + 1};  // nothing before Init

// The newest records, for Recent. Never destroyed, like the sinks.
struct RecentRing {
  std::mutex mu;  // guards the fields below
  std::deque<RecentRecord> records;
  // Sum of the Line sizes in records; every push and pop must adjust it.
  std::size_t bytes = 0;
  // Raised before use, so the first record is 1 and 0 stays free to mean "no bound" in Recent.
  uint64_t seq = 0;
};
RecentRing& Ring() {
  static RecentRing* ring = new RecentRing;
  return *ring;
}

void Remember(Level lv, std::string_view line) {
  RecentRing& r = Ring();
  std::lock_guard<std::mutex> lk(r.mu);
  r.records.push_back(RecentRecord{++r.seq, lv, std::string(line)});
  r.bytes += line.size();
  // Drops the oldest until both limits hold: a 5001st record pushes out one, while a single line
  // above kRecentBytes empties the ring, itself included.
  while (!r.records.empty() && (r.records.size() > kRecentRecords || r.bytes > kRecentBytes)) {
    r.bytes -= r.records.front().Line.size();
    r.records.pop_front();
  }
}

// The current sinks. Never destroyed (leaked on purpose): records may still be
// written by other threads while the process runs its exit handlers.
struct SinksSlot {
  std::mutex mu;  // guards sinks
  std::shared_ptr<Sinks> sinks;
};
SinksSlot& Slot() {
  static SinksSlot* slot = new SinksSlot;
  return *slot;
}

std::shared_ptr<Sinks> CurrentSinks() {
  SinksSlot& slot = Slot();
  std::lock_guard<std::mutex> lk(slot.mu);
  return slot.sinks;
}

// Writes a file record; a failure is reported once on standard error until a
// write succeeds again, and the caller carries on.
void WriteFile(Sinks& sinks, std::string_view line) {
  Status st = sinks.file->Write(line);
  if (st) {
    sinks.fileFailing.store(false, std::memory_order_relaxed);
    return;
  }
  // exchange returns the old value, so of several threads failing together just one sees false and
  // reports.
  if (!sinks.fileFailing.exchange(true)) {
    std::string text = "写日志失败: " + st.error().message() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
}

// Puts a comma before every field, the first too: Log appends the result after "msg", and its
// console copy turns that first comma into a brace.
void AppendFields(std::string& out, std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    out += ',';
    util::AppendString(out, f.key);
    out += ':';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            util::AppendString(out, v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            // JSON has no NaN or infinity, so a number AppendNumber refuses is written as a
            // string.
            if (!util::AppendNumber(out, v)) util::AppendString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
          } else {
            util::AppendNumber(out, std::chrono::duration<double>(v).count());
          }
        },
        f.value);
  }
}

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  // "fatal" ends here too, so LevelText's text for kFatal does not parse back to it.
  return Level::kInfo;
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  auto last = path.rfind('/');
  // A slash at index 0 has nothing before it, and last - 1 would wrap. For
  // "/src/engine/engine.cpp", last is 11 and prev is 4, leaving "engine/engine.cpp".
  if (last != std::string_view::npos && last > 0) {
    auto prev = path.rfind('/', last - 1);
    path = path.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

bool Logger::Enabled(Level lv) const { return static_cast<int>(lv) >= g_level.load(std::memory_order_relaxed); }

void Logger::Log(Level lv, std::string_view msg, std::initializer_list<Field> fields, const Loc& loc) {
  if (!Enabled(lv)) return;
  auto sinks = CurrentSinks();
  const std::string ts = util::FormatLogTs(util::WallNow());
  const std::string caller = ShortCaller(loc);

  std::string line = "{\"level\":\"";
  line += LevelName(lv);
  line += "\",\"ts\":\"" + ts + "\",\"caller\":";
  util::AppendString(line, caller);
  line += ",\"msg\":";
  util::AppendString(line, msg);
  AppendFields(line, fields);
  line += "}\n";
  // The log page reads the newest records even when no file is open.
  Remember(lv, std::string_view(line).substr(0, line.size() - 1));
  // SetLevel before the first Init can let records through while there are no outputs; they reach
  // the ring alone.
  if (!sinks) return;
  WriteFile(*sinks, line);
  if (sinks->console) {
    // Indexed by the Level value, so the order and length must follow the enum.
    static const char* kColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[33m", "\x1b[31m", "\x1b[31m"};
    std::string text = ts + "\t" + kColor[static_cast<int>(lv)] + LevelName(lv) + "\x1b[0m\t" + caller + "\t";
    text.append(msg);
    if (fields.size() > 0) {
      std::string obj;
      AppendFields(obj, fields);
      // With at least one field, obj starts with a comma: ,"count":3 becomes {"count":3 and the
      // closing brace is added below.
      obj[0] = '{';
      text += "\t" + obj + "}";
    }
    text += "\n";
    std::lock_guard<std::mutex> lk(sinks->console_mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

// The process ends even when the level filter drops the record, as it does before Init.
void Logger::Fatal(std::string_view msg, std::initializer_list<Field> f, Loc loc) {
  Log(Level::kFatal, msg, f, loc);
  Sync();
  std::exit(1);
}

Logger& L() {
  static Logger logger;
  return logger;
}

// Both failing returns come before the swap, so the earlier outputs and level stay in force. The
// log file itself is opened by the first Write, so a file that cannot be opened shows up in
// WriteFile, not here.
Status Init(const Options& opts) {
  namespace fs = std::filesystem;
  if (opts.File.empty()) return Error("日志文件路径为空", ErrCode::kInvalid);
  const fs::path file(opts.File);
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error("mkdir " + file.parent_path().string() + ": " + ec.message(), ErrCode::kIO);
  }
  constexpr int64_t kMiB = 1024 * 1024;
  RotatingWriter::Options wo;
  wo.file = opts.File;
  // A non-positive size means the default; a huge one is capped, not overflowed.
  wo.max_size_bytes = opts.MaxSizeMB <= 0 ? 0
                      : opts.MaxSizeMB > INT64_MAX / kMiB ? INT64_MAX
                                                          : opts.MaxSizeMB * kMiB;
  wo.max_backups = opts.MaxBackups;
  wo.max_age_days = opts.MaxAgeDays;

  auto sinks = std::make_shared<Sinks>();
  sinks->level = ParseLevel(opts.Level);
  sinks->file = std::make_unique<RotatingWriter>(std::move(wo));
  sinks->console = opts.Debug;
  // Keeps the replaced outputs alive past the lock, so waiting for their clean-up does not block
  // threads that call CurrentSinks.
  std::shared_ptr<Sinks> old;
  {
    SinksSlot& slot = Slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    old = std::move(slot.sinks);
    slot.sinks = sinks;
  }
  // Set after the swap, so the first Init lets no record through while the slot is still empty.
  g_level.store(static_cast<int>(sinks->level));
  // Pending compression of the replaced outputs finishes before Init returns.
  if (old) old->file->Sync();
  old.reset();

  static std::once_flag atExit;
  // Registered once however often Init runs; the handler looks up the outputs in force at exit.
  std::call_once(atExit, [] { std::atexit([] { Sync(); }); });
  return {};
}

void SetLevel(Level lv) { g_level.store(static_cast<int>(lv)); }

Level CurrentLevel() {
  const int v = g_level.load();
  // Before Init g_level is one above kFatal, which is no Level, so kFatal is reported.
  return v > static_cast<int>(Level::kFatal) ? Level::kFatal : static_cast<Level>(v);
}

std::string_view LevelText(Level lv) {
  switch (lv) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

std::vector<RecentRecord> Recent(Level min, std::string_view text, uint64_t before, std::size_t limit) {
  std::vector<RecentRecord> out;
  RecentRing& r = Ring();
  std::lock_guard<std::mutex> lk(r.mu);
  // Sequence numbers fall along this walk. With records 1 to 10, no filters, `before` 8 and
  // `limit` 3, the result is 7, 6, 5; passing 5 as the next `before` continues with 4.
  for (auto it = r.records.rbegin(); it != r.records.rend() && out.size() < limit; ++it) {
    if (before != 0 && it->Seq >= before) continue;
    if (it->Lv < min) continue;
    if (!text.empty() && it->Line.find(text) == std::string::npos) continue;
    out.push_back(*it);
  }
  return out;
}

void Sync() {
  auto sinks = CurrentSinks();
  if (!sinks) return;
  // File records go straight to the descriptor, so this waits for pending compression and deletion
  // of rotated files rather than flushing a buffer.
  sinks->file->Sync();
  if (sinks->console) {
    std::lock_guard<std::mutex> lk(sinks->console_mu);
    std::fflush(stdout);
  }
}

}  // namespace telvaro::logger

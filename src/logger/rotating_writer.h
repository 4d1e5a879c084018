// A log file that rotates by size.
//
// Records are appended to `file` (created on first write, mode 0644). When a
// write would make the file larger than max_size_bytes, the file is renamed
// to "<base>-<local time>.<ext>" (app.log -> app-2024-05-01T10-20-30.123.log)
// and a new file is started. A background thread then compresses rotated
// files to "<name>.gz" and deletes rotated files beyond the newest
// max_backups or older than max_age_days (a limit <= 0 means no limit). The
// same clean-up runs once when the file is first opened, so leftovers from an
// earlier run are handled too.
//
// Nothing is lost on the way: a rotated file is removed only after its .gz
// is completely written; a record larger than the limit goes whole into a
// fresh file; two rotations in the same millisecond get distinct names.
//
// Thread-safety: Write and Sync may be called from any thread; each Write is
// one whole record. The destructor finishes pending compression and clean-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.h"
#include "util/timeutil.h"

namespace telvaro::logger {

class RotatingWriter {
 public:
  struct Options {
    std::string file;
    int64_t max_size_bytes = 100 * 1024 * 1024;  // <= 0: 100 MiB
    int64_t max_backups = 0;                     // <= 0: keep all
    int64_t max_age_days = 0;                    // <= 0: keep regardless of age
    // Wall clock for rotation names and age limits (tests inject their own).
    std::function<util::Time()> now;
  };

  explicit RotatingWriter(Options opts);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends data as one unit. Fails (kIO) when the file cannot be opened,
  // rotated or written; a later Write tries again.
  Status Write(std::string_view data);

  // Returns once pending compression and clean-up have finished. Every
  // successful Write is already in the file (no user-space buffering).
  void Sync();

  // Name a rotation at `t` gives `file`: base + "-" + local time + ext.
  static std::string BackupName(const std::string& file, util::Time t);

 private:
  Status openLocked(size_t incoming);
  Status rotateLocked();
  void closeLocked();
  void requestMillLocked();
  void millLoop();
  void millOnce();

  const Options opts_;

  // Guards the open file and its size.
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  util::Time lastRotation_ = util::kZeroTime;

  // Guards the background compression / clean-up state.
  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millRunning_ = false;
  bool stopping_ = false;
  std::thread mill_;  // started on the first request
};

}  // namespace telvaro::logger

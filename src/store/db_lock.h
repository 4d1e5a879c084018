// The claim of one process on a database file: a process that serves a
// database or imports into it holds an exclusive advisory lock (flock) on
// "<database path>.lock" for as long as it runs, and writes its process ID
// and command line into that file. A second process that wants the same
// database is refused with the holder named, so that an import started
// from the command line never replaces the configuration under a running
// server. The lock goes with the process: a killed process holds nothing.
//
// Thread-safety: none needed (one owner, acquired once).
#pragma once

#include <string>

#include "util/result.h"

namespace telvaro::store {

class DatabaseLock {
 public:
  // Takes the lock of the database at `dbPath` (the lock file is created
  // next to it). Errors: "数据库 <path> 正被另一个进程使用(<holder>)，请先停止该进程"
  // (kConflict, <holder> as "pid N: command line" when the file says), or
  // "无法锁定数据库 <path>: <reason>" (kIO).
  static Result<DatabaseLock> Acquire(const std::string& dbPath);

  DatabaseLock(DatabaseLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DatabaseLock& operator=(DatabaseLock&& o) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Releases the lock (closes the file; its content stays).
  ~DatabaseLock();

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace telvaro::store

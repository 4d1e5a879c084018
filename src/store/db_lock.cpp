/*
 * Claims a database for one process through an exclusive flock on a lock file beside it. Acquire
 * opens that file and tries the lock without waiting; a refused caller reads the holder's text
 * from it, and a successful one replaces the text with its own. The lock belongs to the open
 * descriptor, so the DatabaseLock must live as long as the claim.
 */
#include "store/db_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace telvaro::store {

namespace {

// This process's command line, arguments separated by spaces.
std::string ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

}  // namespace

Result<DatabaseLock> DatabaseLock::Acquire(const std::string& dbPath) {
  const std::string path = dbPath + ".lock";
  std::error_code ec;
  const auto dir = std::filesystem::path(dbPath).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // a failure shows at open
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which could
  // hold the lock after this process ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("无法锁定数据库 " + dbPath + ": " + std::strerror(errno), ErrCode::kIO);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close may change errno.
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Error("无法锁定数据库 " + dbPath + ": " + std::strerror(err), ErrCode::kIO);
    }
    // The holder wrote who it is; read at most a line's worth of it.
    char buf[512];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    for (char& c : holder)
      if (c == '\n') c = ' ';
    if (holder.empty()) holder = "进程未知";
    return Error("数据库 " + dbPath + " 正被另一个进程使用(" + holder + ")，请先停止该进程", ErrCode::kConflict);
  }
  std::ostringstream who;
  who << "pid " << ::getpid() << ": " << ownCommandLine() << "\n";
  const std::string text = who.str();
  // Done only once the lock is held. Emptying the file first keeps the tail of a longer earlier
  // text from staying behind.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    // The lock holds all the same; only the holder's name is missing.
  }
  return DatabaseLock(fd);
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  // A self-move would otherwise close the descriptor and drop the lock.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace telvaro::store

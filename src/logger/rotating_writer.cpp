#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "util/strings.h"

namespace telvaro::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int64_t kDefaultMaxBytes = 100 * 1024 * 1024;
constexpr size_t kStampLen = 23;  // "2024-05-01T10-20-30.123"

std::string stamp(util::Time t) {
  const util::LocalTime lt = util::ToLocal(t);
  return util::Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                       lt.second, static_cast<int>(lt.nanos / 1'000'000));
}

// Parses a stamp written by stamp(); false for anything else.
bool parseStamp(std::string_view s, util::Time& out) {
  if (s.size() != kStampLen) return false;
  static constexpr char kShape[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  out = util::FromLocal(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2),
                        static_cast<int64_t>(num(20, 3)) * 1'000'000);
  return true;
}

// Splits "dir/app.log" into "dir/app" and ".log" (the extension of the file
// name only, from its last dot).
void splitExt(const std::string& file, std::string& stem, std::string& ext) {
  const auto slash = file.rfind('/');
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    stem = file;
    ext.clear();
  } else {
    stem = file.substr(0, dot);
    ext = file.substr(dot);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error ioError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err), ErrCode::kIO);
}

// Writes src compressed to dst; removes src only once dst is complete.
Status gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ioError("open", src, errno);
  gzFile out = gzopen(dst.c_str(), "wb");
  if (!out) {
    ::close(in);
    return Error("gzip " + dst + ": cannot create", ErrCode::kIO);
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return Error("gzip " + src + ": failed", ErrCode::kIO);
  }
  if (::unlink(src.c_str()) != 0) return ioError("remove", src, errno);
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter(Options opts) : opts_([&] {
  if (opts.max_size_bytes <= 0) opts.max_size_bytes = kDefaultMaxBytes;
  if (!opts.now) opts.now = util::WallNow;
  return std::move(opts);
}()) {}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closeLocked();
  }
  {
    std::lock_guard<std::mutex> lk(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  if (mill_.joinable()) mill_.join();
}

std::string RotatingWriter::BackupName(const std::string& file, util::Time t) {
  std::string stem, ext;
  splitExt(file, stem, ext);
  return stem + "-" + stamp(t) + ext;
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) {
    if (Status st = openLocked(data.size()); !st) return st;
  } else if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > opts_.max_size_bytes) {
    if (Status st = rotateLocked(); !st) return st;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = ioError("write", opts_.file, errno);
      closeLocked();  // reopen on the next write (the file may have been removed)
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

// Opens the file for appending; an existing file that cannot take `incoming`
// more bytes is rotated first. The first open also runs the clean-up once.
Status RotatingWriter::openLocked(size_t incoming) {
  struct stat st;
  if (::stat(opts_.file.c_str(), &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(incoming) > opts_.max_size_bytes) {
    return rotateLocked();
  }
  fd_ = ::open(opts_.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return ioError("open", opts_.file, errno);
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  requestMillLocked();
  return {};
}

// Moves the current file aside under a fresh, unused name and starts a new
// one. When the move fails the old file keeps growing rather than losing
// records.
Status RotatingWriter::rotateLocked() {
  closeLocked();
  util::Time t = std::chrono::floor<milliseconds>(opts_.now());
  if (!util::IsZero(lastRotation_) && t <= lastRotation_) t = lastRotation_ + milliseconds(1);
  std::string name = BackupName(opts_.file, t);
  while (exists(name) || exists(name + ".gz")) {
    t += milliseconds(1);
    name = BackupName(opts_.file, t);
  }
  const bool moved = ::rename(opts_.file.c_str(), name.c_str()) == 0;
  if (moved) lastRotation_ = t;
  fd_ = ::open(opts_.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return ioError("open", opts_.file, errno);
  struct stat st;
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  requestMillLocked();
  return {};
}

void RotatingWriter::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void RotatingWriter::requestMillLocked() {
  {
    std::lock_guard<std::mutex> lk(millMu_);
    millPending_ = true;
    if (!mill_.joinable()) mill_ = std::thread([this] { millLoop(); });
  }
  millCv_.notify_all();
}

void RotatingWriter::Sync() {
  std::unique_lock<std::mutex> lk(millMu_);
  millCv_.wait(lk, [this] { return !millPending_ && !millRunning_; });
}

void RotatingWriter::millLoop() {
  std::unique_lock<std::mutex> lk(millMu_);
  for (;;) {
    millCv_.wait(lk, [this] { return millPending_ || stopping_; });
    if (millPending_) {
      millPending_ = false;
      millRunning_ = true;
      lk.unlock();
      millOnce();
      lk.lock();
      millRunning_ = false;
      millCv_.notify_all();
      continue;
    }
    return;  // stopping, nothing pending
  }
}

// Deletes rotated files beyond the limits and compresses the rest. Only
// names of the rotation pattern are touched; the live file never matches.
void RotatingWriter::millOnce() {
  std::string stem, ext;
  splitExt(opts_.file, stem, ext);
  const fs::path stemPath(stem);
  const fs::path dir = stemPath.has_parent_path() ? stemPath.parent_path() : fs::path(".");
  const std::string prefix = stemPath.filename().string() + "-";

  struct Backup {
    std::string path;  // the uncompressed name, with the directory
    bool plain = false;
    bool gz = false;
  };
  std::map<util::Time, Backup, std::greater<>> backups;  // newest first
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    bool gz = false;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
      gz = true;
      name.resize(name.size() - 3);
    }
    if (name.size() < prefix.size() + ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    util::Time t;
    if (!parseStamp(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()), t))
      continue;
    Backup& b = backups[t];
    b.path = (dir / name).string();
    (gz ? b.gz : b.plain) = true;
  }

  const util::Time cutoff = opts_.max_age_days > 0 ? opts_.now() - std::chrono::hours(24 * opts_.max_age_days)
                                                   : util::kZeroTime;
  int64_t index = 0;
  for (const auto& [t, b] : backups) {
    const std::string& plain = b.path;
    const bool tooMany = opts_.max_backups > 0 && index >= opts_.max_backups;
    const bool tooOld = opts_.max_age_days > 0 && t < cutoff;
    ++index;
    if (tooMany || tooOld) {
      if (b.plain) ::unlink(plain.c_str());
      if (b.gz) ::unlink((plain + ".gz").c_str());
      continue;
    }
    // A leftover .gz next to its plain file is an interrupted compression:
    // the plain file is complete, so compress it again.
    if (b.plain) (void)gzipFile(plain, plain + ".gz");
  }
}

}  // namespace telvaro::logger

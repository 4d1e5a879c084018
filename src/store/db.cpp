/*
 * Runs SQL on pooled SQLite connections, timing and logging it. A caller borrows a connection,
 * builds a Stmt on it, binds values from left to right, then steps or executes; the Stmt's
 * destructor records the duration, writes any log line still due and frees a cached statement for
 * its next use. A Lease hands its connection back when it ends, so a Stmt or Tx must end before
 * its Lease. The pool's mutex covers the idle list and the closed flag, not the statements.
 */
#include "store/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sqlite3.h>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "store/schema.h"
#include "store/seed.h"
#include "util/strings.h"
#include "util/timeutil.h"

namespace telvaro::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr auto kSlowStatement = std::chrono::milliseconds(200);
// A soft limit per connection: at 256 entries the idle ones are dropped, but if every entry is
// busy the cache still grows.
constexpr size_t kMaxCachedStatements = 256;
// Limits the connections kept for reuse, not those lent out; one returned when 16 are already idle
// is closed.
constexpr size_t kMaxIdleConnections = 16;

std::atomic<bool> gStatementLog{true};

// One line of the statement log on standard output, coloured on a terminal.
void WriteLogLine(std::chrono::nanoseconds dur, int64_t rows, const std::string& sql, const char* err) {
  if (!gStatementLog.load(std::memory_order_relaxed)) return;
  static std::mutex out_mu;
  static const bool colour = ::isatty(STDOUT_FILENO) == 1;
  const auto paint = [](const char* code, std::string_view text) {
    return colour ? std::string("\033[") + code + "m" + std::string(text) + "\033[0m" : std::string(text);
  };
  const double ms = std::chrono::duration<double, std::milli>(dur).count();
  std::string line = util::FormatLogTs(util::WallNow());
  if (err) {
    line += " " + paint("31;1", err);
  } else if (dur >= kSlowStatement) {
    line += " " + paint("35;1", "SLOW SQL >= 200ms");
  }
  line += " " + paint("33", util::Sprintf("[%.3fms]", ms)) + " " +
          paint("34;1", util::Sprintf("[rows:%lld]", static_cast<long long>(rows))) + " ";
  constexpr size_t kMaxSqlShown = 4096;  // multi-row inserts can be megabytes long
  // A statement of 10000 bytes prints its first 4096 and then " ...(10000 bytes)".
  if (sql.size() > kMaxSqlShown) {
    line.append(sql, 0, kMaxSqlShown);
    line += util::Sprintf(" ...(%zu bytes)", sql.size());
  } else {
    line += sql;
  }
  line += '\n';
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Falls back to the text with its placeholders when expansion throws, since ~Stmt calls this and
// an exception leaving a destructor ends the process.
std::string ExpandedSQL(SQLite::Statement& st) {
  try {
    return st.getExpandedSQL();
  } catch (...) {
    return st.getQuery();
  }
}

// Creates every missing directory of `dir` with mode 0755.
Status MakeDirs(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Error("mkdir " + cur.string() + ": " + std::strerror(errno), ErrCode::kIO);
  }
  std::error_code ec;
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // to be a directory.
  if (!std::filesystem::is_directory(p, ec)) return Error("mkdir " + dir + ": not a directory", ErrCode::kIO);
  return {};
}

}  // namespace

void SetStatementLog(bool on) { gStatementLog.store(on, std::memory_order_relaxed); }

Error NotFoundError() { return Error("record not found", ErrCode::kNotFound); }

// ---- Conn ----

Conn::Conn(const std::string& path, bool logAll, metrics::Histogram* timing)
    : db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs), logAll_(logAll), timing_(timing) {
  // Write-ahead log: readers never wait for a writer, and a commit appends to
  // the log instead of rewriting pages. The mode is stored in the file; the
  // sync level is per connection. NORMAL syncs at checkpoints, not at every
  // commit: a committed write survives a crash of the process, and only a
  // power loss or an operating-system crash can take back the last commits.
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec("PRAGMA synchronous=NORMAL");
}

// A new limit of -1 changes nothing and returns the current value.
int Conn::MaxVariables() { return sqlite3_limit(db_.getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

// ---- Stmt ----

Stmt::Stmt(Conn& conn, const std::string& sql, bool cache) : conn_(conn), start_(std::chrono::steady_clock::now()) {
  try {
    if (cache) {
      auto it = conn.cache_.find(sql);
      if (it == conn.cache_.end()) {
        if (conn.cache_.size() >= kMaxCachedStatements) {
          // Drop the idle entries; statements in use stay.
          for (auto i = conn.cache_.begin(); i != conn.cache_.end();) i = i->second.busy ? std::next(i) : conn.cache_.erase(i);
        }
        // The statement is prepared before the entry is inserted, so bad SQL leaves no entry
        // behind. Pointers to entries of an unordered_map survive rehashing, and busy entries are
        // not erased, so cached_ stays valid.
        it = conn.cache_.emplace(sql, Conn::Cached{std::make_unique<SQLite::Statement>(conn.db_, sql), false}).first;
      }
      if (!it->second.busy) {
        cached_ = &it->second;
        cached_->busy = true;
        st_ = cached_->stmt.get();
        return;
      }
    }
    // Reached without caching, or when the same text is already in use on this connection, as in a
    // nested lookup: sharing that statement would disturb the outer one's rows.
    own_ = std::make_unique<SQLite::Statement>(conn.db_, sql);
    st_ = own_.get();
  } catch (const SQLite::Exception& e) {
    // Logged here because the destructor does not run for an object whose constructor throws.
    WriteLogLine(std::chrono::steady_clock::now() - start_, 0, sql, e.what());
    logged_ = true;
    throw;
  }
}

// The duration runs from construction to destruction, so it includes preparing, binding and
// whatever the caller does between rows.
Stmt::~Stmt() {
  const auto dur = std::chrono::steady_clock::now() - start_;
  if (conn_.timing_) conn_.timing_->Observe(std::chrono::duration<double>(dur).count());
  // Must come before the bindings are cleared, since the logged text shows the bound values.
  if (!logged_) {
    if (not_found_)
      WriteLogLine(dur, rows_, ExpandedSQL(*st_), "record not found");
    else if (conn_.logAll_ || dur >= kSlowStatement)
      WriteLogLine(dur, rows_, ExpandedSQL(*st_), nullptr);
  }
  if (cached_) {
    // sqlite3_reset reports the last step's error again but resets anyway.
    try {
      // Until it is reset, a half-read SELECT keeps its read transaction open on the connection.
      st_->reset();
    } catch (...) {
    }
    // A placeholder left unbound by the next user would otherwise keep this run's value.
    try {
      st_->clearBindings();
    } catch (...) {
    }
    cached_->busy = false;
  }
}

void Stmt::Fail(const char* what) {
  if (!logged_) WriteLogLine(std::chrono::steady_clock::now() - start_, rows_, ExpandedSQL(*st_), what);
  logged_ = true;
}

Stmt& Stmt::Bind(const Value& v) {
  try {
    const int i = next_++;
    // The cases follow the order of Value's alternatives: 0 is NULL, 1 integer, 2 real and 3 text.
    switch (v.index()) {
      case 0: st_->bind(i); break;
      case 1: st_->bind(i, std::get<int64_t>(v)); break;
      case 2: st_->bind(i, std::get<double>(v)); break;
      default: st_->bind(i, std::get<std::string>(v)); break;
    }
  } catch (const SQLite::Exception& e) {
    Fail(e.what());
    throw;
  }
  return *this;
}

Stmt& Stmt::Bind(const std::string& v) {
  try {
    st_->bind(next_++, v);
  } catch (const SQLite::Exception& e) {
    Fail(e.what());
    throw;
  }
  return *this;
}

Stmt& Stmt::BindRef(const std::string& v) {
  try {
    st_->bindNoCopy(next_++, v);
  } catch (const SQLite::Exception& e) {
    Fail(e.what());
    throw;
  }
  return *this;
}

bool Stmt::Step() {
  try {
    const bool row = st_->executeStep();
    if (row) ++rows_;
    return row;
  } catch (const SQLite::Exception& e) {
    Fail(e.what());
    throw;
  }
}

int64_t Stmt::Exec() {
  try {
    while (st_->executeStep()) {
    }
    // SQLite keeps this count from the connection's latest INSERT, UPDATE or DELETE; other
    // statements, such as COMMIT, leave it unchanged.
    rows_ = sqlite3_changes64(conn_.db_.getHandle());
    return rows_;
  } catch (const SQLite::Exception& e) {
    Fail(e.what());
    throw;
  }
}

// ---- Tx ----

Tx::Tx(Conn& conn) : conn_(conn) { Stmt(conn, "BEGIN IMMEDIATE").Exec(); }

Tx::~Tx() {
  if (done_) return;
  try {
    // Also runs after a failed COMMIT. Errors are dropped, as SQLite may have rolled back by
    // itself already and a destructor must not throw.
    Stmt(conn_, "ROLLBACK").Exec();
  } catch (...) {
  }
}

void Tx::Commit() {
  Stmt(conn_, "COMMIT").Exec();
  done_ = true;
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, const DatabaseOptions& opts) {
  std::unique_ptr<Database> db(new Database(path, opts));
  try {
    db->idle_.push_back(std::make_unique<Conn>(path, opts.logAllStatements, opts.statementSeconds));
  } catch (const SQLite::Exception& e) {
    return Error(e.what(), ErrCode::kIO);
  }
  return db;
}

Database::~Database() = default;

Database::Lease::~Lease() {
  if (c_) db_->Return(std::move(c_));
}

Database::Lease Database::Borrow() {
  {
    std::lock_guard lk(mu_);
    if (closed_) throw SQLite::Exception("database closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  // No idle connection: open another one (the pool has no upper bound, so a
  // borrower never waits for another).
  return Lease(this, std::make_unique<Conn>(path_, opts_.logAllStatements, opts_.statementSeconds));
}

void Database::Return(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  if (!closed_ && idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
}

void Database::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  // The connections close here, outside the lock.
}

void Database::ReleaseMemory() {
  // Holding the lock keeps Borrow from lending a connection out while its memory is being
  // released.
  std::lock_guard lk(mu_);
  for (auto& c : idle_) sqlite3_db_release_memory(c->db().getHandle());
}

bool Database::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Result<std::unique_ptr<Database>> Open(const std::string& path, const DatabaseOptions& opts) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Status s = MakeDirs(dir); !s) return s.error();
  }
  auto db = Database::Open(path, opts);
  if (!db) return db.error();
  // Migration precedes seeding so that the seed rows meet the current schema. If either fails, db
  // goes out of scope and closes its connections.
  if (Status s = AutoMigrate(**db); !s) return s.error();
  if (Status s = Seed(**db); !s) return s.error();
  logger::L().Info("数据库初始化完成", {logger::Str("path", path)});
  return db;
}

}  // namespace telvaro::store

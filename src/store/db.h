// The database handle and the thin layer every store uses to run SQL on it.
//
// `Database` is a pool of SQLite connections to one file. A store operation
// borrows one connection (`Lease`) for its whole duration, so a transaction
// never interleaves with another thread's statements and readers on other
// threads go on with their own connections (SQLite's file lock, with a busy
// timeout of 5000 ms, orders writers). Connections use a write-ahead log
// with synchronous=NORMAL (readers do not wait for the writer; a commit
// survives a process crash, a power loss may take back the last ones);
// foreign keys are not enforced. Each connection keeps
// its prepared statements and reuses them.
//
// Every statement runs through `Stmt`, which times it and writes the
// statement log on standard output: every statement when the database was
// opened with `logAllStatements`; otherwise failed statements (a lookup that
// found no row included) and statements slower than 200 ms.
//
// Thread-safety: Database is safe for concurrent use; a Lease, its Conn and
// the Stmts on it belong to the borrowing thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "util/result.h"

namespace telvaro::metrics { class Histogram; }

namespace telvaro::store {

// A bound value: NULL, integer, real or text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// The data-access layer's not-found error: "record not found".
Error NotFoundError();

// One connection with its cache of prepared statements.
class Conn {
 public:
  // `logAll`: write every statement to the statement log, not only failed
  // and slow ones.
  // `timing` (may be null) observes every statement's duration in seconds.
  Conn(const std::string& path, bool logAll, metrics::Histogram* timing = nullptr);
  SQLite::Database& db() { return db_; }
  // Largest number of bound values one statement may carry.
  int MaxVariables();

 private:
  friend class Stmt;
  struct Cached {
    std::unique_ptr<SQLite::Statement> stmt;
    bool busy = false;
  };
  SQLite::Database db_;
  const bool logAll_;
  metrics::Histogram* const timing_;
  std::unordered_map<std::string, Cached> cache_;
};

// One statement run on a connection. Throws SQLite::Exception on failure
// (after logging it); the store boundary turns that into an Error.
class Stmt {
 public:
  // cache=false for statements whose text varies (a multi-row insert of
  // whatever rows are left at the end of a batch).
  Stmt(Conn& conn, const std::string& sql, bool cache = true);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds the next placeholder.
  Stmt& Bind(const Value& v);
  Stmt& Bind(const std::string& v);
  // Binds the text without a copy: `v` must stay alive and unchanged until
  // the statement has run (Exec, or the last Step).
  Stmt& BindRef(const std::string& v);
  Stmt& Bind(const char* v) { return Bind(Value(std::string(v))); }
  Stmt& Bind(int64_t v) { return Bind(Value(v)); }
  Stmt& Bind(int v) { return Bind(Value(int64_t(v))); }
  Stmt& Bind(double v) { return Bind(Value(v)); }
  template <class... A>
  Stmt& BindAll(const A&... a) {
    (Bind(a), ...);
    return *this;
  }

  // Steps to the next row; false when there is none.
  bool Step();
  // Runs to completion; returns the number of rows changed.
  int64_t Exec();
  // Column i of the current row.
  SQLite::Column Col(int i) { return st_->getColumn(i); }
  int ColCount() const { return st_->getColumnCount(); }
  // Marks this lookup as having found nothing (logged as a failure).
  void NotFound() { not_found_ = true; }

 private:
  void Fail(const char* what);

  Conn& conn_;
  SQLite::Statement* st_ = nullptr;
  std::unique_ptr<SQLite::Statement> own_;  // uncached statement
  Conn::Cached* cached_ = nullptr;
  int next_ = 1;
  int64_t rows_ = 0;
  bool not_found_ = false;
  bool logged_ = false;
  std::chrono::steady_clock::time_point start_;
};

// An explicit write transaction (BEGIN IMMEDIATE, so that it never has to
// upgrade a read lock). Rolled back unless committed.
class Tx {
 public:
  explicit Tx(Conn& conn);
  ~Tx();
  void Commit();

 private:
  Conn& conn_;
  bool done_ = false;
};

// Turns the statement log of every database of the process on or off (on
// at start). Command-line runs that print their own result (plant import
// and export) turn it off, so that their output holds only that.
void SetStatementLog(bool on);

struct DatabaseOptions {
  // Every statement goes to the statement log (the host turns this on when
  // its logger runs at debug level).
  bool logAllStatements = false;
  // Observes the duration of every statement in seconds (may be null; must
  // outlive the database).
  metrics::Histogram* statementSeconds = nullptr;
};

// The pool of connections to one database file.
class Database {
 public:
  // Opens (creating the file when missing) the first connection. Nothing
  // else: see store::Open for a database ready for the stores.
  static Result<std::unique_ptr<Database>> Open(const std::string& path, const DatabaseOptions& opts = {});
  ~Database();

  // Exclusive use of one connection until the lease ends.
  class Lease {
   public:
    Lease(Database* db, std::unique_ptr<Conn> c) : db_(db), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn& operator*() { return *c_; }
    Conn* operator->() { return c_.get(); }

   private:
    Database* db_;
    std::unique_ptr<Conn> c_;
  };
  // Throws SQLite::Exception when a new connection cannot be opened or the
  // database was closed.
  Lease Borrow();

  // Closes the idle connections; from then on every store operation fails
  // with "数据库未初始化" (connections still lent out close when they come
  // back). Not undone.
  void Close();
  bool Closed() const;

  const std::string& path() const { return path_; }

  // Hands back to the allocator the page caches of the idle connections.
  // A connection keeps the pages it read (up to its cache size) until it is
  // next used after another connection wrote, which may be hours after a
  // start-up scan filled it. Connections lent out keep theirs.
  void ReleaseMemory();

 private:
  Database(std::string path, DatabaseOptions opts) : path_(std::move(path)), opts_(opts) {}
  void Return(std::unique_ptr<Conn> c);

  const std::string path_;
  const DatabaseOptions opts_;
  // mu_ guards idle_ and closed_.
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

// A database ready for the stores: creates the file's directory, opens the
// file, brings its schema up to date and seeds the built-in rows. The caller
// owns the handle and keeps it alive while any store built on it is used.
Result<std::unique_ptr<Database>> Open(const std::string& path, const DatabaseOptions& opts = {});

}  // namespace telvaro::store

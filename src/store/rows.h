// Generic row operations over the column descriptions of store/schema.h:
// insert (the insert rule: creation hook, declared defaults written back into
// the record, unset timestamps set to now), multi-row insert split to the
// connection's bind limit, full save, select and row reading. Used by every
// store and by the configuration bundle. Internal to the store library.
//
// These functions throw (SQLite::Exception, Abort); run them inside Run(),
// which borrows a connection and turns every exception into an Error.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "store/db.h"
#include "store/schema.h"
#include "util/timeutil.h"

namespace telvaro::store {

using Args = std::vector<Value>;

// Thrown inside a store operation to return `err` from Run().
struct Abort {
  Error err;
};

// The error of a failed SQLite call: its message, code kConflict for a
// constraint violation.
inline Error SqlError(const SQLite::Exception& e) {
  const int rc = e.getErrorCode() & 0xff;
  return Error(e.what(), rc == SQLITE_CONSTRAINT ? ErrCode::kConflict : ErrCode::kIO);
}

// Runs f(Conn&) on a borrowed connection of `db`; f returns a Result.
template <class F>
auto Run(Database& db, F&& f) -> decltype(f(std::declval<Conn&>())) {
  if (db.Closed()) return Error("数据库未初始化", ErrCode::kState);
  try {
    auto lease = db.Borrow();
    return f(*lease);
  } catch (const Abort& a) {
    return a.err;
  } catch (const SQLite::Exception& e) {
    return SqlError(e);
  } catch (const std::exception& e) {
    return Error(e.what(), ErrCode::kIO);
  }
}

inline std::string QuoteIdent(const std::string& s) { return "\"" + s + "\""; }

// `p."a",p."b",...` for the columns of R (prefix may be empty).
template <class R>
std::string ColumnList(const std::string& prefix = "") {
  std::string out;
  for (const auto& c : Rows<R>().cols) {
    if (!out.empty()) out += ",";
    out += prefix + QuoteIdent(c.spec.name);
  }
  return out;
}

// ColumnList<R>() built once (hot reads run on every device tick).
template <class R>
const std::string& Columns() {
  static const std::string s = ColumnList<R>();
  return s;
}

// Reads the columns of R from the current row, starting at column `first`.
template <class R>
void ReadInto(Stmt& st, R& r, int first = 0) {
  const auto& m = Rows<R>();
  for (size_t i = 0; i < m.cols.size(); ++i) m.cols[i].read(r, st.Col(first + static_cast<int>(i)));
}

template <class R>
R ReadRow(Stmt& st, int first = 0) {
  R r;
  ReadInto(st, r, first);
  return r;
}

inline void BindArgs(Stmt& st, const Args& args) {
  for (const auto& a : args) st.Bind(a);
}

inline int64_t Exec(Conn& c, const std::string& sql, const Args& args = {}) {
  Stmt st(c, sql);
  BindArgs(st, args);
  return st.Exec();
}

// The LIKE pattern (with ESCAPE '\\') matching any text that contains `part`
// literally: %, _ and \ in `part` are escaped.
inline std::string LikeContains(const std::string& part) {
  std::string pattern = "%";
  for (char ch : part) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  return pattern;
}

inline int64_t Count(Conn& c, const std::string& sql, const Args& args = {}) {
  Stmt st(c, sql);
  BindArgs(st, args);
  return st.Step() ? st.Col(0).getInt64() : 0;
}

// The SQL texts of Select and First. A hot read (run on every device tick)
// builds its text once and passes it to SelectBySql / FirstBySql.
template <class R>
std::string SelectSql(const std::string& tail) {
  return "SELECT " + Columns<R>() + " FROM " + QuoteIdent(Rows<R>().table.name) + " " + tail;
}
template <class R>
std::string FirstSql(const std::string& where) {
  const auto& m = Rows<R>();
  return "SELECT " + Columns<R>() + " FROM " + QuoteIdent(m.table.name) + " WHERE " + where + " ORDER BY " +
         QuoteIdent(m.table.name) + "." + QuoteIdent(m.cols[m.pk].spec.name) + " LIMIT 1";
}

template <class R>
std::vector<R> SelectBySql(Conn& c, const std::string& sql, const Args& args) {
  Stmt st(c, sql);
  BindArgs(st, args);
  std::vector<R> out;
  while (st.Step()) out.push_back(ReadRow<R>(st));
  return out;
}

template <class R>
std::optional<R> FirstBySql(Conn& c, const std::string& sql, const Args& args) {
  Stmt st(c, sql);
  BindArgs(st, args);
  if (!st.Step()) {
    st.NotFound();
    return std::nullopt;
  }
  return ReadRow<R>(st);
}

// SELECT <columns of R> FROM <table> <tail>.
template <class R>
std::vector<R> Select(Conn& c, const std::string& tail, const Args& args = {}) {
  return SelectBySql<R>(c, SelectSql<R>(tail), args);
}

// The first row matching `where` by primary key, or nothing (logged as a
// lookup that found no row).
template <class R>
std::optional<R> First(Conn& c, const std::string& where, const Args& args) {
  return FirstBySql<R>(c, FirstSql<R>(where), args);
}

// The insert rule, applied to a record about to be inserted.
template <class R>
void PrepareInsert(R& r, util::Time now) {
  if constexpr (requires { r.BeforeCreate(); }) r.BeforeCreate();
  for (const auto& col : Rows<R>().cols) {
    if (col.set_time) {
      if (col.is_zero(r)) col.set_time(r, now);
    } else if (col.spec.def && col.is_zero(r)) {
      col.set(r, *col.spec.def);
    }
  }
}

namespace detail {

// Binds the column's value of `r` to the next placeholder (text by
// reference: `r` must outlive the statement's run).
template <class R>
void BindColumn(Stmt& st, const Column<R>& col, const R& r) {
  // The auto-numbered key takes NULL (numbered by the database) while unset.
  if ((col.spec.flags & kAutoInc) && col.is_zero(r)) {
    st.Bind(Value());
    return;
  }
  col.bind(st, r);
}

// Rows one multi-row INSERT carries at most: the statement of a full group
// is prepared once per connection and reused, and a group is large enough
// that the per-statement work is small beside the rows'.
constexpr size_t kInsertGroup = 64;

// Multi-row INSERT of recs[begin, end); `suffix` follows the VALUES list
// (an ON CONFLICT clause or empty). The statement is kept in the
// connection's cache for a full group and for a single row (the sizes that
// repeat); other sizes are prepared for the call.
template <class R>
void InsertBatch(Conn& c, std::vector<R>& recs, size_t begin, size_t end, const std::string& suffix, size_t group) {
  const auto& m = Rows<R>();
  std::string row = "(";
  for (size_t i = 0; i < m.cols.size(); ++i) row += i ? ",?" : "?";
  row += ")";
  std::string sql = "INSERT INTO " + QuoteIdent(m.table.name) + " (" + Columns<R>() + ") VALUES ";
  sql.reserve(sql.size() + (end - begin) * (row.size() + 1) + suffix.size() + 1);
  for (size_t i = begin; i < end; ++i) {
    if (i != begin) sql += ",";
    sql += row;
  }
  if (!suffix.empty()) sql += " " + suffix;
  Stmt st(c, sql, end - begin == 1 || end - begin == group);
  bool all_auto = true;
  const auto& pk = m.cols[m.pk];
  for (size_t i = begin; i < end; ++i) {
    for (const auto& col : m.cols) BindColumn(st, col, recs[i]);
    if (!(pk.spec.flags & kAutoInc) || !pk.is_zero(recs[i])) all_auto = false;
  }
  st.Exec();
  if ((pk.spec.flags & kAutoInc) && all_auto && suffix.empty()) {
    // One statement numbers its rows consecutively; the last one is known.
    const int64_t last = sqlite3_last_insert_rowid(c.db().getHandle());
    const int64_t n = static_cast<int64_t>(end - begin);
    for (size_t i = begin; i < end; ++i) pk.set(recs[i], Value(last - n + 1 + static_cast<int64_t>(i - begin)));
  }
}

}  // namespace detail

// Inserts every record, applying the insert rule to each (the records are
// updated in place). Statements of up to kInsertGroup rows (fewer when the
// bind limit demands), one after another, the last one taking what is left;
// wrap the call in a Tx for all-or-nothing.
template <class R>
void InsertMany(Conn& c, std::vector<R>& recs, const std::string& suffix = "") {
  if (recs.empty()) return;
  const util::Time now = util::WallNow();
  for (auto& r : recs) PrepareInsert(r, now);
  const size_t ncols = Rows<R>().cols.size();
  const size_t per =
      std::clamp<size_t>(static_cast<size_t>(c.MaxVariables()) / ncols, 1, detail::kInsertGroup);
  for (size_t b = 0; b < recs.size(); b += per)
    detail::InsertBatch(c, recs, b, std::min(recs.size(), b + per), suffix, per);
}

template <class R>
void Insert(Conn& c, R& r) {
  std::vector<R> one;
  one.push_back(std::move(r));
  try {
    InsertMany(c, one);
  } catch (...) {
    r = std::move(one[0]);
    throw;
  }
  r = std::move(one[0]);
}

// Full save: every column written by primary key (created_at only when the
// record carries one, so a record without it does not wipe the stored
// creation time); updated_at set to now. Inserted (insert rule) when no row
// has the key.
template <class R>
void Save(Conn& c, R& r) {
  const auto& m = Rows<R>();
  const util::Time now = util::WallNow();
  for (const auto& col : m.cols)
    if (col.set_time && col.spec.name == "updated_at") col.set_time(r, now);
  std::string sql = "UPDATE " + QuoteIdent(m.table.name) + " SET ";
  Args args;
  for (size_t i = 0; i < m.cols.size(); ++i) {
    const auto& col = m.cols[i];
    if (static_cast<int>(i) == m.pk) continue;
    if (col.set_time && col.spec.name == "created_at" && col.is_zero(r)) continue;
    if (!args.empty()) sql += ",";
    sql += QuoteIdent(col.spec.name) + " = ?";
    args.push_back(col.get(r));
  }
  sql += " WHERE " + QuoteIdent(m.cols[m.pk].spec.name) + " = ?";
  args.push_back(m.cols[m.pk].get(r));
  if (Exec(c, sql, args) == 0) Insert(c, r);
}

// UPDATE <table> SET <column> = ?, updated_at = now WHERE <where>.
template <class R>
int64_t UpdateColumn(Conn& c, const std::string& column, const Value& v, const std::string& where, Args args) {
  args.insert(args.begin(), Value(util::FormatDB(util::WallNow())));
  args.insert(args.begin(), v);
  return Exec(c,
              "UPDATE " + QuoteIdent(Rows<R>().table.name) + " SET " + QuoteIdent(column) +
                  " = ?, \"updated_at\" = ? WHERE " + where,
              args);
}

// The conflict clause that writes a child row (slot, item) with its parent:
// a new ID is inserted, an existing ID gets its owner column rewritten.
inline std::string ChildUpsert(const std::string& owner_column) {
  return "ON CONFLICT (\"id\") DO UPDATE SET " + QuoteIdent(owner_column) + " = excluded." + QuoteIdent(owner_column);
}

// "?,?,?" for n placeholders.
inline std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace telvaro::store

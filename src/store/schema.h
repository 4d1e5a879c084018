// The tables of the stored records: one column description per record that
// drives CREATE TABLE, the migration of an older file, inserts (declared
// defaults and timestamps), full saves and reading rows back. Nothing else
// spells out a record's column list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Column.h>

#include "model/records.h"
#include "store/db.h"

namespace telvaro::store {

enum class ColType { kText, kInteger, kReal, kBool, kTime };

enum ColFlag : unsigned {
  kPK = 1,
  kNotNull = 2,
  kIndex = 4,
  kUnique = 8,
  kAutoInc = 16,  // "integer PRIMARY KEY AUTOINCREMENT"
};

// Schema facts of one column.
struct ColumnSpec {
  std::string name;
  ColType type = ColType::kText;
  unsigned flags = 0;
  std::optional<Value> def;  // declared default

  // "text", "integer", "real", "numeric", "datetime".
  const char* SqlType() const;
  // The DEFAULT literal ("30", "'summer'", "true").
  std::string DefaultSql() const;
};

struct ForeignKeySpec {
  std::string name;    // constraint name
  std::string column;  // column of this table
  std::string parent;  // referenced table (its "id")
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<ForeignKeySpec> fks;
  // Unique indexes over several columns ("uq_<table>_<col>_<col>...").
  std::vector<std::vector<std::string>> uniques;
  // Plain indexes over several columns ("ix_<table>_<col>_<col>..."), for
  // ordered reads.
  std::vector<std::vector<std::string>> indexes;
  // Columns flagged kPK together form the primary key, in column order.
  // A table WITHOUT ROWID is stored in the order of that key.
  bool withoutRowid = false;

  const ColumnSpec* Find(const std::string& col) const;
  // "idx_<table>_<column>".
  std::string IndexName(const ColumnSpec& c) const { return "idx_" + name + "_" + c.name; }
};

// A column bound to a field of record R.
template <class R>
struct Column {
  ColumnSpec spec;
  std::function<Value(const R&)> get;               // value to bind
  // Binds the value to the statement's next placeholder without making a
  // Value (text by reference: the record must outlive the statement's run).
  std::function<void(Stmt&, const R&)> bind;
  std::function<void(R&, const SQLite::Column&)> read;
  std::function<void(R&, const Value&)> set;        // used for defaults
  std::function<bool(const R&)> is_zero;
  std::function<void(R&, util::Time)> set_time;     // timestamp columns only
};

// The table of record R with every stored column in declaration order.
template <class R>
struct RowMap {
  TableSpec table;
  std::vector<Column<R>> cols;
  int pk = 0;  // index of the primary-key column (the first of a key over several)
};

// The row mapping of each stored record.
template <class R>
const RowMap<R>& Rows();
template <> const RowMap<model::Station>& Rows<model::Station>();
template <> const RowMap<model::WeatherSeries>& Rows<model::WeatherSeries>();
template <> const RowMap<model::Scenario>& Rows<model::Scenario>();
template <> const RowMap<model::Schedule>& Rows<model::Schedule>();
template <> const RowMap<model::TimeSlot>& Rows<model::TimeSlot>();
template <> const RowMap<model::ChangeRule>& Rows<model::ChangeRule>();
template <> const RowMap<model::ThresholdItem>& Rows<model::ThresholdItem>();
template <> const RowMap<model::Script>& Rows<model::Script>();
template <> const RowMap<model::DeviceInstance>& Rows<model::DeviceInstance>();
template <> const RowMap<model::DevicePoint>& Rows<model::DevicePoint>();
template <> const RowMap<model::ForwardMapping>& Rows<model::ForwardMapping>();
template <> const RowMap<model::Forwarder>& Rows<model::Forwarder>();
template <> const RowMap<model::DeviceModelCustom>& Rows<model::DeviceModelCustom>();
template <> const RowMap<model::DeviceCounterValue>& Rows<model::DeviceCounterValue>();
template <> const RowMap<model::SystemConfig>& Rows<model::SystemConfig>();

// Every table in migration order (parents before children).
const std::vector<const TableSpec*>& AllTables();

// The CREATE TABLE statement of a table.
std::string CreateTableSql(const TableSpec& t);

// Brings the schema of the database up to AllTables(): creates missing
// tables with their indexes and constraints, adds missing columns and
// indexes to existing tables (rebuilding a table that lacks a declared
// foreign key, rows kept), then runs the data migrations not yet run
// (migrations.h). Never drops a column; the one row it drops is a
// repeat that a new unique index over several columns refuses (the earliest
// row of each group stays). Runs as one
// transaction: the first failure stops it and leaves the schema unchanged.
Status AutoMigrate(Database& db);

}  // namespace telvaro::store

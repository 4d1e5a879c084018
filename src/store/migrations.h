// One-time data migrations: changes to stored rows that adding columns and
// tables (AutoMigrate, schema.h) cannot express, such as moving values from
// old columns into a new table or a new JSON column. Old columns and tables
// stay (a file is never narrowed), so an older program can still open it.
//
// Each migration has a name and runs once per database file: after it has
// run, its name is stored in the table "schema_migrations" in the same
// transaction as its changes. RunDataMigrations runs the ones not stored
// yet, in list order, inside the caller's transaction; on a fresh file they
// run too and find nothing to move.
#pragma once

#include <string>
#include <vector>

#include "store/db.h"
#include "store/schema.h"

namespace telvaro::store {

struct DataMigration {
  const char* name;        // stored in schema_migrations; never reuse one
  void (*run)(Conn& c);    // throws SQLite::Exception on failure
};

// Every data migration, oldest first.
const std::vector<DataMigration>& DataMigrations();

// The table that records which migrations have run (created by AutoMigrate).
const TableSpec& SchemaMigrationsTable();

// Runs the migrations of `list` whose names are not in schema_migrations and
// stores their names. Call inside a transaction, after the tables exist.
void RunDataMigrations(Conn& c, const std::vector<DataMigration>& list);

}  // namespace telvaro::store

// The installer's schema import: empties the vk_ tables of the configured database, then
// runs the statements of "./install/database.sql" (CREATE TABLE first, then CREATE INDEX,
// then everything else, INSERT last), tolerating what already exists, and keeps one short
// text record per step for the wizard page. Everything runs on one pinned connection, so
// the foreign-key switches reach the statements they are meant for and nothing else.
//
// A database whose vk_users already holds rows is never reset or imported into: a live
// site that started in install mode while its database was unreachable must not lose its
// tables to one anonymous request.
//
// Not thread-safe on one connection; two imports on two connections are not serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::db {
class Database;
}  // namespace vorkel::db

namespace vorkel::platform::mysql {
class Conn;
}

namespace vorkel::web::install {

// What one script run did: the records so far and the error that stopped it, if any.
struct SchemaImportRun {
  // nullopt (JSON null) when the script was missing, unreadable or empty.
  std::optional<std::vector<std::string>> records;
  std::optional<platform::Error> error;

  bool ok() const { return !error.has_value(); }
};

// The whole import as the installer's endpoint needs it.
struct SchemaImportResult {
  enum class Failure {
    kNone,
    kReset,   // "Failed to reset existing database tables"; records are []
    kImport,  // "Database schema import failed, installation aborted"
  };
  Failure failure = Failure::kNone;
  std::optional<std::vector<std::string>> records;  // as in SchemaImportRun
  std::optional<platform::Error> error;
};

// Pins one connection of `db` and runs the reset (prefix "vk_") and the script run on it,
// with the log lines of the import. `database_name` is the database `db` selected.
SchemaImportResult ImportSchema(db::Database& db, const std::string& database_name);

// Drops every table of `database_name` whose name begins with `prefix` (compared byte for
// byte), with foreign-key checks off for the drops and back on afterwards, also when a drop
// fails. Errors: "database name is empty", "failed to list tables: %v",
// "failed to drop table %s: %v", or the refusal when vk_users holds rows.
platform::Result<void> dropAllMySQLTables(platform::mysql::Conn& conn,
                                          std::string_view database_name, std::string_view prefix);

// Reads, splits, orders and runs "./install/database.sql" on `conn`; foreign-key checks are
// off during the run and restored on every way out. `database_type` must be "mysql"
// (trimmed, any case). On a failure that stops the run the records end with its own.
SchemaImportRun initDatabaseWithRecords(platform::mysql::Conn& conn, std::string_view database_type,
                                        std::string_view database_name);

// The statements of a script: split at ";" outside quotes, "--" line and "/* */" block
// comments removed, line breaks turned into blanks and runs of blanks squeezed to one
// (inside string literals too); empty statements are dropped.
std::vector<std::string> splitSQLStatements(std::string_view text);

// The table a CREATE TABLE or a CREATE INDEX statement names, or "" when none can be read.
std::string extractTableNameFromCreateTable(std::string_view statement);
std::string extractTableNameFromIndex(std::string_view statement);

// Whether `table_name` exists in `database_name`. Either blank fails with
// "database name or table name is empty"; a query error is returned unchanged.
platform::Result<bool> mysqlTableExists(platform::mysql::Conn& conn, std::string_view database_name,
                                        std::string_view table_name);

// True when `database_type`, trimmed and lower-cased, is "mysql".
bool isMySQLDatabase(std::string_view database_type);

}  // namespace vorkel::web::install

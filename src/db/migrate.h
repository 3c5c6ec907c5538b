// Versioned schema migrations: numbered SQL files in "migrations" (relative to the working
// directory, which start-up sets to the project root), the ledger table
// vk_schema_migrations of the versions applied, baseline stamping, and applying what is
// pending when an administrator asks. Nothing is applied at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::db {

class Database;

// One migration file: "NNNN_name.mysql.sql" directly in "migrations".
struct SchemaMigrationMeta {
  int Version = 0;       // "version": the four digits, 1 to 9999
  std::string Name;      // "name": the name part of the file name
  std::string Dialect;   // "dialect": always "mysql"
  std::string Filename;  // "filename": the file name
  std::string Path;      // not written: "migrations/" and the file name
};

struct SchemaMigrateStatus {
  int64_t Current = 0;                       // "schema_current": highest recorded, 0 if none
  int64_t Target = 0;                        // "schema_target": highest file version
  std::vector<SchemaMigrationMeta> Pending;  // "pending": unrecorded files, by version
  std::vector<int64_t> Applied;              // "applied": recorded versions, ascending
};

// What ApplyPendingSchemaMigrations did: the versions it applied, in order, and the error
// that stopped it (none when every pending file was applied).
struct SchemaMigrationRun {
  std::vector<int> applied;
  std::optional<platform::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Start-up step. Without a process-wide database it does nothing. Creates the ledger when
// missing; when the ledger is empty and "cache/install.lock" exists (a site older than the
// ledger), records every migration file as applied and logs
// "[schema] baseline stamped to %d (%d files)". Database and listing errors are returned.
[[nodiscard]] platform::Result<void> EnsureSchemaMigrationsReady();

// The migration files in ascending version order; an absent "migrations" directory gives
// an empty list. Names not matching ^(\d{4})_([a-z0-9_]+)\.mysql\.sql$, version 0000,
// directories, and a second file of one version (by file name) are skipped. Any other
// listing error is returned.
[[nodiscard]] platform::Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations();

// The ledger against the files. Fails with "数据库未连接" without a process-wide database;
// otherwise creates the ledger when missing and returns any database or listing error.
[[nodiscard]] platform::Result<SchemaMigrateStatus> GetSchemaMigrateStatus();

// Records `files` as applied on the process-wide database, all with one time; versions
// already recorded are skipped. "数据库未连接" without a database; any other insert error
// stops it, leaving the rows recorded so far.
[[nodiscard]] platform::Result<void> StampSchemaMigrations(
    const std::vector<SchemaMigrationMeta>& files);

// The same for every listed file, on `db` (the installer's own connection); nullptr fails
// with "数据库未连接". A listing error is returned before anything is recorded.
[[nodiscard]] platform::Result<void> StampAllSchemaMigrationsDB(Database* db);

// Applies the pending files in version order, each on one pinned connection of its own
// (session state set by one statement reaches the next and no other connection), and
// records each one after it ran, logging "[schema] applied %04d_%s". Serialised by the
// migration lock: a second caller waits and then finds nothing pending. The first failure
// stops the run: "数据库未连接", "读取 %s: %w", "迁移 %04d (%s) 失败: %w",
// "记录迁移 %04d 失败: %w" or "无底层连接"; the failing file is not recorded (its
// statements that ran stay in effect) and the versions applied before it are returned.
[[nodiscard]] SchemaMigrationRun ApplyPendingSchemaMigrations();

// The JSON records of the upgrade page; an empty "pending" or "applied" is null.
platform::json::Value ToJSON(const SchemaMigrationMeta& m);
platform::json::Value ToJSON(const SchemaMigrateStatus& s);

}  // namespace vorkel::db

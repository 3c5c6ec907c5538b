/*
 * Tracks schema migrations as numbered SQL files in the migrations directory, with a ledger table
 * of applied versions. Listing reads and orders the files, and the status compares them with the
 * ledger. ApplyPendingSchemaMigrations runs each pending file on one pinned connection and records
 * it, stopping at the first failure. Stamping records files as applied without running them, which
 * EnsureSchemaMigrationsReady does once for an installed system whose ledger is still empty.
 */
#include "db/migrate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "db/database.h"
#include "db/migrate_internal.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/mysql/pool.h"
#include "platform/regex/regex.h"

namespace vorkel::db {

namespace {

using platform::Errorf;
using platform::Ok;
using platform::Result;
using platform::Wrap;

constexpr const char* kMigrationsDir = "migrations";
constexpr const char* kLedgerTable = "vk_schema_migrations";
constexpr const char* kInstallLock = "cache/install.lock";
constexpr const char* kNoDatabase = "数据库未连接";

// Held for the whole of ApplyPendingSchemaMigrations.
std::mutex g_migrate_mu;

std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  // Lower-cases an ASCII capital first letter so the text reads well inside a longer error, e.g.
  // "No such file" becomes "no such file".
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return msg;
}

bool IsDirectoryEntry(const std::string& dir, const struct dirent* e) {
  // When the file system gives no entry type, lstat decides; lstat does not follow links, so a
  // link to a directory counts as a file here.
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  std::string path = dir + "/" + e->d_name;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry names of `dir` in byte order; ENOENT gives an empty list.
Result<std::vector<std::string>> ListFileNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Errorf("open %s: %s", dir, ErrnoText(errno));
  }
  std::vector<std::string> names;
  // errno is cleared before each readdir because a null return means both end of directory and
  // failure, and only errno tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        !IsDirectoryEntry(dir, e)) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Errorf("readdirent %s: %s", dir, ErrnoText(err));
  // readdir returns entries in no fixed order, so sorting makes the result byte-ordered.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<int64_t>> RecordedVersions(Database& db) {
  auto rows = db.GetAllPrepared(
      platform::Sprintf("SELECT version FROM %s ORDER BY version ASC", kLedgerTable));
  if (!rows) return rows.error();
  std::vector<int64_t> versions;
  versions.reserve(rows->size());
  for (const RowMap& row : *rows) {
    auto it = row.find("version");
    // A row without a version column counts as version 0.
    versions.push_back(it == row.end() ? 0 : schemaCount(it->second));
  }
  return versions;
}

bool IsDuplicateError(const platform::Error& err) {
  std::string lower = platform::ToLower(err.message());
  // Matches on the message text without regard to case, so any error mentioning "duplicate" or
  // "unique" is treated as a version already recorded.
  return platform::Contains(lower, "duplicate") || platform::Contains(lower, "unique");
}

Result<void> InsertLedgerRow(Database& db, int version, const std::string& name, int64_t at) {
  auto r = db.InsertPrepared(
      platform::Sprintf("INSERT INTO %s (version, name, applied_at) VALUES (?, ?, ?)",
                        kLedgerTable),
      {version, name, at});
  if (!r) return r.error();
  return Ok();
}

Result<void> RecordAll(Database& db, const std::vector<SchemaMigrationMeta>& files) {
  // Every row written by one call gets the same timestamp.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const SchemaMigrationMeta& f : files) {
    auto r = InsertLedgerRow(db, f.Version, f.Name, now);
    if (!r && !IsDuplicateError(r.error())) return r;  // a duplicate was recorded before
  }
  return Ok();
}

// Status on `db`, whose ledger table exists.
Result<SchemaMigrateStatus> StatusOn(Database& db) {
  auto files = ListSchemaMigrations();
  if (!files) return files.error();
  auto versions = RecordedVersions(db);
  if (!versions) return versions.error();

  SchemaMigrateStatus st;
  st.Applied = std::move(*versions);
  // Versions arrive ascending, so the last is the highest; Target is the highest file version.
  if (!st.Applied.empty()) st.Current = st.Applied.back();
  if (!files->empty()) st.Target = files->back().Version;
  std::set<int64_t> recorded(st.Applied.begin(), st.Applied.end());
  // Pending is every file whose version is missing from the ledger, including ones below Current;
  // e.g. ledger {1,3} with files 1..4 gives pending 2 and 4.
  for (SchemaMigrationMeta& f : *files) {
    if (recorded.count(f.Version) == 0) st.Pending.push_back(std::move(f));
  }
  return st;
}

}  // namespace

Result<void> ensureSchemaMigrationsTable(Database& db) {
  // The DDL runs through UpdatePrepared; IF NOT EXISTS leaves an existing table as it is, so every
  // entry point can call this first.
  auto r = db.UpdatePrepared(platform::Sprintf(
      "CREATE TABLE IF NOT EXISTS %s (version INT(10) UNSIGNED NOT NULL, name VARCHAR(128) "
      "NOT NULL DEFAULT '', applied_at INT(10) UNSIGNED NOT NULL DEFAULT 0, PRIMARY KEY "
      "(version)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
      kLedgerTable));
  if (!r) return r.error();
  return Ok();
}

std::vector<std::string> SplitMigrationStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string_view trimmed = platform::TrimSpace(text);
  // e.g. "-- note\nA;\n B ;" gives "A" and "B"; only whole lines starting with "--" are dropped,
  // and every ";" ends a statement wherever it stands.
  if (trimmed.empty()) return out;
  std::vector<std::string> kept;
  for (const std::string& line : platform::Split(trimmed, "\n")) {
    if (!platform::HasPrefix(platform::TrimSpace(line), "--")) kept.push_back(line);
  }
  std::string joined(platform::TrimSpace(platform::Join(kept, "\n")));
  if (joined.empty()) return out;
  for (const std::string& chunk : platform::Split(joined, ";")) {
    std::string_view s = platform::TrimSpace(chunk);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

Result<void> execSchemaSQL(Database& db, std::string_view text) {
  std::vector<std::string> statements = SplitMigrationStatements(text);
  if (statements.empty()) return Ok();
  auto pool = db.GetDB();
  // A pinned connection is needed, and only the pool provides one.
  if (pool == nullptr) return Errorf("无底层连接");
  // One connection for the whole file: a SET in one statement must reach the next, and
  // the pinned connection is closed afterwards, so its session state reaches nobody else.
  auto conn = pool->Pin();
  if (!conn) return conn.error();
  for (const std::string& s : statements) {
    if (auto r = conn->Exec(s); !r) return r.error();
  }
  return Ok();
}

Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations() {
  static const platform::regex::Regexp kName =
      platform::regex::Regexp::MustCompile(R"(^(\d{4})_([a-z0-9_]+)\.mysql\.sql$)");
  auto names = ListFileNames(kMigrationsDir);
  if (!names) return names.error();
  std::vector<SchemaMigrationMeta> out;
  std::set<int> taken;
  for (const std::string& name : *names) {
    std::vector<std::string> m = kName.FindSubmatch(name);
    // The pattern has two groups, so a match yields three strings: the whole name, the four digits
    // and the name part.
    if (m.size() != 3) continue;
    int version = std::stoi(m[1]);  // four ASCII digits: cannot throw
    // Version 0 is skipped, and of two files with one version the first in byte order is kept;
    // e.g. of 0003_a and 0003_b, 0003_a is kept.
    if (version <= 0 || !taken.insert(version).second) continue;
    SchemaMigrationMeta meta;
    meta.Version = version;
    meta.Name = m[2];
    meta.Dialect = "mysql";
    meta.Filename = name;
    meta.Path = platform::fs::Join(kMigrationsDir, name);
    out.push_back(std::move(meta));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Version < b.Version; });
  return out;
}

Result<void> EnsureSchemaMigrationsReady() {
  std::shared_ptr<Database> db = GetDB();
  // Without a published database there is nothing to prepare, and that is not an error.
  if (db == nullptr) return Ok();
  if (auto r = ensureSchemaMigrationsTable(*db); !r) return r;
  auto versions = RecordedVersions(*db);
  if (!versions) return versions.error();
  // Stamping happens only when the ledger is empty and the install lock exists; every listed file
  // is then recorded as applied without being run.
  if (!versions->empty() || !platform::fs::Exists(kInstallLock)) return Ok();

  auto files = ListSchemaMigrations();
  if (!files) return files.error();
  if (files->empty()) return Ok();
  if (auto r = RecordAll(*db, *files); !r) return r;
  platform::Logf("[schema] baseline stamped to %d (%d files)", files->back().Version,
                 files->size());
  return Ok();
}

Result<SchemaMigrateStatus> GetSchemaMigrateStatus() {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Errorf(kNoDatabase);
  if (auto r = ensureSchemaMigrationsTable(*db); !r) return r.error();
  return StatusOn(*db);
}

Result<void> StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& files) {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Errorf(kNoDatabase);
  if (auto r = ensureSchemaMigrationsTable(*db); !r) return r;
  return RecordAll(*db, files);
}

Result<void> StampAllSchemaMigrationsDB(Database* db) {
  auto files = ListSchemaMigrations();
  if (!files) return files.error();
  if (db == nullptr) return Errorf(kNoDatabase);
  if (auto r = ensureSchemaMigrationsTable(*db); !r) return r;
  return RecordAll(*db, *files);
}

SchemaMigrationRun ApplyPendingSchemaMigrations() {
  // Holding the lock for the whole run keeps two concurrent runs from applying the same pending
  // file.
  std::scoped_lock lock(g_migrate_mu);
  SchemaMigrationRun run;
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) {
    run.error = Errorf(kNoDatabase);
    return run;
  }
  if (auto r = ensureSchemaMigrationsTable(*db); !r) {
    run.error = r.error();
    return run;
  }
  auto status = StatusOn(*db);
  if (!status) {
    run.error = status.error();
    return run;
  }

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Files run in ascending version order, and each is recorded right after it runs; the first
  // failure ends the run, with the versions applied before it in run.applied.
  for (const SchemaMigrationMeta& f : status->Pending) {
    auto text = platform::fs::ReadFile(f.Path);
    if (!text) {
      run.error = Wrap("读取 %s: %w", f.Filename, text.error());
      return run;
    }
    // Table names in the files are written with __PREFIX__ and are bound to vk_ here.
    std::string sql = platform::ReplaceAll(*text, "__PREFIX__", "vk_");
    if (auto r = execSchemaSQL(*db, sql); !r) {
      run.error = Wrap("迁移 %04d (%s) 失败: %w", f.Version, f.Name, r.error());
      return run;
    }
    // If recording fails, the file's statements have already run, yet its version stays pending.
    if (auto r = InsertLedgerRow(*db, f.Version, f.Name, now); !r) {
      run.error = Wrap("记录迁移 %04d 失败: %w", f.Version, r.error());
      return run;
    }
    run.applied.push_back(f.Version);
    platform::Logf("[schema] applied %04d_%s", f.Version, f.Name);
  }
  return run;
}

platform::json::Value ToJSON(const SchemaMigrationMeta& m) {
  platform::json::Value v = platform::json::Value::Object();
  v.Set("version", m.Version)
      .Set("name", m.Name)
      .Set("dialect", m.Dialect)
      .Set("filename", m.Filename);
  return v;
}

platform::json::Value ToJSON(const SchemaMigrateStatus& s) {
  platform::json::Value pending;  // null when empty
  if (!s.Pending.empty()) {
    pending = platform::json::Value::Array();
    for (const SchemaMigrationMeta& m : s.Pending) pending.Append(ToJSON(m));
  }
  platform::json::Value applied;
  if (!s.Applied.empty()) {
    applied = platform::json::Value::Array();
    for (int64_t v : s.Applied) applied.Append(v);
  }
  platform::json::Value v = platform::json::Value::Object();
  v.Set("schema_current", s.Current)
      .Set("schema_target", s.Target)
      .Set("pending", std::move(pending))
      .Set("applied", std::move(applied));
  return v;
}

}  // namespace vorkel::db

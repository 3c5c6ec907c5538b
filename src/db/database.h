// The one way the system reaches MySQL: the Database interface (one statement per call,
// positional "?" arguments, rows as RowMap), the process-wide handle, and the openers that
// also bring an older schema up to date with the start-up patches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/mysql/value.h"

namespace vorkel::config {
struct Config;
}

namespace vorkel::platform::mysql {
class Pool;
}

namespace vorkel::db {

using Value = platform::mysql::Value;
using Args = platform::mysql::Args;

// One result row: result-column name -> value. Every column has an entry; NULL is a null
// Value. Kinds: int64 for integer columns (an unsigned BIGINT as uint64 without arguments;
// with arguments int64, or text above the signed range), float32 for FLOAT, float64 for
// DOUBLE, DateTime (local) for DATE, DATETIME and TIMESTAMP, text for all else; byte
// strings arrive as text. Of two result columns with one name, the later one wins.
using RowMap = std::map<std::string, Value>;

// Thread-safe: every operation may run on many threads at once, each statement on a pooled
// connection of its own.
class Database {
 public:
  virtual ~Database() = default;

  // Closes the pool; statements after it fail.
  virtual platform::Result<void> Close() = 0;
  // The same as UpdatePrepared.
  virtual platform::Result<int64_t> DeletePrepared(std::string_view statement,
                                                   const Args& args = {}) = 0;
  // All rows (empty when none), or the client's or server's error unchanged.
  virtual platform::Result<std::vector<RowMap>> GetAllPrepared(std::string_view statement,
                                                               const Args& args = {}) = 0;
  // The pool itself, for transactions, pinned connections and plain statement text.
  virtual std::shared_ptr<platform::mysql::Pool> GetDB() = 0;
  // The first row's only column; a null Value when there is no row. More than one column
  // fails with "expected 1 column, got %d". The statement runs as given.
  virtual platform::Result<Value> GetOnePrepared(std::string_view statement,
                                                 const Args& args = {}) = 0;
  // The first row, or nullopt when there is none. The statement is trimmed, and gets
  // " LIMIT 1" unless it holds the word LIMIT (any case) anywhere.
  virtual platform::Result<std::optional<RowMap>> GetRowPrepared(std::string_view statement,
                                                                 const Args& args = {}) = 0;
  // The last insert id the server reports; 0 and the error on failure.
  virtual platform::Result<int64_t> InsertPrepared(std::string_view statement,
                                                   const Args& args = {}) = 0;
  // The number of rows affected; 0 and the error on failure.
  virtual platform::Result<int64_t> UpdatePrepared(std::string_view statement,
                                                   const Args& args = {}) = 0;
};

// The Database over a connection pool. Thread-safe.
class MySQLDatabase : public Database {
 public:
  explicit MySQLDatabase(std::shared_ptr<platform::mysql::Pool> db) : db_(std::move(db)) {}

  platform::Result<void> Close() override;
  platform::Result<int64_t> DeletePrepared(std::string_view statement,
                                           const Args& args = {}) override;
  platform::Result<std::vector<RowMap>> GetAllPrepared(std::string_view statement,
                                                       const Args& args = {}) override;
  std::shared_ptr<platform::mysql::Pool> GetDB() override { return db_; }
  platform::Result<Value> GetOnePrepared(std::string_view statement,
                                         const Args& args = {}) override;
  platform::Result<std::optional<RowMap>> GetRowPrepared(std::string_view statement,
                                                         const Args& args = {}) override;
  platform::Result<int64_t> InsertPrepared(std::string_view statement,
                                           const Args& args = {}) override;
  platform::Result<int64_t> UpdatePrepared(std::string_view statement,
                                           const Args& args = {}) override;

 private:
  const std::shared_ptr<platform::mysql::Pool> db_;
};

// Opens the process-wide database from cfg->Database: at most max_open_conns (30 when 0 or
// less) connections, max_idle_conns (10) idle, 5 minute lives, 60 s idle times. Pings,
// applies the start-up schema patches, publishes the handle and logs
// "[db] MySQL 已连接 host:port/database". Errors: "config nil", "mysql ping: %w",
// "schema patch: %w", or the pool's own error; the pool is closed and nothing published.
platform::Result<std::shared_ptr<Database>> InitDB(const config::Config* cfg);

// The installer's database: blank host, port, charset and collation become "127.0.0.1",
// "3306", "utf8mb4" and "utf8mb4_unicode_ci"; 5 connections, 2 idle, 60 s lives, no idle
// limit. Pings and patches like InitDB; not published, not logged. The caller closes it.
platform::Result<std::shared_ptr<Database>> OpenMySQL(const config::Config* cfg);

// The process-wide database, or nullptr before InitDB and after CloseDB.
std::shared_ptr<Database> GetDB();

// Closes and clears the process-wide database; no error when none is open. The handle is
// cleared even when closing fails.
platform::Result<void> CloseDB();

// Replaces the process-wide database (nullptr clears it) without closing the old one.
void SetDBForTest(std::shared_ptr<Database> db);

// A count read from a row value: int64 as it is, float64 cut toward zero, text or bytes by
// their leading signed decimal number (0 when none), everything else (uint64 too) 0.
int64_t schemaCount(const Value& v);

}  // namespace vorkel::db

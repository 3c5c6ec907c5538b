/*
 * Implements the pool-backed Database and the process-wide handle that a reader-writer lock
 * guards. Both openers build pool options from the config and hand them to OpenAndPatch, which
 * pings and applies the start-up schema patches before any handle is returned. Only InitDB
 * publishes its result as the process-wide handle. The query methods turn pool result sets into
 * RowMap values, and LeadingDecimal and schemaCount turn loosely typed row values into integers.
 */
#include "db/database.h"

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <utility>

#include "config/config.h"
#include "db/database_internal.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/mysql/pool.h"

namespace vorkel::db {

namespace {

using platform::Errorf;
using platform::Ok;
using platform::Result;
using platform::Wrap;
namespace mysql = platform::mysql;

// The database-handle lock and the handle it guards.
std::shared_mutex g_db_mu;
// Readers copy this pointer under the shared lock, so a caller keeps its Database alive even after
// CloseDB resets it.
std::shared_ptr<Database> g_db;

bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Returns the trimmed text, or the fallback when only white space is left; e.g. "  " with "3306"
// gives "3306", and " db1 " gives "db1".
std::string TrimOr(const std::string& s, std::string_view fallback) {
  std::string_view t = platform::TrimSpace(s);
  return std::string(t.empty() ? fallback : t);
}

// Pairs each column name with the value at the same index and stops at the shorter list; the
// values are moved out, so the row is spent afterwards.
RowMap ToRowMap(const std::vector<std::string>& columns, mysql::Row& row) {
  RowMap m;
  for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    Value v = std::move(row[i]);
    if (v.kind() == Value::Kind::kBytes) v = Value(v.text());
    m.insert_or_assign(columns[i], std::move(v));  // a later column of the same name wins
  }
  return m;
}

// Opens, pings and patches; shared by both openers.
Result<std::shared_ptr<Database>> OpenAndPatch(mysql::Options options) {
  auto pool = mysql::Pool::Open(std::move(options));
  if (!pool) return pool.error();
  // Closing after a failed ping or patch keeps a half-opened pool from holding connections once
  // the error is returned.
  if (auto r = (*pool)->Ping(); !r) {
    (void)(*pool)->Close();
    return Wrap("mysql ping: %w", r.error());
  }
  auto db = std::make_shared<MySQLDatabase>(*pool);
  if (auto r = applySchemaPatches(*db); !r) {
    (void)(*pool)->Close();
    return Wrap("schema patch: %w", r.error());
  }
  return std::shared_ptr<Database>(db);
}

}  // namespace

// Skips white space, reads an optional sign, then reads digits up to the first non-digit; e.g. "
// -42abc" gives -42, "+7" gives 7, and "abc" or "-" gives 0.
int64_t LeadingDecimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
  uint64_t n = 0;
  // A negative number may reach 2^63, because INT64_MIN has no positive counterpart; a positive
  // one stops at INT64_MAX.
  const uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Checking before multiplying keeps n*10+digit from wrapping: the result stays within limit
    // exactly when n <= (limit-digit)/10.
    if (n > (limit - digit) / 10) return 0;  // out of range reads as no number
    n = n * 10 + digit;
  }
  if (negative) return n == limit ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

bool ContainsWordLimit(std::string_view s) {
  constexpr std::string_view kWord = "limit";
  auto is_word = [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
  };
  // Compares each five-character window without regard to case, then requires that neither
  // neighbour is a word character; e.g. "SELECT limit_x FROM t" gives false because "_" follows,
  // while "... LiMiT 5" gives true.
  for (size_t i = 0; i + kWord.size() <= s.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kWord.size() && match; ++k) {
      char ch = s[i + k];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      match = ch == kWord[k];
    }
    if (!match) continue;
    bool before = i > 0 && is_word(s[i - 1]);
    bool after = i + kWord.size() < s.size() && is_word(s[i + kWord.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// ---- MySQLDatabase ----

Result<void> MySQLDatabase::Close() { return db_->Close(); }

Result<int64_t> MySQLDatabase::DeletePrepared(std::string_view statement, const Args& args) {
  return UpdatePrepared(statement, args);
}

Result<std::vector<RowMap>> MySQLDatabase::GetAllPrepared(std::string_view statement,
                                                          const Args& args) {
  auto rs = db_->Query(statement, args);
  if (!rs) return rs.error();
  std::vector<RowMap> out;
  out.reserve(rs->rows.size());
  for (auto& row : rs->rows) out.push_back(ToRowMap(rs->columns, row));
  return out;
}

Result<Value> MySQLDatabase::GetOnePrepared(std::string_view statement, const Args& args) {
  auto rs = db_->Query(statement, args);
  if (!rs) return rs.error();
  // An empty result returns a null Value before the column count is checked, so a statement with
  // several columns and no rows still succeeds.
  if (rs->rows.empty()) return Value();
  if (rs->columns.size() != 1) return Errorf("expected 1 column, got %d", rs->columns.size());
  Value v = std::move(rs->rows.front().front());
  if (v.kind() == Value::Kind::kBytes) v = Value(v.text());
  return v;
}

Result<std::optional<RowMap>> MySQLDatabase::GetRowPrepared(std::string_view statement,
                                                            const Args& args) {
  std::string stmt(platform::TrimSpace(statement));
  // e.g. "SELECT * FROM t WHERE id=?" runs as "SELECT * FROM t WHERE id=? LIMIT 1"; a statement
  // that already holds the word runs unchanged.
  if (!ContainsWordLimit(stmt)) stmt += " LIMIT 1";
  auto rows = GetAllPrepared(stmt, args);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<RowMap>();
  return std::optional<RowMap>(std::move(rows->front()));
}

Result<int64_t> MySQLDatabase::InsertPrepared(std::string_view statement, const Args& args) {
  auto r = db_->Exec(statement, args);
  if (!r) return r.error();
  return r->last_insert_id;
}

Result<int64_t> MySQLDatabase::UpdatePrepared(std::string_view statement, const Args& args) {
  auto r = db_->Exec(statement, args);
  if (!r) return r.error();
  return r->affected_rows;
}

// ---- openers and the process-wide handle ----

Result<std::shared_ptr<Database>> InitDB(const config::Config* cfg) {
  if (cfg == nullptr) return Errorf("config nil");
  const config::DatabaseConfig& d = cfg->Database;
  mysql::Options o;
  o.host = d.Host;
  o.port = d.Port;
  o.user = d.User;
  o.password = d.Password;
  o.database = d.Database;
  o.charset = d.Charset;
  o.collation = TrimOr(d.Collation, "utf8mb4_unicode_ci");
  o.max_open = d.MaxOpenConns > 0 ? static_cast<int>(d.MaxOpenConns) : 30;
  o.max_idle = d.MaxIdleConns > 0 ? static_cast<int>(d.MaxIdleConns) : 10;
  o.max_lifetime = std::chrono::minutes(5);
  o.max_idle_time = std::chrono::seconds(60);
  // Without a positive timeout, the pool keeps its own default I/O and acquire timeouts.
  if (d.IOTimeoutSeconds > 0) {
    o.io_timeout = o.acquire_timeout = std::chrono::seconds(d.IOTimeoutSeconds);
  }
  auto db = OpenAndPatch(std::move(o));
  if (!db) return db.error();
  {
    // The handle is published only after ping and patches succeed, and the exclusive lock keeps
    // readers from copying the pointer while it is replaced.
    std::unique_lock lock(g_db_mu);
    g_db = *db;
  }
  platform::Logf("[db] MySQL 已连接 %s:%s/%s", d.Host, d.Port, d.Database);
  return db;
}

Result<std::shared_ptr<Database>> OpenMySQL(const config::Config* cfg) {
  if (cfg == nullptr) return Errorf("config nil");
  const config::DatabaseConfig& d = cfg->Database;
  mysql::Options o;
  o.host = TrimOr(d.Host, "127.0.0.1");
  o.port = TrimOr(d.Port, "3306");
  o.user = d.User;
  o.password = d.Password;
  o.database = d.Database;
  o.charset = TrimOr(d.Charset, "utf8mb4");
  o.collation = TrimOr(d.Collation, "utf8mb4_unicode_ci");
  o.max_open = 5;
  o.max_idle = 2;
  o.max_lifetime = std::chrono::seconds(60);
  if (d.IOTimeoutSeconds > 0) {
    o.io_timeout = o.acquire_timeout = std::chrono::seconds(d.IOTimeoutSeconds);
  }
  return OpenAndPatch(std::move(o));
}

std::shared_ptr<Database> GetDB() {
  std::shared_lock lock(g_db_mu);
  return g_db;
}

Result<void> CloseDB() {
  std::unique_lock lock(g_db_mu);
  if (g_db == nullptr) return Ok();
  // Closing runs under the exclusive lock, so no GetDB caller can fetch the handle mid-close; the
  // close result is returned after the reset.
  auto r = g_db->Close();
  g_db.reset();
  return r;
}

void SetDBForTest(std::shared_ptr<Database> db) {
  std::unique_lock lock(g_db_mu);
  g_db = std::move(db);
}

// e.g. int64 12 gives 12, float64 -3.9 gives -3, text " 15 rows" gives 15, and a null Value gives
// 0.
int64_t schemaCount(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt64:
      return v.int64();
    case Value::Kind::kFloat64: {
      double d = v.float64();
      if (!(d > -9.2e18 && d < 9.2e18)) return 0;  // NaN and what no int64 holds
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return LeadingDecimal(v.text());
    default:
      return 0;
  }
}

}  // namespace vorkel::db

/*
 * Stores monitor check results in MySQL, one table per local calendar month named
 * vk_check_logs_YYYYMM, with the older single vk_check_logs table still read and purged. Writes
 * map each row's timestamp to its month table and go through InsertRowsEnsuring. That function
 * consults a process-wide KnownTables cache so a table is created, and its columns migrated, only
 * when it is not yet known or an insert reports it missing. Reads list matching tables from
 * information_schema, keep those whose month lies in the query range, and union one filtered
 * select per table. Drop and purge forget tables in that cache so later inserts create them again.
 */
#include "monitor/checklog.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/regex/regex.h"

namespace vorkel::monitor {
namespace {

using db::Args;
using db::Database;
using db::RowMap;
using db::Value;
using platform::Error;
using platform::Result;

// Table names are spliced into SQL text, so the name checks against these constants and the
// pattern below stand in for escaping.
constexpr std::string_view kLegacyTable = "vk_check_logs";
constexpr std::string_view kShardPrefix = "vk_check_logs_";
// The same shape as ShardName(), written with [0-9] for the server's REGEXP; rows it returns are
// still checked again in C++.
constexpr const char* kShardPattern = "^vk_check_logs_[0-9]{6}$";
constexpr size_t kErrorMessageBytes = 512;
constexpr size_t kErrorTypeBytes = 32;

constexpr const char* kDefaultColumns =
    "l.id, l.monitor_id, l.status_code, l.response_ms, l.is_up, l.error_type, "
    "l.error_message, l.checked_at";
constexpr const char* kJoinColumns =
    "l.id, l.monitor_id, l.status_code, l.response_ms, l.is_up, l.error_type, "
    "l.error_message, l.checked_at, m.name AS monitor_name, m.url AS monitor_url";

const platform::regex::Regexp& ShardName() {
  // Allocated once and never freed, so it stays usable even while other statics are being
  // destroyed.
  static const auto* re =
      new platform::regex::Regexp(platform::regex::Regexp::MustCompile(R"(^vk_check_logs_\d{6}$)"));
  return *re;
}

// Month tables known to exist, per database handle. A table dropped behind our back shows
// as a failed insert, which forgets it and ensures it again.
class KnownTables {
 public:
  bool Has(const Database* db, const std::string& name) {
    std::scoped_lock lock(mu_);
    return known_.count({db, name}) > 0;
  }
  void Add(const Database* db, const std::string& name) {
    std::scoped_lock lock(mu_);
    known_.insert({db, name});
  }
  void Forget(const Database* db, const std::string& name) {
    std::scoped_lock lock(mu_);
    known_.erase({db, name});
  }

 private:
  // Guards known_.
  std::mutex mu_;
  // Keyed by the handle's address as well as the name, so two databases never share an entry.
  std::set<std::pair<const Database*, std::string>> known_;
};

KnownTables& Known() {
  static auto* k = new KnownTables;
  return *k;
}

// 1146 is MySQL's "table doesn't exist" error; only that error makes an insert retry after
// creating the table.
bool IsMissingTable(const Error& err) { return platform::HasPrefix(err.message(), "Error 1146 "); }

// Uses local time, so a timestamp in March 2024 local time gives "202403" whatever the UTC month
// is.
std::string MonthKey(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  tm local{};
  localtime_r(&t, &local);
  return platform::Sprintf("%04d%02d", local.tm_year + 1900, local.tm_mon + 1);
}

// A row value whatever its column's name case (information_schema names vary by server).
const Value* Column(const RowMap& row, std::string_view name) {
  // An exact match is tried first; the case-insensitive scan runs only when it fails.
  auto it = row.find(std::string(name));
  if (it != row.end()) return &it->second;
  for (const auto& [k, v] : row) {
    if (platform::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

int64_t toInt64Shard(const Value* v) { return platform::mysql::ValueToInt64(v, true); }

// A missing column reads as an empty string, which then fails the table-name checks.
std::string toStringShard(const Value* v) { return v == nullptr ? "" : v->ToText(); }

}  // namespace

bool isCheckLogShardTable(std::string_view name) {
  return name == kLegacyTable || ShardName().FullMatch(name);
}

std::string CheckLogTableForUnix(int64_t unix) {
  // Zero or negative means "now", which is how CurrentTable picks the current month's table.
  if (unix <= 0) unix = static_cast<int64_t>(std::time(nullptr));
  return std::string(kShardPrefix) + MonthKey(unix);
}

namespace {

std::string CurrentTable() { return CheckLogTableForUnix(0); }

Result<bool> checkLogTableExists(Database& db, const std::string& name) {
  auto n = db.GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = ?",
      {name});
  if (!n) return n.error();
  return toInt64Shard(&*n) > 0;
}

Result<void> ensureCheckLogShardColumns(Database& db, const std::string& name) {
  // Names that are not check-log tables, and tables that do not exist, are left untouched without
  // an error.
  if (!isCheckLogShardTable(name)) return platform::Ok();
  auto exists = checkLogTableExists(db, name);
  if (!exists) return exists.error();
  if (!*exists) return platform::Ok();
  // probe_region_code is added AFTER probe_node_id, so this order must be kept.
  static const std::pair<const char*, const char*> kColumns[] = {
      {"probe_node_id",
       "ADD COLUMN probe_node_id VARCHAR(64) NOT NULL DEFAULT 'local' AFTER "
       "monitor_id"},
      {"probe_region_code",
       "ADD COLUMN probe_region_code VARCHAR(32) NOT NULL DEFAULT "
       "'default' AFTER probe_node_id"},
  };
  for (const auto& [column, ddl] : kColumns) {
    auto n = db.GetOnePrepared(
        "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
        "table_name = ? AND column_name = ?",
        {name, column});
    if (!n) return n.error();
    // A column that is already present is skipped, so running the migration again changes nothing.
    if (toInt64Shard(&*n) > 0) continue;
    auto r = db.UpdatePrepared(platform::Sprintf("ALTER TABLE `%s` %s", name, ddl));
    if (!r) return r.error();
  }
  return platform::Ok();
}

Result<std::vector<std::string>> listCheckLogTables(Database& db) {
  auto rows = db.GetAllPrepared(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "(table_name = ? OR table_name REGEXP ?)",
      {std::string(kLegacyTable), kShardPattern});
  if (!rows) return rows.error();
  std::set<std::string> names;
  for (const RowMap& row : *rows) {
    // Names are lowercased before the check and deduplicated by the set, which also returns them
    // sorted.
    std::string name = platform::ToLowerASCII(toStringShard(Column(row, "table_name")));
    if (isCheckLogShardTable(name)) names.insert(std::move(name));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<std::string>> checkLogTablesForRange(Database& db, const CheckLogQuery& q) {
  auto all = listCheckLogTables(db);
  if (!all) return all.error();
  // With neither bound set, every table is searched.
  if (q.Since <= 0 && q.Until <= 0) return all;
  // Six-digit keys compare as strings in numeric order. Example: Since in 2024-02 and no Until
  // keeps tables "202402" through the current month.
  const std::string first = q.Since > 0 ? MonthKey(q.Since) : "197001";
  const std::string last = q.Until > 0 ? MonthKey(q.Until) : MonthKey(std::time(nullptr));
  std::vector<std::string> kept;
  for (const std::string& name : *all) {
    if (name == kLegacyTable) {
      // The legacy table has no month in its name, so it is searched for every range.
      kept.push_back(name);
      continue;
    }
    std::string key = name.substr(kShardPrefix.size());
    if (key >= first && key <= last) kept.push_back(name);
  }
  return kept;
}

bool checkLogNeedsMonitorJoin(const CheckLogQuery& q) {
  // A keyword filters on monitor name and URL, which forces the join even when JoinMonitor is off.
  return q.JoinMonitor || !platform::TrimSpace(q.Keyword).empty();
}

std::string buildCheckLogWhere(const CheckLogQuery& q, Args* args) {
  // The leading 1=1 keeps the joined text valid when no filter applies.
  std::vector<std::string> parts = {"1=1"};
  if (q.MonitorID > 0) {
    parts.emplace_back("l.monitor_id=?");
    // Each placeholder's value is appended in the same order as the clause that uses it.
    args->emplace_back(q.MonitorID);
  }
  const std::string node(platform::TrimSpace(q.ProbeNodeID));
  if (!node.empty()) {
    parts.emplace_back("l.probe_node_id=?");
    args->emplace_back(node);
  }
  if (q.Since > 0) {
    parts.emplace_back("l.checked_at>=?");
    args->emplace_back(q.Since);
  }
  if (q.Until > 0) {
    parts.emplace_back("l.checked_at<=?");
    args->emplace_back(q.Until);
  }
  // OnlyOK takes precedence when both flags are set.
  if (q.OnlyOK) {
    parts.emplace_back("l.is_up=1");
  } else if (q.OnlyFailed) {
    parts.emplace_back("l.is_up=0");
  }
  const std::string keyword(platform::TrimSpace(q.Keyword));
  if (!keyword.empty()) {
    parts.emplace_back("(m.name LIKE ? OR m.url LIKE ?)");
    args->emplace_back("%" + keyword + "%");
    args->emplace_back("%" + keyword + "%");
  }
  return platform::Join(parts, " AND ");
}

std::string Source(const std::string& table, const CheckLogQuery& q) {
  return checkLogNeedsMonitorJoin(q) ? table + " l INNER JOIN vk_monitors m ON m.id=l.monitor_id"
                                     : table + " l";
}

// The caller's select list, refused unless every item is a check-log column.
Result<std::string> SelectList(const CheckLogQuery& q) {
  // JoinMonitor ignores q.Columns and always uses the fixed joined list.
  if (q.JoinMonitor) return std::string(kJoinColumns);
  const std::string columns(platform::TrimSpace(q.Columns));
  if (columns.empty()) return std::string(kDefaultColumns);
  static const std::set<std::string, std::less<>> kKnown = {
      "id",          "monitor_id", "probe_node_id", "probe_region_code", "status_code",
      "response_ms", "is_up",      "error_type",    "error_message",     "checked_at"};
  std::vector<std::string> items;
  for (const std::string& raw : platform::Split(columns, ",")) {
    std::string item(platform::TrimSpace(raw));
    std::string_view name = item;
    if (platform::HasPrefix(name, "l.")) name.remove_prefix(2);
    // Only names in kKnown reach the SQL, so a caller cannot inject expressions. Example: "id,
    // l.is_up" becomes "l.id, l.is_up", and "id;" fails.
    if (kKnown.find(name) == kKnown.end()) {
      return platform::Errorf("invalid check log column: %q", item);
    }
    items.push_back("l." + std::string(name));
  }
  return platform::Join(items, ", ");
}

// Returns the month's last second in local time. Example: "202402" → mktime(2024-03-01 00:00) − 1,
// the end of Feb 29; "202312" rolls over to January 2024.
int64_t monthEndUnix(std::string_view key) {
  if (key.size() != 6) return -1;
  for (char c : key) {
    if (c < '0' || c > '9') return -1;
  }
  const int year = std::stoi(std::string(key.substr(0, 4)));
  const int month = std::stoi(std::string(key.substr(4)));
  if (month < 1 || month > 12) return -1;
  tm next{};
  next.tm_year = (month == 12 ? year + 1 : year) - 1900;
  next.tm_mon = month == 12 ? 0 : month;
  next.tm_mday = 1;
  // -1 lets mktime decide whether daylight saving applies on that date.
  next.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&next)) - 1;
}

Result<void> fillCheckLogTableTimeRange(Database& db, CheckLogTableMeta* meta) {
  auto row = db.GetRowPrepared(platform::Sprintf(
      "SELECT MIN(checked_at) AS min_at, MAX(checked_at) AS max_at, COUNT(*) AS cnt FROM %s",
      meta->TableName));
  if (!row) return row.error();
  // A missing row leaves the fields as they were.
  if (!*row) return platform::Ok();
  meta->MinCheckedAt = toInt64Shard(Column(**row, "min_at"));
  meta->MaxCheckedAt = toInt64Shard(Column(**row, "max_at"));
  const int64_t count = toInt64Shard(Column(**row, "cnt"));
  // An exact COUNT(*) above zero replaces the estimate from information_schema's table_rows.
  if (count > 0) meta->RowCount = count;
  return platform::Ok();
}

// Most rows in one insert. Inserts take 1, 2, 4 ... of them, so a handful of statement texts
// per table serve every batch size from the statement cache.
constexpr size_t kMaxRowsPerInsert = 256;
constexpr size_t kCheckLogColumns = 9;

// Example: rows = 2 gives "... VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?, ?, ?, ?)",
// 18 placeholders.
std::string InsertSQL(const std::string& table, size_t rows) {
  std::string sql = platform::Sprintf(
      "INSERT INTO %s (monitor_id, probe_node_id, probe_region_code, status_code, response_ms, "
      "is_up, error_type, error_message, checked_at) VALUES ",
      table);
  for (size_t i = 0; i < rows; ++i)
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

void AppendRowArgs(const CheckLogRow& row, Args* args) {
  std::string node(platform::TrimSpace(row.ProbeNodeID));
  std::string region(platform::TrimSpace(row.ProbeRegionCode));
  // Blank probe fields get the same defaults as the column definitions.
  if (node.empty()) node = "local";
  if (region.empty()) region = "default";
  // A split or invalid character fails a strict-mode insert, and the check would be lost.
  const std::string type = platform::ToValidUTF8(row.ErrorType);
  const std::string message = platform::ToValidUTF8(row.ErrorMessage);
  args->emplace_back(row.MonitorID);
  args->emplace_back(std::move(node));
  args->emplace_back(std::move(region));
  args->emplace_back(row.StatusCode);
  args->emplace_back(row.ResponseMs);
  args->emplace_back(row.IsUp);
  // Cuts are made on character boundaries so they fit VARCHAR(32) and VARCHAR(512) without
  // splitting a character.
  args->emplace_back(std::string(platform::CutBytesAtBoundary(type, kErrorTypeBytes)));
  args->emplace_back(std::string(platform::CutBytesAtBoundary(message, kErrorMessageBytes)));
  args->emplace_back(row.CheckedAt);
}

Result<void> InsertRows(Database& db, const std::string& table, const CheckLogRow* rows, size_t n) {
  Args args;
  // Nine values per row, matching kCheckLogColumns and each group of InsertSQL.
  args.reserve(n * kCheckLogColumns);
  for (size_t i = 0; i < n; ++i) AppendRowArgs(rows[i], &args);
  auto r = db.InsertPrepared(InsertSQL(table, n), args);
  if (!r) return r.error();
  return platform::Ok();
}

// One insert into `table`, which is made first when it is not known to exist.
Result<void> InsertRowsEnsuring(Database& db, const std::string& table, const CheckLogRow* rows,
                                size_t n) {
  if (Known().Has(&db, table)) {
    auto r = InsertRows(db, table, rows, n);
    // Success and any error other than a missing table are returned as they are; a missing table
    // drops the cache entry and falls through to recreate it.
    if (r || !IsMissingTable(r.error())) return r;
    Known().Forget(&db, table);
  }
  // CREATE TABLE IF NOT EXISTS and the column check also bring an older existing table up to date
  // before the insert.
  if (auto r = EnsureCheckLogTable(db, table); !r) return r;
  Known().Add(&db, table);
  return InsertRows(db, table, rows, n);
}

}  // namespace

Result<void> EnsureCheckLogTable(Database& db, std::string_view raw) {
  const std::string name(raw);
  // Validation must come before the name is formatted into the CREATE statement.
  if (!isCheckLogShardTable(name)) return platform::Errorf("invalid check log table: %s", name);
  auto r = db.UpdatePrepared(platform::Sprintf(
      "CREATE TABLE IF NOT EXISTS %s (id BIGINT(20) NOT NULL AUTO_INCREMENT, monitor_id "
      "BIGINT(20) NOT NULL, probe_node_id VARCHAR(64) NOT NULL DEFAULT 'local', "
      "probe_region_code VARCHAR(32) NOT NULL DEFAULT 'default', status_code INT(11) NOT NULL "
      "DEFAULT 0, response_ms INT(11) NOT NULL DEFAULT 0, is_up TINYINT(1) NOT NULL DEFAULT 0, "
      "error_type VARCHAR(32) NOT NULL DEFAULT '', error_message VARCHAR(512) NOT NULL DEFAULT "
      "'', checked_at INT(11) NOT NULL DEFAULT 0, PRIMARY KEY (id), KEY idx_monitor_time "
      "(monitor_id, checked_at), KEY idx_monitor_node_time (monitor_id, probe_node_id, "
      "checked_at)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci "
      "COMMENT='探测日志分表'",
      name));
  if (!r) return r.error();
  return ensureCheckLogShardColumns(db, name);
}

Result<void> MigrateAllCheckLogShardTables(Database& db) {
  auto tables = listCheckLogTables(db);
  if (!tables) return tables.error();
  for (const std::string& name : *tables) {
    if (auto r = ensureCheckLogShardColumns(db, name); !r) return r;
  }
  const std::string current = CurrentTable();
  // Creating the current month up front and caching it lets the first insert skip the existence
  // check.
  if (auto r = EnsureCheckLogTable(db, current); !r) return r;
  Known().Add(&db, current);
  return platform::Ok();
}

PartialCount InsertCheckLogRows(Database& db, const std::vector<CheckLogRow>& rows) {
  PartialCount out;
  size_t i = 0;
  while (i < rows.size()) {
    const std::string table = CheckLogTableForUnix(rows[i].CheckedAt);
    size_t run = 1;
    while (i + run < rows.size() && CheckLogTableForUnix(rows[i + run].CheckedAt) == table) ++run;
    while (run > 0) {
      size_t n = kMaxRowsPerInsert;
      while (n > run) n /= 2;
      if (auto r = InsertRowsEnsuring(db, table, &rows[i], n); !r) {
        // count keeps the rows already inserted, so the caller knows how many landed before the
        // failure.
        out.error = r.error();
        return out;
      }
      i += n;
      run -= n;
      out.count += static_cast<int64_t>(n);
    }
  }
  return out;
}

Result<void> InsertCheckLog(Database& db, int64_t monitorID, std::string_view probeNodeID,
                            std::string_view probeRegionCode, int64_t statusCode,
                            int64_t responseMs, int isUp, std::string_view errorType,
                            std::string_view errorMessage, int64_t checkedAt) {
  CheckLogRow row;
  row.MonitorID = monitorID;
  row.ProbeNodeID = std::string(probeNodeID);
  row.ProbeRegionCode = std::string(probeRegionCode);
  row.StatusCode = statusCode;
  row.ResponseMs = responseMs;
  row.IsUp = isUp;
  row.ErrorType = std::string(errorType);
  row.ErrorMessage = std::string(errorMessage);
  row.CheckedAt = checkedAt;
  const std::string table = CheckLogTableForUnix(checkedAt);
  return InsertRowsEnsuring(db, table, &row, 1);
}

Result<std::vector<RowMap>> QueryCheckLogs(Database& db, const CheckLogQuery& q) {
  auto select = SelectList(q);
  if (!select) return select.error();
  auto tables = checkLogTablesForRange(db, q);
  if (!tables) return tables.error();
  // With no matching tables the result is empty without any query.
  if (tables->empty()) return std::vector<RowMap>{};
  Args args;
  std::vector<std::string> selects;
  for (const std::string& table : *tables) {
    // buildCheckLogWhere runs once per table, so args holds one copy of the filter values per
    // branch, in union order.
    const std::string where = buildCheckLogWhere(q, &args);
    selects.push_back(
        platform::Sprintf("SELECT %s FROM %s WHERE %s", *select, Source(table, q), where));
  }
  std::string sql = "SELECT * FROM (" + platform::Join(selects, " UNION ALL ") +
                    ") AS merged ORDER BY checked_at " + (q.Ascending ? "ASC" : "DESC");
  // OFFSET is added only together with LIMIT.
  if (q.Limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(q.Limit);
    if (q.Offset > 0) {
      sql += " OFFSET ?";
      args.emplace_back(q.Offset);
    }
  }
  return db.GetAllPrepared(sql, args);
}

Result<int64_t> CountCheckLogs(Database& db, const CheckLogQuery& q) {
  auto tables = checkLogTablesForRange(db, q);
  if (!tables) return tables.error();
  int64_t total = 0;
  for (const std::string& table : *tables) {
    // Each table gets fresh args because each COUNT is its own statement.
    Args args;
    const std::string where = buildCheckLogWhere(q, &args);
    auto n = db.GetOnePrepared(
        platform::Sprintf("SELECT COUNT(*) FROM %s WHERE %s", Source(table, q), where), args);
    if (!n) return n.error();
    total += toInt64Shard(&*n);
  }
  return total;
}

Result<std::vector<CheckLogTableMeta>> ListCheckLogTableMeta(Database& db) {
  auto rows = db.GetAllPrepared(
      "SELECT table_name, table_rows, data_length, index_length FROM information_schema.tables "
      "WHERE table_schema = DATABASE() AND (table_name = ? OR table_name REGEXP ?) ORDER BY "
      "table_name DESC",
      {std::string(kLegacyTable), kShardPattern});
  if (!rows) return rows.error();
  const std::string current = CurrentTable();
  std::vector<CheckLogTableMeta> out;
  for (const RowMap& row : *rows) {
    CheckLogTableMeta m;
    m.TableName = platform::ToLowerASCII(toStringShard(Column(row, "table_name")));
    if (!isCheckLogShardTable(m.TableName)) continue;
    m.RowCount = toInt64Shard(Column(row, "table_rows"));
    m.DataSize =
        toInt64Shard(Column(row, "data_length")) + toInt64Shard(Column(row, "index_length"));
    m.DataSizeLabel = formatBytes(m.DataSize);
    m.IsCurrentMonth = m.TableName == current;
    m.IsLegacy = m.TableName == kLegacyTable;
    // Only the current month is protected; the legacy table may also be dropped.
    m.CanDrop = !m.IsCurrentMonth;
    if (m.IsLegacy) {
      m.MonthKey = "legacy";
      m.MonthLabel = "旧版单表（vk_check_logs）";
    } else {
      m.MonthKey = m.TableName.substr(kShardPrefix.size());
      m.MonthLabel = formatMonthLabel(m.MonthKey);
    }
    // One aggregate query per listed table fills in the exact time range and count.
    if (auto r = fillCheckLogTableTimeRange(db, &m); !r) return r.error();
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Non-legacy tables sort before the legacy one, newest month first.
    if (a.IsLegacy != b.IsLegacy) return b.IsLegacy;
    return a.TableName > b.TableName;
  });
  return out;
}

PartialCount DropCheckLogTables(Database& db, const std::vector<std::string>& names) {
  const std::string current = CurrentTable();
  PartialCount out;
  for (const std::string& raw : names) {
    const std::string name = platform::ToLowerASCII(platform::TrimSpace(raw));
    // Blank entries are skipped without counting; any other refusal stops the loop and keeps the
    // count so far.
    if (name.empty()) continue;
    if (name == current) {
      out.error = platform::Errorf("不能删除当月日志表 %s", name);
      return out;
    }
    if (!isCheckLogShardTable(name)) {
      out.error = platform::Errorf("非法日志表名: %s", name);
      return out;
    }
    auto exists = checkLogTableExists(db, name);
    if (!exists) {
      out.error = exists.error();
      return out;
    }
    // A table that does not exist is skipped and not counted.
    if (!*exists) continue;
    // The cache entry is removed before the DROP, so later inserts will create the table again.
    Known().Forget(&db, name);
    auto r = db.UpdatePrepared("DROP TABLE `" + name + "`");
    if (!r) {
      out.error = r.error();
      return out;
    }
    ++out.count;
  }
  return out;
}

PartialCount PurgeCheckLogsBefore(Database& db, int64_t cutoff) {
  PartialCount out;
  // A cutoff of zero or below deletes nothing.
  if (cutoff <= 0) return out;
  auto tables = listCheckLogTables(db);
  if (!tables) {
    out.error = tables.error();
    return out;
  }
  auto delete_older = [&](const std::string& table) {
    auto n = db.DeletePrepared(platform::Sprintf("DELETE FROM %s WHERE checked_at < ?", table),
                               {cutoff});
    if (!n) {
      out.error = n.error();
      return false;
    }
    out.count += *n;
    return true;
  };
  for (const std::string& table : *tables) {
    if (table == kLegacyTable) {
      // The legacy table is purged row by row, since its name carries no month.
      if (!delete_older(table)) return out;
      continue;
    }
    const int64_t end = monthEndUnix(std::string_view(table).substr(kShardPrefix.size()));
    // Names whose suffix is not a valid month are skipped.
    if (end < 0) continue;
    // Example: with a cutoff in mid-March, "202402" ends earlier and is dropped whole, adding 1 to
    // count, while "202403" only loses rows older than the cutoff, adding their number.
    if (end < cutoff) {
      Known().Forget(&db, table);
      auto r = db.UpdatePrepared(platform::Sprintf("DROP TABLE IF EXISTS %s", table));
      if (!r) {
        out.error = r.error();
        return out;
      }
      ++out.count;
    } else if (!delete_older(table)) {
      return out;
    }
  }
  return out;
}

std::string formatBytes(int64_t size) {
  if (size <= 0) return "0 B";
  if (size < 1024) return platform::Sprintf("%d B", size);
  static const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  int exp = 0;
  double div = 1024;
  // Example: 1536 gives "1.5 KB"; 5 × 1024³ divides twice more and gives "5.0 GB". exp stops at 3,
  // so larger sizes stay in TB.
  for (int64_t n = size / 1024; n >= 1024 && exp < 3; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return platform::Sprintf("%.1f %s", static_cast<double>(size) / div, kUnits[exp]);
}

std::string formatMonthLabel(std::string_view key) {
  // Keys that are not six digits, such as "legacy", are returned unchanged.
  if (key.size() != 6 || key.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::string(key);
  }
  std::string_view month = key.substr(4);
  while (month.size() > 1 && month.front() == '0') month.remove_prefix(1);
  return std::string(key.substr(0, 4)) + " 年 " + std::string(month) + " 月";
}

}  // namespace vorkel::monitor

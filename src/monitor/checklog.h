// Check logs: one MySQL table per calendar month ("vk_check_logs_YYYYMM", local time) plus
// the legacy single table "vk_check_logs": creating and completing the tables, inserting one
// check, reading and counting across the month tables of a time range, the admin overview,
// dropping tables and the retention purge.
//
// Thread-safe: every step is one statement (creation is idempotent) or a run of them. The only state is the
// set of month tables known to exist, so an insert does not ask the server each time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "platform/base/error.h"

namespace vorkel::monitor {

// The filter for reading and counting check logs. Zero and blank fields filter nothing.
struct CheckLogQuery {
  int64_t MonitorID = 0;     // only this monitor when > 0
  std::string ProbeNodeID;   // only this node when non-blank (trimmed)
  int64_t Since = 0;         // checks at or after it when > 0; picks the first month table
  int64_t Until = 0;         // checks at or before it when > 0; picks the last month table
                             // (the current month when 0 and Since is set)
  bool OnlyFailed = false;   // is_up = 0
  bool OnlyOK = false;       // is_up = 1; wins over OnlyFailed
  std::string Keyword;       // monitors whose name or URL contains it (LIKE); joins vk_monitors
  int64_t Limit = 0;         // at most this many rows when > 0
  int64_t Offset = 0;        // skipped rows; only with a Limit
  bool JoinMonitor = false;  // join vk_monitors, adding monitor_name and monitor_url
  bool Ascending = false;    // oldest first; newest first otherwise
  // Select list when non-blank (ignored with JoinMonitor): comma-separated check-log column
  // names, each optionally prefixed "l."; anything else fails the query.
  std::string Columns;
};

// One check-log table as the admin console lists it.
struct CheckLogTableMeta {
  std::string TableName;      // lower case
  std::string MonthKey;       // "legacy", or YYYYMM
  std::string MonthLabel;     // "2026 年 3 月", or "旧版单表（vk_check_logs）"
  int64_t RowCount = 0;       // exact when the table has rows, else the server's estimate
  int64_t DataSize = 0;       // data and index bytes
  std::string DataSizeLabel;  // "1.5 KB"
  int64_t MinCheckedAt = 0;   // 0 for an empty table
  int64_t MaxCheckedAt = 0;
  bool IsCurrentMonth = false;
  bool IsLegacy = false;
  bool CanDrop = false;  // every table but the current month's
};

// A count of what was done, and the error that stopped it (what was done before stays).
struct PartialCount {
  int64_t count = 0;
  std::optional<platform::Error> error;
  bool ok() const { return !error.has_value(); }
};

// The month table of `unix` in local time; 0 or less means now.
std::string CheckLogTableForUnix(int64_t unix);

// "vk_check_logs" or "vk_check_logs_" followed by six digits.
bool isCheckLogShardTable(std::string_view name);

// Creates the table when missing and adds the probe-node columns an older table lacks.
// Fails with "invalid check log table: %s" for a name that is no check-log table.
platform::Result<void> EnsureCheckLogTable(db::Database& db, std::string_view table);

// Start-up: completes the columns of every check-log table, then ensures the current month's.
platform::Result<void> MigrateAllCheckLogShardTables(db::Database& db);

// One check as a check-log table keeps it.
struct CheckLogRow {
  int64_t MonitorID = 0;
  std::string ProbeNodeID;      // blank: "local"
  std::string ProbeRegionCode;  // blank: "default"
  int64_t StatusCode = 0;
  int64_t ResponseMs = 0;
  int IsUp = 0;
  std::string ErrorType;     // kept to 32 bytes at a character boundary
  std::string ErrorMessage;  // kept to 512 bytes at a character boundary
  int64_t CheckedAt = 0;     // picks the month table (0 or less: the current one)
};

// Writes the rows in order, each run of rows of one month into its table (made on demand)
// with multi-row inserts, the values as InsertCheckLog keeps them. The count is the rows
// written before the error that stopped it, if any; those rows are written for good.
PartialCount InsertCheckLogRows(db::Database& db, const std::vector<CheckLogRow>& rows);

// Writes one check into the table of its month (made on demand). A blank node and region
// become "local" and "default"; the message is kept to 512 bytes at a character boundary.
platform::Result<void> InsertCheckLog(db::Database& db, int64_t monitorID,
                                      std::string_view probeNodeID,
                                      std::string_view probeRegionCode, int64_t statusCode,
                                      int64_t responseMs, int isUp, std::string_view errorType,
                                      std::string_view errorMessage, int64_t checkedAt);

// The rows of the month tables of the query's range (and the legacy table), merged and
// ordered by checked_at. No table: an empty list.
platform::Result<std::vector<db::RowMap>> QueryCheckLogs(db::Database& db,
                                                              const CheckLogQuery& q);

// The number of rows QueryCheckLogs would give without Limit and Offset.
platform::Result<int64_t> CountCheckLogs(db::Database& db, const CheckLogQuery& q);

// Every check-log table, newest month first and the legacy table last.
platform::Result<std::vector<CheckLogTableMeta>> ListCheckLogTableMeta(db::Database& db);

// Drops the named tables in order (trimmed, any case; missing tables are skipped). Stops with
// "不能删除当月日志表 %s" at the current month's table and "非法日志表名: %s" at any other
// name; the count is the tables dropped.
PartialCount DropCheckLogTables(db::Database& db, const std::vector<std::string>& names);

// Removes checks older than `cutoff` (Unix seconds; 0 or less does nothing): month tables
// wholly before it are dropped, the others and the legacy table lose their older rows. The
// count is rows deleted plus one per dropped table.
PartialCount PurgeCheckLogsBefore(db::Database& db, int64_t cutoff);

// "0 B", "1023 B", "1.5 KB", ... up to TB.
std::string formatBytes(int64_t size);

// "2026 年 3 月" for "202603"; any other key unchanged.
std::string formatMonthLabel(std::string_view key);

}  // namespace vorkel::monitor

// Start-up schema patches: bring a database made by an older schema script up to what the
// current code reads and writes. Each patch tests first, so a patched database is left as
// it is.
#include <string>

#include "db/database.h"
#include "db/database_internal.h"
#include "platform/base/log.h"

namespace vorkel::db {

namespace {

using platform::Ok;
using platform::Result;

// Both prefixes end in a space so that a WHERE clause can be appended directly. Every probe below
// restricts itself to the current schema with table_schema = DATABASE().
constexpr const char* kTableCount = "SELECT COUNT(*) FROM information_schema.tables ";
constexpr const char* kColumnCount = "SELECT COUNT(*) FROM information_schema.columns ";

// Runs a single-value prepared query and converts the value with schemaCount. A query error is
// passed back unchanged, so a failed probe stops its caller before any ALTER runs.
Result<int64_t> Count(Database& db, const std::string& statement, const Args& args = {}) {
  auto v = db.GetOnePrepared(statement, args);
  if (!v) return v.error();
  return schemaCount(*v);
}

// Runs a schema-changing statement without arguments. Only success or the error is kept; the
// affected-row count is dropped.
Result<void> Change(Database& db, const std::string& statement) {
  auto r = db.UpdatePrepared(statement);
  if (!r) return r.error();
  return Ok();
}

// Creates vk_announcements only when information_schema shows no such table in the current schema.
// Its time columns are BIGINT from the start, so widenTimeColumns finds nothing to change on a
// table created here.
Result<void> ensureAnnouncementsTable(Database& db) {
  auto n = Count(db, std::string(kTableCount) +
                         "WHERE table_schema = DATABASE() AND table_name = 'vk_announcements'");
  if (!n) return n.error();
  if (*n > 0) return Ok();
  const std::string create =
      "CREATE TABLE IF NOT EXISTS vk_announcements ("
      "id BIGINT(20) NOT NULL AUTO_INCREMENT, "
      "show_in_nav TINYINT(1) NOT NULL DEFAULT 0, "
      "nav_text_color VARCHAR(32) NOT NULL DEFAULT '', "
      "sort_order INT(11) NOT NULL DEFAULT 0, "
      "status INT(11) NOT NULL DEFAULT 0, "
      "title VARCHAR(255) NOT NULL DEFAULT '', "
      "body MEDIUMTEXT NULL, "
      "published_at BIGINT(20) NOT NULL DEFAULT 0, "
      "created_at BIGINT(20) NOT NULL DEFAULT 0, "
      "updated_at BIGINT(20) NOT NULL DEFAULT 0, "
      "created_by BIGINT(20) NOT NULL DEFAULT 0, "
      "PRIMARY KEY (id), "
      "KEY idx_vk_announce_nav (show_in_nav, status, sort_order), "
      "KEY idx_vk_announce_pub (status, published_at)"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
  // The log line is written only after the create succeeded.
  if (auto r = Change(db, create); !r) return r;
  platform::Logf("[db] schema patch: created vk_announcements");
  return Ok();
}

// Each column is added only when its (table, column) count is zero. The first probe or ALTER error
// returns at once and leaves the earlier columns in place; the next start-up resumes with the
// rest, because each test runs first.
Result<void> applyProbeNodeAlertSchemaPatches(Database& db) {
  struct ColumnPatch {
    const char* table;
    const char* column;
    const char* change;
  };
  // In this order: the second AFTER clause names the column the first one adds.
  static const ColumnPatch kPatches[] = {
      {"vk_monitor_probe_nodes", "down_alert_count",
       "ADD COLUMN down_alert_count INT(11) NOT NULL DEFAULT 0 COMMENT '当前故障期该节点已发 down "
       "次数' AFTER consecutive_failures"},
      {"vk_monitor_probe_nodes", "last_down_alert_at",
       "ADD COLUMN last_down_alert_at BIGINT(20) NOT NULL DEFAULT 0 COMMENT '该节点上次 down/提醒 "
       "Unix 时间' AFTER down_alert_count"},
      {"vk_alert_events", "probe_node_id",
       "ADD COLUMN probe_node_id VARCHAR(64) NOT NULL DEFAULT '' COMMENT "
       "'触发告警的探测节点，空=历史单节点' AFTER monitor_id"},
  };
  for (const ColumnPatch& p : kPatches) {
    auto n = Count(db,
                   std::string(kColumnCount) +
                       "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ?",
                   {p.table, p.column});
    if (!n) return n.error();
    if (*n > 0) continue;
    // The table and column come from the fixed list above. They are bound as parameters in the
    // count, but concatenated into the ALTER.
    if (auto r = Change(db, std::string("ALTER TABLE ") + p.table + " " + p.change); !r) return r;
    platform::Logf("[db] schema patch: added %s.%s", p.table, p.column);
  }
  return Ok();
}

// Unix times in signed 32-bit columns overflow in January 2038; older scripts made these so.
Result<void> widenTimeColumns(Database& db) {
  struct TimeColumn {
    const char* table;
    const char* column;
    const char* comment;
  };
  // MODIFY COLUMN replaces the whole column definition, so a column's existing comment is restated
  // here or it would be lost.
  static const TimeColumn kColumns[] = {
      {"vk_monitor_probe_nodes", "last_down_alert_at", "该节点上次 down/提醒 Unix 时间"},
      {"vk_announcements", "published_at", ""},
      {"vk_announcements", "created_at", ""},
      {"vk_announcements", "updated_at", ""},
  };
  // The count matches only a column that exists and is not bigint. An absent column or an already
  // widened one gives 0 and is skipped; an INT published_at gives 1 and is modified.
  for (const TimeColumn& c : kColumns) {
    auto n = Count(db,
                   std::string(kColumnCount) +
                       "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ? "
                       "AND data_type <> 'bigint'",
                   {c.table, c.column});
    if (!n) return n.error();
    if (*n == 0) continue;
    std::string change = std::string("ALTER TABLE ") + c.table + " MODIFY COLUMN " + c.column +
                         " BIGINT(20) NOT NULL DEFAULT 0";
    // An empty comment adds no COMMENT clause at all.
    if (*c.comment != '\0') change += std::string(" COMMENT '") + c.comment + "'";
    if (auto r = Change(db, change); !r) return r;
    platform::Logf("[db] schema patch: widened %s.%s to BIGINT", c.table, c.column);
  }
  return Ok();
}

}  // namespace

// Runs the probe-node patches before widenTimeColumns. A last_down_alert_at missing from an older
// database is therefore added as BIGINT first, and the widening step then leaves it alone.
Result<void> applySchemaPatches(Database& db) {
  auto users = Count(
      db, std::string(kTableCount) + "WHERE table_schema = DATABASE() AND table_name = 'vk_users'");
  if (!users) return users.error();
  // A database the installer has not filled yet is left alone.
  if (*users == 0) return Ok();

  auto has_password = Count(db, std::string(kColumnCount) +
                                    "WHERE table_schema = DATABASE() AND table_name = 'vk_users' "
                                    "AND column_name = 'alert_detail_password'");
  if (!has_password) return has_password.error();
  // The column is added with default '', so existing users get an empty value.
  if (*has_password == 0) {
    auto r = Change(db,
                    "ALTER TABLE vk_users ADD COLUMN alert_detail_password VARCHAR(255) NOT NULL "
                    "DEFAULT '' COMMENT '告警/分享详情页访问密码(bcrypt)，空=不限制' AFTER "
                    "notify_on_recovery");
    if (!r) return r;
    platform::Logf("[db] schema patch: added vk_users.alert_detail_password");
  }

  // Each step returns the first error it meets, so the later patches wait for the next start-up.
  if (auto r = ensureAnnouncementsTable(db); !r) return r;
  if (auto r = applyProbeNodeAlertSchemaPatches(db); !r) return r;
  return widenTimeColumns(db);
}

}  // namespace vorkel::db

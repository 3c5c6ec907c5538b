// The start-up schema patches and install/database.sql.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "db/database.h"
#include "platform/base/log.h"
#include "support/test_db.h"

namespace vorkel::db {
namespace {

using testing::TestDB;

// On failure the expectation records why and nullptr is returned, so callers must ASSERT_NE before
// using the result.
std::unique_ptr<TestDB> NewDB() {
  auto t = TestDB::Create();
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(t).value() : nullptr;
}

// Column names of `table` in their order.
std::vector<std::string> Columns(Database& db, const std::string& table) {
  // Ordered by ordinal_position so tests can check where AFTER clauses placed added columns. A
  // failed query is recorded and yields an empty list.
  auto rows = db.GetAllPrepared(
      "SELECT column_name AS c FROM information_schema.columns WHERE table_schema = DATABASE() "
      "AND table_name = ? ORDER BY ordinal_position",
      {table});
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const RowMap& r : *rows) out.push_back(r.at("c").text());
  }
  return out;
}

// Counts matching rows in the current schema. A failed query is recorded and reported as absent.
bool TableExists(Database& db, const std::string& table) {
  auto n = db.GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = ?",
      {table});
  EXPECT_TRUE(n.ok());
  return n.ok() && schemaCount(*n) > 0;
}

// Opens `t` with OpenMySQL and returns the log lines it wrote, or the error text.
std::vector<std::string> OpenLogging(const TestDB& t, std::string* error = nullptr) {
  std::vector<std::string> logs;
  // The sink is installed only around OpenMySQL, so the list holds just what the open and its
  // schema patches logged. Each line passes through LogMessage, whose output is what the kLog
  // constants are compared against.
  platform::SetLogSinkForTest(
      [&](std::string_view line) { logs.push_back(testing::LogMessage(line)); });
  auto db = OpenMySQL(&t.config());
  platform::SetLogSinkForTest(nullptr);
  // The handle is closed at once, because only the open's effect on the schema matters. Without an
  // error pointer, a failed open fails the test.
  if (db.ok()) {
    (void)(*db)->Close();
  } else if (error != nullptr) {
    *error = db.error().message();
  } else {
    ADD_FAILURE() << db.error().message();
  }
  return logs;
}

// The tables as an older schema script left them.
const char* const kOldUsers =
    "CREATE TABLE vk_users (id BIGINT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64), "
    "alert_enabled TINYINT(1) NOT NULL DEFAULT 1, notify_on_recovery TINYINT(1) NOT NULL "
    "DEFAULT 1, max_monitors INT NOT NULL DEFAULT 0)";
// This layout has no down_alert_count or last_down_alert_at yet, and created_at is last, so the
// patches must insert their columns before it.
const char* const kOldProbeNodes =
    "CREATE TABLE vk_monitor_probe_nodes (id BIGINT AUTO_INCREMENT PRIMARY KEY, monitor_id "
    "BIGINT, probe_node_id VARCHAR(64), consecutive_failures INT NOT NULL DEFAULT 0, "
    "created_at BIGINT NOT NULL DEFAULT 0)";
// This layout has no probe_node_id; the patch is expected to add it after monitor_id.
const char* const kOldAlertEvents =
    "CREATE TABLE vk_alert_events (id BIGINT AUTO_INCREMENT PRIMARY KEY, monitor_id BIGINT, "
    "user_id BIGINT)";

// One expected log line per patch. When all patches run they log in this order: password,
// announcements table, down count, down time, alert-event node id.
const char* const kLogPassword = "[db] schema patch: added vk_users.alert_detail_password";
const char* const kLogAnnouncements = "[db] schema patch: created vk_announcements";
const char* const kLogDownCount =
    "[db] schema patch: added vk_monitor_probe_nodes.down_alert_count";
const char* const kLogDownAt = "[db] schema patch: added vk_monitor_probe_nodes.last_down_alert_at";
const char* const kLogNodeId = "[db] schema patch: added vk_alert_events.probe_node_id";
// Logged only when last_down_alert_at already exists with a narrower type. It comes after the
// alert-event patch in the log.
const char* const kLogWidenDownAt =
    "[db] schema patch: widened vk_monitor_probe_nodes.last_down_alert_at to BIGINT";

TEST(SchemaPatches, EachPatchRunsOnlyWhereItsChangeIsMissing) {
  // already holds statements that apply one patch's change by hand before the open. logs is the
  // exact expected patch log, so a patch that ran twice, ran when not needed or ran out of order
  // fails the case.
  struct Case {
    const char* name;
    std::vector<std::string> already;  // run after the old tables are made
    std::vector<std::string> logs;
  } cases[] = {
      {"nothing patched",
       {},
       {kLogPassword, kLogAnnouncements, kLogDownCount, kLogDownAt, kLogNodeId}},
      {"detail password present",
       {"ALTER TABLE vk_users ADD COLUMN alert_detail_password VARCHAR(255) NOT NULL DEFAULT '' "
        "AFTER notify_on_recovery"},
       {kLogAnnouncements, kLogDownCount, kLogDownAt, kLogNodeId}},
      {"announcements present",
       {"CREATE TABLE vk_announcements (id BIGINT PRIMARY KEY, title VARCHAR(10))",
        "INSERT INTO vk_announcements VALUES (1, 'kept')"},
       {kLogPassword, kLogDownCount, kLogDownAt, kLogNodeId}},
      {"node alert columns present",
       {"ALTER TABLE vk_monitor_probe_nodes ADD COLUMN down_alert_count INT NOT NULL DEFAULT 0 "
        "AFTER consecutive_failures",
        "ALTER TABLE vk_monitor_probe_nodes ADD COLUMN last_down_alert_at INT NOT NULL DEFAULT 0 "
        "AFTER down_alert_count"},
       {kLogPassword, kLogAnnouncements, kLogNodeId, kLogWidenDownAt}},
      {"alert event node present",
       {"ALTER TABLE vk_alert_events ADD COLUMN probe_node_id VARCHAR(64) NOT NULL DEFAULT '' "
        "AFTER monitor_id"},
       {kLogPassword, kLogAnnouncements, kLogDownCount, kLogDownAt}},
  };
  // Each case gets its own database, so one case's changes never reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewDB();
    ASSERT_NE(t, nullptr);
    for (const char* sql : {kOldUsers, kOldProbeNodes, kOldAlertEvents}) {
      ASSERT_TRUE(t->Exec(sql).ok());
    }
    // In the node alert case the hand-made last_down_alert_at is INT, so the open logs widening it
    // instead of adding it.
    for (const std::string& sql : c.already) ASSERT_TRUE(t->Exec(sql).ok()) << sql;

    EXPECT_EQ(OpenLogging(*t), c.logs);
    Database& db = *t->db();
    // The final column order is the same whatever was present before. This shows each patch put
    // its column where the hand-made ALTERs did.
    EXPECT_EQ(Columns(db, "vk_users"),
              (std::vector<std::string>{"id", "username", "alert_enabled", "notify_on_recovery",
                                        "alert_detail_password", "max_monitors"}));
    EXPECT_EQ(Columns(db, "vk_monitor_probe_nodes"),
              (std::vector<std::string>{"id", "monitor_id", "probe_node_id", "consecutive_failures",
                                        "down_alert_count", "last_down_alert_at", "created_at"}));
    EXPECT_EQ(Columns(db, "vk_alert_events"),
              (std::vector<std::string>{"id", "monitor_id", "probe_node_id", "user_id"}));
    EXPECT_TRUE(TableExists(db, "vk_announcements"));

    // A second opening finds everything in place.
    EXPECT_EQ(OpenLogging(*t), std::vector<std::string>{});
  }
}

TEST(SchemaPatches, AddedColumnsHaveTheirDefinitions) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  for (const char* sql : {kOldUsers, kOldProbeNodes, kOldAlertEvents})
    ASSERT_TRUE(t->Exec(sql).ok());
  OpenLogging(*t);
  // The WHERE has an OR without brackets around the first part, and AND binds tighter. Rows match
  // either an added column name outside vk_monitor_probe_nodes, or the two alert columns inside
  // it. This leaves out vk_monitor_probe_nodes.probe_node_id, which the old table already had.
  auto rows = t->db()->GetAllPrepared(
      "SELECT table_name AS t, column_name AS c, column_type AS ty, is_nullable AS n, "
      "column_default AS d, column_comment AS cm FROM information_schema.columns WHERE "
      "table_schema = DATABASE() AND column_name IN ('alert_detail_password', "
      "'down_alert_count', 'last_down_alert_at', 'probe_node_id') AND table_name <> "
      "'vk_monitor_probe_nodes' OR (table_schema = DATABASE() AND table_name = "
      "'vk_monitor_probe_nodes' AND column_name IN ('down_alert_count', 'last_down_alert_at')) "
      "ORDER BY t, c");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Keys are table.column, and values join type, nullability, default and comment with spaces, so
  // one map compare checks every definition at once.
  std::map<std::string, std::string> got;
  for (const RowMap& r : *rows) {
    got[r.at("t").text() + "." + r.at("c").text()] = r.at("ty").text() + " " + r.at("n").text() +
                                                     " " + r.at("d").text() + " " +
                                                     r.at("cm").text();
  }
  std::map<std::string, std::string> want = {
      {"vk_users.alert_detail_password",
       "varchar(255) NO '' 告警/分享详情页访问密码(bcrypt)，空=不限制"},
      {"vk_monitor_probe_nodes.down_alert_count", "int(11) NO 0 当前故障期该节点已发 down 次数"},
      {"vk_monitor_probe_nodes.last_down_alert_at",
       "bigint(20) NO 0 该节点上次 down/提醒 Unix 时间"},
      {"vk_alert_events.probe_node_id", "varchar(64) NO '' 触发告警的探测节点，空=历史单节点"},
  };
  EXPECT_EQ(got, want);
}

TEST(SchemaPatches, TimeColumnsAreWidenedPast2038KeepingTheirValues) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  for (const char* sql : {kOldUsers, kOldProbeNodes, kOldAlertEvents}) {
    ASSERT_TRUE(t->Exec(sql).ok());
  }
  // Rebuilds an older layout: last_down_alert_at as INT(11) with its comment and a stored time,
  // and vk_announcements with three INT(11) time columns. Each time column holds a value near 1.7
  // billion.
  const char* const old_tables[] = {
      "ALTER TABLE vk_monitor_probe_nodes ADD COLUMN down_alert_count INT NOT NULL DEFAULT 0 "
      "AFTER consecutive_failures",
      "ALTER TABLE vk_monitor_probe_nodes ADD COLUMN last_down_alert_at INT(11) NOT NULL "
      "DEFAULT 0 COMMENT '该节点上次 down/提醒 Unix 时间' AFTER down_alert_count",
      "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, last_down_alert_at) "
      "VALUES (1, 'local', 1700000000)",
      "CREATE TABLE vk_announcements (id BIGINT AUTO_INCREMENT PRIMARY KEY, title VARCHAR(255), "
      "published_at INT(11) NOT NULL DEFAULT 0, created_at INT(11) NOT NULL DEFAULT 0, "
      "updated_at INT(11) NOT NULL DEFAULT 0)",
      "INSERT INTO vk_announcements (title, published_at, created_at, updated_at) VALUES ('a', "
      "1700000001, 1700000002, 1700000003)",
  };
  for (const char* sql : old_tables) ASSERT_TRUE(t->Exec(sql).ok()) << sql;
  // Password and node-id patches still run and the existing columns are not re-added. Every INT
  // time column is widened, each with its own log line, after the add steps.
  EXPECT_EQ(OpenLogging(*t),
            (std::vector<std::string>{
                kLogPassword, kLogNodeId, kLogWidenDownAt,
                "[db] schema patch: widened vk_announcements.published_at to BIGINT",
                "[db] schema patch: widened vk_announcements.created_at to BIGINT",
                "[db] schema patch: widened vk_announcements.updated_at to BIGINT"}));
  // A second open logs nothing, so the widening is skipped once the columns are BIGINT.
  EXPECT_EQ(OpenLogging(*t), std::vector<std::string>{});

  Database& db = *t->db();
  // A cross join of one row each, so a single CONCAT_WS result carries all four stored times.
  auto kept = db.GetOnePrepared(
      "SELECT CONCAT_WS(',', n.last_down_alert_at, a.published_at, a.created_at, a.updated_at) "
      "FROM vk_monitor_probe_nodes n, vk_announcements a");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->text(), "1700000000,1700000001,1700000002,1700000003");
  // 2040-01-01 fits now.
  ASSERT_TRUE(t->Exec("UPDATE vk_monitor_probe_nodes SET last_down_alert_at = 2208988800").ok());
  ASSERT_TRUE(t->Exec("UPDATE vk_announcements SET published_at = 2208988800, created_at = "
                      "2208988800, updated_at = 2208988800")
                  .ok());
  // Widening must keep the column comment set by the older layout.
  auto comment = db.GetOnePrepared(
      "SELECT column_comment FROM information_schema.columns WHERE table_schema = DATABASE() "
      "AND table_name = 'vk_monitor_probe_nodes' AND column_name = 'last_down_alert_at'");
  ASSERT_TRUE(comment.ok());
  EXPECT_EQ(comment->text(), "该节点上次 down/提醒 Unix 时间");
}

TEST(SchemaPatches, DatabaseWithoutUsersTableIsLeftAlone) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  // With only the probe-node table present, opening changes nothing: no patch logs,
  // vk_announcements is not created and the five old columns stay.
  ASSERT_TRUE(t->Exec(kOldProbeNodes).ok());
  EXPECT_EQ(OpenLogging(*t), std::vector<std::string>{});
  EXPECT_FALSE(TableExists(*t->db(), "vk_announcements"));
  EXPECT_EQ(Columns(*t->db(), "vk_monitor_probe_nodes").size(), 5u);
}

TEST(SchemaPatches, MissingProbeNodeTableFailsTheOpen) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  // vk_users exists but vk_monitor_probe_nodes does not. The patches run until the first one
  // touching that table fails with error 1146, and the open returns that as its error.
  ASSERT_TRUE(t->Exec(kOldUsers).ok());
  std::string error;
  std::vector<std::string> logs = OpenLogging(*t, &error);
  EXPECT_EQ(error.rfind("schema patch: Error 1146 (42S02): ", 0), 0u) << error;
  // The changes before the failing one stay.
  EXPECT_EQ(logs, (std::vector<std::string>{kLogPassword, kLogAnnouncements}));
}

TEST(SchemaPatches, FreshSchemaNeedsNoPatch) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->LoadSchema().ok());
  EXPECT_EQ(OpenLogging(*t), std::vector<std::string>{});
  // No Unix time column is signed 32-bit, which ends in January 2038.
  auto narrow = t->db()->GetAllPrepared(
      "SELECT CONCAT(table_name, '.', column_name) AS c FROM information_schema.columns WHERE "
      "table_schema = DATABASE() AND column_name LIKE '%\\_at' AND data_type <> 'bigint' AND "
      "column_type NOT LIKE '%unsigned%'");
  ASSERT_TRUE(narrow.ok()) << narrow.error().message();
  std::vector<std::string> names;
  for (const RowMap& r : *narrow) names.push_back(r.at("c").text());
  EXPECT_EQ(names, std::vector<std::string>{});
}

// ---- install/database.sql ----

std::string ReadScript() {
  // Opened in binary so carriage returns stay in the text for the splitter test. A file that
  // cannot be opened yields an empty string, which that test rejects.
  std::ifstream in(testing::SchemaScriptPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SchemaScript, LoadsTwiceInARow) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  // Loading twice must succeed, so every statement has to tolerate objects that already exist.
  auto first = t->LoadSchema();
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = t->LoadSchema();
  ASSERT_TRUE(second.ok()) << second.error().message();
}

TEST(SchemaScript, CreatesEveryTableAndColumnTheSystemUses) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->LoadSchema().ok());
  // Expected tables with their columns in exact order. An extra table, a missing column or a
  // column in another position fails the test.
  const std::map<std::string, std::vector<std::string>> want = {
      {"vk_users",
       {"id", "username", "email", "password", "role", "status", "reg_ip", "reg_time", "last_ip",
        "last_time", "created_at", "updated_at", "login_token", "token_expire_at", "max_monitors",
        "alert_email", "alert_enabled", "notify_on_recovery", "alert_detail_password"}},
      {"vk_monitors",
       {"id",
        "user_id",
        "name",
        "url",
        "method",
        "interval_sec",
        "timeout_sec",
        "expected_status",
        "follow_redirects",
        "custom_headers",
        "probe_node_id",
        "probe_region_code",
        "status",
        "next_check_at",
        "created_at",
        "updated_at",
        "current_state",
        "last_status_code",
        "last_response_ms",
        "last_error",
        "last_checked_at",
        "consecutive_failures",
        "down_alert_count",
        "last_down_alert_at"}},
      {"vk_monitor_probe_nodes",
       {"id", "monitor_id", "probe_node_id", "probe_region_code", "next_check_at",
        "last_checked_at", "last_status_code", "last_response_ms", "current_state",
        "consecutive_failures", "down_alert_count", "last_down_alert_at", "created_at",
        "updated_at"}},
      {"vk_probe_nodes",
       {"id", "name", "region_code", "region_label", "base_url", "enabled", "max_monitors",
        "last_heartbeat_at", "last_task_at", "agent_version", "status", "created_at",
        "updated_at"}},
      {"vk_alert_events",
       {"id", "monitor_id", "probe_node_id", "user_id", "event_type", "status_code", "mail_to",
        "mail_sent", "mail_error", "channel", "channel_target", "channel_sent", "created_at"}},
      {"vk_notify_channels",
       {"id", "user_id", "channel_type", "enabled", "config_json", "verified_at", "created_at",
        "updated_at"}},
      {"vk_oauth_identities", {"id", "provider", "subject", "user_id", "created_at"}},
      {"vk_announcements",
       {"id", "show_in_nav", "nav_text_color", "sort_order", "status", "title", "body",
        "published_at", "created_at", "updated_at", "created_by"}},
      {"vk_schema_migrations", {"version", "name", "applied_at"}},
  };
  // Filtered by the test database's name, then sorted again in C++ so the comparison does not
  // depend on the server's collation order.
  auto tables = t->db()->GetAllPrepared(
      "SELECT table_name AS n FROM information_schema.tables WHERE table_schema = ? ORDER BY n",
      {t->name()});
  ASSERT_TRUE(tables.ok());
  std::vector<std::string> names;
  for (const RowMap& r : *tables) names.push_back(r.at("n").text());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want_names;
  for (const auto& [name, cols] : want) want_names.push_back(name);
  EXPECT_EQ(names, want_names);  // no month tables, nothing else
  for (const auto& [table, cols] : want) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Columns(*t->db(), table), cols);
  }
}

TEST(SchemaScript, UniqueKeysGuardTheIdentities) {
  auto t = NewDB();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->LoadSchema().ok());
  Database& db = *t->db();
  // Each pair inserts an identity twice, and the second insert must fail as a duplicate entry. For
  // OAuth identities the user id differs, so provider and subject alone must be unique.
  struct Case {
    const char* first;
    const char* duplicate;
  } cases[] = {
      {"INSERT INTO vk_users (username) VALUES ('alice')",
       "INSERT INTO vk_users (username) VALUES ('alice')"},
      {"INSERT INTO vk_oauth_identities (provider, subject, user_id) VALUES ('p', 's1', 1)",
       "INSERT INTO vk_oauth_identities (provider, subject, user_id) VALUES ('p', 's1', 2)"},
      {"INSERT INTO vk_notify_channels (user_id, channel_type, config_json) VALUES (1, "
       "'dingtalk', '{}')",
       "INSERT INTO vk_notify_channels (user_id, channel_type, config_json) VALUES (1, "
       "'dingtalk', '{}')"},
      {"INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id) VALUES (1, 'local')",
       "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id) VALUES (1, 'local')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(db.InsertPrepared(c.first).ok());
    auto dup = db.InsertPrepared(c.duplicate);
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find("Duplicate entry"), std::string::npos);
  }
  // Provider subjects are case-sensitive: another letter case is another identity.
  auto other_case = db.InsertPrepared(
      "INSERT INTO vk_oauth_identities (provider, subject, user_id) VALUES ('p', 'S1', 3)");
  EXPECT_TRUE(other_case.ok());
  // Looking up s1 still returns user 1, so the S1 row was stored beside it, not in its place.
  auto found = db.GetOnePrepared(
      "SELECT user_id FROM vk_oauth_identities WHERE provider = ? AND subject = ?", {"p", "s1"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, Value(int64_t{1}));
}

// The installer squeezes blanks inside literals and knows no DELIMITER; the script must not
// depend on either.
TEST(SchemaScript, SurvivesTheInstallerSplitter) {
  std::string script = ReadScript();
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.find("DELIMITER"), std::string::npos);
  EXPECT_EQ(script.find("vk_check_logs"), std::string::npos);

  // A small scanner walks the script, tracking -- line comments and text quoted with ', " or
  // backticks, so each literal's contents can be checked.
  bool line_comment = false;
  char quote = 0;
  std::string literal;
  for (size_t i = 0; i < script.size(); ++i) {
    char ch = script[i];
    if (line_comment) {
      line_comment = ch != '\n';
    } else if (quote != 0) {
      if (ch == quote) {
        // Checked when the closing quote is reached. The scan has no escape handling, so a doubled
        // quote is read as two separate literals.
        EXPECT_EQ(literal.find("  "), std::string::npos) << literal;
        EXPECT_EQ(literal.find_first_of("\r\n;"), std::string::npos) << literal;
        quote = 0;
      } else {
        literal.push_back(ch);
      }
    } else if (ch == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      line_comment = true;
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      literal.clear();
    }
  }
  // A quote still open at the end of the script would leave quote set.
  EXPECT_EQ(quote, 0);

  std::set<std::string> created;
  // Every statement the test splitter returns must be a guarded CREATE TABLE for a vk_ table. The
  // text up to " (" names the table, and nine distinct names match the nine tables the previous
  // test expects.
  for (const std::string& statement : testing::SplitSQLScript(script)) {
    EXPECT_EQ(statement.rfind("CREATE TABLE IF NOT EXISTS vk_", 0), 0u) << statement;
    created.insert(statement.substr(0, statement.find(" (")));
  }
  EXPECT_EQ(created.size(), 9u);
}

TEST(TestServerConfig, FailsWithoutTheSettings) {
  const char* name = "VORKEL_TEST_MYSQL_HOST";
  // The value is copied, because the pointer getenv returns may not stay valid after unsetenv.
  const char* old = std::getenv(name);
  std::string saved = old != nullptr ? old : "";
  unsetenv(name);
  auto c = testing::TestServerConfig();
  // Restored before the assertions, since a failing ASSERT returns from the test and would leave
  // the variable unset for later tests.
  if (old != nullptr) setenv(name, saved.c_str(), 1);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("not set: VORKEL_TEST_MYSQL_HOST"), std::string::npos)
      << c.error().message();
}

}  // namespace
}  // namespace vorkel::db

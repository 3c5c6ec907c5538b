/*
 * Exercises the month-sharded check log store against a real test database. Rows go to one table
 * per local calendar month, named from the check time. Reads, counts, listings, drops and purges
 * fan out over those tables plus the unsuffixed legacy table. The fixture pins the process time
 * zone before the database starts and offers an insert helper with fixed up and down values. It
 * also reads back table names, counts and checked_at lists, so each test states its results as
 * plain vectors. Later steps in a test depend on the rows and tables that earlier steps left, so
 * statement order inside each test matters.
 */
#include "monitor/checklog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "support/test_db.h"

namespace vorkel::monitor {
namespace {

using db::RowMap;

// Unix seconds of a local wall-clock time.
int64_t Local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Zero-initialising the tm leaves tm_wday and tm_yday at zero; mktime ignores both on input and
  // fills them in.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies, so the same call is correct in any
  // zone.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

class CheckLogTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    // Month tables follow local time: a zone east of UTC moves month ends away from UTC's.
    setenv("TZ", "CST-8", 1);
    // tzset makes the C time functions reread TZ. Both steps come before the base SetUp, so every
    // later call in the test, including mktime in Local, uses this zone.
    tzset();
    DatabaseTest::SetUp();
  }

  // A passing check is stored with status 200, is_up 1 and no error type; a failing one with
  // status 500, is_up 0 and unexpected_status. Response time is always 12 and the region is always
  // default.
  void Insert(int64_t monitor, int64_t at, bool up = true, const std::string& node = "local") {
    auto r = InsertCheckLog(db(), monitor, node, "default", up ? 200 : 500, 12, up ? 1 : 0,
                            up ? "" : "unexpected_status", "", at);
    // An ASSERT inside a helper returns only from the helper; the calling test records the failure
    // and carries on.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::vector<std::string> Tables() {
    // The backslashes reach SQL as \_, so each underscore matches literally rather than as a
    // one-character wildcard; the trailing % still admits the unsuffixed legacy table.
    auto rows = db().GetAllPrepared(
        "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE() "
        "AND table_name LIKE 'vk\\_check\\_logs%' ORDER BY table_name");
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(row.at("t").text());
    return out;
  }

  int64_t Count(const CheckLogQuery& q) {
    auto n = CountCheckLogs(db(), q);
    EXPECT_TRUE(n.ok()) << n.error().message();
    // -1 never equals an expected count, so a failed call also fails the comparison that follows
    // it.
    return n.ok() ? *n : -1;
  }

  std::vector<int64_t> CheckedAts(const CheckLogQuery& q) {
    auto rows = QueryCheckLogs(db(), q);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<int64_t> out;
    if (rows.ok()) {
      // Rows keep the order the query returned, so tests can check the store's sort order
      // directly.
      for (const auto& row : *rows) out.push_back(row.at("checked_at").int64());
    }
    return out;
  }

  // The legacy single table, as an earlier version left it (without the node columns).
  void CreateLegacyTable() {
    ASSERT_TRUE(test_db()
                    .Exec("CREATE TABLE vk_check_logs (id BIGINT(20) NOT NULL AUTO_INCREMENT, "
                          "monitor_id BIGINT(20) NOT NULL, status_code INT(11) NOT NULL DEFAULT "
                          "0, response_ms INT(11) NOT NULL DEFAULT 0, is_up TINYINT(1) NOT NULL "
                          "DEFAULT 0, error_type VARCHAR(32) NOT NULL DEFAULT '', error_message "
                          "VARCHAR(512) NOT NULL DEFAULT '', checked_at INT(11) NOT NULL DEFAULT "
                          "0, PRIMARY KEY (id)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci")
                    .ok());
  }
};

TEST_F(CheckLogTest, MonthBoundaryAndCurrentMonthInserts) {
  // The last local second of January and the second after it straddle the month end, so they must
  // name different tables.
  const int64_t last_second = Local(2026, 1, 31, 23, 59, 59);
  EXPECT_EQ(CheckLogTableForUnix(last_second), "vk_check_logs_202601");
  EXPECT_EQ(CheckLogTableForUnix(last_second + 1), "vk_check_logs_202602");
  Insert(1, last_second);
  Insert(1, last_second + 1);
  // A blank node, an empty region and a zero time. The row goes to the table that
  // CheckLogTableForUnix(0) names, node and region take their defaults, and checked_at is stored
  // as 0.
  auto r = InsertCheckLog(db(), 2, "  ", "", 0, 0, 0, "timeout", "late", 0);
  ASSERT_TRUE(r.ok()) << r.error().message();

  const std::string current = CheckLogTableForUnix(0);
  // Exactly three tables exist, so each insert created its month's table on demand and nothing
  // else was created.
  EXPECT_THAT(Tables(), ::testing::UnorderedElementsAre("vk_check_logs_202601",
                                                        "vk_check_logs_202602", current));
  auto row = db().GetRowPrepared("SELECT probe_node_id, probe_region_code, checked_at FROM " +
                                 current + " WHERE monitor_id=2");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row).at("probe_node_id").text(), "local");
  EXPECT_EQ((**row).at("probe_region_code").text(), "default");
  EXPECT_EQ((**row).at("checked_at").int64(), 0);
}

TEST_F(CheckLogTest, LongMessagesAreCutAtACharacterBoundary) {
  std::string message;
  for (int i = 0; i < 300; ++i) message += "é";  // two bytes each
  // One ASCII byte followed by 300 two-byte characters gives 601 bytes, with every character
  // starting at an odd offset. A cut at 512 bytes would keep the lead byte at offset 511 on its
  // own. The stored text therefore backs off to 511 bytes: the x plus 255 whole characters.
  message = "x" + message;                       // so byte 512 splits a character
  auto r = InsertCheckLog(db(), 1, "local", "default", 0, 0, 0, "connection_error", message,
                          Local(2026, 3, 5));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto stored = db().GetOnePrepared("SELECT error_message FROM vk_check_logs_202603");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->text().size(), 511u);
  EXPECT_TRUE(platform::IsValidUTF8(stored->text()));
}

TEST_F(CheckLogTest, ReadsAndCountsAcrossTheMonthsOfARange) {
  // Migration gives the legacy table the node columns that the shard tables have; the node filter
  // further down reads that column from the legacy table too.
  CreateLegacyTable();
  ASSERT_TRUE(MigrateAllCheckLogShardTables(db()).ok());
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_check_logs (monitor_id, is_up, checked_at) "
                                  "VALUES (1, 1, ?)",
                                  {Local(2025, 6, 1)})
                  .ok());
  Insert(1, Local(2025, 12, 20));
  Insert(1, Local(2026, 1, 10));
  Insert(1, Local(2026, 1, 11), false);
  Insert(2, Local(2026, 3, 1));
  Insert(1, Local(2026, 4, 2), true, "edge");
  Insert(1, Local(2037, 1, 1));  // a future month

  CheckLogQuery range;
  // Until is the start of the last day of March, so the April row lies outside both the range and
  // its months.
  range.Since = Local(2026, 1, 1);
  range.Until = Local(2026, 3, 31);
  // The legacy table is always read; its row falls outside the time condition.
  EXPECT_EQ(CheckedAts(range),
            (std::vector<int64_t>{Local(2026, 3, 1), Local(2026, 1, 11), Local(2026, 1, 10)}));
  // The count agrees with the three rows listed above; without Ascending the listing runs newest
  // first.
  EXPECT_EQ(Count(range), 3);

  CheckLogQuery all;
  all.Ascending = true;
  // With no time bounds every table is read, from the legacy row up to the future month's row.
  EXPECT_EQ(CheckedAts(all).front(), Local(2025, 6, 1));
  EXPECT_EQ(CheckedAts(all).back(), Local(2037, 1, 1));
  EXPECT_EQ(Count(all), 7);

  CheckLogQuery since;
  // With only Since set, the tables from January up to the current month are read. The rows of
  // January 10, January 11, March 1 and April 2 count.
  since.Since = Local(2026, 1, 1);
  EXPECT_EQ(Count(since), 4);  // the future month lies past the current one

  CheckLogQuery filtered;
  // Monitor 1 has a single failed row, the one on January 11.
  filtered.MonitorID = 1;
  filtered.OnlyFailed = true;
  EXPECT_EQ(CheckedAts(filtered), (std::vector<int64_t>{Local(2026, 1, 11)}));
  filtered.OnlyOK = true;  // wins over OnlyFailed
  // Monitor 1 has five passing rows: the legacy one, December, January 10, April and the future
  // one.
  EXPECT_EQ(Count(filtered), 5);
  CheckLogQuery node;
  node.ProbeNodeID = " edge ";
  // The node filter is trimmed before matching, so only the edge row counts.
  EXPECT_EQ(Count(node), 1);

  CheckLogQuery paged;
  paged.Offset = 2;  // ignored without a limit
  EXPECT_EQ(CheckedAts(paged).size(), 7u);
  paged.Limit = 2;
  // Newest first the order is the future row, April, March, January 11 and so on. Skipping two and
  // taking two leaves March and January 11.
  EXPECT_EQ(CheckedAts(paged), (std::vector<int64_t>{Local(2026, 3, 1), Local(2026, 1, 11)}));
}

TEST_F(CheckLogTest, JoinsMonitorsAndMatchesKeywords) {
  // Only monitors 1 and 2 exist, so any row joined to a monitor comes from one of these two.
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_monitors (id, user_id, name, url) VALUES "
                                  "(1, 1, 'Shop 100%', 'https://shop.example/'), "
                                  "(2, 1, 'Blog', 'https://my_blog.example/')")
                  .ok());
  Insert(1, Local(2026, 2, 1));
  Insert(2, Local(2026, 2, 2));
  Insert(3, Local(2026, 2, 3));  // its monitor is gone

  CheckLogQuery joined;
  joined.JoinMonitor = true;
  joined.Columns = "ignored, when joined";
  auto rows = QueryCheckLogs(db(), joined);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Monitor 3's row has no monitor and is left out. Joined rows come newest first: Blog's February
  // 2 row, then Shop's row.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("monitor_name").text(), "Blog");
  EXPECT_EQ((*rows)[1].at("monitor_url").text(), "https://shop.example/");
  EXPECT_EQ(Count(joined), 2);

  struct Case {
    const char* keyword;
    int64_t count;
  } cases[] = {{"shop", 1}, {" SHOP ", 1}, {"100%", 1}, {"y_b", 1}, {"%", 2}, {"nothing", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    CheckLogQuery q;
    q.Keyword = c.keyword;
    EXPECT_EQ(Count(q), c.count);
    // Listing and counting apply the same conditions, so their sizes agree for every keyword.
    EXPECT_EQ(static_cast<int64_t>(CheckedAts(q).size()), c.count);
  }
}

TEST_F(CheckLogTest, SelectListIsLimitedToCheckLogColumns) {
  Insert(1, Local(2026, 2, 1), false);
  CheckLogQuery q;
  // Items are split on commas and trimmed, and an l. prefix is accepted. The returned row is keyed
  // by the bare column name.
  q.Columns = " l.status_code,checked_at , is_up ";
  auto rows = QueryCheckLogs(db(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().size(), 3u);
  EXPECT_EQ(rows->front().at("status_code").int64(), 500);

  // Refused lists: a subquery, a column with another prefix, an alias, an empty item after a
  // trailing comma, and a statement separator. Each one fails the whole query; no bad item is
  // silently dropped.
  for (const char* bad : {"checked_at, (SELECT password FROM vk_users LIMIT 1)", "m.name",
                          "checked_at AS x", "checked_at,", "l.id; DROP TABLE vk_users"}) {
    SCOPED_TRACE(bad);
    q.Columns = bad;
    auto refused = QueryCheckLogs(db(), q);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("invalid check log column"));
  }
}

TEST_F(CheckLogTest, NoTablesGiveNothing) {
  // With no log tables at all, querying, counting and listing succeed and return nothing rather
  // than failing on a missing table.
  auto rows = QueryCheckLogs(db(), {});
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(Count({}), 0);
  auto meta = ListCheckLogTableMeta(db());
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->empty());
}

TEST_F(CheckLogTest, OverviewListsNewestFirstWithLegacyLast) {
  CreateLegacyTable();
  Insert(1, Local(2025, 11, 3));
  Insert(1, Local(2025, 11, 9));
  Insert(1, Local(2026, 2, 1));
  ASSERT_TRUE(MigrateAllCheckLogShardTables(db()).ok());
  const std::string current = CheckLogTableForUnix(0);

  auto meta = ListCheckLogTableMeta(db());
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  // No row was written for the current month, yet its table is listed, so there are four entries.
  ASSERT_EQ(meta->size(), 4u);
  std::vector<std::string> names;
  for (const auto& m : *meta) names.push_back(m.TableName);
  // Month tables come newest first and the legacy table comes last.
  EXPECT_EQ(names, (std::vector<std::string>{current, "vk_check_logs_202602",
                                             "vk_check_logs_202511", "vk_check_logs"}));
  EXPECT_TRUE((*meta)[0].IsCurrentMonth);
  // The current month's table is flagged and may not be dropped; November and the legacy table
  // may.
  EXPECT_FALSE((*meta)[0].CanDrop);
  const CheckLogTableMeta& nov = (*meta)[2];
  EXPECT_EQ(nov.MonthKey, "202511");
  // The month in the label loses its leading zero.
  EXPECT_EQ(nov.MonthLabel, "2025 年 11 月");
  EXPECT_EQ(nov.RowCount, 2);
  EXPECT_EQ(nov.MinCheckedAt, Local(2025, 11, 3));
  EXPECT_EQ(nov.MaxCheckedAt, Local(2025, 11, 9));
  EXPECT_TRUE(nov.CanDrop);
  // Only positivity is checked, since the exact size depends on the database.
  EXPECT_GT(nov.DataSize, 0);
  const CheckLogTableMeta& legacy = (*meta)[3];
  EXPECT_TRUE(legacy.IsLegacy);
  EXPECT_EQ(legacy.MonthKey, "legacy");
  EXPECT_EQ(legacy.MonthLabel, "旧版单表（vk_check_logs）");
  // An empty table has no checked_at range, and the store reports it as 0.
  EXPECT_EQ(legacy.MinCheckedAt, 0);
  EXPECT_TRUE(legacy.CanDrop);

  // The start-up step gave the legacy table the node columns.
  auto cols = db().GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
      "table_name = 'vk_check_logs' AND column_name IN ('probe_node_id', 'probe_region_code')");
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(cols->int64(), 2);
}

TEST_F(CheckLogTest, DropsNamedTablesAndStopsAtTheCurrentMonth) {
  Insert(1, Local(2025, 10, 1));
  Insert(1, Local(2025, 11, 1));
  Insert(1, 0);
  const std::string current = CheckLogTableForUnix(0);

  // Names are trimmed and lowercased before the check. Trace: the October table is dropped, making
  // the count 1. The empty name and the absent 2024 table pass with neither a count nor an error.
  // The current month stops the loop with an error, so the November table after it is kept.
  PartialCount r = DropCheckLogTables(db(), {"  VK_CHECK_LOGS_202510 ", "", "vk_check_logs_202401",
                                             current, "vk_check_logs_202511"});
  EXPECT_EQ(r.count, 1);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "不能删除当月日志表 " + current);
  EXPECT_THAT(Tables(), ::testing::UnorderedElementsAre("vk_check_logs_202511", current));

  // A name outside the check log pattern is refused, and nothing is dropped.
  PartialCount bad = DropCheckLogTables(db(), {"vk_users"});
  EXPECT_EQ(bad.count, 0);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message(), "非法日志表名: vk_users");

  // A dropped month is made again by its next check.
  Insert(1, Local(2025, 10, 2));
  EXPECT_THAT(Tables(), ::testing::Contains("vk_check_logs_202510"));
}

TEST_F(CheckLogTest, InsertRemakesATableDroppedBehindItsBack) {
  Insert(1, Local(2026, 2, 1));
  // The table is dropped directly, outside the store's own calls.
  ASSERT_TRUE(test_db().Exec("DROP TABLE vk_check_logs_202602").ok());
  // A second insert into the same month recreates the missing table; the count of 1 shows that the
  // first row went with the dropped table.
  Insert(1, Local(2026, 2, 2));
  CheckLogQuery q;
  EXPECT_EQ(Count(q), 1);
}

TEST_F(CheckLogTest, PurgeDropsWholeMonthsAndTrimsTheRest) {
  CreateLegacyTable();
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_check_logs (monitor_id, checked_at) VALUES "
                                  "(1, ?), (1, ?)",
                                  {Local(2025, 1, 1), Local(2026, 5, 1)})
                  .ok());
  Insert(1, Local(2025, 12, 5));
  Insert(1, Local(2026, 1, 31, 23, 59, 59));
  Insert(1, Local(2026, 2, 3));
  Insert(1, Local(2026, 2, 20));
  Insert(1, Local(2026, 3, 1));
  // A six-digit suffix that is not a real month still matches the shard name pattern, and the
  // purge leaves the table in place.
  ASSERT_TRUE(test_db().Exec("CREATE TABLE vk_check_logs_202613 LIKE vk_check_logs_202603").ok());

  // A cut-off of 0 removes nothing.
  EXPECT_EQ(PurgeCheckLogsBefore(db(), 0).count, 0);
  // The cut-off falls inside February. December and January lie wholly before it, so their tables
  // are dropped. February keeps its later row, March is untouched, and the legacy table loses its
  // one earlier row.
  PartialCount r = PurgeCheckLogsBefore(db(), Local(2026, 2, 10));
  ASSERT_TRUE(r.ok()) << r.error->message();
  // Two dropped months, one old row of February, one legacy row.
  EXPECT_EQ(r.count, 4);
  std::vector<std::string> tables = Tables();
  EXPECT_THAT(tables, ::testing::Not(::testing::Contains("vk_check_logs_202512")));
  EXPECT_THAT(tables, ::testing::Not(::testing::Contains("vk_check_logs_202601")));
  EXPECT_THAT(tables, ::testing::IsSupersetOf({"vk_check_logs", "vk_check_logs_202602",
                                               "vk_check_logs_202603", "vk_check_logs_202613"}));
  CheckLogQuery all;
  all.Ascending = true;
  // The survivors in ascending order are February 20, March 1 and then the legacy May row.
  EXPECT_EQ(CheckedAts(all),
            (std::vector<int64_t>{Local(2026, 2, 20), Local(2026, 3, 1), Local(2026, 5, 1)}));
}

TEST(CheckLogLabels, SizesAndMonths) {
  struct Size {
    int64_t bytes;
    const char* want;
  } sizes[] = {{0, "0 B"},
               {-3, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048576, "1.0 MB"},
               {1073741824, "1.0 GB"},
               {int64_t{1} << 50, "1024.0 TB"}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.bytes);
    // Zero and negative sizes show as 0 B. Sizes below 1024 show as whole bytes, and larger ones
    // get one decimal in KB, MB, GB or TB. TB is the largest unit, so 2^50 bytes shows as 1024.0
    // TB.
    EXPECT_EQ(formatBytes(c.bytes), c.want);
  }
  EXPECT_EQ(formatMonthLabel("202603"), "2026 年 3 月");
  EXPECT_EQ(formatMonthLabel("202612"), "2026 年 12 月");
  // A key that is not six digits is returned unchanged.
  EXPECT_EQ(formatMonthLabel("legacy"), "legacy");
  // Only the lowercase base name, or that name plus an underscore and exactly six digits,
  // qualifies.
  EXPECT_TRUE(isCheckLogShardTable("vk_check_logs"));
  EXPECT_TRUE(isCheckLogShardTable("vk_check_logs_202603"));
  EXPECT_FALSE(isCheckLogShardTable("vk_check_logs_20260"));
  EXPECT_FALSE(isCheckLogShardTable("vk_check_logs_2026031"));
  EXPECT_FALSE(isCheckLogShardTable("VK_CHECK_LOGS"));
}

}  // namespace
}  // namespace vorkel::monitor

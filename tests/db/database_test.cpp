/*
 * Exercises the database layer against a live test server. It covers the prepared read helpers
 * (all rows, one row, one value), the write helpers' ids and affected-row counts, the LIMIT-word
 * detector, schemaCount's coercion, and the openers that build a pool from config and publish or
 * close the process-wide handle. DatabaseOpsTest builds a three-row table t in SetUp, and each of
 * its cases reads that table. OpenerTest first clears the process-wide handle and captures log
 * lines, so each test can observe publication and closing on its own.
 */
#include "db/database.h"

#include <gtest/gtest.h>

#include "db/database_internal.h"
#include "platform/base/log.h"
#include "platform/mysql/pool.h"
#include "support/test_db.h"

namespace vorkel::db {
namespace {

using platform::mysql::DateTime;

class DatabaseOpsTest : public testing::DatabaseTest {
 protected:
  // No schema tables are requested, so these tests rely only on the table t built in SetUp.
  std::vector<std::string> SchemaTables() const override { return {}; }

  void SetUp() override {
    DatabaseTest::SetUp();
    // An ASSERT inside the base SetUp only returns from that function, so a fatal failure there
    // has to be checked here before the test database is used.
    if (HasFatalFailure()) return;
    // daily_limit gives the LIMIT tests a column whose name contains the word only as a substring;
    // b holds raw bytes and d a DATETIME.
    ASSERT_TRUE(test_db()
                    .Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT, "
                          "daily_limit INT DEFAULT 0, b VARBINARY(8), d DATETIME)")
                    .ok());
    // Auto-increment gives these rows ids 1 to 3. The first row has two bytes and a datetime, the
    // second has NULLs, and the third has an empty byte string.
    ASSERT_TRUE(test_db()
                    .Exec("INSERT INTO t (v, b, d) VALUES (10, x'6869', '2024-05-06 07:08:09'), "
                          "(20, NULL, NULL), (30, '', NULL)")
                    .ok());
  }
};

// Each read helper reports "nothing found" as a success: an empty vector, an empty optional, and a
// null Value.
TEST_F(DatabaseOpsTest, EmptyResultsAreNotErrors) {
  auto all = db().GetAllPrepared("SELECT v FROM t WHERE v > ?", {100});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_TRUE(all->empty());
  auto row = db().GetRowPrepared("SELECT v FROM t WHERE v > ?", {100});
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->has_value());
  // GetOnePrepared also takes a statement without bound arguments; the bound in the WHERE clause
  // is written inline here.
  auto one = db().GetOnePrepared("SELECT v FROM t WHERE v > 100");
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->is_null());
}

TEST_F(DatabaseOpsTest, RowMapHoldsEveryColumnWithNullAndBytesAsText) {
  // The same expectations are checked once without bound arguments and once with them.
  for (bool with_args : {false, true}) {
    SCOPED_TRACE(with_args);
    auto rows = with_args
                    ? db().GetAllPrepared("SELECT v, b, d FROM t WHERE id > ? ORDER BY id", {0})
                    : db().GetAllPrepared("SELECT v, b, d FROM t ORDER BY id");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 3u);
    const RowMap& first = (*rows)[0];
    EXPECT_EQ(first.at("v"), Value(int64_t{10}));
    // Binary column values are compared as text Values, so the first row's two bytes must equal a
    // two-character string.
    EXPECT_EQ(first.at("b"), Value("hi"));  // bytes arrive as text
    EXPECT_EQ(first.at("d"), Value(DateTime{2024, 5, 6, 7, 8, 9, 0}));
    const RowMap& second = (*rows)[1];
    // A NULL column must still appear as a key in the map, holding a null Value, rather than being
    // left out.
    ASSERT_EQ(second.count("b"), 1u);
    EXPECT_TRUE(second.at("b").is_null());
    EXPECT_TRUE(second.at("d").is_null());
    // An empty VARBINARY comes back as empty text, not as null.
    EXPECT_EQ((*rows)[2].at("b"), Value(""));
  }
}

TEST_F(DatabaseOpsTest, LaterColumnOfTheSameNameWins) {
  for (bool with_args : {false, true}) {
    SCOPED_TRACE(with_args);
    auto row = with_args ? db().GetRowPrepared("SELECT 1 AS a, ? AS a", {2})
                         : db().GetRowPrepared("SELECT 1 AS a, 2 AS a");
    ASSERT_TRUE(row.ok()) << row.error().message();
    ASSERT_TRUE(row->has_value());
    // Two result columns named "a" collapse into a single map entry, and that entry holds the
    // value from the later column.
    EXPECT_EQ((*row)->size(), 1u);
    EXPECT_EQ((*row)->at("a"), Value(int64_t{2}));
  }
}

// The detector matches "limit" in any letter case as a whole word. A letter, digit or underscore
// directly before or after it prevents a match ("t2limit", "limit_x", "limits"). Quotes and
// backticks do not stop it, and newlines and tabs count as boundaries.
TEST(ContainsWordLimit, FindsTheWordInAnyCaseAndNowhereElse) {
  struct Case {
    const char* statement;
    bool want;
  } cases[] = {
      {"SELECT v FROM t LIMIT 5", true},
      {"select v from t limit 5", true},
      {"SELECT v FROM t LiMiT 1", true},
      {"LIMIT", true},
      {"SELECT v FROM t WHERE s = 'limit'", true},  // quotes do not hide it
      {"SELECT `limit` FROM t", true},
      {"SELECT v FROM t\nLIMIT\t3", true},
      {"SELECT daily_limit FROM t", false},
      {"SELECT limit_x FROM t", false},
      {"SELECT limits FROM t", false},
      {"SELECT v FROM t2limit", false},
      {"SELECT v FROM t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(ContainsWordLimit(c.statement), c.want);
  }
}

// "FOR UPDATE LIMIT 1" is a syntax error, so each statement shows whether " LIMIT 1" was
// appended.
TEST_F(DatabaseOpsTest, GetRowPreparedAppendsLimitUnlessTheWordIsThere) {
  // The second case shows that daily_limit does not count as the word. The third shows that
  // 'limit' inside a string literal does count, so nothing is appended and the FOR UPDATE
  // statement runs. The fourth keeps its own LIMIT 2 untouched.
  struct Case {
    const char* statement;
    bool appended;
  } cases[] = {
      {"  \n SELECT v FROM t WHERE id > ? ORDER BY id FOR UPDATE \n ", true},
      {"SELECT daily_limit FROM t WHERE id > ? ORDER BY id FOR UPDATE", true},
      {"SELECT v FROM t WHERE id > ? AND v <> 'limit' ORDER BY id FOR UPDATE", false},
      {"SELECT v FROM t WHERE id > ? ORDER BY id LIMIT 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto row = db().GetRowPrepared(c.statement, {0});
    if (c.appended) {
      ASSERT_FALSE(row.ok());
      // When " LIMIT 1" was appended after FOR UPDATE, the server's syntax error quotes the
      // appended clause.
      EXPECT_NE(row.error().message().find("near 'LIMIT 1'"), std::string::npos)
          << row.error().message();
    } else {
      ASSERT_TRUE(row.ok()) << row.error().message();
      ASSERT_TRUE(row->has_value());
      // Each non-appended statement orders by id, so the first row returned is id 1 with v = 10.
      EXPECT_EQ((*row)->at("v"), Value(int64_t{10}));
    }
  }
  // Without FOR UPDATE the appended LIMIT 1 is valid, and the single row follows the statement's
  // own order: DESC yields id 3, v = 30.
  auto first = db().GetRowPrepared("SELECT v FROM t ORDER BY id DESC");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->at("v"), Value(int64_t{30}));
}

TEST_F(DatabaseOpsTest, GetOnePreparedReadsOneColumn) {
  auto count = db().GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, Value(int64_t{3}));
  // COUNT(*) arrives as an int64 Value, which schemaCount reads back unchanged as 3.
  EXPECT_EQ(schemaCount(*count), 3);
  auto bytes = db().GetOnePrepared("SELECT b FROM t WHERE id = ?", {1});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, Value("hi"));
  auto two = db().GetOnePrepared("SELECT v, id FROM t WHERE id = ?", {1});
  ASSERT_FALSE(two.ok());
  // More than one selected column is an error with a fixed message, even when only one row
  // matches.
  EXPECT_EQ(two.error().message(), "expected 1 column, got 2");
}

TEST_F(DatabaseOpsTest, WritesReportIdsAndAffectedRows) {
  auto id = db().InsertPrepared("INSERT INTO t (v) VALUES (?)", {40});
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Ids 1 to 3 already exist, so the new row gets auto-increment id 4.
  EXPECT_EQ(*id, 4);
  auto updated = db().UpdatePrepared("UPDATE t SET v = v + 1 WHERE v >= ?", {20});
  ASSERT_TRUE(updated.ok());
  // The values are now 10, 20, 30, 40; three of them are at least 20, so the update reports 3
  // rows.
  EXPECT_EQ(*updated, 3);
  auto unchanged = db().UpdatePrepared("UPDATE t SET v = 10 WHERE id = 1");
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, 0);  // rows changed, not rows matched
  auto deleted = db().DeletePrepared("DELETE FROM t WHERE v > ?", {30});
  ASSERT_TRUE(deleted.ok());
  // After the update the values are 10, 21, 31, 41; only 31 and 41 exceed 30, so 2 rows are
  // deleted.
  EXPECT_EQ(*deleted, 2);
  auto failed = db().InsertPrepared("INSERT INTO nowhere (v) VALUES (?)", {1});
  ASSERT_FALSE(failed.ok());
  // The server's error number for a missing table is carried in the message text.
  EXPECT_NE(failed.error().message().find("Error 1146"), std::string::npos);
}

// int64 is returned as is, and float64 is truncated toward zero. Text and bytes are read from
// their leading digits after blanks and an optional sign, giving 0 when there are no digits.
// uint64, float32, null and datetime all give 0, and so does text that overflows int64.
TEST(SchemaCount, ReadsCountsFromEveryKind) {
  struct Case {
    const char* name;
    Value value;
    int64_t want;
  } cases[] = {
      {"int64", Value(int64_t{7}), 7},
      {"negative", Value(int64_t{-2}), -2},
      {"float64", Value(3.9), 3},
      {"negative float64", Value(-3.9), -3},
      {"text", Value("12"), 12},
      {"digits then letters", Value("12abc"), 12},
      {"blank and sign", Value(" -4x"), -4},
      {"no digits", Value("abc"), 0},
      {"bytes", Value::Bytes("8"), 8},
      {"uint64", Value(uint64_t{5}), 0},
      {"float32", Value(2.5f), 0},
      {"null", Value(), 0},
      {"datetime", Value(DateTime{2024, 1, 1, 0, 0, 0, 0}), 0},
      {"out of range", Value("99999999999999999999"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schemaCount(c.value), c.want);
  }
}

// ---- openers and the process-wide handle ----

class OpenerTest : public testing::DatabaseTest {
 protected:
  // OpenerTest asks for the full schema, unlike the ops tests.
  std::vector<std::string> SchemaTables() const override { return {kAllTables}; }
  void SetUp() override {
    DatabaseTest::SetUp();
    // InitDB publishes the handle, so starting from null lets GetDB be checked before and after.
    SetDBForTest(nullptr);  // these tests watch the process-wide handle themselves
    // The sink captures this fixture, and each line goes through testing::LogMessage before it is
    // stored.
    platform::SetLogSinkForTest(
        [this](std::string_view line) { logs_.push_back(testing::LogMessage(line)); });
  }
  void TearDown() override {
    // The sink is removed first, so the lambda that holds this cannot run after the fixture is
    // gone.
    platform::SetLogSinkForTest(nullptr);
    (void)CloseDB();
    DatabaseTest::TearDown();
  }
  std::vector<std::string> logs_;
};

// Invalid pool limits (negative max open, zero max idle) and a blank collation must all fall back
// to defaults rather than fail.
TEST_F(OpenerTest, InitDBPublishesTheDatabaseWithDefaultLimits) {
  config::Config cfg = test_db().config();
  cfg.Database.MaxOpenConns = -5;
  cfg.Database.MaxIdleConns = 0;
  cfg.Database.Collation = "  ";
  auto db = InitDB(&cfg);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // InitDB returns the same pointer that it publishes for GetDB.
  EXPECT_EQ(GetDB(), *db);
  platform::mysql::PoolStats s = (*db)->GetDB()->Stats();
  EXPECT_EQ(s.max_open, 30);
  EXPECT_EQ(s.max_idle, 10);
  auto collation = (*db)->GetOnePrepared("SELECT @@collation_connection");
  ASSERT_TRUE(collation.ok());
  EXPECT_EQ(*collation, Value("utf8mb4_unicode_ci"));
  const auto& d = cfg.Database;
  // Exactly one log line is written, naming the host, port and database from the config.
  EXPECT_EQ(logs_, std::vector<std::string>{"[db] MySQL 已连接 " + d.Host + ":" + d.Port + "/" +
                                            d.Database});

  ASSERT_TRUE(CloseDB().ok());
  EXPECT_EQ(GetDB(), nullptr);
  // CloseDB closes the handle that InitDB returned, so that handle can no longer run queries.
  EXPECT_FALSE((*db)->GetOnePrepared("SELECT 1").ok());
  EXPECT_TRUE(CloseDB().ok());  // nothing open: no error
}

TEST_F(OpenerTest, InitDBUsesConfiguredLimits) {
  config::Config cfg = test_db().config();
  cfg.Database.MaxOpenConns = 7;
  cfg.Database.MaxIdleConns = 3;
  auto db = InitDB(&cfg);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // Positive configured limits are applied unchanged.
  EXPECT_EQ((*db)->GetDB()->Stats().max_open, 7);
  EXPECT_EQ((*db)->GetDB()->Stats().max_idle, 3);
}

TEST_F(OpenerTest, OpenMySQLFillsBlanksAndPublishesNothing) {
  config::Config cfg = test_db().config();
  ASSERT_EQ(cfg.Database.Host, "127.0.0.1");  // the blank host below must mean this server
  cfg.Database.Host = " ";
  cfg.Database.Charset = "";
  cfg.Database.Collation = "";
  // OpenMySQL only opens: it leaves GetDB null and logs nothing, and the caller owns the handle
  // and must Close it.
  auto db = OpenMySQL(&cfg);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(GetDB(), nullptr);
  EXPECT_TRUE(logs_.empty());
  // OpenMySQL's fallback limits, 5 open and 2 idle, differ from InitDB's 30 and 10.
  EXPECT_EQ((*db)->GetDB()->Stats().max_open, 5);
  EXPECT_EQ((*db)->GetDB()->Stats().max_idle, 2);
  auto cs = (*db)->GetOnePrepared("SELECT @@character_set_connection");
  ASSERT_TRUE(cs.ok());
  // An empty charset falls back to utf8mb4.
  EXPECT_EQ(*cs, Value("utf8mb4"));
  ASSERT_TRUE((*db)->Close().ok());
}

TEST_F(OpenerTest, OpenFailures) {
  // Both openers reject a null config before doing anything else.
  EXPECT_EQ(InitDB(nullptr).error().message(), "config nil");
  EXPECT_EQ(OpenMySQL(nullptr).error().message(), "config nil");

  config::Config cfg = test_db().config();
  cfg.Database.Port = "1";  // nothing listens there
  auto unreachable = InitDB(&cfg);
  ASSERT_FALSE(unreachable.ok());
  // rfind with position 0 checks that the message starts with "mysql ping: ", so the failure was
  // found by the ping after opening.
  EXPECT_EQ(unreachable.error().message().rfind("mysql ping: ", 0), 0u)
      << unreachable.error().message();
  // A failed InitDB publishes nothing.
  EXPECT_EQ(GetDB(), nullptr);

  cfg = test_db().config();
  cfg.Database.Collation = "utf8mb4_bin'";
  auto bad = OpenMySQL(&cfg);
  ASSERT_FALSE(bad.ok());
  // A collation containing a quote is refused with a message that quotes the value, and nothing is
  // logged.
  EXPECT_EQ(bad.error().message(), "mysql: invalid collation \"utf8mb4_bin'\"");
  EXPECT_TRUE(logs_.empty());
}

}  // namespace
}  // namespace vorkel::db

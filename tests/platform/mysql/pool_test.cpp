/*
 * Integration tests for the MySQL pool, run against a live database that TestDB creates for each
 * test. BaseOptions copies that database's connection settings into Options, MakePool opens a
 * Pool, and the tests check results, error messages and the counters that Pool::Stats reports.
 * Queries without arguments use the text protocol, and queries with placeholders go through
 * prepared statements. The cases cover value kinds, connection settings, size, idle and lifetime
 * limits, the per-connection statement cache, transactions, pinned connections and a stalled
 * server. Eventually polls for states the pool reaches on its own schedule.
 */
#include "platform/mysql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/stall_proxy.h"
#include "support/test_db.h"

namespace vorkel::platform::mysql {
namespace {

using namespace std::chrono_literals;
using testing::TestDB;

// Waits up to 10 s for `cond`; the limits under test use far shorter times.
bool Eventually(const std::function<bool()>& cond) {
  // The deadline is fixed once, and the loop re-checks every 5 ms until it passes.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // A last check after the deadline, so a condition that became true during the final sleep still
  // counts.
  return cond();
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TestDB::Create();
    // A fatal assertion in SetUp stops the test before its body runs, so test bodies can rely on
    // test_db_ being set.
    ASSERT_TRUE(t.ok()) << t.error().message();
    test_db_ = std::move(t).value();
  }

  // Copies host, port, user, password and database from the test database config, and fixes
  // charset and collation to utf8mb4 values that individual tests may override.
  Options BaseOptions() const {
    const auto& c = test_db_->config().Database;
    Options o;
    o.host = c.Host;
    o.port = c.Port;
    o.user = c.User;
    o.password = c.Password;
    o.database = c.Database;
    o.charset = "utf8mb4";
    o.collation = "utf8mb4_unicode_ci";
    return o;
  }

  // On failure this records a non-fatal failure and returns nullptr, so callers assert on the
  // pointer before they use it.
  std::shared_ptr<Pool> MakePool(Options o) {
    auto p = Pool::Open(std::move(o));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  // Reads the first column of the first row. It accepts either a kUint64 or an int64 value, and
  // gives -1 when the query failed or returned no rows.
  static int64_t ConnectionId(Result<ResultSet> rs) {
    EXPECT_TRUE(rs.ok()) << rs.error().message();
    if (!rs.ok() || rs->rows.empty()) return -1;
    const Value& v = rs->rows[0][0];
    return v.kind() == Value::Kind::kUint64 ? static_cast<int64_t>(v.uint64()) : v.int64();
  }

  std::unique_ptr<TestDB> test_db_;
};

// ---- value kinds ----

struct KindCase {
  const char* column;
  // The kind expected from the plain query, which uses the text protocol.
  Value::Kind without_args;
  // The kind expected when the same query has a placeholder argument.
  Value::Kind with_args;
  std::string text;  // expected Value::ToText() in both protocols
};

// Each column is selected twice: once as plain text, and once with "WHERE 1 = ?" bound to 1, which
// is always true. Both paths therefore read the same single row.
TEST_F(PoolTest, ColumnTypesYieldTheirKindsInBothProtocols) {
  auto pool = MakePool(BaseOptions());
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Exec("CREATE TABLE kinds (ti TINYINT, si SMALLINT, mi MEDIUMINT, i INT, "
                         "iu INT UNSIGNED, y YEAR, bi BIGINT, bu BIGINT UNSIGNED, "
                         "bu_big BIGINT UNSIGNED, f FLOAT, d DOUBLE, da DATE, dt DATETIME, "
                         "dt6 DATETIME(6), ts TIMESTAMP NULL, c CHAR(3), vc VARCHAR(10), "
                         "tx TEXT, bl BLOB, vb VARBINARY(4), de DECIMAL(10,2), tm TIME, "
                         "js JSON, bt BIT(8), en ENUM('a','b'), nu INT)")
                  .ok());
  // One row with a boundary value per column. 18446744073709551615 is the BIGINT UNSIGNED maximum,
  // and 4000000000 exceeds the signed INT range but is stored in INT UNSIGNED.
  auto ins = pool->Exec(
      "INSERT INTO kinds VALUES (-1, -300, 70000, -5, 4000000000, 2024, -9000000000, 5, "
      "18446744073709551615, 1.5, 2.25, '2024-02-29', '2024-02-29 13:14:15', "
      "'2024-02-29 13:14:15.123456', '2024-03-01 00:00:01', 'ab', 'vc', 'long text', "
      "x'00ff', x'0102', 12.30, '-01:02:03', '{\"k\": 1}', b'00000101', 'b', NULL)");
  ASSERT_TRUE(ins.ok()) << ins.error().message();

  using K = Value::Kind;
  // Kinds differ by protocol only for unsigned BIGINT. With value 5 it is kUint64 as text and
  // kInt64 with arguments. The maximum 18446744073709551615 is above INT64_MAX, so with arguments
  // it comes back as kText. DATE reads as midnight, DECIMAL keeps its scale ("12.30"), and BIT
  // comes back as bytes.
  const KindCase cases[] = {
      {"ti", K::kInt64, K::kInt64, "-1"},
      {"si", K::kInt64, K::kInt64, "-300"},
      {"mi", K::kInt64, K::kInt64, "70000"},
      {"i", K::kInt64, K::kInt64, "-5"},
      {"iu", K::kInt64, K::kInt64, "4000000000"},
      {"y", K::kInt64, K::kInt64, "2024"},
      {"bi", K::kInt64, K::kInt64, "-9000000000"},
      {"bu", K::kUint64, K::kInt64, "5"},
      {"bu_big", K::kUint64, K::kText, "18446744073709551615"},
      {"f", K::kFloat32, K::kFloat32, "1.5"},
      {"d", K::kFloat64, K::kFloat64, "2.25"},
      {"da", K::kDateTime, K::kDateTime, "2024-02-29 00:00:00"},
      {"dt", K::kDateTime, K::kDateTime, "2024-02-29 13:14:15"},
      {"dt6", K::kDateTime, K::kDateTime, "2024-02-29 13:14:15.123456"},
      {"ts", K::kDateTime, K::kDateTime, "2024-03-01 00:00:01"},
      {"c", K::kText, K::kText, "ab"},
      {"vc", K::kText, K::kText, "vc"},
      {"tx", K::kText, K::kText, "long text"},
      {"bl", K::kBytes, K::kBytes, std::string("\x00\xff", 2)},
      {"vb", K::kBytes, K::kBytes, "\x01\x02"},
      {"de", K::kText, K::kText, "12.30"},
      {"tm", K::kText, K::kText, "-01:02:03"},
      {"js", K::kText, K::kText, "{\"k\": 1}"},
      {"bt", K::kBytes, K::kBytes, "\x05"},
      {"en", K::kText, K::kText, "b"},
      {"nu", K::kNull, K::kNull, ""},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.column);
    std::string sql = std::string("SELECT ") + c.column + " FROM kinds";
    auto text = pool->Query(sql);
    auto bin = pool->Query(sql + " WHERE 1 = ?", {1});
    ASSERT_TRUE(text.ok()) << text.error().message();
    ASSERT_TRUE(bin.ok()) << bin.error().message();
    ASSERT_EQ(text->rows.size(), 1u);
    ASSERT_EQ(bin->rows.size(), 1u);
    const Value& t = text->rows[0][0];
    const Value& b = bin->rows[0][0];
    // Kinds are compared as names, so a mismatch prints readable kind names.
    EXPECT_EQ(KindName(t.kind()), KindName(c.without_args));
    EXPECT_EQ(KindName(b.kind()), KindName(c.with_args));
    EXPECT_EQ(t.ToText(), c.text);
    EXPECT_EQ(b.ToText(), c.text);
  }
}

// Each argument type goes in through a prepared INSERT and is read back through the text protocol,
// so the binding and the decoding are checked separately.
TEST_F(PoolTest, ArgumentsOfEveryKindRoundTrip) {
  auto pool = MakePool(BaseOptions());
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Exec("CREATE TABLE args (i BIGINT, u BIGINT UNSIGNED, f FLOAT, d DOUBLE, "
                         "s VARCHAR(20), b VARBINARY(8), t DATETIME, flag TINYINT, n INT)")
                  .ok());
  DateTime when{2025, 12, 31, 23, 59, 58, 0};
  // The bytes value is built with an explicit length of 2 so that its leading NUL byte is kept.
  // nullptr binds SQL NULL, and true goes into a TINYINT.
  auto ins = pool->Exec("INSERT INTO args VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {int64_t{-7}, uint64_t{18446744073709551615ULL}, 0.5f, 0.25, "héllo",
                         Value::Bytes(std::string("\0a", 2)), when, true, nullptr});
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  EXPECT_EQ(ins->affected_rows, 1);

  auto rs = pool->Query("SELECT i, u, f, d, s, b, t, flag, n FROM args");
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->rows.size(), 1u);
  const Row& r = rs->rows[0];
  EXPECT_EQ(r[0], Value(int64_t{-7}));
  EXPECT_EQ(r[1], Value(uint64_t{18446744073709551615ULL}));
  EXPECT_EQ(r[2], Value(0.5f));
  EXPECT_EQ(r[3], Value(0.25));
  EXPECT_EQ(r[4], Value("héllo"));
  EXPECT_EQ(r[5], Value::Bytes(std::string("\0a", 2)));
  EXPECT_EQ(r[6], Value(when));
  // The bool argument reads back as the integer 1 from the TINYINT column.
  EXPECT_EQ(r[7], Value(int64_t{1}));
  EXPECT_TRUE(r[8].is_null());
}

// A 100000-byte value sits next to a short one in both protocols. The test expects the long value
// to be returned whole and in insertion order.
TEST_F(PoolTest, LongValuesAreReadWhole) {
  auto pool = MakePool(BaseOptions());
  ASSERT_NE(pool, nullptr);
  std::string big(100000, 'x');
  ASSERT_TRUE(pool->Exec("CREATE TABLE big (t MEDIUMTEXT)").ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO big VALUES ('short'), (?)", {big}).ok());
  for (bool with_args : {false, true}) {
    SCOPED_TRACE(with_args);
    auto rs = with_args ? pool->Query("SELECT t FROM big WHERE 1 = ?", {1})
                        : pool->Query("SELECT t FROM big");
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    ASSERT_EQ(rs->rows.size(), 2u);
    EXPECT_EQ(rs->rows[0][0].text(), "short");
    EXPECT_EQ(rs->rows[1][0].text(), big);
  }
}

TEST_F(PoolTest, ErrorsCarryTheServerCodeAndText) {
  auto pool = MakePool(BaseOptions());
  ASSERT_NE(pool, nullptr);
  auto r = pool->Query("SELECT * FROM missing_table");
  ASSERT_FALSE(r.ok());
  // Server errors are expected in the form "Error <code> (<sqlstate>): <text>". For a missing
  // table that is code 1146 with state 42S02.
  EXPECT_NE(r.error().message().find("Error 1146 (42S02): Table '"), std::string::npos)
      << r.error().message();
  auto wrong = pool->Query("SELECT ? + ?", {1});
  ASSERT_FALSE(wrong.ok());
  // A placeholder count mismatch yields the pool's own message: 2 placeholders, 1 argument.
  EXPECT_EQ(wrong.error().message(), "mysql: statement has 2 placeholders, got 1 arguments");
}

// ---- connection settings ----

TEST_F(PoolTest, RefusesCharsetOrCollationThatIsNoPlainIdentifier) {
  // A semicolon, an empty name, an embedded space and a hyphen must each make Pool::Open itself
  // fail, with the rejected value quoted in the message.
  struct Case {
    const char* charset;
    const char* collation;
    const char* message;
  } cases[] = {
      {"utf8mb4; DROP DATABASE x", "utf8mb4_bin",
       "mysql: invalid charset \"utf8mb4; DROP DATABASE x\""},
      {"", "utf8mb4_bin", "mysql: invalid charset \"\""},
      {"utf8mb4", "utf8mb4_bin COLLATE x", "mysql: invalid collation \"utf8mb4_bin COLLATE x\""},
      {"utf8mb4", "utf8mb4-bin", "mysql: invalid collation \"utf8mb4-bin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Options o = BaseOptions();
    o.charset = c.charset;
    o.collation = c.collation;
    auto p = Pool::Open(o);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST_F(PoolTest, ConnectionsUseTheCollationAndRefuseLocalInfileAndMultiStatements) {
  Options o = BaseOptions();
  o.collation = "utf8mb4_bin";
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  // The session variables show that the configured charset and collation reached the connection.
  auto rs = pool->Query("SELECT @@character_set_connection, @@collation_connection");
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  EXPECT_EQ(rs->rows[0][0].text(), "utf8mb4");
  EXPECT_EQ(rs->rows[0][1].text(), "utf8mb4_bin");

  ASSERT_TRUE(pool->Exec("CREATE TABLE f (line TEXT)").ok());
  // LOAD DATA LOCAL INFILE must fail. The row count that follows confirms that nothing was loaded
  // into f.
  auto load = pool->Exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE f");
  EXPECT_FALSE(load.ok());
  auto count = pool->Query("SELECT COUNT(*) FROM f");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->rows[0][0], Value(int64_t{0}));

  // Two statements in one string must be rejected.
  EXPECT_FALSE(pool->Query("SELECT 1; SELECT 2").ok());
}

TEST_F(PoolTest, BadPortFailsOnFirstUse) {
  Options o = BaseOptions();
  // The port is not validated by Open: the pool opens, and the error only shows up on the first
  // connection attempt, here through Ping.
  o.port = "33x";
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  auto r = pool->Ping();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mysql: invalid port \"33x\"");
}

// ---- limits ----

TEST_F(PoolTest, CallersBlockWhileAllConnectionsAreBusy) {
  Options o = BaseOptions();
  // With max_open 2, the two transactions below hold every connection.
  o.max_open = 2;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  auto a = pool->Begin();
  auto b = pool->Begin();
  ASSERT_TRUE(a.ok() && b.ok());

  std::atomic<bool> done{false};
  // This query cannot get a connection until one is returned. It sets done only after the query
  // completes.
  std::thread waiter([&] {
    auto r = pool->Query("SELECT 1");
    EXPECT_TRUE(r.ok());
    done = true;
  });
  // A wait_count of 1 shows that the waiter is queued. done must still be false, and open stays at
  // the limit of 2.
  ASSERT_TRUE(Eventually([&] { return pool->Stats().wait_count == 1; }));
  EXPECT_FALSE(done);
  EXPECT_EQ(pool->Stats().open, 2);
  // Commit returns one connection to the pool, which releases the waiter.
  ASSERT_TRUE(a->Commit().ok());
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(pool->Stats().open, 2);  // the waiter reused the returned connection
}

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
  Options o = BaseOptions();
  // Eight threads each run 40 queries against max_open 3. max_idle 1 and a 20 ms idle time make
  // connections close and reopen during the run, but open must never exceed 3.
  o.max_open = 3;
  o.max_idle = 1;
  o.max_idle_time = 20ms;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Even iterations use placeholders and odd ones do not, so both protocols share the
        // connections.
        auto r = (i % 2 == 0) ? pool->Query("SELECT ? + ?", {t, i}) : pool->Query("SELECT 1");
        if (!r.ok()) ++failures;
        EXPECT_LE(pool->Stats().open, 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->Stats().idle, 3);
}

TEST_F(PoolTest, MostRecentlyReturnedIdleConnectionComesFirst) {
  Options o = BaseOptions();
  // Three connections with room to keep all three idle.
  o.max_open = 3;
  o.max_idle = 3;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  std::vector<Tx> txs;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    ids.push_back(ConnectionId(tx->Query("SELECT CONNECTION_ID()")));
    txs.push_back(std::move(tx).value());
  }
  // They are returned in the order 0, 2, 1, so connection 1 is the last one back and the next
  // query is expected to get it.
  ASSERT_TRUE(txs[0].Commit().ok());
  ASSERT_TRUE(txs[2].Commit().ok());
  ASSERT_TRUE(txs[1].Commit().ok());
  EXPECT_EQ(ConnectionId(pool->Query("SELECT CONNECTION_ID()")), ids[1]);
  // All three are idle again, because the query returned its connection afterwards.
  EXPECT_EQ(pool->Stats().idle, 3);
}

TEST_F(PoolTest, KeepsAtMostMaxIdleConnections) {
  Options o = BaseOptions();
  o.max_open = 5;
  // Five connections may be open but only one may stay idle.
  o.max_idle = 1;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  {
    std::vector<Tx> txs;
    for (int i = 0; i < 3; ++i) {
      auto tx = pool->Begin();
      ASSERT_TRUE(tx.ok());
      txs.push_back(std::move(tx).value());
    }
    EXPECT_EQ(pool->Stats().open, 3);
  }  // rolled back and returned
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
  // The three transactions are rolled back and returned when they go out of scope. One connection
  // stays idle and the other two are closed, which is counted as closed_max_idle 2.
  EXPECT_EQ(s.closed_max_idle, 2);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheIdleTime) {
  Options o = BaseOptions();
  // With a 150 ms idle limit, the pool must close the idle connection without any further call. It
  // is counted in closed_idle_time, and the next query gets a new connection id.
  o.max_idle_time = 150ms;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  int64_t first = ConnectionId(pool->Query("SELECT CONNECTION_ID()"));
  EXPECT_EQ(pool->Stats().idle, 1);
  ASSERT_TRUE(Eventually([&] { return pool->Stats().open == 0; }));
  EXPECT_EQ(pool->Stats().closed_idle_time, 1);
  EXPECT_NE(ConnectionId(pool->Query("SELECT CONNECTION_ID()")), first);
}

TEST_F(PoolTest, ConnectionsCloseAtTheEndOfTheirLifetime) {
  Options o = BaseOptions();
  // Lifetime is 200 ms. Two closes are expected: the idle connection that aged out on its own, and
  // the one held by the transaction.
  o.max_lifetime = 200ms;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  // Idle past its life: closed by the pool on its own.
  int64_t first = ConnectionId(pool->Query("SELECT CONNECTION_ID()"));
  ASSERT_TRUE(Eventually([&] { return pool->Stats().open == 0; }));
  // In use past its life: closed when it comes back.
  auto tx = pool->Begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_NE(ConnectionId(tx->Query("SELECT CONNECTION_ID()")), first);
  // Sleeping 250 ms keeps the transaction's connection in use past its 200 ms lifetime.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(tx->Commit().ok());
  // Open is 0 because the returned connection was over its lifetime, so it was closed instead of
  // kept idle. That makes closed_lifetime 2.
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(pool->Stats().closed_lifetime, 2);
}

TEST_F(PoolTest, ReplacesAnIdleConnectionTheServerClosed) {
  auto pool = MakePool(BaseOptions());
  auto other = MakePool(BaseOptions());
  ASSERT_TRUE(pool && other);
  int64_t id = ConnectionId(pool->Query("SELECT CONNECTION_ID()"));
  // A second pool kills the first pool's idle connection by id. The test then waits until the
  // processlist no longer shows it, so the kill has taken effect before the next query.
  ASSERT_TRUE(other->Exec("KILL ?", {id}).ok());
  ASSERT_TRUE(Eventually([&] {
    auto rs =
        other->Query("SELECT COUNT(*) FROM information_schema.processlist WHERE id = ?", {id});
    return rs.ok() && rs->rows[0][0] == Value(int64_t{0});
  }));
  // The dead idle connection must be replaced without the caller seeing an error, and the new
  // connection id differs.
  auto again = pool->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(ConnectionId(std::move(again)), id);
}

// The session's Com_stmt_<name> counter, read in the text protocol on the same connection.
int64_t StmtCounter(Pool& pool, const std::string& name) {
  // SHOW SESSION STATUS returns name and value columns, and the value in column 1 is parsed as an
  // integer. It returns -1 on failure or when no row is found. Session counters are per
  // connection, so the callers limit the pool to one connection.
  auto rs = pool.Query("SHOW SESSION STATUS LIKE 'Com_stmt_" + name + "'");
  EXPECT_TRUE(rs.ok()) << rs.error().message();
  if (!rs.ok() || rs->rows.empty()) return -1;
  return std::stoll(rs->rows[0][1].text());
}

// With max_open 1 every call uses one connection. There are three distinct placeholder texts (the
// INSERT, "SELECT ?" and the ranged SELECT), giving prepare 3. Executions are 3 inserts, 1 failed
// duplicate, 4 "SELECT ?" runs and 1 ranged select, giving 9. No statement was closed, so close is
// 0. CREATE TABLE has no arguments and is not prepared.
TEST_F(PoolTest, PreparesEachStatementOncePerConnection) {
  Options o = BaseOptions();
  o.max_open = 1;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))").ok());
  for (int i = 1; i <= 3; ++i) {
    auto r = pool->Exec("INSERT INTO t (id, v) VALUES (?, ?)", {i, std::to_string(i)});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // A failed run leaves the statement usable.
  EXPECT_FALSE(pool->Exec("INSERT INTO t (id, v) VALUES (?, ?)", {1, "dup"}).ok());
  // Arguments of other kinds on the same statement are bound afresh each time.
  const Value args[] = {Value(int64_t{7}), Value("seven"), Value(), Value(2.5)};
  for (const Value& v : args) {
    auto rs = pool->Query("SELECT ?", {v});
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    EXPECT_EQ(rs->rows[0][0].ToText(), v.ToText());
  }
  auto rs = pool->Query("SELECT v FROM t WHERE id > ? ORDER BY id", {1});
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->rows.size(), 2u);
  EXPECT_EQ(rs->rows[1][0].text(), "3");
  EXPECT_EQ(StmtCounter(*pool, "prepare"), 3);
  EXPECT_EQ(StmtCounter(*pool, "execute"), 9);
  EXPECT_EQ(StmtCounter(*pool, "close"), 0);
}

TEST_F(PoolTest, StatementCacheKeepsTheMostRecentlyUsed) {
  Options o = BaseOptions();
  o.max_open = 1;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Query("SELECT ? + 0", {1}).ok());
  // "SELECT ? + 0" plus 64 further texts make 65 distinct statements. Reusing "+ 0" every 8 rounds
  // keeps it recent. When the 65th text arrives, "SELECT ? + 1" is the least recently used and the
  // only one closed.
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(pool->Query("SELECT ? + " + std::to_string(i), {1}).ok());
    if (i % 8 == 0) {
      ASSERT_TRUE(pool->Query("SELECT ? + 0", {1}).ok());  // kept in use
    }
  }
  // The 65th distinct text pushed out the least recently used one, not "SELECT ? + 0".
  EXPECT_EQ(StmtCounter(*pool, "close"), 1);
  // "+ 0" is still cached, so the prepare count stays at 65.
  auto rs = pool->Query("SELECT ? + 0", {41});
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->rows[0][0].ToText(), "41");
  EXPECT_EQ(StmtCounter(*pool, "prepare"), 65);
}

TEST_F(PoolTest, StatementCacheSurvivesAReconnect) {
  Options o = BaseOptions();
  o.max_open = 1;
  auto pool = MakePool(o);
  auto other = MakePool(BaseOptions());
  ASSERT_TRUE(pool && other);
  ASSERT_TRUE(pool->Query("SELECT ? + 1", {1}).ok());
  int64_t id = ConnectionId(pool->Query("SELECT CONNECTION_ID()"));
  // The kill and the wait for it match the test that replaces a server-closed idle connection.
  ASSERT_TRUE(other->Exec("KILL ?", {id}).ok());
  ASSERT_TRUE(Eventually([&] {
    auto rs =
        other->Query("SELECT COUNT(*) FROM information_schema.processlist WHERE id = ?", {id});
    return rs.ok() && rs->rows[0][0] == Value(int64_t{0});
  }));
  // The statements died with their connection; the new one prepares its own.
  auto rs = pool->Query("SELECT ? + 1", {41});
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  EXPECT_EQ(rs->rows[0][0].ToText(), "42");
  EXPECT_NE(ConnectionId(pool->Query("SELECT CONNECTION_ID()")), id);
  // The session counters belong to the new connection. Its single prepare is the statement run
  // just above, and repeating that statement does not prepare it again.
  EXPECT_EQ(StmtCounter(*pool, "prepare"), 1);
  ASSERT_TRUE(pool->Query("SELECT ? + 1", {1}).ok());
  EXPECT_EQ(StmtCounter(*pool, "prepare"), 1);
}

TEST_F(PoolTest, KeepIdleRaisesTheIdleLimitUpToMaxOpen) {
  Options o = BaseOptions();
  o.max_open = 6;
  o.max_idle = 1;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  // KeepIdle raises max_idle from 1 to 4, and the later call with 2 is ignored.
  pool->KeepIdle(4);
  pool->KeepIdle(2);  // never lowers it
  {
    std::vector<Tx> txs;
    for (int i = 0; i < 5; ++i) {
      auto tx = pool->Begin();
      ASSERT_TRUE(tx.ok());
      txs.push_back(std::move(tx).value());
    }
  }
  // Five transactions are returned when the scope ends, and 4 of them stay idle.
  EXPECT_EQ(pool->Stats().idle, 4);
  pool->KeepIdle(100);
  // A request of 100 is capped at max_open, which is 6.
  EXPECT_EQ(pool->Stats().max_idle, 6);
}

TEST_F(PoolTest, CloseFailsLaterCallsAndWakesWaiters) {
  Options o = BaseOptions();
  o.max_open = 1;
  auto pool = MakePool(o);
  ASSERT_NE(pool, nullptr);
  auto tx = pool->Begin();
  ASSERT_TRUE(tx.ok());
  std::string waiter_error;
  // With the only connection held by tx, this query blocks until Close wakes it with an error.
  std::thread waiter([&] {
    auto r = pool->Query("SELECT 1");
    if (!r.ok()) waiter_error = r.error().message();
  });
  ASSERT_TRUE(Eventually([&] { return pool->Stats().wait_count == 1; }));
  ASSERT_TRUE(pool->Close().ok());
  waiter.join();
  EXPECT_EQ(waiter_error, "mysql: pool is closed");
  // A transaction taken before Close can still finish. When its connection is given back it is
  // closed rather than kept, so open is 0.
  ASSERT_TRUE(tx->Rollback().ok());  // the connection still works until it is given back
  EXPECT_EQ(pool->Stats().open, 0);
  auto r = pool->Query("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mysql: pool is closed");
}

// ---- transactions and pinned connections ----

TEST_F(PoolTest, TransactionsCommitAndRollBack) {
  auto pool = MakePool(BaseOptions());
  ASSERT_NE(pool, nullptr);
  // InnoDB makes the rollbacks take effect, since a non-transactional engine would keep the rows.
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (v INT) ENGINE=InnoDB").ok());
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {1}).ok());
    ASSERT_TRUE(tx->Commit().ok());
    // The transaction is finished after Commit, so any further statement on it fails.
    EXPECT_FALSE(tx->Exec("INSERT INTO t VALUES (9)").ok());  // finished
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {2}).ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {3}).ok());
  }  // dropped unfinished: rolled back
  auto rs = pool->Query("SELECT v FROM t");
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->rows.size(), 1u);
  // Of the three inserts, only the committed 1 is left: 2 was rolled back explicitly and 3 when
  // its Tx was dropped.
  EXPECT_EQ(rs->rows[0][0], Value(int64_t{1}));
}

TEST_F(PoolTest, PinnedConnectionKeepsSessionStateToItself) {
  auto pool = MakePool(BaseOptions());
  ASSERT_NE(pool, nullptr);
  {
    auto conn = pool->Pin();
    ASSERT_TRUE(conn.ok());
    // This session setting applies only to the pinned connection.
    ASSERT_TRUE(conn->Exec("SET FOREIGN_KEY_CHECKS=0").ok());
    auto rs = conn->Query("SELECT @@foreign_key_checks");
    ASSERT_TRUE(rs.ok());
    EXPECT_EQ(rs->rows[0][0], Value(int64_t{0}));
    EXPECT_EQ(pool->Stats().open, 1);
  }
  // On release the pinned connection is closed, so a fresh connection that has not been changed
  // serves the next query and shows foreign_key_checks back at 1.
  EXPECT_EQ(pool->Stats().open, 0);  // closed, not pooled
  auto rs = pool->Query("SELECT @@foreign_key_checks");
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->rows[0][0], Value(int64_t{1}));
}

TEST_F(PoolTest, StalledServerFailsStatementsAfterTheTimeout) {
  Options o = BaseOptions();
  // The proxy forwards to the real server, and the pool connects to the proxy's local port instead
  // of the server.
  vorkel::testing::StallProxy proxy(o.host, std::stoi(o.port));
  ASSERT_GT(proxy.port(), 0);
  o.host = "127.0.0.1";
  o.port = std::to_string(proxy.port());
  // The I/O timeout of 1 s is longer than the acquire timeout of 300 ms. A second caller waiting
  // for the only connection therefore gives up before the stalled query does.
  o.io_timeout = 1s;
  o.max_open = 1;
  o.acquire_timeout = 300ms;
  auto pool = MakePool(o);
  ASSERT_TRUE(pool->Query("SELECT 1").ok());

  proxy.Stall();
  std::atomic<bool> holding{false};
  std::thread stuck([&] {
    holding = true;
    auto r = pool->Query("SELECT 2");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("Lost connection"), std::string::npos)
        << r.error().message();
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  // The pause gives the stuck thread time to take the only connection before the next query asks
  // for one.
  std::this_thread::sleep_for(50ms);
  // The only connection is taken: waiting for it gives up first.
  auto waited = pool->Query("SELECT 3");
  ASSERT_FALSE(waited.ok());
  // The acquire timeout has its own message, distinct from the "Lost connection" error the stalled
  // query reports.
  EXPECT_EQ(waited.error().message(), "mysql: timed out waiting for a free connection");
  stuck.join();

  // The timed-out connection is not handed out again: after the resume a fresh one works.
  proxy.Resume();
  auto after = pool->Query("SELECT 4");
  EXPECT_TRUE(after.ok()) << after.error().message();
}

}  // namespace
}  // namespace vorkel::platform::mysql

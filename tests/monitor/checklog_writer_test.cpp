/*
 * Tests the batched check log writer against a real database. Rows are grouped by the local month
 * of their check time and written to that month's table. They are written either directly or
 * through a writer object that holds them in memory and flushes on a timer, on Flush or on Stop.
 * The fixture fixes the time zone as the store tests do and captures log lines so failure reports
 * can be counted. Rows given no time are stamped with the current time, so they land in the table
 * that Logged reads by default.
 */
#include "monitor/checklog_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "support/test_db.h"

namespace vorkel::monitor {
namespace {

using namespace std::chrono_literals;

class CheckLogWriterTest : public testing::DatabaseTest {
 protected:
  // The base fixture is handed no schema table names; these tests read only month tables.
  std::vector<std::string> SchemaTables() const override { return {}; }

  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    DatabaseTest::SetUp();
    // The sink captures this fixture, so TearDown clears it before the base teardown; otherwise a
    // later log line would reach a destroyed object.
    platform::SetLogSinkForTest([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    platform::SetLogSinkForTest(nullptr);
    DatabaseTest::TearDown();
  }

  static CheckLogRow Row(int64_t monitor, int64_t at = 0) {
    CheckLogRow r;
    r.MonitorID = monitor;
    r.StatusCode = 200;
    r.ResponseMs = 7;
    r.IsUp = 1;
    r.CheckedAt = at > 0 ? at : static_cast<int64_t>(std::time(nullptr));
    return r;
  }

  // The monitor ids in `table`, in insert order; empty when the table is missing.
  std::vector<int64_t> Logged(const std::string& table = CheckLogTableForUnix(0)) {
    // A missing table makes the query fail, which shows up as an empty list rather than a test
    // failure.
    auto rows = db().GetAllPrepared("SELECT monitor_id FROM " + table + " ORDER BY id");
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.at("monitor_id").int64());
    }
    return out;
  }

  int FailureLines() const {
    int n = 0;
    // Each line adds at most 1, however often the phrase appears in it.
    for (const auto& l : log_) n += l.find("check log write failed") != std::string::npos;
    return n;
  }

  std::vector<std::string> log_;
};

TEST_F(CheckLogWriterTest, RowsOfSeveralMonthsGoToTheirTablesInMultiRowInserts) {
  std::vector<CheckLogRow> rows;
  const int64_t jan = 1767225600 + 86400 * 10;  // 2026-01-11 local
  const int64_t feb = jan + 86400 * 31;
  // Monitors 1 to 290 fall in January's table and 291 to 300 in February's, since feb is 31 days
  // later.
  for (int i = 1; i <= 300; ++i) rows.push_back(Row(i, i <= 290 ? jan : feb));
  // Index 5 is monitor 6. Its 600 ASCII bytes are cut to exactly 512, since there is no multi-byte
  // character to back away from.
  rows[5].ErrorMessage = std::string(600, 'x');
  PartialCount r = InsertCheckLogRows(db(), rows);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.count, 300);
  std::vector<int64_t> in_jan = Logged("vk_check_logs_202601");
  ASSERT_EQ(in_jan.size(), 290u);
  EXPECT_EQ(in_jan.front(), 1);
  EXPECT_EQ(in_jan.back(), 290);
  EXPECT_THAT(Logged("vk_check_logs_202602"), ::testing::SizeIs(10));
  auto msg = db().GetOnePrepared(
      "SELECT LENGTH(error_message) FROM vk_check_logs_202601 WHERE monitor_id=6");
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->int64(), 512);
}

TEST_F(CheckLogWriterTest, StopWritesThePendingRows) {
  CheckLogWriterOptions o;
  // An hour-long interval keeps the timer out of the test, so only Stop writes.
  o.flush_interval = std::chrono::hours(1);
  CheckLogWriter w(o);
  for (int i = 1; i <= 3; ++i) w.Add(test_db().db(), Row(i));
  EXPECT_EQ(w.Pending(), 3u);
  EXPECT_THAT(Logged(), ::testing::IsEmpty());
  w.Stop();
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_THAT(Logged(), ::testing::ElementsAre(1, 2, 3));
  // Nobody flushes after a stop: a late row is written at once.
  w.Add(test_db().db(), Row(4));
  EXPECT_THAT(Logged(), ::testing::ElementsAre(1, 2, 3, 4));
}

TEST_F(CheckLogWriterTest, WritesOnItsOwnWithinTheInterval) {
  CheckLogWriterOptions o;
  o.flush_interval = 50ms;
  CheckLogWriter w(o);
  w.Add(test_db().db(), Row(9));
  // The deadline bounds the wait if the timer never fires; 20 ms polls keep the wait short when it
  // does.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Logged().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(Logged(), ::testing::ElementsAre(9));
  EXPECT_EQ(w.Pending(), 0u);
}

TEST_F(CheckLogWriterTest, FailedWriteKeepsItsRowsWithinTheBoundAndLogsOnce) {
  CheckLogWriterOptions o;
  o.flush_interval = std::chrono::hours(1);
  o.max_pending = 4;
  CheckLogWriter w(o);
  // A month table the inserts cannot use.
  const std::string table = CheckLogTableForUnix(0);
  // A current-month table with only an id column makes every insert into it fail.
  ASSERT_TRUE(db().UpdatePrepared("CREATE TABLE " + table + " (id INT)").ok());
  for (int i = 1; i <= 3; ++i) w.Add(test_db().db(), Row(i));
  EXPECT_FALSE(w.Flush().ok());
  EXPECT_EQ(w.Pending(), 3u);
  // Six rows against a bound of four: the two oldest, monitors 1 and 2, are discarded and counted.
  for (int i = 4; i <= 6; ++i) w.Add(test_db().db(), Row(i));
  EXPECT_FALSE(w.Flush().ok());
  EXPECT_FALSE(w.Flush().ok());
  EXPECT_EQ(w.Pending(), 4u);  // the two oldest gave way
  EXPECT_EQ(w.Dropped(), 2);
  // Three failed flushes produce only one failure line.
  EXPECT_EQ(FailureLines(), 1);

  ASSERT_TRUE(db().UpdatePrepared("DROP TABLE " + table).ok());
  // With the bad table gone, the flush recreates the table and writes the four kept rows in order.
  // No new failure line appears, and the last line reports the discarded count.
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_THAT(Logged(), ::testing::ElementsAre(3, 4, 5, 6));
  EXPECT_EQ(FailureLines(), 1);
  EXPECT_THAT(log_.back(), ::testing::HasSubstr("2 rows were dropped"));
}

}  // namespace
}  // namespace vorkel::monitor

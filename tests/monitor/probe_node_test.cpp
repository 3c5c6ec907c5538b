/*
 * Tests the probe-node layer, which assigns monitors to probe nodes, keeps one row per monitor and
 * node in vk_monitor_probe_nodes, and folds those rows back into the vk_monitors aggregate. The
 * fixture seeds users and monitors with prepared SQL and reads rows back directly, so each test
 * checks both the returned value and the stored columns. The pure helpers (selection, staggering,
 * labels without a database, integer conversion) run without a database. The state-machine tests
 * call ApplyMonitorProbeNodeReport in sequence and edit rows between calls to set up each step.
 */
#include "monitor/probe_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "support/test_db.h"

namespace vorkel::monitor {
namespace {

using db::RowMap;

class ProbeNodeTest : public testing::DatabaseTest {
 protected:
  // Runs one prepared write and fails the test with the SQL text on error. A gtest ASSERT inside a
  // void helper returns only from the helper, so the calling test goes on after a failed write.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = db().UpdatePrepared(sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  void AddUser(int64_t id, int status = 1) {
    Exec("INSERT INTO vk_users (id, username, email, status, alert_email) VALUES (?, ?, ?, ?, ?)",
         {id, "u" + std::to_string(id), "u" + std::to_string(id) + "@example.test", status,
          "alerts@example.test"});
  }

  // Every monitor gets the same URL, a 60-second interval and created_at 50. The node argument
  // goes into probe_node_id untrimmed, so tests can store "", " edge " or "multi" to exercise the
  // fallbacks.
  void AddMonitor(int64_t id, int64_t user, int status = 1, int64_t next_check_at = 0,
                  const std::string& node = "local") {
    Exec(
        "INSERT INTO vk_monitors (id, user_id, name, url, status, next_check_at, probe_node_id, "
        "interval_sec, created_at) VALUES (?, ?, ?, 'https://example.test/', ?, ?, ?, 60, 50)",
        {id, user, "m" + std::to_string(id), status, next_check_at, node});
  }

  // On a failed read or a missing row it records a non-fatal failure and returns an empty RowMap,
  // so the test keeps running.
  RowMap MonitorRow(int64_t id) {
    auto row = db().GetRowPrepared("SELECT * FROM vk_monitors WHERE id=?", {id});
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : RowMap{};
  }

  // Returns -1 when the count query fails, a value no test expects, so such a failure cannot pass
  // as 0 or 1.
  int64_t NodeRows(int64_t monitor) {
    auto n = db().GetOnePrepared("SELECT COUNT(*) FROM vk_monitor_probe_nodes WHERE monitor_id=?",
                                 {monitor});
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->int64() : -1;
  }

  // Passes a blank node id. The tests rely on ListDueMonitorRowsForProbeNode treating it as the
  // local node, and compare ids in the order the query returns them.
  std::vector<int64_t> DueIDs(int64_t now, int64_t limit = 10) {
    auto rows = ListDueMonitorRowsForProbeNode(db(), " ", now, limit);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.at("id").int64());
    }
    return out;
  }
};

// Blank entries are dropped, and an empty result falls back to {"local"}. The others are trimmed,
// deduplicated (" b" and "b " collapse) and sorted with case kept, so "LOCAL" sorts first by byte
// order.
TEST(ProbeNodeSelection, NormalisesAndFallsBackToLocal) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ResolveMonitorProbeNodeSelection({}), V{"local"});
  EXPECT_EQ(ResolveMonitorProbeNodeSelection({"", "  "}), V{"local"});
  EXPECT_EQ(ResolveMonitorProbeNodeSelection({" b", "a", "b ", "LOCAL"}), (V{"LOCAL", "a", "b"}));
}

// Repeated because the offset is random. With interval 0 or -5 the due time lands in 1000..1299,
// and with 60 it lands in 1000..1059. randomInt63n gives 0 for any bound of 1 or less.
TEST(ProbeNodeSelection, StaggersWithinOneInterval) {
  for (int i = 0; i < 200; ++i) {
    int64_t a = StaggeredNextCheckAt(1000, 0);
    int64_t b = StaggeredNextCheckAt(1000, -5);
    int64_t c = StaggeredNextCheckAt(1000, 60);
    EXPECT_TRUE(a >= 1000 && a <= 1299) << a;
    EXPECT_TRUE(b >= 1000 && b <= 1299) << b;
    EXPECT_TRUE(c >= 1000 && c <= 1059) << c;
  }
  EXPECT_EQ(randomInt63n(1), 0);
  EXPECT_EQ(randomInt63n(0), 0);
  EXPECT_EQ(randomInt63n(-3), 0);
}

// A blank or "local" node id, after trimming, gives the fixed main-site label. Otherwise the
// region code is used, unless it is "default", in which case the node id is. A null database makes
// GetProbeNode report "probe node not found".
TEST(ProbeNodeSelection, AlertLabelsWithoutADatabase) {
  EXPECT_EQ(ProbeNodeAlertLabel(nullptr, "", "x"), "主站");
  EXPECT_EQ(ProbeNodeAlertLabel(nullptr, " local ", "x"), "主站");
  EXPECT_EQ(ProbeNodeAlertLabel(nullptr, "tokyo-1", "jp"), "jp");
  EXPECT_EQ(ProbeNodeAlertLabel(nullptr, "tokyo-1", "default"), "tokyo-1");
  auto missing = GetProbeNode(nullptr, "local");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "probe node not found");
}

TEST_F(ProbeNodeTest, ResolvesOnlyTheLocalNode) {
  // Blanks, padded or upper-case spellings and an unknown id all collapse into one local entry
  // with region "default" and no monitor id.
  auto got = ResolveMonitorProbeNodes(db(), {"", " ", "local", " local ", "LOCAL", "nowhere"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ProbeNodeID, "local");
  EXPECT_EQ(got[0].ProbeRegionCode, "default");
  EXPECT_EQ(got[0].MonitorID, 0);
  // A list holding only an unknown id still yields the single local entry.
  EXPECT_EQ(ResolveMonitorProbeNodes(db(), {"nowhere"}).size(), 1u);
}

TEST_F(ProbeNodeTest, SaveCreatesOneLocalRowAndKeepsItOnResave) {
  AddUser(1);
  AddMonitor(10, 1, 1, 0, "");
  // An empty selection saves the local node with the due time staggered within one 60-second
  // interval from now.
  ASSERT_TRUE(SaveMonitorProbeNodes(db(), 10, {}, 60, 1000).ok());
  auto rows = ListMonitorProbeAssignments(db(), 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const MonitorProbeAssignment first = (*rows)[0];
  EXPECT_EQ(first.MonitorID, 10);
  EXPECT_EQ(first.ProbeNodeID, "local");
  EXPECT_TRUE(first.NextCheckAt >= 1000 && first.NextCheckAt < 1060);
  EXPECT_EQ(MonitorRow(10).at("probe_node_id").text(), "local");
  EXPECT_EQ(MonitorRow(10).at("probe_region_code").text(), "default");

  // A row of a node no longer selected goes; the kept row keeps its due time.
  Exec("INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id) VALUES (10, 'old')");
  // Changes the monitor's column so the next save has to write "local" back.
  Exec("UPDATE vk_monitors SET probe_node_id='x' WHERE id=10");
  // Different interval and clock from the first save. Because the kept row must equal the first
  // one, its next_check_at is not staggered again.
  ASSERT_TRUE(SaveMonitorProbeNodes(db(), 10, {"local"}, 3600, 5000).ok());
  rows = ListMonitorProbeAssignments(db(), 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], first);
  EXPECT_EQ(MonitorRow(10).at("probe_node_id").text(), "local");
}

TEST_F(ProbeNodeTest, ListsFallBackToTheMonitorRow) {
  AddUser(1);
  // "multi" is treated as no single node and falls back to local. " edge " is trimmed to "edge".
  AddMonitor(11, 1, 1, 0, "multi");
  AddMonitor(12, 1, 1, 0, " edge ");
  using V = std::vector<std::string>;
  EXPECT_EQ(ListMonitorProbeNodeIDs(db(), 11).value_or({}), V{"local"});
  EXPECT_EQ(ListMonitorProbeNodeIDs(db(), 12).value_or({}), V{"edge"});
  // A monitor that does not exist also yields {"local"}.
  EXPECT_EQ(ListMonitorProbeNodeIDs(db(), 999).value_or({}), V{"local"});
  auto assignments = ListMonitorProbeAssignments(db(), 12);
  ASSERT_TRUE(assignments.ok());
  ASSERT_EQ(assignments->size(), 1u);
  // Without node rows the assignment list reports local even though the monitor's column says
  // edge.
  EXPECT_EQ((*assignments)[0].ProbeNodeID, "local");
}

TEST_F(ProbeNodeTest, NodeStateMachineAndAggregate) {
  AddUser(1);
  AddMonitor(20, 1);
  // First result: the row is made, previous state 0.
  ProbeNodeReport first =
      ApplyMonitorProbeNodeReport(db(), 20, "local", "default", 60, false, 503, 80, "boom", 1000);
  ASSERT_FALSE(first.error.has_value()) << first.error->message();
  EXPECT_EQ(first.PreviousState, 0);
  EXPECT_EQ(first.NewState, 2);
  EXPECT_EQ(NodeRows(20), 1);
  RowMap m = MonitorRow(20);
  EXPECT_EQ(m.at("current_state").int64(), 2);
  EXPECT_EQ(m.at("last_status_code").int64(), 503);
  EXPECT_EQ(m.at("last_error").text(), "boom");
  EXPECT_EQ(m.at("next_check_at").int64(), 1060);

  // Down on a node already down with 2 failures and one alert sent at T.
  Exec(
      "UPDATE vk_monitor_probe_nodes SET consecutive_failures=2, down_alert_count=1, "
      "last_down_alert_at=900 WHERE monitor_id=20");
  Exec("UPDATE vk_monitors SET down_alert_count=1, last_down_alert_at=900 WHERE id=20");
  ProbeNodeReport down =
      ApplyMonitorProbeNodeReport(db(), 20, "local", "default", 60, false, 0, 5, "again", 1100);
  EXPECT_EQ(down.PreviousState, 2);
  EXPECT_EQ(down.NewState, 2);
  EXPECT_EQ(down.DownAlertCount, 1);
  EXPECT_EQ(down.LastDownAlertAt, 900);
  auto a = ListMonitorProbeAssignments(db(), 20);
  ASSERT_TRUE(a.ok() && a->size() == 1);
  EXPECT_EQ((*a)[0].ConsecutiveFailures, 3);
  EXPECT_EQ((*a)[0].DownAlertCount, 1);
  EXPECT_EQ((*a)[0].LastDownAlertAt, 900);
  EXPECT_EQ(MonitorRow(20).at("consecutive_failures").int64(), 3);

  // Up: the results still carry the alert columns as they were; the rows are cleared.
  ProbeNodeReport up =
      ApplyMonitorProbeNodeReport(db(), 20, "local", "default", 60, true, 200, 30, "ignored", 1200);
  EXPECT_EQ(up.PreviousState, 2);
  EXPECT_EQ(up.NewState, 1);
  EXPECT_EQ(up.DownAlertCount, 1);
  EXPECT_EQ(up.LastDownAlertAt, 900);
  a = ListMonitorProbeAssignments(db(), 20);
  ASSERT_TRUE(a.ok() && a->size() == 1);
  EXPECT_EQ((*a)[0].ConsecutiveFailures, 0);
  EXPECT_EQ((*a)[0].DownAlertCount, 0);
  EXPECT_EQ((*a)[0].LastDownAlertAt, 0);
  EXPECT_EQ((*a)[0].NextCheckAt, 1260);
  m = MonitorRow(20);
  EXPECT_EQ(m.at("current_state").int64(), 1);
  EXPECT_EQ(m.at("last_error").text(), "");
  EXPECT_EQ(m.at("down_alert_count").int64(), 0);
  EXPECT_EQ(m.at("last_down_alert_at").int64(), 0);
  EXPECT_EQ(m.at("last_checked_at").int64(), 1200);
  EXPECT_EQ(m.at("updated_at").int64() > 0, true);
}

TEST_F(ProbeNodeTest, AggregateOverSeveralNodes) {
  AddUser(1);
  AddMonitor(30, 1);
  // Node a is down with 4 failures. Node b is up and checked later (200 against 100), with a next
  // check of 500 against a's 0.
  Exec(
      "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, current_state, "
      "last_checked_at, last_status_code, last_response_ms, consecutive_failures, "
      "next_check_at) VALUES (30, 'a', 2, 100, 500, 11, 4, 0), (30, 'b', 1, 200, 204, 22, 0, "
      "500)");
  ASSERT_TRUE(SyncMonitorAggregateFromProbeNodes(db(), 30, "a is down", 700).ok());
  RowMap m = MonitorRow(30);
  // With a down and b up the monitor is down. The failure count is a's 4, while status, response
  // time and last check come from b, the node checked last.
  EXPECT_EQ(m.at("current_state").int64(), 2);
  EXPECT_EQ(m.at("last_status_code").int64(), 204);
  EXPECT_EQ(m.at("last_response_ms").int64(), 22);
  EXPECT_EQ(m.at("consecutive_failures").int64(), 4);
  EXPECT_EQ(m.at("next_check_at").int64(), 500);
  EXPECT_EQ(m.at("last_checked_at").int64(), 200);
  // With two node rows both identity columns on the monitor become "multi".
  EXPECT_EQ(m.at("probe_node_id").text(), "multi");
  EXPECT_EQ(m.at("probe_region_code").text(), "multi");

  // Nothing to fold: the monitor stays as it is.
  AddMonitor(31, 1);
  Exec("UPDATE vk_monitors SET current_state=2, last_error='kept' WHERE id=31");
  // A monitor with no node rows is not changed by the sync, and the call still succeeds.
  ASSERT_TRUE(SyncMonitorAggregateFromProbeNodes(db(), 31, "", 0).ok());
  EXPECT_EQ(MonitorRow(31).at("last_error").text(), "kept");
}

TEST_F(ProbeNodeTest, LastErrorIsCutAtACharacterBoundary) {
  AddUser(1);
  AddMonitor(40, 1);
  std::string summary = "ab";
  for (int i = 0; i < 100; ++i) summary += "错";  // three bytes each: 302 bytes
  ProbeNodeReport r =
      ApplyMonitorProbeNodeReport(db(), 40, "local", "default", 60, false, 0, 0, summary, 1000);
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  const std::string stored = MonitorRow(40).at("last_error").text();
  // The summary is 2 + 100 × 3 = 302 bytes. The 85th character occupies bytes 253..255, so a
  // 255-byte cut would split it and the stored text stops at 254.
  EXPECT_EQ(stored.size(), 254u);  // 255 would split the 85th character
  EXPECT_TRUE(platform::IsValidUTF8(stored));
  EXPECT_EQ(stored, summary.substr(0, 254));

  std::string ascii(300, 'x');
  ASSERT_FALSE(
      ApplyMonitorProbeNodeReport(db(), 40, "local", "default", 60, false, 0, 0, ascii, 1100)
          .error.has_value());
  // Plain ASCII is cut at exactly 255 bytes.
  EXPECT_EQ(MonitorRow(40).at("last_error").text(), std::string(255, 'x'));
}

TEST_F(ProbeNodeTest, FailedRowReadWritesNothing) {
  AddUser(1);
  AddMonitor(50, 1);
  // The node-row read names this column; without it only that read fails.
  ASSERT_TRUE(
      test_db().Exec("ALTER TABLE vk_monitor_probe_nodes DROP COLUMN last_down_alert_at").ok());
  ProbeNodeReport r =
      ApplyMonitorProbeNodeReport(db(), 50, "local", "default", 60, false, 0, 0, "x", 1000);
  // The error names the dropped column. The report keeps states 0, and neither the node row nor
  // the monitor row is written.
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(), ::testing::HasSubstr("last_down_alert_at"));
  EXPECT_EQ(r.PreviousState, 0);
  EXPECT_EQ(r.NewState, 0);
  EXPECT_EQ(NodeRows(50), 0);
  EXPECT_EQ(MonitorRow(50).at("current_state").int64(), 0);
}

TEST_F(ProbeNodeTest, DueSelectionHonoursUserAndMonitorStatus) {
  AddUser(1);
  AddUser(2, 0);  // disabled account
  AddMonitor(60, 1);
  AddMonitor(61, 1, 2);  // paused
  AddMonitor(62, 2);     // its owner is disabled
  AddMonitor(63, 1);     // not due yet
  AddMonitor(64, 1, 0);  // deleted
  for (int64_t id : {60, 61, 62, 63, 64}) {
    Exec(
        "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, next_check_at) VALUES "
        "(?, 'local', ?)",
        {id, id == 63 ? 5000 : 900 + id});
  }
  // Only 60 is due at 1000: 61 is paused, 62 belongs to a disabled user, 63 is due at 5000 and 64
  // is deleted.
  EXPECT_EQ(DueIDs(1000), std::vector<int64_t>{60});
  auto rows = ListDueMonitorRowsForProbeNode(db(), "local", 1000, 10);
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  const RowMap& due = (*rows)[0];
  EXPECT_EQ(due.at("user_id").int64(), 1);
  EXPECT_EQ(due.at("email").text(), "u1@example.test");
  EXPECT_EQ(due.at("alert_email").text(), "alerts@example.test");
  // Node rows were seeded with next_check_at 900 + id, so monitor 60 reads 960, exposed under its
  // own column name beside the user and alert fields.
  EXPECT_EQ(due.at("node_next_check_at").int64(), 960);
  EXPECT_TRUE(due.count("notify_on_recovery") && due.count("alert_enabled"));
  EXPECT_EQ(DueIDs(6000), (std::vector<int64_t>{60, 63}));
  // The limit keeps the earliest id.
  EXPECT_EQ(DueIDs(6000, 1), (std::vector<int64_t>{60}));
}

TEST_F(ProbeNodeTest, LegacyMonitorsMoveOnlyInQuietTicks) {
  AddUser(1);
  // Monitors 70 and 71 have no node rows, and their own next_check_at values are due at 1000.
  // Monitor 72 names a node other than local.
  AddMonitor(70, 1, 1, 800, "");       // predates node rows
  AddMonitor(71, 1, 1, 850, "local");  // predates node rows too
  AddMonitor(72, 1, 1, 800, "elsewhere");
  AddMonitor(73, 1, 1, 0);
  Exec(
      "UPDATE vk_monitors SET current_state=2, consecutive_failures=3, last_checked_at=700 "
      "WHERE id=70");
  Exec(
      "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, next_check_at) VALUES "
      "(73, 'local', 900)");
  // A busy tick: the node row of 73 is due, nothing moves.
  EXPECT_EQ(DueIDs(1000), std::vector<int64_t>{73});
  EXPECT_EQ(NodeRows(70), 0);

  // Pushing 73's due time out leaves the tick with no due node rows.
  Exec("UPDATE vk_monitor_probe_nodes SET next_check_at=5000 WHERE monitor_id=73");
  // Now 70 and 71 get node rows and come back as due, while 72 gets none.
  EXPECT_EQ(DueIDs(1000), (std::vector<int64_t>{70, 71}));
  EXPECT_EQ(NodeRows(72), 0);
  auto a = ListMonitorProbeAssignments(db(), 70);
  ASSERT_TRUE(a.ok() && a->size() == 1);
  // The new row copies the monitor's state 2, 3 failures, last check 700 and due time 800, with
  // region "default".
  EXPECT_EQ((*a)[0].CurrentState, 2);
  EXPECT_EQ((*a)[0].ConsecutiveFailures, 3);
  EXPECT_EQ((*a)[0].LastCheckedAt, 700);
  EXPECT_EQ((*a)[0].NextCheckAt, 800);
  EXPECT_EQ((*a)[0].ProbeRegionCode, "default");
  // Idempotent: a monitor with a row is left alone.
  ASSERT_TRUE(EnsureMonitorProbeAssignmentsFromLegacy(db(), 70).ok());
  // The second call changes nothing: there is still one row.
  EXPECT_EQ(NodeRows(70), 1);
}

TEST_F(ProbeNodeTest, ProbeNodeRecordsAndLabels) {
  AddUser(1);
  AddMonitor(80, 1);
  AddMonitor(81, 1, 2);
  AddMonitor(82, 1, 0);
  // tokyo has a padded name and a limit of 50. osaka is disabled, with only a padded region label.
  // blank has nothing to show.
  Exec(
      "INSERT INTO vk_probe_nodes (id, name, region_code, region_label, enabled, "
      "max_monitors, status) VALUES ('tokyo', ' Tokyo ', 'jp', '', 1, 50, 1), ('osaka', '', "
      "'jp', ' 大阪 ', 0, 0, 0), ('blank', '', '', '', 1, 0, 0)");
  for (int64_t id : {80, 81, 82}) {
    Exec("INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id) VALUES (?, 'tokyo')",
         {id});
  }
  auto node = GetProbeNode(&db(), " tokyo ");
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ(node->ID, "tokyo");
  EXPECT_EQ(node->Name, "Tokyo");
  EXPECT_TRUE(node->Enabled);
  EXPECT_EQ(node->MaxMonitors, 50);
  // Three monitors (statuses 1, 2 and 0) point at tokyo, but MonitorCount is 2. The id passed with
  // spaces is trimmed before lookup, and the name comes back trimmed.
  EXPECT_EQ(node->MonitorCount, 2);
  auto missing = GetProbeNode(&db(), "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "probe node not found");

  struct Case {
    const char* node;
    const char* region;
    const char* want;
  } cases[] = {{"local", "jp", "主站"},
               {"tokyo", "x", "Tokyo"},
               {"osaka", "x", "大阪"},
               {"blank", "kr", "kr"},
               {"nowhere", "default", "nowhere"},
               {"nowhere", "multi", "nowhere"},
               {"nowhere", "", "nowhere"},
               {"nowhere", " us ", "us"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(ProbeNodeAlertLabel(&db(), c.node, c.region), c.want);
  }
}

TEST(ProbeNodeValues, ProbeToInt64) {
  using db::Value;
  struct Case {
    Value v;
    int64_t want;
  } cases[] = {
      {Value(), 0},      {Value(int64_t{-7}), -7}, {Value(uint64_t{9}), 9}, {Value(3.9), 3},
      {Value(-3.9), -3}, {Value("42"), 42},        {Value("-42"), -42},     {Value("4x"), 0},
      {Value(" 4"), 0},  {Value::Bytes("17"), 17}, {Value(true), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.ToText());
    EXPECT_EQ(probeToInt64(&c.v), c.want);
  }
  EXPECT_EQ(probeToInt64(nullptr), 0);
}

}  // namespace
}  // namespace vorkel::monitor

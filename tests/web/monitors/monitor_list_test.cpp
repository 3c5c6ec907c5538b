/*
 * Exercises the monitor list helpers: the pagination model, reading page and filter from the
 * query, listing and counting a user's monitors, the quota and interval options, and enriching
 * rows for the API and for the page. Pure helpers run in plain TESTs. Helpers that read the
 * database run in MonitorListTest, on top of the MonitorsTest fixture.
 */
#include "web/monitors/monitor_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/monitors/monitors_test_util.h"

namespace vorkel::web::monitors {
namespace {

using platform::tmpl::Value;
using testing::MonitorsTest;

// The page links of a navigation, "…" for a gap and "[n]" for the current page.
std::string NavText(const Value& nav) {
  // A null navigation prints "null", matching the cases where no page links are built.
  if (nav.is_null()) return "null";
  std::string out;
  for (const Value& item : nav.list()) {
    if (!out.empty()) out += " ";
    if (item.Find("gap")->boolean()) {
      out += "…";
      continue;
    }
    std::string page = std::to_string(item.Find("page")->integer());
    out += item.Find("current")->boolean() ? "[" + page + "]" : page;
  }
  return out;
}

// Pages hold 10 monitors each. The links are page 1, five pages on each side of the current one,
// and the last page, with "…" for gaps. For page 8 of 12 the window is 3–12. The gap between 1 and
// 3 hides only page 2, so 2 is shown instead of "…". A single page, 10 or fewer monitors, gives no
// navigation.
TEST(MonitorPagination, PageSequenceAndNavigation) {
  struct Case {
    int64_t page, total;
    const char* filter;
    std::string want_nav;
  };
  const Case cases[] = {
      {15, 300, "all", "1 … 10 11 12 13 14 [15] 16 17 18 19 20 … 30"},
      {8, 120, "all", "1 2 3 4 5 6 7 [8] 9 10 11 12"},  // page 2 fills the one-page gap
      {3, 120, "all", "1 2 [3] 4 5 6 7 8 … 12"},
      {3, 120, "down", "1 2 [3] 4 5 6 7 8 … 12"},
      {1, 0, "all", "null"},
      {1, 10, "all", "null"},
      {1, 11, "all", "[1] 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " of " + std::to_string(c.total));
    Map p = buildMonitorPagination(kMonitorListPath, c.filter, c.page, c.total);
    EXPECT_EQ(NavText(p["PageNav"]), c.want_nav);
    EXPECT_EQ(p["PageSize"].integer(), 10);
    // TotalPages is total / 10 rounded up; for example 11 monitors give 2 pages.
    EXPECT_EQ(p["TotalPages"].integer(), (c.total + 9) / 10);
  }
}

// A filter other than "all" is kept in every link, with page 1 written without a page key. With
// "all" and page 1 the link is the bare path. On the last page HasNext is false and URLNext is
// empty.
TEST(MonitorPagination, LinksKeepTheFilterAndDropPageOne) {
  Map p = buildMonitorPagination(kMonitorListPath, "down", 3, 120);
  const Value::List& nav = p["PageNav"].list();
  EXPECT_EQ(nav[0].Find("url")->text(), "/user/monitors?filter=down");
  EXPECT_EQ(nav[1].Find("url")->text(), "/user/monitors?filter=down&page=2");
  EXPECT_EQ(p["URLPrev"].text(), "/user/monitors?filter=down&page=2");
  EXPECT_EQ(p["URLNext"].text(), "/user/monitors?filter=down&page=4");

  Map second = buildMonitorPagination(kMonitorListPath, "all", 2, 11);
  EXPECT_EQ(second["URLPrev"].text(), "/user/monitors");
  EXPECT_FALSE(second["HasNext"].boolean());
  EXPECT_EQ(second["URLNext"].text(), "");
  EXPECT_EQ(second["PageNav"].list()[0].Find("url")->text(), "/user/monitors");

  // Nothing matches: the asked page stays, and so does the link back.
  Map empty = buildMonitorPagination(kMonitorListPath, "all", 5, 0);
  EXPECT_EQ(empty["TotalPages"].integer(), 0);
  EXPECT_TRUE(empty["HasPrev"].boolean());
  EXPECT_EQ(empty["URLPrev"].text(), "/user/monitors?page=4");
  EXPECT_TRUE(empty["PageNav"].is_null());
}

// A page that is non-numeric, zero or negative becomes 1, and spaces around a number are trimmed
// ("%207%20" gives 7). The filter is case-sensitive: "UP" falls back to "all", while "down" and
// "unknown" are kept.
TEST(MonitorListQuery, PageAndFilterValues) {
  struct Case {
    const char* query;
    int64_t page;
    const char* filter;
  };
  const Case cases[] = {
      {"", 1, "all"},           {"?page=abc", 1, "all"},       {"?page=0", 1, "all"},
      {"?page=-3", 1, "all"},   {"?page=%207%20", 7, "all"},   {"?filter=UP", 1, "all"},
      {"?filter=down", 1, "down"}, {"?filter=unknown&page=2", 2, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = platform::http::NewRequest("GET", std::string("/user/monitors") + c.query);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(monitorListPage(*r), c.page);
    EXPECT_EQ(monitorListFilter(*r), c.filter);
  }
}

class MonitorListTest : public MonitorsTest {};

// Twenty-five active monitors with the page asked as 99 clamp to the last page, 3, which holds 5
// rows. Rows come newest first, from ids[4] down to ids[0]. The status-0 monitor and bob's monitor
// are not counted.
TEST_F(MonitorListTest, ListsNewestFirstAndClampsToTheLastPage) {
  int64_t user = AddUser("alice");
  int64_t other = AddUser("bob");
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(AddMonitor(user, "m" + std::to_string(i), 1, i % 3));
  AddMonitor(user, "deleted", 0, 1);
  AddMonitor(other, "theirs", 1, 1);

  MonitorListPage page = listUserMonitors(db(), user, "all", 99);
  EXPECT_EQ(page.total, 25);
  EXPECT_EQ(page.page, 3);
  ASSERT_EQ(page.rows.size(), 5u);
  EXPECT_EQ(RowInt(page.rows[0], "id"), ids[4]);
  EXPECT_EQ(RowInt(page.rows[4], "id"), ids[0]);
  Map p = buildMonitorPagination(kMonitorListPath, "all", page.page, page.total);
  EXPECT_EQ(p["Page"].integer(), 3);
  EXPECT_FALSE(p["HasNext"].boolean());
  EXPECT_EQ(p["URLNext"].text(), "");

  // States 0, 1, 2 repeat: 9 unknown, 8 up, 8 down; a state outside 1 and 2 counts unknown.
  AddMonitor(user, "odd state", 2, 7);
  // The added monitor is paused (status 2) with state 7, which makes unknown 10. It also raises
  // the total to 26.
  EXPECT_EQ(countUserMonitorsWithFilter(db(), user, "up"), 8);
  EXPECT_EQ(countUserMonitorsWithFilter(db(), user, "down"), 8);
  EXPECT_EQ(countUserMonitorsWithFilter(db(), user, "unknown"), 10);
  Map sum = monitorSummary(db(), user);
  EXPECT_EQ(sum["total"].integer(), 26);
  EXPECT_EQ(sum["up"].integer(), 8);
  EXPECT_EQ(sum["down"].integer(), 8);
  EXPECT_EQ(sum["unknown"].integer(), 10);
  EXPECT_EQ(countUserMonitors(db(), user), 26);  // the paused one counts, the deleted not

  // No match: the asked page stays.
  MonitorListPage none = listUserMonitors(db(), other, "down", 5);
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.page, 5);
  EXPECT_TRUE(none.rows.empty());
}

// Users have a default quota of 10, and the per-user value 25 overrides it. Setting the config
// quota to 3 changes users without their own value and also an id with no user row. Resetting the
// config brings back a 10 quota and a 300-second minimum interval.
TEST_F(MonitorListTest, QuotaAndIntervalFloor) {
  int64_t plain = AddUser("plain");
  int64_t big = AddUser("big", 25);
  EXPECT_EQ(userMaxMonitors(db(), plain), 10);
  EXPECT_EQ(userMaxMonitors(db(), big), 25);
  Configure([](config::Config& c) { c.Monitor.MaxMonitorsPerUser = 3; });
  EXPECT_EQ(userMaxMonitors(db(), plain), 3);
  EXPECT_EQ(userMaxMonitors(db(), big), 25);
  EXPECT_EQ(userMaxMonitors(db(), 9999), 3);

  Configure([](config::Config& c) { c.Monitor.MinIntervalSec = 120; });
  Map opts = monitorFormOptions(db());
  std::vector<int64_t> values;
  for (const Value& v : opts["interval_choices"].list()) values.push_back(v.Find("value")->integer());
  // With a minimum of 120 the choices still begin at 300. With a minimum of 7200 only one choice
  // remains.
  EXPECT_EQ(values, (std::vector<int64_t>{300, 600, 900, 1800, 3600}));
  EXPECT_EQ(opts["interval_choices"].list()[0].Find("label")->text(), "5 分钟");
  EXPECT_EQ(opts["default_interval"].integer(), 300);
  EXPECT_EQ(opts["default_timeout"].integer(), 30);
  EXPECT_TRUE(opts["probe_nodes"].is_null());
  EXPECT_EQ(opts["default_probe_node_id"].text(), "local");

  Configure([](config::Config& c) { c.Monitor.MinIntervalSec = 7200; });
  EXPECT_EQ(monitorFormOptions(db())["interval_choices"].list().size(), 1u);
  config::ResetBaseConfigForTest();
  EXPECT_EQ(monitorMinIntervalSec(), 300);
  EXPECT_EQ(userMaxMonitors(db(), plain), 10);
}

// The monitor is paused, in state 2, and its node has never been checked. The API fields therefore
// come from the row itself: class "down", badge "danger", status code 503, checked label "-", and
// the enable label because it is paused. It carries a ref and no "id" key. Once a node row with a
// check exists, the node fields come from that row instead.
TEST_F(MonitorListTest, NodeFieldsComeFromTheRowWhileTheNodeWasNeverChecked) {
  int64_t user = AddUser("alice");
  int64_t id = AddMonitor(user, "shop", 2, 2, 0);
  Map api = enrichMonitorForAPI(db(), MonitorRow(id));
  EXPECT_EQ(api["node_state"].integer(), 2);
  EXPECT_EQ(api["node_state_class"].text(), "down");
  EXPECT_EQ(api["node_state_badge"].text(), "danger");
  EXPECT_EQ(api["last_status_code"].integer(), 503);
  EXPECT_EQ(api["last_checked_label"].text(), "-");
  EXPECT_EQ(api["status"].integer(), 2);
  EXPECT_EQ(api["pause_label"].text(), i18n::T("btn_enable"));
  EXPECT_EQ(api["ref"].text(), Ref(id));
  EXPECT_EQ(api.count("id"), 0u);
  EXPECT_FALSE(api["follow_redirects"].boolean());
  EXPECT_EQ(api["probe_node_ids"].list().size(), 1u);
  EXPECT_EQ(api["probe_node_name"].text(), i18n::Tp("user_monitors", "probe_node_local_name"));

  // A checked node assignment wins over the row.
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, "
                                  "current_state, last_status_code, last_response_ms, "
                                  "last_checked_at) VALUES (?, 'local', 1, 204, 42, 1700000000)",
                                  {id})
                  .ok());
  Map row = enrichMonitorRow(db(), MonitorRow(id));
  EXPECT_EQ(row["node_state"].integer(), 1);
  EXPECT_EQ(row["last_status_code"].integer(), 204);
  EXPECT_EQ(row["last_checked_label"].text(), "2023-11-15 06:13");  // UTC+8
  EXPECT_EQ(row["name"].text(), "shop");
  EXPECT_EQ(row["current_state"].integer(), 2);  // the row's own columns stay
}

}  // namespace
}  // namespace vorkel::web::monitors

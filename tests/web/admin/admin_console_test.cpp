/*
 * Drives the admin console's user, monitor and check-log pages through the fixture's Serve, which
 * sends each request to the registered admin handlers with an administrator's cookie. Each test
 * then checks both the answer and the database rows left behind. Edits are POSTs answered with a
 * 302 whose Location carries an ok or err flag. Lists are GETs checked by searching the rendered
 * HTML. The check-log filter is also tested directly through parseCheckLogFilter on parsed query
 * strings, and cases within a test run in order against one database, so later cases see earlier
 * changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "monitor/checklog.h"
#include "platform/url/url.h"
#include "web/admin/admin_internal.h"
#include "web/helpers.h"
#include "web/admin/admin_test_util.h"

namespace vorkel::web::admin {
namespace {

class AdminConsoleTest : public testing::AdminTest {
 protected:
  // Reads the two columns the edit form writes; when the query fails or finds no row it records a
  // failed expectation and returns an empty map.
  db::RowMap UserRow(int64_t id) {
    auto row = db().GetRowPrepared("SELECT max_monitors, status FROM vk_users WHERE id=?", {id});
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : db::RowMap{};
  }
  // True only when the current database holds exactly one table of that name, as counted in
  // information_schema.
  bool TableExists(const std::string& name) {
    auto v = db().GetOnePrepared(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
        "table_name=?",
        {name});
    return v.ok() && v->int64() == 1;
  }
};

TEST_F(AdminConsoleTest, UserEditStoresWhatParsesAndRefusesSelfDisable) {
  std::string cookie = AdminCookie();
  int64_t bob = AddUser("bob", 2);
  struct Case {
    const char* name;
    std::string body;
    const char* location;
    int64_t want_max, want_status;  // bob's row afterwards
  };
  // The cases build on each other: the unknown-id case expects bob still at 3 and 0 from the
  // disable case. Form encoding turns + into a blank, so max_monitors=+7 arrives as " 7" and
  // status=%201 as " 1", and both are stored as 0, while %2B7 arrives as "+7" and is stored as 7.
  const Case cases[] = {
      {"numbers", "user_id=" + std::to_string(bob) + "&max_monitors=25&status=1",
       "/admin/users?ok=1", 25, 1},
      {"not a number counts 0", "user_id=" + std::to_string(bob) + "&max_monitors=abc&status=1",
       "/admin/users?ok=1", 0, 1},
      {"a blank around the number counts 0",
       "user_id=" + std::to_string(bob) + "&max_monitors=+7&status=%201", "/admin/users?ok=1", 0,
       0},
      {"explicit sign", "user_id=" + std::to_string(bob) + "&max_monitors=%2B7&status=1",
       "/admin/users?ok=1", 7, 1},
      {"disable", "user_id=" + std::to_string(bob) + "&max_monitors=3&status=0",
       "/admin/users?ok=1", 3, 0},
      {"unknown id changes nothing", "user_id=999999&max_monitors=50&status=1",
       "/admin/users?ok=1", 3, 0},
      {"own account cannot be disabled",
       "user_id=" + std::to_string(admin_id_) + "&max_monitors=1&status=0", "/admin/users?err=self",
       3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case redirects with 302. An unknown user id still gets ok=1 and changes no row, and
    // disabling one's own account is refused with err=self.
    auto rec = Serve("POST", "/admin/users", cookie, c.body);
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(rec.result_header().Get("Location"), c.location);
    db::RowMap row = UserRow(bob);
    EXPECT_EQ(web::toInt64(row["max_monitors"]), c.want_max);
    EXPECT_EQ(web::toInt64(row["status"]), c.want_status);
  }
  // The refused self-disable left the administrator's status at 1.
  EXPECT_EQ(web::toInt64(UserRow(admin_id_)["status"]), 1);
  // The administrator may still edit his own quota.
  auto own = Serve("POST", "/admin/users", cookie,
                   "user_id=" + std::to_string(admin_id_) + "&max_monitors=9&status=1");
  EXPECT_EQ(own.result_header().Get("Location"), "/admin/users?ok=1");
  EXPECT_EQ(web::toInt64(UserRow(admin_id_)["max_monitors"]), 9);

  // A failed update says so instead of claiming success.
  ASSERT_TRUE(test_db().Exec("ALTER TABLE vk_users DROP COLUMN max_monitors").ok());
  // With the max_monitors column dropped the update cannot succeed, and the redirect carries
  // err=1.
  auto failed = Serve("POST", "/admin/users", cookie,
                      "user_id=" + std::to_string(bob) + "&max_monitors=1&status=1");
  EXPECT_EQ(failed.result_header().Get("Location"), "/admin/users?err=1");
}

TEST_F(AdminConsoleTest, UserListShowsCountsButNoCredentials) {
  std::string cookie = AdminCookie();
  int64_t bob = AddUser("bob", 2, "bob@example.test");
  // Gives bob a recognisable password hash so the page can be searched for it; the three monitors
  // below cover three status values.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET password='$2b$secret-hash', last_ip='127.0.0.1' WHERE id=?", {bob}).ok());
  for (int status : {1, 2, 0}) {
    ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_monitors (user_id, name, url, status) VALUES (?, 'm', 'https://a.example/', ?)", {bob, status}).ok());
  }
  auto rec = Serve("GET", "/admin/users?ok=1", cookie);
  EXPECT_EQ(rec.status(), 200);
  // The listing must not contain the hash text, while the ok=1 query makes the success alert
  // appear.
  EXPECT_EQ(rec.body().find("secret-hash"), std::string::npos);
  EXPECT_NE(rec.body().find(">bob<"), std::string::npos);
  EXPECT_NE(rec.body().find("alert-success"), std::string::npos);
}

TEST_F(AdminConsoleTest, CheckLogFilterReadsExactValues) {
  struct Case {
    const char* query;
    int64_t monitor_id;
    bool only_ok, only_failed, has_filter;
    const char* keyword;
  };
  // Every case keeps the limit of 100, the monitor join and a zero Since. Values are trimmed, so
  // %20down%20 sets OnlyFailed and %2042%20 gives monitor 42. Matching of result is
  // case-sensitive, so UP sets neither flag. has_filter is true for every non-empty query here,
  // even when the value is 0, not a number or not understood.
  const Case cases[] = {
      {"", 0, false, false, false, ""},
      {"result=up", 0, true, false, true, ""},
      {"result=UP", 0, false, false, true, ""},
      {"result=%20down%20", 0, false, true, true, ""},
      {"monitor_id=0", 0, false, false, true, ""},
      {"monitor_id=abc", 0, false, false, true, ""},
      {"monitor_id=%2042%20&q=%20shop%20", 42, false, false, true, "shop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    CheckLogFilter f = parseCheckLogFilter(platform::url::ParseQuery(c.query));
    EXPECT_EQ(f.query.MonitorID, c.monitor_id);
    EXPECT_EQ(f.query.OnlyOK, c.only_ok);
    EXPECT_EQ(f.query.OnlyFailed, c.only_failed);
    EXPECT_EQ(f.has_filter, c.has_filter);
    EXPECT_EQ(f.query.Keyword, c.keyword);
    EXPECT_EQ(f.query.Limit, 100);
    EXPECT_TRUE(f.query.JoinMonitor);
    EXPECT_EQ(f.query.Since, 0);
  }
}

TEST_F(AdminConsoleTest, CheckLogPageListsMatchingChecks) {
  std::string cookie = AdminCookie();
  auto shop = db().InsertPrepared("INSERT INTO vk_monitors (user_id, name, url, status) VALUES (1, 'Shop', 'https://shop.example/', 1)");
  auto blog = db().InsertPrepared("INSERT INTO vk_monitors (user_id, name, url, status) VALUES (1, 'Blog', 'https://blog.example/', 1)");
  ASSERT_TRUE(shop.ok() && blog.ok());
  // Both logs are stamped with the current time, and only the Blog log carries the text
  // blog-is-down, so each request below is judged by whether that text appears.
  int64_t now = static_cast<int64_t>(time(nullptr));
  ASSERT_TRUE(monitor::InsertCheckLog(db(), *shop, "", "", 200, 10, 1, "", "", now).ok());
  ASSERT_TRUE(monitor::InsertCheckLog(db(), *blog, "", "", 503, 10, 0, "status", "blog-is-down", now).ok());
  auto down = Serve("GET", "/admin/check-logs?result=down", cookie);
  EXPECT_NE(down.body().find("blog-is-down"), std::string::npos);
  auto up = Serve("GET", "/admin/check-logs?result=up", cookie);
  EXPECT_EQ(up.body().find("blog-is-down"), std::string::npos);
  auto keyword = Serve("GET", "/admin/check-logs?q=blog", cookie);
  EXPECT_NE(keyword.body().find("blog-is-down"), std::string::npos);
  auto other = Serve("GET", "/admin/check-logs?monitor_id=" + std::to_string(*shop), cookie);
  EXPECT_EQ(other.body().find("blog-is-down"), std::string::npos);
}

TEST_F(AdminConsoleTest, MonitorListByOwner) {
  std::string cookie = AdminCookie();
  int64_t bob = AddUser("bob", 2);
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_monitors (user_id, name, url, status) VALUES (?, 'BobsSite', 'https://bob.example/', 2)", {bob}).ok());
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_monitors (user_id, name, url, status) VALUES (?, 'GoneSite', 'https://gone.example/', 0)", {bob}).ok());
  // The monitor with status 2 is listed while the one with status 0 is left out of the full list.
  auto all = Serve("GET", "/admin/monitors", cookie);
  EXPECT_NE(all.body().find("BobsSite"), std::string::npos);
  EXPECT_EQ(all.body().find("GoneSite"), std::string::npos);
  auto mine = Serve("GET", "/admin/monitors?user_id=" + std::to_string(bob), cookie);
  EXPECT_NE(mine.body().find("BobsSite"), std::string::npos);
  // A non-numeric user_id still renders the page but shows none of bob's monitors, so it does not
  // fall back to listing everyone.
  auto word = Serve("GET", "/admin/monitors?user_id=abc", cookie);
  EXPECT_EQ(word.status(), 200);
  EXPECT_EQ(word.body().find("BobsSite"), std::string::npos);
}

TEST_F(AdminConsoleTest, TableDropRefusesTheCurrentMonthAndKeepsEarlierDrops) {
  std::string cookie = AdminCookie();
  // current is the name CheckLogTableForUnix returns for 0, which the handler must refuse; the
  // other two are a suffixed name and the bare vk_check_logs name.
  std::string current = monitor::CheckLogTableForUnix(0);
  ASSERT_TRUE(monitor::EnsureCheckLogTable(db(), "vk_check_logs_202001").ok());
  ASSERT_TRUE(monitor::EnsureCheckLogTable(db(), current).ok());
  ASSERT_TRUE(monitor::EnsureCheckLogTable(db(), "vk_check_logs").ok());

  // A post without any tables field redirects with err=empty.
  auto empty = Serve("POST", "/admin/check-log-tables", cookie, "other=1");
  EXPECT_EQ(empty.result_header().Get("Location"), "/admin/check-log-tables?err=empty");

  // The refused current table does not stop the other one: the upper-case spelling still removes
  // the lower-case table, while current is kept and named in the err message, URL-escaped.
  auto refused = Serve("POST", "/admin/check-log-tables", cookie,
                       "tables=VK_CHECK_LOGS_202001&tables=" + current);
  EXPECT_EQ(refused.status(), 302);
  EXPECT_EQ(refused.result_header().Get("Location"),
            "/admin/check-log-tables?err=" +
                platform::url::QueryEscape("不能删除当月日志表 " + current));
  EXPECT_FALSE(TableExists("vk_check_logs_202001"));
  EXPECT_TRUE(TableExists(current));

  // The bare vk_check_logs name is not refused and is dropped with ok=1.
  auto legacy = Serve("POST", "/admin/check-log-tables", cookie, "tables=vk_check_logs");
  EXPECT_EQ(legacy.result_header().Get("Location"), "/admin/check-log-tables?ok=1");
  EXPECT_FALSE(TableExists("vk_check_logs"));

  // The listing page still shows the kept current table.
  auto page = Serve("GET", "/admin/check-log-tables?ok=1", cookie);
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find(current), std::string::npos);
}

TEST_F(AdminConsoleTest, DashboardCountsTheLastDay) {
  std::string cookie = AdminCookie();
  int64_t now = static_cast<int64_t>(time(nullptr));
  // The monitor is stamped as checked now with current_state 2 and gets one failing log at the
  // same instant; the dashboard is expected to name it.
  auto id = db().InsertPrepared("INSERT INTO vk_monitors (user_id, name, url, status, current_state, last_checked_at) VALUES (1, 'DownSite', 'https://down.example/', 1, 2, ?)", {now});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(monitor::InsertCheckLog(db(), *id, "", "", 500, 10, 0, "status", "", now).ok());
  auto rec = Serve("GET", "/admin", cookie);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find("DownSite"), std::string::npos);
}

}  // namespace
}  // namespace vorkel::web::admin

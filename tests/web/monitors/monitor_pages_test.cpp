/*
 * Drives the monitor page routes through a freshly registered router, as the signed-in user
 * "alice" or anonymously, and checks status codes, redirect targets, the 404 body and what the
 * HTML pages show. SetUp registers the routes on mux_ and signs alice in once, and every request
 * then goes through Get, which asks for HTML and sends the cookie only when one is given.
 * RedirectTable covers the URL rules case by case. The page tests check HTML escaping, that users
 * see only their own monitors, and that the detail page shows only the newest checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "monitor/checklog.h"
#include "monitor/share.h"
#include "platform/http/mux.h"
#include "web/monitors/monitors.h"
#include "web/monitors/monitors_test_util.h"

namespace vorkel::web::monitors {
namespace {

namespace http = platform::http;
using testing::MonitorsTest;

class MonitorPagesTest : public MonitorsTest {
 protected:
  void SetUp() override {
    MonitorsTest::SetUp();
    // Routes must be on mux_ before Get runs, since Get only dispatches through it.
    RegisterMonitorRoutes(mux_);
    user_ = AddUser("alice");
    // Login returns the Cookie header for alice's session; every signed-in case sends it.
    cookie_ = Login(user_, "alice");
  }

  // Through the router, as a browser asks for a page.
  http::Recorder Get(const std::string& target, const std::string& cookie) {
    auto r = http::NewRequest("GET", target);
    EXPECT_TRUE(r.ok());
    http::Recorder rec;
    // The EXPECT above has already failed, so an empty recorder is returned rather than
    // dereferencing a failed request.
    if (!r.ok()) return rec;
    r->header.Set("Accept", "text/html");
    // An empty cookie stands for an anonymous visitor.
    if (!cookie.empty()) r->header.Set("Cookie", cookie);
    mux_.ServeHTTP(rec, *r);
    return rec;
  }

  http::ServeMux mux_;
  int64_t user_ = 0;
  std::string cookie_;
};

TEST_F(MonitorPagesTest, RedirectTable) {
  int64_t mine = AddMonitor(user_, "mine");
  int64_t theirs = AddMonitor(AddUser("bob"), "theirs");
  // The third argument is the monitor status; status 0 makes this monitor answer 404 to an
  // anonymous visitor instead of redirecting to a share page.
  int64_t gone = AddMonitor(user_, "gone", 0);
  const std::string login = "/login?redirect=";
  struct Case {
    std::string target;
    bool signed_in;
    int status;
    std::string location;  // "" for none; "share" for the share page
  };
  // A numeric id redirects to its ref form before any ownership lookup and keeps the query: 42 has
  // no row, yet "/user/monitors/42?page=2" still redirects, while the ref of 42 gives 404.
  // Anonymous visitors are sent to login with the whole path escaped. Anonymous requests for
  // alice's own ref are sent to a share page instead.
  const Case cases[] = {
      {"/user/monitors/42?page=2", true, 302, "/user/monitors/" + Ref(42) + "?page=2"},
      {"/user/monitors/" + std::to_string(mine), true, 302, "/user/monitors/" + Ref(mine)},
      {"/user/monitors/" + Ref(42), true, 404, ""},
      {"/user/monitors/42", false, 302, login + "%2Fuser%2Fmonitors%2F42"},
      {"/user/monitors/" + Ref(mine), true, 200, ""},
      {"/user/monitors/" + Ref(mine), false, 302, "share"},
      {"/user/monitors/" + Ref(theirs), true, 404, ""},
      {"/user/monitors/" + std::to_string(theirs), true, 302, "/user/monitors/" + Ref(theirs)},
      {"/user/monitors/" + Ref(gone), false, 404, ""},
      {"/user/monitors/abc", true, 404, ""},
      {"/user/monitors/0", false, 404, ""},
      {"/user/monitors/add", true, 302, "/user/monitors"},
      {"/user/monitors/7/edit", true, 302, "/user/monitors"},
      {"/user/monitors/add", false, 302, login + "%2Fuser%2Fmonitors%2Fadd"},
      {"/user/monitors/7/edit", false, 302, login + "%2Fuser%2Fmonitors%2F7%2Fedit"},
      {"/user/monitors", false, 302, login + "%2Fuser%2Fmonitors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.signed_in ? " signed in" : " anonymous"));
    http::Recorder rec = Get(c.target, c.signed_in ? cookie_ : "");
    EXPECT_EQ(rec.status(), c.status) << rec.body();
    std::string location = rec.result_header().Get("Location");
    if (c.location == "share") {
      // "/share/monitor?t=" is 17 characters long, so substr(17) is the token alone; its claims
      // must name alice and her monitor.
      ASSERT_EQ(location.rfind("/share/monitor?t=", 0), 0u) << location;
      auto claims = monitor::VerifyMonitorShareToken(location.substr(17));
      EXPECT_TRUE(claims.ok);
      EXPECT_EQ(claims.user_id, user_);
      EXPECT_EQ(claims.monitor_id, mine);
    } else {
      EXPECT_EQ(location, c.location);
    }
    if (c.status == 404) {
      // Unknown, foreign and gone monitors all share this plain body.
      EXPECT_EQ(rec.body(), "404 page not found\n");
    }
  }
}

TEST_F(MonitorPagesTest, ListPageShowsTheUsersMonitors) {
  // Angle brackets in the name check that the list escapes them as &lt; and &gt;.
  AddMonitor(user_, "Shop <front>", 1, 1, 1700000000);
  AddMonitor(user_, "Blog", 2, 2);
  // Bob's monitor is in the table but must not appear on alice's list.
  AddMonitor(AddUser("bob"), "Not mine");
  http::Recorder rec = Get("/user/monitors", cookie_);
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = rec.body();
  EXPECT_NE(html.find("Shop &lt;front&gt;"), std::string::npos);
  EXPECT_NE(html.find("Blog"), std::string::npos);
  EXPECT_EQ(html.find("Not mine"), std::string::npos);
  EXPECT_NE(html.find(i18n::T("user_monitors_title")), std::string::npos);
  EXPECT_NE(html.find("id=\"vk-monitor-form\""), std::string::npos);
}

TEST_F(MonitorPagesTest, DetailPageShowsTheMonitorAndItsNewestChecks) {
  int64_t id = AddMonitor(user_, "Shop", 1, 2);
  // The URL and last error are written straight into the row so the detail page can be checked for
  // them.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_monitors SET url = 'https://shop.example.com/a?b=1', "
                                  "last_error = 'HTTP 503' WHERE id = ?",
                                  {id})
                  .ok());
  // Twenty-five checks with response times 1000 to 1024 ms and times one minute apart, so the
  // newest is 1024 and the check with i = 5 (1005 ms) is the 20th newest.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(monitor::InsertCheckLog(db(), id, "local", "default", 503, 1000 + i, 0,
                                        "unexpected_status", "503", 1700000000 + i * 60)
                    .ok());
  }
  http::Recorder rec = Get("/user/monitors/" + Ref(id), cookie_);
  ASSERT_EQ(rec.status(), 200) << rec.body();
  const std::string& html = rec.body();
  EXPECT_NE(html.find("https://shop.example.com/a?b=1"), std::string::npos);
  EXPECT_NE(html.find("HTTP 503"), std::string::npos);
  EXPECT_NE(html.find("1024 ms"), std::string::npos);  // the newest check
  EXPECT_NE(html.find("1005 ms"), std::string::npos);  // the 20th newest
  EXPECT_EQ(html.find("1004 ms"), std::string::npos);  // the 21st is not shown
  // The page links to the stats API under the monitor's ref, not its numeric id.
  EXPECT_NE(html.find("/api/user/monitors/" + Ref(id) + "/stats"), std::string::npos);
}

// A monitor with no check rows still renders with status 200.
TEST_F(MonitorPagesTest, DetailOfAMonitorWithoutChecks) {
  int64_t id = AddMonitor(user_, "Fresh");
  http::Recorder rec = Get("/user/monitors/" + Ref(id), cookie_);
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_NE(rec.body().find("Fresh"), std::string::npos);
}

}  // namespace
}  // namespace vorkel::web::monitors

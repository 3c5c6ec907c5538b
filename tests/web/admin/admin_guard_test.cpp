/*
 * Checks that each admin route listed here refuses visitors and ordinary users and admits an
 * administrator, with the refusal shaped by the kind of route. Page routes send a visitor to the
 * login page with the escaped target as redirect and give a signed-in user a plain-text 403. The
 * JSON API answers 401 or 403 with a JSON message body instead. Unknown console paths fall back to
 * the dashboard, and /admin/settings forwards to the system settings page.
 */
#include "web/admin_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/i18n.h"
#include "platform/url/url.h"
#include "web/admin/admin_test_util.h"

namespace vorkel::web::admin {
namespace {

class AdminGuardTest : public testing::AdminTest {};

TEST_F(AdminGuardTest, PagesAndJSONRefuseWhoIsNoAdministrator) {
  // alice has role 2 and an address, so she signs in but is refused; the administrator comes from
  // AdminCookie with role 1.
  std::string user_cookie = Login(AddUser("alice", 2, "alice@example.test"), "alice");
  std::string admin_cookie = AdminCookie();
  struct Case {
    const char* target;
    bool json;
  };
  const Case cases[] = {
      {"/admin", false},
      {"/admin/users", false},
      {"/admin/monitors?user_id=2", false},
      {"/admin/check-logs", false},
      {"/admin/check-log-tables", false},
      {"/admin/settings/monitor", false},
      {"/admin/settings/mail", false},
      {"/admin/settings/dingtalk", false},
      {"/admin/api/mail/preview?template=monitor_down", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto anon = Serve("GET", c.target, "");
    auto user = Serve("GET", c.target, user_cookie);
    auto admin = Serve("GET", c.target, admin_cookie);
    if (c.json) {
      EXPECT_EQ(anon.status(), 401);
      EXPECT_EQ(anon.body(),
                "{\"message\":\"" + i18n::T("admin.error.session") + "\",\"success\":false}\n");
      EXPECT_EQ(user.status(), 403);
      EXPECT_EQ(user.body(),
                "{\"message\":\"" + i18n::T("admin.error.forbidden") + "\",\"success\":false}\n");
    } else {
      EXPECT_EQ(anon.status(), 302);
      EXPECT_EQ(anon.result_header().Get("Location"),
                "/login?redirect=" + platform::url::QueryEscape(c.target));
      EXPECT_EQ(user.status(), 403);
      EXPECT_EQ(user.body(), "无权访问后台\n");
    }
    // The administrator gets 200 on every route, and the body is printed on failure to show what
    // came back instead.
    EXPECT_EQ(admin.status(), 200) << admin.body();
  }
  // A JSON guard refusal is never a redirect, whatever the method.
  auto post = Serve("POST", "/admin/api/mail/test", user_cookie, "{}", "application/json");
  EXPECT_EQ(post.status(), 403);
}

TEST_F(AdminGuardTest, UnknownConsolePathShowsTheDashboard) {
  auto rec = Serve("GET", "/admin/no-such-page", AdminCookie());
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find(i18n::T("admin.page.dashboard")), std::string::npos);
  auto settings = Serve("GET", "/admin/settings", AdminCookie());
  EXPECT_EQ(settings.status(), 302);
  EXPECT_EQ(settings.result_header().Get("Location"), "/admin/settings/system");
}

}  // namespace
}  // namespace vorkel::web::admin

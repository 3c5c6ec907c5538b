/*
 * Exercises the admin settings forms and the mail API, checking what each save leaves in the
 * runtime configuration read back through config::GetConfig and what the page renders afterwards.
 * Saves are POSTs that redirect, or answer JSON when the request is marked as AJAX. Blank and
 * unusable values are replaced by stored or fallback values rather than refusing the save.
 * StoreMail seeds a mail server first, so tests can check which stored secrets survive a later
 * form or test-mail request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "platform/json/json.h"
#include "web/admin/admin_internal.h"
#include "web/admin/admin_test_util.h"

namespace vorkel::web::admin {
namespace {

class AdminSettingsTest : public testing::AdminTest {
 protected:
  // Returns the current configuration snapshot and records a failure if none is loaded; callers
  // dereference it directly.
  std::shared_ptr<const config::Config> Cfg() {
    auto cfg = config::GetConfig();
    EXPECT_NE(cfg, nullptr);
    return cfg;
  }
  // Saves only the mail section, passing nullopt for the other three, with a fixed sender address
  // that later checks expect back.
  void StoreMail(const std::string& host, int64_t port, const std::string& user,
                 const std::string& pass) {
    config::MailConfig m;
    m.SmtpHost = host;
    m.SmtpPort = port;
    m.SmtpUser = user;
    m.SmtpPass = pass;
    m.FromEmail = "alerts@example.test";
    ASSERT_TRUE(config::SaveRuntimeConfig(m, std::nullopt, std::nullopt, std::nullopt).ok());
  }
};

TEST_F(AdminSettingsTest, BlankMonitorFormStoresTheFallbacks) {
  // A user agent, a cooldown and an enabled worker are stored first, so the test can tell kept
  // values from fallbacks.
  config::MonitorConfig stored;
  stored.UserAgent = "probe/1";
  stored.AlertCooldownSec = 77;
  stored.WorkerEnabled = true;
  ASSERT_TRUE(config::SaveRuntimeConfig(std::nullopt, stored, std::nullopt, std::nullopt).ok());

  // In a form + is a blank, so the minimum interval arrives as a single blank. The unchecked
  // worker box turns the worker off, the numeric fields come back as the listed values, and the
  // blank user agent and the absent cooldown keep their stored values.
  auto rec = Serve("POST", "/admin/settings/monitor", AdminCookie(),
                   "monitor_default_interval_sec=&monitor_min_interval_sec=+&monitor_user_agent=");
  EXPECT_EQ(rec.status(), 302);
  EXPECT_EQ(rec.result_header().Get("Location"), "/admin/settings/monitor");
  const config::MonitorConfig& m = Cfg()->Monitor;
  EXPECT_FALSE(m.WorkerEnabled);
  EXPECT_EQ(m.DefaultIntervalSec, 300);
  EXPECT_EQ(m.MinIntervalSec, 60);
  EXPECT_EQ(m.DefaultTimeoutSec, 30);
  EXPECT_EQ(m.MaxMonitorsPerUser, 10);
  EXPECT_EQ(m.LogRetentionDays, 30);
  EXPECT_EQ(m.AlertMaxDownMails, 6);
  EXPECT_EQ(m.SchedulerTickSec, 10);
  EXPECT_EQ(m.BatchSize, 100);
  EXPECT_EQ(m.MaxConcurrentProbes, 20);
  EXPECT_EQ(m.AlertReminderIntervalsSec, (std::vector<int64_t>{180, 360, 600, 1800, 3600}));
  EXPECT_EQ(m.UserAgent, "probe/1");
  EXPECT_EQ(m.AlertCooldownSec, 77);
}

TEST_F(AdminSettingsTest, MonitorNumbersAndReminderList) {
  // Zero is kept for the default interval, but the negative minimum is ignored, and the batch size
  // is trimmed to 42. The reminder list is split on commas, each item is trimmed, and the
  // non-number and the negative item are dropped: "60, word,-5, 120 " becomes {60, 120}.
  auto rec = Serve("POST", "/admin/settings/monitor", AdminCookie(),
                   "monitor_worker_enabled=1&monitor_default_interval_sec=0"
                   "&monitor_min_interval_sec=-5&monitor_batch_size=%2042%20"
                   "&monitor_alert_reminder_intervals=60,%20word,-5,%20120%20");
  EXPECT_EQ(rec.status(), 302);
  const config::MonitorConfig& m = Cfg()->Monitor;
  EXPECT_TRUE(m.WorkerEnabled);
  EXPECT_EQ(m.DefaultIntervalSec, 0);
  EXPECT_EQ(m.MinIntervalSec, 60);  // the seeded value stays
  EXPECT_EQ(m.BatchSize, 42);
  EXPECT_EQ(m.AlertReminderIntervalsSec, (std::vector<int64_t>{60, 120}));

  // The page renders the kept list joined by commas without blanks.
  auto page = Serve("GET", "/admin/settings/monitor", AdminCookie());
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("value=\"60,120\""), std::string::npos);
}

TEST_F(AdminSettingsTest, MailPasswordMaskAndBlankKeepTheStoredOne) {
  StoreMail("smtp.example.test", 465, "mailer", "s3cret");
  struct Case {
    const char* name;
    std::string body;
    const char* want_pass;
    const char* want_user;
  };
  // Cases run in order. The mask *** and a blank password both keep s3cret, a blank user keeps
  // mailer, and only a real new password replaces the stored one.
  const Case cases[] = {
      {"mask", "mail_smtp_pass=***&mail_smtp_user=mailer", "s3cret", "mailer"},
      {"blank", "mail_smtp_pass=&mail_smtp_user=", "s3cret", "mailer"},
      {"new password", "mail_smtp_pass=n3w", "n3w", "mailer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Serve("POST", "/admin/settings/mail", AdminCookie(), c.body);
    EXPECT_EQ(rec.result_header().Get("Location"), "/admin/settings/mail?ok=1");
    EXPECT_EQ(Cfg()->Mail.SmtpPass, c.want_pass);
    EXPECT_EQ(Cfg()->Mail.SmtpUser, c.want_user);
  }
  EXPECT_EQ(Cfg()->Mail.SmtpPort, 465);  // blank port: the fallback
  EXPECT_EQ(Cfg()->Mail.DailyLimitAlert, 180);

  // The rendered form shows the mask in place of the stored password and never the password's
  // text.
  auto page = Serve("GET", "/admin/settings/mail", AdminCookie());
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.body().find("n3w"), std::string::npos);
  EXPECT_NE(page.body().find("value=\"***\""), std::string::npos);
  EXPECT_NE(page.body().find("root@example.test"), std::string::npos);  // test recipient
}

TEST_F(AdminSettingsTest, DingTalkFormRules) {
  // Format matching is case-sensitive, so actioncard falls back to markdown. The allowlist is
  // trimmed, lower-cased and stripped of empty items. Zero for the window and for the limit is
  // stored as zero, yet the page later shows 200.
  auto rec = Serve("POST", "/admin/settings/dingtalk", AdminCookie(),
                   "dingtalk_enable=1&dingtalk_message_format=actioncard"
                   "&dingtalk_webhook_host_allowlist=%20A.Example.COM%20,,%20b.example%20"
                   "&dingtalk_aggregate_window_sec=0&dingtalk_daily_limit_alert=0");
  EXPECT_EQ(rec.result_header().Get("Location"), "/admin/settings/dingtalk?ok=1");
  config::DingTalkConfig d = Cfg()->DingTalk;
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.MessageFormat, "markdown");
  EXPECT_EQ(d.WebhookHostAllowlist, (std::vector<std::string>{"a.example.com", "b.example"}));
  EXPECT_EQ(d.AggregateWindowSec, 0);
  EXPECT_EQ(d.DailyLimitAlert, 0);
  auto page = Serve("GET", "/admin/settings/dingtalk?ok=1", AdminCookie());
  EXPECT_NE(page.body().find("value=\"200\""), std::string::npos);  // effective daily limit
  EXPECT_NE(page.body().find("a.example.com, b.example"), std::string::npos);

  // A second save without the window, the limit or any usable host gives 60, 200 and the default
  // allowlist, and keeps actionCard as typed.
  Serve("POST", "/admin/settings/dingtalk", AdminCookie(),
        "dingtalk_message_format=actionCard&dingtalk_webhook_host_allowlist=%20,");
  d = Cfg()->DingTalk;
  EXPECT_EQ(d.MessageFormat, "actionCard");
  EXPECT_EQ(d.AggregateWindowSec, 60);
  EXPECT_EQ(d.DailyLimitAlert, 200);
  EXPECT_EQ(d.WebhookHostAllowlist, config::DefaultDingTalkConfig().WebhookHostAllowlist);
}

TEST_F(AdminSettingsTest, AjaxSavesAnswerJSON) {
  struct Case {
    const char* name;
    std::string body;
    bool header;
  };
  // Either the X-Requested-With header or an _ajax=1 field turns the redirect into a JSON success
  // answer.
  const Case cases[] = {
      {"X-Requested-With", "monitor_batch_size=5", true},
      {"_ajax field", "monitor_batch_size=5&_ajax=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Serve("POST", "/admin/settings/monitor", AdminCookie(), c.body,
                     "application/x-www-form-urlencoded", c.header);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "{\"data\":{\"message\":\"" + i18n::T("admin.msg.config_saved") +
                              "\"},\"success\":true}\n");
  }
  // A malformed percent escape makes the form unparseable, giving a plain-text 400 and no save.
  auto bad = Serve("POST", "/admin/settings/mail", AdminCookie(), "a=%zz");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "bad request\n");
}

TEST_F(AdminSettingsTest, TestMailKeepsTheStoredPasswordForTheStoredServerOnly) {
  StoreMail("smtp.example.test", 465, "mailer", "s3cret");
  struct Case {
    const char* name;
    TestMailValues typed;
    const char* want_host;
    const char* want_pass;
  };
  // In TestMailValues the first four fields are host, port, user and password, and blanks or port
  // 0 mean nothing was typed. The stored password is reused only when the trimmed host, the port
  // and the user match the stored server or are left out, and the typed password is blank or the
  // mask. Any other server gets an empty password unless one is typed, and a typed one is trimmed.
  // The sender always comes from the stored configuration.
  const Case cases[] = {
      {"nothing typed", {}, "smtp.example.test", "s3cret"},
      {"same values typed", {" smtp.example.test ", 465, "mailer", "***", "", ""},
       "smtp.example.test", "s3cret"},
      {"other host", {"evil.example.net", 0, "", "", "", ""}, "evil.example.net", ""},
      {"other port", {"", 587, "", "***", "", ""}, "smtp.example.test", ""},
      {"other user", {"", 0, "someone", "", "", ""}, "smtp.example.test", ""},
      {"other host with its password", {"evil.example.net", 0, "", " typed ", "", ""},
       "evil.example.net", "typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::MailConfig m = mergeAdminTestMailConfig(c.typed);
    EXPECT_EQ(m.SmtpHost, c.want_host);
    EXPECT_EQ(m.SmtpPass, c.want_pass);
    EXPECT_EQ(m.FromEmail, "alerts@example.test");
  }
}

TEST_F(AdminSettingsTest, TestMailRecipientAndServerRules) {
  std::string cookie = AdminCookie();  // root@example.test
  auto msg = [](const std::string& key) {
    return "{\"message\":\"" + i18n::T(key) + "\",\"success\":false}\n";
  };
  // An address that does not parse is refused even though a server host is given.
  auto invalid = Serve("POST", "/admin/api/mail/test", cookie,
                       R"({"to":"not-an-address","mail":{"smtp_host":"h.example"}})",
                       "application/json");
  EXPECT_EQ(invalid.status(), 400);
  EXPECT_EQ(invalid.body(), msg("admin.mail.invalid_test_email"));

  // No "to": the administrator's own address passes, then the missing server stops it.
  auto no_server = Serve("POST", "/admin/api/mail/test", cookie, R"({"template":"monitor_down"})",
                         "application/json");
  EXPECT_EQ(no_server.status(), 400);
  EXPECT_EQ(no_server.body(), msg("admin.mail.smtp_required"));

  // A body that is not JSON is answered with the JSON error message.
  auto bad_json = Serve("POST", "/admin/api/mail/test", cookie, "{nope", "application/json");
  EXPECT_EQ(bad_json.body(), msg("admin.error.json"));

  // An administrator without an address and no alert address: no recipient at all.
  int64_t other = AddUser("admin2", 1);
  // This request has no body at all, and its template comes only from the query string.
  auto none = Serve("POST", "/admin/api/mail/test?template=x", Login(other, "admin2"));
  EXPECT_EQ(none.body(), msg("admin.mail.invalid_test_email"));
}

TEST_F(AdminSettingsTest, MailPreviewNormalisesTheType) {
  struct Case {
    const char* query;
    const char* want;
  };
  // The template name is trimmed and lower-cased, and an unknown or missing name falls back to
  // monitor_down; each answer must carry non-empty HTML.
  const Case cases[] = {
      {"?template=%20MONITOR_RECOVERY%20", "monitor_recovery"},
      {"?template=other", "monitor_down"},
      {"", "monitor_down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto rec = Serve("GET", std::string("/admin/api/mail/preview") + c.query, AdminCookie());
    ASSERT_EQ(rec.status(), 200) << rec.body();
    auto doc = platform::json::Parse(rec.body());
    ASSERT_TRUE(doc.ok());
    const platform::json::Value* data = doc->Find("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->Find("template")->AsString(), c.want);
    EXPECT_FALSE(data->Find("html")->AsString().empty());
  }
  // HEAD is not served as GET here and is refused with 405.
  auto head = Serve("HEAD", "/admin/api/mail/preview", AdminCookie());
  EXPECT_EQ(head.status(), 405);
}

}  // namespace
}  // namespace vorkel::web::admin

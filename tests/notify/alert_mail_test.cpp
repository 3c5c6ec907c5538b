/*
 * Tests the alert mails built for monitor outages and recoveries: subject lines, HTML bodies with
 * escaped fields, the reminder row, and the footer link taken from the site URL. Also tested are
 * the preview renderer that fills templates with sample data and the template type normalisation.
 * The AlertsTest fixture supplies the configuration, and Configure edits it per test.
 */
#include "notify/alert_mail.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/monitor_ref.h"
#include "notify/alerts_test_util.h"

namespace vorkel::notify {
namespace {

using testing::AlertsTest;

// True when part occurs anywhere in s.
bool Has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  // Each search restarts one character after the last match, so overlapping occurrences are
  // counted too.
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

class AlertMailTest : public AlertsTest {};

// Reminder counts 0 and 1 both give the first-alert subject with the actual status code. A blank
// node is dropped, otherwise it follows " · ". From the second reminder on, the count replaces the
// status code.
TEST_F(AlertMailTest, Subjects) {
  struct Case {
    int64_t reminder;
    std::string node;
    int64_t actual;
    std::string want;
  } cases[] = {
      {0, "", 503, "【站点】监控异常：API 返回 503"},
      {1, "   ", 0, "【站点】监控异常：API 返回 0"},
      {1, "主站", 502, "【站点】监控异常：API · 主站 返回 502"},
      {2, "", 503, "【站点】监控仍异常（第2次提醒）：API"},
      {5, "主站", 503, "【站点】监控仍异常（第5次提醒）：API · 主站"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    MailContent m =
        buildMonitorDownMailWithReminder("站点", "API", "https://x.test/", c.node, 200, c.actual,
                                         "timeout", "https://d.test/", c.reminder);
    EXPECT_EQ(m.subject, c.want);
  }
  // Recovery subjects carry no status and treat a blank node the same way.
  EXPECT_EQ(buildMonitorRecoveryMail("站点", "API", "https://x.test/", "主站", 12, "").subject,
            "【站点】监控已恢复：API · 主站");
  EXPECT_EQ(buildMonitorRecoveryMail("站点", "API", "https://x.test/", " ", 12, "").subject,
            "【站点】监控已恢复：API");
}

// Every field is HTML-escaped in the body, including the URL inside href, while the subject keeps
// the raw text.
TEST_F(AlertMailTest, DownBody) {
  MailContent first = buildMonitorDownMailWithReminder(
      "S&S", "<b>api</b>", "https://x.test/?a=1&b=\"2\"", "", 200, 503, "unexpected_status",
      "https://d.test/share/monitor?t=abc", 1);
  const std::string& h = first.html;
  EXPECT_EQ(first.subject, "【S&S】监控异常：<b>api</b> 返回 503");
  EXPECT_FALSE(Has(h, "<b>api</b>"));
  EXPECT_TRUE(Has(h, "&lt;b&gt;api&lt;/b&gt;"));
  EXPECT_TRUE(Has(h, "S&amp;S"));
  EXPECT_TRUE(Has(h, "<title>网站监控异常</title>"));
  EXPECT_TRUE(Has(h, "linear-gradient(135deg,#991b1b,#dc2626)"));
  EXPECT_TRUE(Has(h, "&#10005;"));
  EXPECT_TRUE(Has(h, "<strong style=\"color:#0f172a;\">监控名称：</strong>&lt;b&gt;api"));
  EXPECT_TRUE(Has(h,
                  "<a href=\"https://x.test/?a=1&amp;b=&quot;2&quot;\" "
                  "style=\"color:#2563eb;text-decoration:none;word-break:break-all;\">"));
  EXPECT_TRUE(Has(h,
                  "期望状态码：</strong>200 &nbsp; <strong style=\"color:#0f172a;\">实际："
                  "</strong>503</p>"));
  EXPECT_TRUE(Has(h,
                  "<code style=\"background:#eef2ff;color:#1e40af;padding:2px 6px;"
                  "border-radius:4px;font-size:13px;\">unexpected_status</code>"));
  EXPECT_TRUE(Has(h, "href=\"https://d.test/share/monitor?t=abc\""));
  EXPECT_TRUE(Has(h, ">查看详情</a></p>"));
  // A first alert with no node has neither the node row nor any reminder wording.
  EXPECT_FALSE(Has(h, "探测节点"));
  EXPECT_FALSE(Has(h, "提醒"));
  EXPECT_TRUE(
      Has(h, "本邮件由系统自动发送，请勿直接回复。<br><a href=\"https://mon.example.test\""));

  MailContent reminder =
      buildMonitorDownMailWithReminder("S", "api", "u", " 主站 ", 200, 503, "t", "", 2);
  EXPECT_TRUE(Has(reminder.html, "<title>网站监控仍异常</title>"));
  // The node row prints the node as passed, with its spaces.
  EXPECT_TRUE(Has(reminder.html, "探测节点：</strong> 主站 </p>"));
  // The reminder row follows the box, outside it.
  size_t box_end = reminder.html.find("</div>", reminder.html.find("border-radius:10px"));
  size_t row = reminder.html.find("提醒：</strong>故障持续中，这是第 2 次邮件提醒。");
  ASSERT_NE(row, std::string::npos);
  EXPECT_GT(row, box_end);
  // An empty detail URL still renders the button, with an empty href.
  EXPECT_TRUE(Has(reminder.html, "<a href=\"\""));  // the button stays without a link
}

TEST_F(AlertMailTest, RecoveryBodyAndFooter) {
  // Slashes alone trim to no site URL, so the footer gets no site link.
  Configure([](config::Config& c) { c.Admin.SiteURL = "///"; });
  MailContent m =
      buildMonitorRecoveryMail("S", "api", "https://x.test/", "主站", 128, "https://d/");
  EXPECT_TRUE(Has(m.html, "linear-gradient(135deg,#1e40af,#2563eb)"));
  EXPECT_TRUE(Has(m.html, "&#10003;"));
  EXPECT_TRUE(Has(m.html, "#e2e8f0"));
  EXPECT_TRUE(Has(m.html, "响应时间：</strong>128 ms</p>"));
  EXPECT_TRUE(Has(m.html, "探测节点：</strong>主站</p>"));
  EXPECT_FALSE(Has(m.html, "错误类型"));
  EXPECT_TRUE(Has(m.html, "请勿直接回复。</p>"));  // no site link
  // Only the monitored URL and the detail button remain as links.
  EXPECT_EQ(Count(m.html, "<a "), 2u);             // URL and button only
}

TEST_F(AlertMailTest, Preview) {
  // With an empty app name the subject falls back to the Vorkel brand.
  Configure([](config::Config& c) { c.App.Name = ""; });
  // An unknown type renders the down sample, without a node and with its detail link on the site's
  // monitor path for id 1.
  auto down = RenderMailTemplate("anything");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->subject, "【Vorkel】监控异常：示例站点 API 返回 503");
  EXPECT_FALSE(Has(down->html, "探测节点"));
  EXPECT_TRUE(Has(down->html, "href=\"https://mon.example.test" + monitor::MonitorUserPath(1) + "\""));
  // The type is trimmed and case-folded before it is matched.
  auto up = RenderMailTemplate(" MONITOR_RECOVERY ");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->subject, "【Vorkel】监控已恢复：示例站点 API · 主站");
  EXPECT_TRUE(Has(up->html, "128 ms"));

  // With the base configuration reset, rendering reports an error instead of using defaults.
  config::ResetBaseConfigForTest();
  EXPECT_EQ(RenderMailTemplate("monitor_down").error().message(), "config not loaded");
}

// Normalisation trims and lower-cases the type and keeps only monitor_recovery. Everything else,
// including the reminder type and an empty string, becomes monitor_down.
TEST(AlertMailTypes, NormalizeAndOptions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" MONITOR_RECOVERY ", "monitor_recovery"},
      {"monitor_down", "monitor_down"},
      {"", "monitor_down"},
      {"monitor_down_reminder", "monitor_down"},
      {"other", "monitor_down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeMailTemplateType(c.in), c.want);
  }
  auto opts = MailTemplateOptions();
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].id, "monitor_down");
  EXPECT_EQ(opts[0].name, "监控异常告警");
  EXPECT_EQ(opts[1].id, "monitor_recovery");
  EXPECT_EQ(opts[1].name, "监控恢复通知");
  // Ampersand, angle brackets and double quote are escaped, and the single quote is left as it is.
  EXPECT_EQ(escapeHTML("a&<>\"'"), "a&amp;&lt;&gt;&quot;'");
}

}  // namespace
}  // namespace vorkel::notify

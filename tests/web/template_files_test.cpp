// The shipped template files: all of them parse, and every page renders a whole document
// with sample data and with no data at all.
#include <gtest/gtest.h>

#include <string>

#include "config/config_file.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "web/template.h"
#include "web/template_internal.h"

namespace vorkel::web {
namespace {

using web::TemplateData;
using platform::tmpl::Value;

constexpr const char* kPages[] = {
    "public/home.html",          "public/login.html",
    "public/register.html",      "public/404.html",
    "public/share_monitor.html", "public/share_unlock.html",
    "public/help_dingtalk.html", "public/site_page.html",
    "user/monitors.html",        "user/monitor_detail.html",
    "user/alert_settings.html",  "user/profile.html",
    "user/password.html",        "admin/dashboard.html",
    "admin/users.html",          "admin/monitors.html",
    "admin/check_logs.html",     "admin/check_log_tables.html",
    "admin/settings_system.html", "admin/settings_monitor.html",
    "admin/settings_mail.html",  "admin/settings_dingtalk.html",
    "admin/site_embed.html",     "admin/site_pages.html",
    "admin/announcements.html",  "admin/software_upgrade.html",
    "admin/ipgeo_upgrade.html",  "admin/product_agreement.html",
    "public/announcements_list.html", "public/announcement_detail.html",
};

Value MonitorRow() {
  return Value::Map{{"id", 7},
                    {"user_id", 2},
                    {"name", "<b>Shop</b>"},
                    {"url", "https://shop.example.com/health?x=1"},
                    {"url_mask", "shop.example.com"},
                    {"method", "GET"},
                    {"interval_sec", 300},
                    {"timeout_sec", 10},
                    {"expected_status", 200},
                    {"follow_redirects", 1},
                    {"status", 1},
                    {"current_state", 2},
                    {"last_status_code", 503},
                    {"last_response_ms", 120},
                    {"last_checked_at", 1700000000},
                    {"last_error", "unexpected status"},
                    {"consecutive_failures", 3},
                    {"username", "bob"},
                    // Fields of the monitoring section of the settings page share the key.
                    {"WorkerEnabled", true},
                    {"DefaultIntervalSec", 300},
                    {"UserAgent", "probe/1"}};
}

Value LogRow() {
  return Value::Map{{"id", 1},          {"monitor_id", 7},       {"status_code", 503},
                    {"response_ms", 88}, {"is_up", 0},            {"error_type", "status"},
                    {"error_message", "503"}, {"checked_at", 1700000000},
                    {"monitor_name", "Shop"}, {"monitor_url", "https://shop.example.com/"}};
}

TemplateData SampleData() {
  TemplateData d;
  d.Title = "Page <title>";
  d.Keywords = "k";
  d.Description = "desc";
  d.User = web::NewUserInfo(1, "admin", "admin@example.com", 1);
  d.Locale = "en";
  d.AvailableLocales = {{"en", "lang_en", ""}, {"zh-cn", "lang_zh_cn", ""}};
  d.SiteName = "Site";
  d.ErrorPath = "/missing";
  d.CustomHeadHTML = "<meta name=\"x-test\" content=\"1\">";
  d.CustomFooterHTML = "<p id=\"custom-footer\">f</p>";
  d.ShowCustomFooterEmbed = true;
  d.FooterShowDevVersion = true;
  d.ShowComplianceFooter = true;
  d.ShowCookieConsent = true;
  d.ComplianceGDPRLink = "GDPR";
  d.ComplianceCCPALink = "CCPA";
  d.CookieConsentTitle = "Cookies";
  d.CookieConsentBody = "We use cookies.";
  d.FooterNavLinks = {{"help", "Help", "/help", false}, {"x", "X", "https://x.example", true}};
  d.NavPublicAnnouncements = {{3, "Maintenance", "#b91c1c"}, {4, "News", ""}};
  d.SitePageTitle = "Help";
  d.SitePageBodyHTML = "<p>body</p>";
  d.LogoType = "text";
  d.LogoText = "Logo";
  d.LogoIcon = "bx-pulse";
  d.LogoIconColor = "#002fa7";
  d.LogoIconShape = "circle";
  d.LogoIconSize = 28;
  d.LogoFontSize = 16;
  d.LogoTextColor = "#112233";
  d.LogoCustom = true;
  d.LogoFormType = "text";
  d.LogoFormText = "Logo";
  Value row = MonitorRow();
  Value node = Value::Map{{"probe_node_id", "local"},     {"probe_node_name", "Local"},
                          {"node_state_badge", "danger"}, {"node_state_label", "down"},
                          {"last_response_ms", 120},      {"last_checked_label", "2023-11-14"}};
  d.Data = Value::Map{
      {"ActiveNav", "monitors"},
      {"Monitors", Value::List{row}},
      {"Monitor", row},
      {"MonitorRef", "7"},
      {"Logs", Value::List{LogRow()}},
      {"Filter", "down"},
      {"Pagination",
       Value::Map{{"HasPrev", true},
                  {"HasNext", true},
                  {"URLPrev", "/user/monitors?page=1"},
                  {"URLNext", "/user/monitors?page=3"},
                  {"PageNav", Value::List{Value::Map{{"gap", false}, {"page", 1},
                                                     {"url", "/user/monitors?page=1"},
                                                     {"current", false}},
                                          Value::Map{{"gap", true}},
                                          Value::Map{{"gap", false}, {"page", 2},
                                                     {"url", "/user/monitors?page=2"},
                                                     {"current", true}}}}}},
      {"Summary", Value::Map{{"total", 1}, {"up", 0}, {"down", 1}, {"unknown", 0}}},
      {"MaxMonitors", 10},
      {"UsedCount", 1},
      {"IntervalChoices", Value::List{60, 300, 600}},
      {"DefaultInterval", 300},
      {"DefaultTimeout", 10},
      {"ShowProbeNodeField", false},
      {"DefaultProbeNodeID", "local"},
      {"ProbeNodes", Value::List{node, node}},
      {"ShowMultiNode", true},
      {"Settings", Value::Map{{"alert_email", "a@example.com"}, {"alert_enabled", 1},
                              {"notify_on_recovery", 0}, {"email", "u@example.com"},
                              {"dingtalk_enabled", 1}}},
      {"Ok", "Saved"},
      {"Error", "Something failed"},
      {"DingTalkEnabled", true},
      {"DingTalkMask", "https://o...abcd"},
      {"HasDingTalkSecret", true},
      {"HasAlertDetailPassword", true},
      {"Profile", Value::Map{{"username", "admin"}, {"email", "admin@example.com"},
                             {"reg_time", 1600000000}}},
      {"OkMsg", "ok"},
      {"ErrMsg", "err"},
      {"OAuthReady", true},
      {"OAuthLinked", true},
      {"OAuthProvider", "idp"},
      {"OAuthBindOk", true},
      {"OAuthErrMsg", "oauth failed"},
      {"Err", "Login failed"},
      {"LoginRedirect", "/user/monitors/abc"},
      {"CaptchaID", "c4ptch4"},
      {"OAuthHybrid", true},
      {"OAuthStartURL", "/oauth/start?redirect=%2Fuser"},
      {"OAuthSessionProbe", true},
      {"OAuthProbeEmbedBase", "https://idp.example/embed"},
      {"OAuthProbeIdpOrigin", "https://idp.example"},
      {"OAuthProbeOAuthStartURL", "/oauth/start"},
      {"ReturnURL", "/share/monitor?t=abc.def"},
      {"AlertsSettingsURL", "/user/settings/alerts"},
      {"SitePageStem", "help"},
      {"ShowUserBack", true},
      {"ShowAdminBack", true},
      {"AnnouncementList",
       Value::List{Value::Map{{"ID", 3}, {"Title", "Maintenance"},
                              {"PublishedAtDisplay", "2026-11-01 08:05"}}}},
      {"AnnouncementPage", 2},
      {"AnnouncementPrevPage", 1},
      {"AnnouncementNextPage", 3},
      {"FlashError", "flash error"},
      {"FlashNotice", "flash notice"},
      {"AnnouncementDetail",
       Value::Map{{"ID", 3}, {"Title", "Maintenance"},
                  {"BodyHTML", Value::SafeHTML("<p>Down at noon</p>")},
                  {"PublishedAtDisplay", "2026-11-01 08:05"}}},
      {"UserCount", 5},
      {"MonitorCount", 9},
      {"CheckCount", 100},
      {"FailCount", 4},
      {"AlertCount", 2},
      {"DownMonitors", Value::List{row}},
      {"Users", Value::List{Value::Map{{"id", 2}, {"username", "bob"}, {"email", "b@example.com"},
                                       {"role", 2}, {"status", 1}, {"max_monitors", 10},
                                       {"monitor_count", 3}, {"last_time", 1700000000},
                                       {"last_ip", "192.168.1.10"},
                                       {"last_ip_geo", "LAN"}}}},
      {"UserID", "2"},
      {"MonitorID", "7"},
      {"Keyword", "shop"},
      {"Result", "down"},
      {"HasFilter", true},
      {"Tables", Value::List{Value::Map{{"TableName", "vk_check_logs_202611"},
                                        {"MonthKey", "202611"},
                                        {"MonthLabel", "2026 年 11 月"},
                                        {"RowCount", 10},
                                        {"DataSizeLabel", "16 KB"},
                                        {"MinCheckedAt", 1700000000},
                                        {"MaxCheckedAt", 1700001000},
                                        {"IsCurrentMonth", true},
                                        {"IsLegacy", false},
                                        {"CanDrop", false}}}},
      {"TotalRows", 10},
      {"Err", "err"},
      {"AppName", "Site"},
      {"AppKeywords", "k"},
      {"AppDescription", "d"},
      {"SiteURL", "https://site.example"},
      {"RegisterEnabled", true},
      {"FooterShowDevVersion", true},
      {"AdminUsername", "admin"},
      {"ProductCode", "vorkel"},
      {"ProductName", "Vorkel"},
      {"BrandTeam", "Team"},
      {"BrandURL", "https://www.vorkel.example"},
      {"CoreConfigPath", "config.json"},
      {"AlertMaxDownMails", 6},
      {"AlertReminderIntervalsText", "180,360"},
      {"RuntimeCachePath", "cache/runtime_config.json"},
      {"MailEnable", true},
      {"MailHost", "smtp.example"},
      {"MailPort", 465},
      {"MailUser", "u"},
      {"MailPassMasked", "***"},
      {"MailFromEmail", "from@example.com"},
      {"MailFromName", "From"},
      {"MailAlertEmail", "alert@example.com"},
      {"MailDailyLimit", 180},
      {"MailTemplates", Value::List{Value::Map{{"id", "monitor_down"}, {"name", "监控异常告警"}}}},
      {"MailTestDefaultTo", "admin@example.com"},
      {"AllowInsecure", false},
      {"WebhookHostAllowlist", "oapi.dingtalk.com"},
      {"DailyLimitAlert", 200},
      {"MessageFormat", "markdown"},
      {"AtAllOnDown", true},
      {"TimeoutSec", 10},
      {"AggregateWindowSec", 60},
      {"AdminSitePageStem", "help"},
      {"AdminSitePageLang", "en"},
      {"AdminSitePageTitle", "Help"},
      {"AdminSitePageBody", "<p>body</p>"},
      {"AdminSitePageHasOverlay", true},
      {"AdminSitePagePreviewURL", "/help?qk_locale=en"},
      {"AdminSitePageIsCustom", true},
      {"AdminSitePageCustomTabs", Value::List{Value::Map{{"stem", "faq"}, {"label", "FAQ"}}}},
      {"Stems", Value::List{"help", "terms", "faq"}},
      {"AdminLocales", Value::List{"en", "zh-cn"}},
      {"AdminSitePageNav", Value::List{Value::Map{{"Stem", "help"}, {"Enabled", true},
                                                  {"Label", ""}, {"URL", "/help"},
                                                  {"Sort", 10}}}},
      {"AdminSitePageNavDefault", Value::Map{{"help", "Help"}}},
      {"ShowComplianceAdmin", true},
      {"ComplianceEnabled", true},
      {"ComplianceGDPRBody", "<p>g</p>"},
      {"AnnouncementRows",
       Value::List{Value::Map{{"ID", 3}, {"Title", "Maintenance"}, {"Status", 1},
                              {"StatusLabel", "Published"}, {"ShowInNav", true},
                              {"NavTextColor", "#b91c1c"}, {"SortOrder", 0},
                              {"PublishedAtDisplay", "2026-11-01 08:05"},
                              {"UpdatedAtDisplay", "—"}}}},
      {"AnnouncementEdit", Value::Map{{"ID", 3}, {"Title", "Maintenance"}, {"Body", "<p>x</p>"},
                                      {"Status", 1}, {"ShowInNav", true},
                                      {"NavTextColor", "#b91c1c"}, {"SortOrder", 0}}},
      {"AgreementHTML", Value::SafeHTML("<h2>Agreement</h2>")},
      {"AgreementSourcePath", "install/agreement.html"},
      {"BinaryName", "vorkel"},
      {"GuideStep5", "Run ./vorkel"},
  };
  return d;
}

class TemplateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    detail::ResetTemplatesForTest();
    config::SetProjectRoot(VORKEL_SOURCE_DIR);
    i18n::SetLanguageBaseDir(VORKEL_SOURCE_DIR "/language");
    ASSERT_TRUE(i18n::InitLocales().ok());
    auto r = ReloadTemplates();
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void TearDown() override {
    detail::ResetTemplatesForTest();
    config::SetProjectRoot("");
  }
};

TEST_F(TemplateFilesTest, EveryPageRendersWithSampleAndEmptyData) {
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    for (bool sample : {true, false}) {
      auto out = Render(page, sample ? SampleData() : TemplateData{});
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_NE(out->find("<!DOCTYPE html>"), std::string::npos);
      EXPECT_NE(out->find("</html>"), std::string::npos);
      EXPECT_EQ(out->find("ZgotmplZ"), std::string::npos);
      // Every text key the templates use has a translation.
      EXPECT_EQ(out->find("ui."), std::string::npos);
      if (sample) {
        EXPECT_EQ(out->find("<b>Shop</b>"), std::string::npos);
        EXPECT_NE(out->find("<meta name=\"x-test\" content=\"1\">"), std::string::npos);
      }
    }
  }
}

TEST_F(TemplateFilesTest, SharedFragmentsShowTheRecord) {
  auto out = Render("user/monitors.html", SampleData());
  ASSERT_TRUE(out.ok()) << out.error().message();
  const std::string& html = *out;
  for (const char* want : {
           "&lt;b&gt;Shop&lt;/b&gt;",                             // escaped user data
           "class=\"vk-privacy vk-privacy--url\"",                // privacy mask
           "id=\"vk-logout-modal\"",                               // logout dialog
           "id=\"vk-monitor-modal\"",                              // monitor form
           "href=\"/announcements?id=3\"",                         // navigation announcement
           "style=\"color: #b91c1c\"",                             // its colour
           "href=\"/user/settings/alerts\"",                       // user menu
           "href=\"/admin\"",                                      // administrator entry
           "<p id=\"custom-footer\">f</p>",                        // footer snippet
           "id=\"vk-cookie-consent\"",                             // cookie notice
           "href=\"/privacy#data-rights\"",                        // compliance link
           "/assets/css/app.css?v=",                               // versioned asset
           "<title>Page &lt;title&gt; - Site</title>",
       }) {
    EXPECT_NE(html.find(want), std::string::npos) << want;
  }
  TemplateData anon = SampleData();
  anon.User.reset();
  anon.ShowCustomFooterEmbed = false;
  auto pub = Render("public/home.html", anon);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->find("vk-logout-modal"), std::string::npos);
  EXPECT_EQ(pub->find("custom-footer"), std::string::npos);
  EXPECT_NE(pub->find("href=\"/register\""), std::string::npos);
}

}  // namespace
}  // namespace vorkel::web

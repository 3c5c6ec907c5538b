/*
 * Drives the admin site pages editor, which edits per-locale text overlays of public pages, custom
 * pages, the navigation list and the compliance settings. All of these go through one form whose
 * action field picks the operation. A successful POST is answered with a 303 back to the editor
 * carrying a flag such as saved=1, which the GET page turns into a notice. A refused POST is
 * answered with 200 and the form shown again with the error. The fixture sets the build settings
 * before the base SetUp, and resets the site page and compliance state on both ends so no test
 * sees another's data.
 */
#include "web/admin/site_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/product.h"
#include "i18n/i18n.h"
#include "platform/http/request.h"
#include "platform/url/url.h"
#include "site/compliance.h"
#include "site/custom_page.h"
#include "site/public_page.h"
#include "web/admin/admin_test_util.h"

namespace vorkel::web::admin {
namespace {

namespace content = vorkel::site;
using platform::url::QueryEscape;

// Copies the compiled build settings, blanks the brand fields and sets only the product code, so
// tests choose a variant by code alone.
config::BuildSettings Variant(const std::string& code) {
  config::BuildSettings s = config::CompiledBuildSettings();
  s.BuildProductName = s.BuildBrandName = s.BuildBrandTeam = "";
  s.BuildBrandURL = s.BuildBrandHost = s.BuildDefaultLocale = s.OfficialHubURLOverride = "";
  s.BuildProductCode = code;
  return s;
}

class SitePagesEditorTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp so the fixture is built under the empty product code.
    config::SetBuildSettingsForTest(Variant(""));
    AdminTest::SetUp();
    content::ResetSitePagesForTest();
    content::ResetComplianceForTest();
    RegisterAdminSitePagesRoutes(mux_);
  }
  void TearDown() override {
    content::ResetSitePagesForTest();
    content::ResetComplianceForTest();
    AdminTest::TearDown();
    // Restores the compiled settings last, after the base fixture is torn down.
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
  }

  platform::http::Recorder Post(const std::string& target, const std::string& body) {
    return Serve("POST", target, AdminCookie(), body);
  }
  // Fails unless the reply is a 303, printing the first 200 bytes of the body, and returns the
  // redirect target.
  std::string Location(const platform::http::Recorder& rec) {
    EXPECT_EQ(rec.status(), 303) << rec.body().substr(0, 200);
    return rec.result_header().Get("Location");
  }
  std::string Overlay(const std::string& locale, const std::string& stem) {
    return web::testing::ReadFile(content::PublicPageOverlayPath(locale, stem));
  }
};

TEST_F(SitePagesEditorTest, PageAndLocaleOfTheQuery) {
  ASSERT_TRUE(content::CreateCustomPublicPage("faq", "FAQ", "en").ok());
  // The request locale is zh-cn and the fallback locale is en. A blank or missing content_lang
  // keeps zh-cn, a known tag such as EN-US is normalised to en, and an unknown tag falls back to
  // en. Page names are trimmed. Help falls back to about while FAQ finds the custom page faq, and
  // an unknown page gives about.
  struct Case {
    std::string method, target, body;
    std::string stem, locale;
  } cases[] = {
      {"GET", "/admin/site-pages", "", "about", "zh-cn"},
      {"GET", "/admin/site-pages?page=%20help%20", "", "help", "zh-cn"},
      {"GET", "/admin/site-pages?page=Help", "", "about", "zh-cn"},
      {"GET", "/admin/site-pages?page=nope", "", "about", "zh-cn"},
      {"GET", "/admin/site-pages?page=FAQ", "", "faq", "zh-cn"},
      {"GET", "/admin/site-pages?content_lang=EN-US", "", "about", "en"},
      {"GET", "/admin/site-pages?content_lang=xx", "", "about", "en"},  // the fallback locale
      {"GET", "/admin/site-pages?content_lang=%20", "", "about", "zh-cn"},
      {"POST", "/admin/site-pages", "page=contact&content_lang=en", "contact", "en"},
      {"POST", "/admin/site-pages?page=terms", "page=contact", "terms", "zh-cn"},
      {"GET", "/admin/site-pages?content_lang=", "page=contact&content_lang=en", "about", "zh-cn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = platform::http::NewRequest(c.method, c.target, c.body);
    ASSERT_TRUE(r.ok());
    r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    // Parsing makes POST body fields visible. The POST cases show the query's page wins over the
    // body's, and the last GET case shows a GET's body is ignored.
    ASSERT_TRUE(r->ParseForm().ok());
    // The request's own locale differs from the fallback locale.
    i18n::ContextWithLocale(*r, "zh-cn");
    auto bound = i18n::BindRequest(*r);
    AdminSitePage page = parseAdminSitePageQuery(*r);
    EXPECT_EQ(page.stem, c.stem);
    EXPECT_EQ(page.locale, c.locale);
  }
}

TEST_F(SitePagesEditorTest, ActionsCompareExactly) {
  // All cases post to one page and locale and run in order on shared state: the second creates the
  // overlay, the third removes it and the fourth resets with nothing to remove.
  const std::string target = "/admin/site-pages?page=help&content_lang=en";
  // The title has spaces around it and the body holds an event handler and a script, to check
  // trimming and sanitising on save.
  const std::string fields = "&field_page_title=%20Help%20me%20&field_page_body=" +
                             QueryEscape("<p onclick=\"x()\">Hi</p><script>y()</script>");
  // Only the exact string reset, after trimming, resets; an empty, capitalised or unknown action
  // saves.
  struct Case {
    const char* name;
    std::string action;
    std::string flag;
    bool overlay_after;
  } cases[] = {
      {"reset without an overlay", "reset", "&reset=1", false},
      {"empty action saves", "", "&saved=1", true},
      {"reset removes it", "reset", "&reset=1", false},
      {"reset again still succeeds", "reset", "&reset=1", false},
      {"capital Reset saves", "Reset", "&saved=1", true},
      {"unknown action saves", "publish", "&saved=1", true},
      {"blank around reset is trimmed", "%20reset%20", "&reset=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Post(target, "action=" + c.action + fields);
    // The redirect keeps page and content_lang and adds saved=1 or reset=1.
    EXPECT_EQ(Location(rec), "/admin/site-pages?page=help&content_lang=en" + c.flag);
    EXPECT_EQ(content::PublicPageOverlayConfigured("en", "help"), c.overlay_after);
  }
  ASSERT_EQ(Post(target, "action=save" + fields).status(), 303);
  content::PublicPageContent stored = content::EffectivePublicPageContent("en", "help");
  EXPECT_EQ(stored["page.title"], "Help me");
  // The onclick attribute and the script tags are dropped while the script's text stays, so <p
  // onclick=...>Hi</p><script>y()</script> becomes <p>Hi</p>y().
  EXPECT_EQ(stored["page.body"], "<p>Hi</p>y()");
  // Another locale's text is untouched.
  EXPECT_FALSE(content::PublicPageOverlayConfigured("zh-cn", "help"));
}

TEST_F(SitePagesEditorTest, FlashNoticeOfTheFirstFlagThatIsOne) {
  // A flag counts only when its value is exactly 1, so saved=true and saved=01 do not. When two
  // flags are 1, the handler's fixed order decides: nav_saved wins over custom_deleted even though
  // it comes second in the query.
  struct Case {
    std::string query, notice_key;
  } cases[] = {
      {"saved=1", "admin.site_pages.flash_saved"},
      {"saved=true&reset=1", "admin.site_pages.flash_reset"},
      {"custom_deleted=1&nav_saved=1", "admin.site_pages.flash_nav_saved"},
      {"compliance_saved=1", "admin.site_pages.flash_compliance_saved"},
      {"custom_created=1", "admin.site_pages.flash_custom_created"},
      {"saved=01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto rec = Serve("GET", "/admin/site-pages?" + c.query, AdminCookie());
    EXPECT_EQ(rec.status(), 200);
    bool shown = rec.body().find("alert alert-success") != std::string::npos;
    EXPECT_EQ(shown, !c.notice_key.empty());
    if (shown) {
      EXPECT_NE(rec.body().find(i18n::T(c.notice_key)), std::string::npos);
    }
  }
}

TEST_F(SitePagesEditorTest, FailedSaveShowsTheErrorAndWhatWasTyped) {
  // 121 characters is over the title limit, so the save is refused.
  const std::string long_title(121, 'x');
  auto rec = Post("/admin/site-pages?page=terms&content_lang=en",
                  "field_page_title=" + long_title + "&field_page_body=%3Cp%3Edraft%3C%2Fp%3E");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find("title too long"), std::string::npos);
  EXPECT_NE(rec.body().find("value=\"" + long_title + "\""), std::string::npos);
  // The typed body comes back HTML-escaped inside the textarea.
  EXPECT_NE(rec.body().find("&lt;p&gt;draft&lt;/p&gt;</textarea>"), std::string::npos);
  // Nothing is written when the save is refused.
  EXPECT_FALSE(content::PublicPageOverlayConfigured("en", "terms"));
}

TEST_F(SitePagesEditorTest, CustomPagesCreateAndDelete) {
  // The stem is trimmed and lower-cased, and the label becomes the page title in the posted
  // locale. The redirect opens the new page with a fragment for the public pages section.
  auto made = Post("/admin/site-pages?page=help&content_lang=zh-cn",
                   "action=create_custom&custom_stem=%20FAQ%20&custom_label=Questions");
  EXPECT_EQ(Location(made),
            "/admin/site-pages?page=faq&content_lang=zh-cn&custom_created=1#sd-sitepages-public");
  EXPECT_TRUE(content::IsCustomPublicPageStem("faq"));
  EXPECT_EQ(content::EffectivePublicPageContent("zh-cn", "faq")["page.title"], "Questions");

  // Creating the same stem again shows the form with an error instead of redirecting.
  auto again = Post("/admin/site-pages?page=help&content_lang=zh-cn",
                    "action=create_custom&custom_stem=faq");
  EXPECT_EQ(again.status(), 200);
  EXPECT_NE(again.body().find("page stem already exists"), std::string::npos);

  auto page = Serve("GET", "/admin/site-pages?page=faq&content_lang=zh-cn", AdminCookie());
  // The editor shows a preview link carrying the locale, and a delete button for custom pages.
  EXPECT_NE(page.body().find("href=\"/faq?qk_locale=zh-cn\""), std::string::npos);
  EXPECT_NE(page.body().find("value=\"delete_custom\""), std::string::npos);

  // A blank posted page deletes the page being edited.
  auto gone = Post("/admin/site-pages?page=faq&content_lang=zh-cn", "action=delete_custom&page=");
  // After deletion the editor moves to the terms page, and the page's overlay file is gone.
  EXPECT_EQ(Location(gone),
            "/admin/site-pages?page=terms&content_lang=zh-cn&custom_deleted=1#sd-sitepages-public");
  EXPECT_FALSE(content::IsCustomPublicPageStem("faq"));
  EXPECT_EQ(Overlay("zh-cn", "faq"), "");

  // Deleting a stem that is no longer custom is refused on the page shown again.
  auto missing = Post("/admin/site-pages?page=help", "action=delete_custom&page=faq");
  EXPECT_EQ(missing.status(), 200);
  EXPECT_NE(missing.body().find("not a custom page"), std::string::npos);
}

TEST_F(SitePagesEditorTest, NavigationForm) {
  const std::string target = "/admin/site-pages?page=help&content_lang=en";
  // Fields are suffixed with the page stem, and enabled is on only for 1, so terms sent as on
  // stays off. Label, URL and sort are trimmed. A blank URL becomes the page's own path. A blank
  // or non-numeric sort falls back to the defaults seen below: 10 for help, 20 for terms and 50
  // for about.
  auto saved = Post(target,
                    "action=save_nav&nav_enabled_help=1&nav_label_help=%20Docs%20"
                    "&nav_url_help=&nav_sort_help=&nav_enabled_terms=on&nav_sort_terms=abc"
                    "&nav_url_privacy=https%3A%2F%2Fexample.com%2Fp&nav_sort_privacy=%205%20");
  EXPECT_EQ(Location(saved), target + "&nav_saved=1");
  std::map<std::string, content::SitePageNavItem> by_stem;
  for (const auto& item : content::LoadSitePagesNav()) by_stem[item.Stem] = item;
  EXPECT_TRUE(by_stem["help"].Enabled);
  EXPECT_EQ(by_stem["help"].Label, "Docs");
  EXPECT_EQ(by_stem["help"].URL, "/help");  // blank: the page's own path
  EXPECT_EQ(by_stem["help"].Sort, 10);      // blank sort: the first position
  EXPECT_FALSE(by_stem["terms"].Enabled);   // only "1" is on
  EXPECT_EQ(by_stem["terms"].Sort, 20);
  EXPECT_EQ(by_stem["privacy"].URL, "https://example.com/p");
  EXPECT_EQ(by_stem["privacy"].Sort, 5);
  EXPECT_EQ(by_stem["about"].Sort, 50);

  const std::vector<content::SitePageNavItem> before = content::LoadSitePagesNav();
  auto refused =
      Post(target, "action=save_nav&nav_label_help=Typed&nav_url_contact=%20JavaScript:alert(1)");
  EXPECT_EQ(refused.status(), 200);
  EXPECT_NE(refused.body().find("unsafe url scheme"), std::string::npos);
  EXPECT_NE(refused.body().find("value=\"Typed\""), std::string::npos);
  const std::vector<content::SitePageNavItem> after = content::LoadSitePagesNav();
  // The stored list must be unchanged, compared entry by entry.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Label, before[i].Label);
    EXPECT_EQ(after[i].URL, before[i].URL);
  }
}

TEST_F(SitePagesEditorTest, ComplianceOnlyInTheInternationalVariant) {
  // With the empty product code the save is accepted and the compliance fields appear on the page.
  const std::string body =
      "action=save_compliance&compliance_enabled=1&compliance_gdpr_link=GDPR%20rights"
      "&compliance_gdpr_body=%3Cp%3Eg%3C%2Fp%3E&compliance_ccpa_body=%3Cp%3Ec%3C%2Fp%3E";
  auto saved = Post("/admin/site-pages?page=privacy&content_lang=en", body);
  EXPECT_EQ(Location(saved), "/admin/site-pages?page=privacy&content_lang=en&compliance_saved=1");
  EXPECT_TRUE(content::LoadComplianceSettings().Enabled);
  EXPECT_EQ(content::LoadComplianceSettings().GDPRLink, "GDPR rights");
  EXPECT_NE(Serve("GET", "/admin/site-pages", AdminCookie()).body().find("compliance_gdpr_link"),
            std::string::npos);

  // Switching the product code and dropping the compliance state makes the next request see the
  // new variant.
  config::SetBuildSettingsForTest(Variant("zuvorkel"));
  content::ResetComplianceForTest();
  // Snapshot of the stored compliance file, to show that the refused save leaves it unchanged byte
  // for byte.
  const std::string stored = web::testing::ReadFile("cache/compliance_settings.json");
  auto refused = Post("/admin/site-pages?page=privacy&content_lang=en",
                      "action=save_compliance&compliance_enabled=0&compliance_gdpr_link=Other");
  EXPECT_EQ(refused.status(), 200);
  EXPECT_NE(refused.body().find(i18n::T("admin.site_pages.flash_compliance_unsupported")),
            std::string::npos);
  // The compliance fields are no longer rendered in this variant.
  EXPECT_EQ(refused.body().find("compliance_gdpr_link"), std::string::npos);
  EXPECT_EQ(web::testing::ReadFile("cache/compliance_settings.json"), stored);
}

TEST_F(SitePagesEditorTest, AdministratorsOnly) {
  // An anonymous request is redirected, while a signed-in non-administrator gets 403 for both GET
  // and POST.
  auto anonymous = Serve("GET", "/admin/site-pages", "");
  EXPECT_EQ(anonymous.status(), 302);
  std::string user = Login(AddUser("bob", 2), "bob");
  EXPECT_EQ(Serve("GET", "/admin/site-pages", user).status(), 403);
  EXPECT_EQ(Serve("POST", "/admin/site-pages?page=help", user, "action=save").status(), 403);
  // The refused POST wrote no overlay.
  EXPECT_FALSE(content::PublicPageOverlayConfigured("en", "help"));
}

}  // namespace
}  // namespace vorkel::web::admin

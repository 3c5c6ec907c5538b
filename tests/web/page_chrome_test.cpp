// The shared page frame as a first visitor meets it: the tab title, the cookie notice's two
// choices, and footer and compliance texts that both shipped locales translate.
#include <gtest/gtest.h>

#include <string>

#include "config/config_file.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "platform/http/request.h"
#include "web/template.h"
#include "web/template_internal.h"

namespace vorkel::web {
namespace {

class PageChromeTest : public ::testing::Test {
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

  static std::string Title(const std::string& html) {
    const size_t open = html.find("<title>");
    const size_t close = html.find("</title>");
    if (open == std::string::npos || close == std::string::npos) return "";
    return html.substr(open + 7, close - open - 7);
  }
};

TEST_F(PageChromeTest, TitleNamesTheSiteOnce) {
  struct Case {
    const char* title;
    const char* want;
  } cases[] = {
      {"Vorkel", "Vorkel"},  // the home page passes the site name as its title
      {"", "Vorkel"},
      {"Page not found", "Page not found - Vorkel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TemplateData d;
    d.SiteName = "Vorkel";
    d.Title = c.title;
    auto out = Render("public/home.html", d);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(Title(*out), c.want);
  }
}

TEST_F(PageChromeTest, CookieNoticeOffersBothChoices) {
  TemplateData d;
  d.ShowCookieConsent = true;
  d.CookieConsentTitle = "Cookies";
  d.CookieConsentBody = "Accept all or only necessary cookies.";
  auto out = Render("public/404.html", d);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_NE(out->find("data-cookie-choice=\"all\""), std::string::npos);
  EXPECT_NE(out->find("data-cookie-choice=\"necessary\""), std::string::npos);
}

// The footer shows "footer.link_<stem>" and packaged compliance texts come from
// "compliance.*"; a missing key shows the raw stem or English on a Chinese page.
TEST_F(PageChromeTest, BothLocalesTranslateFooterAndComplianceTexts) {
  const char* keys[] = {
      "footer.link_help",       "footer.link_terms",      "footer.link_privacy",
      "footer.link_contact",    "footer.link_about",      "compliance.gdpr_link",
      "compliance.gdpr_title",  "compliance.ccpa_link",   "compliance.ccpa_title",
      "compliance.cookie_title", "compliance.cookie_body", "ui.cookie.accept_all",
      "ui.cookie.necessary_only",
  };
  std::string english[std::size(keys)];
  for (const char* locale : {"en", "zh-cn"}) {
    auto request = platform::http::NewRequest("GET", "/");
    ASSERT_TRUE(request.ok());
    i18n::ContextWithLocale(*request, locale);
    auto binding = i18n::BindRequest(*request);
    for (size_t i = 0; i < std::size(keys); ++i) {
      SCOPED_TRACE(std::string(locale) + " " + keys[i]);
      const std::string text = i18n::T(keys[i]);
      EXPECT_NE(text, keys[i]);
      if (std::string(locale) == "en") {
        english[i] = text;
      } else {
        EXPECT_NE(text, english[i]);
      }
    }
  }
}

}  // namespace
}  // namespace vorkel::web

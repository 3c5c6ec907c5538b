#include "site/compliance.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/request.h"
#include "site/site_content_fixture.h"

namespace vorkel::site {
namespace {

using Compliance = testing::SiteContentTest;

const char kGeneratedDefaults[] =
    "<section id=\"data-rights\"><h2>Your rights (GDPR)</h2><p>You may access or update your "
    "profile data. Contact the site operator to request account deletion where applicable law "
    "allows.</p></section><section id=\"ccpa\"><h2>California privacy (CCPA)</h2><p>We do not "
    "sell personal information. California residents may contact us to exercise applicable "
    "rights.</p></section>";

std::string ErrorOf(const platform::Result<void>& r) { return r.ok() ? "" : r.error().message(); }

// Saves the defaults with one field replaced; index as in field order, -1 for none.
platform::Result<void> SaveWith(int index, const std::string& value) {
  std::string f[8] = {"GDPR",       "GDPR title", "<p>g</p>", "CCPA",
                      "CCPA title", "<p>c</p>",   "Cookies",  "We use cookies."};
  if (index >= 0) f[index] = value;
  return SaveComplianceSettings(true, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
}

TEST_F(Compliance, DefaultsWithoutAFile) {
  UseVariant("vorkel");
  CompliancePublicView view = CompliancePublicViewForTemplate();
  EXPECT_TRUE(view.ShowComplianceFooter);
  EXPECT_TRUE(view.ShowCookieConsent);
  EXPECT_EQ(view.ComplianceGDPRLink, "Data rights & GDPR");
  EXPECT_EQ(view.ComplianceCCPALink, "California privacy (CCPA)");
  EXPECT_EQ(view.CookieConsentTitle, "Cookies & privacy");
  EXPECT_EQ(ApplyComplianceToPrivacyBody(""), kGeneratedDefaults);
  EXPECT_EQ(ApplyComplianceToPrivacyBody(" <p>Policy</p> "),
            std::string("<p>Policy</p>\n") + kGeneratedDefaults);
}

TEST_F(Compliance, StaleSectionsAreReplacedInBothQuoteStyles) {
  UseVariant("vorkel");
  const std::string bodies[] = {
      "<p>Policy</p>\n<section id=\"data-rights\"><h2>Old</h2></section>"
      "<SECTION class=\"x\" ID = 'ccpa' data-a=\"1\">\n<p>old</p>\n</section>",
      "<p>Policy</p><section data-k=\"v\" id='data-rights'>old</section>\n"
      "<section id=\"ccpa\" class=\"y\">old</section>  ",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(StripCompliancePrivacySections(body), "<p>Policy</p>");
    EXPECT_EQ(ApplyComplianceToPrivacyBody(body),
              std::string("<p>Policy</p>\n") + kGeneratedDefaults);
  }
  // Other sections, and ids that only end in the name, stay.
  const std::string other = "<section id=\"my-ccpa\">x</section><section id=\"a\">y</section>";
  EXPECT_EQ(StripCompliancePrivacySections(other), other);
}

TEST_F(Compliance, DisabledFileShowsNothingButStillStrips) {
  UseVariant("vorkel");
  WriteFile("cache/compliance_settings.json", "\xEF\xBB\xBF{\"enabled\": false}");
  CompliancePublicView view = CompliancePublicViewForTemplate();
  EXPECT_FALSE(view.ShowComplianceFooter);
  EXPECT_FALSE(view.ShowCookieConsent);
  EXPECT_EQ(view.ComplianceGDPRLink, "");
  EXPECT_EQ(ApplyComplianceToPrivacyBody("<p>P</p><section id='ccpa'>old</section>"), "<p>P</p>");
  // Blank fields of the file take the defaults at load.
  EXPECT_EQ(LoadComplianceSettings().GDPRTitle, "Your rights (GDPR)");
}

TEST_F(Compliance, ZuVorkelOffersNothing) {
  UseVariant("zuvorkel");
  WriteFile("cache/compliance_settings.json", R"({"enabled": true, "gdpr_link": "Stored"})");
  EXPECT_FALSE(LoadComplianceSettings().Enabled);
  EXPECT_NE(LoadComplianceSettings().GDPRLink, "Stored");  // the file is never read
  EXPECT_FALSE(CompliancePublicViewForTemplate().ShowComplianceFooter);
  EXPECT_EQ(ApplyComplianceToPrivacyBody("<p>P</p>\n<section id=\"data-rights\">x</section>"),
            "<p>P</p>");
  EXPECT_EQ(ErrorOf(SaveWith(-1, "")), "intl compliance is not available on this edition");
}

TEST_F(Compliance, SaveValidatesInFieldOrder) {
  UseVariant("vorkel");
  struct Case {
    int index;
    std::string value, error;
  } cases[] = {
      {0, std::string(81, 'a'), "内容过长"},    {0, std::string(80, 'a'), ""},
      {1, std::string(121, 'a'), "内容过长"},   {2, "<iframe src=\"/x\"></iframe>", "正文不能为空"},
      {2, "<script>text</script>", ""},  // sanitises to the script's text
      {5, std::string(32769, 'b'), "正文过长"}, {6, std::string(121, 'c'), "内容过长"},
      {7, std::string(960, 'd'), ""},           {7, std::string(961, 'd'), "内容过长"},
      {7, std::string(960, 'd') + "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + c.error);
    EXPECT_EQ(ErrorOf(SaveWith(c.index, c.value)), c.error);
  }
  EXPECT_EQ(ErrorOf(SaveComplianceSettings(true, "x", "t", "<p>g</p>", std::string(81, 'a'), "t",
                                             "", "c", "b")),
            "内容过长");  // the CCPA link comes before the empty CCPA body
}

TEST_F(Compliance, SaveStoresFillsAndReloads) {
  UseVariant("vorkel");
  ASSERT_TRUE(SaveComplianceSettings(true, "GDPR", "A <b> & \"c\"", " <p onclick=\"x\">g</p> ", "",
                                     "CCPA title", "<p>c</p>", " ", "We use cookies.")
                  .ok());
  std::string file = ReadFile("cache/compliance_settings.json");
  EXPECT_EQ(file.substr(0, 40), "{\n  \"enabled\": true,\n  \"gdpr_link\": \"GDP");
  EXPECT_NE(file.find("\"ccpa_link\": \"California privacy (CCPA)\""), std::string::npos);
  EXPECT_NE(file.find("\"cookie_title\": \"Cookies \\u0026 privacy\""), std::string::npos);
  EXPECT_NE(file.find("\"gdpr_body\": \"\\u003cp\\u003eg\\u003c/p\\u003e\""), std::string::npos);
  EXPECT_NE(file.back(), '\n');

  ComplianceSettings s = LoadComplianceSettings();
  EXPECT_EQ(s.GDPRBody, "<p>g</p>");
  EXPECT_EQ(BuildCompliancePrivacySectionsHTML(s),
            "<section id=\"data-rights\"><h2>A &lt;b&gt; &amp; &#34;c&#34;</h2><p>g</p></section>"
            "<section id=\"ccpa\"><h2>CCPA title</h2><p>c</p></section>");
  s.Enabled = false;
  EXPECT_EQ(BuildCompliancePrivacySectionsHTML(s), "");

  ComplianceSettings form =
      ParseComplianceSettingsFromForm(false, " a ", "b", "c", "d", "e", "f", "g", " h\n");
  EXPECT_FALSE(form.Enabled);
  EXPECT_EQ(form.GDPRLink, "a");
  EXPECT_EQ(form.CookieBody, "h");
}

TEST_F(Compliance, DefaultsTakeTheLocalesTexts) {
  UseVariant("vorkel");
  LoadLocales("{}", R"({"compliance.gdpr_link": " 数据权利 ", "compliance.cookie_title": ""})");
  auto request = platform::http::NewRequest("GET", "/privacy");
  ASSERT_TRUE(request.ok());
  i18n::ContextWithLocale(*request, "zh-cn");
  i18n::RequestBinding bound = i18n::BindRequest(*request);
  ComplianceSettings d = PackagedComplianceDefaults();
  EXPECT_EQ(d.GDPRLink, "数据权利");
  EXPECT_EQ(d.CookieTitle, "Cookies & privacy");
}

}  // namespace
}  // namespace vorkel::site

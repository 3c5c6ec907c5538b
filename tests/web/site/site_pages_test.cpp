/*
 * Tests the built-in and custom site pages, privacy compliance sections, the sitemap and XML
 * escaping. They run against the full app route table plus static mounts, with shipped templates
 * and no database. IntlSettings blanks the brand and locale build settings, so pages render from
 * the neutral build. Tests change pages, compliance and the site URL by writing files under the
 * temporary root, then reset the matching cache so the next request rereads them. TearDown
 * restores the compiled build settings and the default renderers.
 */
#include "web/site/site_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/routes.h"
#include "config/config_file.h"
#include "config/product.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "platform/http/mux.h"
#include "site/compliance.h"
#include "site/custom_page.h"
#include "site/public_page.h"
#include "web/notfound_page.h"
#include "web/router.h"
#include "web/static_file.h"
#include "web/template.h"
#include "web/web_test_util.h"

namespace vorkel::web::site {
namespace {

namespace http = platform::http;
using testing::TempRoot;

// Copies the compiled settings and empties every product, brand, locale and hub override field.
config::BuildSettings IntlSettings() {
  config::BuildSettings s = config::CompiledBuildSettings();
  s.BuildProductCode = s.BuildProductName = s.BuildBrandName = s.BuildBrandTeam = "";
  s.BuildBrandURL = s.BuildBrandHost = s.BuildDefaultLocale = s.OfficialHubURLOverride = "";
  return s;
}

// The shipped templates and locales, the whole route table with the static mounts, no
// database.
class SitePages : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetBuildSettingsForTest(IntlSettings());
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    root_ = std::make_unique<TempRoot>();
    root_->CopyFromSource("template");
    ASSERT_TRUE(web::ReloadTemplates().ok());
    vorkel::site::ResetSitePagesForTest();
    vorkel::site::ResetComplianceForTest();
    SetPageRenderers(ThemedPageRenderers());
    auto mux = std::make_shared<http::ServeMux>();
    app::RegisterRoutes(*mux);
    registerStaticRoutes(*mux, root_->path());
    handler_ = RouterHandler(mux);
  }
  void TearDown() override {
    SetPageRenderers(DefaultPageRenderers());
    vorkel::site::ResetSitePagesForTest();
    vorkel::site::ResetComplianceForTest();
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    root_.reset();
  }

  // Saves a config.json holding only this site URL into the temporary root.
  void UseSiteURL(const std::string& url) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Admin.SiteURL = url;
    ASSERT_TRUE(config::SaveConfig(root_->path() + "/config.json", cfg).ok());
  }
  // Writes the custom page list inside an items array and drops the cached copy, so the next
  // request reads the new file.
  void AddCustomPages(const std::string& items) {
    root_->Write("cache/site_pages_custom.json", R"({"items": [)" + items + "]}");
    vorkel::site::ResetSitePagesForTest();
  }
  // Extra headers overwrite any default value, and a non-null host replaces the request's host.
  http::Recorder Serve(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const char* host = nullptr) {
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r.ok());
    for (const auto& [k, v] : headers) r->header.Set(k, v);
    if (host) r->host = host;
    http::Recorder rec;
    handler_(rec, *r);
    return rec;
  }

  std::unique_ptr<TempRoot> root_;
  http::Handler handler_;
};

TEST_F(SitePages, CanonicalPathsOnly) {
  AddCustomPages(R"({"stem": "faq", "label": "FAQ", "sort": 10})");
  // The title has surrounding spaces and the body has a script. The page must show the trimmed
  // title and the paragraph without the script.
  ASSERT_TRUE(vorkel::site::SavePublicPageOverlay(
                  i18n::CurrentLocale(), "faq",
                  {{"page.title", "  Questions  "}, {"page.body", "<p>Ask</p><script>x()</script>"}})
                  .ok());
  // Custom pages ride on the catch-all, so every other route and redirect beats them.
  struct Case {
    std::string method, target;
    int status;
    std::string location = "";
  } cases[] = {
      {"GET", "/help", 200},         {"HEAD", "/help", 200},     {"GET", "/help/", 404},
      {"GET", "/about", 200},        {"GET", "/faq", 200},       {"HEAD", "/faq?x=1", 200},
      {"GET", "/faq/", 404},         {"GET", "/FAQ", 404},       {"GET", "/faq/more", 404},
      {"POST", "/faq", 405},         {"GET", "/nopage", 404},    {"POST", "/nopage", 404},
      {"GET", "/help/dingtalk", 200}, {"GET", "/terms/x", 404},  {"GET", "/", 200},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/static/app.css", 200},
      {"GET", "/admin", 302, "/login?redirect=%2Fadmin"},
  };
  for (const Case& c : cases) {
    http::Recorder rec = Serve(c.method, c.target);
    EXPECT_EQ(rec.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(rec.result_header().Get("Location"), c.location) << c.method << " " << c.target;
  }
  http::Recorder faq = Serve("GET", "/faq");
  EXPECT_NE(faq.body().find("<h1>Questions</h1>"), std::string::npos);
  EXPECT_NE(faq.body().find("<p>Ask</p>"), std::string::npos);
  EXPECT_EQ(faq.body().find("<script>x()"), std::string::npos);
  EXPECT_NE(faq.body().find("site-page-faq"), std::string::npos);

  // A handler reached at another path still refuses it.
  auto r = http::NewRequest("GET", "/Help");
  http::Recorder rec;
  HandlePublicHelp(rec, *r);
  EXPECT_EQ(rec.status(), 404);
  auto post = http::NewRequest("POST", "/help");
  http::Recorder rec405;
  HandlePublicHelp(rec405, *post);
  EXPECT_EQ(rec405.status(), 405);
  EXPECT_NE(rec405.body().find("Method Not Allowed"), std::string::npos);
}

TEST_F(SitePages, MissingTextsFallBackToTheStem) {
  // An empty label falls back to the stem "blank" as the heading.
  AddCustomPages(R"({"stem": "blank", "label": "", "sort": 10})");
  http::Recorder rec = Serve("GET", "/blank");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find("<h1>blank</h1>"), std::string::npos);
}

TEST_F(SitePages, PrivacyComplianceOnAndOff) {
  // The stored body carries its own ccpa section, which is dropped with compliance on or off. The
  // generated data-rights section appears only when compliance is on.
  const std::string stored = "<p>Stored policy</p><section id=\"ccpa\">stale ccpa</section>";
  ASSERT_TRUE(vorkel::site::SavePublicPageOverlay(i18n::CurrentLocale(), "privacy",
                                                   {{"page.title", "Privacy"}, {"page.body", stored}})
                  .ok());
  for (bool on : {true, false}) {
    root_->Write("cache/compliance_settings.json",
                 std::string(R"({"enabled": )") + (on ? "true" : "false") + "}");
    vorkel::site::ResetComplianceForTest();
    http::Recorder rec = Serve("GET", "/privacy");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_NE(rec.body().find("<p>Stored policy</p>"), std::string::npos);
    EXPECT_EQ(rec.body().find("stale ccpa"), std::string::npos) << on;
    EXPECT_EQ(rec.body().find("id=\"data-rights\"") != std::string::npos, on);
  }
  // The other pages never get the sections.
  ASSERT_TRUE(vorkel::site::SavePublicPageOverlay(i18n::CurrentLocale(), "terms",
                                                   {{"page.title", "T"}, {"page.body", stored}})
                  .ok());
  // With compliance on, the terms page keeps the stored section untouched, so the stripping is
  // specific to privacy.
  root_->Write("cache/compliance_settings.json", R"({"enabled": true})");
  vorkel::site::ResetComplianceForTest();
  EXPECT_NE(Serve("GET", "/terms").body().find("stale ccpa"), std::string::npos);
}

TEST_F(SitePages, DingTalkHelp) {
  http::Recorder rec = Serve("GET", "/help/dingtalk");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find("href=\"/user/settings/alerts\""), std::string::npos);
  EXPECT_NE(rec.body().find(i18n::T("help_dingtalk_title")), std::string::npos);
}

const char kSitemapHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";

// Builds the expected url lines: the eight fixed paths in order, then any extra paths in the order
// given.
std::string Locs(const std::string& base, std::initializer_list<const char*> extra = {}) {
  std::string out;
  for (const char* p : {"/", "/help", "/help/dingtalk", "/terms", "/privacy", "/contact",
                        "/about", "/announcements"}) {
    out += "  <url><loc>" + base + p + "</loc></url>\n";
  }
  for (const char* p : extra) out += "  <url><loc>" + base + p + "</loc></url>\n";
  return out;
}

TEST_F(SitePages, SitemapBytes) {
  // Surrounding spaces and trailing slashes are stripped, so the base ends without a slash.
  UseSiteURL("  https://status.example.com//  ");
  // Custom pages follow the fixed ones by sort value, so zeta (10) comes before faq (20) even
  // though it is not first alphabetically.
  AddCustomPages(R"({"stem": "zeta", "label": "Z", "sort": 10},
                    {"stem": "faq", "label": "F", "sort": 20})");
  http::Recorder rec = Serve("GET", "/sitemap.xml");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(rec.body(), kSitemapHead + Locs("https://status.example.com", {"/zeta", "/faq"}) +
                            "</urlset>\n");

  http::Recorder head = Serve("HEAD", "/sitemap.xml");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.result_header().Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(head.body(), "");
}

TEST_F(SitePages, SitemapBaseFromTheRequest) {
  struct Case {
    std::string site_url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    std::string base;
  } cases[] = {
      {"", {{"X-Forwarded-Proto", " https , http"}, {"X-Forwarded-Host", " public.example "}},
       "10.0.0.5:8282", "https://public.example"},
      {"http://127.0.0.1:8282/", {}, "lan.example:8282", "http://lan.example:8282"},
      {"", {{"X-Forwarded-Host", "a&b.example"}}, "x", "http://a&amp;b.example"},
      {"", {}, "", "http://127.0.0.1:8282"},  // no host at all: the stored default
  };
  for (const Case& c : cases) {
    if (!c.site_url.empty()) UseSiteURL(c.site_url);
    http::Recorder rec = Serve("GET", "/sitemap.xml", c.headers, c.host.c_str());
    EXPECT_EQ(rec.body(), kSitemapHead + Locs(c.base) + "</urlset>\n") << c.base;
    config::ResetBaseConfigForTest();
  }
}

TEST(XMLEscape, OnePass) {
  // Escapes the five XML characters in one pass, so an existing "&amp;" is escaped again to
  // "&amp;amp;".
  EXPECT_EQ(xmlEscapeText(R"(a&b<c>"d"'e'&amp;)"),
            "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;&amp;amp;");
}

}  // namespace
}  // namespace vorkel::web::site

/*
 * Tests how pages are built: the base template record made for each request (site name, logo,
 * footer links, signed-in user, navigation announcements), the logo and footer helpers, the 404
 * and home pages, what a failing render writes, the themed page chain and the logo file route.
 * RenderTest works in a temporary root holding a copy of the shipped templates, with build
 * settings forced to international defaults and configuration reset before and after each test;
 * settings reach the code through a config.json that UseApp writes. RenderDBTest adds the user and
 * announcement tables for signed-in pages and navigation entries. Steps within a test run in
 * order, because catalogs, templates and configuration are reloaded into state shared across
 * calls.
 */
#include "web/render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/routes.h"
#include "config/config_file.h"
#include "config/product.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "platform/base/log.h"
#include "platform/http/mux.h"
#include "site/announcements.h"
#include "site/site_embed.h"
#include "support/test_db.h"
#include "web/home.h"
#include "web/notfound_page.h"
#include "web/session.h"
#include "web/site_embed.h"
#include "web/template.h"
#include "web/web_test_util.h"

namespace vorkel::web {
namespace {

namespace http = platform::http;
using testing::Serve;
using testing::TempRoot;

// International build settings whatever the build's own options are.
config::BuildSettings IntlSettings() {
  // Starts from the compiled settings and blanks each product, brand, locale and hub override, so
  // the tests see the same defaults whatever options the build used.
  config::BuildSettings s = config::CompiledBuildSettings();
  s.BuildProductCode = s.BuildProductName = s.BuildBrandName = s.BuildBrandTeam = "";
  s.BuildBrandURL = s.BuildBrandHost = s.BuildDefaultLocale = s.OfficialHubURLOverride = "";
  return s;
}

// Wraps NewRequest for fixed test targets, recording a failure instead of aborting the test.
http::Request Get(const std::string& target) {
  auto r = http::NewRequest("GET", target);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// A project root with the shipped templates and locales, no configuration and no database.
class RenderTest : public ::testing::Test {
 protected:
  // Build settings are set before configuration is reset, and the templates are copied before
  // ReloadTemplates, whose success the assertion checks.
  void SetUp() override {
    config::SetBuildSettingsForTest(IntlSettings());
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    root_ = std::make_unique<TempRoot>();
    std::filesystem::copy(VORKEL_SOURCE_DIR "/template", root_->path() + "/template",
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(web::ReloadTemplates().ok());
  }
  // Undoes SetUp and any log sink a test installed, restoring the compiled build settings and
  // deleting the root last.
  void TearDown() override {
    platform::SetLogSinkForTest(nullptr);
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    root_.reset();
  }

  // An ASSERT inside this void helper ends only the helper, not the calling test.
  void UseApp(const config::AppConfig& app) {
    auto cfg = std::make_shared<config::Config>();
    cfg->App = app;
    ASSERT_TRUE(config::SaveConfig(root_->path() + "/config.json", cfg).ok());
  }

  // Replaces public/404.html with a template that fails when executed, and reloads.
  void BreakNotFoundTemplate() {
    root_->Write("template/default/public/404.html", "{{define \"public/404.html\"}}{{T}}{{end}}");
    auto reloaded = web::ReloadTemplates();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  }

  std::unique_ptr<TempRoot> root_;
};

// Expected template logo values per configuration. The rows show that the image type is matched
// case-sensitively, that a refused address falls back to text with the app name, that an icon
// keeps only its last class, that the stock title is replaced by the app name, and that sizes are
// clamped to 16–48 for the icon and 16–36 for the font, with zero giving 28 and 16.
TEST_F(RenderTest, LogoFields) {
  struct Case {
    const char* name;
    bool configured;
    config::AppConfig app;
    const char* type;
    const char* url;
    const char* text;
    const char* icon;
    int64_t icon_size;
    int64_t font_size;
    bool custom;
  };
  // Every built config names the site "My Site", so text fallbacks show as that name.
  auto app = [](std::string type, std::string logo, std::string icon = "", int64_t icon_size = 0,
                int64_t font_size = 0) {
    config::AppConfig a;
    a.Name = "My Site";
    a.LogoType = std::move(type);
    a.Logo = std::move(logo);
    a.LogoIcon = std::move(icon);
    a.LogoIconSize = icon_size;
    a.LogoFontSize = font_size;
    return a;
  };
  const Case cases[] = {
      {"no configuration", false, {}, "text", "", "Vorkel", "", 28, 16, false},
      {"image logo", true, app("image", " /cache/logo/site_logo.png "), "image",
       "/cache/logo/site_logo.png", "My Site", "", 28, 16, true},
      {"capital Image is text", true, app("Image", "/cache/logo/site_logo.png"), "text", "",
       "/cache/logo/site_logo.png", "", 28, 16, true},
      {"refused image address", true, app("image", "javascript:alert(1)"), "text", "", "My Site",
       "", 28, 16, false},
      {"refused image with icon", true, app("image", "ftp://x/y.png", "bx bx-home"), "text", "",
       "My Site", "bx-home", 28, 16, true},
      {"stock title as text", true, app("text", "Vorkel"), "text", "", "My Site", "", 28, 16, true},
      {"own text, sizes clamped up", true, app("text", " Acme ", "", 10, -1), "text", "", "Acme",
       "", 16, 16, true},
      {"sizes clamped down", true, app("text", "", "", 100, 40), "text", "", "My Site", "", 48, 36,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cached configuration before each row; the unconfigured row comes first, before
    // any config.json exists.
    config::ResetBaseConfigForTest();
    if (c.configured) UseApp(c.app);
    TemplateData d;
    ApplyLogoToTemplate(&d);
    EXPECT_EQ(d.LogoType, c.type);
    EXPECT_EQ(d.LogoURL, c.url);
    EXPECT_EQ(d.LogoText, c.text);
    EXPECT_EQ(d.LogoIcon, c.icon);
    EXPECT_EQ(d.LogoIconSize, c.icon_size);
    EXPECT_EQ(d.LogoFontSize, c.font_size);
    EXPECT_EQ(d.LogoCustom, c.custom);
    // Colour and shape are the same in every row, and the form fields mirror the shown fields.
    EXPECT_EQ(d.LogoIconColor, "#002fa7");
    EXPECT_EQ(d.LogoIconShape, "square");
    EXPECT_EQ(d.LogoFormType, d.LogoType);
    EXPECT_EQ(d.LogoFormImage, d.LogoURL);
    EXPECT_EQ(d.LogoFormText, d.LogoText);
  }
  ApplyLogoToTemplate(nullptr);  // no record: nothing to do, no crash
}

TEST_F(RenderTest, AnnouncementsFooterLinkPlacement) {
  // Rows show the announcements link placed right after each "help" link, or first when there is
  // none, so two "help" links get two copies.
  auto link = [](const char* stem) { return FooterNavLink{stem, stem, "/" + std::string(stem)}; };
  auto stems = [](const std::vector<FooterNavLink>& links) {
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l.Stem);
    return out;
  };
  using Stems = std::vector<std::string>;
  EXPECT_EQ(stems(injectAnnouncementsFooterLink({})), Stems{"announcements"});
  EXPECT_EQ(stems(injectAnnouncementsFooterLink({link("about"), link("terms")})),
            (Stems{"announcements", "about", "terms"}));
  EXPECT_EQ(stems(injectAnnouncementsFooterLink({link("about"), link("help"), link("terms")})),
            (Stems{"about", "help", "announcements", "terms"}));
  EXPECT_EQ(stems(injectAnnouncementsFooterLink({link("help"), link("help")})),
            (Stems{"help", "announcements", "help", "announcements"}));

  // The default link has an English label and a site-relative address.
  auto links = injectAnnouncementsFooterLink({});
  EXPECT_EQ(links[0].Label, "Announcements");
  EXPECT_EQ(links[0].URL, "/announcements");
  EXPECT_FALSE(links[0].External);

  // A blank translation, and one that is missing (the key comes back), give the default.
  root_->Write("language/en/session.json", "{\"footer.link_announcements\": \"  News \"}");
  // Re-reading the catalogs makes the written file take effect; the translation is expected
  // trimmed, "  News " giving "News".
  ASSERT_TRUE(i18n::InitLocales().ok());
  EXPECT_EQ(injectAnnouncementsFooterLink({})[0].Label, "News");
  root_->Write("language/en/session.json", "{}");
  ASSERT_TRUE(i18n::InitLocales().ok());
  EXPECT_EQ(injectAnnouncementsFooterLink({})[0].Label, "Announcements");
}

TEST_F(RenderTest, FooterSnippetHiddenOnAdminPages) {
  struct Case {
    const char* page;
    bool shown;
  };
  // Page keys are compared after trimming, and only "admin" and "admin-login" hide the snippet, so
  // "adminx" still shows it.
  const Case cases[] = {{"admin", false}, {" admin ", false}, {"admin-login", false},
                        {"home", true},   {"user", true},     {"adminx", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(showCustomFooterEmbedForPage(c.page), c.shown);
  }

  ASSERT_TRUE(site::SaveSiteEmbed("<meta name=\"x\" content=\"y\">", "<p>foot</p>").ok());
  // The admin record still carries both snippets; only the show flag differs from the home record.
  TemplateData admin = baseTemplateData(Get("/admin/users"), "Users", "admin");
  EXPECT_EQ(admin.CustomHeadHTML, "<meta name=\"x\" content=\"y\">");
  EXPECT_EQ(admin.CustomFooterHTML, "<p>foot</p>");
  EXPECT_FALSE(admin.ShowCustomFooterEmbed);
  TemplateData home = baseTemplateData(Get("/"), "Home", "home");
  EXPECT_TRUE(home.ShowCustomFooterEmbed);

  http::Recorder rec;
  // Rendering the home record must place both the head and the footer snippet in the page.
  renderHTML(rec, "public/home.html", home);
  EXPECT_NE(rec.body().find("<p>foot</p>"), std::string::npos);
  EXPECT_NE(rec.body().find("<meta name=\"x\" content=\"y\">"), std::string::npos);
}

TEST_F(RenderTest, BaseRecordWithoutSessionOrDatabase) {
  config::AppConfig app;
  app.Name = "My Site";
  app.FooterShowDevVersion = false;
  UseApp(app);
  // No Cookie header means no user, and the navigation announcements stay empty here.
  TemplateData d = baseTemplateData(Get("/help"), "Help", "help");
  EXPECT_FALSE(d.User.has_value());
  EXPECT_TRUE(d.Data.empty());
  EXPECT_EQ(d.SiteName, "My Site");
  EXPECT_EQ(d.Title, "Help");
  EXPECT_EQ(d.CurrentPage, "help");
  EXPECT_FALSE(d.Locale.empty());
  EXPECT_FALSE(d.AvailableLocales.empty());
  EXPECT_FALSE(d.FooterShowDevVersion);
  EXPECT_TRUE(d.NavPublicAnnouncements.empty());
  ASSERT_FALSE(d.FooterNavLinks.empty());
  // The admin page shows the dev version even though the config turns it off, and with no
  // configuration the home page shows it too.
  EXPECT_TRUE(baseTemplateData(Get("/admin/x"), "A", "admin").FooterShowDevVersion);

  config::ResetBaseConfigForTest();
  EXPECT_TRUE(baseTemplateData(Get("/"), "H", "home").FooterShowDevVersion);
}

TEST_F(RenderTest, NotFoundPageAndHomePage) {
  http::Recorder rec;
  // A missing /admin path gets a 404 that echoes the path and links back to /admin, not to the
  // user area, with the title in the request's locale.
  renderNotFound(rec, Get("/admin/no-such-page"));
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(rec.body().find("/admin/no-such-page"), std::string::npos);
  EXPECT_NE(rec.body().find("href=\"/admin\""), std::string::npos);
  EXPECT_EQ(rec.body().find("href=\"/user/monitors\""), std::string::npos);
  EXPECT_NE(rec.body().find(i18n::T("page_404_title")), std::string::npos);

  http::Request home_req = Get("/");
  http::Recorder home;
  HandleHomePage(home, home_req);
  EXPECT_EQ(home.status(), 200);
  EXPECT_EQ(home.result_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(home.body().find("href=\"/announcements\""), std::string::npos);
  // The anonymous home page links to the announcements and to sign-in.
  EXPECT_NE(home.body().find("href=\"/login\""), std::string::npos);
}

// Pages keep what they derive from catalogs, settings and the last page value between
// requests: an edit must show on the next page, and no page may carry another's data.
TEST_F(RenderTest, NextPageShowsEditsAndNothingOfTheLastPage) {
  // Renders a fresh home page on each call, so nothing from an earlier recorder carries over.
  auto home = [] {
    http::Request req = Get("/");
    http::Recorder rec;
    HandleHomePage(rec, req);
    return rec.body();
  };
  config::AppConfig app;
  app.Name = "Acme Watch";
  UseApp(app);
  // Two renders in a row must give the same name and navigation label.
  for (int i = 0; i < 2; ++i) {
    std::string page = home();
    EXPECT_NE(page.find("Acme Watch"), std::string::npos);
    EXPECT_NE(page.find(">Home<"), std::string::npos);
  }

  // A new catalog entry for the nav label must replace "Home" on the very next page once the
  // catalogs are re-read.
  root_->Write("language/en/render_test.json", "{\"ui.nav.home\": \"Start here\"}");
  ASSERT_TRUE(i18n::InitLocales().ok());
  std::string edited = home();
  EXPECT_NE(edited.find(">Start here<"), std::string::npos);
  EXPECT_EQ(edited.find(">Home<"), std::string::npos);

  app.Name = "Beacon Status";
  UseApp(app);
  std::string renamed = home();
  EXPECT_NE(renamed.find("Beacon Status"), std::string::npos);
  EXPECT_EQ(renamed.find("Acme Watch"), std::string::npos);

  // Each request's locale gets its own texts.
  http::Request zh = Get("/");
  // The binding lives only inside the block; after it ends, pages use the default-locale texts
  // again.
  i18n::ContextWithLocale(zh, "zh-cn");
  {
    i18n::RequestBinding bound = i18n::BindRequest(zh);
    http::Recorder rec;
    HandleHomePage(rec, zh);
    EXPECT_NE(rec.body().find(">首页<"), std::string::npos);
    EXPECT_EQ(rec.body().find(">Start here<"), std::string::npos);
  }
  EXPECT_NE(home().find(">Start here<"), std::string::npos);

  http::Recorder admin;
  // Two 404s in a row: the second page carries neither the first path nor the admin link.
  renderNotFound(admin, Get("/admin/first-miss"));
  EXPECT_NE(admin.body().find("/admin/first-miss"), std::string::npos);
  http::Recorder user;
  renderNotFound(user, Get("/user/second-miss"));
  EXPECT_NE(user.body().find("/user/second-miss"), std::string::npos);
  EXPECT_EQ(user.body().find("first-miss"), std::string::npos);
  EXPECT_EQ(user.body().find("href=\"/admin\""), std::string::npos);
}

TEST_F(RenderTest, RenderFailureKeepsAnEarlierStatus) {
  std::vector<std::string> logs;
  // Captures each log line through the sink, which TearDown removes.
  platform::SetLogSinkForTest(
      [&logs](std::string_view line) { logs.push_back(::vorkel::testing::LogMessage(line)); });

  http::Recorder unknown;
  // An unknown template yields a plain-text 500 and exactly one log line tagged "[render] ".
  renderHTML(unknown, "public/no-such.html", baseTemplateData(Get("/"), "x", "home"));
  EXPECT_EQ(unknown.status(), 500);
  EXPECT_EQ(unknown.body(), "template error\n");
  EXPECT_EQ(unknown.result_header().Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("[render] ", 0), 0u) << logs[0];

  BreakNotFoundTemplate();
  http::Recorder rec;
  // The 404 status set before the template failed stays in place; only the body becomes the plain
  // error text.
  renderNotFound(rec, Get("/missing"));
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.body(), "template error\n");
}

TEST_F(RenderTest, ThemedPagesThroughTheNormalChain) {
  root_->Install();
  root_->Write("cache/logo/site_logo.png", "png");
  // Renderers are shared state, so the last line restores the defaults; EXPECT failures do not
  // stop the test, so that line still runs.
  SetPageRenderers(ThemedPageRenderers());
  auto mux = std::make_shared<http::ServeMux>();
  app::RegisterRoutes(*mux);
  // Requests go through the full route table wrapped in the normal middleware, as in the running
  // server.
  http::Handler chain = NormalChain(RouterHandler(mux));

  http::Recorder missing = Serve(chain, "GET", "/nothing/here");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.result_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(missing.body().find("/nothing/here"), std::string::npos);
  http::Recorder home = Serve(chain, "GET", "/");
  EXPECT_EQ(home.status(), 200);
  EXPECT_NE(home.body().find("class=\"hero\""), std::string::npos);  // themed, not the stand-in
  http::Recorder logo = Serve(chain, "GET", "/cache/logo/site_logo.png");
  EXPECT_EQ(logo.status(), 200);
  EXPECT_EQ(logo.body(), "png");
  SetPageRenderers(DefaultPageRenderers());
}

TEST_F(RenderTest, LogoRoute) {
  // Rows show that the file name must be exactly "site_logo" with a known image extension, in any
  // letter case, that only the last path element counts, and that anything else gets the plain
  // not-found body.
  root_->Write("cache/logo/site_logo.png", "\x89PNG\r\n\x1a\npng-bytes");
  root_->Write("cache/logo/site_logo.WEBP", "RIFF....WEBPVP8 ");
  root_->Write("cache/logo/other.png", "other");
  root_->Write("cache/logo/site_logo.txt", "text");
  // A directory named like a logo file must not be served.
  std::filesystem::create_directories(root_->path() + "/cache/logo/site_logo.gif");
  http::ServeMux mux;
  RegisterSiteLogoRoutes(mux);
  http::Handler handler = [&mux](http::ResponseWriter& w, http::Request& r) {
    mux.ServeHTTP(w, r);
  };

  struct Case {
    const char* target;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/cache/logo/site_logo.png", 200, "image/png"},
      {"/cache/logo/a/b/site_logo.png", 200, "image/png"},  // only the last element counts
      {"/cache/logo/site_logo.WEBP", 200, "image/webp"},    // extension in any case
      {"/cache/logo/site_logo.PNG", 404, nullptr},          // the file name is exact
      {"/cache/logo/other.png", 404, nullptr},
      {"/cache/logo/site_logo.txt", 404, nullptr},
      {"/cache/logo/site_logo.gif", 404, nullptr},  // a directory
      {"/cache/logo/", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Recorder rec = Serve(handler, "GET", c.target);
    EXPECT_EQ(rec.status(), c.status);
    if (c.type) {
      EXPECT_EQ(rec.result_header().Get("Content-Type"), c.type);
    } else {
      EXPECT_EQ(rec.body(), "404 page not found\n");
    }
  }
  http::Recorder png = Serve(handler, "GET", "/cache/logo/site_logo.png");
  // The served body must match the stored file byte for byte.
  EXPECT_EQ(png.body(), std::string("\x89PNG\r\n\x1a\npng-bytes"));
}

// Pages of a signed-in user and the navigation announcements come from the database.
class RenderDBTest : public ::vorkel::testing::DatabaseTest {
 protected:
  std::vector<std::string> SchemaTables() const override {
    // Only the tables the user record and the navigation announcements read from are created.
    return {"vk_users", "vk_announcements"};
  }
  void SetUp() override {
    ::vorkel::testing::DatabaseTest::SetUp();
    config::SetBuildSettingsForTest(IntlSettings());
    root_ = std::make_unique<TempRoot>();
  }
  void TearDown() override {
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    root_.reset();
    ::vorkel::testing::DatabaseTest::TearDown();
  }

  // A request carrying a fresh session of a new account with `role`.
  http::Request SignedIn(int role) {
    // The username comes from the role, so the two calls with different roles insert different
    // usernames.
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, email, password, role, status) VALUES (?, ?, 'x', ?, 1)",
        {"u" + std::to_string(role), "u@example.test", role});
    EXPECT_TRUE(id.ok());
    http::Request login = Get("/login");
    http::Recorder rec;
    EXPECT_TRUE(
        performLoginSession(rec, login, id.value_or(0), "u" + std::to_string(role), false).ok());
    std::string cookie;
    // Keeps each cookie's name=value part before the first ";" and joins them with "; ", the way a
    // Cookie request header lists them.
    for (const std::string& line : rec.result_header().Values("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      cookie += line.substr(0, line.find(';'));
    }
    http::Request r = Get("/user");
    r.header.Set("Cookie", cookie);
    return r;
  }

  std::unique_ptr<TempRoot> root_;
};

TEST_F(RenderDBTest, UserAndNavigationAnnouncements) {
  // Role 1 is expected to be an admin and role 2 not; the email comes from the session's account.
  TemplateData admin = baseTemplateData(SignedIn(1), "A", "admin");
  ASSERT_TRUE(admin.User.has_value());
  EXPECT_TRUE(admin.User->IsAdmin);
  EXPECT_EQ(admin.User->Email, "u@example.test");
  TemplateData user = baseTemplateData(SignedIn(2), "U", "user");
  ASSERT_TRUE(user.User.has_value());
  EXPECT_FALSE(user.User->IsAdmin);

  // Twelve rows ordered by sort_order: row 0 has an upper-case colour, row 1 a title that trims to
  // nothing, and the rest titles " A<i>" with a leading space.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(db().InsertPrepared(
                        "INSERT INTO vk_announcements (show_in_nav, nav_text_color, sort_order, "
                        "status, title, body) VALUES (1, ?, ?, 1, ?, '<p>x</p>')",
                        {i == 0 ? "#ABCDEF" : "", i, i == 1 ? " " : " A" + std::to_string(i)})
                    .ok());
  }
  site::DropAnnouncementsNavCacheForTest();  // the rows above were written directly
  TemplateData d = baseTemplateData(Get("/"), "H", "home");
  // Ten rows are read; the one with a blank title is left out.
  ASSERT_EQ(d.NavPublicAnnouncements.size(), 9u);
  // Titles come back trimmed and the colour lower-cased; because row 1 is dropped, index 1 holds
  // "A2".
  EXPECT_EQ(d.NavPublicAnnouncements[0].Title, "A0");
  EXPECT_EQ(d.NavPublicAnnouncements[0].NavTextColor, "#abcdef");
  EXPECT_EQ(d.NavPublicAnnouncements[1].Title, "A2");
}

}  // namespace
}  // namespace vorkel::web

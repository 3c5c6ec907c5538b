/*
 * Exercises the admin system-settings endpoint end to end through the AdminTest fixture's router.
 * Each test posts a URL-encoded form built by Form, then reads the live configuration back through
 * Cfg to see what was stored or refused. A refusal must answer 400 with a translated message and
 * leave both the in-memory config and config.json untouched. An accepted post must store trimmed,
 * clamped or defaulted values that survive a reload from disk. Non-AJAX posts get plain-text
 * errors or a redirect, and only an administrator session may save.
 */
#include "web/admin/system_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_file.h"
#include "config/runtime_config.h"
#include "config/site_logo.h"
#include "i18n/i18n.h"
#include "platform/fs/fs.h"
#include "platform/url/url.h"
#include "web/admin/admin_test_util.h"

namespace vorkel::web::admin {
namespace {

// Builds n copies of s back to back; n of zero or less gives an empty string. Lengths are counted
// in copies, so Repeat("监", 64) is 64 characters but 192 UTF-8 bytes.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Adds the system-settings routes to the inherited mux_ after the base setup, so every test here
// can reach them through Serve.
class SystemSettingsTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    testing::AdminTest::SetUp();
    RegisterSystemSettingsRoutes(mux_);
  }

  // A valid form with `overrides` laid over it (same keys replace, new keys are added).
  static std::string Form(std::initializer_list<std::pair<std::string, std::string>> overrides) {
    // These defaults pass every check, so a case that changes a single field isolates the one rule
    // it targets.
    platform::url::Values v;
    v.Set("app_name", "Status Board");
    v.Set("app_keywords", "uptime");
    v.Set("app_description", "Our sites");
    v.Set("admin_site_url", "https://status.example.test");
    v.Set("register_enabled", "1");
    v.Set("logo_type", "text");
    v.Set("logo", "Board");
    for (const auto& [k, val] : overrides) v.Set(k, val);
    return v.Encode();
  }

  // Posts with the administrator cookie; passing ajax as false exercises the plain-text error and
  // redirect paths instead.
  platform::http::Recorder Post(const std::string& body, bool ajax = true) {
    return Serve("POST", "/admin/settings/system", AdminCookie(), body,
                 "application/x-www-form-urlencoded", ajax);
  }

  // Fetches the current config on each call and keeps the shared_ptr in cfg_, so the returned
  // reference stays alive until the next Cfg call even if a save swaps the config.
  const config::Config& Cfg() {
    cfg_ = config::GetConfig();
    return *cfg_;
  }

  std::shared_ptr<const config::Config> cfg_;
};

TEST_F(SystemSettingsTest, RefusedFieldsSaveNothing) {
  struct Case {
    std::string field, value, want_key;
  };
  // Each case breaks one rule: 65 multibyte characters exceed the name limit, 257 and 513 bytes
  // exceed the keyword and description limits, and a URL with no scheme, a non-web scheme or
  // nothing after the scheme is a scheme error.
  const Case cases[] = {
      {"app_name", "  ", "admin.system.err_name_required"},
      {"app_name", Repeat("监", 65), "admin.system.err_name_long"},
      {"app_keywords", Repeat("k", 257), "admin.system.err_kw_long"},
      {"app_description", Repeat("d", 513), "admin.system.err_desc_long"},
      {"admin_site_url", "", "admin.system.err_url_required"},
      {"admin_site_url", "status.example.test", "admin.system.err_url_scheme"},
      {"admin_site_url", "ftp://status.example.test", "admin.system.err_url_scheme"},
      {"admin_site_url", "https://", "admin.system.err_url_scheme"},
  };
  // Snapshot of the file on disk, compared after the loop to show no refused post wrote anything.
  const std::string before = *platform::fs::ReadFile("config.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    auto rec = Post(Form({{c.field, c.value}}));
    EXPECT_EQ(rec.status(), 400);
    EXPECT_NE(rec.body().find(i18n::T(c.want_key)), std::string::npos) << rec.body();
    // The unchanged starting name shows the live config was not replaced, even in part.
    EXPECT_EQ(Cfg().App.Name, "Vorkel Test");
  }
  EXPECT_EQ(*platform::fs::ReadFile("config.json"), before);

  // Without AJAX the same refusal is plain text.
  auto rec = Post(Form({{"app_name", ""}}), false);
  EXPECT_EQ(rec.status(), 400);
  // The plain-text body is just the translated message followed by a line feed.
  EXPECT_EQ(rec.body(), i18n::T("admin.system.err_name_required") + "\n");
}

TEST_F(SystemSettingsTest, RefusedImageLogoLeavesTheSiteFieldsUnsaved) {
  // Each logo value is refused: a path climbing out of the logo cache with .., a blank value, a
  // cache name ending in a bare dot, a non-web scheme, and a local path outside the cache.
  for (const char* url : {"/cache/logo/../config.json", " ", "/cache/logo/site_logo.",
                          "ftp://img.example.test/a.png", "/static/logo.png"}) {
    SCOPED_TRACE(url);
    auto rec = Post(Form({{"app_name", "New Name"}, {"logo_type", "image"}, {"logo", url}}));
    EXPECT_EQ(rec.status(), 400);
    EXPECT_NE(rec.body().find(i18n::T("admin.logo.err_image_required")), std::string::npos);
    // The name change sent in the same form is dropped too, so a bad logo blocks the whole save.
    EXPECT_EQ(Cfg().App.Name, "Vorkel Test");
  }
}

// 64 name characters sit exactly at the limit; the site URL is trimmed and loses its trailing
// slashes but keeps its scheme's case; register_enabled is true only for "1", so "on" stores
// false; a 70-character text logo is cut to 64.
TEST_F(SystemSettingsTest, AcceptedValuesAreStoredNormalised) {
  auto rec = Post(Form({{"app_name", Repeat("监", 64)},
                        {"admin_site_url", " HTTPS://x/// "},
                        {"register_enabled", "on"},
                        {"logo", Repeat("L", 70)}}));
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_NE(rec.body().find(i18n::T("admin.msg.system_saved")), std::string::npos);
  EXPECT_EQ(Cfg().App.Name, Repeat("监", 64));
  EXPECT_EQ(Cfg().Admin.SiteURL, "HTTPS://x");
  EXPECT_EQ(Cfg().App.RegisterEnabled, std::optional<bool>(false));
  EXPECT_EQ(Cfg().App.Logo, Repeat("L", 64));
  EXPECT_EQ(Cfg().App.LogoType, "text");

  // What was saved is what a restart reads.
  ASSERT_TRUE(config::LoadConfig("config.json").ok());
  EXPECT_EQ(Cfg().Admin.SiteURL, "HTTPS://x");
  EXPECT_EQ(Cfg().App.Logo, Repeat("L", 64));

  // A blank text logo falls back to the default logo text, and "1" turns registration back on.
  ASSERT_EQ(Post(Form({{"logo", "  "}, {"register_enabled", "1"}})).status(), 200);
  EXPECT_EQ(Cfg().App.Logo, config::DefaultSiteLogoText());
  EXPECT_EQ(Cfg().App.RegisterEnabled, std::optional<bool>(true));
}

TEST_F(SystemSettingsTest, LogoSizesAreClamped) {
  struct Case {
    const char* icon;
    int64_t want_icon;
    const char* font;
    int64_t want_font;
  };
  // Zero, negative, unparsable or empty input gives the defaults 28 and 16; positive values below
  // range rise to 16 and 12; values above fall to 48 and 36; surrounding spaces are trimmed, so "
  // 20 " gives 20.
  const Case cases[] = {
      {"0", 28, "0", 16},  {"10", 16, "5", 12},   {"99", 48, "99", 36},
      {"abc", 28, "", 16}, {"-3", 28, " 20 ", 20}, {"32", 32, "14", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.icon) + "/" + c.font);
    ASSERT_EQ(Post(Form({{"logo_icon_size", c.icon}, {"logo_font_size", c.font}})).status(), 200);
    EXPECT_EQ(Cfg().App.LogoIconSize, c.want_icon);
    EXPECT_EQ(Cfg().App.LogoFontSize, c.want_font);
  }
}

TEST_F(SystemSettingsTest, FormPostRedirectsAndThePageShowsTheSavedValues) {
  // The protocol-relative image logo is stored with https: in front, as checked below.
  auto rec = Post(Form({{"app_name", "Board <One>"},
                        {"logo_type", "image"},
                        {"logo", "//cdn.example.test/logo.png"}}),
                  false);
  EXPECT_EQ(rec.status(), 302);
  EXPECT_EQ(rec.result_header().Get("Location"), "/admin/settings/system");
  EXPECT_EQ(Cfg().App.Logo, "https://cdn.example.test/logo.png");

  // The rendered page must HTML-escape the saved name inside the value attribute and show the
  // saved site URL and logo source.
  auto page = Serve("GET", "/admin/settings/system", AdminCookie());
  ASSERT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("value=\"Board &lt;One&gt;\""), std::string::npos);
  EXPECT_NE(page.body().find("https://status.example.test"), std::string::npos);
  EXPECT_NE(page.body().find("src=\"https://cdn.example.test/logo.png\""), std::string::npos);
}

// An anonymous post is sent to the login page and a role-2 user gets 403; neither may change the
// name.
TEST_F(SystemSettingsTest, Guards) {
  auto anonymous = Serve("POST", "/admin/settings/system", "", Form({}));
  EXPECT_EQ(anonymous.status(), 302);
  // rfind from position 0 checks that Location starts with /login, whatever query follows.
  EXPECT_EQ(anonymous.result_header().Get("Location").rfind("/login", 0), 0u);

  int64_t uid = AddUser("alice", 2);
  auto user = Serve("POST", "/admin/settings/system", Login(uid, "alice"), Form({}));
  EXPECT_EQ(user.status(), 403);
  EXPECT_EQ(Cfg().App.Name, "Vorkel Test");
}

}  // namespace
}  // namespace vorkel::web::admin

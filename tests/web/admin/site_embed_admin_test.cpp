/*
 * Exercises the admin JSON endpoint that stores the custom head and footer HTML snippets, and the
 * page that edits them. SetUp registers the settings routes and clears both snippets with
 * SaveSiteEmbed, so each test starts from empty. Save posts a body with a JSON content type unless
 * told otherwise. Results are read back through the GET endpoint and directly through
 * GetSiteEmbed, whose second member holds the footer.
 */
#include <gtest/gtest.h>

#include <string>

#include "i18n/i18n.h"
#include "platform/json/json.h"
#include "site/site_embed.h"
#include "web/admin/admin_test_util.h"
#include "web/admin/system_settings.h"

namespace vorkel::web::admin {
namespace {

class SiteEmbedAdminTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    testing::AdminTest::SetUp();
    RegisterSystemSettingsRoutes(mux_);
    ASSERT_TRUE(site::SaveSiteEmbed("", "").ok());
  }
  platform::http::Recorder Save(const std::string& body,
                                const std::string& type = "application/json") {
    return Serve("POST", "/api/admin/site-embed", AdminCookie(), body, type);
  }
};

TEST_F(SiteEmbedAdminTest, SavesAndReadsBack) {
  // A mixed-case media type with a charset parameter is still accepted, so the content-type check
  // ignores case and parameters.
  auto rec = Save(R"({"custom_meta_html":"<meta name=\"v\" content=\"1\">",)"
                  R"("custom_footer_html":"<p>Hi</p>"})",
                  "Application/JSON; charset=utf-8");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_NE(rec.body().find(i18n::T("admin.msg.embed_saved")), std::string::npos);

  auto got = Serve("GET", "/api/admin/site-embed", AdminCookie());
  ASSERT_EQ(got.status(), 200);
  auto j = platform::json::Parse(got.body());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->Find("data")->Find("custom_meta_html")->AsString(), "<meta name=\"v\" content=\"1\">");
  EXPECT_EQ(j->Find("data")->Find("custom_footer_html")->AsString(), "<p>Hi</p>");

  // An empty object clears both.
  ASSERT_EQ(Save("{}").status(), 200);
  EXPECT_EQ(site::GetSiteEmbed(), std::make_pair(std::string(), std::string()));
}

TEST_F(SiteEmbedAdminTest, RefusalsKeepTheStoredSnippets) {
  // A stored footer that every refused request below must leave in place.
  ASSERT_EQ(Save(R"({"custom_footer_html":"<p>kept</p>"})").status(), 200);
  struct Case {
    const char* name;
    std::string body, type;
    int want_status;
    std::string want_message;
  };
  // Content types other than JSON, including none, get 415. Bodies that are not an object of
  // string values get 400. A script in the head snippet gets a message that begins with the
  // validator's prefix.
  const Case cases[] = {
      {"form body", "custom_footer_html=x", "application/x-www-form-urlencoded", 415,
       i18n::T("admin.error.json_content_type")},
      {"plain text", R"({"custom_footer_html":"x"})", "text/plain", 415,
       i18n::T("admin.error.json_content_type")},
      {"no content type", R"({"custom_footer_html":"x"})", "", 415,
       i18n::T("admin.error.json_content_type")},
      {"broken JSON", "{", "application/json", 400, i18n::T("admin.error.json")},
      {"array", "[]", "application/json", 400, i18n::T("admin.error.json")},
      {"number snippet", R"({"custom_meta_html":5})", "application/json", 400,
       i18n::T("admin.error.json")},
      {"script in head", R"({"custom_meta_html":"<script>x()</script>"})", "application/json",
       400, "meta HTML validation failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is built by hand so the no content type case can send no Content-Type header at
    // all.
    auto r = platform::http::NewRequest("POST", "/api/admin/site-embed", c.body);
    ASSERT_TRUE(r.ok());
    r->header.Set("Cookie", AdminCookie());
    if (!c.type.empty()) r->header.Set("Content-Type", c.type);
    platform::http::Recorder rec;
    mux_.ServeHTTP(rec, *r);
    EXPECT_EQ(rec.status(), c.want_status);
    auto j = platform::json::Parse(rec.body());
    ASSERT_TRUE(j.ok()) << rec.body();
    EXPECT_FALSE(j->Find("success")->AsBool());
    // rfind at position 0 is a prefix test, so the validator's detail may follow the fixed start.
    EXPECT_EQ(j->Find("message")->AsString().rfind(c.want_message, 0), 0u)
        << j->Find("message")->AsString();
  }
  EXPECT_EQ(site::GetSiteEmbed().second, "<p>kept</p>");
}

TEST_F(SiteEmbedAdminTest, PageGuardAndMethods) {
  auto anonymous = Serve("POST", "/api/admin/site-embed", "", "{}", "application/json");
  // Unlike the logo upload API, an anonymous call here is redirected to a path starting with
  // /login.
  EXPECT_EQ(anonymous.status(), 302);
  EXPECT_EQ(anonymous.result_header().Get("Location").rfind("/login", 0), 0u);
  int64_t uid = AddUser("carol", 2);
  EXPECT_EQ(Serve("GET", "/api/admin/site-embed", Login(uid, "carol")).status(), 403);

  // HEAD is answered 405, so it is not served as a GET here.
  EXPECT_EQ(Serve("HEAD", "/api/admin/site-embed", AdminCookie()).status(), 405);
  auto page = Serve("GET", "/admin/site-embed", AdminCookie());
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("vk-site-embed-form"), std::string::npos);
}

}  // namespace
}  // namespace vorkel::web::admin

/*
 * Tests the public-page helpers: the HTML sanitiser on fixed input/output pairs, stem checks and
 * path building, and how a locale's shipped page, an overlay saved under cache/public_pages and
 * the fallback locale's page merge into the effective content. Most tests use the SiteContentTest
 * fixture, so every relative path lands in a fresh temporary directory, and the content tests call
 * LoadLocales first so that en is loaded as the fallback locale. The last test instead switches to
 * the source tree to read the pages shipped for both locales, and restores the working directory
 * at the end.
 */
#include "site/public_page.h"

#include <gtest/gtest.h>

#include <string>

#include "site/custom_page.h"
#include "site/site_content_fixture.h"

namespace vorkel::site {
namespace {

// Active elements lose their tags but keep their text, quoted javascript: URLs become "#" in
// double quotes, and event attributes go along with the white space or slash before them. A tag
// name must match exactly, so scriptx survives, and white space around the whole result is
// trimmed.
TEST(PublicPageSanitize, RemovesActiveMarkup) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"<p>a</p><script type=\"x\">alert(1)</script>", "<p>a</p>alert(1)"},
      {"< SCRIPT\n>x</script >", "x"},
      {"<iframe src=\"/x\"></iframe><object></object><embed src=x><form action=/>f</form>", "f"},
      {"<link rel=a><meta charset=utf-8><base href=/>t", "t"},
      {"<a href=\"javascript:go()\">x</a>", "<a href=\"#\">x</a>"},
      {"<img SRC='x javascript:y'>", "<img SRC=\"#\">"},
      {"<a href=javascript:go()>x</a>", "<a href=javascript:go()>x</a>"},  // unquoted stays
      {"<b onclick=\"go()\">x</b>", "<b>x</b>"},
      {"<b ONMOUSEOVER='a' class=c onfocus=go>x</b>", "<b class=c>x</b>"},
      {"<b\tonload = \"x\" >y</b>", "<b >y</b>"},
      {"<img/onerror=alert(1) src=x>", "<img src=x>"},
      {"<svg/ / onload=go()>", "<svg>"},
      {"<img src=\"x\"onerror=\"go()\">", "<img src=\"x\">"},
      {"<img src='x'ONERROR=go()>", "<img src='x'>"},
      {"<b\f\r\nonclick=go>x</b>", "<b>x</b>"},
      {"  <p>keep &amp; trim</p>\n", "<p>keep &amp; trim</p>"},
      {"<scriptx>keep</scriptx>", "<scriptx>keep</scriptx>"},
      // Invalid bytes inside a tag must not shield it.
      {"<script \xff>x</script>", "x"},
  };
  // SCOPED_TRACE adds the input to any failure message, so a failing case can be told apart from
  // the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SanitizePublicPageHTML(c.input), c.want);
  }
}

using PublicPage = testing::SiteContentTest;

// The built-in stems help, privacy and about match exactly after trimming, so "Help" is not a
// page. The custom page faq also accepts " FAQ " and keeps the caller's case in its path. Any stem
// that is not a page maps to "/".
TEST_F(PublicPage, StemsAndPaths) {
  ASSERT_TRUE(CreateCustomPublicPage("faq", "FAQ", "en").ok());
  struct Case {
    std::string stem;
    bool page;
    std::string path;
  } cases[] = {
      {"help", true, "/help"},   {" privacy ", true, "/privacy"},
      {"about", true, "/about"}, {"Help", false, "/"},
      {"faq", true, "/faq"},     {" FAQ ", true, "/FAQ"},
      {"missing", false, "/"},   {"", false, "/"},
      {"../etc", false, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(IsPublicPageOverlayStem(c.stem), c.page);
    EXPECT_EQ(PublicPagePathForStem(c.stem), c.path);
  }
  // The locale "EN-US" ends up in the folder "en", and the stem is trimmed before it becomes a
  // file name.
  EXPECT_EQ(PublicPageOverlayPath("EN-US", " help "), "cache/public_pages/en/help.json");
  // "Help" is not a page stem, so no content is read for it at all.
  EXPECT_TRUE(EffectivePublicPageContent("en", "Help").empty());
}

TEST_F(PublicPage, OverlayWinsKeyByKey) {
  LoadLocales();
  WriteFile("language/en/public/terms.json",
            R"({"page.title": "Terms", "page.body": "<p>Shipped</p>", "page.extra": "x"})");
  EXPECT_FALSE(PublicPageOverlayConfigured("en", "terms"));
  ASSERT_TRUE(SavePublicPageOverlay("en", "terms", {{"page.body", " <p>Mine</p> "}}).ok());
  EXPECT_TRUE(PublicPageOverlayConfigured("en", "terms"));
  // Written body first, both keys, no line feed at the end.
  EXPECT_EQ(ReadFile("cache/public_pages/en/terms.json"),
            "{\n  \"page.body\": \"\\u003cp\\u003eMine\\u003c/p\\u003e\",\n"
            "  \"page.title\": \"\"\n}");

  // page.body comes from the overlay and page.extra from the shipped file, because the overlay has
  // no such key.
  PublicPageContent got = EffectivePublicPageContent("en", "terms");
  EXPECT_EQ(got["page.title"], "");  // the overlay's empty title overrides the shipped one
  EXPECT_EQ(got["page.body"], "<p>Mine</p>");
  EXPECT_EQ(got["page.extra"], "x");

  // Deleting a missing overlay still succeeds, so a second delete is not an error.
  ASSERT_TRUE(DeletePublicPageOverlay("en", "terms").ok());
  ASSERT_TRUE(DeletePublicPageOverlay("en", "terms").ok());  // gone already
  EXPECT_EQ(EffectivePublicPageContent("en", "terms")["page.title"], "Terms");
}

// A blank or missing key in zh-cn is filled from en: the title " " counts as blank, the body is
// missing, and the zh-only key "other" is kept.
TEST_F(PublicPage, BlankPageFallsBackToTheFallbackLocale) {
  LoadLocales();
  WriteFile("language/en/public/about.json",
            R"({"page.title": "About", "page.body": "<p>EN</p>"})");
  WriteFile("language/zh-cn/public/about.json", R"({"page.title": " ", "other": "zh"})");
  PublicPageContent zh = EffectivePublicPageContent("zh-cn", "about");
  EXPECT_EQ(zh["page.title"], "About");
  EXPECT_EQ(zh["page.body"], "<p>EN</p>");
  EXPECT_EQ(zh["other"], "zh");

  // In the fallback locale itself the empty content comes back with both keys.
  WriteFile("language/en/public/contact.json", "{}");
  // en is itself the fallback locale, so there is nothing further to fall back to, and both keys
  // come back present but empty.
  PublicPageContent en = EffectivePublicPageContent("en", "contact");
  EXPECT_EQ(en, (PublicPageContent{{"page.body", ""}, {"page.title", ""}}));

  // A locale that is a path never reaches the files: fallback content, save refused.
  EXPECT_EQ(EffectivePublicPageContent("../en", "about")["page.title"], "About");
  // The save is refused before anything is written, so no cache directory is created either.
  auto refused = SavePublicPageOverlay("../x", "about", {{"page.title", "t"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid language folder");
  EXPECT_FALSE(std::filesystem::exists("cache"));
}

// A shipped file that starts with the byte order mark contributes nothing, while an overlay with
// the same prefix is still read.
TEST_F(PublicPage, ByteOrderMarkOnlyInOverlays) {
  LoadLocales();
  WriteFile("language/en/public/help.json", "\xEF\xBB\xBF{\"page.title\": \"Shipped\"}");
  EXPECT_EQ(EffectivePublicPageContent("en", "help")["page.title"], "");
  WriteFile("cache/public_pages/en/help.json", "\xEF\xBB\xBF{\"page.title\": \"Overlay\"}");
  EXPECT_EQ(EffectivePublicPageContent("en", "help")["page.title"], "Overlay");

  // Files that are not objects of texts contribute nothing.
  for (std::string bad : {"null", "[1]", R"({"page.title": 5})", "{bad"}) {
    SCOPED_TRACE(bad);
    WriteFile("cache/public_pages/en/help.json", bad);
    EXPECT_EQ(EffectivePublicPageContent("en", "help")["page.title"], "");
  }
}

// The title is limited to 120 characters, not bytes: 120 copies of a three-byte character pass and
// 121 ASCII letters fail. The body is limited to 32000 after trimming and after sanitising, so the
// surrounding spaces and the script tags do not count.
TEST_F(PublicPage, SaveLimits) {
  struct Case {
    std::string title, body, error;
  } cases[] = {
      {std::string(120, 'a'), "", ""},
      {[] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "页";
         return s;
       }(),
       "", ""},
      {std::string(121, 'a'), "", "title too long"},
      {"", " " + std::string(32000, 'b') + " ", ""},
      {"", std::string(32001, 'b'), "body too long"},
      // Counted after sanitising: the script tags go.
      {"", "<script>" + std::string(32000, 'b') + "</script>", ""},
  };
  for (const auto& c : cases) {
    // The trace shows the expected error and the combined byte size of title and body.
    SCOPED_TRACE(c.error + " " + std::to_string(c.title.size() + c.body.size()));
    auto r = SavePublicPageOverlay("en", "help", {{"page.title", c.title}, {"page.body", c.body}});
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error);
  }
  // An unknown stem is refused with the same message by save and by delete, even with an empty set
  // of values.
  auto bad_stem = SavePublicPageOverlay("en", "nope", {});
  ASSERT_FALSE(bad_stem.ok());
  EXPECT_EQ(bad_stem.error().message(), "invalid public page stem");
  auto bad_delete = DeletePublicPageOverlay("en", "nope");
  ASSERT_FALSE(bad_delete.ok());
  EXPECT_EQ(bad_delete.error().message(), "invalid public page stem");
}

// The shipped pages of both locales load and survive the sanitiser unchanged.
TEST(ShippedPublicPages, EveryBuiltinPageHasText) {
  // The working directory is moved to the source tree so that the relative "language" base finds
  // the shipped files.
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(VORKEL_SOURCE_DIR);
  i18n::SetLanguageBaseDir("language");
  // For each locale and built-in stem the file must exist, title and body must be non-empty, and
  // sanitising the body must leave it unchanged.
  for (const std::string locale : {"en", "zh-cn"}) {
    for (const std::string& stem : BuiltinPublicPageStems()) {
      SCOPED_TRACE(locale + "/" + stem);
      std::string path = "language/" + locale + "/public/" + stem + ".json";
      ASSERT_TRUE(std::filesystem::exists(path));
      PublicPageContent page = EffectivePublicPageContent(locale, stem);
      EXPECT_FALSE(page["page.title"].empty());
      EXPECT_FALSE(page["page.body"].empty());
      EXPECT_EQ(SanitizePublicPageHTML(page["page.body"]), page["page.body"]);
    }
  }
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace vorkel::site

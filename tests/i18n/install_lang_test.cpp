/*
 * Tests the installer's language packs and the product agreement. Each
 * language/<folder>/install.json is a flat string map. InstallLangFolder normalises folder codes.
 * ResolveInstallLang picks a language from the lang query, then the vk_install_lang cookie, then
 * the default locale, then the first listed pack, then zh-cn. InstallAgreementPath finds the
 * agreement markdown for the current product variant, and FormatProductAgreementHTML turns it into
 * HTML. WriteFile and UseVariant come from SiteContentTest. Packs stay cached once loaded, so
 * ResetInstallBundlesForTest must run before a test expects a removed pack to miss.
 */
#include "i18n/install_lang.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "site/site_content_fixture.h"

namespace vorkel::i18n {
namespace {

using InstallLang = testing::SiteContentTest;

platform::http::Request MakeRequest(const std::string& target, const std::string& cookie = "") {
  auto r = platform::http::NewRequest("GET", target);
  EXPECT_TRUE(r.ok());
  // The Cookie header is set only when a cookie is given.
  if (!cookie.empty()) r->header.Set("Cookie", cookie);
  return std::move(*r);
}

TEST(InstallLangFolderNames, Normalise) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {" ZH ", "zh-cn"}, {"zh_CN", "zh-cn"}, {"zh-Hans", "zh-cn"}, {"zh-cn", "zh-cn"},
      {"EN-US", "en"},   {"en-gb", "en"},    {"en_us", "en"},      {"en_gb", "en_gb"},
      {"Fr", "fr"},      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(InstallLangFolder(c.code), c.want);
  }
}

TEST_F(InstallLang, ListsFoldersWithPacks) {
  WriteFile("language/zh-cn/install.json", R"({"lang.label": "简体中文"})");
  WriteFile("language/en/install.json", R"({"lang.label": "English"})");
  WriteFile("language/de/install.json", R"({"lang.label": "Deutsch"})");
  WriteFile("language/fr/common.json", "{}");   // no pack
  WriteFile("language/zh/install.json", "{}");  // counts through zh-cn
  WriteFile("language/install.json", "{}");     // not a folder
  // Listed codes are sorted and deduplicated after normalising, so zh and zh-cn appear once. A
  // folder without install.json and a file at the top level are skipped.
  EXPECT_EQ(ListInstallLanguages(), (std::vector<std::string>{"de", "en", "zh-cn"}));
  EXPECT_FALSE(installLangPackExists("fr"));
  // Path-like codes are rejected, while " EN-US " normalises to en and finds its pack.
  EXPECT_FALSE(installLangPackExists("../language/en"));
  EXPECT_TRUE(installLangPackExists(" EN-US "));
}

TEST_F(InstallLang, ResolvesQueryCookieDefaultThenFirst) {
  UseVariant("vorkel");
  WriteFile("language/en/install.json", "{}");
  WriteFile("language/zh-cn/install.json", "{}");
  WriteFile("language/de/install.json", "{}");
  struct Case {
    std::string target, cookie, want;
  } cases[] = {
      {"/install?lang=EN-US", "vk_install_lang=de", "en"},
      {"/install?lang=../../etc/x", "vk_install_lang=de", "de"},
      {"/install?lang=fr", "vk_install_lang=gone", "en"},  // default locale
      {"/install", "vk_install_lang=zh", "zh-cn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.cookie);
    platform::http::Request r = MakeRequest(c.target, c.cookie);
    EXPECT_EQ(ResolveInstallLang(&r), c.want);
  }
  EXPECT_EQ(ResolveInstallLang(nullptr), "en");

  // Without the default locale's pack the first listed language is taken, then "zh-cn".
  std::filesystem::remove("language/en/install.json");
  // Without the default pack the first sorted language, de, is taken; with no packs at all, zh-cn.
  EXPECT_EQ(ResolveInstallLang(nullptr), "de");
  std::filesystem::remove_all("language");
  EXPECT_EQ(ResolveInstallLang(nullptr), "zh-cn");
}

TEST_F(InstallLang, CookieOnlyForExistingPacks) {
  WriteFile("language/en/install.json", "{}");
  platform::http::Recorder w;
  SetInstallLangCookie(&w, "xx");
  // No cookie is written for a code without a pack, and a null writer is ignored.
  EXPECT_TRUE(w.header().Values("Set-Cookie").empty());
  SetInstallLangCookie(nullptr, "en");
  SetInstallLangCookie(&w, "EN-US");
  ASSERT_EQ(w.header().Values("Set-Cookie").size(), 1u);
  EXPECT_EQ(w.header().Get("Set-Cookie"),
            "vk_install_lang=en; Path=/; Max-Age=31536000; SameSite=Lax");
}

TEST_F(InstallLang, BundlesAndTexts) {
  WriteFile("language/en/install.json", R"({"a": " Hello ", "blank": " "})");
  WriteFile("language/zh-cn/install.json", "null");
  WriteFile("language/bad/install.json", R"({"a": 1})");

  auto en = LoadInstallBundle("EN");
  ASSERT_TRUE(en.ok());
  // The bundle keeps the raw text; InstallTr trims it and returns the given default for blank or
  // missing keys.
  EXPECT_EQ(en->at("a"), " Hello ");
  EXPECT_EQ(InstallTr("en", "a", "d"), "Hello");
  EXPECT_EQ(InstallTr("en", "blank", "d"), "d");
  EXPECT_EQ(InstallTr("en", "missing", "d"), "d");
  // A pack holding JSON null loads with no keys, so every lookup gives the default.
  EXPECT_EQ(InstallTr("zh-cn", "a", "d"), "d");  // a null pack
  // A code without a pack gets the first listed language ("bad" sorts first here).
  auto fallback = LoadInstallBundle("fr");
  ASSERT_FALSE(fallback.ok());
  EXPECT_EQ(fallback.error().message().rfind("i18n: json ./language/bad/install.json: ", 0), 0u)
      << fallback.error().message();
  EXPECT_EQ(InstallTr("bad", "a", "d"), "d");

  // Packs are cached: an edit on disk is not seen.
  WriteFile("language/en/install.json", R"({"a": "Changed"})");
  EXPECT_EQ(InstallTr("en", "a", "d"), "Hello");

  std::filesystem::remove_all("language");
  ResetInstallBundlesForTest();
  auto none = LoadInstallBundle("en");
  ASSERT_FALSE(none.ok());
  // After the reset, with no language folder left, the load reports the pack-missing error.
  EXPECT_TRUE(none.error().Is(ErrInstallPackNotExist()));
  EXPECT_EQ(InstallTr("en", "a", "d"), "d");

  auto unreadable = loadJSONMap("./language/en/install.json");
  ASSERT_FALSE(unreadable.ok());
  // A read failure wraps the open error with the path.
  EXPECT_EQ(unreadable.error().message(),
            "i18n: read ./language/en/install.json: open ./language/en/install.json: no such "
            "file or directory");
}

TEST_F(InstallLang, AgreementPathByVariant) {
  struct Case {
    std::string variant;
    std::vector<std::string> files;
    std::string code, want;
  } cases[] = {
      {"vorkel",
       {"product_agreement.md", "product_agreement_en.md"},
       "en-us",
       "./install/product_agreement_en.md"},
      {"vorkel",
       {"product_agreement.md", "product_agreement_en.md"},
       "zh-cn",
       "./install/product_agreement.md"},
      {"vorkel", {}, "en", "./install/product_agreement.md"},
      {"zuvorkel",
       {"product_agreement_zuvorkel.md", "product_agreement_zuvorkel_en.md"},
       "en",
       "./install/product_agreement_zuvorkel_en.md"},
      {"zuvorkel",
       {"product_agreement_zuvorkel.md", "product_agreement_en.md"},
       "en",
       "./install/product_agreement_zuvorkel.md"},
      {"zuvorkel", {"product_agreement_en.md"}, "en", "./install/product_agreement_en.md"},
      {"vorkel", {"product_agreement_zuvorkel.md"}, "zh-cn", "./install/product_agreement.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant + " " + c.code + " " + c.want);
    // Clears files from the previous case so each case sees only its own.
    std::filesystem::remove_all("install");
    for (const std::string& f : c.files) WriteFile("install/" + f, "# x");
    UseVariant(c.variant);
    EXPECT_EQ(InstallAgreementPath(c.code), c.want);
  }
}

TEST(ProductAgreementFormat, HeadingsAndPlainText) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"# Title\r\n\r\nText & more\n  ## Part <1>\n#### deep\n#nope",
       "<h1>Title</h1>\n\nText & more\n<h2>Part &lt;1&gt;</h2>\n#### deep\n#nope"},
      {"### Small\n  indented line  ", "<h3>Small</h3>\n  indented line"},
      {"Plain <b> & 'text'\n#\n",
       "<pre class=\"product-agreement-pre\">Plain &lt;b&gt; &amp; "
       "&#39;text&#39;\n#</pre>"},
      {"<P>Already HTML</P>\n- item", "<P>Already HTML</P>\n- item"},
      {" \r\n\t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(FormatProductAgreementHTML(c.input), c.want);
  }
}

TEST_F(InstallLang, LoadAgreementReportsThePath) {
  UseVariant("vorkel");
  ProductAgreement missing = LoadProductAgreementHTML("en");
  // A missing agreement still reports the path it tried, together with an error and empty HTML.
  EXPECT_EQ(missing.path, "./install/product_agreement.md");
  EXPECT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.html, "");

  WriteFile("install/product_agreement_en.md", "  \n ");
  ProductAgreement blank = LoadProductAgreementHTML("en");
  EXPECT_EQ(blank.path, "./install/product_agreement_en.md");
  EXPECT_FALSE(blank.error.has_value());
  // A found file that holds only whitespace is no error; it just gives empty HTML.
  EXPECT_EQ(blank.html, "");
}

// The shipped packs and agreements: both locales carry the same keys, every agreement has
// headings.
TEST(ShippedInstallFiles, PacksAndAgreements) {
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(VORKEL_SOURCE_DIR);
  auto en = loadJSONMap("./language/en/install.json");
  auto zh = loadJSONMap("./language/zh-cn/install.json");
  ASSERT_TRUE(en.ok() && zh.ok());
  EXPECT_EQ(en->at("lang.label"), "English");
  EXPECT_EQ(zh->at("lang.label"), "简体中文");
  // Every English key needs a non-empty Chinese text, and equal sizes rule out extra Chinese keys.
  for (const auto& [key, text] : *en) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(zh->count(key));
    EXPECT_FALSE(zh->at(key).empty());
  }
  EXPECT_EQ(en->size(), zh->size());
  for (std::string name : {"product_agreement.md", "product_agreement_en.md",
                           "product_agreement_zuvorkel.md", "product_agreement_zuvorkel_en.md"}) {
    SCOPED_TRACE(name);
    std::ifstream in("install/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each shipped agreement must start with a level-one heading, so none falls into the pre-block
    // form.
    EXPECT_EQ(FormatProductAgreementHTML(text).rfind("<h1>", 0), 0u);
  }
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace vorkel::i18n

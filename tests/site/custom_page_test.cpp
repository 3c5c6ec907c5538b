#include "site/custom_page.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "site/public_page.h"
#include "site/site_content_fixture.h"

namespace vorkel::site {
namespace {

std::string ErrorText(const platform::Result<void>& r) { return r.ok() ? "" : r.error().message(); }

TEST(CustomPageStem, Rules) {
  struct Case {
    std::string stem, error;
  } cases[] = {
      {" About-Us ", ""},
      {"a1-b", ""},
      {std::string(32, 'a'), ""},
      {"  ", "page stem is required"},
      {std::string(33, 'a'), "page stem too long"},
      {"a", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"1abc", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"a_b", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"über", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"admin", "page stem is reserved"},
      {"HELP", "page stem is reserved"},
      {"sitemap.xml", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(ErrorText(ValidateCustomPublicPageStem(c.stem)), c.error);
  }
}

using CustomPages = testing::SiteContentTest;

TEST_F(CustomPages, CreateStoresPageEntryAndOverlay) {
  LoadLocales();
  ASSERT_TRUE(CreateCustomPublicPage(" About-Us ", "  ", "zh").ok());
  std::vector<SitePageCustomItem> pages = LoadSitePagesCustom();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Stem, "about-us");
  EXPECT_EQ(pages[0].Label, "about-us");  // a blank label becomes the stem
  EXPECT_EQ(pages[0].Sort, 60);
  EXPECT_EQ(ReadFile("cache/site_pages_custom.json"),
            "{\n  \"items\": [\n    {\n      \"stem\": \"about-us\",\n      \"label\": "
            "\"about-us\",\n      \"sort\": 60\n    }\n  ]\n}");

  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  ASSERT_EQ(nav.size(), 6u);
  EXPECT_EQ(nav.back().Stem, "about-us");
  EXPECT_EQ(nav.back().URL, "/about-us");
  EXPECT_TRUE(nav.back().Enabled);

  PublicPageContent page = EffectivePublicPageContent("zh-cn", "about-us");
  EXPECT_EQ(page["page.title"], "about-us");
  EXPECT_EQ(page["page.body"], "<p></p>");
  EXPECT_EQ(AllEditablePublicPageStems(),
            (std::vector<std::string>{"help", "terms", "privacy", "contact", "about", "about-us"}));

  // A fresh process reads the same lists back from the files.
  ResetSitePagesForTest();
  EXPECT_TRUE(IsCustomPublicPageStem("ABOUT-US"));
  EXPECT_EQ(LoadSitePagesNav().back().Stem, "about-us");
}

TEST_F(CustomPages, SortsLimitsAndDuplicates) {
  WriteFile("cache/site_pages_custom.json",
            R"({"items": [{"stem": "big", "label": "Big", "sort": 200},
                          {"stem": "small", "label": "Small", "sort": 60}]})");
  ASSERT_TRUE(CreateCustomPublicPage("next", "Next", "en").ok());
  EXPECT_EQ(LoadSitePagesCustom().back().Sort, 210);
  EXPECT_EQ(ErrorText(CreateCustomPublicPage("next", "", "en")), "page stem already exists");
  EXPECT_EQ(ErrorText(CreateCustomPublicPage("long", std::string(65, 'x'), "en")),
            "label too long");
  for (int i = 3; i < 20; ++i) {
    ASSERT_TRUE(CreateCustomPublicPage("page" + std::to_string(i), "", "en").ok()) << i;
  }
  // The limit is checked before the duplicate.
  EXPECT_EQ(ErrorText(CreateCustomPublicPage("next", "", "en")), "custom page limit reached");
  EXPECT_EQ(LoadSitePagesCustom().size(), 20u);
}

TEST_F(CustomPages, LoadCleansTheFile) {
  WriteFile("cache/site_pages_custom.json",
            "\xEF\xBB\xBF"
            R"({"items": [
               {"stem": " Dup ", "label": "first", "sort": 30},
               {"stem": "dup", "label": "second", "sort": 10},
               {"stem": "admin", "label": "reserved", "sort": 10},
               {"stem": "bb", "label": ")" +
                std::string(70, 'L') + R"(", "sort": 20},
               {"stem": "aa", "label": "", "sort": 20}]})");
  std::vector<SitePageCustomItem> pages = LoadSitePagesCustom();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].Stem, "aa");
  EXPECT_EQ(pages[1].Stem, "bb");
  EXPECT_EQ(pages[1].Label, std::string(64, 'L'));
  EXPECT_EQ(pages[2].Stem, "dup");
  EXPECT_EQ(pages[2].Label, "first");
  EXPECT_EQ(CustomPublicPageLabel(" AA "), "aa");
  EXPECT_EQ(CustomPublicPageLabel("help"), "");
}

TEST_F(CustomPages, DeleteRemovesEveryTrace) {
  LoadLocales();
  ASSERT_TRUE(CreateCustomPublicPage("faq", "FAQ", "en").ok());
  ASSERT_TRUE(SavePublicPageOverlay("zh-cn", "faq", {{"page.title", "问答"}}).ok());
  WriteFile("cache/public_pages/en/keep.json", "{}");

  ASSERT_TRUE(DeleteCustomPublicPage(" FAQ ").ok());
  EXPECT_TRUE(LoadSitePagesCustom().empty());
  EXPECT_EQ(LoadSitePagesNav().size(), 5u);
  EXPECT_FALSE(std::filesystem::exists("cache/public_pages/en/faq.json"));
  EXPECT_FALSE(std::filesystem::exists("cache/public_pages/zh-cn/faq.json"));
  EXPECT_TRUE(std::filesystem::exists("cache/public_pages/en/keep.json"));
  EXPECT_EQ(ErrorText(DeleteCustomPublicPage("faq")), "not a custom page");
  EXPECT_EQ(ErrorText(DeleteCustomPublicPage("help")), "not a custom page");
}

TEST_F(CustomPages, NavigationURLRules) {
  struct Case {
    std::string url, want, error;
  } cases[] = {
      {"", "/help", ""},
      {"  /docs/a?b=1#c ", "/docs/a?b=1#c", ""},
      {"https://example.com/x", "https://example.com/x", ""},
      {"HTTP://Example.com", "HTTP://Example.com", ""},
      {"//cdn.example/x", "//cdn.example/x", ""},
      {"JavaScript:alert(1)", "", "unsafe url scheme"},
      {" data:text/html,x", "", "unsafe url scheme"},
      {"vbscript:x", "", "unsafe url scheme"},
      {"https://", "", "invalid external url"},
      {"http://[::1", "", "invalid external url"},
      {"/a/../b", "", "url path traversal denied"},
      {"/a b", "", "invalid url characters"},
      {"/a\"b", "", "invalid url characters"},
      {"/a<b", "", "invalid url characters"},
      {"mailto:a@example.com", "", "url must start with / or http(s)://"},
      {"help", "", "url must start with / or http(s)://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = SaveSitePagesNav({{"help", true, "", c.url, 10}});
    ASSERT_EQ(ErrorText(r), c.error);
    if (r.ok()) {
      EXPECT_EQ(LoadSitePagesNav().front().URL, c.want);
    }
  }
}

TEST_F(CustomPages, NavigationSaveFillsAndOrders) {
  ASSERT_TRUE(CreateCustomPublicPage("faq", "FAQ", "en").ok());
  ASSERT_TRUE(SaveSitePagesNav({
                                   {" about ", false, " Who ", "", 5},
                                   {"privacy", true, "", "", 0},
                                   {"nope", true, "", "javascript:x", 1},  // no page: dropped
                                   {"terms", true, "First", "", 100},
                                   {"terms", true, "Second", "", 25},  // the later one wins
                               })
                  .ok());
  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  std::vector<std::string> order;
  for (const auto& item : nav) order.push_back(item.Stem + ":" + std::to_string(item.Sort));
  EXPECT_EQ(order, (std::vector<std::string>{"about:5", "help:10", "terms:25", "privacy:30",
                                             "contact:40", "faq:60"}));
  EXPECT_FALSE(nav[0].Enabled);
  EXPECT_EQ(nav[0].Label, "Who");
  EXPECT_EQ(nav[0].URL, "/about");
  EXPECT_EQ(nav[5].Label, "FAQ");  // a default entry of a custom page takes its label

  EXPECT_EQ(ErrorText(SaveSitePagesNav({{"help", true, std::string(65, 'x'), "", 0}})),
            "label too long");
  EXPECT_EQ(LoadSitePagesNav().front().Stem, "about");  // unchanged after the failure
}

TEST_F(CustomPages, NavigationFileIsNormalisedOnLoad) {
  WriteFile("cache/site_pages_custom.json",
            R"({"items": [{"stem": "about-us", "label": "Us", "sort": 60}]})");
  WriteFile("cache/site_pages_nav.json",
            "\xEF\xBB\xBF"
            R"({"items": [{"stem": "About-Us", "enabled": false, "label": "X",
                                         "url": "/x", "sort": 1},
                                        {"stem": "help", "enabled": false}]})");
  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  ASSERT_EQ(nav.size(), 6u);
  EXPECT_EQ(nav[0].Stem, "help");
  EXPECT_FALSE(nav[0].Enabled);
  // A stem in another case does not match its page, which gets the default entry.
  EXPECT_EQ(nav[5].Stem, "about-us");
  EXPECT_TRUE(nav[5].Enabled);
  EXPECT_EQ(nav[5].Label, "Us");

  ResetSitePagesForTest();
  WriteFile("cache/site_pages_nav.json", R"({"items": [{"stem": "help", "url": "javascript:x"}]})");
  nav = LoadSitePagesNav();
  ASSERT_EQ(nav.size(), 6u);
  EXPECT_TRUE(nav[0].Enabled);  // a file that fails normalisation gives the defaults
}

TEST_F(CustomPages, FooterLinks) {
  LoadLocales(R"({"footer.link_help": " Help center ", "footer.link_terms": ""})");
  ASSERT_TRUE(CreateCustomPublicPage("faq", "FAQ", "en").ok());
  ASSERT_TRUE(SaveSitePagesNav({
                                   {"help", true, "", "", 0},
                                   {"terms", true, "", "https://example.com/t", 0},
                                   {"privacy", true, " Data ", "//cdn.example/p", 0},
                                   {"contact", false, "", "", 0},
                                   {"about", true, "", "HTTP://EXAMPLE.COM", 0},
                               })
                  .ok());
  struct Want {
    std::string stem, label, url;
    bool external;
  } want[] = {
      {"help", "Help center", "/help", false},
      {"terms", "terms", "https://example.com/t", true},
      {"privacy", "Data", "//cdn.example/p", true},
      {"about", "about", "HTTP://EXAMPLE.COM", true},
      {"faq", "FAQ", "/faq", false},
  };
  std::vector<FooterNavLink> links = ResolveFooterNavLinks();
  ASSERT_EQ(links.size(), std::size(want));
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(want[i].stem);
    EXPECT_EQ(links[i].Stem, want[i].stem);
    EXPECT_EQ(links[i].Label, want[i].label);
    EXPECT_EQ(links[i].URL, want[i].url);
    EXPECT_EQ(links[i].External, want[i].external);
  }
}

// The custom list and the navigation call into each other; concurrent changes and reads
// must neither deadlock nor lose pages.
TEST_F(CustomPages, ConcurrentChangesKeepEveryPage) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 4; ++i) {
        std::string stem = "p" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(CreateCustomPublicPage(stem, "", "en").ok());
        (void)ResolveFooterNavLinks();
        EXPECT_TRUE(IsPublicPageOverlayStem(stem));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(LoadSitePagesCustom().size(), 16u);
  EXPECT_EQ(LoadSitePagesNav().size(), 21u);
}

}  // namespace
}  // namespace vorkel::site

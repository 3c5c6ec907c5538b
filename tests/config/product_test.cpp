/*
 * Tests the product getters, which read whatever build settings SetBuildSettingsForTest last
 * installed. The tests cover which variant a product code selects, the names, brand, locale and
 * links each variant reports, and how the IsZuVorkel variant overrides the supplied texts. They
 * also cover how the brand URL and host are cleaned up and how AppendUTMSource rewrites addresses.
 * Each case installs its own settings, and TearDown puts the compiled settings back so later tests
 * see the build's own values.
 */
#include "config/product.h"

#include <gtest/gtest.h>

#include "config/config_test_util.h"

namespace vorkel::config {
namespace {

using config::testing::IntlSettings;
using config::testing::ZuVorkelSettings;

class ProductTest : public ::testing::Test {
 protected:
  void TearDown() override { SetBuildSettingsForTest(CompiledBuildSettings()); }
};

TEST_F(ProductTest, ProductCodeSelectsVariant) {
  // Only "zuvorkel", after trimming whitespace and lowercasing, selects the variant. A prefix, a
  // longer code, an empty code or another code gives "vorkel", and the release binary name always
  // equals the product code.
  struct Case {
    const char* code;
    bool zu;
    const char* product_code;
  } cases[] = {
      {"zuvorkel", true, "zuvorkel"},
      {"  ZUVORKEL \t", true, "zuvorkel"},
      {"zu", false, "vorkel"},
      {"zuvorkel2", false, "vorkel"},
      {"", false, "vorkel"},
      {"other", false, "vorkel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    BuildSettings s = IntlSettings();
    s.BuildProductCode = c.code;
    SetBuildSettingsForTest(s);
    EXPECT_EQ(IsZuVorkel(), c.zu);
    EXPECT_EQ(IsVorkelIntl(), !c.zu);
    EXPECT_EQ(GetProductCode(), c.product_code);
    EXPECT_EQ(GetReleaseBinaryName(), c.product_code);
  }
}

TEST_F(ProductTest, VariantDefaults) {
  // With every text blank, the international getters fall back to built-in texts and the maker
  // site. The links carry utm_source=vorkel, and the product detail link also carries id=vorkel.
  const BuildSettings intl = IntlSettings();
  SetBuildSettingsForTest(intl);
  EXPECT_EQ(GetProductName(), "Vorkel");
  EXPECT_EQ(GetProductDisplayName(), "Vorkel");
  EXPECT_EQ(GetBrandName(), "Velkaroon");
  EXPECT_EQ(GetBrandTeam(), "Velkaroon Team");
  EXPECT_EQ(GetBrandURL(), intl.MakerSiteURL);
  EXPECT_EQ(GetBrandHost(), intl.MakerSiteHost);
  EXPECT_EQ(GetDefaultLocale(), "en");
  EXPECT_EQ(GetGeneratorMeta(), "Vorkel (" + intl.MakerSiteHost + ")");
  EXPECT_EQ(IMConfigGuideURL(), intl.MakerForumURL);
  EXPECT_EQ(IMConfigGuideLabel(), "Setup guide");
  EXPECT_EQ(GetOfficialLinkURL(), intl.MakerSiteURL + "/?utm_source=vorkel");
  EXPECT_EQ(GetProductDetailURL(),
            intl.MakerSiteURL + "/product-detail?id=vorkel&utm_source=vorkel");

  // In the ZuVorkel variant the defaults switch to the publisher site and IM guide, and the
  // display name adds the code in parentheses.
  SetBuildSettingsForTest(ZuVorkelSettings());
  EXPECT_EQ(GetProductName(), "沃刻网站监控系统");
  EXPECT_EQ(GetProductDisplayName(), "沃刻网站监控系统(zuvorkel)");
  EXPECT_EQ(GetBrandName(), "Brisam");
  EXPECT_EQ(GetBrandTeam(), "Brisam");
  EXPECT_EQ(GetBrandURL(), intl.PublisherSiteURL);
  EXPECT_EQ(GetBrandHost(), intl.PublisherSiteHost);
  EXPECT_EQ(GetDefaultLocale(), "zh-cn");
  EXPECT_EQ(IMConfigGuideURL(), intl.PublisherIMGuideURL);
  EXPECT_EQ(IMConfigGuideLabel(), "配置教程");
}

// The ZuVorkel build replaces the international texts exactly, case-sensitive and
// untrimmed; the getters then trim.
TEST_F(ProductTest, ZuVorkelNormalisation) {
  // Per the table, a product name is replaced only on an exact match, so " Vorkel" survives and is
  // then trimmed. The padded team in row four is still replaced. Locale "en" and a blank locale
  // become zh-cn, while "EN" is kept and lowercased, and " ZH-CN " is trimmed and lowercased.
  const BuildSettings base = ZuVorkelSettings();
  struct Case {
    const char* name;
    const char* team;
    const char* locale;
    const char* want_name;
    const char* want_team;
    const char* want_locale;
  } cases[] = {
      {"Vorkel", "Velkaroon Team", "en", "沃刻网站监控系统", "Brisam", "zh-cn"},
      {"ZuVorkel", "Velkaroon", "EN", "沃刻网站监控系统", "Brisam", "en"},
      {"zuvorkel", "", "", "沃刻网站监控系统", "Brisam", "zh-cn"},
      {" Vorkel", " Velkaroon Team ", " ZH-CN ", "Vorkel", "Brisam", "zh-cn"},
      {"Mine", "Crew", "fr", "Mine", "Crew", "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSettings s = base;
    s.BuildProductName = c.name;
    s.BuildBrandTeam = c.team;
    s.BuildDefaultLocale = c.locale;
    SetBuildSettingsForTest(s);
    EXPECT_EQ(GetProductName(), c.want_name);
    EXPECT_EQ(GetBrandTeam(), c.want_team);
    EXPECT_EQ(GetDefaultLocale(), c.want_locale);
  }
  BuildSettings s = base;
  // A brand URL or host equal to the maker site is swapped for the publisher site in this variant.
  s.BuildBrandURL = s.MakerSiteURL;
  s.BuildBrandHost = s.MakerSiteHost;
  SetBuildSettingsForTest(s);
  EXPECT_EQ(GetBrandURL(), s.PublisherSiteURL);
  EXPECT_EQ(GetBrandHost(), s.PublisherSiteHost);

  // The international build keeps what it is given.
  s = IntlSettings();
  // In the international build, the bare brand name given as team is reported as the full team
  // text.
  s.BuildBrandTeam = "Velkaroon";
  SetBuildSettingsForTest(s);
  EXPECT_EQ(GetBrandTeam(), "Velkaroon Team");
  s.BuildBrandTeam = "Velkaroon Team";
  SetBuildSettingsForTest(s);
  EXPECT_EQ(GetBrandTeam(), "Velkaroon Team");
}

TEST_F(ProductTest, BrandURLAndHost) {
  struct Case {
    const char* url;
    const char* host;
    const char* want_url;
    const char* want_host;  // nullptr: the maker's host
  } cases[] = {
      {" https://brand.example/// ", "", "https://brand.example", "brand.example"},
      {"http://brand.example:8080/x", "", "http://brand.example:8080/x", "brand.example:8080"},
      {"HTTPS://brand.example", "", "HTTPS://brand.example", "HTTPS:"},
      {"https://a.example", " own.example ", "https://a.example", "own.example"},
      {"/", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    BuildSettings s = IntlSettings();
    s.BuildBrandURL = c.url;
    s.BuildBrandHost = c.host;
    SetBuildSettingsForTest(s);
    EXPECT_EQ(GetBrandURL(), c.want_url);
    EXPECT_EQ(GetBrandHost(), c.want_host ? c.want_host : s.MakerSiteHost);
  }
  // A brand website of "/" leaves no links.
  EXPECT_EQ(GetOfficialLinkURL(), "");
  EXPECT_EQ(GetProductDetailURL(), "");
}

TEST_F(ProductTest, AppendUTMSource) {
  // Per the table, utm_source replaces any earlier value and is lowercased, query keys come out
  // sorted, and the fragment is kept. A bare host gets a "/" path. Spaces are escaped as %20 in
  // the path and as + in the value. Scheme-less and relative addresses only get the query added. A
  // blank source returns the address without its trailing slash, and a blank address gives "".
  struct Case {
    const char* address;
    const char* source;
    const char* want;
  } cases[] = {
      {"https://x.example/p?utm_source=old&b=2&a=1#top", "NEW", "https://x.example/p?a=1&b=2&utm_source=new#top"},
      {"https://x.example", "vorkel", "https://x.example/?utm_source=vorkel"},
      {"https://x.example?z=1", "s", "https://x.example/?utm_source=s&z=1"},
      {" https://x.example/a b ", "s", "https://x.example/a%20b?utm_source=s"},
      {"x.example/path/", "s", "x.example/path/?utm_source=s"},
      {"/p?q=1", "a b", "/p?q=1&utm_source=a+b"},
      {"https://x.example/", "  ", "https://x.example"},
      {"  ", "s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AppendUTMSource(c.address, c.source), c.want);
  }
}

}  // namespace
}  // namespace vorkel::config

/*
 * Checks the normalisers that turn entered site-logo settings into stored values: type, icon
 * class, colours, shape, sizes, image URL and the default title text. Most tests are case tables
 * run under SCOPED_TRACE, so a failing row names its input. The fixture installs IntlSettings
 * before each test and restores CompiledBuildSettings afterwards. The default logo text depends on
 * the build settings, and the last test switches them mid-test, relying on TearDown to undo the
 * switch.
 */
#include "config/site_logo.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_test_util.h"

namespace vorkel::config {
namespace {

using testing::IntlSettings;
using testing::ZuVorkelSettings;

class SiteLogoTest : public ::testing::Test {
 protected:
  void SetUp() override { config::SetBuildSettingsForTest(config::testing::IntlSettings()); }
  void TearDown() override { config::SetBuildSettingsForTest(config::CompiledBuildSettings()); }
};

TEST_F(SiteLogoTest, TextRules) {
  using Fn = std::string (*)(std::string_view);
  // Each row pairs a normaliser with an input and its expected output. Type falls back to text and
  // is case-sensitive ("Image" becomes text), while shape is trimmed and lower-cased and falls
  // back to square. An icon must be a bx-, bxs- or bxl- class with a name, and full-width spaces
  // separate tokens. Icon colours fall back to #002fa7 but text colours fall back to empty.
  // Three-digit hex expands, so abc becomes #aabbcc.
  struct Case {
    Fn fn;
    const char* in;
    const char* want;
  } cases[] = {
      {NormalizeLogoType, " image ", "image"},
      {NormalizeLogoType, "Image", "text"},
      {NormalizeLogoType, "", "text"},
      {NormalizeLogoIcon, "bx bx-home", "bx-home"},
      {NormalizeLogoIcon, " BXS-Heart ", "bxs-heart"},
      {NormalizeLogoIcon, "bx\u3000bxl-github", "bxl-github"},
      {NormalizeLogoIcon, "bxx-home", ""},
      {NormalizeLogoIcon, "bx-", ""},
      {NormalizeLogoIcon, "fa fa-home", ""},
      {NormalizeLogoIconColor, "abc", "#aabbcc"},
      {NormalizeLogoIconColor, "#A0B1C2", "#a0b1c2"},
      {NormalizeLogoIconColor, "red", "#002fa7"},
      {NormalizeLogoIconColor, "", "#002fa7"},
      {NormalizeLogoIconColor, "#abcd", "#002fa7"},
      {NormalizeLogoTextColor, "ABC", "#aabbcc"},
      {NormalizeLogoTextColor, " Auto ", ""},
      {NormalizeLogoTextColor, "red", ""},
      {NormalizeLogoTextColor, "", ""},
      {NormalizeLogoIconShape, " CIRCLE ", "circle"},
      {NormalizeLogoIconShape, "round", "square"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.want);
  }
}

TEST_F(SiteLogoTest, Sizes) {
  // Rows are input, icon size, font size. Zero or negative gives the defaults 28 and 16. 10 is
  // raised to 16 and 12, 60 is lowered to 48 and 36, 40 gives 40 and 36, and 20 stays 20 for both.
  struct Case {
    int64_t in, icon, font;
  } cases[] = {{10, 16, 12}, {0, 28, 16}, {60, 48, 36}, {40, 40, 36}, {-3, 28, 16}, {20, 20, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeLogoIconSize(c.in), c.icon);
    EXPECT_EQ(NormalizeLogoFontSize(c.in), c.font);
  }
  // The input is trimmed and may carry one sign. A double sign, a fraction, empty text, letters or
  // a value beyond int64 return the fallback, 28 here. The int64 minimum still parses exactly.
  struct Parse {
    const char* in;
    int64_t want;
  } parses[] = {{" 32 ", 32}, {"+5", 5}, {"-7", -7}, {"+-5", 28}, {"1.5", 28}, {"", 28},
                {"abc", 28}, {"99999999999999999999", 28}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& p : parses) {
    SCOPED_TRACE(p.in);
    EXPECT_EQ(ParseLogoSizeInt(p.in, 28), p.want);
  }
}

TEST_F(SiteLogoTest, ImageURL) {
  // Local images are accepted only as /cache/logo/site_logo with a png or webp extension in any
  // case, with no subfolder and no svg. Remote URLs need http or https in any case. A
  // protocol-relative // URL is upgraded to https, and a URL with .. or a space is refused.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" /cache/logo/site_logo.PNG ", "/cache/logo/site_logo.PNG"},
      {"/cache/logo/site_logo.webp", "/cache/logo/site_logo.webp"},
      {"/cache/logo/other.png", ""},
      {"/cache/logo/site_logo.svg", ""},
      {"/cache/logo/x/site_logo.png", ""},
      {"/cache/logo/", ""},
      {"//cdn.example/l.png", "https://cdn.example/l.png"},
      {"HTTP://cdn.example/L.png", "HTTP://cdn.example/L.png"},
      {"https://cdn.example/../l.png", ""},
      {"https://cdn.example/a b.png", ""},
      {"ftp://cdn.example/l.png", ""},
      {"/static/l.png", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeLogoImageURL(c.in), c.want);
  }
  EXPECT_EQ(NormalizeLogoImageURL("https://x.example/" + std::string(495, 'a')), "");
  EXPECT_NE(NormalizeLogoImageURL("https://x.example/" + std::string(494, 'a')), "");
  // Any name under /cache/logo/ counts after leading blanks are trimmed; /cache/logos/ does not
  // match.
  EXPECT_TRUE(IsCachedLogoURL("  /cache/logo/anything"));
  EXPECT_FALSE(IsCachedLogoURL("/cache/logos/x"));
}

TEST_F(SiteLogoTest, StockTitles) {
  // Blank names and the listed built-in titles count as stock after trimming. Matching is not
  // case-folded: one lowercase variant is stock and another, like "vorkel", is not.
  for (const char* name : {"", "  ", " Vorkel ", "ZuVorkel", "zuvorkel", "沃刻网站监控",
                           "沃刻网站监控系统", "沃刻网站监控(ZuVorkel)",
                           "沃刻网站监控系统(ZuVorkel)", "沃刻网站监控系统(zuvorkel)"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsStockSiteLogoName(name));
  }
  for (const char* name : {"vorkel", "沃刻网站监控(zuvorkel)", "My site"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsStockSiteLogoName(name));
  }
}

TEST_F(SiteLogoTest, NormalizeAppLogoFields) {
  // An image type with a refused path falls back to text with an empty logo, and every other field
  // takes its default.
  AppConfig refused;
  refused.LogoType = "image";
  refused.Logo = "/cache/logo/evil.svg";
  NormalizeAppLogoFields(refused);
  EXPECT_EQ(refused.LogoType, "text");
  EXPECT_EQ(refused.Logo, "");
  EXPECT_EQ(refused.LogoIconColor, "#002fa7");
  EXPECT_EQ(refused.LogoIconShape, "square");
  EXPECT_EQ(refused.LogoIconSize, 28);
  EXPECT_EQ(refused.LogoFontSize, 16);

  AppConfig kept;
  // A custom title is kept byte for byte, surrounding blanks included.
  kept.Logo = "  My site ";
  NormalizeAppLogoFields(kept);
  EXPECT_EQ(kept.LogoType, "text");
  EXPECT_EQ(kept.Logo, "  My site ");

  AppConfig blank;
  // A blank title is replaced by the default text of the current build settings.
  blank.Logo = " ";
  NormalizeAppLogoFields(blank);
  EXPECT_EQ(blank.Logo, "Vorkel");

  // Switching build settings changes the default text; TearDown restores the compiled settings for
  // later tests.
  config::SetBuildSettingsForTest(config::testing::ZuVorkelSettings());
  AppConfig zu;
  NormalizeAppLogoFields(zu);
  EXPECT_EQ(zu.Logo, "沃刻网站监控(ZuVorkel)");
  EXPECT_EQ(DefaultSiteLogoText(), "沃刻网站监控(ZuVorkel)");
}

}  // namespace
}  // namespace vorkel::config

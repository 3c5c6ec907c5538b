/*
 * Tests how SetOfficialBrand picks the official product code and hub base URL, and how
 * OfficialHubPublicURL is formed from the build settings. The fixture installs the international
 * settings and clears the recorded brand before and after each test, so every case starts with no
 * brand recorded.
 */
#include "config/official_hub.h"

#include <gtest/gtest.h>

#include "config/config_test_util.h"

namespace vorkel::config {
namespace {

class OfficialHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetBuildSettingsForTest(testing::IntlSettings());
    ResetOfficialBrandForTest();
  }
  void TearDown() override {
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    ResetOfficialBrandForTest();
  }
};

TEST_F(OfficialHubTest, ChoosesHubByCodeAndWebsite) {
  const config::BuildSettings s = testing::IntlSettings();
  EXPECT_EQ(OfficialProductCode(), "vorkel");
  EXPECT_EQ(OfficialHubBaseURL(), s.MakerSiteURL);
  // The code is trimmed and lowercased. Any code other than "vorkel" selects the publisher site.
  // So does a website on the publisher's host, even with the "vorkel" code; otherwise the maker
  // site is used.
  struct Case {
    std::string code, site, want_code, want_hub;
  } cases[] = {
      {" ZuVorkel ", "", "zuvorkel", s.PublisherSiteURL},
      {"zu-other", s.MakerSiteURL, "zu-other", s.PublisherSiteURL},
      {"vorkel", "https://shop." + s.PublisherSiteHost + "/", "vorkel", s.PublisherSiteURL},
      {"vorkel", s.MakerSiteURL, "vorkel", s.MakerSiteURL},
      // An empty code keeps the recorded one.
      {"", "", "vorkel", s.MakerSiteURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.site);
    ResetOfficialBrandForTest();
    SetOfficialBrand(c.code, c.site);
    EXPECT_EQ(OfficialProductCode(), c.want_code);
    EXPECT_EQ(OfficialHubBaseURL(), c.want_hub);
  }
  // Without a reset in between, an empty code and site keep the previously recorded brand.
  SetOfficialBrand("zuvorkel", "");
  SetOfficialBrand("", "");
  EXPECT_EQ(OfficialProductCode(), "zuvorkel");
  EXPECT_EQ(OfficialHubBaseURL(), s.PublisherSiteURL);
}

TEST_F(OfficialHubTest, PublicURL) {
  config::BuildSettings s = testing::IntlSettings();
  // Trailing slashes are stripped from the maker site URL, but a set override is returned exactly
  // as given.
  s.MakerSiteURL = "https://maker.example//";
  config::SetBuildSettingsForTest(s);
  EXPECT_EQ(OfficialHubPublicURL(), "https://maker.example");
  s.OfficialHubURLOverride = "http://hub.test/";
  config::SetBuildSettingsForTest(s);
  EXPECT_EQ(OfficialHubPublicURL(), "http://hub.test/");
}

}  // namespace
}  // namespace vorkel::config

#include "hub/hub_api.h"

#include <gtest/gtest.h>

#include "hub/hub_test_util.h"

namespace vorkel::hub {
namespace {

using testing::HubTest;

class HubURLTest : public HubTest {};

TEST_F(HubURLTest, BuildsEndpointURLs) {
  struct Case {
    std::string path;
    std::map<std::string, std::string> params;
    std::string want;
  };
  const Case cases[] = {
      {"/api/v1/notices",
       {{"product", "vorkel"}, {"limit", "20"}},
       "http://hub.test/api/v1/notices?limit=20&product=vorkel"},
      {"  ///api/v1/ipgeo ", {{"kind", "v4"}}, "http://hub.test/api/v1/ipgeo?kind=v4"},
      {"api/v1/version", {}, "http://hub.test/api/v1/version"},
      // Blank keys and values are left out; kept values go out as given.
      {"/x", {{"product", ""}, {"b", "  "}, {" ", "v"}, {"a", " x "}}, "http://hub.test/x?a=+x+"},
      {"/x",
       {{"q", "a b&c/é~-_."}, {"k=y", "1"}},
       "http://hub.test/x?k%3Dy=1&q=a+b%26c%2F%C3%A9~-_."},
      {"/x", {{"B", "1"}, {"a", "2"}}, "http://hub.test/x?B=1&a=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(officialHubAPIURL(c.path, c.params), c.want) << c.path;
  EXPECT_EQ(hubVersionAPIURL(),
            "http://hub.test/api/v1/version?current=3.41.9&edition=free&product=vorkel"
            "&release=20261101");
}

TEST_F(HubURLTest, BaseAddressFallsBackToTheBrandSite) {
  SetHub("", "");
  EXPECT_EQ(officialHubAPIURL("/a", {}), "https://www.vorkel.example/a");
  config::BuildSettings s = config::GetBuildSettings();
  s.MakerSiteURL = "";
  s.BuildBrandURL = "https://brand.test/";
  config::SetBuildSettingsForTest(s);
  EXPECT_EQ(officialHubAPIURL("/a", {}), "https://brand.test/a");
  s.BuildBrandURL = "";
  config::SetBuildSettingsForTest(s);
  EXPECT_EQ(officialHubAPIURL("/a", {{"k", "v"}}), "");
}

}  // namespace
}  // namespace vorkel::hub

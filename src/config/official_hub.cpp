/*
 * Holds the process-wide product code and hub base address that SetOfficialBrand fills at
 * start-up, and answers the getters from them. Until a brand is set, the base address falls back
 * to the maker site from the build settings. SetOfficialBrand normalises the code and trims the
 * brand address. It then asks resolveOfficialHubByProduct to choose between the publisher and
 * maker sites. The brand address only affects that choice and is never stored.
 */
#include "config/official_hub.h"

#include <optional>

#include "config/product.h"
#include "platform/base/text.h"

namespace vorkel::config {
namespace {

// Written only during start-up (see the header), so plain values suffice.
std::string official_product_code = "vorkel";
std::optional<std::string> official_hub_base_url;  // none: the maker's website

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string resolveOfficialHubByProduct(std::string_view code, std::string_view brand_url) {
  const config::BuildSettings& settings = config::GetBuildSettings();
  std::string c = platform::ToLower(platform::TrimSpace(code));
  std::string site = platform::ToLower(platform::TrimSpace(brand_url));
  // An empty host setting would be "contained" in every address.
  const std::string& publisher_host = settings.PublisherSiteHost;
  bool on_publisher_host = !publisher_host.empty() && platform::Contains(site, publisher_host);
  // The exact "zuvorkel" test is already covered by the prefix test. A code such as "zufoo" also
  // picks the publisher site, as does any brand address that contains the publisher host as a
  // substring.
  if (c == "zuvorkel" || platform::HasPrefix(c, "zu") || on_publisher_host) {
    return settings.PublisherSiteURL;
  }
  return settings.MakerSiteURL;
}

}  // namespace

std::string OfficialProductCode() { return official_product_code; }

std::string OfficialHubBaseURL() {
  // Reads the build settings at call time, so a test that replaces them changes this fallback too.
  return official_hub_base_url.value_or(config::GetBuildSettings().MakerSiteURL);
}

void SetOfficialBrand(std::string_view product_code, std::string_view brand_url) {
  std::string code = platform::ToLower(platform::TrimSpace(product_code));
  if (!code.empty()) official_product_code = code;
  std::string site = TrimTrailingSlashes(std::string(platform::TrimSpace(brand_url)));
  // The code passed in is the one just stored, so an empty product_code chooses the hub from the
  // previous code rather than from an empty one.
  official_hub_base_url = resolveOfficialHubByProduct(official_product_code, site);
}

std::string OfficialHubPublicURL() {
  const std::string& override_url = config::GetBuildSettings().OfficialHubURLOverride;
  if (!override_url.empty()) return override_url;
  return TrimTrailingSlashes(OfficialHubBaseURL());
}

void ResetOfficialBrandForTest() {
  official_product_code = "vorkel";
  official_hub_base_url.reset();
}

}  // namespace vorkel::config

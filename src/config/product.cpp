/*
 * Turns the compiled-in build macros into one BuildSettings record, normalised on first access,
 * and derives the product, brand, locale and link strings from it. The product code picks the
 * variant. For "zuvorkel", NormalizeBuildSettings replaces international defaults with the zu
 * ones, and the getters repeat similar fallbacks for fields left empty. Every getter reads
 * Settings() on each call, so SetBuildSettingsForTest takes effect at once. Each such replacement
 * bumps a generation counter that BuildSettingsGeneration exposes.
 */
#include "config/product.h"

#include <atomic>

#include "build_settings.h"
#include "platform/base/text.h"
#include "platform/url/url.h"

namespace vorkel::config {
namespace {

constexpr std::string_view kZuProductName = "沃刻网站监控系统";
constexpr std::string_view kZuBrand = "Brisam";
constexpr std::string_view kIntlProductName = "Vorkel";
constexpr std::string_view kIntlBrand = "Velkaroon";
constexpr std::string_view kIntlTeam = "Velkaroon Team";

std::string Trim(std::string_view s) { return std::string(platform::TrimSpace(s)); }
std::string TrimLower(std::string_view s) { return platform::ToLower(platform::TrimSpace(s)); }

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Normalised once, on first use, which comes before any reader can see the settings.
BuildSettings& Settings() {
  // A function-local static, so C++ initialises it once, thread-safely, on the first call;
  // SetBuildSettingsForTest later assigns over this same object.
  static BuildSettings settings = NormalizeBuildSettings(CompiledBuildSettings());
  return settings;
}

using platform::HasPrefix;

}  // namespace

BuildSettings CompiledBuildSettings() {
  BuildSettings s;
  s.BuildProductCode = VORKEL_BUILD_PRODUCT_CODE;
  s.BuildProductName = VORKEL_BUILD_PRODUCT_NAME;
  s.BuildBrandName = VORKEL_BUILD_BRAND_NAME;
  s.BuildBrandTeam = VORKEL_BUILD_BRAND_TEAM;
  s.BuildBrandURL = VORKEL_BUILD_BRAND_URL;
  s.BuildBrandHost = VORKEL_BUILD_BRAND_HOST;
  s.BuildDefaultLocale = VORKEL_BUILD_DEFAULT_LOCALE;
  s.BuildVersion = VORKEL_BUILD_VERSION;
  s.BuildDate = VORKEL_BUILD_DATE;
  s.OfficialHubURLOverride = VORKEL_BUILD_OFFICIAL_HUB_URL_OVERRIDE;
  s.DevHubURLs = VORKEL_BUILD_DEV_HUB_URLS;
  s.MakerSiteURL = VORKEL_BUILD_MAKER_SITE_URL;
  s.MakerSiteHost = VORKEL_BUILD_MAKER_SITE_HOST;
  s.PublisherSiteURL = VORKEL_BUILD_PUBLISHER_SITE_URL;
  s.PublisherSiteHost = VORKEL_BUILD_PUBLISHER_SITE_HOST;
  s.MakerForumURL = VORKEL_BUILD_MAKER_FORUM_URL;
  s.PublisherIMGuideURL = VORKEL_BUILD_PUBLISHER_IM_GUIDE_URL;
  return s;
}

BuildSettings NormalizeBuildSettings(BuildSettings s) {
  // Non-zu builds pass through untouched. For zu builds, a field is replaced only when it is empty
  // or still holds the international or maker default, so a custom value survives. For example, a
  // BuildBrandURL equal to MakerSiteURL becomes PublisherSiteURL, while any other address is kept.
  if (TrimLower(s.BuildProductCode) != "zuvorkel") return s;
  const std::string& n = s.BuildProductName;
  if (n.empty() || n == "Vorkel" || n == "ZuVorkel" || n == "zuvorkel") {
    s.BuildProductName = kZuProductName;
  }
  if (s.BuildBrandName.empty() || s.BuildBrandName == kIntlBrand) s.BuildBrandName = kZuBrand;
  if (s.BuildBrandTeam.empty() || s.BuildBrandTeam == kIntlTeam) s.BuildBrandTeam = kZuBrand;
  if (s.BuildBrandURL.empty() || s.BuildBrandURL == s.MakerSiteURL) {
    s.BuildBrandURL = s.PublisherSiteURL;
  }
  if (s.BuildBrandHost.empty() || s.BuildBrandHost == s.MakerSiteHost) {
    s.BuildBrandHost = s.PublisherSiteHost;
  }
  if (s.BuildDefaultLocale.empty() || s.BuildDefaultLocale == "en") {
    s.BuildDefaultLocale = "zh-cn";
  }
  return s;
}

const BuildSettings& GetBuildSettings() { return Settings(); }

namespace {
// Starts at 1 and is bumped only by the test setter. The release side of fetch_add follows the
// settings write, so a reader whose acquire load sees the new number also sees the new settings.
std::atomic<uint64_t> g_build_settings_generation{1};
}  // namespace

uint64_t BuildSettingsGeneration() {
  return g_build_settings_generation.load(std::memory_order_acquire);
}

void SetBuildSettingsForTest(const BuildSettings& settings) {
  Settings() = NormalizeBuildSettings(settings);
  g_build_settings_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool IsZuVorkel() { return TrimLower(Settings().BuildProductCode) == "zuvorkel"; }

bool IsVorkelIntl() { return !IsZuVorkel(); }

// Only two codes come out: a compiled code that is not "zuvorkel" after trimming and lower-casing,
// such as "custom", reports "vorkel".
std::string GetProductCode() { return IsZuVorkel() ? "zuvorkel" : "vorkel"; }

std::string GetReleaseBinaryName() { return GetProductCode(); }

std::string GetProductName() {
  std::string name = Trim(Settings().BuildProductName);
  if (!name.empty()) return name;
  return std::string(IsZuVorkel() ? kZuProductName : kIntlProductName);
}

std::string GetProductDisplayName() {
  // Only the zu variant appends the code, e.g. "<name>(zuvorkel)" with no space before the
  // parenthesis.
  if (IsZuVorkel()) return GetProductName() + "(" + GetProductCode() + ")";
  return GetProductName();
}

std::string GetBrandName() {
  std::string brand = Trim(Settings().BuildBrandName);
  if (!brand.empty()) return brand;
  return std::string(IsZuVorkel() ? kZuBrand : kIntlBrand);
}

// The fallbacks differ by variant. A zu build also throws away the international team string and
// uses the zu brand instead. An international build turns a bare international brand name into the
// full team default.
std::string GetBrandTeam() {
  std::string team = Trim(Settings().BuildBrandTeam);
  if (IsZuVorkel()) {
    if (team.empty() || team == kIntlBrand || team == kIntlTeam) return std::string(kZuBrand);
    return team;
  }
  if (team.empty() || team == kIntlBrand) return std::string(kIntlTeam);
  return team;
}

std::string GetBrandURL() {
  std::string site = Trim(Settings().BuildBrandURL);
  if (site.empty()) return IsZuVorkel() ? Settings().PublisherSiteURL : Settings().MakerSiteURL;
  return TrimTrailingSlashes(std::move(site));
}

std::string AppendUTMSource(std::string_view address, std::string_view source) {
  std::string addr = Trim(address);
  std::string src = TrimLower(source);
  if (addr.empty()) return "";
  if (src.empty()) return TrimTrailingSlashes(std::move(addr));
  auto parsed = platform::url::Parse(addr);
  if (parsed.ok() && !parsed->scheme.empty() && !parsed->host.empty()) {
    platform::url::URL u = *parsed;
    platform::url::Values query = platform::url::ParseQuery(u.raw_query);
    query.Set("utm_source", src);
    u.raw_query = query.Encode();
    // An empty path becomes "/" so the query follows a slash, the same shape as the text
    // fallback's "/?". raw_path is cleared so the string form is built from the new path.
    if (u.path.empty()) {
      u.path = '/';
      u.raw_path.clear();
    }
    return u.String();
  }
  addr = TrimTrailingSlashes(std::move(addr));
  addr += addr.find('?') != std::string::npos ? "&" : "/?";
  return addr + "utm_source=" + platform::url::QueryEscape(src);
}

std::string GetOfficialLinkURL() { return AppendUTMSource(GetBrandURL(), GetProductCode()); }

std::string GetProductDetailURL() {
  std::string code = TrimLower(GetProductCode());
  std::string base = TrimTrailingSlashes(Trim(GetBrandURL()));
  // GetProductCode never returns empty, so in practice this fires when the brand URL and its
  // fallback site are both empty.
  if (code.empty() || base.empty()) return "";
  return AppendUTMSource(base + "/product-detail?id=" + platform::url::QueryEscape(code), code);
}

std::string GetBrandHost() {
  std::string host = Trim(Settings().BuildBrandHost);
  if (!host.empty()) return host;
  std::string site = GetBrandURL();
  std::string_view rest = site;
  if (HasPrefix(rest, "https://")) rest.remove_prefix(8);
  if (HasPrefix(rest, "http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return Settings().MakerSiteHost;
  return std::string(rest);
}

std::string GetDefaultLocale() {
  std::string locale = TrimLower(Settings().BuildDefaultLocale);
  if (!locale.empty()) return locale;
  return IsZuVorkel() ? "zh-cn" : "en";
}

std::string GetGeneratorMeta() { return GetProductName() + " (" + GetBrandHost() + ")"; }

std::string GetCopyrightMeta(std::string_view label) {
  std::string text = Trim(label);
  if (text.empty()) text = "All rights reserved.";
  const BuildSettings& build = GetBuildSettings();
  return platform::Sprintf("Copyright (c) %s. %s (%s) %s v%s (%s)", GetBrandTeam(),
                           GetProductName(), GetProductCode(), text, build.BuildVersion,
                           build.BuildDate);
}

std::string IMConfigGuideURL() {
  // Tests for a "zu" prefix, which gives the same result as IsZuVorkel because GetProductCode
  // returns only "zuvorkel" or "vorkel".
  if (HasPrefix(TrimLower(GetProductCode()), "zu")) return Settings().PublisherIMGuideURL;
  return Settings().MakerForumURL;
}

std::string IMConfigGuideLabel() {
  if (HasPrefix(TrimLower(GetProductCode()), "zu")) return "配置教程";
  return "Setup guide";
}

}  // namespace vorkel::config

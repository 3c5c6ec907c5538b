// Product identity: the build settings of the product variant (international "Vorkel" or
// "ZuVorkel") and the texts and links derived from them.
//
// The settings come from the generated build_settings.h. They are read once, normalised for
// the ZuVorkel variant, and never change afterwards, except through SetBuildSettingsForTest.
// Every getter re-reads the settings on each call. Thread-safe for readers; the test hook
// must not race with readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorkel::config {

// The build settings. Blank texts take the variant's defaults in the getters below.
struct BuildSettings {
  std::string BuildProductCode;    // "zuvorkel" (any case, blanks around) selects ZuVorkel.
  std::string BuildProductName;    // Product name; blank: the variant's.
  std::string BuildBrandName;      // Brand name; blank: the variant's.
  std::string BuildBrandTeam;      // Team line of the powered-by text; blank: the variant's.
  std::string BuildBrandURL;       // Brand website (scheme and host); blank: the variant's.
  std::string BuildBrandHost;      // Brand website host; blank: derived from the website.
  std::string BuildDefaultLocale;  // Default locale code; blank: "zh-cn" or "en".
  std::string BuildVersion;        // Program version, three dot-separated numbers.
  std::string BuildDate;           // Release date, YYYYMMDD.
  // Hub base address that, when not empty, replaces the chosen one (read by config).
  std::string OfficialHubURLOverride;
  // Development hub addresses, comma-separated: their hosts are admitted as download hosts
  // whatever they resolve to. Empty unless the operator's build sets them.
  std::string DevHubURLs;
  std::string MakerSiteURL;         // The maker's website address.
  std::string MakerSiteHost;        // Its host name.
  std::string PublisherSiteURL;     // The publisher's website address.
  std::string PublisherSiteHost;    // Its host name.
  std::string MakerForumURL;        // Home page of the maker's user forum.
  std::string PublisherIMGuideURL;  // The publisher's guide to webhook robots.
};

// The settings as compiled in, before normalisation.
BuildSettings CompiledBuildSettings();

// The ZuVorkel normalisation applied at initialisation: in that variant, raw values that
// name the international product or are empty are replaced by the ZuVorkel ones (exact,
// case-sensitive comparison). The international variant is returned unchanged.
BuildSettings NormalizeBuildSettings(BuildSettings raw);

// The settings in force: the normalised compiled settings, or the test replacement.
const BuildSettings& GetBuildSettings();

// Replaces the settings in force with NormalizeBuildSettings(settings). Tests only.
void SetBuildSettingsForTest(const BuildSettings& settings);

// Changes whenever the settings in force change, so texts derived from them can be kept.
uint64_t BuildSettingsGeneration();

bool IsZuVorkel();    // BuildProductCode, trimmed, equals "zuvorkel" ignoring case.
bool IsVorkelIntl();  // !IsZuVorkel().

std::string GetProductCode();          // "zuvorkel" or "vorkel"; no other value.
std::string GetReleaseBinaryName();    // GetProductCode().
std::string GetProductName();          // BuildProductName trimmed, or the variant's name.
std::string GetProductDisplayName();   // ZuVorkel: "name(code)"; international: the name.
std::string GetBrandName();            // BuildBrandName trimmed, or the variant's brand.
std::string GetBrandTeam();            // The team line; see the variant rules in product.cpp.
std::string GetBrandURL();             // Brand website without trailing "/".
std::string GetOfficialLinkURL();      // AppendUTMSource(GetBrandURL(), GetProductCode()).
std::string GetProductDetailURL();     // Brand's product page; empty without website or code.
std::string GetBrandHost();            // BuildBrandHost, else the website's host part.
std::string GetDefaultLocale();        // Lower-cased setting, or "zh-cn" / "en".
std::string GetGeneratorMeta();        // "name (host)".
// The copyright meta text: team, product name and code, the label ("All rights reserved."
// when blank), version and build date.
std::string GetCopyrightMeta(std::string_view label);
std::string IMConfigGuideURL();        // The variant's webhook-robot guide link.
std::string IMConfigGuideLabel();      // Its label: "配置教程" or "Setup guide".

// `address` with the query parameter "utm_source" set to `source` (trimmed, lower-cased).
// Empty address: empty. Empty source: the address without trailing "/". An absolute URL gets
// its query re-encoded with sorted keys and an empty path becomes "/"; anything else gets
// "utm_source=<source>" appended after "&" or "/?".
std::string AppendUTMSource(std::string_view address, std::string_view source);

}  // namespace vorkel::config

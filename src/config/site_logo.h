// Site logo field rules: how each logo field of the site section is normalised, the default
// site name and the stock site titles that count as "no name of the site's own".
// All functions are pure functions of their arguments and the build variant; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorkel::config {

struct AppConfig;

// "沃刻网站监控(ZuVorkel)" in the ZuVorkel variant, otherwise "Vorkel".
std::string DefaultSiteLogoText();

// True when the trimmed name is a stock site title (the empty text included).
bool IsStockSiteLogoName(std::string_view name);

// "image" when the trimmed text is exactly "image", otherwise "text".
std::string NormalizeLogoType(std::string_view text);
// Lower-cased last word of the text when it is an icon class ("bx-…", "bxs-…", "bxl-…"),
// otherwise empty.
std::string NormalizeLogoIcon(std::string_view text);
// "#rrggbb" in lower case; three digits are doubled; empty or invalid gives "#002fa7".
std::string NormalizeLogoIconColor(std::string_view text);
// As NormalizeLogoIconColor, but empty, "auto" (any case) or invalid gives "" (automatic).
std::string NormalizeLogoTextColor(std::string_view text);
// "circle" for "circle" (any case, trimmed), otherwise "square".
std::string NormalizeLogoIconShape(std::string_view text);
// 28 for 0 or less, else clamped to 16..48.
int64_t NormalizeLogoIconSize(int64_t n);
// 16 for 0 or less, else clamped to 12..36.
int64_t NormalizeLogoFontSize(int64_t n);
// The trimmed text as a decimal integer with optional sign, or `fallback`.
int64_t ParseLogoSizeInt(std::string_view text, int64_t fallback);
// True when the trimmed text begins with "/cache/logo/".
bool IsCachedLogoURL(std::string_view text);
// An uploaded "/cache/logo/site_logo.<image extension>" or an http(s) address ("//" gets
// "https:"); empty when refused (blank, over 512 bytes, white space, "..", other forms).
std::string NormalizeLogoImageURL(std::string_view text);
// Normalises every logo field of `app` in place; a refused image logo becomes an empty text
// logo, a blank text logo becomes DefaultSiteLogoText().
void NormalizeAppLogoFields(AppConfig& app);

}  // namespace vorkel::config

/*
 * Normalises the logo settings of the app configuration. Each rule maps any input to an accepted
 * value or a fixed default: colours to lower-case six-digit "#rrggbb", sizes clamped to a range,
 * icons to one class word. NormalizeAppLogoFields applies all the rules, falls back from image to
 * text when the image address is refused, and fills a blank text logo from the product variant.
 * The file also recognises stock site titles and parses size text.
 */
#include "config/site_logo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "config/config.h"
#include "config/product.h"
#include "platform/base/text.h"

namespace vorkel::config {
namespace {

using platform::HasPrefix;
using platform::HasSuffix;
using platform::ToLower;
using platform::TrimSpace;

// Returned when the icon colour is refused or blank.
constexpr std::string_view kDefaultIconColor = "#002fa7";
// Uploaded logos live here; only a file named "site_logo.<ext>" directly under it is accepted.
constexpr std::string_view kCachedLogoPrefix = "/cache/logo/";
// Measured after trimming, in bytes.
constexpr size_t kMaxLogoURLBytes = 512;

// Compared exactly after trimming, case-sensitive; an empty name counts as stock.
constexpr std::array<std::string_view, 9> kStockSiteTitles = {
    "",
    "Vorkel",
    "ZuVorkel",
    "zuvorkel",
    "沃刻网站监控",
    "沃刻网站监控系统",
    "沃刻网站监控(ZuVorkel)",
    "沃刻网站监控系统(ZuVorkel)",
    "沃刻网站监控系统(zuvorkel)",
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ^bx[sl]?-[a-z0-9-]+$
bool MatchesIconClass(std::string_view s) {
  // "bxs-home" and "bx-a1" match; "bx-", "bxx-home" and "bx-Home" do not.
  if (!HasPrefix(s, "bx")) return false;
  s.remove_prefix(2);
  if (!s.empty() && (s[0] == 's' || s[0] == 'l')) s.remove_prefix(1);
  if (s.empty() || s[0] != '-') return false;
  s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// ^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$
bool MatchesColour(std::string_view s) {
  if (s.size() != 4 && s.size() != 7) return false;
  if (s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// The shared steps of the two colour rules; empty when the value is refused.
std::string NormalizeColour(std::string_view text) {
  // " FFF " becomes "#FFF", then "#ffffff"; "12345" becomes "#12345", whose length of 7 is still
  // refused because that is too short for six digits.
  std::string v(TrimSpace(text));
  if (v.empty()) return "";
  if (v[0] != '#') v.insert(v.begin(), '#');
  if (!MatchesColour(v)) return "";
  if (v.size() == 4) v = {'#', v[1], v[1], v[2], v[2], v[3], v[3]};
  return ToLower(v);
}

// The last word of `s` when split at runs of white space (`s` is already trimmed).
std::string_view LastWord(std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    // Decodes multi-byte runes so that non-ASCII spaces also split; "bx bx-home" gives "bx-home".
    char32_t r = platform::DecodeRune(s.substr(i), &size);
    i += size;
    if (platform::IsSpace(r)) start = i;
  }
  return s.substr(start);
}

bool AllowedLogoExtension(std::string_view name) {
  // Takes the text from the last dot, case-insensitively: "site_logo.PNG" passes, and "site_logo"
  // has no dot and fails.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = platform::ToLowerASCII(name.substr(dot));
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

std::string DefaultSiteLogoText() {
  return config::IsZuVorkel() ? "沃刻网站监控(ZuVorkel)" : "Vorkel";
}

bool IsStockSiteLogoName(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  for (std::string_view title : kStockSiteTitles) {
    if (trimmed == title) return true;
  }
  return false;
}

std::string NormalizeLogoType(std::string_view text) {
  // Case-sensitive after trimming: "Image" gives "text".
  return TrimSpace(text) == "image" ? "image" : "text";
}

std::string NormalizeLogoIcon(std::string_view text) {
  // "BX BXS-Star" is lower-cased to "bx bxs-star", and its last word "bxs-star" is kept.
  std::string v = ToLower(TrimSpace(text));
  if (v.empty()) return "";
  std::string_view word = LastWord(v);
  if (!MatchesIconClass(word)) return "";
  return std::string(word);
}

std::string NormalizeLogoIconColor(std::string_view text) {
  std::string v = NormalizeColour(text);
  return v.empty() ? std::string(kDefaultIconColor) : v;
}

std::string NormalizeLogoTextColor(std::string_view text) {
  // "" means automatic: "AUTO" in any case, a blank value and a refused colour all give "".
  if (platform::EqualFold(TrimSpace(text), "auto")) return "";
  return NormalizeColour(text);
}

std::string NormalizeLogoIconShape(std::string_view text) {
  return ToLower(TrimSpace(text)) == "circle" ? "circle" : "square";
}

int64_t NormalizeLogoIconSize(int64_t n) {
  // 0 gives 28, 10 gives 16 and 100 gives 48.
  if (n <= 0) return 28;
  return std::clamp<int64_t>(n, 16, 48);
}

int64_t NormalizeLogoFontSize(int64_t n) {
  // 0 or less gives 16, 5 gives 12 and 40 gives 36.
  if (n <= 0) return 16;
  return std::clamp<int64_t>(n, 12, 36);
}

int64_t ParseLogoSizeInt(std::string_view text, int64_t fallback) {
  std::string_view v = TrimSpace(text);
  bool negative = false;
  // The sign is stripped by hand because from_chars does not accept a leading "+"; "+ 5" and
  // "12px" both return the fallback.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] < '0' || v[0] > '9') return fallback;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return fallback;
    // The unsigned subtraction wraps, so a magnitude of 5 becomes −5 after the cast, and kMax + 1
    // gives the int64_t minimum.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return fallback;
  return static_cast<int64_t>(magnitude);
}

// A prefix check only; the rest of the address is validated by NormalizeLogoImageURL.
bool IsCachedLogoURL(std::string_view text) { return HasPrefix(TrimSpace(text), kCachedLogoPrefix); }

std::string NormalizeLogoImageURL(std::string_view text) {
  std::string v(TrimSpace(text));
  if (v.empty() || v.size() > kMaxLogoURLBytes) return "";
  if (v.find_first_of(" \t\r\n") != std::string::npos) return "";
  // Any "..", even inside a host name, refuses the address.
  if (v.find("..") != std::string::npos) return "";
  if (HasPrefix(v, kCachedLogoPrefix)) {
    std::string_view rest = std::string_view(v).substr(kCachedLogoPrefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return "";
    if (!HasPrefix(rest, "site_logo.") || !AllowedLogoExtension(rest)) return "";
    return v;
  }
  if (HasPrefix(v, "//")) v = "https:" + v;
  std::string lower = ToLower(v);
  if (HasPrefix(lower, "https://") || HasPrefix(lower, "http://")) return v;
  return "";
}

void NormalizeAppLogoFields(AppConfig& app) {
  // The type is settled first, because the image branch depends on it.
  app.LogoType = NormalizeLogoType(app.LogoType);
  app.LogoIcon = NormalizeLogoIcon(app.LogoIcon);
  app.LogoIconColor = NormalizeLogoIconColor(app.LogoIconColor);
  app.LogoIconShape = NormalizeLogoIconShape(app.LogoIconShape);
  app.LogoIconSize = NormalizeLogoIconSize(app.LogoIconSize);
  app.LogoFontSize = NormalizeLogoFontSize(app.LogoFontSize);
  app.LogoTextColor = NormalizeLogoTextColor(app.LogoTextColor);
  if (app.LogoType == "image") {
    app.Logo = NormalizeLogoImageURL(app.Logo);
    // When the address is refused, Logo stays empty, since the function returns before the default
    // text is filled in.
    if (app.Logo.empty()) app.LogoType = "text";
    return;
  }
  if (TrimSpace(app.Logo).empty()) app.Logo = DefaultSiteLogoText();
}

}  // namespace vorkel::config

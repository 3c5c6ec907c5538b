// Custom public pages and the footer navigation: the administrator's pages (at most twenty,
// each served at /<stem>) kept in cache/site_pages_custom.json, the navigation entries of
// every page kept in cache/site_pages_nav.json, and the footer links resolved from them.
//
// Thread-safe. Each list is loaded on first use (the custom pages before the navigation)
// and sits behind a read-write lock of its own; readers get copies. Create, delete and
// navigation saves are serialised by one change lock, taken before either list lock. No
// list lock is held while calling into the public page module, which reads the custom list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::site {

// One custom page. JSON keys "stem", "label", "sort", in that order.
struct SitePageCustomItem {
  std::string Stem;   // Unique, lower-case, valid by ValidateCustomPublicPageStem.
  std::string Label;  // Display label, at most 64 characters.
  int64_t Sort = 0;   // Position key.
};

// One footer navigation entry. JSON keys "stem", "enabled", "label", "url", "sort".
struct SitePageNavItem {
  std::string Stem;      // A built-in or custom page stem.
  bool Enabled = false;  // Shown in the footer.
  std::string Label;     // Link text; "" means the default label.
  std::string URL;       // Link target; after normalisation never empty.
  int64_t Sort = 0;      // Position key; 0 takes the page's default sort.
};

// A footer link as templates show it.
struct FooterNavLink {
  std::string Stem;
  std::string Label;
  std::string URL;
  bool External = false;  // The URL leaves the site: http://, https:// or "//".
};

inline constexpr size_t kMaxCustomPublicPages = 20;
inline constexpr size_t kSitePageLabelMaxChars = 64;

// Checks the trimmed, lower-cased stem: "page stem is required", "page stem too long",
// "page stem must be lowercase letters, digits, hyphen; start with a letter", "page stem is
// reserved".
[[nodiscard]] platform::Result<void> ValidateCustomPublicPageStem(std::string_view stem);

// The custom pages, by sort then stem.
std::vector<SitePageCustomItem> LoadSitePagesCustom();

// The trimmed, lower-cased stem is a custom page.
bool IsCustomPublicPageStem(std::string_view stem);

// The built-in stems in their order, then the custom stems in list order.
std::vector<std::string> AllEditablePublicPageStems();

// A custom page's trimmed label, or its stem when the label is blank; "" for no custom page.
std::string CustomPublicPageLabel(std::string_view stem);

// Creates the page, its navigation entry (best effort) and its overlay in `locale` (the
// default locale when that normalises to nothing). Errors: the stem rules, "label too
// long", "custom page limit reached", "page stem already exists", file errors, and the
// overlay save's error (the page stays created then).
[[nodiscard]] platform::Result<void> CreateCustomPublicPage(std::string_view stem,
                                                            std::string_view label,
                                                            std::string_view locale);

// Removes the page, its navigation entry (best effort) and its overlays in every locale.
// Errors: "not a custom page" or the file error of the page list.
[[nodiscard]] platform::Result<void> DeleteCustomPublicPage(std::string_view stem);

// The navigation, one entry per editable page, by sort then stem.
std::vector<SitePageNavItem> LoadSitePagesNav();

// Normalises and stores the entries. Errors: "label too long", "unsafe url scheme",
// "invalid external url", "url path traversal denied", "invalid url characters", "url must
// start with / or http(s)://", or the file error; memory is unchanged on failure.
[[nodiscard]] platform::Result<void> SaveSitePagesNav(const std::vector<SitePageNavItem>& items);

// The enabled entries as footer links, labels translated in the current locale.
std::vector<FooterNavLink> ResolveFooterNavLinks();

// Forgets both loaded lists, so the next use reads the files again. Tests only.
void ResetSitePagesForTest();

}  // namespace vorkel::site

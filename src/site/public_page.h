// Public page content: the five built-in text pages and the custom pages, their site paths,
// the shipped texts under language/<locale>/public/<stem>.json merged with the
// administrator's overlays in cache/public_pages/<locale>/<stem>.json, and the HTML
// sanitiser every administrator-written body passes through.
//
// Nothing is cached: every call reads its files again. Thread-safe; the only shared state
// read is the custom page list (custom_page.h), and no lock is held while calling into it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::site {

// A page's texts: "page.title" (plain text), "page.body" (HTML) and any other shipped keys.
using PublicPageContent = std::map<std::string, std::string>;

inline constexpr std::string_view kPageTitleKey = "page.title";
inline constexpr std::string_view kPageBodyKey = "page.body";
inline constexpr size_t kPublicPageTitleMaxChars = 120;
inline constexpr size_t kPublicPageBodyMaxBytes = 32000;

// "help", "terms", "privacy", "contact", "about", in that order.
const std::vector<std::string>& BuiltinPublicPageStems();

// The trimmed stem is a built-in stem (exact case) or a custom page.
bool IsPublicPageOverlayStem(std::string_view stem);

// "/help" ... "/about" for the built-in stems, "/<stem>" for a custom page, else "/".
std::string PublicPagePathForStem(std::string_view stem);

// "cache/public_pages/<normalised locale>/<trimmed stem>.json".
std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem);

// Removes script-like tags (the text between them stays), inline handler attributes and
// quoted javascript: links, then trims. Works on the text made valid UTF-8.
std::string SanitizePublicPageHTML(std::string_view html);

// The shipped texts with the overlay laid over them; both page keys are always present.
// When title and body are both blank outside the fallback locale, the fallback locale's
// texts are laid over. Empty for a stem that is no page.
PublicPageContent EffectivePublicPageContent(std::string_view locale, std::string_view stem);

// The page has an overlay file (not a directory) for the locale.
bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem);

// Stores an overlay from the submitted "page.title" and "page.body" (others are ignored).
// Errors: "invalid public page stem", "invalid language folder", "title too long" (over
// 120 characters), "body too long" (over 32000 bytes after sanitising), or the file error.
[[nodiscard]] platform::Result<void> SavePublicPageOverlay(std::string_view locale,
                                                           std::string_view stem,
                                                           const PublicPageContent& fields);

// Removes the overlay; a missing one, or no locale, is success. Errors: "invalid public page
// stem" or the removal error.
[[nodiscard]] platform::Result<void> DeletePublicPageOverlay(std::string_view locale,
                                                             std::string_view stem);

}  // namespace vorkel::site

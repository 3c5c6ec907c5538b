// Site-embed snippets: the administrator's raw head and footer HTML that every rendered page
// carries unescaped. Validated on save, kept in memory for the renderer and stored in
// ./cache/site_embed.json. What the file holds is trusted when it is loaded.
//
// Thread-safe: readers copy the pair under the site-embed lock; saves run one at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace vorkel::site {

// The persisted record. JSON keys "custom_meta_html", "custom_footer_html", in that order.
struct SiteEmbedSettings {
  std::string CustomMetaHTML;    // Head snippet, one tag or comment per line; "" when none.
  std::string CustomFooterHTML;  // Footer snippet, trimmed, otherwise as entered; "" when none.
};

inline constexpr size_t kCustomMetaMaxBytes = 8192;
inline constexpr size_t kCustomFooterMaxBytes = 32768;

// Reads ./cache/site_embed.json into memory. A missing file gives empty snippets. Fails with
// "read site embed cache: %w" or "parse site embed cache: %w"; memory is unchanged then.
[[nodiscard]] platform::Result<void> LoadSiteEmbedCache();

// (head snippet, footer snippet), as last loaded or saved.
std::pair<std::string, std::string> GetSiteEmbed();

// Validates both texts, writes the file and replaces the memory copy. Errors, shown to the
// administrator as they are: "meta HTML validation failed: %w", "footer HTML validation
// failed: %w", "create cache dir: %w", "marshal site embed cache: %w", "write site embed
// cache: %w". On failure memory keeps the previous pair.
[[nodiscard]] platform::Result<void> SaveSiteEmbed(std::string_view meta, std::string_view footer);

// The head snippet reduced to its meta, link and comment tags, one per line; fails with the
// first broken rule's message (e.g. "forbidden HTML tags are not allowed").
platform::Result<std::string> SanitizeCustomMetaHTML(std::string_view text);

// The footer snippet trimmed; fails with the first broken rule's message. The code inside
// complete script elements is not checked, the script tags themselves are.
platform::Result<std::string> SanitizeCustomFooterHTML(std::string_view text);

}  // namespace vorkel::site

/*
 * Copies the stored head and footer snippets into a page record when they are not blank, and hides
 * the footer embed on admin pages.
 */
#include "web/site_embed.h"

#include <string>

#include "platform/base/text.h"
#include "site/site_embed.h"

namespace vorkel::web {

void ApplySiteEmbedToTemplate(TemplateData& data) {
  auto [head, footer] = site::GetSiteEmbed();
  std::string_view h = platform::TrimSpace(head);
  std::string_view f = platform::TrimSpace(footer);
  // An empty trimmed snippet leaves the record's existing field untouched.
  if (!h.empty()) data.CustomHeadHTML = std::string(h);
  if (!f.empty()) data.CustomFooterHTML = std::string(f);
  data.ShowCustomFooterEmbed = showCustomFooterEmbedForPage(data.CurrentPage);
}

bool showCustomFooterEmbedForPage(std::string_view page_id) {
  std::string_view id = platform::TrimSpace(page_id);
  // Example: " admin-users" trims to "admin-users" and gives false. "administrator" gives true
  // because it lacks the hyphen.
  return id != "admin" && !platform::HasPrefix(id, "admin-");
}

}  // namespace vorkel::web

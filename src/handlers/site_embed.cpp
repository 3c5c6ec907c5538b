/*
 * Copies the configured custom head and footer HTML into template data and shows the footer embed
 * on every page except admin pages.
 */
#include "handlers/site_embed.h"

#include <string>

#include "config/site_embed.h"
#include "platform/base/text.h"

namespace vorkel::handlers {

void ApplySiteEmbedToTemplate(TemplateData& data) {
  auto [head, footer] = config::GetSiteEmbed();
  std::string_view h = platform::TrimSpace(head);
  std::string_view f = platform::TrimSpace(footer);
  // Values that are blank after trimming leave the template's existing fields unchanged.
  if (!h.empty()) data.CustomHeadHTML = std::string(h);
  if (!f.empty()) data.CustomFooterHTML = std::string(f);
  data.ShowCustomFooterEmbed = showCustomFooterEmbedForPage(data.CurrentPage);
}

bool showCustomFooterEmbedForPage(std::string_view page_id) {
  std::string_view id = platform::TrimSpace(page_id);
  // Matches "admin" and ids starting with "admin-" after trimming.
  return id != "admin" && !platform::HasPrefix(id, "admin-");
}

}  // namespace vorkel::handlers

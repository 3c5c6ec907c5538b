// The site-embed snippets on rendered pages: the head snippet on every page, the footer
// snippet everywhere but on the admin pages. Thread-safe.
#pragma once

#include <string_view>

#include "web/template_data.h"

namespace vorkel::web {

// Sets CustomHeadHTML and CustomFooterHTML from the stored snippets (trimmed, only when not
// empty) and ShowCustomFooterEmbed from showCustomFooterEmbedForPage(CurrentPage).
void ApplySiteEmbedToTemplate(TemplateData& data);

// False when the trimmed page id is "admin" or begins with "admin-", true otherwise.
bool showCustomFooterEmbedForPage(std::string_view page_id);

}  // namespace vorkel::web

// The site-pages editor of the console: the public pages' texts per content locale (save,
// reset to the shipped text), the custom pages (create, delete), the footer navigation and,
// in the international variant, the privacy-compliance texts.
//
// Guarded by requireAdmin. Stateless and thread-safe: the texts are stored by the
// site-content modules, which guard and write their files themselves.
#pragma once

#include <string>
#include <vector>

#include "platform/http/mux.h"
#include "platform/http/response.h"
#include "site/custom_page.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web::admin {

// Registers GET and POST of /admin/site-pages and GET of /admin/product-agreement.
void RegisterAdminSitePagesRoutes(platform::http::ServeMux& mux);

// GET shows the editor for the page and content locale of the query, with the notice of a
// result flag. POST runs the posted `action` ("reset", "save_nav", "create_custom",
// "delete_custom", "save_compliance", anything else saves the page's title and body); a
// success answers 303 to the editor with a result flag, a failure shows the editor again
// with the error (status 200).
void HandleAdminSitePages(platform::http::ResponseWriter& w, platform::http::Request& r);

// The page and content locale being edited.
struct AdminSitePage {
  std::string stem;    // A page stem; custom stems lower-case. "about" by default.
  std::string locale;  // A normalised locale code.
};

// The query's `page` and `content_lang`, each trimmed; a POST without them takes the posted
// ones. An unknown page edits "about"; a missing locale is the request's, one that does not
// normalise the fallback locale. REQUIRES: the form parsed for a POST.
AdminSitePage parseAdminSitePageQuery(platform::http::Request& r);

// One navigation entry per editable page, in editable order, from the posted
// nav_enabled_<stem> ("1" is on), nav_label_<stem>, nav_url_<stem> (trimmed) and
// nav_sort_<stem> (a blank or bad number is (position + 1) * 10). Never fails.
std::vector<vorkel::site::SitePageNavItem> parseAdminSitePagesNavForm(platform::http::Request& r);

}  // namespace vorkel::web::admin

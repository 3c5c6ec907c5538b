// The public announcement pages: the list of published announcements, 25 to a page, and one
// announcement in full, both under GET /announcements.
//
// Thread-safe: the handler keeps no state; it reads through the announcement store.
#pragma once

#include <vector>

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/tmpl/tmpl.h"
#include "site/announcements.h"

namespace vorkel::web::site {

// Announcements on one page of the public list.
inline constexpr int kPublicAnnouncementsPerPage = 25;

// Registers GET (and so HEAD) of /announcements.
void RegisterPublicAnnouncementRoutes(platform::http::ServeMux& mux);

// Query `id` above 0: that published announcement, or the first page of the list with the
// not-found notice when it is missing or a draft. Otherwise the list page of query `page`
// (1 when missing, not a number or below 1). A failed list read shows a fixed notice and is
// logged. Methods other than GET and HEAD get a plain 405, other paths the not-found page.
void HandlePublicAnnouncements(platform::http::ResponseWriter& w, platform::http::Request& r);

// One map {ID, Title, PublishedAtDisplay} per entry, in order.
platform::tmpl::Value::List mapPublicAnnounceList(
    const std::vector<vorkel::site::AnnouncementSummary>& entries);

}  // namespace vorkel::web::site

// The admin announcement page: one form that creates, edits, publishes and deletes
// announcements, above the list of all of them.
//
// Stateless and thread-safe; it reads and writes through the announcement store.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/tmpl/tmpl.h"
#include "site/announcements.h"

namespace vorkel::web::admin {

// Registers GET and POST of /admin/announcements.
void RegisterAdminAnnouncementRoutes(platform::http::ServeMux& mux);

// GET: the notice of query `ok` ("created", "updated", "deleted"), the 200 newest
// announcements and the form, filled from the announcement of query `edit` or blank.
// POST `action` "save" or "delete": 303 to "?ok=created", "?ok=updated" or "?ok=deleted" on
// success; otherwise the page again, status 200, with the error, and after a failed save with
// the form as it was typed.
void HandleAdminAnnouncements(platform::http::ResponseWriter& w, platform::http::Request& r);

// The editor's form as posted (trimmed), or as loaded from a stored announcement.
struct AnnouncementForm {
  int64_t ID = 0;
  std::string Title;
  std::string Body;
  int64_t Status = 0;
  bool ShowInNav = false;
  std::string NavTextColor;
  int64_t SortOrder = 0;
};

// Reads the save form from a parsed request: numbers 0 when they do not parse, show_in_nav
// on only for exactly "1".
AnnouncementForm readAnnouncementForm(platform::http::Request& r);
AnnouncementForm announcementFormOf(const vorkel::site::AnnouncementAdminRow& row);

// The page's AnnouncementEdit map.
platform::tmpl::Value announcementFormValue(const AnnouncementForm& form);
// One AnnouncementRows map.
platform::tmpl::Value announcementRowValue(const vorkel::site::AnnouncementAdminRow& row);

}  // namespace vorkel::web::admin

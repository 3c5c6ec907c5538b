/*
 * Serves the admin announcements page on one path. GET shows a flash notice, the announcement list
 * and the editor form. POST saves or deletes, then answers with a 303 to a GET carrying ok. A
 * failed POST gets no redirect: handlePost leaves the error in PageState, and for a save also the
 * typed form, and the same request goes on to render the page with them. The helpers convert
 * between posted forms, stored rows and the template maps the page reads.
 */
#include "web/admin/announcements.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "web/admin/admin_internal.h"
#include "web/announcement_time.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::admin {
namespace {

namespace http = platform::http;
namespace content = vorkel::site;
using platform::tmpl::Value;

constexpr std::string_view kPagePath = "/admin/announcements";

std::string trimmedForm(http::Request& r, std::string_view key) {
  return std::string(platform::TrimSpace(r.FormValue(key)));
}

// Gives 0 for blank or unreadable values, so a save without a readable id is reported as created.
int64_t trimmedFormInt(http::Request& r, std::string_view key) {
  return parseDecimal(trimmedForm(r, key)).value_or(0);
}

// What the page shows besides the list.
struct PageState {
  std::string notice;
  std::string error;
  // Set only after a refused save; it then replaces the form the query's edit value would load.
  std::optional<AnnouncementForm> typed;  // The form of a failed save.
};

// Handles a POST. True when it answered with a redirect; otherwise `state` holds the error.
bool handlePost(http::ResponseWriter& w, http::Request& r, const SessionUser& admin,
                PageState& state) {
  // A form that does not parse is shown as an error on the page, not answered as 400.
  if (!r.ParseForm().ok()) {
    state.error = i18n::T("admin.ann.flash_parse");
    return false;
  }
  std::string action = trimmedForm(r, "action");
  if (action == "save") {
    AnnouncementForm form = readAnnouncementForm(r);
    auto saved =
        content::SaveAnnouncementAdmin(form.ID, admin.ID, form.ShowInNav, form.NavTextColor,
                                       form.SortOrder, form.Status, form.Title, form.Body);
    if (saved.ok()) {
      // An ID below 1 marks a new announcement: 0 redirects to ?ok=created and 12 to ?ok=updated.
      // The 303 makes the browser follow with a GET.
      http::Redirect(w, r, std::string(kPagePath) + (form.ID < 1 ? "?ok=created" : "?ok=updated"),
                     303);
      return true;
    }
    state.error = saved.error().message();
    // Whatever was typed stays in the form, so a refused save loses nothing.
    state.typed = std::move(form);
    return false;
  }
  if (action == "delete") {
    // An unreadable id reaches DeleteAnnouncementAdmin as 0.
    auto deleted = content::DeleteAnnouncementAdmin(trimmedFormInt(r, "id"));
    if (deleted.ok()) {
      http::Redirect(w, r, std::string(kPagePath) + "?ok=deleted", 303);
      return true;
    }
    state.error = deleted.error().message();
    return false;
  }
  // Any other action, blank included, only sets an error and changes nothing.
  state.error = i18n::T("admin.ann.flash_unknown");
  return false;
}

// Maps the redirect's ok value to its notice; an unknown or empty value shows no notice.
std::string noticeFor(std::string_view ok) {
  if (ok == "created") return i18n::T("admin.ann.flash_created");
  if (ok == "updated") return i18n::T("admin.ann.flash_saved");
  if (ok == "deleted") return i18n::T("admin.ann.flash_deleted");
  return "";
}

AnnouncementForm formFromQuery(const http::Request& r) {
  // A non-positive or unreadable edit value, or a failed lookup, gives a blank form.
  int64_t edit = parseDecimal(platform::TrimSpace(r.Query().Get("edit"))).value_or(0);
  if (edit > 0) {
    if (auto row = content::GetAnnouncementAdmin(edit); row.ok()) return announcementFormOf(*row);
  }
  return AnnouncementForm{};
}

}  // namespace

AnnouncementForm readAnnouncementForm(http::Request& r) {
  AnnouncementForm f;
  f.ID = trimmedFormInt(r, "id");
  f.Title = trimmedForm(r, "title");
  f.Body = trimmedForm(r, "body");
  f.Status = trimmedFormInt(r, "status");
  f.ShowInNav = trimmedForm(r, "show_in_nav") == "1";
  f.NavTextColor = trimmedForm(r, "nav_text_color");
  f.SortOrder = trimmedFormInt(r, "sort_order");
  return f;
}

AnnouncementForm announcementFormOf(const content::AnnouncementAdminRow& row) {
  return AnnouncementForm{row.ID,        row.Title,        row.Body,     row.Status,
                          row.ShowInNav, row.NavTextColor, row.SortOrder};
}

Value announcementFormValue(const AnnouncementForm& f) {
  return Value::Map{{"ID", f.ID},
                    {"Title", f.Title},
                    {"Body", f.Body},
                    {"Status", f.Status},
                    {"ShowInNav", f.ShowInNav},
                    {"NavTextColor", f.NavTextColor},
                    {"SortOrder", f.SortOrder}};
}

Value announcementRowValue(const content::AnnouncementAdminRow& row) {
  // StatusLabel: 1 is published; any other value, 0 included, is labelled draft.
  return Value::Map{{"ID", row.ID},
                    {"Title", row.Title},
                    {"Body", row.Body},
                    {"Status", row.Status},
                    {"StatusLabel", i18n::T(row.Status == 1 ? "admin.ann.status_published"
                                                            : "admin.ann.status_draft")},
                    {"ShowInNav", row.ShowInNav},
                    {"NavTextColor", row.NavTextColor},
                    {"SortOrder", row.SortOrder},
                    {"PublishedAtDisplay", formatAnnounceTime(row.PublishedAt)},
                    {"UpdatedAtDisplay", formatAnnounceTime(row.UpdatedAt)}};
}

void HandleAdminAnnouncements(http::ResponseWriter& w, http::Request& r) {
  auto admin = requireAdmin(w, r);
  if (!admin) return;
  PageState state;
  if (r.method == "POST") {
    if (handlePost(w, r, *admin, state)) return;
  } else {
    state.notice = noticeFor(platform::TrimSpace(r.Query().Get("ok")));
  }

  Value::List rows;
  // Lists the first page of up to 200 rows. When listing fails, its message replaces any error
  // left by the POST.
  if (auto listed = content::ListAnnouncementsAdmin(1, 200); listed.ok()) {
    for (const content::AnnouncementAdminRow& row : listed->Items) {
      rows.push_back(announcementRowValue(row));
    }
  } else {
    state.error = listed.error().message();
  }

  Value::Map view;
  view["ActiveNav"] = "announcements";
  view["FlashNotice"] = state.notice;
  view["FlashError"] = state.error;
  view["AnnouncementRows"] = std::move(rows);
  // The typed form of a refused save wins over the announcement named by edit.
  view["AnnouncementEdit"] = announcementFormValue(state.typed ? *state.typed : formFromQuery(r));
  renderHTML(w, "admin/announcements.html",
             baseTemplateData(r, i18n::T("admin.page.announcements"), "admin", std::move(view)));
}

// Both methods reach the same handler, which branches on r.method.
void RegisterAdminAnnouncementRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /admin/announcements", HandleAdminAnnouncements},
                        {"POST /admin/announcements", HandleAdminAnnouncements},
                    });
}

}  // namespace vorkel::web::admin

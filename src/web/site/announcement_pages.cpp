/*
 * Renders the public announcement list and single announcements from one handler.
 * HandlePublicAnnouncements reads the query id. A positive id shows that announcement, and one
 * that cannot be read falls back to the first list page with a not-found notice. Otherwise the
 * query page is clamped to 1..kMaxPage, and renderList fetches that page and derives the previous
 * and next page numbers from the total. mapPublicAnnounceList builds the template maps for both
 * list paths.
 */
#include "web/site/announcement_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/i18n.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "web/announcement_time.h"
#include "web/render.h"
#include "web/router.h"

namespace vorkel::web::site {
namespace {

namespace http = platform::http;
namespace content = vorkel::site;
using platform::tmpl::Value;

// A signed decimal ("+7" too) that fits in 64 bits, nothing around it.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars accepts no "+", so one is stripped here. A bare "+" and "++7" are refused. Leading
  // blanks, trailing text and values beyond 64 bits give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Far beyond any real list, and small enough that page offsets never overflow.
constexpr int64_t kMaxPage = 10'000'000;

// A missing, non-numeric or out-of-range value reads as 0, which callers treat as absent.
int64_t queryInt(const http::Request& r, std::string_view key) {
  return parseDecimal(platform::TrimSpace(r.Query().Get(key))).value_or(0);
}

void renderList(http::ResponseWriter& w, const http::Request& r, int64_t page) {
  // The cast is exact because callers clamp page to at most kMaxPage.
  auto listed =
      content::ListAnnouncementsPublic(static_cast<int>(page), kPublicAnnouncementsPerPage);
  Value::Map view;
  int64_t total = 0;
  if (listed.ok()) {
    view["AnnouncementList"] = mapPublicAnnounceList(listed->Items);
    total = listed->Total;
  } else {
    // Visitors see a fixed text; the cause is for the operator only.
    platform::Logf("[announcements] public list page %d: %s", page, listed.error().message());
    view["FlashError"] = i18n::T("announcements.load_failed");
    view["AnnouncementList"] = Value::List{};
  }
  view["AnnouncementPage"] = page;
  // 0 tells the template there is no such link.
  view["AnnouncementPrevPage"] = page >= 2 ? page - 1 : 0;
  // With 25 to a page: page 2 with total 60 gives 50 < 60, so next is 3. With total 50 next is 0.
  view["AnnouncementNextPage"] = page * kPublicAnnouncementsPerPage < total ? page + 1 : 0;
  std::string title = i18n::T("announcements.page_title");
  TemplateData data = baseTemplateData(r, title, "announcements", std::move(view));
  data.Description = title;
  renderHTML(w, "public/announcements_list.html", std::move(data));
}

// The first page with the not-found notice, in place of an announcement that cannot be shown.
void renderNotFoundList(http::ResponseWriter& w, const http::Request& r) {
  Value::Map view;
  view["FlashError"] = i18n::T("announcements.not_found");
  // A failed read here shows an empty list and is not logged. No previous or next page is set.
  auto listed = content::ListAnnouncementsPublic(1, kPublicAnnouncementsPerPage);
  view["AnnouncementList"] = listed.ok() ? mapPublicAnnounceList(listed->Items) : Value::List{};
  view["AnnouncementPage"] = 1;
  renderHTML(
      w, "public/announcements_list.html",
      baseTemplateData(r, i18n::T("announcements.page_title"), "announcements", std::move(view)));
}

}  // namespace

Value::List mapPublicAnnounceList(const std::vector<content::AnnouncementSummary>& entries) {
  Value::List out;
  out.reserve(entries.size());
  for (const content::AnnouncementSummary& e : entries) {
    out.push_back(Value::Map{{"ID", e.ID},
                             {"Title", e.Title},
                             {"PublishedAtDisplay", formatAnnounceTime(e.PublishedAt)}});
  }
  return out;
}

void HandlePublicAnnouncements(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    return http::WriteError(w, "Method Not Allowed", 405);
  }
  // Any path other than exactly /announcements gets the not-found page.
  if (r.path != "/announcements") return renderNotFound(w, r);

  int64_t id = queryInt(r, "id");
  if (id <= 0) {
    int64_t page = queryInt(r, "page");
    // "0", "-3" or junk become page 1, and "99999999999" becomes 10,000,000.
    return renderList(w, r, page < 1 ? 1 : std::min(page, kMaxPage));
  }
  auto found = content::GetAnnouncementPublic(id);
  // Any failure of the read lands on the list with the notice.
  if (!found.ok()) return renderNotFoundList(w, r);
  Value::Map detail{{"ID", found->ID},
                    {"Title", found->Title},
                    {"BodyHTML", Value::SafeHTML(found->Body)},
                    {"PublishedAtDisplay", formatAnnounceTime(found->PublishedAt)}};
  TemplateData data = baseTemplateData(r, found->Title, "announcements",
                                       {{"AnnouncementDetail", Value(std::move(detail))}});
  data.Description = found->Title;
  renderHTML(w, "public/announcement_detail.html", std::move(data));
}

void RegisterPublicAnnouncementRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {{"GET /announcements", HandlePublicAnnouncements}});
}

}  // namespace vorkel::web::site

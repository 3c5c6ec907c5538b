// The announcement store: the only code that reads or writes vk_announcements. It cleans
// and validates what the admin page submits, stores it and returns the read models of the
// navigation bar, the public list and page, and the admin page.
//
// Every operation takes the process-wide database (db::GetDB) at each call. Thread-safe:
// the only state is the navigation list, kept per limit for the database it was read from
// and dropped by every save and delete; two saves of one announcement both succeed and the
// later one wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::site {

// An announcement as the navigation bar and the public list show it.
struct AnnouncementSummary {
  int64_t ID = 0;
  std::string Title;  // Trimmed.
  int64_t PublishedAt = 0;
  bool ShowInNav = false;
  int64_t SortOrder = 0;
  std::string NavTextColor;  // "" or a normalised colour.
};

// A published announcement as its public page shows it.
struct AnnouncementDetail {
  int64_t ID = 0;
  std::string Title;
  std::string Body;  // HTML, passed through the public-page sanitiser.
  int64_t PublishedAt = 0;
};

// A stored announcement as the admin page shows it.
struct AnnouncementAdminRow {
  int64_t ID = 0;
  bool ShowInNav = false;
  std::string NavTextColor;
  int64_t SortOrder = 0;
  int64_t Status = 0;  // 1 published, 0 draft.
  std::string Title;
  std::string Body;  // As stored.
  int64_t PublishedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t CreatedBy = 0;
};

// One page of a list and the count of all rows the list covers.
template <typename T>
struct AnnouncementPage {
  std::vector<T> Items;
  int64_t Total = 0;
};

// Limits on what is stored.
inline constexpr size_t kAnnouncementTitleMaxChars = 200;
inline constexpr size_t kAnnouncementBodyMaxBytes = 200000;

// The trimmed text in lower case when it is "#" and exactly 3 or 6 hexadecimal digits,
// otherwise "".
std::string NormalizeNavTextColor(std::string_view text);

// The title as stored: trimmed, tags ("<" up to the next ">", at least one character
// between) removed, HTML character references decoded, trimmed again, cut to 200 characters.
std::string sanitizeAnnouncementTitle(std::string_view title);

// Published announcements marked for the navigation bar, lowest sort_order first, then the
// newest id; at most `limit` rows (8 unless 1..20), those with a blank title left out.
// Without a database: an empty list. Kept in memory until the next save or delete; rows
// written behind the store's back show only after that.
platform::Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit);

// Forgets the kept navigation lists, for tests that write rows directly.
void DropAnnouncementsNavCacheForTest();

// Published announcements, newest publication first; `size` 1..100 (else 20), `page` from 1
// (0 or less is the first). Total counts every published one. Without a database: empty, 0.
platform::Result<AnnouncementPage<AnnouncementSummary>> ListAnnouncementsPublic(int page, int size);

// A published announcement. Errors: "invalid id" (id <= 0), "database unavailable", "not
// found" (missing or a draft), or the database's error.
platform::Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id);

// Every announcement, newest id first; `size` 1..200 (else 100). Without a database: empty, 0.
platform::Result<AnnouncementPage<AnnouncementAdminRow>> ListAnnouncementsAdmin(int page, int size);

// Any announcement. Errors as GetAnnouncementPublic, "not found" for a missing row only.
platform::Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id);

// Inserts (id <= 0) or updates an announcement and returns its id. The title is cleaned
// (sanitizeAnnouncementTitle), the body passed through the public-page sanitiser, the colour
// normalised; any status but 1 stores a draft. published_at is set once, at the first
// publication, and kept afterwards. Errors in this order: "database unavailable",
// "标题不能为空", "正文过长", "正文不能为空", then the row lookup's ("not found") and the
// database's own.
platform::Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t creator_id, bool show_in_nav,
                                                std::string_view nav_text_color, int64_t sort_order,
                                                int64_t status, std::string_view title,
                                                std::string_view body);

// Deletes the announcement; a missing id succeeds. Errors: "invalid id", "database
// unavailable", or the database's error.
[[nodiscard]] platform::Result<void> DeleteAnnouncementAdmin(int64_t id);

}  // namespace vorkel::site

/*
 * Reads and writes announcement rows in vk_announcements for public pages, navigation and admin
 * editing. Each function fetches the shared handle from db::GetDB and maps rows through Cell,
 * annToInt64 and annAsString, which read a missing or NULL cell as 0 or "". The navigation list is
 * memoized per limit in NavCache. Save and delete call Drop on it, and a generation counter stops
 * a read that overlapped such a write from storing its old list. Titles and bodies are cleaned
 * before they are stored, and bodies are sanitized again when shown publicly.
 */
#include "site/announcements.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "db/database.h"
#include "platform/base/text.h"
#include "platform/html/entities.h"
#include "site/public_page.h"

namespace vorkel::site {

namespace {

using db::RowMap;
using db::Value;
using platform::Error;
using platform::Result;

// MapSummary and mapAnnouncementAdminRow read cells by these names, so a column left out here maps
// to its zero value.
constexpr const char* kSummaryColumns =
    "id, title, published_at, show_in_nav, sort_order, nav_text_color";
constexpr const char* kAdminColumns =
    "id, show_in_nav, nav_text_color, sort_order, status, title, body, published_at, "
    "created_at, updated_at, created_by";

// Used by the single-row and write functions; the list functions return empty results when there
// is no database.
Error NoDatabase() { return Error("database unavailable"); }

// The navigation list is read for every page and changes only through this store's save and
// delete, which drop it. Thread-safe.
class NavCache {
 public:
  // Reports the current generation through *generation even on a miss, so the caller can hand it
  // back to Put after querying. A different database handle counts as a miss.
  std::optional<std::vector<AnnouncementSummary>> Get(const std::shared_ptr<db::Database>& db,
                                                      int64_t limit, uint64_t* generation) {
    std::scoped_lock lock(mu_);
    *generation = generation_;
    if (db_ != db) return std::nullopt;
    auto it = lists_.find(limit);
    if (it == lists_.end()) return std::nullopt;
    return it->second;
  }
  // Keeps `list` unless a save or delete came after the read began.
  void Put(const std::shared_ptr<db::Database>& db, int64_t limit, uint64_t generation,
           const std::vector<AnnouncementSummary>& list) {
    std::scoped_lock lock(mu_);
    if (generation != generation_) return;
    // Lists read from an earlier handle are discarded before the new one is stored.
    if (db_ != db) {
      db_ = db;
      lists_.clear();
    }
    lists_[limit] = list;
  }
  // Bumps the generation so that any read in flight cannot store data from before the write, then
  // empties the cache.
  void Drop() {
    std::scoped_lock lock(mu_);
    ++generation_;
    lists_.clear();
    db_.reset();
  }

 private:
  // Guards the members below.
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::shared_ptr<db::Database> db_;  // the handle the lists were read from
  std::map<int64_t, std::vector<AnnouncementSummary>> lists_;
};

// Allocated once and never deleted, so it stays usable during static destruction.
NavCache& Nav() {
  static auto* cache = new NavCache;
  return *cache;
}

// A decimal integer with an optional sign, or 0.
int64_t ParseDecimal(std::string_view text) {
  // from_chars rejects a leading '+', so it is removed first; a lone "+" is left as it is and
  // gives 0. Trailing text or overflow also give 0: "12x" gives 0.
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

// Turns any cell kind into int64: NULL is 0, booleans are 0 or 1, floats truncate toward zero, and
// other kinds go through their text, so "42" gives 42 and "4.5" gives 0.
int64_t annToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kInt64:
      return v.int64();
    case Value::Kind::kUint64:
      return static_cast<int64_t>(v.uint64());
    case Value::Kind::kBool:
      return v.boolean() ? 1 : 0;
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64: {
      double d = v.kind() == Value::Kind::kFloat32 ? v.float32() : v.float64();
      // Out of range or NaN cannot be truncated meaningfully.
      if (!(std::fabs(d) < 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    default:
      return ParseDecimal(v.ToText());
  }
}

std::string annAsString(const Value& v) { return v.is_null() ? std::string() : v.ToText(); }

// A missing column reads as a shared NULL value instead of failing.
const Value& Cell(const RowMap& row, const char* column) {
  static const Value kNull;
  auto it = row.find(column);
  return it == row.end() ? kNull : it->second;
}

std::string Trimmed(const Value& v) { return std::string(platform::TrimSpace(annAsString(v))); }

// Every "<" up to the next ">" with at least one character between, replaced by `with`.
std::string ReplaceTags(std::string_view s, std::string_view with) {
  // A '<' with no later '>', or with '>' right after it as in "<>", is kept as text. "a<b>c<" with
  // "" gives "ac<".
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      size_t close = s.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        out.append(with);
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Values outside 1..max fall back to the default rather than being capped: Clamp(500, 200, 100)
// returns 100, not 200.
int64_t Clamp(int value, int max, int fallback) {
  return value >= 1 && value <= max ? value : fallback;
}

// Pages are 1-based, and page 0 or below reads from the start; page 3 of size 20 gives offset 40.
int64_t Offset(int page, int64_t size) { return page <= 0 ? 0 : size * (page - 1); }

AnnouncementSummary MapSummary(const RowMap& row) {
  AnnouncementSummary s;
  s.ID = annToInt64(Cell(row, "id"));
  s.Title = Trimmed(Cell(row, "title"));
  s.PublishedAt = annToInt64(Cell(row, "published_at"));
  s.ShowInNav = annToInt64(Cell(row, "show_in_nav")) != 0;
  s.SortOrder = annToInt64(Cell(row, "sort_order"));
  s.NavTextColor = NormalizeNavTextColor(annAsString(Cell(row, "nav_text_color")));
  return s;
}

AnnouncementAdminRow mapAnnouncementAdminRow(const RowMap& row) {
  AnnouncementAdminRow a;
  a.ID = annToInt64(Cell(row, "id"));
  a.ShowInNav = annToInt64(Cell(row, "show_in_nav")) != 0;
  a.NavTextColor = NormalizeNavTextColor(annAsString(Cell(row, "nav_text_color")));
  a.SortOrder = annToInt64(Cell(row, "sort_order"));
  a.Status = annToInt64(Cell(row, "status"));
  a.Title = Trimmed(Cell(row, "title"));
  a.Body = annAsString(Cell(row, "body"));
  a.PublishedAt = annToInt64(Cell(row, "published_at"));
  a.CreatedAt = annToInt64(Cell(row, "created_at"));
  a.UpdatedAt = annToInt64(Cell(row, "updated_at"));
  a.CreatedBy = annToInt64(Cell(row, "created_by"));
  return a;
}

// The count, then one page of rows, mapped by `map`.
template <typename T, typename Map>
Result<AnnouncementPage<T>> ListPage(db::Database& db, const std::string& count_sql,
                                     const std::string& rows_sql, int64_t size, int page, Map map) {
  auto total = db.GetOnePrepared(count_sql);
  if (!total) return total.error();
  // Placeholders bind LIMIT size first, then OFFSET, matching the order in every rows_sql passed
  // here.
  auto rows = db.GetAllPrepared(rows_sql, {size, Offset(page, size)});
  if (!rows) return rows.error();
  AnnouncementPage<T> out;
  // Total is the first cell of the count query, coerced by annToInt64.
  out.Total = annToInt64(*total);
  for (const RowMap& row : *rows) out.Items.push_back(map(row));
  return out;
}

}  // namespace

// Accepts only "#rgb" or "#rrggbb" after trimming, and returns it lower-cased; anything else
// becomes "". " #ABC " gives "#abc", and "#abcd" gives "".
std::string NormalizeNavTextColor(std::string_view text) {
  std::string_view t = platform::TrimSpace(text);
  if ((t.size() != 4 && t.size() != 7) || t[0] != '#') return "";
  for (char c : t.substr(1)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
  }
  return platform::ToLowerASCII(t);
}

std::string sanitizeAnnouncementTitle(std::string_view title) {
  // The column is utf8mb4: stray bytes would make the insert fail.
  std::string valid = platform::ToValidUTF8(title);
  // Tags are removed before entity decoding, so decoded text is not scanned for tags again. The
  // final trim and the kAnnouncementTitleMaxChars cut apply to the decoded text.
  std::string untagged = ReplaceTags(platform::TrimSpace(valid), "");
  std::string decoded = platform::html::UnescapeHTML(untagged);
  return std::string(platform::CutRunes(platform::TrimSpace(decoded), kAnnouncementTitleMaxChars));
}

// Without a database the nav is empty rather than failing, and a limit outside 1..20 becomes 8.
// The generation is read during the cache lookup, before the query, so a save or delete during the
// query keeps Put from storing this result.
Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit) {
  auto db = db::GetDB();
  if (!db) return std::vector<AnnouncementSummary>{};
  const int64_t n = Clamp(limit, 20, 8);
  uint64_t generation = 0;
  if (auto cached = Nav().Get(db, n, &generation)) return std::move(*cached);
  auto rows = db->GetAllPrepared(std::string("SELECT ") + kSummaryColumns +
                                     " FROM vk_announcements WHERE status = 1 AND show_in_nav = 1 "
                                     "ORDER BY sort_order ASC, id DESC LIMIT ?",
                                 {n});
  if (!rows) return rows.error();
  std::vector<AnnouncementSummary> out;
  for (const RowMap& row : *rows) {
    AnnouncementSummary s = MapSummary(row);
    // Rows whose trimmed title is empty are skipped, so fewer than n items may come back.
    // ShowInNav is forced true because the query has already filtered on it.
    if (s.Title.empty()) continue;
    s.ShowInNav = true;
    out.push_back(std::move(s));
  }
  Nav().Put(db, n, generation, out);
  return out;
}

void DropAnnouncementsNavCacheForTest() { Nav().Drop(); }

// Only status 1 rows, newest publish time first; a size outside 1..100 becomes 20.
Result<AnnouncementPage<AnnouncementSummary>> ListAnnouncementsPublic(int page, int size) {
  auto db = db::GetDB();
  if (!db) return AnnouncementPage<AnnouncementSummary>{};
  return ListPage<AnnouncementSummary>(*db,
                                       "SELECT COUNT(*) FROM vk_announcements WHERE status = 1",
                                       std::string("SELECT ") + kSummaryColumns +
                                           " FROM vk_announcements WHERE status = 1 "
                                           "ORDER BY published_at DESC, id DESC LIMIT ? OFFSET ?",
                                       Clamp(size, 100, 20), page, MapSummary);
}

Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id) {
  if (id <= 0) return Error("invalid id");
  auto db = db::GetDB();
  if (!db) return NoDatabase();
  auto row = db->GetRowPrepared(
      "SELECT id, title, body, published_at FROM vk_announcements "
      "WHERE id = ? AND status = 1 LIMIT 1",
      {id});
  if (!row) return row.error();
  // An id cell of 0, or a missing or NULL one, counts as not found. The body is sanitized on every
  // read, not only when it is saved.
  if (!row->has_value() || annToInt64(Cell(**row, "id")) == 0) return Error("not found");
  const RowMap& m = **row;
  AnnouncementDetail d;
  d.ID = annToInt64(Cell(m, "id"));
  d.Title = Trimmed(Cell(m, "title"));
  d.Body = site::SanitizePublicPageHTML(annAsString(Cell(m, "body")));
  d.PublishedAt = annToInt64(Cell(m, "published_at"));
  return d;
}

// Lists every status, newest id first; a size outside 1..200 becomes 100.
Result<AnnouncementPage<AnnouncementAdminRow>> ListAnnouncementsAdmin(int page, int size) {
  auto db = db::GetDB();
  if (!db) return AnnouncementPage<AnnouncementAdminRow>{};
  return ListPage<AnnouncementAdminRow>(
      *db, "SELECT COUNT(*) FROM vk_announcements",
      std::string("SELECT ") + kAdminColumns +
          " FROM vk_announcements ORDER BY id DESC LIMIT ? OFFSET ?",
      Clamp(size, 200, 100), page, mapAnnouncementAdminRow);
}

Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id) {
  if (id <= 0) return Error("invalid id");
  auto db = db::GetDB();
  if (!db) return NoDatabase();
  auto row = db->GetRowPrepared(
      std::string("SELECT ") + kAdminColumns + " FROM vk_announcements WHERE id = ? LIMIT 1", {id});
  if (!row) return row.error();
  if (!row->has_value()) return Error("not found");
  return mapAnnouncementAdminRow(**row);
}

// Fails on the first problem: a title empty after sanitizing, a sanitized body over
// kAnnouncementBodyMaxBytes, or a body with no text once tags are replaced. Any status other than
// 1 is stored as 0, and an invalid color as "". An id of 0 or below inserts and returns
// InsertPrepared's result; otherwise the row must exist, and id is returned after the update.
Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t creator_id, bool show_in_nav,
                                      std::string_view nav_text_color, int64_t sort_order,
                                      int64_t status, std::string_view title,
                                      std::string_view body) {
  auto db = db::GetDB();
  if (!db) return NoDatabase();
  std::string clean_title = sanitizeAnnouncementTitle(title);
  if (clean_title.empty()) return Error("标题不能为空");
  std::string clean_body = site::SanitizePublicPageHTML(body);
  if (clean_body.size() > kAnnouncementBodyMaxBytes) return Error("正文过长");
  // Replacing tags with spaces before trimming makes a body made only of markup, such as
  // "<p></p>", count as empty.
  if (platform::TrimSpace(ReplaceTags(clean_body, " ")).empty()) return Error("正文不能为空");
  std::string color = NormalizeNavTextColor(nav_text_color);
  int64_t stored_status = status == 1 ? 1 : 0;
  int64_t nav = show_in_nav ? 1 : 0;
  int64_t now = static_cast<int64_t>(::time(nullptr));

  // Dropped after the write, whatever its outcome: a failed statement may still have run.
  struct DropNav {
    ~DropNav() { Nav().Drop(); }
  } drop_nav;
  if (id <= 0) {
    return db->InsertPrepared(
        "INSERT INTO vk_announcements (show_in_nav, nav_text_color, sort_order, status, title, "
        "body, published_at, created_at, updated_at, created_by) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {nav, color, sort_order, stored_status, clean_title, clean_body,
         stored_status == 1 ? now : int64_t{0}, now, now, creator_id});
  }
  // Reading the row first makes an update of a missing id return GetAnnouncementAdmin's not-found
  // error; the cache is still dropped.
  auto existing = GetAnnouncementAdmin(id);
  if (!existing) return existing.error();
  int64_t published_at = existing->PublishedAt;
  // The first publish time is kept across edits: a row gets now only when published for the first
  // time, and unpublishing leaves the stored time as it is.
  if (stored_status == 1 && published_at <= 0) published_at = now;
  auto updated = db->UpdatePrepared(
      "UPDATE vk_announcements SET show_in_nav = ?, nav_text_color = ?, sort_order = ?, "
      "status = ?, title = ?, body = ?, published_at = ?, updated_at = ? WHERE id = ?",
      {nav, color, sort_order, stored_status, clean_title, clean_body, published_at, now, id});
  if (!updated) return updated.error();
  return id;
}

Result<void> DeleteAnnouncementAdmin(int64_t id) {
  if (id <= 0) return Error("invalid id");
  auto db = db::GetDB();
  if (!db) return NoDatabase();
  auto deleted = db->DeletePrepared("DELETE FROM vk_announcements WHERE id = ?", {id});
  // The cache is dropped whether or not the delete reports success.
  Nav().Drop();
  if (!deleted) return deleted.error();
  return platform::Ok();
}

}  // namespace vorkel::site

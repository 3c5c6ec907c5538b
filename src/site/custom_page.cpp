/*
 * Keeps the administrator's custom public pages in cache/site_pages_custom.json and an in-memory
 * copy in CustomState, loaded on first use. Stems are normalised (trimmed, lower-cased) everywhere
 * and checked against a pattern and a reserved list. Create and delete hold the change mutex
 * throughout: they persist the page list first (file, then memory), then update the navigation
 * through detail::SaveSitePagesNavLocked, only logging its failure, and finally write or remove
 * public-page overlays. The change mutex is always taken before the list lock, and the list lock
 * is never held across calls to other modules.
 */
#include "site/custom_page.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "config/product.h"
#include "i18n/i18n.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/regex/regex.h"
#include "site/custom_page_internal.h"
#include "site/public_page.h"
#include "site/stored_file.h"

namespace vorkel::site {
namespace {

using platform::Error;
using platform::Result;

constexpr const char* kCacheDir = "cache";
constexpr const char* kCustomPagesPath = "cache/site_pages_custom.json";
constexpr const char* kOverlayRoot = "cache/public_pages";
// The pattern below also caps stems at 32 characters; this limit gives the earlier "too long"
// message.
constexpr size_t kCustomStemMaxChars = 32;

const std::set<std::string, std::less<>>& ReservedStems() {
  static const std::set<std::string, std::less<>> reserved = {
      "admin",       "api",           "login",    "register",  "logout",      "install",
      "static",      "template",      "assets",   "cache",     "data",        "language",
      "filestore",   "announcements", "search",   "user",      "users",       "share",
      "oauth",       "captcha",       "monitors", "dashboard", "favicon.ico", "robots.txt",
      "sitemap.xml", "widget",        "sdk",      "health",    "status",      "help",
      "terms",       "privacy",       "contact",  "about"};
  return reserved;
}

// loaded tells an empty list from one not yet read.
struct CustomState {
  // Guards the members below. Taken after the change lock.
  std::shared_mutex mu;
  bool loaded = false;
  std::vector<SitePageCustomItem> items;
};

CustomState& C() {
  static CustomState state;
  return state;
}

// E.g. " FAQ " becomes "faq".
std::string NormalizeCustomStem(std::string_view stem) {
  return platform::ToLower(platform::TrimSpace(stem));
}

// Ties on Sort fall back to Stem; items equal on both keep their input order.
void SortByPosition(std::vector<SitePageCustomItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.Sort != b.Sort) return a.Sort < b.Sort;
    return a.Stem < b.Stem;
  });
}

Result<SitePageCustomItem> DecodeCustomItem(const platform::json::Value& v) {
  SitePageCustomItem item;
  Result<void> r = platform::json::ExpectObject(v, "include.SitePageCustomItem");
  if (r) r = platform::json::GetString(v, "stem", &item.Stem);
  if (r) r = platform::json::GetString(v, "label", &item.Label);
  if (r) r = platform::json::GetInt(v, "sort", &item.Sort);
  if (!r) return r.error();
  return item;
}

// The items of the file's bytes; nullopt when they do not read.
std::optional<std::vector<SitePageCustomItem>> DecodeCustomPagesFile(std::string_view data) {
  auto parsed = platform::json::Parse(data, {.skip_bom = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<SitePageCustomItem> decoded;
  const platform::json::Value* items = parsed->FindField("items");
  if (items == nullptr || items->is_null()) return decoded;
  if (!items->is_array()) return std::nullopt;
  for (const auto& v : items->items()) {
    auto item = DecodeCustomItem(v);
    if (!item) return std::nullopt;  // One bad item makes the whole file unreadable.
    decoded.push_back(std::move(*item));
  }
  return decoded;
}

// An unreadable file yields an empty list. Stems are normalised, then invalid or reserved ones and
// later duplicates are dropped; e.g. "Faq" then "faq" keeps only the first, and "About" is dropped
// as reserved.
std::vector<SitePageCustomItem> LoadSitePagesCustomFromDisk() {
  auto data = platform::fs::ReadFile(kCustomPagesPath);
  if (!data) return {};
  auto read = DecodeCustomPagesFile(*data);
  if (!read) return {};
  std::vector<SitePageCustomItem> decoded = std::move(*read);
  std::vector<SitePageCustomItem> out;
  std::set<std::string, std::less<>> seen;
  for (SitePageCustomItem& item : decoded) {
    item.Stem = NormalizeCustomStem(item.Stem);
    if (!ValidateCustomPublicPageStem(item.Stem).ok()) continue;
    if (!seen.insert(item.Stem).second) continue;
    item.Label =
        std::string(platform::CutRunes(platform::TrimSpace(item.Label), kSitePageLabelMaxChars));
    out.push_back(std::move(item));
  }
  SortByPosition(out);
  return out;
}

// Memory is replaced only after the file write succeeds; the list is stored in the order given,
// not re-sorted.
Result<void> PersistSitePagesCustom(const std::vector<SitePageCustomItem>& list) {
  if (auto r = platform::fs::MkdirAll(kCacheDir, 0755); !r) return r;
  platform::json::Value items = platform::json::Value::Array();
  for (const SitePageCustomItem& item : list) {
    platform::json::Value v = platform::json::Value::Object();
    v.Set("stem", item.Stem).Set("label", item.Label).Set("sort", item.Sort);
    items.Append(std::move(v));
  }
  platform::json::Value doc = platform::json::Value::Object();
  doc.Set("items", std::move(items));
  auto readable = [](std::string_view d) { return DecodeCustomPagesFile(d).has_value(); };
  if (auto r = ReplaceStoredFile(kCustomPagesPath, platform::json::EncodeIndent(doc), readable);
      !r) {
    return r;
  }
  std::unique_lock lock(C().mu);
  C().items = list;
  C().loaded = true;
  return platform::Ok();
}

// Best effort inside create and delete: the page change stands either way.
void SaveNavQuietly(const std::vector<SitePageNavItem>& items) {
  if (auto r = detail::SaveSitePagesNavLocked(items); !r) {
    platform::Logf("[pages] save footer navigation: %v", r.error());
  }
}

// Each subdirectory of cache/public_pages is treated as one locale; a missing root sets ec and the
// loop removes nothing.
void RemoveOverlaysEverywhere(const std::string& stem) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(kOverlayRoot, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    // Failures are ignored: a leftover overlay of a deleted page is never served.
    (void)platform::fs::RemoveIfExists((it->path() / (stem + ".json")).string());
  }
}

}  // namespace

namespace detail {

// Shared with the navigation code, whose Locked save expects this mutex already held.
std::mutex& SitePagesChangeMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace detail

// Checks run in this order: empty, length, pattern, reserved. The pattern needs a letter plus 1 to
// 31 more characters, so "a" fails the pattern and a 33-character stem fails as too long.
Result<void> ValidateCustomPublicPageStem(std::string_view stem) {
  static const platform::regex::Regexp kStem =
      platform::regex::Regexp::MustCompile("^[a-z][a-z0-9-]{1,31}$");
  std::string s = NormalizeCustomStem(stem);
  if (s.empty()) return Error("page stem is required");
  if (platform::RuneCount(s) > kCustomStemMaxChars) return Error("page stem too long");
  if (!kStem.PartialMatch(s)) {
    return Error("page stem must be lowercase letters, digits, hyphen; start with a letter");
  }
  if (ReservedStems().count(s) != 0) return Error("page stem is reserved");
  return platform::Ok();
}

std::vector<SitePageCustomItem> LoadSitePagesCustom() {
  {
    std::shared_lock lock(C().mu);
    if (C().loaded) return C().items;
  }
  // The disk read calls into nothing else, so it may run under the list lock.
  std::unique_lock lock(C().mu);
  // Re-checked under the exclusive lock, since another thread may have loaded between the two
  // locks.
  if (!C().loaded) {
    C().items = LoadSitePagesCustomFromDisk();
    C().loaded = true;
  }
  return C().items;
}

bool IsCustomPublicPageStem(std::string_view stem) {
  std::string s = NormalizeCustomStem(stem);
  // A blank stem returns false without loading the list.
  if (s.empty()) return false;
  for (const SitePageCustomItem& item : LoadSitePagesCustom()) {
    if (item.Stem == s) return true;
  }
  return false;
}

std::vector<std::string> AllEditablePublicPageStems() {
  std::vector<std::string> stems = BuiltinPublicPageStems();
  for (const SitePageCustomItem& item : LoadSitePagesCustom()) stems.push_back(item.Stem);
  return stems;
}

std::string CustomPublicPageLabel(std::string_view stem) {
  std::string s = NormalizeCustomStem(stem);
  for (const SitePageCustomItem& item : LoadSitePagesCustom()) {
    if (item.Stem != s) continue;
    std::string_view label = platform::TrimSpace(item.Label);
    return label.empty() ? item.Stem : std::string(label);
  }
  return "";
}

Result<void> CreateCustomPublicPage(std::string_view stem, std::string_view label,
                                    std::string_view locale) {
  // Held through the list, navigation and overlay writes, so concurrent creates cannot both pass
  // the duplicate and limit checks.
  std::scoped_lock change(detail::SitePagesChangeMu());
  std::string s = NormalizeCustomStem(stem);
  if (auto r = ValidateCustomPublicPageStem(s); !r) return r;
  std::string name(platform::TrimSpace(label));
  // A blank label falls back to the stem before the length check.
  if (name.empty()) name = s;
  if (platform::RuneCount(name) > kSitePageLabelMaxChars) return Error("label too long");

  std::vector<SitePageCustomItem> list = LoadSitePagesCustom();
  if (list.size() >= kMaxCustomPublicPages) return Error("custom page limit reached");
  // The new page sorts after every built-in and custom page; e.g. with 5 built-ins and custom
  // sorts 60 and 70 it gets 80, with none it gets 60. Being strictly larger, appending keeps the
  // list sorted.
  int64_t sort = 10 * static_cast<int64_t>(BuiltinPublicPageStems().size());
  for (const SitePageCustomItem& item : list) {
    if (item.Stem == s) return Error("page stem already exists");
    sort = std::max(sort, item.Sort);
  }
  sort += 10;
  list.push_back({s, name, sort});
  if (auto r = PersistSitePagesCustom(list); !r) return r;

  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  // The entry starts enabled, with the page's label, path and sort.
  nav.push_back({s, true, name, PublicPagePathForStem(s), sort});
  SaveNavQuietly(nav);

  std::string overlay_locale = i18n::NormalizeLocale(locale);
  if (overlay_locale.empty()) overlay_locale = config::GetDefaultLocale();
  // Its error is returned even though the page and its navigation entry already exist.
  return SavePublicPageOverlay(
      overlay_locale, s,
      {{std::string(kPageTitleKey), name}, {std::string(kPageBodyKey), "<p></p>"}});
}

Result<void> DeleteCustomPublicPage(std::string_view stem) {
  std::scoped_lock change(detail::SitePagesChangeMu());
  std::string s = NormalizeCustomStem(stem);
  // Normalises first, then looks the stem up in the loaded list.
  if (!IsCustomPublicPageStem(s)) return Error("not a custom page");

  std::vector<SitePageCustomItem> list = LoadSitePagesCustom();
  std::erase_if(list, [&](const SitePageCustomItem& item) { return item.Stem == s; });
  // The list is persisted before the navigation and overlays, so a failure here leaves everything
  // unchanged.
  if (auto r = PersistSitePagesCustom(list); !r) return r;

  std::vector<SitePageNavItem> nav = LoadSitePagesNav();
  std::erase_if(nav, [&](const SitePageNavItem& item) { return item.Stem == s; });
  SaveNavQuietly(nav);

  RemoveOverlaysEverywhere(s);
  return platform::Ok();
}

// The list lock is released before the navigation reset is called.
void ResetSitePagesForTest() {
  {
    std::unique_lock lock(C().mu);
    C().loaded = false;
    C().items.clear();
  }
  detail::ResetSitePagesNavForTest();
}

}  // namespace vorkel::site

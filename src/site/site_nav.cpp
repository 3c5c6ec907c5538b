// The footer navigation half of custom_page.h.
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "site/custom_page.h"
#include "site/custom_page_internal.h"
#include "site/public_page.h"
#include "site/stored_file.h"

namespace vorkel::site {
namespace {

using platform::Error;
using platform::Result;

constexpr const char* kCacheDir = "cache";
// Relative to the working directory; holds an object whose "items" array has one object per
// navigation item.
constexpr const char* kNavPath = "cache/site_pages_nav.json";

struct NavState {
  // Guards the members below. Taken after the change lock; never held while calling into
  // the custom page list or the public page module.
  std::shared_mutex mu;
  // Separates "never loaded" from an empty list; only LoadSitePagesNav, a save and the test reset
  // change it.
  bool loaded = false;
  std::vector<SitePageNavItem> items;
};

NavState& N() {
  static NavState state;
  return state;
}

// Position 0 gives 10, 1 gives 20 and 4 gives 50; the gaps leave room for stored sort values
// between defaults.
int64_t DefaultSort(size_t position) { return static_cast<int64_t>(position + 1) * 10; }

bool IsExternalURL(std::string_view url) {
  std::string lower = platform::ToLower(url);
  // A protocol-relative "//host/..." leaves the site as surely as an absolute URL does.
  return platform::HasPrefix(lower, "http://") || platform::HasPrefix(lower, "https://") ||
         platform::HasPrefix(lower, "//");
}

// An empty URL falls back to the page's own path. The script-like schemes are refused in any
// letter case before any other check.
Result<std::string> NormalizeSitePageNavURL(std::string_view url, std::string_view stem) {
  std::string_view trimmed = platform::TrimSpace(url);
  if (trimmed.empty()) return PublicPagePathForStem(stem);
  std::string lower = platform::ToLower(trimmed);
  for (std::string_view scheme : {"javascript:", "data:", "vbscript:"}) {
    if (platform::HasPrefix(lower, scheme)) return Error("unsafe url scheme");
  }
  if (platform::HasPrefix(lower, "http://") || platform::HasPrefix(lower, "https://")) {
    auto parsed = platform::url::Parse(trimmed);
    // An absolute URL must parse and name a host; it is then kept as trimmed, not rebuilt from the
    // parse.
    if (!parsed || parsed->host.empty()) return Error("invalid external url");
    return std::string(trimmed);
  }
  // Site-relative paths, including protocol-relative //host ones, pass once they have no ".."
  // anywhere and no whitespace, angle bracket or quote.
  if (platform::HasPrefix(trimmed, "/")) {
    if (platform::Contains(trimmed, "..")) return Error("url path traversal denied");
    if (trimmed.find_first_of(" \t\r\n<>\"'") != std::string_view::npos) {
      return Error("invalid url characters");
    }
    return std::string(trimmed);
  }
  return Error("url must start with / or http(s)://");
}

// Used for every editable page the stored list leaves out: enabled, with the page's own path and
// the default sort for its position.
SitePageNavItem DefaultNavItem(const std::string& stem, size_t position) {
  SitePageNavItem item;
  item.Stem = stem;
  item.Enabled = true;
  item.Label = CustomPublicPageLabel(stem);  // "" for a built-in page.
  item.URL = PublicPagePathForStem(stem);
  item.Sort = DefaultSort(position);
  return item;
}

void SortByPosition(std::vector<SitePageNavItem>& items) {
  // Equal sort values fall back to stem order, so the result does not depend on the input order.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.Sort != b.Sort) return a.Sort < b.Sort;
    return a.Stem < b.Stem;
  });
}

// Entries are keyed by trimmed stem, so a repeated stem keeps its last entry. Entries naming no
// page are dropped silently, but one over-long label or bad URL fails the whole list.
Result<std::vector<SitePageNavItem>> NormalizeSitePageNavItems(
    const std::vector<SitePageNavItem>& items) {
  std::map<std::string, SitePageNavItem, std::less<>> recorded;
  for (const SitePageNavItem& given : items) {
    SitePageNavItem item = given;
    item.Stem = std::string(platform::TrimSpace(given.Stem));
    if (!IsPublicPageOverlayStem(item.Stem)) continue;
    item.Label = std::string(platform::TrimSpace(given.Label));
    if (platform::RuneCount(item.Label) > kSitePageLabelMaxChars) return Error("label too long");
    auto url = NormalizeSitePageNavURL(given.URL, item.Stem);
    if (!url) return url.error();
    item.URL = std::move(*url);
    recorded[item.Stem] = std::move(item);
  }
  std::vector<SitePageNavItem> out;
  // The output has exactly one item per editable stem, the stored one where given and a default
  // elsewhere; a recorded stem outside this list is dropped.
  const std::vector<std::string> stems = AllEditablePublicPageStems();
  for (size_t i = 0; i < stems.size(); ++i) {
    auto it = recorded.find(stems[i]);
    if (it == recorded.end()) {
      out.push_back(DefaultNavItem(stems[i], i));
      continue;
    }
    // A sort of 0 counts as unset; for example the third stem stored with sort 0 gets 30.
    if (it->second.Sort == 0) it->second.Sort = DefaultSort(i);
    out.push_back(it->second);
  }
  SortByPosition(out);
  return out;
}

std::vector<SitePageNavItem> DefaultSitePageNavItems() {
  std::vector<SitePageNavItem> out;
  const std::vector<std::string> stems = AllEditablePublicPageStems();
  for (size_t i = 0; i < stems.size(); ++i) out.push_back(DefaultNavItem(stems[i], i));
  return out;
}

Result<std::vector<SitePageNavItem>> DecodeNavFile(std::string_view data) {
  // Unlike the shipped page texts, a leading byte-order mark is accepted here.
  auto parsed = platform::json::Parse(data, {.skip_bom = true});
  if (!parsed) return parsed.error();
  if (auto r = platform::json::ExpectObject(*parsed, "include.sitePagesNavFile"); !r) {
    return r.error();
  }
  std::vector<SitePageNavItem> items;
  const platform::json::Value* list = parsed->FindField("items");
  // A missing or null items field gives an empty list, which normalising turns into the full
  // default set.
  if (list == nullptr || list->is_null()) return items;
  if (!list->is_array()) return Error("json: cannot unmarshal items");
  for (const auto& v : list->items()) {
    SitePageNavItem item;
    Result<void> r = platform::json::ExpectObject(v, "include.SitePageNavItem");
    if (r) r = platform::json::GetString(v, "stem", &item.Stem);
    if (r) r = platform::json::GetBool(v, "enabled", &item.Enabled);
    if (r) r = platform::json::GetString(v, "label", &item.Label);
    if (r) r = platform::json::GetString(v, "url", &item.URL);
    if (r) r = platform::json::GetInt(v, "sort", &item.Sort);
    // Any malformed item rejects the whole file rather than just that item.
    if (!r) return r.error();
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<SitePageNavItem>> ReadNavFile() {
  auto data = platform::fs::ReadFile(kNavPath);
  if (!data) return data.error();
  return DecodeNavFile(*data);
}

// REQUIRES: no list lock held (normalising reads the custom page list).
std::vector<SitePageNavItem> LoadSitePagesNavFromDisk() {
  auto items = ReadNavFile();
  // Read, decode and normalise failures are not reported: each falls back to the defaults, and the
  // file is left as it is.
  if (!items) return DefaultSitePageNavItems();
  auto normalized = NormalizeSitePageNavItems(*items);
  if (!normalized) return DefaultSitePageNavItems();
  return std::move(*normalized);
}

std::string DefaultFooterLabel(const std::string& stem) {
  // Preference order: the custom page's label, then the footer.link_<stem> translation, then the
  // stem itself. A lookup that returns the key unchanged counts as untranslated.
  if (std::string label = CustomPublicPageLabel(stem); !label.empty()) return label;
  const std::string key = "footer.link_" + stem;
  std::string text(platform::TrimSpace(i18n::T(key)));
  if (!text.empty() && text != key) return text;
  return stem;
}

}  // namespace

namespace detail {

// Normalising first means an invalid list writes nothing; the file receives the full normalised
// list with defaults included, not the items as given.
Result<void> SaveSitePagesNavLocked(const std::vector<SitePageNavItem>& items) {
  auto normalized = NormalizeSitePageNavItems(items);
  if (!normalized) return normalized.error();
  if (auto r = platform::fs::MkdirAll(kCacheDir, 0755); !r) return r;
  platform::json::Value list = platform::json::Value::Array();
  for (const SitePageNavItem& item : *normalized) {
    platform::json::Value v = platform::json::Value::Object();
    v.Set("stem", item.Stem)
        .Set("enabled", item.Enabled)
        .Set("label", item.Label)
        .Set("url", item.URL)
        .Set("sort", item.Sort);
    list.Append(std::move(v));
  }
  platform::json::Value doc = platform::json::Value::Object();
  doc.Set("items", std::move(list));
  // The check given to ReplaceStoredFile accepts only bytes that DecodeNavFile reads back.
  if (auto r = ReplaceStoredFile(kNavPath, platform::json::EncodeIndent(doc),
                                 [](std::string_view d) { return DecodeNavFile(d).ok(); });
      !r) {
    return r;
  }
  // Memory is replaced only after the write succeeds, and loaded is set so LoadSitePagesNav stops
  // reading the file.
  std::unique_lock lock(N().mu);
  N().items = std::move(*normalized);
  N().loaded = true;
  return platform::Ok();
}

// Clearing loaded makes the next LoadSitePagesNav read the file again.
void ResetSitePagesNavForTest() {
  std::unique_lock lock(N().mu);
  N().loaded = false;
  N().items.clear();
}

}  // namespace detail

std::vector<SitePageNavItem> LoadSitePagesNav() {
  {
    std::shared_lock lock(N().mu);
    // The fast path returns a copy made under the shared lock.
    if (N().loaded) return N().items;
  }
  // The navigation is normalised against the custom pages, so they load first, and the
  // file is read without the navigation lock: normalising calls back into the page list.
  (void)LoadSitePagesCustom();
  std::vector<SitePageNavItem> fresh = LoadSitePagesNavFromDisk();
  std::unique_lock lock(N().mu);
  // Another thread may have loaded or saved while the file was read; its list is kept and this
  // read is thrown away.
  if (!N().loaded) {
    N().items = std::move(fresh);
    N().loaded = true;
  }
  return N().items;
}

Result<void> SaveSitePagesNav(const std::vector<SitePageNavItem>& items) {
  // Taken before any list or navigation lock, as the change lock's ordering rule requires.
  std::scoped_lock change(detail::SitePagesChangeMu());
  return detail::SaveSitePagesNavLocked(items);
}

std::vector<FooterNavLink> ResolveFooterNavLinks() {
  std::vector<FooterNavLink> links;
  // Iterates a returned copy, so no navigation lock is held while labels are resolved.
  for (const SitePageNavItem& item : LoadSitePagesNav()) {
    if (!item.Enabled) continue;
    FooterNavLink link;
    link.Stem = item.Stem;
    std::string_view label = platform::TrimSpace(item.Label);
    // Blank labels and URLs are filled in here rather than stored; for example a built-in page
    // with no label shows its footer.link_<stem> translation.
    link.Label = label.empty() ? DefaultFooterLabel(item.Stem) : std::string(label);
    std::string_view url = platform::TrimSpace(item.URL);
    link.URL = url.empty() ? PublicPagePathForStem(item.Stem) : std::string(url);
    // Set from the final URL, so //host paths and http(s) URLs count as external while other
    // /paths do not.
    link.External = IsExternalURL(link.URL);
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace vorkel::site

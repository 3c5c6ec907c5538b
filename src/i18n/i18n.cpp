#include "i18n/i18n.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "config/product.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace vorkel::i18n {
namespace {

namespace fs = std::filesystem;

using Catalog = std::map<std::string, std::string, std::less<>>;
// Page name -> that file's own catalog; a nested name is also there with "_" for "/".
using PageCatalogs = std::map<std::string, std::shared_ptr<const Catalog>, std::less<>>;

struct LocaleCatalogs {
  Catalog merged;
  PageCatalogs pages;
};

// Locale code -> catalogs. Published whole and never changed afterwards.
using Tables = std::map<std::string, LocaleCatalogs, std::less<>>;

struct State {
  // The locale lock. Guards the members below.
  std::shared_mutex mu;
  std::string base_dir = "language";
  std::string fallback = "en";
  std::shared_ptr<const Tables> tables;  // Null before the first successful load.
};

State& GetState() {
  static State state;
  return state;
}

struct Snapshot {
  std::string fallback;
  std::shared_ptr<const Tables> tables;
};

// Moves on whenever the published catalogs, the fallback locale or the base directory
// change, so per-thread copies of them can be checked without taking the locale lock.
std::atomic<uint64_t> g_generation{1};

void BumpGeneration() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// Every page translates dozens of keys: each thread keeps its own copy of the snapshot,
// so a lookup neither locks nor touches a shared reference count.
const Snapshot& TakeSnapshot() {
  thread_local uint64_t seen = 0;
  thread_local Snapshot snap;
  const uint64_t gen = g_generation.load(std::memory_order_acquire);
  if (gen != seen) {
    State& s = GetState();
    std::shared_lock lock(s.mu);
    snap = {s.fallback, s.tables};
    seen = gen;
  }
  return snap;
}

std::string BaseDir() {
  State& s = GetState();
  std::shared_lock lock(s.mu);
  return s.base_dir;
}

std::string FallbackLocale() {
  State& s = GetState();
  std::shared_lock lock(s.mu);
  return s.fallback;
}

bool IsCatalogName(std::string_view name) {
  return platform::ToLowerASCII(platform::fs::Ext(name)) == ".json";
}

using Visitor = std::function<bool(const std::string& relative)>;

// Visits the non-directory entries under `dir` depth-first, names in byte order, without
// following symbolic links. A directory that cannot be listed ends the walk with an error
// before any of its entries is visited; `visit` returning false ends it quietly.
platform::Result<void> WalkFiles(const fs::path& dir, const std::string& prefix,
                                 const Visitor& visit, bool* stopped) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    entries.emplace_back(it->path().filename().string(), fs::is_directory(st));
  }
  if (ec) return platform::Errorf("open %s: %s", dir.string(), ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (is_dir) {
      if (auto r = WalkFiles(dir / name, relative, visit, stopped); !r) return r;
      if (*stopped) return platform::Ok();
    } else if (!visit(relative)) {
      *stopped = true;
      return platform::Ok();
    }
  }
  return platform::Ok();
}

bool IsRealDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// localeDirHasJSON: any walk error before the first catalog file answers no.
bool LocaleDirHasJSON(const fs::path& dir) {
  if (!IsRealDirectory(dir)) return false;
  bool found = false;
  bool stopped = false;
  auto walked = WalkFiles(
      dir, "",
      [&](const std::string& relative) {
        found = IsCatalogName(fs::path(relative).filename().string());
        return !found;
      },
      &stopped);
  return walked.ok() && found;
}

const char* KindName(platform::json::Value::Kind kind) {
  using Kind = platform::json::Value::Kind;
  switch (kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kString:
      return "string";
    case Kind::kNull:
      return "null";
    default:
      return "number";
  }
}

// A JSON object of texts. null stands for an empty text (and a null document for an
// empty catalog); any other kind of value refuses the whole file.
platform::Result<Catalog> ParseCatalog(std::string_view content) {
  auto doc = platform::json::Parse(content);
  if (!doc) return doc.error();
  Catalog catalog;
  if (doc->is_null()) return catalog;
  if (!doc->is_object()) {
    return platform::Errorf("json: cannot unmarshal %s into an object of texts",
                            KindName(doc->kind()));
  }
  for (const auto& member : doc->members()) {
    if (member.value.is_null()) {
      catalog[member.key] = "";
    } else if (member.value.is_string()) {
      catalog[member.key] = member.value.AsString();
    } else {
      return platform::Errorf("json: cannot unmarshal %s into field %q of type string",
                              KindName(member.value.kind()), member.key);
    }
  }
  return catalog;
}

// registerPageCatalog
void RegisterPageCatalog(PageCatalogs* pages, std::string_view page_name,
                         const std::shared_ptr<const Catalog>& catalog) {
  std::string name(platform::TrimSpace(page_name));
  if (name.empty()) return;
  if (name.find('/') != std::string::npos) {
    std::string twin = name;
    std::replace(twin.begin(), twin.end(), '/', '_');
    (*pages)[twin] = catalog;
  }
  (*pages)[name] = catalog;
}

std::string PageName(const std::string& relative) {
  size_t slash = relative.rfind('/');
  size_t dot = relative.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return relative;
  return relative.substr(0, dot);
}

// loadLocaleDir
platform::Result<LocaleCatalogs> LoadLocaleDir(const fs::path& dir) {
  std::vector<std::string> names;
  bool stopped = false;
  if (IsRealDirectory(dir)) {
    auto walked = WalkFiles(
        dir, "",
        [&](const std::string& relative) {
          if (IsCatalogName(fs::path(relative).filename().string())) names.push_back(relative);
          return true;
        },
        &stopped);
    if (!walked) return walked.error();
  }
  if (names.empty()) return platform::Errorf("no json in %s", dir.string());
  std::sort(names.begin(), names.end());
  // common.json at the top loads first, so every other file can override it.
  auto common = std::find(names.begin(), names.end(), "common.json");
  if (common != names.end()) std::rotate(names.begin(), common, common + 1);

  LocaleCatalogs loaded;
  for (const std::string& relative : names) {
    auto content = platform::fs::ReadFile((dir / relative).string());
    if (!content) return content.error();
    auto catalog = ParseCatalog(*content);
    if (!catalog) return platform::Wrap("i18n: json %s: %w", relative, catalog.error());
    auto shared = std::make_shared<const Catalog>(std::move(*catalog));
    RegisterPageCatalog(&loaded.pages, PageName(relative), shared);
    for (const auto& [key, value] : *shared) loaded.merged[key] = value;
  }
  return loaded;
}

const LocaleCatalogs* FindLocale(const Snapshot& snap, std::string_view code) {
  if (!snap.tables) return nullptr;
  auto it = snap.tables->find(code);
  return it == snap.tables->end() ? nullptr : &it->second;
}

const std::string* NonEmptyText(const Catalog& catalog, std::string_view key) {
  auto it = catalog.find(key);
  return it == catalog.end() || it->second.empty() ? nullptr : &it->second;
}

std::string Translate(const Snapshot& snap, std::string_view code, std::string_view key) {
  const LocaleCatalogs* fallback = FindLocale(snap, snap.fallback);
  const LocaleCatalogs* current = FindLocale(snap, code);
  if (current == nullptr) current = fallback;
  if (current != nullptr) {
    if (const std::string* text = NonEmptyText(current->merged, key)) return *text;
  }
  if (fallback != nullptr) {
    if (const std::string* text = NonEmptyText(fallback->merged, key)) return *text;
  }
  return std::string(key);
}

const std::string* PageText(const Snapshot& snap, std::string_view code, std::string_view page,
                            std::string_view key) {
  const LocaleCatalogs* locale = FindLocale(snap, code);
  if (locale == nullptr) return nullptr;
  auto it = locale->pages.find(page);
  return it == locale->pages.end() ? nullptr : NonEmptyText(*it->second, key);
}

// normalizeLangFile
std::string_view NormalizeLangFile(std::string_view file) {
  std::string_view name = platform::TrimSpace(file);
  if (name.size() > 4 && name.ends_with(".json")) name.remove_suffix(5);
  return name;
}

// Context key of the request's locale; no other module uses it.
constexpr std::string_view kContextKey = "vorkel.include.locale";

// The request this thread serves, if any.
thread_local const platform::http::Request* t_bound_request = nullptr;

}  // namespace

std::string LanguageBaseDir() { return BaseDir(); }

void SetLanguageBaseDir(std::string_view directory) {
  if (platform::TrimSpace(directory).empty()) return;
  State& s = GetState();
  std::unique_lock lock(s.mu);
  s.base_dir.assign(directory);
  BumpGeneration();
}

namespace {

// What identifies a directory's contents cheaply: a new entry, a removed one or a file
// written directly in it changes its mtime; a replaced directory has a new inode.
struct DirStamp {
  bool ok = false;
  ino_t ino = 0;
  int64_t sec = 0, nsec = 0;
  bool operator==(const DirStamp&) const = default;
};

DirStamp StampOf(const fs::path& dir) {
  struct stat st {};
  DirStamp d;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return d;
  d.ok = true;
  d.ino = st.st_ino;
  d.sec = st.st_mtim.tv_sec;
  d.nsec = st.st_mtim.tv_nsec;
  return d;
}

// The scan of the language folder that every rendered page lists, kept while the folder and
// its subdirectories keep their stamps; a change deeper down is seen within kMaxScanAge.
struct LocaleScan {
  std::string base;
  DirStamp base_stamp;
  std::vector<std::pair<std::string, DirStamp>> dirs;  // every subdirectory seen
  std::vector<std::string> codes;                      // sorted; empty when none has a catalog
  bool failed = false;                                 // the folder could not be listed
  // A stamp this recent may not show a change made in the same clock tick: scan again.
  bool racy = false;
  std::chrono::steady_clock::time_point at;
};

constexpr std::chrono::seconds kMaxScanAge{10};

// Guards the cached scan; taken without the locale lock held.
std::mutex g_scan_mu;
std::optional<LocaleScan> g_scan;

bool ScanStillValid(const LocaleScan& scan, const std::string& base) {
  if (scan.racy || scan.base != base) return false;
  if (std::chrono::steady_clock::now() - scan.at > kMaxScanAge) return false;
  if (!(StampOf(base) == scan.base_stamp)) return false;
  for (const auto& [name, stamp] : scan.dirs) {
    if (!(StampOf(fs::path(base) / name) == stamp)) return false;
  }
  return true;
}

LocaleScan ScanLocales(const std::string& base_dir) {
  LocaleScan scan;
  scan.base = base_dir;
  scan.at = std::chrono::steady_clock::now();
  scan.base_stamp = StampOf(base_dir);
  fs::path base = base_dir;
  std::error_code ec;
  std::vector<std::string>& codes = scan.codes;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(st)) continue;
    const std::string name = it->path().filename().string();
    scan.dirs.emplace_back(name, StampOf(base / name));
    std::string code = platform::ToLower(platform::TrimSpace(name));
    if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    if (LocaleDirHasJSON(base / code)) codes.push_back(code);
  }
  scan.failed = static_cast<bool>(ec);
  std::sort(codes.begin(), codes.end());
  const int64_t recent = static_cast<int64_t>(std::time(nullptr)) - 2;
  scan.racy = scan.base_stamp.sec >= recent;
  for (const auto& d : scan.dirs) scan.racy = scan.racy || d.second.sec >= recent;
  return scan;
}

}  // namespace

std::vector<std::string> SupportedLocales() {
  const std::string base = BaseDir();
  std::vector<std::string> codes;
  bool failed = false;
  {
    std::scoped_lock lock(g_scan_mu);
    if (!g_scan || !ScanStillValid(*g_scan, base)) g_scan = ScanLocales(base);
    codes = g_scan->codes;
    failed = g_scan->failed;
  }
  if (failed) return {"zh-cn"};
  if (codes.empty()) codes.push_back(FallbackLocale());
  return codes;
}

platform::Result<void> InitLocales() {
  std::string fallback = NormalizeLocale(config::GetDefaultLocale());
  {
    State& s = GetState();
    std::unique_lock lock(s.mu);
    if (!fallback.empty()) s.fallback = fallback;
    fallback = s.fallback;
    BumpGeneration();
  }
  fs::path base = BaseDir();
  auto tables = std::make_shared<Tables>();
  for (const std::string& code : SupportedLocales()) {
    auto loaded = LoadLocaleDir(base / code);
    if (!loaded) {
      if (code == fallback) return loaded.error();
      continue;
    }
    (*tables)[code] = std::move(*loaded);
  }
  if (tables->find(fallback) == tables->end()) {
    return platform::Errorf("i18n: fallback locale %q not loaded", fallback);
  }
  State& s = GetState();
  std::unique_lock lock(s.mu);
  s.tables = std::move(tables);
  BumpGeneration();
  return platform::Ok();
}

void ReloadLocales() {
  // A failed reload keeps the catalogs already published.
  (void)InitLocales();
}

uint64_t CatalogGeneration() { return g_generation.load(std::memory_order_acquire); }

std::vector<LocaleOption> AvailableLocaleOptions() {
  // Every page lists the locales: the folder's stamps are looked at once a second per
  // thread, and at once after the catalogs are loaded again.
  constexpr auto kRecheck = std::chrono::seconds(1);
  thread_local uint64_t gen = 0;
  thread_local std::chrono::steady_clock::time_point at;
  thread_local std::vector<LocaleOption> cached;
  const auto now = std::chrono::steady_clock::now();
  const uint64_t current = CatalogGeneration();
  if (gen == current && now - at < kRecheck) return cached;
  std::vector<LocaleOption> options;
  for (const std::string& code : SupportedLocales()) {
    if (!LocaleAvailable(code)) continue;
    std::string label = "lang_" + code;
    std::replace(label.begin(), label.end(), '-', '_');
    options.push_back({code, label, ""});
  }
  cached = options;
  gen = current;
  at = now;
  return options;
}

std::string NormalizeLocale(std::string_view code) {
  // Every translation asks for the request's locale, nearly always one of these.
  if (code == "en" || code == "zh-cn") return std::string(code);
  std::string c = platform::ToLower(platform::TrimSpace(code));
  if (c == "cn" || c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-cn";
  if (c == "en" || c == "en-us" || c == "en-gb") return "en";
  // Only a plain name directly under the base can name a locale.
  if (c.empty() || c == "." || c == ".." ||
      c.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return "";
  }
  return LocaleDirHasJSON(fs::path(BaseDir()) / c) ? c : "";
}

bool LocaleAvailable(std::string_view code) { return FindLocale(TakeSnapshot(), code) != nullptr; }

std::string ResolveLocale(const platform::http::Request* request) {
  if (request != nullptr) {
    std::string query = request->Query().Get(kLocaleParam);
    std::string cookie = request->CookieValue(kLocaleParam).value_or("");
    for (const std::string* value : {&query, &cookie}) {
      std::string code = NormalizeLocale(*value);
      if (!code.empty() && LocaleAvailable(code)) return code;
    }
  }
  std::string code = NormalizeLocale(config::GetDefaultLocale());
  if (!code.empty() && LocaleAvailable(code)) return code;
  return FallbackLocale();
}

void SetLocaleCookie(platform::http::ResponseWriter& w, std::string_view code) {
  platform::http::Cookie cookie;
  cookie.name = std::string(kLocaleParam);
  cookie.value = NormalizeLocale(code);
  if (cookie.value.empty()) cookie.value = FallbackLocale();
  cookie.path = "/";
  cookie.max_age = 31536000;  // 365 days
  cookie.same_site = platform::http::SameSite::kLax;
  platform::http::SetCookie(w, cookie);
}

void ContextWithLocale(platform::http::Request& request, std::string_view code) {
  request.SetContextValue(std::string(kContextKey), std::string(code));
}

std::string LocaleFromContext(const platform::http::Request* request) {
  if (request == nullptr) return FallbackLocale();
  std::optional<std::string> stored = request->ContextValue(kContextKey);
  if (!stored) return FallbackLocale();
  std::string code = NormalizeLocale(*stored);
  return code.empty() ? FallbackLocale() : code;
}

RequestBinding::~RequestBinding() { t_bound_request = previous_; }

RequestBinding BindRequest(const platform::http::Request& request) {
  const platform::http::Request* previous = t_bound_request;
  t_bound_request = &request;
  return RequestBinding(previous);
}

void UnbindRequest() { t_bound_request = nullptr; }

std::string CurrentLocale() {
  if (t_bound_request == nullptr) return FallbackLocale();
  return LocaleFromContext(t_bound_request);
}

std::string T(std::string_view key) { return Translate(TakeSnapshot(), CurrentLocale(), key); }

std::string Tp(std::string_view file, std::string_view key) {
  std::string_view page = NormalizeLangFile(file);
  std::string code = CurrentLocale();
  const Snapshot& snap = TakeSnapshot();
  if (!page.empty()) {
    if (const std::string* text = PageText(snap, code, page, key)) return *text;
    if (code != snap.fallback) {
      if (const std::string* text = PageText(snap, snap.fallback, page, key)) return *text;
    }
  }
  return Translate(snap, code, key);
}

std::string TfList(std::string_view key, std::span<const platform::FmtArg> args) {
  return platform::SprintfList(T(key), args);
}

std::string TpfList(std::string_view file, std::string_view key,
                    std::span<const platform::FmtArg> args) {
  return platform::SprintfList(Tp(file, key), args);
}

}  // namespace vorkel::i18n

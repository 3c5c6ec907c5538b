/*
 * Serves the installer's language packs: each ./language/<folder>/install.json is a flat JSON
 * object of texts, and every incoming code is mapped to a folder name by InstallLangFolder before
 * any file is touched. ResolveInstallLang and SetInstallLangCookie pick and remember a folder
 * through the lang query value and a cookie, accepting a code only when its pack file exists.
 * LoadInstallBundle reads a pack once and keeps it in a process-wide cache, where InstallTr looks
 * up keys. The rest picks the product agreement file for the install pages and renders it as HTML,
 * turning simple markdown headings into h1 to h3 tags.
 */
#include "i18n/install_lang.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "config/product.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace vorkel::i18n {
namespace {

using platform::Error;
using platform::EscapeHTML;
using platform::Result;

// Resolved against the process's working directory, independent of the base directory set for the
// locale catalogs.
constexpr const char* kLanguageDir = "./language";
constexpr const char* kPackFile = "install.json";
// 365 days in seconds.
constexpr int64_t kInstallLangCookieMaxAge = 31536000;

// Entries are never evicted or refreshed: a pack edited after its first load is only seen again
// after ResetInstallBundlesForTest.
struct PackCache {
  // Guards `packs`. Never held during file access.
  std::shared_mutex mu;
  std::map<std::string, InstallBundle, std::less<>> packs;
};

PackCache& Cache() {
  static PackCache cache;
  return cache;
}

// Keeps a code from reaching outside ./language: separators, NUL, "." and ".." are refused, so
// PackPath always points one directory level down.
bool IsPlainDirName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string PackPath(const std::string& folder) {
  return std::string(kLanguageDir) + "/" + folder + "/" + kPackFile;
}

}  // namespace

const Error& ErrInstallPackNotExist() {
  static const Error err("file does not exist");
  return err;
}

// Lower-cases, then trims: "ZH_CN " gives "zh-cn", "fr" stays "fr", and "" stays "", which
// IsPlainDirName later refuses.
std::string InstallLangFolder(std::string_view code) {
  std::string c(platform::TrimSpace(platform::ToLower(code)));
  if (c == "zh" || c == "zh_cn" || c == "zh-hans") return "zh-cn";
  if (c == "en-us" || c == "en-gb" || c == "en_us") return "en";
  return c;
}

bool installLangPackExists(std::string_view code) {
  std::string folder = InstallLangFolder(code);
  if (!IsPlainDirName(folder)) return false;
  return platform::fs::Exists(PackPath(folder));
}

std::vector<std::string> ListInstallLanguages() {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(kLanguageDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string folder = InstallLangFolder(it->path().filename().string());
    if (folder.empty() || !installLangPackExists(folder)) continue;
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Order: lang query value, install cookie, build default locale, the first listed folder in byte
// order, then "zh-cn". An empty or unknown value falls through because installLangPackExists
// refuses it.
std::string ResolveInstallLang(const platform::http::Request* request) {
  if (request != nullptr) {
    std::string query = request->Query().Get("lang");
    if (installLangPackExists(query)) return InstallLangFolder(query);
    std::optional<std::string> cookie = request->CookieValue(kInstallLangCookie);
    if (cookie && installLangPackExists(*cookie)) return InstallLangFolder(*cookie);
  }
  std::string locale = config::GetDefaultLocale();
  if (installLangPackExists(locale)) return InstallLangFolder(locale);
  std::vector<std::string> listed = ListInstallLanguages();
  if (!listed.empty()) return listed.front();
  return "zh-cn";
}

void SetInstallLangCookie(platform::http::ResponseWriter* response, std::string_view code) {
  if (response == nullptr || !installLangPackExists(code)) return;
  platform::http::Cookie cookie;
  cookie.name = std::string(kInstallLangCookie);
  cookie.value = InstallLangFolder(code);
  // The char converts to the one-character string "/".
  cookie.path = '/';
  cookie.max_age = kInstallLangCookieMaxAge;
  cookie.same_site = platform::http::SameSite::kLax;
  platform::http::SetCookie(*response, cookie);
}

// Stricter than the locale catalogs: a null document gives an empty bundle, but a null member
// value refuses the whole file, as does any other non-string value.
Result<InstallBundle> loadJSONMap(const std::string& path) {
  auto data = platform::fs::ReadFile(path);
  if (!data) return platform::Wrap("i18n: read %s: %w", path, data.error());
  auto parsed = platform::json::Parse(*data);
  if (!parsed) return platform::Wrap("i18n: json %s: %w", path, parsed.error());
  InstallBundle out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    return platform::Wrap("i18n: json %s: %w", path,
                          Error("json: cannot unmarshal value into map of texts"));
  }
  for (const auto& member : parsed->members()) {
    if (!member.value.is_string()) {
      return platform::Wrap(
          "i18n: json %s: %w", path,
          platform::Errorf("json: cannot unmarshal value of %q into a text", member.key));
    }
    out[member.key] = member.value.AsString();
  }
  return out;
}

Result<InstallBundle> LoadInstallBundle(std::string_view code) {
  std::string folder = InstallLangFolder(code);
  // An unknown code falls back to the first listed pack rather than failing;
  // ErrInstallPackNotExist comes back only when no pack exists at all.
  if (folder.empty() || !installLangPackExists(folder)) {
    std::vector<std::string> listed = ListInstallLanguages();
    if (listed.empty()) return ErrInstallPackNotExist();
    folder = listed.front();
  }
  {
    std::shared_lock lock(Cache().mu);
    auto it = Cache().packs.find(folder);
    if (it != Cache().packs.end()) return it->second;
  }
  // Read with no lock held; two threads missing at once may both read the file, and the later
  // store wins.
  auto pack = loadJSONMap(PackPath(folder));
  if (!pack) return pack.error();
  std::unique_lock lock(Cache().mu);
  Cache().packs[folder] = *pack;
  return pack;
}

std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback) {
  auto pack = LoadInstallBundle(code);
  if (!pack) return std::string(fallback);
  auto it = pack->find(std::string(key));
  if (it == pack->end()) return std::string(fallback);
  // Whitespace-only texts count as missing; a found text comes back trimmed.
  std::string_view text = platform::TrimSpace(it->second);
  return text.empty() ? std::string(fallback) : std::string(text);
}

std::string InstallAgreementPath(std::string_view code) {
  const std::string folder = InstallLangFolder(code);
  // Product codes containing "zu" prefer their own agreement files, and the "en" folder tries the
  // _en variant first in each group. The final path is returned without an existence check, so a
  // missing file surfaces as the read error in LoadProductAgreementHTML.
  if (platform::Contains(config::GetProductCode(), "zu")) {
    if (folder == "en" && platform::fs::Exists("./install/product_agreement_zuvorkel_en.md")) {
      return "./install/product_agreement_zuvorkel_en.md";
    }
    if (platform::fs::Exists("./install/product_agreement_zuvorkel.md")) {
      return "./install/product_agreement_zuvorkel.md";
    }
  }
  if (folder == "en" && platform::fs::Exists("./install/product_agreement_en.md")) {
    return "./install/product_agreement_en.md";
  }
  return "./install/product_agreement.md";
}

ProductAgreement LoadProductAgreementHTML(std::string_view code) {
  ProductAgreement out;
  out.path = InstallAgreementPath(code);
  auto text = platform::fs::ReadFile(out.path);
  // On a read failure html stays empty while path still names the file that was tried.
  if (!text) {
    out.error = text.error();
    return out;
  }
  out.html = FormatProductAgreementHTML(*text);
  return out;
}

std::string convertAgreementMarkdownHeadings(std::string_view text) {
  std::vector<std::string> lines = platform::Split(text, "\n");
  for (std::string& line : lines) {
    std::string_view trimmed = platform::TrimSpace(line);
    int level = 0;
    std::string_view rest;
    // Only levels 1 to 3 are recognised; "#### x" matches no marker and is kept as written.
    // Example: "  ## Terms " becomes "<h2>Terms</h2>". Every other line passes through unescaped.
    for (auto [marker, n] : {std::pair{"### ", 3}, {"## ", 2}, {"# ", 1}}) {
      if (platform::HasPrefix(trimmed, marker)) {
        level = n;
        rest = platform::TrimSpace(trimmed.substr(std::string_view(marker).size()));
        break;
      }
    }
    if (level == 0 || rest.empty()) continue;
    line = platform::Sprintf("<h%d>%s</h%d>", level, EscapeHTML(rest), level);
  }
  return std::string(platform::TrimSpace(platform::Join(lines, "\n")));
}

std::string FormatProductAgreementHTML(std::string_view text) {
  std::string unix_text = platform::ReplaceAll(text, "\r\n", "\n");
  std::string_view trimmed = platform::TrimSpace(unix_text);
  if (trimmed.empty()) return "";
  std::string converted = convertAgreementMarkdownHeadings(trimmed);
  std::string lower = platform::ToLower(converted);
  // Any heading produced above satisfies this check, so a file with one heading is returned as
  // HTML with its other lines raw; "<p" also matches "<pre". With none of these tags, the whole
  // text is escaped and shown preformatted.
  for (std::string_view tag : {"<p", "<h1", "<h2", "<h3"}) {
    if (platform::Contains(lower, tag)) return converted;
  }
  return "<pre class=\"product-agreement-pre\">" + EscapeHTML(converted) + "</pre>";
}

void ResetInstallBundlesForTest() {
  std::unique_lock lock(Cache().mu);
  Cache().packs.clear();
}

}  // namespace vorkel::i18n

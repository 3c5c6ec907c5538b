/*
 * Serves the install wizard's page and its read-only JSON endpoints: the language packs, the
 * language list, the agreement text, the install check and the build details. The page handler
 * reads install/index.html from the working directory, and FillInstallPage splices the chosen
 * language's pack, the English pack, the language list and the language code into it at fixed
 * comment markers, so the page arrives with its texts inline. The language comes from
 * ResolveInstallLang unless a "lang" query overrides it, and a cookie then records that choice.
 * registerInstallRoutes wires these handlers together with the database-check, import and install
 * handlers into nine routes.
 */
#include "web/install/install.h"

#include <string>
#include <string_view>
#include <vector>

#include "config/product.h"
#include "i18n/install_lang.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "web/install/install_internal.h"
#include "web/install_state.h"
#include "web/router.h"

namespace vorkel::web::install {

namespace {

using install_detail::kJSONUTF8;
using install_detail::WriteInstallJSON;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Value;

constexpr char kInstallPagePath[] = "install/index.html";
// Each of these markers includes the default that follows it ("{}" for the packs, an empty string
// literal for the language), and ReplaceFirst swaps out the marker together with that default.
constexpr std::string_view kMarkerI18N = "/*__VK_INSTALL_I18N__*/{}";
constexpr std::string_view kMarkerI18NEN = "/*__VK_INSTALL_I18N_EN__*/{}";
// The language-list marker has no default of its own; ReplaceLanguageLists replaces the "[...]"
// that follows it and keeps the marker.
constexpr std::string_view kMarkerLangs = "/*__VK_INSTALL_LANGS__*/";
constexpr std::string_view kMarkerLang = "/*__VK_INSTALL_LANG__*/\"\"";

void MethodNotAllowed(ResponseWriter& w) {
  platform::http::WriteError(w, "Method not allowed", 405);
}

// The first "lang" query value, trimmed.
std::string QueryLang(const Request& r) {
  return std::string(platform::TrimSpace(r.Query().Get("lang")));
}

Value BundleJSON(const i18n::InstallBundle& bundle) {
  Value v = Value::Object();
  for (const auto& [key, text] : bundle) v.Set(key, text);  // std::map: already in key order
  return v;
}

Value InstallLanguagesJSON() {
  Value list = Value::Array();
  for (const std::string& code : i18n::ListInstallLanguages()) {
    list.Append(Value::Object()
                    .Set("code", code)
                    .Set("label", i18n::InstallTr(code, "lang.label", code)));
  }
  return list;
}

// Only the first occurrence changes; a missing marker leaves the page as it is.
void ReplaceFirst(std::string& s, std::string_view marker, std::string_view with) {
  size_t pos = s.find(marker);
  if (pos != std::string::npos) s.replace(pos, marker.size(), with);
}

// Behind every language-list marker that a "[" follows directly, the text up to the first
// "]" gives way to `list`; the marker stays, so the page can be filled again.
void ReplaceLanguageLists(std::string& s, std::string_view list) {
  // For the marker followed by ["x"] and a list [{...}], the ["x"] is swapped out; scanning
  // resumes after the inserted list so its own text is never searched, and a marker with no "["
  // directly after it or no closing "]" is skipped.
  size_t from = 0;
  while (true) {
    size_t pos = s.find(kMarkerLangs, from);
    if (pos == std::string::npos) return;
    size_t open = pos + kMarkerLangs.size();
    from = open;
    if (open >= s.size() || s[open] != '[') continue;
    size_t close = s.find(']', open);
    if (close == std::string::npos) continue;
    s.replace(open, close + 1 - open, list);
    from = open + list.size();
  }
}

}  // namespace

namespace install_detail {

std::string FillInstallPage(std::string page, std::string_view lang) {
  // A pack that fails to load leaves "{}" in its slot; only a failure of the requested language is
  // logged, while the English one stays silent.
  std::string bundle = "{}";
  if (auto b = i18n::LoadInstallBundle(lang); b.ok()) {
    bundle = platform::json::Encode(BundleJSON(*b));
  } else {
    platform::Logf("[install] failed to preload install i18n (%s): %v", lang, b.error());
  }
  std::string bundle_en = "{}";
  if (auto b = i18n::LoadInstallBundle("en"); b.ok()) {
    bundle_en = platform::json::Encode(BundleJSON(*b));
  }
  const std::string langs = platform::json::Encode(InstallLanguagesJSON());

  ReplaceFirst(page, kMarkerI18N, bundle);
  ReplaceFirst(page, kMarkerI18NEN, bundle_en);
  ReplaceLanguageLists(page, langs);
  // The language code goes in as a JSON string literal, quoted and escaped.
  ReplaceFirst(page, kMarkerLang, platform::json::Quote(lang));
  return page;
}

}  // namespace install_detail

void HandleInstallPage(ResponseWriter& w, Request& r) {
  // Once installed, the wizard page is never served; visitors are sent to the site root.
  if (IsInstalled()) {
    platform::http::Redirect(w, r, "/", 302);
    return;
  }
  std::string lang = i18n::ResolveInstallLang(&r);
  // An explicit query wins over the resolved language: the raw value goes into the cookie, and
  // InstallLangFolder maps it to the folder used for loading.
  if (std::string asked = QueryLang(r); !asked.empty()) {
    i18n::SetInstallLangCookie(&w, asked);
    lang = i18n::InstallLangFolder(asked);
  }
  auto page = platform::fs::ReadFile(kInstallPagePath);
  if (!page.ok()) {
    platform::Logf("[install] failed to read install page: %v", page.error());
    // A missing page file is logged and answered as a plain 404, not as JSON.
    platform::http::WriteError(w, "Install page not found", 404);
    return;
  }
  std::string filled = install_detail::FillInstallPage(std::move(*page), lang);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(filled);
}

void HandleCheckInstall(ResponseWriter& w, Request&) {
  WriteInstallJSON(w, 200, Value::Object().Set("success", true).Set("installed", IsInstalled()));
}

void HandleGetTerms(ResponseWriter& w, Request& r) {
  const std::string path = i18n::InstallAgreementPath(i18n::ResolveInstallLang(&r));
  auto text = platform::fs::ReadFile(path);
  if (!text.ok()) {
    platform::Logf("[install] failed to read product agreement (%s): %v", path, text.error());
    // A missing agreement is still a 200 with a failure body, so the wizard always reads one JSON
    // shape.
    WriteInstallJSON(w, 200, install_detail::Failure("Unable to read product agreement file"));
    return;
  }
  WriteInstallJSON(w, 200,
                   Value::Object()
                       .Set("success", true)
                       .Set("data", Value::Object().Set("content", std::move(*text))));
}

void HandleInstallI18n(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    MethodNotAllowed(w);
    return;
  }
  std::string asked = QueryLang(r);
  // Unlike the page handler, this one stores the mapped folder name in the cookie, not the raw
  // query value.
  std::string lang =
      asked.empty() ? i18n::ResolveInstallLang(&r) : i18n::InstallLangFolder(asked);
  i18n::SetInstallLangCookie(&w, lang);
  auto bundle = i18n::LoadInstallBundle(lang);
  if (!bundle.ok()) {
    platform::http::WriteError(w, "install language pack not found", 404);
    return;
  }
  // Only a pack that loaded is marked cacheable, for 300 seconds (five minutes); the 404 above
  // carries no such header.
  w.header().Set("Cache-Control", "public, max-age=300");
  WriteInstallJSON(w, 200, BundleJSON(*bundle), kJSONUTF8);
}

void HandleInstallLanguages(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    MethodNotAllowed(w);
    return;
  }
  Value data = Value::Object()
                   .Set("languages", InstallLanguagesJSON())
                   .Set("default", i18n::ResolveInstallLang(&r));
  WriteInstallJSON(w, 200, Value::Object().Set("success", true).Set("data", std::move(data)),
                   kJSONUTF8);
}

// Has no install-state test, so it keeps answering after the install.
void HandleGetVersion(ResponseWriter& w, Request&) {
  const config::BuildSettings& build = config::GetBuildSettings();
  Value data = Value::Object()
                   .Set("version", build.BuildVersion)
                   .Set("release_time", build.BuildDate)
                   .Set("product_code", config::GetProductCode())
                   .Set("product_name", config::GetProductDisplayName())
                   .Set("brand_name", config::GetBrandName())
                   .Set("brand_team", config::GetBrandTeam())
                   .Set("brand_url", config::GetOfficialLinkURL())
                   .Set("brand_host", config::GetBrandHost())
                   .Set("default_locale", config::GetDefaultLocale())
                   .Set("generator", config::GetGeneratorMeta())
                   .Set("copyright_meta", config::GetCopyrightMeta(""));
  WriteInstallJSON(w, 200, Value::Object().Set("success", true).Set("data", std::move(data)));
}

// A true return means the 403 reply is already written, so the caller must write nothing more.
bool rejectInstallMutationIfInstalled(ResponseWriter& w) {
  if (!IsInstalled()) return false;
  WriteInstallJSON(w, 403,
                   Value::Object()
                       .Set("error_code", 403)
                       .Set("message", "System is already installed. Install APIs are disabled.")
                       .Set("success", false));
  return true;
}

void registerInstallRoutes(platform::http::ServeMux& mux) {
  // Among these routes only the page redirects once installed; the other read-only ones answer in
  // either state.
  HandleRoutes(mux, {
                        {"GET /install", HandleInstallPage},
                        {"GET /api/install/check", HandleCheckInstall},
                        {"GET /api/install/terms", HandleGetTerms},
                        {"GET /api/install/i18n", HandleInstallI18n},
                        {"GET /api/install/languages", HandleInstallLanguages},
                        {"GET /api/install/version", HandleGetVersion},
                        {"GET /api/install/check-config", HandleCheckConfig},
                        {"POST /api/install/import-database", HandleImportDatabase},
                        {"POST /api/install", HandleInstall},
                    });
}

}  // namespace vorkel::web::install

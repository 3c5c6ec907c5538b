// The install wizard: its page (install/index.html with four markers filled in) and the JSON
// API behind it, which shows the installer texts, the product agreement and the version,
// checks the database that config.json names, imports the schema, creates the first
// administrator, completes config.json and writes the install lock and the restart marker.
//
// Every path is relative to the working directory, the project root; the installer always
// reads and updates "config.json" there. The install state is the lock file alone, tested
// afresh on every request. Replies are fixed English texts (one Chinese text for a refused
// password).
//
// Thread safety: handlers may run concurrently; install requests are serialised by a
// process-wide lock so that two of them cannot both create an administrator.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
class ServeMux;
}  // namespace vorkel::platform::http

namespace vorkel::web::install {

// Registers the nine installer routes (both modes): GET /install, GET /api/install/check,
// /terms, /i18n, /languages, /version, /check-config, POST /api/install/import-database and
// POST /api/install.
void registerInstallRoutes(platform::http::ServeMux& mux);

// GET /install: 302 to "/" once installed; else the page with its markers filled in, or
// 404 "Install page not found".
void HandleInstallPage(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/install/check: {"installed": <lock exists>, "success": true}.
void HandleCheckInstall(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/install/terms: the agreement text of the install language, unchanged.
void HandleGetTerms(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/install/i18n: the language pack as a flat object; 404 when none can be read.
void HandleInstallI18n(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/install/languages: the install languages and the default one.
void HandleInstallLanguages(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/install/version: version, release date and the product's brand texts.
void HandleGetVersion(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/install/check-config: the installer's database check (403 once installed).
void HandleCheckConfig(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /api/install/import-database: resets the vk_ tables and runs install/database.sql
// (403 once installed; JSON bodies only).
void HandleImportDatabase(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /api/install: creates the first administrator, completes config.json, writes the
// lock and the restart marker and stamps the migrations (JSON bodies only).
void HandleInstall(platform::http::ResponseWriter& w, platform::http::Request& r);

// When installed: answers 403 {"error_code":403,"message":"System is already installed.
// Install APIs are disabled.","success":false} and returns true. Otherwise writes nothing.
bool rejectInstallMutationIfInstalled(platform::http::ResponseWriter& w);

// Creates ./cache (0755) and the lock ./cache/install.lock (0644) exclusively: a lock that
// exists already fails with "install lock already exists". Then writes the restart marker;
// a failure of that is only logged. Errors: "failed to create cache directory: %v", or the
// file error.
[[nodiscard]] platform::Result<void> createInstallLock();

// Writes ./cache/need_restart with the current Unix time in nanoseconds (no line feed,
// 0644), creating ./cache when missing ("failed to create cache directory: %v").
[[nodiscard]] platform::Result<void> MarkNeedRestart();

// Loads config.json (it becomes the process's configuration), sets admin.username, fills a
// missing or placeholder app.item_url_secret with a generated key, saves and reloads it.
// Errors: "load config: %w", "generate item_url_secret: %w", the save error, "reload config:
// %w".
[[nodiscard]] platform::Result<void> saveAdminConfigToFile(const std::string& username);

// Whether `value` (trimmed, lower-cased) is empty or holds a known placeholder word.
bool siteSecretNeedsGenerate(std::string_view value);

// `n` characters of URL-safe base64 text of (3n)/4 + 1 random bytes. Fails when the random
// source fails: the key it makes signs every share link, so no weaker fallback is used.
[[nodiscard]] platform::Result<std::string> generateRandomString(size_t n);

// Whether `name` may be the administrator's: 3 to 32 of A-Z, a-z, 0-9 and "_", the rule
// of registration (the session cookie carries the name).
bool validInstallAdminUsername(std::string_view name);

}  // namespace vorkel::web::install

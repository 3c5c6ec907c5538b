// The install state: the lock file ./cache/install.lock (its existence alone means
// installed), the adoption of a deployment installed before the lock existed, the restart
// marker, the per-request install check, and the start-up helpers that find the project
// root and the listen address.
//
// Paths are relative to the working directory, which start-up makes the project root.
// Thread-safe: nothing is cached; the lock is written without a lock of its own (at start,
// before serving, and once by the installer).
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/http/response.h"

namespace vorkel::config {
struct Config;
}  // namespace vorkel::config

namespace vorkel::web {

inline constexpr char kInstallLockPath[] = "./cache/install.lock";
inline constexpr char kNeedRestartPath[] = "./cache/need_restart";

// True when anything exists at ./cache/install.lock (one stat per call).
bool IsInstalled();

// The lock text: product name, " (", product code, ") installed!" and a line feed.
std::string installLockBody();

// True when the lock exists, or when the configuration at `config_path` loads (becoming the
// base configuration), names a database, and that database answers and holds a vk_users
// table with at least one row; then the lock is written first (false when that fails, with
// the reason logged). A database that cannot be opened or queried is logged too; a missing
// configuration, a blank database name and an empty or missing vk_users give false silently.
bool EnsureInstallLockForExisting(const std::string& config_path);

// Removes ./cache/need_restart; every error is ignored.
void ClearNeedRestart();

// The directory of `path` made absolute against the working directory and cleaned
// ("config.json" gives the working directory). Fails only when the working directory
// cannot be read.
platform::Result<std::string> resolveProjectRoot(const std::string& path);

// "host:port" of the server section: the host as written unless blank ("0.0.0.0"), the
// port when above 0 (else 8282). No configuration gives "0.0.0.0:8282".
std::string listenAddr(const config::Config* cfg);

// The install check of both modes: the installer paths ("/install…", "/api/install…"), the
// static mounts ("/static/", "/template/", "/assets/", "/language/", "/cache/logo/") and
// "/favicon.ico", "/robots.txt", "/sitemap.xml" always pass, the rest only when installed;
// otherwise "/api/…" gets 503 JSON {"message":"System is not installed. Please open
// /install","success":false} and every other path 302 to "/install".
platform::http::Handler installCheckMiddleware(platform::http::Handler next);

}  // namespace vorkel::web

/*
 * Decides whether the site counts as installed and keeps requests away from the normal site until
 * it is. The existence of ./cache/install.lock is the only installed signal that IsInstalled and
 * the middleware read. At start-up, EnsureInstallLockForExisting writes that lock when the
 * configured database already holds a vk_users row, so such a site passes the check instead of
 * being sent to the installer. The other helpers compute start-up values: the project root from a
 * configuration path, and the listen address from the server section.
 */
#include "web/install_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "config/config_file.h"
#include "config/product.h"
#include "db/database.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "web/http_json.h"

namespace vorkel::web {

namespace {

using platform::HasPrefix;

// A COUNT(*) as the driver returns it: an integer, or decimal text; anything else is 0.
int64_t CountValue(const db::Value& v) {
  // Integer results pass through unchanged.
  if (v.kind() == db::Value::Kind::kInt64) return v.int64();
  if (v.kind() == db::Value::Kind::kText || v.kind() == db::Value::Kind::kBytes) {
    std::string_view s = v.text();
    // At most 18 digits keeps n * 10 + digit inside int64_t, since eighteen nines is below 2^63.
    // Longer text, a sign or any non-digit gives 0, which the caller reads as "no rows". Example:
    // "42" gives 0*10+4 = 4, then 4*10+2 = 42.
    if (s.empty() || s.size() > 18) return 0;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

// Whether the database of `cfg` holds a vk_users table with a row. Failures to reach or
// query the database are logged: an installed site that silently falls into install mode
// would offer its tables to the installer's reset.
bool HasExistingUsers(const config::Config& cfg) {
  // Opens a connection of its own from the loaded configuration. The Closer below closes it on
  // every return after this point, and the result of Close is ignored.
  auto opened = db::OpenMySQL(&cfg);
  if (!opened.ok()) {
    platform::Logf("[install] existing deployment check: %v", opened.error());
    return false;
  }
  std::shared_ptr<db::Database> db = std::move(opened).value();
  struct Closer {
    db::Database& db;
    ~Closer() { (void)db.Close(); }
  } closer{*db};

  // The table's existence is checked first, in the current schema, so the COUNT on vk_users is
  // never sent against a missing table.
  auto tables = db->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = 'vk_users'");
  if (!tables.ok()) {
    platform::Logf("[install] existing deployment check: %v", tables.error());
    return false;
  }
  if (CountValue(*tables) == 0) return false;
  auto users = db->GetOnePrepared("SELECT COUNT(*) FROM vk_users");
  if (!users.ok()) {
    platform::Logf("[install] existing deployment check: %v", users.error());
    return false;
  }
  return CountValue(*users) > 0;
}

// The match is on prefixes, so anything that starts with "/install" or "/api/install" passes. The
// static mounts must include their trailing slash, and the three root files must match exactly.
bool IsExempt(std::string_view path) {
  if (HasPrefix(path, "/install") || HasPrefix(path, "/api/install")) return true;
  for (std::string_view prefix :
       {"/static/", "/template/", "/assets/", "/language/", "/cache/logo/"}) {
    if (HasPrefix(path, prefix)) return true;
  }
  return path == "/favicon.ico" || path == "/robots.txt" || path == "/sitemap.xml";
}

}  // namespace

bool IsInstalled() {
  struct stat st {};
  // Any kind of entry counts and its content is never read. A stat failure of any cause reads as
  // not installed.
  return ::stat(kInstallLockPath, &st) == 0;
}

std::string installLockBody() {
  return config::GetProductName() + " (" + config::GetProductCode() + ") installed!\n";
}

bool EnsureInstallLockForExisting(const std::string& config_path) {
  if (IsInstalled()) return true;
  auto cfg = config::LoadConfig(config_path);
  // A load error and a null configuration both end the check without a log line.
  if (!cfg.ok() || *cfg == nullptr) return false;
  if (platform::TrimSpace((*cfg)->Database.Database).empty()) return false;
  if (!HasExistingUsers(**cfg)) return false;

  // On a fresh deployment ./cache may not exist yet, so the lock's directory is created before the
  // lock is written.
  if (auto made = platform::fs::MkdirAll("./cache", 0755); !made.ok()) {
    platform::Logf("[install] auto-create install.lock mkdir failed: %v", made.error());
    return false;
  }
  if (auto wrote = platform::fs::WriteFile(kInstallLockPath, installLockBody(), 0644);
      !wrote.ok()) {
    platform::Logf("[install] auto-create install.lock failed: %v", wrote.error());
    return false;
  }
  platform::LogLine("[install] existing deployment detected — wrote cache/install.lock");
  return true;
}

void ClearNeedRestart() { ::unlink(kNeedRestartPath); }

// Example: "config.json" with working directory /srv/app is joined to "/srv/app/config.json", and
// Dir gives "/srv/app". An absolute path skips getcwd entirely.
platform::Result<std::string> resolveProjectRoot(const std::string& path) {
  std::string absolute = path;
  if (!platform::fs::IsAbs(path)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return platform::Errorf("getwd: %s", std::strerror(errno));
    }
    absolute = platform::fs::Join(buf, path);
  }
  return platform::fs::Dir(platform::fs::Clean(absolute));
}

std::string listenAddr(const config::Config* cfg) {
  std::string host = "0.0.0.0";
  int64_t port = 8282;
  if (cfg != nullptr) {
    if (!platform::TrimSpace(cfg->Server.Host).empty()) host = cfg->Server.Host;
    if (cfg->Server.Port > 0) port = cfg->Server.Port;
  }
  return platform::Sprintf("%s:%d", host, port);
}

platform::http::Handler installCheckMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    // Exempt paths are tested first, so installer pages and assets cost no stat. IsInstalled runs
    // again on every other request, so requests pass as soon as the installer writes the lock,
    // with no restart.
    if (IsExempt(r.path) || IsInstalled()) {
      next(w, r);
      return;
    }
    // API clients get a JSON error they can parse instead of an HTML redirect.
    if (HasPrefix(r.path, "/api/")) {
      jsonMsg(w, 503, false, "System is not installed. Please open /install");
      return;
    }
    platform::http::Redirect(w, r, "/install", 302);
  };
}

}  // namespace vorkel::web

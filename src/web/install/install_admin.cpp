// The install itself: the first administrator, the completed config.json, the install lock
// and the restart marker, and the migration stamp.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "account/password.h"
#include "config/config.h"
#include "config/config_file.h"
#include "db/database.h"
#include "db/migrate.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "web/helpers.h"
#include "web/install/install.h"
#include "web/install/install_internal.h"
#include "web/install_state.h"

namespace vorkel::web::install {

namespace {

using install_detail::Failure;
using install_detail::WriteInstallJSON;
using platform::Errorf;
using platform::Result;
using platform::json::Value;

// The lock and the restart marker both live under this directory, which EnsureCacheDir creates on
// demand.
constexpr char kCacheDir[] = "./cache";

// Serialises install requests: the installed test, the administrator's row and the lock
// must not interleave between two requests.
std::mutex& InstallMutex() {
  // A function-local static is built on first call in a thread-safe way, so every request shares
  // this one mutex.
  static std::mutex mu;
  return mu;
}

install_detail::RandomSource& RandomSourceSlot() {
  // Defaults to the crypto library's random bytes; SetRandomSourceForTest can swap it, and
  // generateRandomString always draws through this slot.
  static install_detail::RandomSource source = platform::crypto::RandomBytes;
  return source;
}

Result<void> EnsureCacheDir() {
  if (auto r = platform::fs::MkdirAll(kCacheDir, 0755); !r.ok()) {
    return Errorf("failed to create cache directory: %v", r.error());
  }
  return platform::Ok();
}

// Creates `path` with `data`, failing when anything is there already.
Result<void> WriteNewFile(const char* path, std::string_view data) {
  // O_EXCL makes creation atomic: when a lock already exists, or two processes race, only one open
  // succeeds and the other gets EEXIST.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Errorf("install lock already exists");
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  size_t done = 0;
  // Loops until every byte is written, because write may return a short count; a call interrupted
  // by a signal (EINTR) just retries.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close and unlink may overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(path);  // A half-written lock must not count as installed.
      return Errorf("write %s: %s", path, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("close %s: %s", path, std::strerror(errno));
  return platform::Ok();
}

struct InstallRequest {
  std::string admin_username;
  std::string admin_password;
  std::string admin_email;
};

Result<InstallRequest> DecodeInstallRequest(std::string_view body) {
  auto parsed = platform::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  if (auto r = platform::json::ExpectObject(*parsed, "handlers.InstallRequest"); !r.ok()) {
    return r.error();
  }
  InstallRequest req;
  // Each field is read as a string into its slot; the first failed read ends decoding with that
  // error.
  for (auto [key, out] : {std::pair{"admin_username", &req.admin_username},
                          std::pair{"admin_password", &req.admin_password},
                          std::pair{"admin_email", &req.admin_email}}) {
    if (auto r = platform::json::GetString(*parsed, key, out); !r.ok()) return r.error();
  }
  return req;
}

}  // namespace

namespace install_detail {

void SetRandomSourceForTest(RandomSource source) {
  // A null source restores the default instead of leaving the slot empty, so later draws never
  // call an empty function.
  RandomSourceSlot() = source ? std::move(source) : RandomSource(platform::crypto::RandomBytes);
}

}  // namespace install_detail

bool validInstallAdminUsername(std::string_view name) {
  // Byte-wise ASCII test: "ab" fails on length, "admin_1" passes, and any non-ASCII letter fails
  // because its UTF-8 bytes fall outside the ranges.
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool siteSecretNeedsGenerate(std::string_view value) {
  // The match is on substrings after lower-casing and trimming, so "My-ChangeMe-Key" counts as a
  // placeholder.
  const std::string v(platform::TrimSpace(platform::ToLower(value)));
  if (v.empty()) return true;
  for (std::string_view word : {"please-change", "change-me", "change_me", "changeme", "your_token",
                                "default_secret", "tollmere_change_me"}) {
    if (v.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> generateRandomString(size_t n) {
  // For n = 48 this draws 36 + 1 = 37 bytes, whose base64 text is at least 50 characters and is
  // then cut to 48; in general floor(3n/4)+1 bytes always encode to more than n characters.
  auto bytes = RandomSourceSlot()((3 * n) / 4 + 1);
  if (!bytes.ok()) return bytes.error();
  std::string text = platform::crypto::Base64Encode(platform::crypto::Base64::kURL, *bytes);
  if (text.size() > n) text.resize(n);
  return text;
}

Result<void> MarkNeedRestart() {
  if (auto r = EnsureCacheDir(); !r.ok()) return r;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The marker holds the count of nanoseconds since the Unix epoch, written in decimal.
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return platform::fs::WriteFile(kNeedRestartPath, platform::Sprintf("%d", nanos), 0644);
}

Result<void> createInstallLock() {
  if (auto r = EnsureCacheDir(); !r.ok()) return r;
  // The lock is written before the restart marker, and a marker failure is only logged, so once
  // the lock exists the call reports success.
  if (auto r = WriteNewFile(kInstallLockPath, installLockBody()); !r.ok()) return r;
  if (auto r = MarkNeedRestart(); !r.ok()) {
    platform::Logf("[install] failed to write need_restart flag: %v", r.error());
  }
  return platform::Ok();
}

Result<void> saveAdminConfigToFile(const std::string& username) {
  auto loaded = config::LoadConfig(install_detail::kConfigPath);
  if (!loaded.ok()) return platform::Wrap("load config: %w", loaded.error());
  // LoadConfig hands back the live base record: change a copy, which SaveConfig publishes.
  auto cfg = std::make_shared<config::Config>(**loaded);
  cfg->Admin.Username = username;
  // A key is made only when the configured one is empty or a placeholder; a real secret already in
  // the file is kept.
  if (siteSecretNeedsGenerate(cfg->App.ItemURLSecret)) {
    auto key = generateRandomString(48);
    if (!key.ok()) return platform::Wrap("generate item_url_secret: %w", key.error());
    // With n = 48 and the 7-character prefix, the stored secret is 55 characters long, the length
    // the log line reports.
    cfg->App.ItemURLSecret = "vorkel_" + *key;
    platform::Logf("[install] generated ItemURLSecret (length: %d)", cfg->App.ItemURLSecret.size());
  }
  if (auto r = config::SaveConfig(install_detail::kConfigPath, cfg); !r.ok()) return r;
  // Reloading after the save makes the process's configuration match the file just written.
  if (auto r = config::LoadConfig(install_detail::kConfigPath); !r.ok()) {
    return platform::Wrap("reload config: %w", r.error());
  }
  return platform::Ok();
}

namespace {

// Whether vk_users exists and holds a row; a missing table is a database not yet imported.
Result<bool> usersExist(db::Database& db) {
  auto tables = db.GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
      "AND table_name = 'vk_users'");
  if (!tables.ok()) return tables.error();
  // When the table is absent the second query is skipped, because selecting from a missing table
  // would fail.
  if (tables->int64() == 0) return false;
  auto row = db.GetOnePrepared("SELECT 1 FROM vk_users LIMIT 1");
  if (!row.ok()) return row.error();
  // A null single value means the LIMIT 1 query found no row.
  return !row->is_null();
}

}  // namespace

void HandleInstall(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (r.method != "POST") {
    platform::http::WriteError(w, "Method not allowed", 405);
    return;
  }
  // The JSON content type is set once, before any of the early replies below.
  w.header().Set("Content-Type", std::string(install_detail::kJSON));
  auto reply = [&w](Value v) { WriteInstallJSON(w, 200, v); };

  // Held until the handler returns: the installed test, the row insert, the config save and the
  // lock file all happen under it, so a second request waits and then finds the lock.
  std::scoped_lock lock(InstallMutex());
  if (IsInstalled()) {
    return reply(
        Failure("System is already installed. To reinstall, remove ./cache/install.lock first."));
  }
  // The body type is checked only after the installed test, so a finished install is reported
  // first whatever the body is.
  if (!install_detail::IsJSONBody(r)) {
    WriteInstallJSON(w, install_detail::kNonJSONStatus, install_detail::NonJSONBodyReply());
    return;
  }
  auto req = DecodeInstallRequest(r.body);
  if (!req.ok()) return reply(Failure("Invalid request parameters", req.error().message()));
  // The password and email are tested only for emptiness; the username gets the character rule
  // next.
  if (req->admin_username.empty() || req->admin_password.empty() || req->admin_email.empty()) {
    return reply(Failure("Admin information is incomplete"));
  }
  if (!validInstallAdminUsername(req->admin_username)) {
    return reply(Failure("Admin username must be 3 to 32 letters, digits or underscores"));
  }

  // A failed database check returns its own failure reply unchanged.
  auto check = install_detail::RunInstallDBCheck(install_detail::Wording::kImportInstall);
  if (!check.ok()) return reply(check.failure);
  db::Database& db = *check.db;

  // The lock can be missing from a live site (removed, or a start while the database was
  // unreachable): accounts in vk_users mean installed, as for the schema reset.
  if (auto users = usersExist(db); !users.ok()) {
    return reply(Failure("Failed to check existing accounts", users.error().message()));
  } else if (*users) {
    return reply(Failure("System is already installed", "vk_users already holds user accounts"));
  }

  // A failing lookup (no table yet) counts as a free name; the insert then reports.
  auto taken =
      db.GetOnePrepared("SELECT id FROM vk_users WHERE username = ?", {req->admin_username});
  if (taken.ok() && !taken->is_null()) return reply(Failure("Admin username already exists"));

  const std::string ip = getClientIP(r);
  auto hash = account::HashPassword(req->admin_password);
  // A hashing failure stops the install before any row is written.
  if (!hash.ok()) return reply(Failure("加密密码失败", hash.error().message()));

  // The same Unix second stamps registration, last visit, creation and update, and the client IP
  // fills both IP columns.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto id = db.InsertPrepared(
      "INSERT INTO vk_users (username, email, password, role, status, reg_ip, reg_time, "
      "last_ip, last_time, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      {req->admin_username, req->admin_email, *hash, int64_t{1}, int64_t{1}, ip, now, ip, now, now,
       now});
  if (!id.ok()) return reply(Failure("Failed to create admin account", id.error().message()));

  if (auto saved = saveAdminConfigToFile(req->admin_username); !saved.ok()) {
    platform::Logf("Failed to save admin config: %v", saved.error());
    // Without the key the site cannot sign links: undo the row so the install can be retried.
    if (auto del = db.DeletePrepared("DELETE FROM vk_users WHERE id = ?", {*id}); !del.ok()) {
      platform::Logf("[install] remove admin row after failed config save: %v", del.error());
    }
    return reply(Failure("Failed to save admin config", saved.error().message()));
  }
  // The lock is written only after the config save succeeds, so a failed save never leaves a lock
  // behind.
  if (auto locked = createInstallLock(); !locked.ok()) {
    return reply(Failure("Failed to create install lock file", locked.error().message()));
  }
  // A failed migration stamp is only logged, and the install still reports success.
  if (auto stamped = db::StampAllSchemaMigrationsDB(&db); !stamped.ok()) {
    platform::Logf("[install] stamp schema migrations: %v", stamped.error());
  }

  // database_type is a fixed string; the database name comes from the database check.
  Value data = Value::Object()
                   .Set("user_id", *id)
                   .Set("username", req->admin_username)
                   .Set("email", req->admin_email)
                   .Set("database_type", "MySQL")
                   .Set("database_name", check.database_name);
  reply(Value::Object()
            .Set("success", true)
            .Set("message", "Installation completed successfully.")
            .Set("data", std::move(data)));
}

}  // namespace vorkel::web::install

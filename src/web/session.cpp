/*
 * Keeps sign-ins in the user's vk_users row. A login stores the SHA-256 hex of a random token
 * together with its expiry and sets three cookies, and each later request has those cookies
 * matched against that row. performLoginSession and clearServerSession write the token columns;
 * GetSessionUser reads them, and requireLogin and requireAdmin wrap it to redirect or refuse.
 * Now() is the single clock for expiry and login times, and tests can replace it under clock_mu.
 */
#include "web/session.h"

#include <time.h>

#include <charconv>
#include <mutex>
#include <utility>

#include "config/runtime_config.h"
#include "db/database.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/url/url.h"
#include "web/helpers.h"

namespace vorkel::web {

namespace {

namespace http = platform::http;
using platform::Error;
using platform::Result;

constexpr std::string_view kTokenCookie = "qk_token";
constexpr std::string_view kUIDCookie = "qk_uid";
constexpr std::string_view kUnameCookie = "qk_uname";

// Guards the test clock; unset means the system clock.
std::mutex clock_mu;
// The clock is never freed and is read or replaced only while clock_mu is held.
std::function<int64_t()>& ClockLocked() {
  static std::function<int64_t()>* const clock = new std::function<int64_t()>();
  return *clock;
}

int64_t Now() {
  {
    std::scoped_lock lock(clock_mu);
    // The test clock runs with the lock held, so it must not call SetSessionClockForTest itself.
    if (ClockLocked()) return ClockLocked()();
  }
  return static_cast<int64_t>(::time(nullptr));
}

// The row keeps only the token's hash, so a copy of the table holds no usable session.
std::string TokenHash(std::string_view token) {
  return platform::crypto::HexEncode(platform::crypto::Sha256(token));
}

// A decimal id; anything that is not wholly a number reads as 0.
int64_t ParseUID(std::string_view text) {
  // One leading '+' is stripped because from_chars rejects it; a lone "+" is left in place and
  // fails. For example, "+42" gives 42, while "42x", "" and an out-of-range value all give 0.
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

std::optional<std::string> NonEmptyCookie(const http::Request& r, std::string_view name) {
  auto v = r.CookieValue(name);
  // A missing cookie and an empty one both count as absent.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

http::Cookie SessionCookie(std::string_view name, std::string value, int64_t lifetime,
                           bool http_only, bool secure) {
  http::Cookie c{std::string(name), std::move(value)};
  c.path = '/';
  c.max_age = lifetime;
  c.http_only = http_only;
  c.secure = secure;
  c.same_site = http::SameSite::kLax;
  return c;
}

// The request URI as received: escaped path, then "?" and the raw query when there is one.
std::string RequestURI(const http::Request& r) {
  std::string uri = r.EscapedPath();
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  return uri;
}

void RedirectToLogin(http::ResponseWriter& w, const http::Request& r) {
  // QueryEscape is applied to the whole request URI, so the URI travels as the single value of
  // `redirect`.
  http::Redirect(w, r, "/login?redirect=" + platform::url::QueryEscape(RequestURI(r)), 302);
}

}  // namespace

bool isAdmin(const std::optional<SessionUser>& user) { return user && user->Role == 1; }

std::optional<SessionUser> GetSessionUser(const http::Request& r) {
  auto token = NonEmptyCookie(r, kTokenCookie);
  auto uid_text = NonEmptyCookie(r, kUIDCookie);
  auto uname = NonEmptyCookie(r, kUnameCookie);
  // All three cookies must be present before the database is touched.
  if (!token || !uid_text || !uname) return std::nullopt;
  int64_t uid = ParseUID(*uid_text);
  // 0 marks an id that did not parse, so a uid of 0 is never looked up.
  if (uid == 0) return std::nullopt;
  auto db = db::GetDB();
  if (!db) return std::nullopt;

  // The row must match both id and username, so a qk_uname that disagrees with qk_uid finds no
  // row.
  auto row = db->GetRowPrepared(
      "SELECT id, username, email, role, login_token, token_expire_at, status FROM vk_users "
      "WHERE id = ? AND username = ?",
      {uid, *uname});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  const db::RowMap& m = **row;
  // A column missing from the row reads as a shared static null Value rather than an end iterator.
  auto cell = [&m](const char* col) -> const db::Value& {
    static const db::Value kNull;
    auto it = m.find(col);
    return it == m.end() ? kNull : it->second;
  };
  // Any status other than 1 refuses the session.
  if (toInt64(cell("status")) != 1) return std::nullopt;
  const db::Value& stored = cell("login_token");
  if (stored.is_null() ||
      !platform::crypto::ConstantTimeEqual(toString(stored), TokenHash(*token))) {
    return std::nullopt;
  }
  int64_t expire_at = toInt64(cell("token_expire_at"));
  // An expiry of 0 or below means no expiry. For example, with expire_at 1000 a request at 1001
  // clears the token and is refused, while a request at 1000 still passes.
  if (expire_at > 0 && expire_at < Now()) {
    // Best effort: a token that stays in the row is still refused by its expiry.
    (void)db->UpdatePrepared(
        "UPDATE vk_users SET login_token = NULL, token_expire_at = NULL WHERE id = ?", {uid});
    return std::nullopt;
  }
  SessionUser user;
  // Every returned field comes from the row, not from the cookies.
  user.ID = toInt64(cell("id"));
  user.Username = toString(cell("username"));
  user.Email = toString(cell("email"));
  user.Role = toInt64(cell("role"));
  return user;
}

Result<std::string> generateToken() {
  auto bytes = platform::crypto::RandomBytes(32);
  if (!bytes) return bytes.error();
  return platform::crypto::Base64Encode(platform::crypto::Base64::kURL, *bytes);
}

bool cookieSecure(const http::Request& r) {
  if (r.tls) return true;
  std::string proto = r.header.Get("X-Forwarded-Proto");
  return platform::EqualFold(platform::TrimSpace(proto), "https");
}

void setAuthCookies(http::ResponseWriter& w, const http::Request& r, int64_t user_id,
                    std::string_view username, std::string_view token, int64_t lifetime) {
  // The Secure flag is decided once and applied to all three cookies.
  bool secure = cookieSecure(r);
  http::SetCookie(w, SessionCookie(kTokenCookie, std::string(token), lifetime, true, secure));
  http::SetCookie(w, SessionCookie(kUIDCookie, std::to_string(user_id), lifetime, true, secure));
  // Only qk_uname is set without HttpOnly, so it alone is readable by page scripts.
  http::SetCookie(w, SessionCookie(kUnameCookie, std::string(username), lifetime, false, secure));
}

void clearAuthCookies(http::ResponseWriter& w) {
  // Path "/" must match the path used when the cookies were set, or the browser keeps the old
  // cookies.
  for (std::string_view name : {kTokenCookie, kUIDCookie, kUnameCookie}) {
    http::Cookie c{std::string(name), ""};
    c.path = "/";
    c.max_age = -1;  // written as Max-Age=0
    http::SetCookie(w, c);
  }
}

Result<void> performLoginSession(http::ResponseWriter& w, const http::Request& r, int64_t userID,
                                 std::string_view username, bool remember) {
  auto db = db::GetDB();
  if (!db) return Error("database unavailable");
  // Reading the clock once makes last_time, updated_at and the base of the expiry agree.
  int64_t now = Now();
  auto token = generateToken();
  if (!token) return token.error();
  int64_t lifetime = remember ? kSessionRememberSeconds : kSessionDefaultSeconds;
  // The row is written before any cookie, so a failed update leaves the response without session
  // cookies.
  auto updated = db->UpdatePrepared(
      "UPDATE vk_users SET login_token = ?, token_expire_at = ?, last_ip = ?, last_time = ?, "
      "updated_at = ? WHERE id = ?",
      {TokenHash(*token), now + lifetime, getClientIP(r), now, now, userID});
  if (!updated) return updated.error();
  setAuthCookies(w, r, userID, username, *token, lifetime);
  if (auto cfg = config::GetConfig(); cfg && cfg->App.Debug) {
    platform::Logf("[login] user=%s id=%d", username, userID);
  }
  return platform::Ok();
}

void clearServerSession(int64_t userID) {
  auto db = db::GetDB();
  if (!db) return;
  // Not checked: the token still expires on its own.
  (void)db->UpdatePrepared(
      "UPDATE vk_users SET login_token = NULL, token_expire_at = NULL WHERE id = ?", {userID});
}

std::optional<SessionUser> requireLogin(http::ResponseWriter& w, const http::Request& r) {
  auto user = GetSessionUser(r);
  // When this returns nullopt, the 302 has already been written.
  if (!user) RedirectToLogin(w, r);
  return user;
}

std::optional<SessionUser> requireAdmin(http::ResponseWriter& w, const http::Request& r) {
  auto user = GetSessionUser(r);
  if (!user) {
    RedirectToLogin(w, r);
    return std::nullopt;
  }
  // A visitor who is not signed in is redirected to the login page first; only a signed-in
  // non-administrator gets the 403.
  if (!isAdmin(user)) {
    http::WriteError(w, "无权访问后台", 403);
    return std::nullopt;
  }
  return user;
}

void SetSessionClockForTest(std::function<int64_t()> now) {
  // Taking clock_mu means a concurrent Now() sees either the old clock or the new one, never a
  // partly replaced one.
  std::scoped_lock lock(clock_mu);
  ClockLocked() = std::move(now);
}

}  // namespace vorkel::web

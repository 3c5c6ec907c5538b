// Sessions: the three session cookies, the one login token per account kept (as its SHA-256)
// in vk_users, the lookup of a request's signed-in user, and the guards of the user and
// admin pages.
//
// Sessions live in the database only: every GetSessionUser reads the user's row, and a new
// login replaces the account's token, ending every earlier session at its next request.
// Thread-safe: no state of its own beyond the test clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// The signed-in user of a request.
struct SessionUser {
  int64_t ID = 0;        // vk_users.id
  std::string Username;  // vk_users.username
  std::string Email;     // vk_users.email, "" when NULL
  int64_t Role = 0;      // 1 administrator, 2 user
};

// Lifetimes of a session, in seconds: remembered and not.
inline constexpr int64_t kSessionRememberSeconds = 2592000;
inline constexpr int64_t kSessionDefaultSeconds = 86400;

// True when `user` is given and its Role is 1.
bool isAdmin(const std::optional<SessionUser>& user);

// The request's user: the qk_token, qk_uid and qk_uname cookies (first of each name, none
// empty, qk_uid a non-zero decimal) must name an active row whose login_token is the
// SHA-256 of qk_token and whose token_expire_at (when above 0) is not before now. An
// expired token is cleared from the row. Every problem, a database error included, gives
// nullopt; without those cookies no database read happens.
std::optional<SessionUser> GetSessionUser(const platform::http::Request& r);

// A new login token: 32 random bytes in URL-safe base64 with padding (44 characters).
// Fails only when the random source fails.
platform::Result<std::string> generateToken();

// True when the request came over TLS or its X-Forwarded-Proto, trimmed, is "https" in any
// letter case.
bool cookieSecure(const platform::http::Request& r);

// Adds the Set-Cookie headers of qk_token (HttpOnly), qk_uid (HttpOnly) and qk_uname: Path
// "/", Max-Age `lifetime`, SameSite Lax, Secure when cookieSecure holds.
void setAuthCookies(platform::http::ResponseWriter& w, const platform::http::Request& r,
                    int64_t user_id, std::string_view username, std::string_view token,
                    int64_t lifetime);

// Adds three Set-Cookie headers that delete the session cookies ("qk_token=; Path=/;
// Max-Age=0" and the same for qk_uid and qk_uname).
void clearAuthCookies(platform::http::ResponseWriter& w);

// Starts a session for an account whose credentials the caller has checked: a new token
// (its hash stored with the expiry, the client address and the login time) and the
// cookies. `username` is the stored name. Nothing is set when it fails: "database
// unavailable" without a database, the random source's error, or the update's error.
[[nodiscard]] platform::Result<void> performLoginSession(platform::http::ResponseWriter& w,
                                                         const platform::http::Request& r,
                                                         int64_t userID, std::string_view username,
                                                         bool remember);

// Ends the account's session in every browser (clears its token columns). Errors are
// ignored: a failed clear leaves a token that still expires.
void clearServerSession(int64_t userID);

// The request's user; without one it answers 302 to "/login?redirect=<request URI>" and
// returns nullopt (the handler must stop).
std::optional<SessionUser> requireLogin(platform::http::ResponseWriter& w,
                                        const platform::http::Request& r);

// As requireLogin, and a user who is not an administrator gets a plain-text 403
// "无权访问后台" and nullopt.
std::optional<SessionUser> requireAdmin(platform::http::ResponseWriter& w,
                                        const platform::http::Request& r);

// Replaces the clock (Unix seconds) that expiry and login times read; nullptr restores the
// system clock. Tests only.
void SetSessionClockForTest(std::function<int64_t()> now);

}  // namespace vorkel::web

// Local accounts: the login and registration pages and forms with their captcha, logout,
// the user area's entry, the profile page, and the password change as a page and as JSON;
// and the captcha images under /captcha/.
//
// Results of browser flows travel in the target's query: `err` on /login and /register,
// `ok=1` on /login after registration, `pwd` on /user/password.
//
// Thread safety: handlers may run on many threads at once; they share only the database
// and the captcha store. SetOAuthHooks and the route registrars run before serving.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
class ServeMux;
}  // namespace vorkel::platform::http

namespace vorkel::web::account {

// What the OAuth2 sign-in adds to these pages. Every member may be empty: the pages then
// offer local sign-in only, and the single-sign-on-only pages show no provider flow.
struct OAuthHooks {
  // Starts the provider flow with `intent` and answers the request.
  std::function<void(platform::http::ResponseWriter&, platform::http::Request&,
                     std::string_view intent)>
      start;
  // The message of an OAuth2 result code found in `err`, nullopt when it is none.
  std::function<std::optional<std::string>(std::string_view code)> login_error;
  // Adds the hybrid sign-in and session-probe keys to the login page data (which holds
  // LoginRedirect when there is one).
  std::function<void(platform::tmpl::Value::Map&, platform::http::Request&)> login_page;
  // The same for the registration page.
  std::function<void(platform::tmpl::Value::Map&, platform::http::Request&)> register_page;
  // Adds the account-link keys to the password and profile page data of `user_id`.
  std::function<void(platform::tmpl::Value::Map&, int64_t user_id, platform::http::Request&)>
      password_page;
};

// Replaces the hooks. REQUIRES: before serving.
void SetOAuthHooks(OAuthHooks hooks);

// GET, POST /login, GET, POST /register, GET /logout, GET /user and GET /user/ (subtree),
// GET /user/profile, GET, POST /user/password and POST /api/user/password.
void RegisterAccountRoutes(platform::http::ServeMux& mux);

// The /captcha/ subtree: "<id>.png" and "<id>.wav" of the default captcha store, caching
// forbidden, a "reload" request value drawing new digits first; every other path 404.
// With the environment variable VORKEL_TEST_CAPTCHA_DIGITS set to "1" at registration,
// "<id>.digits" also answers the digits as plain text, for the browser tests; a warning is
// logged then.
void RegisterCaptchaRoutes(platform::http::ServeMux& mux);

// GET: the login page; POST: sign-in; other methods 405 "method".
void HandleLogin(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET: the registration page; POST: registration; other methods 405 "method".
void HandleRegister(platform::http::ResponseWriter& w, platform::http::Request& r);
// Ends the session and redirects to "/" or to the provider's logout address.
void HandleLogout(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET and HEAD: 302 to /user/monitors with a session, else to the login page.
void HandleUserIndex(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET: the profile page of the signed-in user.
void HandleUserProfile(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET: the password page; POST: the password change by form.
void HandleUserPassword(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST: the password change by JSON.
void HandleAPIUserPassword(platform::http::ResponseWriter& w, platform::http::Request& r);

// The captcha answer of a login or registration form: false when `captcha_id` or `captcha`
// (both trimmed) is empty, else the default store's verification, which consumes the id.
bool verifyAuthCaptcha(platform::http::Request& r);

// The message of a password-page result flag, "" for "ok" and unknown flags.
std::string passwordPageErrMsg(std::string_view flag);

}  // namespace vorkel::web::account

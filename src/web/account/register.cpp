// Local registration: the page and the form post.
#include "web/account/account.h"

#include <utility>

#include "account/password.h"
#include "account/users.h"
#include "config/config.h"
#include "config/runtime_config.h"
#include "db/database.h"
#include "i18n/i18n.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web/account/account_internal.h"
#include "web/helpers.h"
#include "web/render.h"

namespace vorkel::web::account {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// Serves the registration page. When local registration is off, a visitor with no OAuth error to
// read is sent straight into the OAuth start hook as a "login". Otherwise the page is rendered
// with SSORegisterOnly set. When local registration is on, the page shows the form with a new
// captcha ID each time.
void showRegister(http::ResponseWriter& w, http::Request& r) {
  const std::string err = r.Query().Get("err");
  auto hooks = CurrentOAuthHooks();
  std::optional<std::string> oauth_message;
  // The OAuth hook gets the first chance to turn the err flag into text. It is asked only when a
  // flag is present and the hook exists.
  if (!err.empty() && hooks->login_error) oauth_message = hooks->login_error(err);
  Value::Map data;
  if (!LocalRegisterEnabled()) {
    // An OAuth error has to stay visible, so the start hook is skipped whenever there is a message
    // to show.
    if (!oauth_message && hooks->start) {
      hooks->start(w, r, "login");
      return;
    }
    if (oauth_message) data["Err"] = *oauth_message;
    data["SSORegisterOnly"] = true;
  } else {
    // An OAuth message wins over the local table. An unknown flag gives "" from registerErrMsg, so
    // no Err key is set.
    std::string message = oauth_message ? *oauth_message : registerErrMsg(err);
    if (!message.empty()) data["Err"] = message;
    data["CaptchaID"] = NewCaptchaID();
    if (hooks->register_page) hooks->register_page(data, r);
  }
  renderHTML(w, "public/register.html",
             baseTemplateData(r, i18n::T("register_title"), "register", std::move(data)));
}

// Handles the form post. Each refusal redirects to /register?err=<flag>, and showRegister turns
// the flag back into text. The order of the checks decides which single flag the visitor sees.
// Only a missing database and a failing hash answer with a 500 instead of a redirect.
void postRegister(http::ResponseWriter& w, http::Request& r) {
  auto back = [&](std::string_view flag) {
    http::Redirect(w, r, "/register?err=" + std::string(flag), 302);
  };
  if (!LocalRegisterEnabled()) return back("oauth_failed");
  auto cfg = config::GetConfig();
  // An unset RegisterEnabled allows registration. Only an explicit false refuses it.
  if (cfg && cfg->App.RegisterEnabled.has_value() && !*cfg->App.RegisterEnabled) {
    return back("disabled");
  }
  if (!r.ParseForm().ok()) return back("invalid");
  if (!verifyAuthCaptcha(r)) return back("captcha");
  std::string username(platform::TrimSpace(r.FormValue("username")));
  if (!vorkel::account::ValidUsername(username)) return back("user");
  std::string email = platform::ToLower(platform::TrimSpace(r.FormValue("email")));
  if (email.empty() || !vorkel::account::ValidEmail(email)) return back("email");
  const std::string password = r.FormValue("password");
  // Counts code points, not bytes. For example, "ééé" is 6 bytes but 3 runes, so it is refused as
  // too short.
  if (platform::RuneCount(password) < 6) return back("pwdlen");
  // The confirmation is compared untrimmed and byte for byte with the first entry.
  if (password != r.FormValue("password2")) return back("pwd2");

  auto db = db::GetDB();
  if (!db) return http::WriteError(w, "db", 500);
  // A failed look-up counts as free: the insert below then reports the real failure.
  auto name_taken = vorkel::account::UsernameTaken(*db, username);
  if (name_taken.ok() && *name_taken) return back("taken");
  auto email_taken = vorkel::account::EmailTaken(*db, email);
  if (email_taken.ok() && *email_taken) return back("emailtaken");

  auto hash = vorkel::account::HashPassword(password);
  if (!hash.ok()) {
    // A password the rules refuse is the visitor's to fix; only a failing hash is ours.
    bool refused = !vorkel::account::ValidatePassword(password).ok() ||
                   password.find('\0') != std::string::npos;
    if (refused) return back("pwdweak");
    platform::Logf("[register] hash: %v", hash.error());
    return http::WriteError(w, "hash", 500);
  }
  vorkel::account::NewLocalUser user;
  user.username = username;
  user.email = email;
  user.password_hash = std::move(*hash);
  user.client_ip = getClientIP(r);
  user.now = Now();
  // Any insert failure, including one that follows a failed look-up above, lands on the generic
  // "db" flag.
  auto id = vorkel::account::CreateLocalUser(*db, user);
  if (!id.ok()) {
    platform::Logf("[register] %v", id.error());
    return back("db");
  }
  http::Redirect(w, r, "/login?ok=1", 302);
}

}  // namespace

// Scans the table in order and returns the translation of the first matching flag. For example,
// "pwd2" gives T("error_password_mismatch"). An empty or unknown flag gives "", which callers
// treat as no message.
std::string registerErrMsg(std::string_view flag) {
  static const std::pair<std::string_view, std::string_view> kFlags[] = {
      {"user", "error_username_rule"},
      {"email", "error_email_invalid"},
      {"pwdlen", "error_password_short"},
      {"pwd2", "error_password_mismatch"},
      {"pwdweak", "error_password_weak"},
      {"taken", "error_username_taken"},
      {"emailtaken", "error_email_taken"},
      {"captcha", "error_captcha_invalid"},
      {"disabled", "error_register_disabled"},
      {"emailreq", "error_email_required"},
      // A post that fails on our side still tells the visitor that it did not go through.
      {"invalid", "error_invalid_request"},
      {"db", "error_db"},
  };
  for (const auto& [name, key] : kFlags) {
    if (flag == name) return i18n::T(key);
  }
  return "";
}

// Any method other than GET and POST, HEAD included, is answered with 405.
void HandleRegister(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return showRegister(w, r);
  if (r.method == "POST") return postRegister(w, r);
  http::WriteError(w, "method", 405);
}

}  // namespace vorkel::web::account

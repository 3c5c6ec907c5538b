// Sign-in, logout and the user area's entry, and what the account handlers share.
#include "web/account/account.h"

#include <time.h>

#include <memory>
#include <mutex>

#include "account/password.h"
#include "account/users.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/runtime_config.h"
#include "db/database.h"
#include "i18n/i18n.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/captcha/captcha.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/url/url.h"
#include "web/account/account_internal.h"
#include "web/helpers.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/session.h"

namespace vorkel::web::account {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// Guards the installed hooks.
std::mutex hooks_mu;
// Returns the slot holding the installed hooks; callers must hold hooks_mu. It starts as an empty
// OAuthHooks, so every member tests false until SetOAuthHooks runs, and the slot is never freed.
std::shared_ptr<const OAuthHooks>& HooksLocked() {
  static auto* const hooks = new std::shared_ptr<const OAuthHooks>(std::make_shared<OAuthHooks>());
  return *hooks;
}

std::string Trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

// Returns nullopt for an empty code or when no login_error hook is installed; otherwise returns
// whatever the hook answers.
std::optional<std::string> OAuthErrorMessage(std::string_view code) {
  auto hooks = CurrentOAuthHooks();
  if (code.empty() || !hooks->login_error) return std::nullopt;
  return hooks->login_error(code);
}

// With local sign-in off, a recognised OAuth2 error is shown on the single-sign-on page instead of
// starting the provider flow again, which would otherwise repeat a failed flow at once. The page
// is also shown when no start hook is installed.
void showLogin(http::ResponseWriter& w, http::Request& r) {
  http::Values query = r.Query();
  const std::string err = query.Get("err");
  auto hooks = CurrentOAuthHooks();
  Value::Map data;
  if (!LocalLoginEnabled()) {
    auto message = OAuthErrorMessage(err);
    if (!message && hooks->start) {
      hooks->start(w, r, "login");
      return;
    }
    if (message) data["Err"] = *message;
    data["SSOLoginOnly"] = true;
  } else {
    // Later assignments win: if login_error also recognises "1" or "captcha", its message replaces
    // the local one.
    if (err == "1") data["Err"] = i18n::T("error_login_failed");
    if (err == "captcha") data["Err"] = i18n::T("error_captcha_invalid");
    if (auto message = OAuthErrorMessage(err)) data["Err"] = *message;
    if (query.Get("ok") == "1") data["Ok"] = i18n::T("register_ok");
    std::string target = safeRedirect(query.Get("redirect"));
    if (!target.empty()) data["LoginRedirect"] = target;
    data["CaptchaID"] = NewCaptchaID();
    if (hooks->login_page) hooks->login_page(data, r);
  }
  renderHTML(w, "public/login.html",
             baseTemplateData(r, i18n::T("login_title"), "login", std::move(data)));
}

void postLogin(http::ResponseWriter& w, http::Request& r) {
  const bool ajax = adminIsAjax(r);
  // Reports a failure as JSON carrying the translated `key` for AJAX callers, or as a 302 to
  // `target` otherwise.
  auto fail = [&](std::string_view key, const std::string& target) {
    if (ajax) {
      writeLoginJSON(w, false, i18n::T(key), "");
    } else {
      http::Redirect(w, r, target, 302);
    }
  };
  if (!LocalLoginEnabled()) return fail("error_login_failed", "/login?err=oauth_failed");
  if (!r.ParseForm().ok()) {
    if (ajax) return writeLoginJSON(w, false, i18n::T("error_invalid_request"), "");
    return http::WriteError(w, "bad request", 400);
  }
  const std::string target = safeRedirect(r.FormValue("redirect"));
  // The captcha is checked before any database work, and verifying it consumes the id, so a retry
  // needs the new id that the login page draws. The redirect target is carried back in the query.
  if (!verifyAuthCaptcha(r)) {
    std::string back = "/login?err=captcha";
    if (!target.empty()) back += "&redirect=" + platform::url::QueryEscape(target);
    return fail("error_captcha_invalid", back);
  }
  auto db = db::GetDB();
  if (!db) {
    if (ajax) return writeLoginJSON(w, false, i18n::T("error_db"), "");
    return http::WriteError(w, "db", 500);
  }
  // A failed look-up reads as no account: the visitor learns nothing more than "wrong".
  auto found = vorkel::account::FindLoginAccount(*db, Trimmed(r.FormValue("username")));
  if (!found.ok() || !found->has_value() ||
      !vorkel::account::VerifyPassword((*found)->password_hash, r.FormValue("password"))) {
    return fail("error_login_failed", "/login?err=1");
  }
  const vorkel::account::LoginAccount& user = **found;
  const std::string remember = r.FormValue("remember");
  // Only "on" (a checkbox) or "1" asks for a remembered session.
  auto started = performLoginSession(w, r, user.id, user.username,
                                     remember == "on" || remember == "1");
  if (!started.ok()) {
    platform::Logf("[login] session for id=%d: %v", user.id, started.error());
    return fail("error_login_failed", "/login?err=1");
  }
  std::string next = target;
  // Without a redirect target, role 1 goes to /admin and every other role goes to /user/monitors.
  if (next.empty()) next = user.role == 1 ? "/admin" : "/user/monitors";
  if (ajax) return writeLoginJSON(w, true, "", next);
  http::Redirect(w, r, next, 302);
}

}  // namespace

void SetOAuthHooks(OAuthHooks hooks) {
  // The new hooks are built outside the lock. Readers that copied the old pointer keep those hooks
  // alive until they drop their copy.
  auto installed = std::make_shared<const OAuthHooks>(std::move(hooks));
  std::scoped_lock lock(hooks_mu);
  HooksLocked() = std::move(installed);
}

std::shared_ptr<const OAuthHooks> CurrentOAuthHooks() {
  // A copy of the pointer is returned so that callers can use the hooks without holding the lock.
  std::scoped_lock lock(hooks_mu);
  return HooksLocked();
}

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

bool LocalLoginEnabled() {
  auto cfg = config::GetConfig();
  auto [oauth, ready] = config::OAuth2Ready(cfg.get());
  // `oauth` is dereferenced only when `ready` is true, because && stops early; a provider that is
  // not ready never switches local sign-in off.
  return !(ready && config::DisableLocalLoginEffective(&*oauth));
}

bool LocalRegisterEnabled() {
  auto cfg = config::GetConfig();
  auto [oauth, ready] = config::OAuth2Ready(cfg.get());
  return !(ready && config::DisableLocalRegisterEffective(&*oauth));
}

std::string NewCaptchaID() {
  auto id = platform::captcha::DefaultStore().New();
  if (!id.ok()) {
    platform::Logf("[captcha] new challenge: %v", id.error());
    return "";
  }
  return *id;
}

bool verifyAuthCaptcha(http::Request& r) {
  std::string id = Trimmed(r.FormValue("captcha_id"));
  std::string digits = Trimmed(r.FormValue("captcha"));
  if (id.empty() || digits.empty()) return false;
  return platform::captcha::DefaultStore().Verify(id, digits);
}

void HandleLogin(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return showLogin(w, r);
  if (r.method == "POST") return postLogin(w, r);
  http::WriteError(w, "method", 405);
}

void HandleLogout(http::ResponseWriter& w, http::Request& r) {
  // from_main=1 skips the provider logout and always ends on "/".
  const bool from_main = platform::TrimSpace(r.Query().Get("from_main")) == "1";
  // The server-side session is cleared before the cookies, and both are cleared whichever redirect
  // follows.
  if (auto user = GetSessionUser(r)) clearServerSession(user->ID);
  clearAuthCookies(w);
  auto cfg = config::GetConfig();
  if (!from_main && cfg) {
    auto [oauth, ready] = config::OAuth2Ready(cfg.get());
    std::string logout = ready ? Trimmed(oauth->LogoutURL) : "";
    if (!logout.empty()) {
      // Trailing slashes are cut from the site address so the return address ends with exactly
      // one. The parameter is joined with "&" when the logout address already has a query, and
      // with "?" otherwise.
      std::string site(platform::TrimRight(config::SiteURL(), "/"));
      logout += logout.find('?') == std::string::npos ? "?" : "&";
      logout += "post_logout_redirect_uri=" + platform::url::QueryEscape(site + "/");
      return http::Redirect(w, r, logout, 302);
    }
  }
  // Also reached when there is no configuration, no ready provider or no logout address.
  http::Redirect(w, r, "/", 302);
}

void HandleUserIndex(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    return http::WriteError(w, "Method Not Allowed", 405);
  }
  // Only a build without the monitor pages lets /user/monitors itself fall into this subtree;
  // redirecting it to itself would loop in the browser.
  if (r.path == "/user/monitors") return renderNotFound(w, r);
  if (GetSessionUser(r)) return http::Redirect(w, r, "/user/monitors", 302);
  http::Redirect(w, r, "/login?redirect=" + platform::url::QueryEscape("/user/monitors"), 302);
}

}  // namespace vorkel::web::account

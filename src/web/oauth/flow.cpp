// The browser side of the flow: the start with its state and cookies, and the callback.
#include "config/runtime_config.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/url/url.h"
#include "web/helpers.h"
#include "web/oauth/oauth.h"
#include "web/oauth/oauth_internal.h"
#include "web/session.h"

namespace vorkel::web::oauth {

namespace http = platform::http;
namespace url = platform::url;

namespace {

// Where a flow goes whenever it fails before its intent is known, and where every sign-in failure
// after the code exchange goes.
constexpr const char* kFailedLogin = "/login?err=oauth_failed";
// Max-Age of each flow cookie; a callback that arrives later finds no oauth_csrf and fails with
// oauth_state.
constexpr int64_t kFlowSeconds = 600;

std::string Trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

std::string CookieOr(const http::Request& r, std::string_view name) {
  auto v = r.CookieValue(name);
  return v ? *v : "";
}

// Every flow cookie is HttpOnly on path "/" with SameSite Lax, so the browser still sends it on
// the provider's top-level GET redirect back to the callback; clearOAuthFlowCookies passes a
// max_age of -1 to delete one.
void AddFlowCookie(http::ResponseWriter& w, bool secure, std::string name, std::string value,
                   int64_t max_age) {
  http::Cookie c(std::move(name), std::move(value));
  c.path = "/";
  c.max_age = max_age;
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = secure;
  http::AddSetCookie(w.header(), c);
}

// Adds one pair to a path whether or not it already has a query: "/user/password" gives
// "/user/password?oauth_link=1", and "/x?a=1" gives "/x?a=1&oauth_link=1"; the pair is added as
// given, so callers escape its value first.
std::string WithQuery(std::string path, std::string_view pair) {
  path += path.find('?') == std::string::npos ? "?" : "&";
  path += pair;
  return path;
}

}  // namespace

// X-Forwarded-Proto is read as the request carries it, so a proxy that sets "https" also marks the
// cookies Secure.
bool oauthCookieSecure(const config::OAuth2Config& oc, const http::Request& r) {
  if (oc.CookieSecure || r.tls) return true;
  return platform::ToLowerASCII(platform::TrimSpace(r.header.Get("X-Forwarded-Proto"))) == "https";
}

void setOAuthFlowCookies(http::ResponseWriter& w, const http::Request& r,
                         const config::OAuth2Config& oc, std::string_view state,
                         std::string_view next, std::string_view intent) {
  const bool secure = oauthCookieSecure(oc, r);
  AddFlowCookie(w, secure, "oauth_csrf", std::string(state), kFlowSeconds);
  AddFlowCookie(w, secure, "oauth_intent", intent.empty() ? "login" : std::string(intent),
                kFlowSeconds);
  // An empty next deletes any oauth_next left by an earlier flow, so the callback cannot send the
  // user to that older target.
  if (next.empty()) {
    http::Cookie gone("oauth_next", "");
    gone.path = "/";
    gone.max_age = -1;
    http::AddSetCookie(w.header(), gone);
  } else {
    AddFlowCookie(w, secure, "oauth_next", std::string(next), kFlowSeconds);
  }
}

// Deletes the cookies with the same path and Secure setting they were set with, so the browser
// replaces those cookies.
void clearOAuthFlowCookies(http::ResponseWriter& w, const http::Request& r,
                           const config::OAuth2Config& oc) {
  const bool secure = oauthCookieSecure(oc, r);
  for (const char* name : {"oauth_csrf", "oauth_next", "oauth_intent"}) {
    AddFlowCookie(w, secure, name, "", -1);
  }
}

// The cookie goes through safeRedirect, and an empty result falls back to the password page.
std::string oauthLinkReturnPath(const http::Request& r) {
  std::string next = safeRedirect(CookieOr(r, "oauth_next"));
  return next.empty() ? "/user/password" : next;
}

void startOAuthAuthorization(http::ResponseWriter& w, http::Request& r, std::string_view intent) {
  auto cfg = config::GetConfig();
  auto [oc, ready] = config::OAuth2Ready(cfg.get());
  if (!ready) return http::Redirect(w, r, kFailedLogin, 302);
  // 24 random bytes give a 32-character unpadded URL-safe state; it is sent both in the oauth_csrf
  // cookie and in the authorize query, and the callback compares the two.
  auto random = platform::crypto::RandomBytes(24);
  if (!random) return http::Redirect(w, r, kFailedLogin, 302);
  const std::string state =
      platform::crypto::Base64Encode(platform::crypto::Base64::kURLRaw, *random);
  std::string next = safeRedirect(Trimmed(r.Query().Get("redirect")));
  // A link flow with no usable redirect goes back to the system settings page when the Referer
  // contains "/admin/", else to the password page.
  if (intent == "link" && next.empty()) {
    next = Trimmed(r.header.Get("Referer")).find("/admin/") != std::string::npos
               ? "/admin/settings/system"
               : "/user/password";
  }
  setOAuthFlowCookies(w, r, *oc, state, next, intent);

  auto target = url::Parse(Trimmed(oc->AuthorizeURL));
  if (!target || target->scheme.empty() || target->host.empty()) {
    return http::Redirect(w, r, kFailedLogin, 302);
  }
  // The authorize address keeps its own query; Set replaces any of its keys that the flow also
  // sends.
  url::Values query = url::ParseQuery(target->raw_query);
  query.Set("response_type", "code");
  query.Set("client_id", Trimmed(oc->ClientID));
  query.Set("redirect_uri", Trimmed(oc->RedirectURI));
  query.Set("scope", oc->ScopesOrDefault());
  query.Set("state", state);
  target->raw_query = query.Encode();
  http::Redirect(w, r, target->String(), 302);
}

void HandleOAuthStart(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return http::WriteError(w, "method", 405);
  auto cfg = config::GetConfig();
  if (!config::OAuth2Ready(cfg.get()).second) return http::Redirect(w, r, kFailedLogin, 302);
  // Only "link", in any letter case, starts a link flow; any other value starts a login flow.
  const bool link = platform::ToLowerASCII(Trimmed(r.Query().Get("intent"))) == "link";
  if (link && !GetSessionUser(r)) {
    // `redirect` is what the login page carries through sign-in, so the user comes back
    // here signed in.
    return http::Redirect(
        w, r,
        "/login?err=oauth_login_required&redirect=" + url::QueryEscape("/oauth/start?intent=link"),
        302);
  }
  startOAuthAuthorization(w, r, link ? "link" : "login");
}

void HandleOAuthCallback(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return http::WriteError(w, "method", 405);
  auto cfg = config::GetConfig();
  auto [oc, ready] = config::OAuth2Ready(cfg.get());
  if (!ready) return http::Redirect(w, r, kFailedLogin, 302);

  // The intent comes from the cookie set at the start, not from the callback's query, so the
  // provider's redirect cannot change it.
  const bool link = Trimmed(CookieOr(r, "oauth_intent")) == "link";
  const std::string back = link ? oauthLinkReturnPath(r) : "/login";
  // A link failure goes back to the link page with oauth_err, and a login failure goes to /login
  // with err; for example, a link flow that fails with "oauth_state" goes to
  // "/user/password?oauth_err=oauth_state".
  auto fail = [&](std::string_view code) {
    std::string escaped = url::QueryEscape(code);
    std::string target = link ? WithQuery(back, "oauth_err=" + escaped) : "/login?err=" + escaped;
    http::Redirect(w, r, target, 302);
  };

  const http::Values query = r.Query();
  // The provider reports refusal as "access_denied", which gets its own message; any other error
  // becomes the generic failure.
  if (std::string error = Trimmed(query.Get("error")); !error.empty()) {
    clearOAuthFlowCookies(w, r, *oc);
    return fail(error == "access_denied" ? "oauth_denied" : "oauth_failed");
  }
  const std::string state = Trimmed(query.Get("state"));
  const std::string code = Trimmed(query.Get("code"));
  const std::string csrf = CookieOr(r, "oauth_csrf");
  // A state that is missing or differs from the cookie ends the flow before the code is used.
  if (state.empty() || code.empty() || csrf.empty() ||
      !platform::crypto::ConstantTimeEqual(csrf, state)) {
    clearOAuthFlowCookies(w, r, *oc);
    return fail("oauth_state");
  }
  const std::string next = safeRedirect(CookieOr(r, "oauth_next"));
  // The cookies are deleted before the exchange, so whatever follows, this state cannot complete a
  // second callback.
  clearOAuthFlowCookies(w, r, *oc);

  auto token = oauthExchangeCode(*oc, code);
  if (!token) {
    platform::Logf("[oauth] token exchange: %v", token.error());
    return fail("oauth_failed");
  }
  auto claims = oauthFetchUserinfo(*oc, token->access_token);
  if (!claims) {
    platform::Logf("[oauth] userinfo: %v", claims.error());
    return fail("oauth_failed");
  }

  // Linking needs a session at callback time as well; one that has ended since the start sends the
  // user to sign in again.
  if (link) {
    auto user = GetSessionUser(r);
    if (!user) return http::Redirect(w, r, "/login?err=oauth_login_required", 302);
    std::string result = oauthLinkForUser(*oc, user->ID, *claims);
    if (!result.empty()) return fail(result);
    return http::Redirect(w, r, WithQuery(back, "oauth_link=1"), 302);
  }

  // Account and session errors are only logged, and the user sees the generic login failure.
  auto account = oauthFindOrCreateUser(*oc, *claims, getClientIP(r));
  if (!account) {
    platform::Logf("[oauth] user bind: %v", account.error());
    return http::Redirect(w, r, kFailedLogin, 302);
  }
  auto started = performLoginSession(w, r, account->id, account->username, true);
  if (!started) {
    platform::Logf("[oauth] user bind: %v", started.error());
    return http::Redirect(w, r, kFailedLogin, 302);
  }
  // A saved return path wins; otherwise an administrator (role 1) goes to /admin and anyone else
  // to the monitor list.
  if (!next.empty()) return http::Redirect(w, r, next, 302);
  http::Redirect(w, r, account->role == 1 ? "/admin" : "/user/monitors", 302);
}

}  // namespace vorkel::web::oauth

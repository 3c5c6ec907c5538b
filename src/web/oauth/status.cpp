// Link status, unlinking, and the single-sign-on fields of the pages; the routes.
#include "account/oauth_identities.h"
#include "config/runtime_config.h"
#include "db/database.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "web/http_json.h"
#include "web/oauth/oauth.h"
#include "web/oauth/oauth_internal.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::oauth {

namespace http = platform::http;
using platform::tmpl::Value;

namespace {

// Turns OAuth error codes from query strings into translated messages, adds single-sign-on fields
// to the maps that login, register and account pages render, reports or removes a user's link to
// the configured provider, and registers the OAuth routes. Every step that depends on the provider
// first asks config::OAuth2Ready and adds or does nothing when it is not ready. The login and
// probe helpers read "LoginRedirect" from the same map they fill, so that key must be set before
// they run. Status and unlink both use the provider from ProviderOrDefault, so the identity they
// check or delete belongs to that provider.
std::string Trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

// "/oauth/start", with the login page's return target when it has one.
std::string StartURL(const Value::Map& data) {
  // The target is used only when it is non-empty text, and it is query-escaped: "/user/home" gives
  // "/oauth/start?redirect=%2Fuser%2Fhome".
  auto it = data.find("LoginRedirect");
  if (it != data.end() && it->second.kind() == Value::Kind::kText && !it->second.text().empty()) {
    return "/oauth/start?redirect=" + platform::url::QueryEscape(it->second.text());
  }
  return "/oauth/start";
}

}  // namespace

// Codes are trimmed before matching, so " oauth_state " matches; an empty or unknown code gives
// nullopt, and the login page then shows no OAuth error.
std::optional<std::string> oauthLoginErrMessage(std::string_view code_in) {
  std::string code = Trimmed(code_in);
  if (code == "oauth_state") return i18n::T("error_oauth_state");
  if (code == "oauth_denied") return i18n::T("error_oauth_denied");
  if (code == "oauth_failed") return i18n::T("error_oauth_failed");
  // A link started without a session lands on the login page with this code.
  if (code == "oauth_login_required") return i18n::T("oauth.err_login_required");
  return std::nullopt;
}

std::optional<std::string> oauthLoginErrKey(const http::Request& r) {
  return oauthLoginErrMessage(r.Query().Get("err"));
}

// Unlike the login variant, there is no empty result: any unlisted code, including an empty one,
// gets the generic failure text.
std::string oauthLinkErrMessage(std::string_view code_in) {
  std::string code = Trimmed(code_in);
  if (code == "oauth_state") return i18n::T("oauth.err_state");
  if (code == "oauth_denied") return i18n::T("oauth.err_denied");
  if (code == "oauth_login_required") return i18n::T("oauth.err_login_required");
  if (code == "oauth_subject_taken") return i18n::T("oauth.err_subject_taken");
  if (code == "oauth_already_linked") return i18n::T("oauth.err_already_linked");
  return i18n::T("oauth.err_failed");
}

void appendOAuthHybridLoginData(Value::Map& data, const config::Config* cfg) {
  auto [oc, ready] = config::OAuth2Ready(cfg);
  // Nothing is added unless the provider is ready and local sign-in is still allowed.
  if (!ready || config::DisableLocalLoginEffective(&*oc)) return;
  data["OAuthHybrid"] = true;
  data["OAuthStartURL"] = StartURL(data);
}

void appendOAuthHybridRegisterData(Value::Map& data, const config::Config* cfg) {
  auto [oc, ready] = config::OAuth2Ready(cfg);
  if (!ready || config::DisableLocalRegisterEffective(&*oc)) return;
  data["OAuthHybrid"] = true;
  // The register page always starts the flow without a return target.
  data["OAuthStartURL"] = "/oauth/start";
}

void appendOAuthSessionProbe(Value::Map& data, const config::Config* cfg, const http::Request& r) {
  // The probe is offered only to visitors without a session; a null configuration returns before
  // OAuth2Ready is consulted.
  if (cfg == nullptr || GetSessionUser(r)) return;
  auto [oc, ready] = config::OAuth2Ready(cfg);
  if (!ready) return;
  std::string embed = Trimmed(config::SessionEmbedURLOrDerived(&*oc));
  if (embed.empty()) return;
  auto parsed = platform::url::Parse(embed);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return;
  data["OAuthSessionProbe"] = true;
  data["OAuthProbeEmbedBase"] = embed;
  data["OAuthProbeIdpOrigin"] = parsed->scheme + "://" + parsed->host;
  data["OAuthProbeOAuthStartURL"] = StartURL(data);
}

OAuthStatus oauthStatusForUser(int64_t user_id) {
  OAuthStatus status;
  auto cfg = config::GetConfig();
  auto [oc, ready] = config::OAuth2Ready(cfg.get());
  status.ready = ready;
  // For a user ID of zero or below, `ready` is still reported, but `linked` stays false and
  // `provider` stays empty.
  if (!ready || user_id <= 0) return status;
  status.provider = oc->ProviderOrDefault();
  if (auto db = db::GetDB()) {
    auto has = vorkel::account::HasIdentity(*db, user_id, status.provider);
    // A lookup error or a missing database reads as not linked.
    status.linked = has.ok() && *has;
  }
  return status;
}

void attachOAuthBindPageData(Value::Map* data, int64_t user_id, const http::Request* r) {
  if (data == nullptr) return;
  OAuthStatus status = oauthStatusForUser(user_id);
  (*data)["OAuthReady"] = status.ready;
  (*data)["OAuthLinked"] = status.linked;
  (*data)["OAuthProvider"] = status.provider;
  // Without a request, only the three status fields are set; the query-driven flags are skipped.
  if (r == nullptr) return;
  http::Values query = r->Query();
  // Only the exact value "1" sets the success flag.
  if (query.Get("oauth_link") == "1") (*data)["OAuthBindOk"] = true;
  if (std::string code = Trimmed(query.Get("oauth_err")); !code.empty()) {
    (*data)["OAuthErrMsg"] = oauthLinkErrMessage(code);
  }
}

platform::Result<int64_t> countUserOAuthLinks(int64_t user_id) {
  auto db = db::GetDB();
  if (!db) return platform::Error("db nil");
  return vorkel::account::CountIdentities(*db, user_id);
}

void HandleAPIUserOAuthStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return jsonMsg(w, 405, false, i18n::T("error_method_not_allowed"));
  auto user = GetSessionUser(r);
  if (!user) return jsonPayloadUnauthorized(w, i18n::T("error_login_required"));
  OAuthStatus status = oauthStatusForUser(user->ID);
  platform::json::Value data = platform::json::Value::Object();
  data.Set("linked", status.linked).Set("provider", status.provider).Set("ready", status.ready);
  writeOK(w, data, "");
}

void HandleAPIUserOAuthUnlink(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonMsg(w, 405, false, i18n::T("error_method_not_allowed"));
  auto user = GetSessionUser(r);
  if (!user) return jsonPayloadUnauthorized(w, i18n::T("error_login_required"));
  auto cfg = config::GetConfig();
  auto [oc, ready] = config::OAuth2Ready(cfg.get());
  if (!ready) return jsonMsg(w, 400, false, i18n::T("oauth.err_failed"));
  if (config::DisableLocalLoginEffective(&*oc)) {
    // Without local sign-in the identity is the only way back into the account.
    auto links = countUserOAuthLinks(user->ID);
    // A failed count counts as zero, so when local sign-in is off, one identity or an unreadable
    // count gives 403 and nothing is deleted.
    if ((links.ok() ? *links : 0) <= 1) {
      return jsonMsg(w, 403, false, i18n::T("oauth.err_unlink_blocked"));
    }
  }
  auto db = db::GetDB();
  if (!db) return jsonMsg(w, 503, false, i18n::T("oauth.err_failed"));
  // Only the identity for the configured provider is removed; links to other providers stay.
  if (!vorkel::account::DeleteIdentity(*db, user->ID, oc->ProviderOrDefault())) {
    return jsonMsg(w, 500, false, i18n::T("oauth.err_failed"));
  }
  writeOK(w, platform::json::Value::Object().Set("linked", false), i18n::T("oauth.unlink_ok"));
}

void RegisterOAuthRoutes(http::ServeMux& mux) {
  // The two browser routes carry no method prefix and accept any method; the API routes are
  // method-qualified, and their handlers check the method again.
  HandleRoutes(mux, {
                        {"/oauth/start", HandleOAuthStart},
                        {"/oauth/callback", HandleOAuthCallback},
                        {"GET /api/user/oauth/status", HandleAPIUserOAuthStatus},
                        {"POST /api/user/oauth/unlink", HandleAPIUserOAuthUnlink},
                    });
}

}  // namespace vorkel::web::oauth

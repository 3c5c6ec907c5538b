// Sign-in through one configured OAuth2 provider (authorization-code flow), linking its
// identity to a signed-in account, the link status and unlinking, and the single-sign-on
// fields of the login, registration and account pages.
//
// A flow lives only in three browser cookies (oauth_csrf, oauth_intent, oauth_next) for
// at most 600 s; the server keeps nothing of it. Results of the browser routes travel in
// the target's query: `err` on /login, `oauth_err` or `oauth_link=1` on a link page.
//
// Every entry point reads the configuration afresh, so settings changes apply at once.
// Thread safety: everything may run on many threads at once; the only shared state is the
// outbound HTTP cache. RegisterOAuthRoutes runs before serving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace vorkel::config {
struct Config;
}

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
class ServeMux;
}  // namespace vorkel::platform::http

namespace vorkel::web::oauth {

// /oauth/start, /oauth/callback, GET /api/user/oauth/status and POST /api/user/oauth/unlink.
// The sign-in pages reach the functions below through the hooks the route table installs.
void RegisterOAuthRoutes(platform::http::ServeMux& mux);

// GET /oauth/start?intent=&redirect=: starts a login or link flow; other methods 405
// "method". A link start without a session goes to the login page, which comes back here.
void HandleOAuthStart(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /oauth/callback: checks the state, exchanges the code, reads the identity, then signs
// in (finding or creating the account) or links it. Every outcome is a 302.
void HandleOAuthCallback(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/user/oauth/status: {"linked","provider","ready"} of the signed-in user.
void HandleAPIUserOAuthStatus(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /api/user/oauth/unlink: removes the user's identity of the current provider, refused
// (403) when local sign-in is off and it is the account's only identity.
void HandleAPIUserOAuthUnlink(platform::http::ResponseWriter& w, platform::http::Request& r);

// Sets the flow cookies and answers with the redirect to the provider's authorize address;
// "/login?err=oauth_failed" when the feature is not ready or the address is unusable.
// `intent` is "login" or "link"; the return path is the request's own `redirect` value.
void startOAuthAuthorization(platform::http::ResponseWriter& w, platform::http::Request& r,
                             std::string_view intent);

// The login-page message of the request's `err` value when it is a result code of the flow.
std::optional<std::string> oauthLoginErrKey(const platform::http::Request& r);
// The same for a bare code.
std::optional<std::string> oauthLoginErrMessage(std::string_view code);

// OAuthHybrid and OAuthStartURL when the provider is ready and local sign-in (registration)
// stays on; the login variant carries the map's LoginRedirect into the start URL.
void appendOAuthHybridLoginData(platform::tmpl::Value::Map& data, const config::Config* cfg);
void appendOAuthHybridRegisterData(platform::tmpl::Value::Map& data, const config::Config* cfg);
// OAuthSessionProbe, OAuthProbeEmbedBase, OAuthProbeIdpOrigin and OAuthProbeOAuthStartURL
// for a visitor without a session when the provider is ready and has a session page.
void appendOAuthSessionProbe(platform::tmpl::Value::Map& data, const config::Config* cfg,
                             const platform::http::Request& r);
// OAuthReady, OAuthLinked, OAuthProvider of `user_id`; with a request also OAuthBindOk
// (oauth_link=1) and OAuthErrMsg (oauth_err).
void attachOAuthBindPageData(platform::tmpl::Value::Map* data, int64_t user_id,
                             const platform::http::Request* r);

// The link status of `user_id`: whether the provider is ready, its key, whether linked.
struct OAuthStatus {
  bool linked = false;
  std::string provider;
  bool ready = false;
};
OAuthStatus oauthStatusForUser(int64_t user_id);

}  // namespace vorkel::web::oauth

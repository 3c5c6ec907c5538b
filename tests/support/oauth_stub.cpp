/*
 * Serves a scripted OAuth2 provider on top of FakeHttpServer. The constructor sets default token
 * and userinfo answers and installs Handle as the server's handler. The setters swap those answers
 * under mu_, and requests may be running while they do. Handle routes by path and checks each
 * request the way a provider would before returning either the switchable answer or a fixed error.
 */
#include "support/oauth_stub.h"

#include "platform/url/url.h"

namespace vorkel::testing {

namespace url = platform::url;

namespace {

// Builds a JSON response with a status, body and optional delay; it is used for both the scripted
// answers and the fixed errors.
ScriptedResponse JSON(int status, std::string body, int delay_ms = 0) {
  ScriptedResponse r = ScriptedResponse::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  r.delay_ms = delay_ms;
  return r;
}

}  // namespace

OAuthStub::OAuthStub() {
  token_.body = R"({"access_token":"stub-token","token_type":"Bearer","expires_in":3600})";
  userinfo_.body =
      R"({"sub":"alice-sub","preferred_username":"alice","email":"alice@example.com"})";
  // The handler reads token_ and userinfo_ under mu_ because the setters may run while requests
  // are being handled.
  server_.SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

void OAuthStub::SetToken(Answer answer) {
  std::scoped_lock lock(mu_);
  token_ = std::move(answer);
}

void OAuthStub::SetUserinfo(Answer answer) {
  std::scoped_lock lock(mu_);
  userinfo_ = std::move(answer);
}

void OAuthStub::SetClaims(std::string json) { SetUserinfo({200, std::move(json), 0}); }

config::OAuth2Config OAuthStub::Config(const std::string& redirect_uri) const {
  config::OAuth2Config oc;
  oc.Enabled = true;
  oc.ClientID = kClientID;
  oc.ClientSecret = kClientSecret;
  oc.AuthorizeURL = URL("/authorize");
  oc.TokenURL = URL("/token");
  oc.UserinfoURL = URL("/userinfo");
  oc.RedirectURI = redirect_uri;
  return oc;
}

ScriptedResponse OAuthStub::Handle(const RecordedRequest& r) {
  // The query is everything after the first '?' in the raw target, or empty if there is none.
  std::string query =
      r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
  if (r.path == "/authorize") {
    url::Values q = url::ParseQuery(query);
    std::string back = q.Get("redirect_uri");
    // Joins with '&' when redirect_uri already has a query, so "/cb?x=1" becomes
    // "/cb?x=1&code=stub-code&state=..." and "/cb" becomes "/cb?code=...".
    back += back.find('?') == std::string::npos ? "?" : "&";
    back += "code=" + url::QueryEscape(Code()) + "&state=" + url::QueryEscape(q.Get("state"));
    return ScriptedResponse::Redirect(302, back);
  }
  if (r.path == "/redirect") return ScriptedResponse::Redirect(307, URL("/token"));
  // The lock is taken only for the routes that read the switchable answers.
  std::scoped_lock lock(mu_);
  if (r.path == "/token") {
    url::Values form = url::ParseQuery(r.body);
    // Any mismatch, including a GET or a different code, gives the fixed 400 and never the
    // scripted answer.
    if (r.method != "POST" || form.Get("grant_type") != "authorization_code" ||
        form.Get("code") != Code() || form.Get("client_id") != kClientID ||
        form.Get("client_secret") != kClientSecret) {
      return JSON(400, R"({"error":"invalid_grant"})");
    }
    return JSON(token_.status, token_.body, token_.delay_ms);
  }
  if (r.path == "/userinfo") {
    // Only the exact header value "Bearer stub-token" passes; this check does not depend on any
    // token body set through SetToken.
    if (r.Header("Authorization") != std::string("Bearer ") + kToken) {
      return JSON(401, R"({"error":"invalid_token"})");
    }
    return JSON(userinfo_.status, userinfo_.body, userinfo_.delay_ms);
  }
  return ScriptedResponse::Text(404, "not found");
}

}  // namespace vorkel::testing

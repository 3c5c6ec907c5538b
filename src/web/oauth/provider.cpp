// The server's calls to the provider: the token exchange and the userinfo request.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "web/oauth/oauth_internal.h"

namespace vorkel::web::oauth {

namespace httpclient = platform::httpclient;
namespace json = platform::json;
using platform::Result;

namespace {

constexpr std::chrono::milliseconds kProviderTimeout{20000};
constexpr size_t kBodyLimit = 1u << 20;

std::atomic<int64_t> timeout_override_ms{0};

std::chrono::milliseconds ProviderTimeout() {
  int64_t ms = timeout_override_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kProviderTimeout;
}

// One cache for every provider call, so repeated sign-ins reuse DNS answers, TLS sessions
// and connections.
const std::shared_ptr<httpclient::SharedCache>& Cache() {
  static auto* const cache =
      new std::shared_ptr<httpclient::SharedCache>(std::make_shared<httpclient::SharedCache>());
  return *cache;
}

Result<httpclient::Response> Send(const httpclient::Request& req) {
  httpclient::ClientOptions options;
  options.cache = Cache();
  options.proxy_from_environment = true;
  return httpclient::Do(options, req);
}

std::string Trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

bool IsIntegerLiteral(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A claim as text: strings as they are, booleans "true"/"false", numbers as written when
// they are integers (so large subjects keep every digit), other numbers in the shortest
// general form; null and containers give "".
std::string ClaimText(const json::Value& v, std::string_view raw) {
  switch (v.kind()) {
    case json::Value::Kind::kString:
      return v.AsString();
    case json::Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
    case json::Value::Kind::kDouble: {
      std::string text = Trimmed(raw);
      if (IsIntegerLiteral(text)) return text;
      return platform::FormatFloatV(v.AsDouble());
    }
    default:
      return "";
  }
}

// The text older releases stored for the integer literal `sub` (its double in Go's %v form),
// when that differs from `sub` and the double holds exactly that integer; "" otherwise. A
// lossy form would tie two provider users to one stored row.
std::string LegacySubject(const std::string& sub) {
  if (!IsIntegerLiteral(sub)) return "";
  double d = ::strtod(sub.c_str(), nullptr);
  std::string legacy = platform::FormatFloatV(d);
  if (legacy == sub) return "";
  char exact[400];
  ::snprintf(exact, sizeof exact, "%.0f", d);
  std::string_view want(sub);
  if (want == "-0") want = "0";
  if (std::string_view(exact) != want) return "";
  return legacy;
}

std::string BodyText(const httpclient::Response& resp) { return Trimmed(resp.body); }

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::vector<std::string> oauthUserClaims::Subjects() const {
  std::vector<std::string> out{Sub};
  if (!LegacySub.empty()) out.push_back(LegacySub);
  return out;
}

void SetProviderTimeoutForTest(std::chrono::milliseconds timeout) {
  timeout_override_ms.store(timeout.count());
}

Result<oauthTokenResponse> oauthExchangeCode(const config::OAuth2Config& oc,
                                             std::string_view code) {
  platform::url::Values form;
  form.Set("client_id", Trimmed(oc.ClientID));
  form.Set("client_secret", Trimmed(oc.ClientSecret));
  form.Set("code", std::string(code));
  form.Set("grant_type", "authorization_code");
  form.Set("redirect_uri", Trimmed(oc.RedirectURI));
  httpclient::Request req;
  req.method = "POST";
  req.url = Trimmed(oc.TokenURL);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = form.Encode();
  req.timeout = ProviderTimeout();
  // A redirected POST would carry the client secret to wherever the answer points.
  req.max_redirects = 0;
  req.body_limit = kBodyLimit;
  auto resp = Send(req);
  if (!resp) return resp.error();
  if (!IsSuccess(resp->status)) {
    return platform::Errorf("token status %d: %s", resp->status, BodyText(*resp));
  }
  auto doc = json::Parse(resp->body);
  if (!doc) return doc.error();
  if (auto ok = json::ExpectObject(*doc, "oauthTokenResponse"); !ok) return ok.error();
  oauthTokenResponse token;
  if (auto ok = json::GetString(*doc, "access_token", &token.access_token); !ok) {
    return ok.error();
  }
  if (auto ok = json::GetString(*doc, "token_type", &token.token_type); !ok) return ok.error();
  if (auto ok = json::GetInt(*doc, "expires_in", &token.expires_in); !ok) return ok.error();
  if (platform::TrimSpace(token.access_token).empty()) {
    return platform::Error("missing access_token");
  }
  return token;
}

Result<oauthUserClaims> ParseUserinfo(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) {
    return platform::Error("json: cannot unmarshal userinfo into an object");
  }
  auto members = json::SplitObject(body);
  if (!members) return members.error();
  auto claim = [&](std::string_view key) -> std::string {
    const json::Value* v = doc->Find(key);
    if (v == nullptr) return "";
    std::string raw;
    for (const json::Member& m : *members) {
      if (m.key == key) raw = m.value.AsString();
    }
    return Trimmed(ClaimText(*v, raw));
  };
  oauthUserClaims claims;
  claims.Sub = claim("sub");
  claims.PreferredUsername = claim("preferred_username");
  if (claims.PreferredUsername.empty()) claims.PreferredUsername = claim("username");
  claims.Email = claim("email");
  claims.EmailVerified = platform::ToLower(claim("email_verified")) == "true";
  if (claims.Sub.empty()) return platform::Error("missing sub");
  claims.LegacySub = LegacySubject(claims.Sub);
  return claims;
}

Result<oauthUserClaims> oauthFetchUserinfo(const config::OAuth2Config& oc,
                                           std::string_view access_token) {
  httpclient::Request req;
  req.method = "GET";
  req.url = Trimmed(oc.UserinfoURL);
  req.headers = {{"Authorization", "Bearer " + std::string(access_token)},
                 {"Accept", "application/json"}};
  req.timeout = ProviderTimeout();
  req.max_redirects = 10;  // the client drops Authorization when the host changes
  req.body_limit = kBodyLimit;
  auto resp = Send(req);
  if (!resp) return resp.error();
  if (!IsSuccess(resp->status)) {
    return platform::Errorf("userinfo status %d: %s", resp->status, BodyText(*resp));
  }
  return ParseUserinfo(resp->body);
}

}  // namespace vorkel::web::oauth

// The steps of the OAuth2 flow, shared by its handlers and their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/oauth_identities.h"
#include "config/config.h"
#include "platform/base/error.h"

namespace vorkel::db {
class Database;
}

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web::oauth {

// Whether the flow cookies carry Secure: cookie_secure, a TLS request, or
// X-Forwarded-Proto "https" (any case).
bool oauthCookieSecure(const config::OAuth2Config& oc, const platform::http::Request& r);
// oauth_csrf = state, oauth_intent = intent ("login" when empty), oauth_next = next or, when
// next is empty, deleted. Path "/", Max-Age 600, HttpOnly, SameSite Lax.
void setOAuthFlowCookies(platform::http::ResponseWriter& w, const platform::http::Request& r,
                         const config::OAuth2Config& oc, std::string_view state,
                         std::string_view next, std::string_view intent);
// Deletes the three cookies (oauth_csrf, oauth_next, oauth_intent).
void clearOAuthFlowCookies(platform::http::ResponseWriter& w, const platform::http::Request& r,
                           const config::OAuth2Config& oc);
// The link flow's return path: the oauth_next cookie when it is a local path, else
// "/user/password".
std::string oauthLinkReturnPath(const platform::http::Request& r);

struct oauthTokenResponse {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;
};

struct oauthUserClaims {
  std::string Sub;
  std::string PreferredUsername;
  std::string Email;
  // email_verified was true (the JSON boolean or the text "true").
  bool EmailVerified = false;
  // The text an older release stored for a numeric sub (Go's %v of a double), when it
  // differs from Sub and stands for the same number; matches older identity rows.
  std::string LegacySub;

  // Sub, then LegacySub when there is one: the subjects a stored identity may have.
  std::vector<std::string> Subjects() const;
};

// POSTs the code to the token endpoint. Errors: the transport's, the JSON decoder's,
// "missing access_token", "token status %d: %s".
platform::Result<oauthTokenResponse> oauthExchangeCode(const config::OAuth2Config& oc,
                                                       std::string_view code);
// GETs the userinfo endpoint with the bearer token. Errors: the transport's, the decoder's,
// "userinfo status %d: %s", "missing sub".
platform::Result<oauthUserClaims> oauthFetchUserinfo(const config::OAuth2Config& oc,
                                                     std::string_view access_token);
// The claims of a userinfo body; exposed for tests of the claim rules.
platform::Result<oauthUserClaims> ParseUserinfo(std::string_view body);

// The account a sign-in lands on: the linked one, an e-mail match (trust_email_link, a
// verified address, never an administrator), or a new account written with its identity
// in one transaction.
platform::Result<vorkel::account::OAuthAccount> oauthFindOrCreateUser(
    const config::OAuth2Config& oc, const oauthUserClaims& claims, std::string_view client_ip);
// Links the identity to `user_id`: "" on success (also when it is linked to that user
// already), else "oauth_failed", "oauth_subject_taken" or "oauth_already_linked".
std::string oauthLinkForUser(const config::OAuth2Config& oc, int64_t user_id,
                             const oauthUserClaims& claims);

// "oauth:" and 38 random URL-safe characters; "" when the random source fails.
std::string oauthPlaceholderPassword();
// The sanitised preferred name, else the sanitised e-mail local part, when at least 3
// characters; else "u" and 11 random URL-safe characters.
std::string oauthPickUsername(std::string_view preferred, std::string_view email,
                              std::string_view subject);
// Letters, digits and "_" only, no doubled "__" runs left from one pass, no "_" at the ends,
// at most 32 characters.
std::string oauthSanitizeUsername(std::string_view text);
// The first free name of base, base_1 … base_79 (cut so that each fits 32 characters).
// Error "oauth username exhausted".
platform::Result<std::string> oauthEnsureUsername(db::Database& db, std::string_view base,
                                                  std::string_view subject);
// The first max(3, max_len) characters of base.
std::string trimUsernameBase(std::string_view base, int max_len);
// The trimmed e-mail, nullopt when blank.
std::optional<std::string> nullableEmail(std::string_view email);

// The message of a link page's oauth_err code (unknown codes: the generic failure).
std::string oauthLinkErrMessage(std::string_view code);
// How many identities the account has of every provider. Error "db nil" without a database.
platform::Result<int64_t> countUserOAuthLinks(int64_t user_id);

// Replaces the 20 s limit of each provider call; zero restores it.
void SetProviderTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace vorkel::web::oauth

// The start and the callback of the provider flow, through the handlers and the stub
// provider, on real vk_users and vk_oauth_identities tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/httpclient/httpclient.h"
#include "platform/url/url.h"
#include "web/oauth/oauth.h"
#include "web/oauth/oauth_internal.h"
#include "web/oauth/oauth_test_util.h"

namespace vorkel::web::oauth {
namespace {

namespace http = platform::http;
namespace url = platform::url;
using testing::OAuthTest;
using vorkel::testing::OAuthStub;

class FlowTest : public OAuthTest {
 protected:
  // A callback request carrying `cookies`.
  static http::Request Callback(const std::string& query, const std::string& cookies) {
    // The query is appended to the callback path as given, so each case controls state, code and
    // error exactly.
    http::Request r = Request("GET", "/oauth/callback?" + query);
    if (!cookies.empty()) r.header.Set("Cookie", cookies);
    return r;
  }

  static std::vector<std::string> SetCookies(const http::Recorder& rec) {
    return rec.result_header().Values("Set-Cookie");
  }

  // State S1 matches the "oauth_csrf=S1" cookie the cases send, and the code is the one the stub
  // accepts.
  static std::string Good() { return "state=S1&code=" + OAuthStub::Code(); }
};

// The authorize URL brings its own tenant parameter, which must survive alongside the added ones.
// The intent " LINK " is trimmed and lowercased to "link". The stub's redirect must carry a
// 32-character state and exactly three cookies in this order.
TEST_F(FlowTest, StartSetsCookiesAndRedirectsWithSortedParameters) {
  CreateUser("bob", "bob@example.com", "bob-pass-1");
  UseOAuth([&](config::OAuth2Config& oc) { oc.AuthorizeURL = stub_.URL("/authorize?tenant=t1"); });
  http::Request r = Request("GET", "/oauth/start?intent=%20LINK%20&redirect=/user/profile");
  r.header.Set("Cookie", SessionOf("bob", "bob-pass-1"));
  http::Recorder rec = Run(HandleOAuthStart, r);
  ASSERT_EQ(rec.status(), 302);
  auto loc = url::Parse(Location(rec));
  ASSERT_TRUE(loc.ok());
  std::vector<std::string> keys;
  std::string state;
  const url::Values query = url::ParseQuery(loc->raw_query);
  // The parsed query's map yields keys in sorted order, which is what the expected list below is
  // checked against.
  for (const auto& [k, v] : query.map()) {
    keys.push_back(k);
    if (k == "state") state = v[0];
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                            "state", "tenant"}));
  EXPECT_NE(loc->raw_query.find("scope=openid+profile+email"), std::string::npos);
  EXPECT_EQ(state.size(), 32u);
  std::vector<std::string> cookies = SetCookies(rec);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], "oauth_csrf=" + state + "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies[1], "oauth_intent=link; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies[2], "oauth_next=/user/profile; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
}

// Each case sets only the cookie, Referer and X-Forwarded-Proto headers it names.
TEST_F(FlowTest, StartRules) {
  CreateUser("bob", "bob@example.com", "bob-pass-1");
  const std::string session = SessionOf("bob", "bob-pass-1");
  struct Case {
    const char* name;
    std::string method, target, cookie, referer, proto;
    std::string want_location_prefix;  // "" for no redirect
    std::vector<std::string> want_cookie_parts;
  } cases[] = {
      {"HEAD", "HEAD", "/oauth/start", "", "", "", "", {}},
      {"link without session",
       "GET",
       "/oauth/start?intent=link",
       "",
       "",
       "",
       "/login?err=oauth_login_required&redirect=%2Foauth%2Fstart%3Fintent%3Dlink",
       {}},
      {"login intent for other values",
       "GET",
       "/oauth/start?intent=bind",
       "",
       "",
       "",
       stub_.URL("/authorize?"),
       {"oauth_intent=login;", "oauth_next=; Path=/; Max-Age=0"}},
      {"link from the admin area",
       "GET",
       "/oauth/start?intent=link",
       session,
       "http://example.com/admin/settings",
       "",
       stub_.URL("/authorize?"),
       {"oauth_next=/admin/settings/system;"}},
      {"link without referer",
       "GET",
       "/oauth/start?intent=link",
       session,
       "",
       "",
       stub_.URL("/authorize?"),
       {"oauth_next=/user/password;"}},
      {"protocol-relative redirect dropped",
       "GET",
       "/oauth/start?redirect=//evil.test/x",
       "",
       "",
       "",
       stub_.URL("/authorize?"),
       {"oauth_next=; Path=/; Max-Age=0"}},
      {"forwarded https",
       "GET",
       "/oauth/start",
       "",
       "",
       "HTTPS",
       stub_.URL("/authorize?"),
       {"HttpOnly; Secure; SameSite=Lax"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = Request(c.method, c.target);
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    if (!c.referer.empty()) r.header.Set("Referer", c.referer);
    if (!c.proto.empty()) r.header.Set("X-Forwarded-Proto", c.proto);
    http::Recorder rec = Run(HandleOAuthStart, r);
    // An empty prefix marks the HEAD case, the only one expected to be refused.
    if (c.want_location_prefix.empty()) {
      EXPECT_EQ(rec.status(), 405);
      EXPECT_EQ(rec.body(), "method\n");
      continue;
    }
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(Location(rec).rfind(c.want_location_prefix, 0), 0u) << Location(rec);
    std::string all;
    for (const std::string& line : SetCookies(rec)) all += line + "\n";
    for (const std::string& part : c.want_cookie_parts) {
      EXPECT_NE(all.find(part), std::string::npos) << part << " in\n" << all;
    }
  }
}

TEST_F(FlowTest, StartFailsWhenNotReadyOrAuthorizeURLIsUnusable) {
  // A whitespace-only client secret counts as not ready, so the flow fails before any cookie is
  // set.
  UseOAuth([](config::OAuth2Config& oc) { oc.ClientSecret = "  "; });
  http::Request r = Request("GET", "/oauth/start");
  EXPECT_EQ(Location(Run(HandleOAuthStart, r)), "/login?err=oauth_failed");
  UseOAuth([](config::OAuth2Config& oc) { oc.AuthorizeURL = "not a url"; });
  http::Recorder rec = Run(HandleOAuthStart, r);
  EXPECT_EQ(Location(rec), "/login?err=oauth_failed");
  EXPECT_EQ(SetCookies(rec).size(), 3u);  // set before the address was found unusable
}

// Log lines are captured so each failure can be checked for the exact message it writes.
TEST_F(FlowTest, CallbackTable) {
  std::vector<std::string> logs;
  platform::SetLogSinkForTest(
      [&](std::string_view line) { logs.push_back(vorkel::testing::LogMessage(line)); });
  struct Case {
    const char* name;
    std::string query, cookies;
    OAuthStub::Answer token, userinfo;
    std::string want, want_log;
  };
  const OAuthStub::Answer ok_token{200, R"({"access_token":"stub-token"})", 0};
  const OAuthStub::Answer ok_user{200, R"({"sub":"s-1","preferred_username":"carol"})", 0};
  const std::string login = "oauth_csrf=S1";
  const std::string link = "oauth_csrf=S1; oauth_intent=link";
  // A provider error maps to oauth_denied only for access_denied. In the link flow, the error goes
  // onto oauth_next (default /user/password), joined with '&' when that path already has a query.
  // A wrong state, a missing code or a missing cookie all give oauth_state. Token and userinfo
  // failures log the trimmed provider body.
  const Case cases[] = {
      {"denied", "error=access_denied", login, ok_token, ok_user, "/login?err=oauth_denied", ""},
      {"other provider error", "error=server_error", login, ok_token, ok_user,
       "/login?err=oauth_failed", ""},
      {"link denied, default path", "error=access_denied", link, ok_token, ok_user,
       "/user/password?oauth_err=oauth_denied", ""},
      {"link denied, path with a query", "error=access_denied",
       link + "; oauth_next=/user/profile?tab=1", ok_token, ok_user,
       "/user/profile?tab=1&oauth_err=oauth_denied", ""},
      {"state differs in one character", "state=S2&code=c", login, ok_token, ok_user,
       "/login?err=oauth_state", ""},
      {"missing code", "state=S1", login, ok_token, ok_user, "/login?err=oauth_state", ""},
      {"no state cookie", Good(), "", ok_token, ok_user, "/login?err=oauth_state", ""},
      {"link state mismatch", "state=S2&code=c", link, ok_token, ok_user,
       "/user/password?oauth_err=oauth_state", ""},
      {"token 400",
       Good(),
       login,
       {400, " {\"error\":\"invalid_grant\"} \n", 0},
       ok_user,
       "/login?err=oauth_failed",
       "[oauth] token exchange: token status 400: {\"error\":\"invalid_grant\"}"},
      {"blank access token",
       Good(),
       login,
       {200, R"({"access_token":"   "})", 0},
       ok_user,
       "/login?err=oauth_failed",
       "[oauth] token exchange: missing access_token"},
      {"userinfo failure",
       Good(),
       login,
       ok_token,
       {500, "boom", 0},
       "/login?err=oauth_failed",
       "[oauth] userinfo: userinfo status 500: boom"},
      {"userinfo without sub",
       Good(),
       login,
       ok_token,
       {200, R"({"email":"x@example.com"})", 0},
       "/login?err=oauth_failed",
       "[oauth] userinfo: missing sub"},
      {"link failure keeps the path",
       Good(),
       link + "; oauth_next=/user/profile",
       ok_token,
       {500, "boom", 0},
       "/user/profile?oauth_err=oauth_failed",
       "[oauth] userinfo: userinfo status 500: boom"},
      {"link without a session", Good(), link, ok_token, ok_user, "/login?err=oauth_login_required",
       ""},
      {"sign-in", Good(), login + "; oauth_next=/user/monitors/abc", ok_token, ok_user,
       "/user/monitors/abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    stub_.SetToken(c.token);
    stub_.SetUserinfo(c.userinfo);
    http::Request r = Callback(c.query, c.cookies);
    http::Recorder rec = Run(HandleOAuthCallback, r);
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(Location(rec), c.want);
    if (c.want_log.empty()) {
      EXPECT_TRUE(logs.empty()) << logs[0];
    } else {
      EXPECT_EQ(logs, std::vector<std::string>{c.want_log});
    }
    // Every outcome from the error check on deletes the three flow cookies.
    std::string all;
    for (const std::string& line : SetCookies(rec)) all += line + "\n";
    for (const char* name : {"oauth_csrf=;", "oauth_next=;", "oauth_intent=;"}) {
      EXPECT_NE(all.find(name), std::string::npos) << name;
    }
  }
  // The sink is cleared so later tests log normally.
  platform::SetLogSinkForTest(nullptr);
  // The "sign-in" case created carol as a role-2 user with a NULL e-mail, since her userinfo had
  // none.
  auto row =
      db().GetRowPrepared("SELECT role, status, email FROM vk_users WHERE username = ?", {"carol"});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row).at("role").int64(), 2);
  EXPECT_TRUE((**row).at("email").is_null());
}

// The stub sees two requests: the token exchange and then userinfo. The token form has its fields
// sorted and the callback URL escaped, and userinfo gets the access token as a Bearer header.
TEST_F(FlowTest, TokenRequestCarriesTheFormAndFollowsNoRedirect) {
  http::Request r = Callback(Good(), "oauth_csrf=S1");
  EXPECT_EQ(Location(Run(HandleOAuthCallback, r)), "/user/monitors");
  std::vector<vorkel::testing::RecordedRequest> seen = stub_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body,
            "client_id=stub-client&client_secret=stub-secret&code=stub-code&grant_type="
            "authorization_code&redirect_uri=http%3A%2F%2Fexample.com%2Foauth%2Fcallback");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer stub-token");

  // A redirecting token endpoint is not followed; the 307 comes back as a failure.
  UseOAuth([&](config::OAuth2Config& oc) { oc.TokenURL = stub_.URL("/redirect"); });
  auto token = oauthExchangeCode(*config::GetConfig()->OAuth2, OAuthStub::Code());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message().rfind("token status 307", 0), 0u) << token.error().message();
}

TEST_F(FlowTest, SlowProviderFailsTheStep) {
  // The 300 ms limit is shorter than the stub's 3000 ms delay, so the exchange must fail with a
  // timeout.
  SetProviderTimeoutForTest(std::chrono::milliseconds(300));
  stub_.SetToken({200, R"({"access_token":"stub-token"})", 3000});
  auto token = oauthExchangeCode(*config::GetConfig()->OAuth2, OAuthStub::Code());
  // The timeout is reset before the assertions, so a failed ASSERT cannot leave the short limit
  // for later tests.
  SetProviderTimeoutForTest(std::chrono::milliseconds(0));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(platform::httpclient::KindOf(token.error()),
            platform::httpclient::FailureKind::kTimeout);
}

// The stub's default subject is already linked to an administrator, so the callback signs in as
// root and goes to /admin.
TEST_F(FlowTest, AdministratorSignsInToTheConsole) {
  int64_t admin = CreateUser("root", "root@example.com", "root-pass-1", 1);
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_oauth_identities (provider, subject, user_id, "
                                  "created_at) VALUES ('dorlent', 'alice-sub', ?, 1)",
                                  {admin})
                  .ok());
  http::Request r = Callback(Good(), "oauth_csrf=S1");
  http::Recorder rec = Run(HandleOAuthCallback, r);
  EXPECT_EQ(Location(rec), "/admin");
  EXPECT_NE(SessionCookies(rec).find("qk_uname=root"), std::string::npos);
}

// Bob links the stub's default subject. Repeating the same link succeeds without adding a row. A
// different subject for bob is refused as already linked.
TEST_F(FlowTest, LinkFlow) {
  int64_t bob = CreateUser("bob", "bob@example.com", "bob-pass-1");
  int64_t eve = CreateUser("eve", "eve@example.com", "eve-pass-1");
  const std::string cookies = SessionOf("bob", "bob-pass-1") + "; oauth_csrf=S1; oauth_intent=link";
  http::Request first = Callback(Good(), cookies);
  EXPECT_EQ(Location(Run(HandleOAuthCallback, first)), "/user/password?oauth_link=1");
  http::Request again = Callback(Good(), cookies);
  EXPECT_EQ(Location(Run(HandleOAuthCallback, again)), "/user/password?oauth_link=1");
  EXPECT_EQ(CountRows("vk_oauth_identities"), 1);

  stub_.SetClaims(R"({"sub":"other-sub"})");
  http::Request second = Callback(Good(), cookies);
  EXPECT_EQ(Location(Run(HandleOAuthCallback, second)),
            "/user/password?oauth_err=oauth_already_linked");

  // This is the subject bob linked in the first call, so eve is refused and the identity still
  // belongs to bob.
  stub_.SetClaims(R"({"sub":"alice-sub"})");
  http::Request taken =
      Callback(Good(), SessionOf("eve", "eve-pass-1") + "; oauth_csrf=S1; oauth_intent=link");
  EXPECT_EQ(Location(Run(HandleOAuthCallback, taken)),
            "/user/password?oauth_err=oauth_subject_taken");
  auto owner = db().GetOnePrepared("SELECT user_id FROM vk_oauth_identities");
  EXPECT_EQ(owner->int64(), bob);
  (void)eve;
}

}  // namespace
}  // namespace vorkel::web::oauth

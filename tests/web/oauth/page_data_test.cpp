// The single-sign-on keys of the login, registration and account pages.
#include <gtest/gtest.h>

#include <string>

#include "account/oauth_identities.h"
#include "config/runtime_config.h"
#include "web/oauth/oauth.h"
#include "web/oauth/oauth_internal.h"
#include "web/oauth/oauth_test_util.h"

namespace vorkel::web::oauth {
namespace {

namespace http = platform::http;
using platform::tmpl::Value;
using testing::OAuthTest;

// Fixture whose only addition is a reader that turns one template map entry into comparable text.
class PageDataTest : public OAuthTest {
 protected:
  // Yields "<absent>" for a missing key, "true" or "false" for a boolean and the value's text
  // otherwise, so a single string comparison checks presence, booleans and text alike.
  static std::string Text(const Value::Map& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end()                             ? "<absent>"
           : it->second.kind() == Value::Kind::kBool ? (it->second.boolean() ? "true" : "false")
                                                     : it->second.text();
  }
};

TEST_F(PageDataTest, LoginAndRegisterKeys) {
  // An authorize address on the ready stub section lets the test check the probe keys taken from
  // it: the embed base and the origin keep its scheme and host.
  UseOAuth(
      [](config::OAuth2Config& oc) { oc.AuthorizeURL = "https://idp.example/oauth/authorize"; });
  auto cfg = config::GetConfig();
  http::Request anon = Request("GET", "/login");

  // The redirect target is expected back percent-encoded in the start address, e.g.
  // "/user/monitors/abc" becomes "redirect=%2Fuser%2Fmonitors%2Fabc".
  Value::Map login{{"LoginRedirect", Value(std::string("/user/monitors/abc"))}};
  appendOAuthHybridLoginData(login, cfg.get());
  appendOAuthSessionProbe(login, cfg.get(), anon);
  EXPECT_EQ(Text(login, "OAuthHybrid"), "true");
  EXPECT_EQ(Text(login, "OAuthStartURL"), "/oauth/start?redirect=%2Fuser%2Fmonitors%2Fabc");
  EXPECT_EQ(Text(login, "OAuthSessionProbe"), "true");
  EXPECT_EQ(Text(login, "OAuthProbeEmbedBase"), "https://idp.example/oauth/embed/session");
  EXPECT_EQ(Text(login, "OAuthProbeIdpOrigin"), "https://idp.example");
  EXPECT_EQ(Text(login, "OAuthProbeOAuthStartURL"), Text(login, "OAuthStartURL"));

  Value::Map reg;
  appendOAuthHybridRegisterData(reg, cfg.get());
  // With no "LoginRedirect" in the map, the registration start address carries no query.
  EXPECT_EQ(Text(reg, "OAuthStartURL"), "/oauth/start");

  // Local sign-in off: no hybrid button (the page hands over to the provider instead).
  UseOAuth([](config::OAuth2Config& oc) {
    // Both options are reset to unset rather than set to false, and with them unset neither hybrid
    // helper may add any key.
    oc.EnableLocalLogin.reset();
    oc.EnableLocalRegister.reset();
  });
  cfg = config::GetConfig();
  Value::Map off;
  appendOAuthHybridLoginData(off, cfg.get());
  appendOAuthHybridRegisterData(off, cfg.get());
  EXPECT_TRUE(off.empty());

  // A signed-in visitor and an unready provider get no probe.
  CreateUser("bob", "bob@example.com", "bob-pass-1");
  // Reapplies the default section so the provider is ready again, leaving bob's session cookie as
  // the only reason to withhold the probe; the nullptr call below covers the unready case.
  UseOAuth([](config::OAuth2Config&) {});
  http::Request signed_in = Request("GET", "/login");
  signed_in.header.Set("Cookie", SessionOf("bob", "bob-pass-1"));
  Value::Map none;
  appendOAuthSessionProbe(none, config::GetConfig().get(), signed_in);
  appendOAuthSessionProbe(none, nullptr, anon);
  EXPECT_TRUE(none.empty());
}

TEST_F(PageDataTest, LoginErrorMessages) {
  // Each error code and whether the login page has a message for it; " oauth_denied " is expected
  // to match despite its spaces, while the link-only "oauth_subject_taken" gets none here.
  struct Case {
    std::string err;
    bool has;
  } cases[] = {{"oauth_state", true},  {" oauth_denied ", true},
               {"oauth_failed", true}, {"oauth_login_required", true},
               {"1", false},           {"oauth_subject_taken", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(oauthLoginErrMessage(c.err).has_value(), c.has);
  }
  EXPECT_EQ(*oauthLoginErrMessage("oauth_denied"),
            "Sign-in was cancelled at the identity provider.");
}

TEST_F(PageDataTest, BindKeys) {
  int64_t bob = CreateUser("bob", "bob@example.com", "bob-pass-1");
  // "oauth_link=1" is expected to mark the bind as done, and an unknown "oauth_err" value to fall
  // back to the generic "oauth_failed" link message.
  http::Request r = Request("GET", "/user/password?oauth_link=1&oauth_err=nonsense");
  Value::Map data;
  attachOAuthBindPageData(&data, bob, &r);
  EXPECT_EQ(Text(data, "OAuthReady"), "true");
  EXPECT_EQ(Text(data, "OAuthLinked"), "false");
  EXPECT_EQ(Text(data, "OAuthProvider"), "dorlent");
  EXPECT_EQ(Text(data, "OAuthBindOk"), "true");
  EXPECT_EQ(Text(data, "OAuthErrMsg"), oauthLinkErrMessage("oauth_failed"));

  // Links bob to subject "b" under the stub's provider key, so the next status reads as linked and
  // no bind-done key is added.
  ASSERT_TRUE(vorkel::account::InsertIdentity(db(), "dorlent", "b", bob, 1).ok());
  http::Request taken = Request("GET", "/user/profile?oauth_err=oauth_subject_taken");
  Value::Map linked;
  attachOAuthBindPageData(&linked, bob, &taken);
  EXPECT_EQ(Text(linked, "OAuthLinked"), "true");
  EXPECT_EQ(Text(linked, "OAuthBindOk"), "<absent>");
  EXPECT_EQ(Text(linked, "OAuthErrMsg"),
            "This provider identity is already linked with another account.");

  // Another provider key hides the row but keeps it.
  UseOAuth([](config::OAuth2Config& oc) { oc.Provider = "other"; });
  // After the provider key changes, the stored row no longer counts as linked, and the status
  // reports the new key.
  EXPECT_FALSE(oauthStatusForUser(bob).linked);
  EXPECT_EQ(oauthStatusForUser(bob).provider, "other");
  // A null data map must be accepted without effect on the test.
  attachOAuthBindPageData(nullptr, bob, &r);
}

}  // namespace
}  // namespace vorkel::web::oauth

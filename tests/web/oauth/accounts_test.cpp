// The accounts behind provider identities: user names, find-or-create, e-mail linking,
// numeric subjects, linking rules and the unlink guard.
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
using testing::OAuthTest;

// True only when every byte is an ASCII letter, digit, '-' or '_'; an empty string passes.
bool IsURLText(const std::string& s) {
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// The table shows the rules. Non-ASCII bytes, spaces, dots and hyphens become underscores, and a
// run such as "ë " becomes one. Leading and trailing underscores are dropped, and "a___b" becomes
// "a__b". Results are cut at 32 characters before the trailing trim, so 31 n's plus "_x" cut to 32
// ends in "_", which is then removed.
TEST(OAuthUsername, Sanitize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Zoë Müller", "Zo_M_ller"},
      {"\xe5\xbc\xa0\xe4\xb8\x89"
       "abc",
       "abc"},
      {"a___b", "a__b"},
      {"  jane.doe-x  ", "jane_doe_x"},
      {"__x__", "x"},
      {std::string(40, 'n'), std::string(32, 'n')},
      {std::string(31, 'n') + "_x", std::string(31, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(oauthSanitizeUsername(c.in), c.want);
  }
}

// A usable preferred name is sanitized and taken first. The two-letter "jo" is not taken, so the
// e-mail's local part is used ("mary.k" becomes "mary_k"). When neither source gives a name, the
// result is 12 URL-safe characters beginning with 'u'.
TEST(OAuthUsername, Pick) {
  EXPECT_EQ(oauthPickUsername("Jane Doe", "", "21"), "Jane_Doe");
  EXPECT_EQ(oauthPickUsername("jo", "mary.k@example.com", "s"), "mary_k");
  for (auto [preferred, email] : {std::pair{"jo", "jo@example.com"}, std::pair{"", ""}}) {
    std::string name = oauthPickUsername(preferred, email, "s");
    EXPECT_EQ(name.size(), 12u) << name;
    EXPECT_EQ(name[0], 'u');
    EXPECT_TRUE(IsURLText(name)) << name;
  }
  std::string placeholder = oauthPlaceholderPassword();
  // The placeholder password is 44 characters long and starts with "oauth:".
  EXPECT_EQ(placeholder.size(), 44u);
  EXPECT_EQ(placeholder.rfind("oauth:", 0), 0u);
}

// A numeric sub is kept as exact text, even 9007199254740993, which a double cannot hold. Only
// 1234567 also yields an exponent-form LegacySub. Subjects and e-mails are trimmed, and a string
// "true" counts as verified. preferred_username wins over username unless it is empty.
TEST(OAuthClaims, Rules) {
  struct Case {
    std::string body, sub, legacy, name, email;
    bool verified;
  } cases[] = {
      {R"({"sub":21,"username":"Jane Doe"})", "21", "", "Jane Doe", "", false},
      {R"({"sub":9007199254740993})", "9007199254740993", "", "", "", false},
      {R"({"sub":1234567,"email":" a@b.c ","email_verified":true})", "1234567", "1.234567e+06", "",
       "a@b.c", true},
      {R"({"sub":" s ","preferred_username":"p","username":"u","email_verified":"true"})", "s", "",
       "p", "", true},
      {R"({"sub":"s","preferred_username":"","username":"u","email_verified":false})", "s", "", "u",
       "", false},
      {R"({"sub":1.5})", "1.5", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto claims = ParseUserinfo(c.body);
    ASSERT_TRUE(claims.ok()) << claims.error().message();
    EXPECT_EQ(claims->Sub, c.sub);
    EXPECT_EQ(claims->LegacySub, c.legacy);
    EXPECT_EQ(claims->PreferredUsername, c.name);
    EXPECT_EQ(claims->Email, c.email);
    EXPECT_EQ(claims->EmailVerified, c.verified);
  }
  // An empty, null or absent sub gives the same "missing sub" error.
  for (const char* bad : {R"({"sub":""})", R"({"sub":null})", R"({})"}) {
    EXPECT_EQ(ParseUserinfo(bad).error().message(), "missing sub") << bad;
  }
  // A JSON body that is not an object is rejected.
  EXPECT_FALSE(ParseUserinfo("[1]").ok());
}

class AccountsTest : public OAuthTest {
 protected:
  // The config is read again on each call so that UseOAuth edits take effect; cfg_ keeps it alive,
  // so the returned reference stays valid until the next call.
  const config::OAuth2Config& OC() {
    cfg_ = config::GetConfig();
    return *cfg_->OAuth2;
  }
  oauthUserClaims Claims(const std::string& body) {
    auto c = ParseUserinfo(body);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  std::shared_ptr<const config::Config> cfg_;
};

// A taken name gets "_1". For a 32-character base, the base is cut to 30 so that 30 + 2 = 32. Once
// "_1" to "_9" are taken, the counter reaches "_10" and the base is cut to 29, so that 29 + 3 =
// 32.
TEST_F(AccountsTest, EnsureUsername) {
  CreateUser("alice", "a@example.com", "alice-pass-1");
  EXPECT_EQ(*oauthEnsureUsername(db(), "alice", "s"), "alice_1");
  EXPECT_EQ(*oauthEnsureUsername(db(), "fresh", "s"), "fresh");
  const std::string base32(32, 'b');
  CreateUser(base32, "b@example.com", "bbbb-pass-1");
  EXPECT_EQ(*oauthEnsureUsername(db(), base32, "s"), std::string(30, 'b') + "_1");
  for (int n = 1; n <= 9; ++n) {
    CreateUser(std::string(30, 'b') + "_" + std::to_string(n), "", "bbbb-pass-1");
  }
  EXPECT_EQ(*oauthEnsureUsername(db(), base32, "s"), std::string(29, 'b') + "_10");
}

// The e-mail is stored trimmed but keeps its case, and reg_ip records the given address. A second
// call with only the same sub finds the first account and creates no other.
TEST_F(AccountsTest, NewAccountThenSameAccountAgain) {
  auto first = oauthFindOrCreateUser(OC(), Claims(R"({"sub":"x1","preferred_username":"alice",
      "email":" Alice@Example.com "})"),
                                     "198.51.100.7");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->username, "alice");
  auto row = db().GetRowPrepared(
      "SELECT email, reg_ip, last_ip, role, status FROM vk_users WHERE id = ?", {first->id});
  EXPECT_EQ((**row).at("email").text(), "Alice@Example.com");
  EXPECT_EQ((**row).at("reg_ip").text(), "198.51.100.7");
  auto again = oauthFindOrCreateUser(OC(), Claims(R"({"sub":"x1"})"), "");
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(CountRows("vk_users"), 1);
}

// 2^53 + 1 and 2^53 differ only in digits that a double would lose; here they stay two subjects
// and two accounts.
TEST_F(AccountsTest, NeighbouringLargeSubjectsAreTwoAccounts) {
  auto a = oauthFindOrCreateUser(OC(), Claims(R"({"sub":9007199254740993})"), "");
  auto b = oauthFindOrCreateUser(OC(), Claims(R"({"sub":9007199254740992})"), "");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->id, b->id);
  auto subjects = db().GetAllPrepared("SELECT subject FROM vk_oauth_identities ORDER BY id");
  EXPECT_EQ((*subjects)[0].at("subject").text(), "9007199254740993");
  EXPECT_EQ((*subjects)[1].at("subject").text(), "9007199254740992");
}

// An identity stored under the exponent form still matches the numeric sub, both for sign-in and
// when linking to the same user.
TEST_F(AccountsTest, OlderExponentSubjectStillMatches) {
  int64_t old = CreateUser("olduser", "", "old-pass-11");
  ASSERT_TRUE(vorkel::account::InsertIdentity(db(), "dorlent", "1.234567e+06", old, 1).ok());
  auto found = oauthFindOrCreateUser(OC(), Claims(R"({"sub":1234567})"), "");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, old);
  EXPECT_EQ(oauthLinkForUser(OC(), old, Claims(R"({"sub":1234567})")), "");
}

// The identity points at a disabled user, so the call fails, and no new user or identity row is
// left behind.
TEST_F(AccountsTest, DisabledAccountRollsBackTheNewOne) {
  int64_t off = CreateUser("offline", "", "off-pass-11");
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 0 WHERE id = ?", {off}).ok());
  ASSERT_TRUE(vorkel::account::InsertIdentity(db(), "dorlent", "gone", off, 1).ok());
  auto r =
      oauthFindOrCreateUser(OC(), Claims(R"({"sub":"gone","preferred_username":"newbie"})"), "");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(CountRows("vk_users"), 1);  // the half-made account is gone
  EXPECT_EQ(CountRows("vk_oauth_identities"), 1);
}

// The same holds when the disabled user is found through the exponent-form subject.
TEST_F(AccountsTest, DisabledAccountUnderTheOlderSubjectGetsNoNewOne) {
  int64_t off = CreateUser("offline", "", "off-pass-11");
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 0 WHERE id = ?", {off}).ok());
  ASSERT_TRUE(vorkel::account::InsertIdentity(db(), "dorlent", "1.234567e+06", off, 1).ok());
  auto r =
      oauthFindOrCreateUser(OC(), Claims(R"({"sub":1234567,"preferred_username":"newbie"})"), "");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(CountRows("vk_users"), 1);
  EXPECT_EQ(CountRows("vk_oauth_identities"), 1);
}

// Bob's stored e-mail has spaces and capitals, yet a verified e-mail in another case still links
// to him. Unverified e-mails never link, and neither does an administrator's (role 1). A second
// subject with bob's e-mail gets its own account, since bob already has an identity.
TEST_F(AccountsTest, TrustEmailLink) {
  UseOAuth([](config::OAuth2Config& oc) { oc.TrustEmailLink = true; });
  int64_t bob = CreateUser("bob", " Bob@Example.com ", "bob-pass-1");
  CreateUser("root", "root@example.com", "root-pass-1", 1);
  struct Case {
    const char* name;
    std::string body;
    bool links_bob;
  } cases[] = {
      {"unverified", R"({"sub":"t1","email":"bob@example.com"})", false},
      {"administrator", R"({"sub":"t2","email":"ROOT@example.com","email_verified":true})", false},
      {"verified, other case", R"({"sub":"t3","email":"BOB@example.COM","email_verified":true})",
       true},
      {"second identity for bob", R"({"sub":"t4","email":"bob@example.com","email_verified":true})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = oauthFindOrCreateUser(OC(), Claims(c.body), "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->id == bob, c.links_bob);
    EXPECT_NE(r->role, 1);
  }
  // Bob ends with exactly one identity, the t3 link.
  EXPECT_EQ(
      *db().GetOnePrepared("SELECT COUNT(*) FROM vk_oauth_identities WHERE user_id = ?", {bob}),
      db::Value(int64_t{1}));
}

// With local sign-in on, unlinking succeeds and reports linked false even when there is nothing to
// remove.
TEST_F(AccountsTest, UnlinkGuardAndStatus) {
  int64_t bob = CreateUser("bob", "bob@example.com", "bob-pass-1");
  const std::string session = SessionOf("bob", "bob-pass-1");
  auto call = [&](const http::Handler& h, const std::string& method, const std::string& path) {
    http::Request r = Request(method, path);
    r.header.Set("Cookie", session);
    return Run(h, r);
  };
  // Local sign-in on: success even with nothing to remove.
  http::Recorder none = call(HandleAPIUserOAuthUnlink, "POST", "/api/user/oauth/unlink");
  EXPECT_EQ(none.status(), 200);
  EXPECT_EQ(
      none.body(),
      R"({"data":{"linked":false},"message":"The identity has been unlinked.","success":true})"
      "\n");

  // Once an identity exists, the status call reports it as linked, along with the provider and
  // readiness.
  ASSERT_TRUE(vorkel::account::InsertIdentity(db(), "dorlent", "b1", bob, 1).ok());
  http::Recorder status = call(HandleAPIUserOAuthStatus, "GET", "/api/user/oauth/status");
  EXPECT_EQ(
      status.body(),
      R"({"data":{"linked":true,"provider":"dorlent","ready":true},"message":"","success":true})"
      "\n");

  // Clearing EnableLocalLogin makes the identity the only way in. Unlinking is then refused with
  // 403 and the row stays.
  UseOAuth([](config::OAuth2Config& oc) { oc.EnableLocalLogin.reset(); });
  http::Recorder blocked = call(HandleAPIUserOAuthUnlink, "POST", "/api/user/oauth/unlink");
  EXPECT_EQ(blocked.status(), 403);
  EXPECT_NE(blocked.body().find("only way to sign in"), std::string::npos);
  EXPECT_EQ(CountRows("vk_oauth_identities"), 1);

  // The wrong method gives 405 even with a session; a POST without a cookie gives 401.
  EXPECT_EQ(call(HandleAPIUserOAuthUnlink, "GET", "/api/user/oauth/unlink").status(), 405);
  http::Request anon = Request("POST", "/api/user/oauth/unlink");
  EXPECT_EQ(Run(HandleAPIUserOAuthUnlink, anon).status(), 401);
}

}  // namespace
}  // namespace vorkel::web::oauth

// Sign-in, registration and logout through the handlers, on a real vk_users table.
#include <gtest/gtest.h>

#include <string>

#include "i18n/i18n.h"
#include "platform/url/url.h"
#include "web/account/account.h"
#include "web/account/account_test_util.h"

namespace vorkel::web::account {
namespace {

namespace http = platform::http;

using testing::AccountTest;

// Registration tests post through HandleRegister with a right captcha, so only the field checks
// decide the outcome.
class RegisterTest : public AccountTest {
 protected:
  // Posts the registration form with a right captcha; returns the Location.
  std::string Register(const std::string& name, const std::string& email,
                       const std::string& password, const std::string& password2) {
    auto [id, digits] = Captcha();
    // Fields are URL-escaped so blanks, '@' and NUL bytes reach the handler intact.
    http::Request r = Request("POST", "/register",
                              "username=" + platform::url::QueryEscape(name) +
                                  "&email=" + platform::url::QueryEscape(email) +
                                  "&password=" + platform::url::QueryEscape(password) +
                                  "&password2=" + platform::url::QueryEscape(password2) +
                                  "&captcha_id=" + id + "&captcha=" + digits);
    http::Recorder rec = Run(HandleRegister, r);
    // Every registration outcome is a 302 redirect, success or error; the error kind travels in
    // the Location query.
    EXPECT_EQ(rec.status(), 302) << rec.body();
    return Location(rec);
  }
};

TEST_F(RegisterTest, FlagTable) {
  // alice exists before the cases run, for the taken-name and taken-e-mail cases.
  CreateUser("alice", "alice@example.com", "s3cret-pw");
  struct Case {
    const char* name;
    std::string username, email, password, password2;
    std::string want;
  };
  const std::string pw = "good-pass-1";
  // Cases run in order on one database, and every case before "success" must be refused. The
  // limits checked: names of 2 and 33 characters fail, a 5-character password fails on length, and
  // 73 bytes counts as weak.
  const Case cases[] = {
      {"two-character name", "ab", "ab@example.com", pw, pw, "/register?err=user"},
      {"33-character name", std::string(33, 'n'), "n@example.com", pw, pw, "/register?err=user"},
      {"hyphen in the name", "bad-name", "b@example.com", pw, pw, "/register?err=user"},
      {"empty e-mail", "bob", "", pw, pw, "/register?err=email"},
      {"malformed e-mail", "bob", "bob@localhost", pw, pw, "/register?err=email"},
      {"five characters", "bob", "bob@example.com", "abcde", "abcde", "/register?err=pwdlen"},
      {"mismatch", "bob", "bob@example.com", "abcdef1", "abcdef2", "/register?err=pwd2"},
      {"taken name", "alice", "other@example.com", pw, pw, "/register?err=taken"},
      {"taken e-mail in other case", "bob", "ALICE@Example.com", pw, pw,
       "/register?err=emailtaken"},
      {"over 72 bytes", "bob", "bob@example.com", std::string(73, 'p'), std::string(73, 'p'),
       "/register?err=pwdweak"},
      {"NUL inside", "bob", "bob@example.com", std::string("abc\0defg", 8),
       std::string("abc\0defg", 8), "/register?err=pwdweak"},
      {"common password", "bob", "bob@example.com", "password1", "password1",
       "/register?err=pwdweak"},
      {"success", "  bob  ", " Bob@Example.COM ", pw, pw, "/login?ok=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Register(c.username, c.email, c.password, c.password2), c.want);
  }
  // The stored name is "bob": "  bob  " was trimmed, and the e-mail was trimmed and lower-cased.
  auto row = db().GetRowPrepared("SELECT email, role, status FROM vk_users WHERE username = ?",
                                 {"bob"});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row).at("email").text(), "bob@example.com");
  EXPECT_EQ((**row).at("role").int64(), 2);
  // Exactly two rows (alice and bob) means no refused case inserted a user.
  EXPECT_EQ(*db().GetOnePrepared("SELECT COUNT(*) FROM vk_users"), db::Value(int64_t{2}));
}

TEST_F(RegisterTest, CaptchaAndSwitches) {
  http::Request wrong = Request(
      "POST", "/register",
      "username=bob&email=bob@example.com&password=abcdefg&password2=abcdefg&captcha_id=x&"
      "captcha=12345");
  // A captcha id that does not exist is refused as err=captcha even though every other field is
  // valid.
  EXPECT_EQ(Location(Run(HandleRegister, wrong)), "/register?err=captcha");

  auto cfg = std::make_shared<config::Config>();
  // With registration switched off the post is refused, but a GET still renders the form with its
  // captcha.
  cfg->App.RegisterEnabled = false;
  UseConfig(cfg);
  EXPECT_EQ(Register("bob", "bob@example.com", "abcdefg", "abcdefg"), "/register?err=disabled");
  // The form itself is still shown.
  http::Request page = Request("GET", "/register");
  http::Recorder rec = Run(HandleRegister, page);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find("name=\"captcha_id\""), std::string::npos);
}

TEST_F(RegisterTest, PageShowsTheFlagsMessageInBothLocales) {
  // For each locale the error key must have a translation, shown by the text differing from the
  // key, and that text must appear on the page.
  for (const char* locale : {"en", "zh-cn"}) {
    SCOPED_TRACE(locale);
    http::Request r = Request("GET", "/register?err=pwdweak");
    i18n::ContextWithLocale(r, locale);
    // The binding lives through the loop body, so T() and the handler both see the request's
    // locale.
    auto binding = i18n::BindRequest(r);
    std::string message = i18n::T("error_password_weak");
    EXPECT_NE(message, "error_password_weak");
    http::Recorder rec = Run(HandleRegister, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_NE(rec.body().find(message), std::string::npos);
  }
}

class LoginTest : public AccountTest {};

// Four failures give the same redirect and no cookie, so the response does not reveal which check
// failed. They are a wrong password, an unknown user, a user with status 2 and an empty password.
TEST_F(LoginTest, FailuresLookAlike) {
  int64_t id = CreateUser("alice", "alice@example.com", "s3cret-pw");
  CreateUser("gone", "gone@example.com", "s3cret-pw");
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 2 WHERE username = 'gone'").ok());
  struct Case {
    const char* login;
    const char* password;
  };
  for (const Case& c : {Case{"alice", "wrong-pw"}, Case{"nobody", "s3cret-pw"},
                        Case{"gone", "s3cret-pw"}, Case{"alice", ""}}) {
    SCOPED_TRACE(c.login);
    // The redirect target is dropped on failure.
    http::Recorder rec = Login(c.login, c.password, "&redirect=%2Fuser%2Fprofile");
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(Location(rec), "/login?err=1");
    EXPECT_FALSE(rec.result_header().Has("Set-Cookie"));
  }
  auto token = db().GetOnePrepared("SELECT login_token FROM vk_users WHERE id = ?", {id});
  // The failed attempts wrote no session token for alice.
  EXPECT_TRUE(token->is_null());
}

TEST_F(LoginTest, ByEmailSetsTheUserNameCookie) {
  int64_t id = CreateUser("alice", "alice@example.com", "s3cret-pw");
  http::Recorder rec = Login("%20alice%40example.com%20", "s3cret-pw", "&remember=on");
  EXPECT_EQ(Location(rec), "/user/monitors");
  std::string cookies = SessionCookies(rec);
  EXPECT_NE(cookies.find("qk_uname=alice"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("qk_uid=" + std::to_string(id)), std::string::npos);
  // remember=on gives the first cookie a Max-Age of 2592000 seconds, which is 30 days.
  EXPECT_NE(rec.result_header().Values("Set-Cookie")[0].find("Max-Age=2592000"),
            std::string::npos);
  // The cookies make a session.
  http::Request next = Request("GET", "/user");
  next.header.Set("Cookie", cookies);
  // Replaying the set cookies on /user counts as signed in and is forwarded to the monitors page.
  EXPECT_EQ(Location(Run(HandleUserIndex, next)), "/user/monitors");
}

TEST_F(LoginTest, TargetsByRoleAndRedirect) {
  CreateUser("root_user", "root@example.com", "s3cret-pw", 1);
  CreateUser("bob", "bob@example.com", "s3cret-pw");
  // Role 1 lands on /admin; the default role lands on /user/monitors.
  EXPECT_EQ(Location(Login("root_user", "s3cret-pw")), "/admin");
  EXPECT_EQ(Location(Login("bob", "s3cret-pw")), "/user/monitors");
  // A local target is followed after decoding, query included. A protocol-relative
  // "//evil.example/x" is ignored in favour of the default.
  EXPECT_EQ(Location(Login("bob", "s3cret-pw", "&redirect=%2Fuser%2Fprofile%3Fa%3D1")),
            "/user/profile?a=1");
  EXPECT_EQ(Location(Login("bob", "s3cret-pw", "&redirect=%2F%2Fevil.example%2Fx")),
            "/user/monitors");
}

TEST_F(LoginTest, AjaxAnswersJSON) {
  CreateUser("bob", "bob@example.com", "s3cret-pw");
  // _ajax=1 switches the answer to JSON with status 200 and keys in sorted order. On success the
  // cookies are still set.
  http::Recorder ok = Login("bob", "s3cret-pw", "&_ajax=1");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"message\":\"\",\"redirect\":\"/user/monitors\",\"success\":true}\n");
  EXPECT_TRUE(ok.result_header().Has("Set-Cookie"));

  http::Recorder bad = Login("bob", "nope-nope", "&_ajax=1");
  // A failed sign-in answers with the translated message and has no redirect key.
  EXPECT_EQ(bad.body(), "{\"message\":\"" + i18n::T("error_login_failed") +
                            "\",\"success\":false}\n");
  http::Request no_captcha = Request("POST", "/login", "username=bob&password=s3cret-pw");
  // The X-Requested-With header also selects JSON. With no captcha fields, the captcha error is
  // the one reported.
  no_captcha.header.Set("X-Requested-With", "XMLHttpRequest");
  EXPECT_EQ(Run(HandleLogin, no_captcha).body(),
            "{\"message\":\"" + i18n::T("error_captcha_invalid") + "\",\"success\":false}\n");
}

TEST_F(LoginTest, CaptchaFailureKeepsOnlyASafeTarget) {
  CreateUser("bob", "bob@example.com", "s3cret-pw");
  struct Case {
    const char* redirect;
    const char* want;
  };
  // The target is kept, re-escaped, only when it is a local path. Targets starting "//", "/\" or a
  // scheme are dropped, as is an empty value.
  const Case cases[] = {
      {"%2Fuser%2Fmonitors", "/login?err=captcha&redirect=%2Fuser%2Fmonitors"},
      {"%2F%2Fother%2Fx", "/login?err=captcha"},
      {"%2F%5Cother%2Fx", "/login?err=captcha"},
      {"https%3A%2F%2Fother%2Fx", "/login?err=captcha"},
      {"", "/login?err=captcha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    http::Request r = Request("POST", "/login",
                              std::string("username=bob&password=s3cret-pw&captcha_id=nope&"
                                          "captcha=11111&redirect=") +
                                  c.redirect);
    EXPECT_EQ(Location(Run(HandleLogin, r)), c.want);
  }
}

TEST_F(LoginTest, CaptchaIDWorksOnce) {
  CreateUser("bob", "bob@example.com", "s3cret-pw");
  auto [id, digits] = Captcha();
  std::string form = "username=bob&password=s3cret-pw&captcha_id=" + id + "&captcha=" + digits;
  http::Request first = Request("POST", "/login", form);
  // The first post succeeds and uses up the challenge, so the same id and digits fail on the
  // second post.
  EXPECT_EQ(Location(Run(HandleLogin, first)), "/user/monitors");
  http::Request second = Request("POST", "/login", form);
  EXPECT_EQ(Location(Run(HandleLogin, second)), "/login?err=captcha");
}

TEST_F(LoginTest, FailedSessionWriteIsAFailedSignIn) {
  CreateUser("bob", "bob@example.com", "s3cret-pw");
  // The look-up still works; the session's update names a column that is gone.
  ASSERT_TRUE(test_db().Exec("ALTER TABLE vk_users DROP COLUMN last_ip").ok());
  http::Recorder rec = Login("bob", "s3cret-pw");
  // A session that cannot be stored counts as a failed sign-in, and no cookie is set.
  EXPECT_EQ(Location(rec), "/login?err=1");
  EXPECT_FALSE(rec.result_header().Has("Set-Cookie"));
}

TEST_F(LoginTest, PageMessagesAndCaptcha) {
  struct Case {
    const char* query;
    std::string want;
  };
  // Each query string must show its message, or the hidden redirect field for a local target.
  // Every page links a captcha image.
  const Case cases[] = {
      {"?err=1", i18n::T("error_login_failed")},
      {"?err=captcha", i18n::T("error_captcha_invalid")},
      {"?ok=1", i18n::T("register_ok")},
      {"?redirect=%2Fuser%2Fprofile", "name=\"redirect\" value=\"/user/profile\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r = Request("GET", std::string("/login") + c.query);
    http::Recorder rec = Run(HandleLogin, r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_NE(rec.body().find(c.want), std::string::npos);
    EXPECT_NE(rec.body().find("/captcha/"), std::string::npos);
  }
  http::Request unsafe = Request("GET", "/login?redirect=%2F%2Fevil.example");
  // An unsafe target leaves the hidden redirect field out entirely.
  EXPECT_EQ(Run(HandleLogin, unsafe).body().find("name=\"redirect\""), std::string::npos);
  http::Request head = Request("HEAD", "/login");
  http::Recorder rec = Run(HandleLogin, head);
  // The login handler does not serve HEAD: it answers 405 with the body "method\n".
  EXPECT_EQ(rec.status(), 405);
  EXPECT_EQ(rec.body(), "method\n");
}

class LogoutTest : public AccountTest {};

TEST_F(LogoutTest, EndsTheSessionAndFollowsTheProvider) {
  CreateUser("bob", "bob@example.com", "s3cret-pw");
  std::string cookies = SessionCookies(Login("bob", "s3cret-pw"));

  auto cfg = std::make_shared<config::Config>();
  cfg->Admin.SiteURL = "https://mon.example.com//";
  config::OAuth2Config oauth;
  oauth.Enabled = true;
  oauth.ClientID = "id";
  oauth.ClientSecret = "secret";
  oauth.AuthorizeURL = "https://idp.example/authorize";
  oauth.TokenURL = "https://idp.example/token";
  oauth.UserinfoURL = "https://idp.example/userinfo";
  oauth.RedirectURI = "https://mon.example.com/oauth/callback";
  oauth.LogoutURL = " https://idp.example/logout?client=vk ";
  cfg->OAuth2 = oauth;
  UseConfig(cfg);

  http::Request out = Request("GET", "/logout");
  out.header.Set("Cookie", cookies);
  http::Recorder rec = Run(HandleLogout, out);
  // LogoutURL already has a query, so post_logout_redirect_uri is appended with "&".
  EXPECT_EQ(Location(rec),
            "https://idp.example/logout?client=vk&post_logout_redirect_uri="
            "https%3A%2F%2Fmon.example.com%2F");
  // Logout sets three cookies and erases the stored login token.
  EXPECT_EQ(rec.result_header().Values("Set-Cookie").size(), 3u);
  auto token = db().GetOnePrepared("SELECT login_token FROM vk_users WHERE username = 'bob'");
  EXPECT_TRUE(token->is_null());

  cfg->OAuth2->LogoutURL = "https://idp.example/logout";
  UseConfig(cfg);
  http::Request plain = Request("GET", "/logout");
  // Without a query in LogoutURL the parameter follows "?". A request without cookies is still
  // sent to the provider.
  EXPECT_EQ(Location(Run(HandleLogout, plain)),
            "https://idp.example/logout?post_logout_redirect_uri=https%3A%2F%2Fmon.example.com%2F");
  http::Request from_main = Request("GET", "/logout?from_main=%201%20");
  // from_main, " 1 " once trimmed, keeps the visitor on the site and sends them home instead of to
  // the provider.
  EXPECT_EQ(Location(Run(HandleLogout, from_main)), "/");
}

TEST_F(LogoutTest, WithoutProviderGoesHome) {
  http::Request out = Request("GET", "/logout");
  // Without OAuth2 settings, logout goes straight home.
  EXPECT_EQ(Location(Run(HandleLogout, out)), "/");
  http::Request index = Request("GET", "/user/anything");
  // A visit to any /user path without a session goes to login with /user/monitors as the target,
  // not the path asked for.
  EXPECT_EQ(Location(Run(HandleUserIndex, index)), "/login?redirect=%2Fuser%2Fmonitors");
}

}  // namespace
}  // namespace vorkel::web::account

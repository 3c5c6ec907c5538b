// The profile page and the password change, by form and by JSON.
#include <gtest/gtest.h>

#include <string>

#include "account/password.h"
#include "i18n/i18n.h"
#include "web/account/account.h"
#include "web/account/account_test_util.h"

namespace vorkel::web::account {
namespace {

namespace http = platform::http;

// Each test starts with one account, bob, with password old-pass-1 and a signed-in session. Cases
// inside a test share that account, so a password changed by one case is the old password for the
// next.
class UserPagesTest : public testing::AccountTest {
 protected:
  // The ASSERT stops the test here if the login produced no cookies, since every Signed request
  // relies on them.
  void SetUp() override {
    AccountTest::SetUp();
    id_ = CreateUser("bob", "bob@example.com", "old-pass-1");
    cookies_ = SessionCookies(Login("bob", "old-pass-1"));
    ASSERT_FALSE(cookies_.empty());
  }

  // Builds a request through the fixture's Request helper and adds the session cookies, so the
  // handler sees bob signed in; the content type defaults to a URL-encoded form.
  http::Request Signed(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::string& type = "application/x-www-form-urlencoded") {
    http::Request r = Request(method, target, body, type);
    r.header.Set("Cookie", cookies_);
    return r;
  }

  // Reads bob's stored hash and checks the plain password against it; a failed query counts as a
  // mismatch.
  bool PasswordIs(const std::string& password) {
    auto hash = db().GetOnePrepared("SELECT password FROM vk_users WHERE id = ?", {id_});
    return hash.ok() && vorkel::account::VerifyPassword(hash->text(), password);
  }

  int64_t id_ = 0;
  std::string cookies_;
};

TEST_F(UserPagesTest, FormChangeFlags) {
  struct Case {
    const char* name;
    std::string old_pw, new_pw, new_pw2;
    const char* flag;
  };
  // The cases run in order and only the last one succeeds, so until then the password is still
  // old-pass-1. Each failed case expects its own pwd flag, and an empty old password is reported
  // like a wrong one.
  const Case cases[] = {
      {"short", "old-pass-1", "abc", "abc", "short"},
      {"mismatch", "old-pass-1", "new-pass-1", "new-pass-2", "mismatch"},
      {"wrong old", "nope-nope", "new-pass-1", "new-pass-1", "old"},
      {"empty old", "", "new-pass-1", "new-pass-1", "old"},
      {"refused by the rules", "old-pass-1", std::string(80, 'x'), std::string(80, 'x'), "weak"},
      {"ok", "old-pass-1", "new-pass-1", "new-pass-1", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = Signed("POST", "/user/password",
                             "old_password=" + c.old_pw + "&new_password=" + c.new_pw +
                                 "&new_password2=" + c.new_pw2);
    // Every outcome, success included, is a redirect back to the password page carrying the flag,
    // for example /user/password?pwd=mismatch.
    EXPECT_EQ(Location(Run(HandleUserPassword, r)), std::string("/user/password?pwd=") + c.flag);
  }
  EXPECT_TRUE(PasswordIs("new-pass-1"));
  // The session stays.
  http::Request page = Signed("GET", "/user/password?pwd=ok");
  // With pwd=ok the page renders the success text, using the cookies issued in SetUp before the
  // change.
  http::Recorder rec = Run(HandleUserPassword, page);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find(i18n::T("user_password_ok")), std::string::npos);
}

TEST_F(UserPagesTest, PageShowsEachFlag) {
  for (const char* flag : {"short", "mismatch", "old", "db", "weak"}) {
    SCOPED_TRACE(flag);
    // Each error flag must map to a non-empty message that appears on the page, while ok and
    // unknown flags map to an empty string.
    std::string message = passwordPageErrMsg(flag);
    ASSERT_FALSE(message.empty());
    http::Request r = Signed("GET", std::string("/user/password?pwd=") + flag);
    EXPECT_NE(Run(HandleUserPassword, r).body().find(message), std::string::npos);
  }
  EXPECT_EQ(passwordPageErrMsg("ok"), "");
  EXPECT_EQ(passwordPageErrMsg("other"), "");
}

TEST_F(UserPagesTest, JSONChange) {
  struct Case {
    const char* name;
    std::string target, body, type;
    int status;
    std::string message_key;
  };
  const std::string json = "application/json";
  // The json body case changes the password to json-pass-1, which the last case then uses as its
  // old password.
  const Case cases[] = {
      {"form body", "/api/user/password",
       "old_password=old-pass-1&new_password=x-pass-1&new_password2=x-pass-1",
       "application/x-www-form-urlencoded", 400, "error_bad_request"},
      {"not an object", "/api/user/password", "[1]", json, 400, "error_bad_request"},
      {"number field", "/api/user/password", "{\"old_password\":5}", json, 400,
       "error_bad_request"},
      {"short", "/api/user/password", "{\"new_password\":\"abc\",\"new_password2\":\"abc\"}",
       json, 400, "error_password_short"},
      {"mismatch", "/api/user/password",
       "{\"old_password\":\"old-pass-1\",\"new_password\":\"aaaaaa1\",\"new_password2\":"
       "\"aaaaaa2\"}",
       json, 400, "error_password_mismatch"},
      {"wrong old", "/api/user/password",
       "{\"old_password\":\"nope\",\"new_password\":\"json-pass-1\",\"new_password2\":"
       "\"json-pass-1\"}",
       json, 400, "user_password_old_wrong"},
      {"json body", "/api/user/password",
       "{\"Old_Password\":\"old-pass-1\",\"new_password\":\"json-pass-1\",\"new_password2\":"
       "\"json-pass-1\",\"extra\":1}",
       json, 200, "user_password_ok"},
      {"values in the query only",
       "/api/user/password?old_password=json-pass-1&new_password=query-pass-1&new_password2="
       "query-pass-1",
       "", json, 200, "user_password_ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every answer has the same JSON shape, message then success, with a trailing newline. A
    // form-encoded body is refused as a bad request, and the short check comes before any
    // old-password check. A mixed-case key and an extra field are accepted, and with an empty body
    // the values are read from the query string.
    http::Request r = Signed("POST", c.target, c.body, c.type);
    http::Recorder rec = Run(HandleAPIUserPassword, r);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), "{\"message\":\"" + i18n::T(c.message_key) + "\",\"success\":" +
                              (c.status == 200 ? "true" : "false") + "}\n");
  }
  // Only the last case's password remains, so both successful cases wrote to the database.
  EXPECT_TRUE(PasswordIs("query-pass-1"));

  // Without a cookie the API answers 401 rather than redirecting to login, and GET is refused with
  // 405 even for a signed-in user.
  http::Request anonymous = Request("POST", "/api/user/password", "{}", json);
  http::Recorder rec = Run(HandleAPIUserPassword, anonymous);
  EXPECT_EQ(rec.status(), 401);
  http::Request get = Signed("GET", "/api/user/password");
  EXPECT_EQ(Run(HandleAPIUserPassword, get).status(), 405);
}

TEST_F(UserPagesTest, ProfileShowsTheAccount) {
  http::Request r = Signed("GET", "/user/profile");
  http::Recorder rec = Run(HandleUserProfile, r);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find("data-profile=\"username\">bob<"), std::string::npos);

  http::Request anonymous = Request("GET", "/user/profile");
  // A visitor is redirected to login with the requested path percent-escaped as the redirect
  // target, and POST is refused with 405.
  EXPECT_EQ(Location(Run(HandleUserProfile, anonymous)), "/login?redirect=%2Fuser%2Fprofile");
  http::Request post = Signed("POST", "/user/profile", "a=1");
  EXPECT_EQ(Run(HandleUserProfile, post).status(), 405);

  // Setting bob's status to 0 makes his still-present cookies count for nothing: the profile
  // redirects exactly as for a visitor.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 0 WHERE id = ?", {id_}).ok());
  http::Request inactive = Signed("GET", "/user/profile");
  EXPECT_EQ(Location(Run(HandleUserProfile, inactive)), "/login?redirect=%2Fuser%2Fprofile");
}

}  // namespace
}  // namespace vorkel::web::account

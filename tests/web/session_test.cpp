/*
 * Checks the session layer: the exact Set-Cookie lines of the three auth cookies, the token
 * format, and, against a vk_users table, how performLoginSession stores a session and how
 * GetSessionUser, requireLogin and requireAdmin read it back. SessionTest points the session clock
 * at its now_ field, so a test moves time by assigning now_, and TearDown removes that clock
 * again. Login turns the Set-Cookie lines into the Cookie header a browser would send back, and
 * Lookup feeds that header to GetSessionUser. Most tests are therefore a login followed by lookups
 * after changing the row, the clock or the cookie.
 */
#include "web/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "platform/crypto/crypto.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/test_db.h"

namespace vorkel::web {
namespace {

namespace http = platform::http;

// Fixed clock value from which every session timestamp in these tests is measured.
constexpr int64_t kNow = 1700000000;

http::Request GetRequest(const std::string& target) {
  auto r = http::NewRequest("GET", target);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// All Set-Cookie values in the order they were added; tests compare the whole list, so order
// matters.
std::vector<std::string> SetCookies(const http::Recorder& rec) {
  return rec.result_header().Values("Set-Cookie");
}

TEST(SessionCookies, ExactSetCookieLines) {
  struct Case {
    const char* name;
    const char* forwarded_proto;  // nullptr: no header
    bool tls;
    std::string username;
    std::string want_uname;  // the qk_uname value as written
  };
  // Each case varies X-Forwarded-Proto, TLS and the user name. A name containing a blank or a
  // comma is wrapped in quotes, while quote, semicolon, backslash, control and non-ASCII
  // characters are dropped, so the last name becomes "abcde".
  const Case cases[] = {
      {"plain http", nullptr, false, "alice", "alice"},
      {"forwarded https in capitals", " HTTPS ", false, "alice", "alice"},
      {"forwarded http", "http", false, "alice", "alice"},
      {"tls", nullptr, true, "alice", "alice"},
      {"blank is quoted", nullptr, false, "al ice", "\"al ice\""},
      {"comma is quoted", nullptr, false, "a,b", "\"a,b\""},
      {"forbidden characters dropped", nullptr, false, "a\"b;c\\d\x01\u00e9e", "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = GetRequest("/login");
    if (c.forwarded_proto) r.header.Set("X-Forwarded-Proto", c.forwarded_proto);
    r.tls = c.tls;
    // Expected flag: TLS, or any forwarded value other than exactly "http". So " HTTPS " with
    // blanks and capitals counts as secure while "http" does not.
    bool secure = c.tls || (c.forwarded_proto && std::string(c.forwarded_proto) != "http");
    EXPECT_EQ(cookieSecure(r), secure);
    http::Recorder rec;
    // User id 42, token "tok-en_=" and a lifetime of 86400 seconds, which appears in each line as
    // Max-Age.
    setAuthCookies(rec, r, 42, c.username, "tok-en_=", 86400);
    // qk_token and qk_uid carry HttpOnly and qk_uname does not. Secure appears before SameSite
    // only when the request counts as secure.
    std::string attrs = std::string("; Path=/; Max-Age=86400") + "; HttpOnly" +
                        (secure ? "; Secure" : "") + "; SameSite=Lax";
    std::string uname_attrs =
        std::string("; Path=/; Max-Age=86400") + (secure ? "; Secure" : "") + "; SameSite=Lax";
    EXPECT_EQ(SetCookies(rec),
              (std::vector<std::string>{"qk_token=tok-en_=" + attrs, "qk_uid=42" + attrs,
                                        "qk_uname=" + c.want_uname + uname_attrs}));
  }
}

// Clearing writes empty values with Max-Age=0 and Path only, without the HttpOnly, Secure or
// SameSite attributes the set lines carry.
TEST(SessionCookies, ClearDeletesAllThree) {
  http::Recorder rec;
  clearAuthCookies(rec);
  EXPECT_EQ(SetCookies(rec),
            (std::vector<std::string>{"qk_token=; Path=/; Max-Age=0", "qk_uid=; Path=/; Max-Age=0",
                                      "qk_uname=; Path=/; Max-Age=0"}));
}

// 44 characters with a trailing '=' fits the padded base64 length of 32 bytes. The character check
// allows only the URL-safe alphabet plus '=', and two calls must give different tokens.
TEST(SessionToken, FortyFourURLSafeCharactersWithPadding) {
  auto a = generateToken();
  auto b = generateToken();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 44u);
  EXPECT_EQ(a->back(), '=');
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
      std::string::npos);
  EXPECT_NE(*a, *b);
}

class SessionTest : public vorkel::testing::DatabaseTest {
 protected:
  // Only vk_users is created; it is the one table the session code reads and writes in these
  // tests.
  std::vector<std::string> SchemaTables() const override { return {"vk_users"}; }

  void SetUp() override {
    vorkel::testing::DatabaseTest::SetUp();
    now_ = kNow;
    // The lambda captures this and reads now_ on each call, so later assignments to now_ move the
    // session clock.
    SetSessionClockForTest([this] { return now_; });
  }
  void TearDown() override {
    // Reset before the base teardown so the session clock no longer refers to this fixture once it
    // is destroyed.
    SetSessionClockForTest(nullptr);
    vorkel::testing::DatabaseTest::TearDown();
  }

  // Inserts an active user (status 1) with a placeholder password; a null email pointer stores SQL
  // NULL. If the insert fails, the EXPECT reports it and 0 is returned.
  int64_t AddUser(const std::string& name, int role, const char* email = "u@example.test") {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, email, password, role, status) VALUES (?, ?, 'x', ?, 1)",
        {name, email ? db::Value(email) : db::Value(), role});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }

  // Logs in and returns the Cookie header a browser would send back.
  std::string Login(int64_t id, const std::string& name, bool remember = false) {
    http::Request r = GetRequest("/login");
    // Two forwarded addresses; the row's last_ip later shows that the first one is recorded.
    r.header.Set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
    http::Recorder rec;
    auto started = performLoginSession(rec, r, id, name, remember);
    EXPECT_TRUE(started.ok()) << started.error().message();
    std::string cookie;
    // Keeps each line up to its first ';', which drops the attributes, and joins the name=value
    // pairs with "; " as a Cookie header.
    for (const std::string& line : SetCookies(rec)) {
      if (!cookie.empty()) cookie += "; ";
      cookie += line.substr(0, line.find(';'));
    }
    return cookie;
  }

  std::optional<SessionUser> Lookup(const std::string& cookie) {
    http::Request r = GetRequest("/user");
    r.header.Set("Cookie", cookie);
    return GetSessionUser(r);
  }

  // A missing row gives a failed EXPECT and an empty RowMap, so callers can index the result
  // without checking it.
  db::RowMap Row(int64_t id) {
    auto row = db().GetRowPrepared(
        "SELECT login_token, token_expire_at, last_ip, last_time, updated_at FROM vk_users "
        "WHERE id = ?",
        {id});
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : db::RowMap{};
  }

  static std::string TokenOf(const std::string& cookie) {
    // 9 is the length of "qk_token=". When no ';' follows the token, the length passed to substr
    // is huge and substr takes the rest of the string.
    size_t start = cookie.find("qk_token=") + 9;
    return cookie.substr(start, cookie.find(';', start) - start);
  }

  int64_t now_ = kNow;
};

TEST_F(SessionTest, LoginStartsASessionAndStoresOnlyTheTokenHash) {
  int64_t id = AddUser("alice", 2);
  std::string cookie = Login(id, "alice");
  auto user = Lookup(cookie);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->ID, id);
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->Email, "u@example.test");
  EXPECT_EQ(user->Role, 2);
  EXPECT_FALSE(isAdmin(user));

  // The row holds the hex SHA-256 of the cookie token, never the token itself, along with the
  // expiry, the first forwarded address and the login times from the fixed clock.
  db::RowMap row = Row(id);
  std::string token = TokenOf(cookie);
  EXPECT_EQ(row["login_token"].text(),
            platform::crypto::HexEncode(platform::crypto::Sha256(token)));
  EXPECT_EQ(row["token_expire_at"].int64(), kNow + kSessionDefaultSeconds);
  EXPECT_EQ(row["last_ip"].text(), "203.0.113.9");
  EXPECT_EQ(row["last_time"].int64(), kNow);
  EXPECT_EQ(row["updated_at"].int64(), kNow);

  // A remembered login rewrites the expiry with the longer lifetime.
  Login(id, "alice", /*remember=*/true);
  EXPECT_EQ(Row(id)["token_expire_at"].int64(), kNow + kSessionRememberSeconds);
}

TEST_F(SessionTest, NullEmailReadsAsEmpty) {
  int64_t id = AddUser("bob", 1, nullptr);
  auto user = Lookup(Login(id, "bob"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Email, "");
  // Role 1 counts as admin here, while role 2 in the first test does not.
  EXPECT_TRUE(isAdmin(user));
}

TEST_F(SessionTest, BrokenCookiesGiveNoSession) {
  int64_t id = AddUser("alice", 2);
  std::string token = TokenOf(Login(id, "alice"));
  std::string uid = std::to_string(id);
  // A token stored in the clear, as sessions made before hashing were, no longer matches.
  int64_t legacy = AddUser("carol", 2);
  ASSERT_TRUE(
      db().UpdatePrepared("UPDATE vk_users SET login_token = 'legacy-token' WHERE id = ?", {legacy})
          .ok());
  struct Case {
    const char* name;
    std::string cookie;
  };
  // Every case here is refused. qk_uname must be present and equal the stored name, qk_uid must be
  // a positive decimal id with nothing after it, and the token must hash to the stored value.
  const Case cases[] = {
      {"no qk_uname", "qk_token=" + token + "; qk_uid=" + uid},
      {"empty qk_uname", "qk_token=" + token + "; qk_uid=" + uid + "; qk_uname="},
      {"uid 0", "qk_token=" + token + "; qk_uid=0; qk_uname=alice"},
      {"uid letters", "qk_token=" + token + "; qk_uid=abc; qk_uname=alice"},
      {"uid with trailing letters", "qk_token=" + token + "; qk_uid=" + uid + "x; qk_uname=alice"},
      {"other user name", "qk_token=" + token + "; qk_uid=" + uid + "; qk_uname=carol"},
      {"wrong token", "qk_token=X" + token + "; qk_uid=" + uid + "; qk_uname=alice"},
      {"clear-text legacy token",
       "qk_token=legacy-token; qk_uid=" + std::to_string(legacy) + "; qk_uname=carol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Lookup(c.cookie).has_value());
  }
  // The first cookie of a name counts, and quotes around a value are removed.
  EXPECT_TRUE(Lookup("qk_token=\"" + token + "\"; qk_uid=" + uid + "; qk_uname=alice; qk_uid=0")
                  .has_value());
}

// The session is still valid at exactly its expiry second and refused one second later. That
// refusal also sets login_token and token_expire_at to NULL.
TEST_F(SessionTest, ExpiresAfterItsLastSecondAndClearsTheRow) {
  int64_t id = AddUser("alice", 2);
  std::string cookie = Login(id, "alice");
  now_ = kNow + kSessionDefaultSeconds;
  EXPECT_TRUE(Lookup(cookie).has_value());
  now_ += 1;
  EXPECT_FALSE(Lookup(cookie).has_value());
  db::RowMap row = Row(id);
  EXPECT_TRUE(row["login_token"].is_null());
  EXPECT_TRUE(row["token_expire_at"].is_null());
}

// A status other than 1 refuses the session without touching the token, so reactivating the
// account restores the same cookie's session.
TEST_F(SessionTest, InactiveAccountLosesItsSessionButKeepsTheToken) {
  int64_t id = AddUser("alice", 2);
  std::string cookie = Login(id, "alice");
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 0 WHERE id = ?", {id}).ok());
  EXPECT_FALSE(Lookup(cookie).has_value());
  EXPECT_FALSE(Row(id)["login_token"].is_null());
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 1 WHERE id = ?", {id}).ok());
  EXPECT_TRUE(Lookup(cookie).has_value());
}

// Only one token is stored per user, so a second login invalidates the first cookie.
// clearServerSession then nulls the token, which ends the second session too.
TEST_F(SessionTest, SecondLoginAndLogoutEndEarlierSessions) {
  int64_t id = AddUser("alice", 2);
  std::string first = Login(id, "alice");
  std::string second = Login(id, "alice");
  EXPECT_FALSE(Lookup(first).has_value());
  EXPECT_TRUE(Lookup(second).has_value());
  clearServerSession(id);
  EXPECT_FALSE(Lookup(second).has_value());
  EXPECT_TRUE(Row(id)["login_token"].is_null());
}

// Non-ASCII characters are dropped from qk_uname, as ExactSetCookieLines shows. The cookie
// therefore names "x" rather than the stored name, and the lookup fails.
TEST_F(SessionTest, NonASCIIUserNameCannotHoldASession) {
  int64_t id = AddUser("管理员x", 1);
  EXPECT_FALSE(Lookup(Login(id, "管理员x")).has_value());
}

// Cookies are written only after the database update succeeds: with the table dropped, the login
// fails and the recorder holds none.
TEST_F(SessionTest, FailedLoginWriteSetsNoCookies) {
  int64_t id = AddUser("alice", 2);
  ASSERT_TRUE(test_db().Exec("DROP TABLE vk_users").ok());
  http::Request r = GetRequest("/login");
  http::Recorder rec;
  auto started = performLoginSession(rec, r, id, "alice", false);
  EXPECT_FALSE(started.ok());
  EXPECT_TRUE(SetCookies(rec).empty());

  // With no database at all, the error says so. The same recorder is reused and still holds no
  // cookies.
  db::SetDBForTest(nullptr);
  started = performLoginSession(rec, r, id, "alice", false);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "database unavailable");
  EXPECT_TRUE(SetCookies(rec).empty());
}

// The whole request URI, path and query, is escaped into the redirect parameter. With a valid
// session cookie, the user is returned and nothing is written.
TEST_F(SessionTest, RequireLoginRedirectsWithTheWholeURI) {
  http::Request r = GetRequest("/user/monitors?page=2");
  http::Recorder rec;
  EXPECT_FALSE(requireLogin(rec, r).has_value());
  EXPECT_EQ(rec.status(), 302);
  EXPECT_EQ(rec.result_header().Get("Location"), "/login?redirect=%2Fuser%2Fmonitors%3Fpage%3D2");

  int64_t id = AddUser("alice", 2);
  r.header.Set("Cookie", Login(id, "alice"));
  http::Recorder ok;
  auto user = requireLogin(ok, r);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->ID, id);
  EXPECT_FALSE(ok.wrote_header());
}

// Three outcomes are checked. No session gives the login redirect, a role-2 session gives a 403
// with a fixed message body, and a role-1 session passes without writing a response.
TEST_F(SessionTest, RequireAdminRefusesUsersWith403) {
  int64_t user_id = AddUser("alice", 2);
  int64_t admin_id = AddUser("root", 1);

  http::Request anon = GetRequest("/admin/users");
  http::Recorder redirected;
  EXPECT_FALSE(requireAdmin(redirected, anon).has_value());
  EXPECT_EQ(redirected.status(), 302);
  EXPECT_EQ(redirected.result_header().Get("Location"), "/login?redirect=%2Fadmin%2Fusers");

  http::Request user = GetRequest("/admin/users");
  user.header.Set("Cookie", Login(user_id, "alice"));
  http::Recorder refused;
  EXPECT_FALSE(requireAdmin(refused, user).has_value());
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), "无权访问后台\n");

  http::Request admin = GetRequest("/admin/users");
  admin.header.Set("Cookie", Login(admin_id, "root"));
  http::Recorder ok;
  auto got = requireAdmin(ok, admin);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, admin_id);
  EXPECT_FALSE(ok.wrote_header());
}

}  // namespace
}  // namespace vorkel::web

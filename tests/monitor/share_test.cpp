/*
 * Tests the signed share links used by monitor alerts. A token is a base64url payload, a dot and
 * the first 16 hex digits of an HMAC-SHA256, keyed by the configured item URL secret. The tests
 * check token expiry, tampering, secret changes and token kinds. Others cover three-month link
 * lifetimes, site base URLs, the share-access cookie, detail passwords, URL masking, opaque
 * monitor references and the password gate that reads the users table. The AlertsTest fixture
 * supplies the configuration and a fake clock that the signing and verifying code reads, so tests
 * move time with clock() rather than sleeping.
 */
#include "monitor/share.h"

#include <gtest/gtest.h>

#include <string>

#include "account/password.h"
#include "db/database.h"
#include "monitor/monitor_ref.h"
#include "notify/alerts_test_util.h"
#include "platform/crypto/crypto.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/test_db.h"

namespace vorkel::monitor {
namespace {

namespace crypto = platform::crypto;
using notify::testing::AlertsTest;
using notify::testing::LocalUnix;

// Empty subclass, so each test runs with the AlertsTest environment: a temporary working
// directory, the secret test-secret-1 and a fake clock at a fixed start time.
class ShareTokenTest : public AlertsTest {};

// Expiry is inclusive. With exp = now + 10, the token verifies at now + 10 and is refused at now +
// 11.
TEST_F(ShareTokenTest, MonitorTokenRoundTripsUntilItsExpirySecond) {
  int64_t now = clock().NowUnix();
  std::string token = SignMonitorShareToken(7, 42, now + 10);
  ASSERT_FALSE(token.empty());
  // Only URL-safe characters appear, so the token can sit in a query parameter without escaping.
  for (char c : token) {
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
        << token;
  }
  // Surrounding spaces and the newline are trimmed before the token is checked.
  MonitorShareClaims got = VerifyMonitorShareToken("  " + token + "\n");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.user_id, 7);
  EXPECT_EQ(got.monitor_id, 42);

  clock().AdvanceSec(10);  // the very second of exp
  EXPECT_TRUE(VerifyMonitorShareToken(token).ok);
  clock().AdvanceSec(1);
  MonitorShareClaims late = VerifyMonitorShareToken(token);
  EXPECT_FALSE(late.ok);
  // A refused token yields zeroed ids rather than the claims it carried.
  EXPECT_EQ(late.user_id, 0);
  EXPECT_EQ(late.monitor_id, 0);
}

TEST_F(ShareTokenTest, AlteredTokensAreRefused) {
  std::string token = SignMonitorShareToken(7, 42, clock().NowUnix() + 100);
  // The token splits at the first dot into the payload and the MAC.
  size_t dot = token.find('.');
  std::string payload = token.substr(0, dot);
  std::string mac = token.substr(dot + 1);
  ASSERT_EQ(mac.size(), 16u);
  std::string last_changed = token;
  // Switches the last MAC character between '0' and '1', so the result differs from the original
  // in every case.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  // Another payload under the old MAC: user 8 instead of 7.
  std::string forged_payload = crypto::Base64Encode(
      crypto::Base64::kURLRaw, "8|42|" + std::to_string(clock().NowUnix() + 100));
  // Each case breaks one rule: a changed MAC digit, a MAC one digit short, one digit long, an
  // extra dotted part, no dot at all, a different payload under the original MAC, and an empty
  // string.
  const std::string cases[] = {
      last_changed,
      payload + "." + mac.substr(0, 15),
      payload + "." + mac + "0",
      payload + "." + mac + ".x",
      payload + mac,
      forged_payload + "." + mac,
      "",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(VerifyMonitorShareToken(c).ok);
  }
}

// Tokens are bound to the secret, and a blank secret disables every builder instead of signing
// with no secret.
TEST_F(ShareTokenTest, AnotherSecretOrABlankSecretFails) {
  std::string token = SignMonitorShareToken(7, 42, clock().NowUnix() + 100);
  std::string access = SignShareAccessToken(7, clock().NowUnix() + 100);
  // Configure writes a fresh configuration, so tokens signed under test-secret-1 must now fail.
  Configure([](config::Config& c) { c.App.ItemURLSecret = "another-secret"; });
  EXPECT_FALSE(VerifyMonitorShareToken(token).ok);
  EXPECT_FALSE(VerifyShareAccessToken(access).ok);

  // A whitespace-only secret counts as missing. Signing and URL building return empty strings, ref
  // encoding returns an error and the user path falls back to "#".
  Configure([](config::Config& c) { c.App.ItemURLSecret = "  \t "; });
  EXPECT_EQ(SignMonitorShareToken(7, 42, clock().NowUnix() + 100), "");
  EXPECT_EQ(SignShareAccessToken(7, clock().NowUnix() + 100), "");
  EXPECT_EQ(BuildMonitorAlertSharePath(7, 42), "");
  EXPECT_EQ(MonitorAlertDetailURL(7, 42), "");
  EXPECT_FALSE(VerifyMonitorShareToken(token).ok);
  // A token made with an empty key must not pass either.
  std::string payload = crypto::Base64Encode(crypto::Base64::kURLRaw, "7|42|9999999999");
  std::string empty_key_mac =
      crypto::HexEncode(crypto::HmacSha256(crypto::Sha256("vorkel.share.signing:v1"), payload))
          .substr(0, 16);
  EXPECT_FALSE(VerifyMonitorShareToken(payload + "." + empty_key_mac).ok);
  EXPECT_EQ(EncodeMonitorRef(1).error().message(), "missing app.item_url_secret");
  EXPECT_EQ(MonitorUserPath(1), "#");
}

// All three token kinds use one key, so only the payload shape keeps a token of one kind from
// passing the verifier of another.
TEST_F(ShareTokenTest, KindsAreToldApart) {
  int64_t exp = clock().NowUnix() + 100;
  std::string share = SignMonitorShareToken(7, 42, exp);
  std::string access = SignShareAccessToken(7, exp);
  EXPECT_FALSE(VerifyShareAccessToken(share).ok);
  EXPECT_FALSE(VerifyMonitorShareToken(access).ok);
  EXPECT_FALSE(VerifyReportShareToken(share).ok);
  ShareAccessClaims a = VerifyShareAccessToken(access);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.owner_id, 7);

  // Report tokens share the monitor share key and differ only by their four fields.
  std::string payload =
      crypto::Base64Encode(crypto::Base64::kURLRaw, "7|2024-03|weekly|" + std::to_string(exp));
  // The key is Sha256 of the signing prefix followed by the configured secret, test-secret-1 here.
  std::string key = crypto::Sha256("vorkel.share.signing:v1test-secret-1");
  std::string report =
      payload + "." + crypto::HexEncode(crypto::HmacSha256(key, payload)).substr(0, 16);
  ReportShareClaims r = VerifyReportShareToken(report);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.user_id, 7);
  EXPECT_EQ(r.field1, "2024-03");
  EXPECT_EQ(r.field2, "weekly");
  // A validly signed four-field payload is still refused as a monitor token.
  EXPECT_FALSE(VerifyMonitorShareToken(report).ok);
}

// Signing does not check ids, but verifying refuses zero and negative ids, so such tokens grant
// nothing.
TEST_F(ShareTokenTest, IdsMustBePositive) {
  int64_t exp = clock().NowUnix() + 100;
  EXPECT_FALSE(VerifyMonitorShareToken(SignMonitorShareToken(0, 42, exp)).ok);
  EXPECT_FALSE(VerifyMonitorShareToken(SignMonitorShareToken(7, -1, exp)).ok);
  EXPECT_FALSE(VerifyShareAccessToken(SignShareAccessToken(0, exp)).ok);
}

// AddThreeMonthsLocal adds three to the local month and keeps day and time of day. A day past the
// end of the target month rolls on: November 30 gives February 30, which becomes March 2 after a
// 28-day February and March 1 after a 29-day one.
TEST_F(ShareTokenTest, ShareLinksExpireThreeCalendarMonthsLater) {
  struct Case {
    int64_t from;
    int64_t want;
  } cases[] = {
      {notify::testing::LocalUnix(2022, 11, 30, 9, 15), LocalUnix(2023, 3, 2, 9, 15)},
      {LocalUnix(2023, 11, 30, 9, 15), LocalUnix(2024, 3, 1, 9, 15)},  // leap year
      {LocalUnix(2024, 5, 31, 23, 59, 59), LocalUnix(2024, 8, 31, 23, 59, 59)},
      {LocalUnix(2024, 10, 15), LocalUnix(2025, 1, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(AddThreeMonthsLocal(c.from), c.want);
  }

  // Set takes milliseconds, hence the factor of 1000.
  clock().Set(LocalUnix(2024, 5, 31, 8, 0) * 1000);
  std::string url = BuildMonitorAlertShareURL(7, 42);
  const std::string prefix = "https://mon.example.test/share/monitor?t=";
  // The URL is the site base, /share/monitor?t= and the token, so the token is whatever follows
  // the prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string token = url.substr(prefix.size());
  // A link made at 08:00 on May 31 expires at 08:00 on August 31 (no rollover, since August has 31
  // days). It holds through that second and fails one second later.
  clock().Set(LocalUnix(2024, 8, 31, 8, 0) * 1000);
  EXPECT_TRUE(VerifyMonitorShareToken(token).ok);
  clock().AdvanceSec(1);
  EXPECT_FALSE(VerifyMonitorShareToken(token).ok);
}

TEST_F(ShareTokenTest, SiteBaseOfLinks) {
  // A site URL of just "/" has no host, so SiteBase falls back to the local address and port.
  Configure([](config::Config& c) { c.Admin.SiteURL = "/"; });
  EXPECT_EQ(SiteBase(), "http://127.0.0.1:8282");
  EXPECT_EQ(BuildMonitorAlertShareURL(1, 2).rfind("http://127.0.0.1:8282/share/monitor?t=", 0), 0u);
  // A blank referral code, after trimming, adds no ref parameter.
  EXPECT_EQ(BuildReferralURL("  "), "http://127.0.0.1:8282/register");
  // All trailing slashes are trimmed. The code is trimmed, and in this example only the space and
  // # are percent-escaped, while &, + and ? stay as written.
  Configure([](config::Config& c) { c.Admin.SiteURL = "https://a.test//"; });
  EXPECT_EQ(BuildReferralURL(" ann lee#1&x+y?z "),
            "https://a.test/register?ref=ann%20lee%231&x+y?z");
}

TEST_F(ShareTokenTest, ShareAccessCookie) {
  auto r = platform::http::NewRequest("POST", "/share/unlock");
  ASSERT_TRUE(r.ok());
  platform::http::Recorder w;
  // Signs a share-access token for owner 7 and sets it as the vk_share_access cookie.
  SetShareAccessCookie(w, *r, 7);
  std::string line = w.header().Get("Set-Cookie");
  EXPECT_EQ(line.rfind("vk_share_access=", 0), 0u) << line;
  // Lifetime is given by Max-Age alone, with no Expires, and a plain-HTTP request gets no Secure
  // flag.
  EXPECT_NE(line.find("; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax"), std::string::npos)
      << line;
  EXPECT_EQ(line.find("Secure"), std::string::npos);
  EXPECT_EQ(line.find("Expires"), std::string::npos);
  // 16 is the length of "vk_share_access=", so this cuts out the cookie value up to the first ';'.
  std::string token = line.substr(16, line.find(';') - 16);
  // The access token holds for kShareAccessTTL seconds after issue and is refused one second
  // later.
  clock().AdvanceSec(kShareAccessTTL);
  EXPECT_EQ(VerifyShareAccessToken(token).owner_id, 7);
  clock().AdvanceSec(1);
  EXPECT_FALSE(VerifyShareAccessToken(token).ok);

  // A forwarded protocol of https is enough to mark the cookie Secure, even on the same request
  // object.
  r->header.Set("X-Forwarded-Proto", "https");
  platform::http::Recorder secure;
  SetShareAccessCookie(secure, *r, 7);
  EXPECT_NE(secure.header().Get("Set-Cookie").find("; Secure"), std::string::npos);
}

// Input is trimmed first. Blank input reports an empty password, a single character is too short,
// 20 characters pass and 21 fail. The two-character "密码" passes.
TEST(SharePassword, PlainRules) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", "empty password"},
      {"   ", "empty password"},
      {" a ", "invalid password length"},
      {"密码", ""},
      {std::string(20, 'x'), ""},
      {std::string(21, 'x'), "invalid password length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ValidateAlertDetailPasswordPlain(c.in);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.err);
  }
  // An empty stored hash matches neither an empty nor a non-empty password.
  EXPECT_FALSE(VerifyAlertDetailPassword("", ""));
  EXPECT_FALSE(VerifyAlertDetailPassword("", "secret"));
}

// Only host and port are kept; scheme, credentials, path, query and fragment go, and blank input
// shows an em dash. A 28-character host stays whole. At 29 it becomes the first 14 characters, an
// ellipsis and the last 8.
TEST(ShareMask, MonitorHost) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "—"},
      {"  ", "—"},
      {"https://user:pw@example.com:8443/path?q#f", "example.com:8443"},
      {"example.com/x", "example.com"},
      {"https://" + std::string(23, 'a') + ".test", std::string(23, 'a') + ".test"},  // 28
      {"https://" + std::string(24, 'a') + ".test",
       std::string(14, 'a') + "…" + std::string(3, 'a') + ".test"},  // 29
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskMonitorURL(c.in), c.want);
  }
}

class MonitorRefTest : public AlertsTest {};

// A ref is 22 base64url characters without padding, which is 16 bytes. The same id always encodes
// to the same ref, decoding trims spaces, and INT64_MAX round-trips.
TEST_F(MonitorRefTest, EncodesAndDecodes) {
  auto ref = EncodeMonitorRef(1);
  ASSERT_TRUE(ref.ok()) << ref.error().message();
  ASSERT_EQ(ref->size(), 22u);
  EXPECT_EQ(
      ref->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(*EncodeMonitorRef(1), *ref);  // stable
  EXPECT_EQ(*DecodeMonitorRef(" " + *ref + " "), 1);
  auto big = EncodeMonitorRef(INT64_MAX);
  EXPECT_EQ(*DecodeMonitorRef(*big), INT64_MAX);
  EXPECT_EQ(MonitorUserPath(1), "/user/monitors/" + *ref);
  // Id 0 gives the placeholder path "#" and an encoding error, and MonitorRefFromID returns an
  // empty string for a negative id.
  EXPECT_EQ(MonitorUserPath(0), "#");
  EXPECT_EQ(EncodeMonitorRef(0).error().message(), "invalid id");
  EXPECT_EQ(MonitorRefFromID(-3), "");
}

TEST_F(MonitorRefTest, RefusesBadReferences) {
  std::string ref = *EncodeMonitorRef(5);
  // The cases follow the order of the checks: blank input, base64 decoding (padding is rejected at
  // byte 22), decoded length not 16 bytes, then the magic check on 16 bytes of arbitrary data.
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"  ", "empty ref"},
      {ref + "==", "illegal base64 data at input byte 22"},
      {ref.substr(0, 20), "bad ref length"},
      {crypto::Base64Encode(crypto::Base64::kURLRaw, std::string(16, 'x')), "bad ref magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeMonitorRef(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.err);
  }
  // Refs depend on the secret, so after a change both strict decoding and path parsing reject the
  // old ref, and parsing yields id 0.
  Configure([](config::Config& c) { c.App.ItemURLSecret = "another-secret"; });
  EXPECT_FALSE(DecodeMonitorRef(ref).ok());
  EXPECT_EQ(ParseMonitorPathSegment(ref).id, 0);
}

// A path segment is either a legacy plain positive decimal, trimmed, or an encoded ref. Signs,
// zero, letters and blank input all give id 0 and no legacy flag.
TEST_F(MonitorRefTest, PathSegments) {
  std::string ref = *EncodeMonitorRef(77);
  struct Case {
    std::string in;
    int64_t id;
    bool legacy;
  } cases[] = {
      {" 42 ", 42, true}, {"0", 0, false},  {"-5", 0, false}, {"+7", 0, false},
      {"", 0, false},     {"4a", 0, false}, {ref, 77, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    MonitorPathSegment got = ParseMonitorPathSegment(c.in);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.legacy_numeric, c.legacy);
  }
}

// The gate reads the owner's password hash from the real users table.
class ShareGateTest : public vorkel::testing::DatabaseTest {
 protected:
  // Only the users table is created, since the gate reads nothing else.
  std::vector<std::string> SchemaTables() const override { return {"vk_users"}; }
  void SetUp() override {
    DatabaseTest::SetUp();
    env_.Start();
  }
  void TearDown() override {
    env_.Stop();
    DatabaseTest::TearDown();
  }
  // Returns 0 when the insert fails, so the test goes on with the failure already recorded.
  int64_t AddUser(const std::string& name, const std::string& hash) {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, alert_detail_password) VALUES (?, ?)", {name, hash});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
  platform::http::Request RequestWithCookie(const std::string& value) {
    auto r = platform::http::NewRequest("GET", "/share/monitor?t=x");
    // An empty value sends no Cookie header at all, unlike a cookie with an empty value.
    if (!value.empty()) r->header.Set("Cookie", std::string(kShareAccessCookie) + "=" + value);
    return std::move(*r);
  }

  notify::testing::AlertsEnv env_;
};

// An owner with an empty stored hash is open to anyone. Otherwise the gate needs a share-access
// cookie signed for that same owner. An access token for another owner, a monitor share token, and
// owner 0 are all refused.
TEST_F(ShareGateTest, OpensByPasswordCookie) {
  auto hash = account::HashPassword("open-sesame");
  ASSERT_TRUE(hash.ok());
  int64_t open = AddUser("open", "");
  int64_t guarded = AddUser("guarded", *hash);
  int64_t other = AddUser("other", *hash);
  int64_t exp = env_.clock().NowUnix() + 100;

  EXPECT_TRUE(HasSharePageAccess(RequestWithCookie(""), &db(), open));
  EXPECT_FALSE(HasSharePageAccess(RequestWithCookie(""), &db(), guarded));
  EXPECT_FALSE(
      HasSharePageAccess(RequestWithCookie(SignShareAccessToken(other, exp)), &db(), guarded));
  EXPECT_FALSE(HasSharePageAccess(RequestWithCookie(SignMonitorShareToken(guarded, 1, exp)), &db(),
                                  guarded));
  EXPECT_TRUE(
      HasSharePageAccess(RequestWithCookie(SignShareAccessToken(guarded, exp)), &db(), guarded));
  EXPECT_FALSE(HasSharePageAccess(RequestWithCookie(SignShareAccessToken(0, exp)), &db(), 0));

  auto stored = LoadUserAlertDetailPasswordHash(&db(), guarded);
  ASSERT_TRUE(stored.ok());
  // The candidate password is trimmed before it is checked against the stored hash.
  EXPECT_TRUE(VerifyAlertDetailPassword(*stored, " open-sesame "));
  EXPECT_FALSE(VerifyAlertDetailPassword(*stored, "open"));

  // A missing row stands for an owner whose password nobody knows.
  auto missing = LoadUserAlertDetailPasswordHash(&db(), 999999);
  // A missing row loads as a non-empty hash, so an unknown owner stays guarded. A null database
  // yields an empty hash instead.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->empty());
  EXPECT_FALSE(HasSharePageAccess(RequestWithCookie(""), &db(), 999999));
  EXPECT_EQ(*LoadUserAlertDetailPasswordHash(nullptr, guarded), "");

  // A database error closes the gate.
  ASSERT_TRUE(test_db().Exec("DROP TABLE vk_users").ok());
  // Once the table is gone, loading fails, and the gate closes even for the owner with no
  // password.
  EXPECT_FALSE(LoadUserAlertDetailPasswordHash(&db(), open).ok());
  EXPECT_FALSE(HasSharePageAccess(RequestWithCookie(""), &db(), open));
}

}  // namespace
}  // namespace vorkel::monitor

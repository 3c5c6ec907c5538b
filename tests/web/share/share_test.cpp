/*
 * Tests the public monitor share page and its password unlock flow. HandleShareMonitor serves a
 * share path built for an owner and a monitor. It shows a status page with the masked address, or
 * an unlock form when the owner has an alert detail password. HandleShareUnlock checks the
 * password and the return URL, then sets a vk_share_access cookie and redirects. The fixture makes
 * a stepped clock the alert clock and resets the shared unlock limiter before each test, so link
 * expiry and failure counts never carry over between tests. UnlockLimiter is also tested alone for
 * its bounded table and for forgetting on success.
 */
#include "web/share/share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "account/password.h"
#include "monitor/checklog.h"
#include "monitor/share.h"
#include "platform/base/clock.h"
#include "platform/url/url.h"
#include "web/monitors/monitors_test_util.h"

namespace vorkel::web::share {
namespace {

namespace http = platform::http;

// Time stands still here except through Advance, so expiry and limiter windows can be stepped to
// the exact second.
class TestClock final : public platform::Clock {
 public:
  // Takes Unix seconds and keeps milliseconds, so 1706000000 is stored as 1706000000000.
  explicit TestClock(int64_t unix) : ms_(unix * 1000) {}
  int64_t NowMillis() const override { return ms_.load(); }
  void Advance(int64_t sec) { ms_ += sec * 1000; }

 private:
  std::atomic<int64_t> ms_;
};

constexpr int64_t kNow = 1706000000;  // January 2024
constexpr const char* kPassword = "Unlock-9x";

class ShareTest : public monitors::testing::MonitorsTest {
 protected:
  void SetUp() override {
    MonitorsTest::SetUp();
    // The handlers read time through the alert clock, so this makes them see clock_. TearDown
    // clears the hook before clock_ is destroyed with the fixture.
    platform::SetAlertClockForTest(&clock_);
    // The limiter is reached through a free function and outlives a single test, so earlier
    // failures would otherwise block unlocks here.
    shareUnlockLimiter().ResetForTest();
    owner_ = AddUser("alice");
    monitor_ = AddMonitor(owner_, "Shop front", 1, 2, kNow - 60);
    // A URL with a path and query, plus a stored error, lets the tests check that the page shows
    // the error but masks the path.
    ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_monitors SET url = 'https://shop.example.com/"
                                    "secret-path?k=1', last_error = 'HTTP 503' WHERE id = ?",
                                    {monitor_})
                    .ok());
  }
  void TearDown() override {
    platform::SetAlertClockForTest(nullptr);
    MonitorsTest::TearDown();
  }

  // Storing this hash is what turns the owner's share page into an unlock form instead of the
  // status page.
  void SetDetailPassword(int64_t user) {
    auto hash = account::HashPassword(kPassword);
    ASSERT_TRUE(hash.ok());
    ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET alert_detail_password = ? WHERE id = ?",
                                    {*hash, user})
                    .ok());
  }
  static std::string Path(int64_t user, int64_t monitor) {
    return monitor::BuildMonitorAlertSharePath(user, monitor);
  }

  // An empty cookie means the request carries none.
  http::Recorder Get(const std::string& target, const std::string& cookie = "") {
    return Call(HandleShareMonitor, "GET", target, cookie);
  }
  // The limiter counts per owner and client address, so passing another client starts a fresh
  // count.
  http::Recorder Unlock(const std::string& return_url, const std::string& password,
                        const std::string& client = "203.0.113.7") {
    std::string body = "return_url=" + platform::url::QueryEscape(return_url) +
                       "&password=" + platform::url::QueryEscape(password);
    auto r = http::NewRequest("POST", "/share/unlock", body);
    EXPECT_TRUE(r.ok());
    http::Recorder rec;
    // If building the request failed, the EXPECT above already reports it, and an empty recorder
    // is returned instead of dereferencing the error.
    if (!r.ok()) return rec;
    r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    // A port is appended so remote_addr has the host:port shape of a real connection.
    r->remote_addr = client + ":40000";
    HandleShareUnlock(rec, *r);
    return rec;
  }
  // Returns just "vk_share_access=value" from the first matching Set-Cookie line, with the
  // attributes after ';' dropped, ready to send back as a cookie. It is empty when no such cookie
  // was set.
  static std::string AccessCookie(const http::Recorder& rec) {
    for (const std::string& line : rec.result_header().Values("Set-Cookie")) {
      // rfind with position 0 is a prefix test.
      if (line.rfind("vk_share_access=", 0) == 0) return line.substr(0, line.find(';'));
    }
    return "";
  }
  static bool Contains(const http::Recorder& rec, const std::string& text) {
    return rec.body().find(text) != std::string::npos;
  }

  TestClock clock_{kNow};
  int64_t owner_ = 0;
  int64_t monitor_ = 0;
};

// Without a detail password the page opens directly, and no access cookie is handed out.
TEST_F(ShareTest, OpenOwnerSeesThePageWithoutCookieAndOnlyTheMaskedAddress) {
  http::Recorder rec = Get(Path(owner_, monitor_));
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_TRUE(AccessCookie(rec).empty());
  EXPECT_TRUE(Contains(rec, "Shop front"));
  EXPECT_TRUE(Contains(rec, monitor::MaskMonitorURL("https://shop.example.com/secret-path?k=1")));
  EXPECT_TRUE(Contains(rec, "HTTP 503"));
  // The path and query of the stored URL must never reach the page.
  EXPECT_FALSE(Contains(rec, "secret-path"));
  EXPECT_TRUE(Contains(rec, i18n::T("ui.share.generated_at")));
}

TEST_F(ShareTest, GuardedOwnerGetsTheUnlockPageWithItsReturnURL) {
  SetDetailPassword(owner_);
  const std::string path = Path(owner_, monitor_);
  http::Recorder rec = Get(path);
  ASSERT_EQ(rec.status(), 200);
  // The form's hidden return URL is absolute when the fixture's site URL is set. Once that is
  // cleared, it falls back to the bare share path.
  EXPECT_TRUE(Contains(rec, "value=\"https://mon.example.test" + path + "\"")) << rec.body();
  EXPECT_FALSE(Contains(rec, "Shop front"));

  Configure([](config::Config& c) { c.Admin.SiteURL = ""; });
  rec = Get(path);
  ASSERT_EQ(rec.status(), 200);
  EXPECT_TRUE(Contains(rec, "value=\"" + path + "\"")) << rec.body();
}

TEST_F(ShareTest, UnlockChecksThePasswordAndTheCookieOpensOnlyThatOwner) {
  SetDetailPassword(owner_);
  const std::string url = "https://mon.example.test" + Path(owner_, monitor_);
  // Wrong, empty and whitespace-only passwords all fail the same way: status 200, the
  // wrong-password text, and no cookie.
  for (const std::string bad : {"wrong-one", "", "   "}) {
    SCOPED_TRACE("password '" + bad + "'");
    http::Recorder rec = Unlock(url, bad);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_TRUE(Contains(rec, i18n::T("share_unlock_wrong_password")));
    EXPECT_TRUE(AccessCookie(rec).empty());
  }
  // Leading spaces before the right password are accepted, so the input is trimmed before it is
  // checked.
  http::Recorder rec = Unlock(url, std::string("  ") + kPassword);
  ASSERT_EQ(rec.status(), 302) << rec.body();
  EXPECT_EQ(rec.result_header().Get("Location"), url);
  std::string cookie = AccessCookie(rec);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(Get(Path(owner_, monitor_), cookie).status(), 200);

  int64_t bob = AddUser("bob");
  SetDetailPassword(bob);
  int64_t bobs = AddMonitor(bob, "Bob site");
  // The cookie won for alice does not open bob's page, which gets bob's own unlock form.
  http::Recorder other = Get(Path(bob, bobs), cookie);
  EXPECT_EQ(other.status(), 200);
  EXPECT_FALSE(Contains(other, "Bob site"));
  EXPECT_TRUE(Contains(other, "name=\"password\""));
}

// Each case answers 404, so a caller cannot tell a missing parameter, a forged path, a deleted
// monitor, a mismatched owner or a disabled owner apart.
TEST_F(ShareTest, HiddenCasesGiveTheNotFoundPage) {
  int64_t gone = AddMonitor(owner_, "Gone", 0);
  int64_t bob = AddUser("bob");
  int64_t bobs = AddMonitor(bob, "Bob site");
  int64_t carol = AddUser("carol");
  int64_t carols = AddMonitor(carol, "Carol site");
  // Status 0 marks carol as disabled, and her otherwise valid link must then vanish.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 0 WHERE id = ?", {carol}).ok());
  std::string good = Path(owner_, monitor_);
  std::string altered = good;
  // Flips the last character so it always differs: a trailing 'a' becomes 'b', and anything else
  // becomes 'a'.
  altered.back() = altered.back() == 'a' ? 'b' : 'a';
  const std::string cases[] = {"/share/monitor",         "/share/monitor?t=junk", altered,
                               Path(owner_, gone),       Path(owner_, bobs),      Path(carol, carols)};
  for (const std::string& target : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target).status(), 404);
  }
  // One hundred days on, the untouched link answers 404, so share paths expire within that span.
  clock_.Advance(100 * 86400);
  EXPECT_EQ(Get(good).status(), 404);
}

TEST_F(ShareTest, ReturnURLMustStayOnTheSiteAndNameAnOwner) {
  SetDetailPassword(owner_);
  const std::string path = Path(owner_, monitor_);
  // Refused are: an empty URL, another host, plain http, a protocol-relative URL, a path starting
  // with slash-backslash, the bare monitor list, and an unrelated path. Each gets 404 and no
  // cookie.
  const std::string refused[] = {"",
                                 "https://evil.test" + path,
                                 "http://mon.example.test" + path,
                                 "//evil.test" + path,
                                 "/\\evil.test" + path,
                                 "/user/monitors/",
                                 "/somewhere/else"};
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    http::Recorder rec = Unlock(target, kPassword);
    EXPECT_EQ(rec.status(), 404);
    EXPECT_TRUE(AccessCookie(rec).empty());
  }
  // Relative monitor pages, named by Ref or by numeric id, are accepted and sent back verbatim as
  // the Location.
  for (const std::string& target :
       {"/user/monitors/" + Ref(monitor_), "/user/monitors/" + std::to_string(monitor_) + "/"}) {
    SCOPED_TRACE(target);
    http::Recorder rec = Unlock(target, kPassword);
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(rec.result_header().Get("Location"), target);
    EXPECT_FALSE(AccessCookie(rec).empty());
  }
}

TEST_F(ShareTest, FailedUnlocksAreLimitedPerOwnerAndClientForTheWindow) {
  SetDetailPassword(owner_);
  const std::string url = Path(owner_, monitor_);
  for (int i = 0; i < UnlockLimiter::kMaxFailures; ++i) {
    EXPECT_TRUE(Contains(Unlock(url, "wrong-one"), i18n::T("share_unlock_wrong_password")));
  }
  // After kMaxFailures wrong guesses, even the right password is refused, with the too-many text
  // and no cookie.
  http::Recorder blocked = Unlock(url, kPassword);
  EXPECT_EQ(blocked.status(), 200);
  EXPECT_TRUE(Contains(blocked, i18n::T("share_unlock_too_many")));
  EXPECT_TRUE(AccessCookie(blocked).empty());
  // Another client is not held up by this one's guesses.
  EXPECT_EQ(Unlock(url, kPassword, "198.51.100.9").status(), 302);

  // All failures happened at the same clock second, so one second short of kWindowSec is still
  // blocked and the full window frees it.
  clock_.Advance(UnlockLimiter::kWindowSec - 1);
  EXPECT_TRUE(Contains(Unlock(url, kPassword), i18n::T("share_unlock_too_many")));
  clock_.Advance(1);
  EXPECT_EQ(Unlock(url, kPassword).status(), 302);
}

// UnlockLimiter is used here without the fixture, with explicit Unix times passed to each call.
TEST(UnlockLimiterTest, StaysBoundedAndForgetsOnSuccess) {
  UnlockLimiter limiter;
  for (size_t i = 0; i < UnlockLimiter::kMaxKeys + 50; ++i) {
    // One failure for each of kMaxKeys+50 distinct owners, at rising times from 1000, pushes the
    // table past its limit.
    limiter.Fail(static_cast<int64_t>(i + 1), "c", 1000 + static_cast<int64_t>(i));
  }
  // The newest key is still counted, so the table evicted old ones instead of refusing.
  int64_t last = static_cast<int64_t>(UnlockLimiter::kMaxKeys + 50);
  // The last key already has one failure from the loop above, so kMaxFailures-1 more bring it to
  // the limit.
  for (int i = 1; i < UnlockLimiter::kMaxFailures; ++i) limiter.Fail(last, "c", 5000);
  EXPECT_TRUE(limiter.Blocked(last, "c", 5000));
  limiter.Clear(last, "c");
  EXPECT_FALSE(limiter.Blocked(last, "c", 5000));
}

TEST_F(ShareTest, ShowsTheNewestFifteenChecksAcrossMonthTables) {
  // Ten successful checks fall in one month table and ten failing checks in the next, each 60
  // seconds apart.
  const int64_t jan = 1705000000, feb = 1707500000;  // 11 January, 9 February 2024
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(monitor::InsertCheckLog(db(), monitor_, "local", "default", 200, 1100 + i, 1, "",
                                        "", jan + i * 60)
                    .ok());
    ASSERT_TRUE(monitor::InsertCheckLog(db(), monitor_, "local", "default", 503, 2100 + i, 0,
                                        "unexpected_status", "", feb + i * 60)
                    .ok());
  }
  // Moves the clock to exactly one hour after the first check of the later month, because kNow
  // plus this step equals feb + 3600.
  clock_.Advance(feb - kNow + 3600);
  http::Recorder rec = Get(Path(owner_, monitor_));
  ASSERT_EQ(rec.status(), 200);
  // The newest fifteen are all ten later checks plus the last five earlier ones, so 2100..2109 ms
  // always appear and of 1100..1109 ms only 1105 onward.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(Contains(rec, std::to_string(2100 + i) + " ms")) << i;
    EXPECT_EQ(Contains(rec, std::to_string(1100 + i) + " ms"), i >= 5) << i;
  }
}

// Each route allows one method, GET for the share page and POST for unlock, and the other method
// gets 405 from the mux.
TEST_F(ShareTest, RoutesAnswerOtherMethodsWith405) {
  http::ServeMux mux;
  RegisterShareRoutes(mux);
  for (auto [method, target] : {std::pair{"POST", "/share/monitor"}, {"GET", "/share/unlock"}}) {
    auto r = http::NewRequest(method, target);
    ASSERT_TRUE(r.ok());
    http::Recorder rec;
    mux.ServeHTTP(rec, *r);
    EXPECT_EQ(rec.status(), 405) << method << " " << target;
  }
}

}  // namespace
}  // namespace vorkel::web::share

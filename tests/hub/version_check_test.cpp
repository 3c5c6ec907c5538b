/*
 * Tests the daily version check and the notices fetch against a fake hub. CheckVersion relays the
 * hub's answer and records success in cache/install_ping.json. It keeps the relayed body in a
 * cache file and serves it again until the local date changes, unless its first argument asks for
 * a fresh check. On failure it returns no body and writes neither file. Each test re-scripts a
 * route with FakeHub::Set, then reads hit counts and request targets back, and moves the inherited
 * clock_ to cross midnight or expire a snooze. Dismissals live in cache/version_dismiss.json and
 * are applied to every answer, cached or fresh.
 */
#include "hub/version_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hub/hub_test_util.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "support/fake_hub.h"

namespace vorkel::hub {
namespace {

using testing::HubTest;
using testing::LocalUnix;
using vorkel::testing::FakeHub;

class VersionCheckTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // Points the code under test at the fake hub. The enveloped answer scripted next is what any
    // check sees until a test re-scripts the "version" route.
    SetHub(hub_.URL(), "");
    hub_.Set("version", FakeHub::Envelope(R"({"latest":"3.42.0","has_update":true})"));
  }

  // The answer's data object, decoded.
  static platform::json::Value Data(const VersionCheckAnswer& a) {
    EXPECT_TRUE(a.body.has_value());
    // A missing body parses "{}" instead, so Find returns null and an empty Value comes back, and
    // the EXPECT above reports the failure.
    auto v = platform::json::Parse(a.body.value_or("{}"));
    EXPECT_TRUE(v);
    const platform::json::Value* d = v->Find("data");
    return d != nullptr ? *d : platform::json::Value();
  }
  static bool Suppressed(const VersionCheckAnswer& a) {
    platform::json::Value d = Data(a);
    // Only the presence of suppress_prompt counts; its value is never read.
    return d.Find("suppress_prompt") != nullptr;
  }

  FakeHub hub_;
};

TEST_F(VersionCheckTest, AsksTheHubOncePerLocalDay) {
  VersionCheckAnswer a = CheckVersion(false, false);
  ASSERT_TRUE(a.body);
  // The data keys come back sorted (has_update before latest), though the script listed latest
  // first, so the relayed body is re-encoded, not copied.
  EXPECT_EQ(*a.body,
            R"({"data":{"has_update":true,"latest":"3.42.0"},"message":"","success":true})");
  ASSERT_EQ(hub_.Hits("version"), 1u);
  // The query names the running product, edition, version and release, with keys in alphabetical
  // order.
  EXPECT_EQ(hub_.Requests()[0].target,
            "/api/v1/version?current=3.41.9&edition=free&product=vorkel&release=20261101");
  installPingState s = LoadInstallPingState();
  EXPECT_EQ(s.last_ok_unix, clock_.NowUnix());
  EXPECT_EQ(s.product, "vorkel");
  EXPECT_EQ(s.version, "3.41.9");
  // A success writes the whole state with two-space indentation and resets the failure fields to
  // zero.
  EXPECT_EQ(*platform::fs::ReadFile("cache/install_ping.json"),
            "{\n  \"last_ok_unix\": " + std::to_string(clock_.NowUnix()) +
                ",\n  \"last_fail_unix\": 0,\n  \"fail_count\": 0,\n  \"product\": \"vorkel\","
                "\n  \"version\": \"3.41.9\"\n}");

  // Later the same day: the cached body; fresh asks again.
  clock_.SetUnix(LocalUnix(2026, 12, 16, 23, 59));
  // Same local day and not fresh: the stored body is returned and the hub sees no new request.
  EXPECT_EQ(CheckVersion(false, false).body, a.body);
  EXPECT_EQ(hub_.Hits("version"), 1u);
  hub_.Set("version", FakeHub::Envelope(R"({"latest":"3.43.0"})"));
  // A fresh check skips the once-a-day gate and relays the newly scripted latest value.
  EXPECT_EQ(Data(CheckVersion(true, false)).Find("latest")->AsString(), "3.43.0");
  EXPECT_EQ(hub_.Hits("version"), 1u);  // Set reset the count
  // The first check after local midnight asks again.
  clock_.SetUnix(LocalUnix(2026, 12, 17, 0, 1));
  hub_.Set("version", FakeHub::Envelope(R"({"latest":"3.44.0"})"));
  EXPECT_EQ(Data(CheckVersion(false, false)).Find("latest")->AsString(), "3.44.0");
  EXPECT_EQ(hub_.Hits("version"), 1u);
}

// The fixture's local zone is eight hours ahead of UTC. Both times fall on one UTC date, so only a
// local-date comparison makes the second check reach the hub, giving two requests in total.
TEST_F(VersionCheckTest, MidnightFollowsTheLocalTimeZone) {
  // 23:59 local on the 16th is 15:59 UTC; 00:01 on the 17th is 16:01 UTC, the same UTC day.
  clock_.SetUnix(LocalUnix(2026, 12, 16, 23, 59));
  ASSERT_TRUE(CheckVersion(false, false).body);
  EXPECT_TRUE(InstallPingDoneToday());
  clock_.SetUnix(LocalUnix(2026, 12, 17, 0, 1));
  EXPECT_FALSE(InstallPingDoneToday());
  CheckVersion(false, false);
  EXPECT_EQ(hub_.Requests().size(), 2u);
}

TEST_F(VersionCheckTest, HubFailuresGiveTheFallbackAndChangeNoFile) {
  // With a 300 ms limit, the slow answer below, delayed 3000 ms, fails by timeout rather than by
  // status.
  SetHubTimeoutForTest(std::chrono::milliseconds(300));
  vorkel::testing::ScriptedResponse slow = FakeHub::Envelope(R"({"latest":"9.9.9"})");
  slow.delay_ms = 3000;
  // Five ways to fail: status 500, a 404 text page, a timeout, a reset connection, and a body one
  // byte over 1 MiB (1,048,577 bytes). Each must return no body and leave both cache files absent.
  const vorkel::testing::ScriptedResponse failures[] = {
      FakeHub::JSON(R"({"success":false})", 500),
      vorkel::testing::ScriptedResponse::Text(404, "not found"),
      slow,
      vorkel::testing::ScriptedResponse::Reset(),
      FakeHub::SizedJSON((1u << 20) + 1),
  };
  for (const auto& f : failures) {
    hub_.Set("version", f);
    EXPECT_FALSE(CheckVersion(false, false).body) << f.status << " " << f.body.size();
    EXPECT_FALSE(platform::fs::Exists("cache/install_ping.json"));
    EXPECT_FALSE(platform::fs::Exists("cache/install_ping_version_body.json"));
  }
  hub_.Set("version", FakeHub::Envelope(R"({"latest":"3.42.0"})"), 11);
  EXPECT_FALSE(CheckVersion(false, false).body);
  EXPECT_EQ(hub_.Hits("version"), 0u);

  platform::json::Value fb = VersionCheckFallbackData();
  // Fallback data reports the running version as current, with no update and an empty latest.
  EXPECT_EQ(platform::json::Encode(fb), R"({"current":"3.41.9","has_update":false,"latest":""})");

  // No hub configured at all.
  config::BuildSettings s = config::GetBuildSettings();
  // Clearing all three URL settings leaves no hub to ask, so even a fresh check returns no body.
  s.OfficialHubURLOverride = s.MakerSiteURL = s.BuildBrandURL = "";
  config::SetBuildSettingsForTest(s);
  EXPECT_FALSE(CheckVersion(true, false).body);
}

TEST_F(VersionCheckTest, AnyOKAnswerCountsAndIsRelayed) {
  hub_.Set("version", FakeHub::JSON(R"({"success":false,"message":"x","data":{"latest":"1"}})"),
           10);
  VersionCheckAnswer a = CheckVersion(false, false);
  ASSERT_TRUE(a.body);
  EXPECT_TRUE(InstallPingDoneToday());
  // The envelope's own success flag does not decide whether the check counts; the false flag is
  // relayed intact.
  EXPECT_NE(a.body->find("\"success\":false"), std::string::npos);
  // A body that is no JSON object, or has no data object, goes through unchanged.
  for (const std::string body : {"<html>hi</html>", R"({"data":[1],"z":1, "a":2})", "[1,2]"}) {
    hub_.Set("version", FakeHub::JSON(body));
    // Unlike the re-encoded envelope above, these bodies keep their key order and spacing byte for
    // byte.
    EXPECT_EQ(CheckVersion(true, false).body, body);
  }
}

TEST_F(VersionCheckTest, BodyCacheCap) {
  // A body at the cap is cached and served; one byte over is sent but not kept, so the next
  // check asks the hub again instead of serving a cut body.
  const std::string head = R"({"success":true,"data":{"latest":"3.42.0"},"pad":")";
  // Builds a body of exactly size bytes: the head, size minus head minus 2 padding bytes, then the
  // closing quote and brace (2 bytes).
  auto padded = [&](size_t size) {
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  hub_.Set("version", FakeHub::JSON(padded(kVersionBodyCacheCap)));
  ASSERT_TRUE(CheckVersion(false, false).body);
  ASSERT_TRUE(CheckVersion(false, false).body);
  // The second check was served from the body cache file.
  EXPECT_EQ(hub_.Hits("version"), 1u);

  ASSERT_TRUE(platform::fs::RemoveIfExists("cache/install_ping_version_body.json"));
  hub_.Set("version", FakeHub::JSON(padded(kVersionBodyCacheCap + 1)));
  VersionCheckAnswer big = CheckVersion(true, false);
  ASSERT_TRUE(big.body);
  EXPECT_GT(big.body->size(), kVersionBodyCacheCap);
  EXPECT_FALSE(platform::fs::Exists("cache/install_ping_version_body.json"));
  // The ping state already marks today as done, yet with no stored body the check asks the hub
  // again, bringing hits to two.
  ASSERT_TRUE(CheckVersion(false, false).body);
  EXPECT_EQ(hub_.Hits("version"), 2u);

  // A damaged cache file counts as a miss.
  ASSERT_TRUE(platform::fs::WriteFile("cache/install_ping_version_body.json", "{\"succ", 0644));
  // A truncated file loads as no body, and the check that follows goes back to the hub.
  EXPECT_FALSE(LoadCachedVersionCheckBody());
  ASSERT_TRUE(CheckVersion(false, false).body);
  EXPECT_EQ(hub_.Hits("version"), 3u);
}

TEST_F(VersionCheckTest, DismissalByVersionAndSnooze) {
  hub_.Set("version", FakeHub::Envelope(R"({"latest":" 3.42.0 "})"));
  EXPECT_FALSE(Suppressed(CheckVersion(false, false)));

  // The kind argument is matched without regard to case ("Version", "VERSION", "version").
  // Versions are trimmed, so " 3.42.0 " is stored as "3.42.0".
  ASSERT_TRUE(persistVersionDismiss("Version", " 3.42.0 "));
  // Suppression is computed per answer, so a body cached before the dismissal is suppressed too.
  EXPECT_TRUE(Suppressed(CheckVersion(false, false)));  // from the cache, applied afresh
  // An empty version keeps the dismissed one and only refreshes the time.
  clock_.SetUnix(clock_.NowUnix() + 60);
  ASSERT_TRUE(persistVersionDismiss("VERSION", ""));
  versionDismissState s = loadVersionDismissState();
  EXPECT_EQ(s.dismissed_version, "3.42.0");
  // A version dismissal sets no snooze; close_until stays 0.
  EXPECT_EQ(s.close_until, 0);
  EXPECT_EQ(s.updated_at, clock_.NowUnix());

  // Comparison is exact otherwise.
  hub_.Set("version", FakeHub::Envelope(R"({"latest":"3.42.0-RC"})"));
  // After trimming, versions must match exactly; "3.42.0-RC" is not suppressed by "3.42.0".
  EXPECT_FALSE(Suppressed(CheckVersion(true, false)));
  hub_.Set("version", FakeHub::Envelope(R"({"latest":42})"));
  ASSERT_TRUE(persistVersionDismiss("version", "42"));
  // A numeric latest of 42 matches the dismissed string "42".
  EXPECT_TRUE(Suppressed(CheckVersion(true, false)));

  // A snooze suppresses any version for 24 hours.
  hub_.Set("version", FakeHub::Envelope(R"({"latest":"3.50.0"})"));
  ASSERT_TRUE(persistVersionDismiss("", ""));
  // An empty kind is a snooze: close_until = now + 86400, that is 24 hours.
  EXPECT_EQ(loadVersionDismissState().close_until, clock_.NowUnix() + 86400);
  EXPECT_TRUE(Suppressed(CheckVersion(true, false)));
  clock_.SetUnix(clock_.NowUnix() + 86400);
  // At exactly close_until the snooze no longer holds, so the comparison is strict.
  EXPECT_FALSE(Suppressed(CheckVersion(true, false)));
  // The snooze kept the dismissed version "42"; updated_at is the time the snooze was set, 86400 s
  // before now.
  EXPECT_EQ(*platform::fs::ReadFile("cache/version_dismiss.json"),
            "{\n  \"dismissed_version\": \"42\",\n  \"close_until\": " +
                std::to_string(clock_.NowUnix()) +
                ",\n  \"updated_at\": " + std::to_string(clock_.NowUnix() - 86400) + "\n}");
}

TEST_F(VersionCheckTest, FailedDismissalSaveIsReported) {
  // A plain file named cache blocks creation of the cache folder, so the save cannot succeed.
  ASSERT_TRUE(platform::fs::WriteFile("cache", "not a folder", 0644));
  EXPECT_FALSE(persistVersionDismiss("version", "3.42.0"));
  // The fallback path of a damaged state file reads as empty.
  EXPECT_EQ(loadVersionDismissState().dismissed_version, "");
}

TEST_F(VersionCheckTest, Notices) {
  hub_.Set("notices", FakeHub::JSON("<html>not json</html>"));
  auto n = FetchNotices(false);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, "<html>not json</html>");
  // A non-JSON notices body is relayed unchanged. The request asks for at most 20 notices for the
  // product.
  EXPECT_EQ(hub_.Requests().back().target, "/api/v1/notices?limit=20&product=vorkel");

  hub_.Set("notices", vorkel::testing::ScriptedResponse::Text(404, "nope"));
  EXPECT_EQ(FetchNotices(false).error().message(), "Notices API unavailable.");
  // The notices cap is inclusive: exactly 1 MiB (1,048,576 bytes) is accepted, one byte more is a
  // read failure, and a reset connection is a fetch failure.
  hub_.Set("notices", FakeHub::SizedJSON(1u << 20));
  EXPECT_TRUE(FetchNotices(false));
  hub_.Set("notices", FakeHub::SizedJSON((1u << 20) + 1));
  EXPECT_EQ(FetchNotices(false).error().message(), "Failed to read notices.");
  hub_.Set("notices", vorkel::testing::ScriptedResponse::Reset());
  EXPECT_EQ(FetchNotices(false).error().message(), "Failed to fetch notices.");
}

}  // namespace
}  // namespace vorkel::hub

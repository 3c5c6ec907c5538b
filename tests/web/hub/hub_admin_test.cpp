/*
 * Tests the admin handlers that talk to the hub service. The handlers are called directly, with
 * cookies from real login sessions, against a FakeHub that scripts each endpoint and counts its
 * hits. The version check is for role-1 administrators only and reuses its stored answer unless
 * fresh=1. A dismissal is carried into later answers, and a fixed fallback payload is sent when
 * the hub fails. The notices proxy relays the hub's data or answers 502.
 */
#include "web/hub/hub_admin.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/hub_test_util.h"
#include "platform/fs/fs.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/fake_hub.h"
#include "support/test_db.h"
#include "web/session.h"

namespace vorkel::web::hub {
namespace {

namespace http = platform::http;
using vorkel::testing::FakeHub;

class HubAdminTest : public vorkel::testing::DatabaseTest {
 protected:
  // Only the users table is needed, to hold the two session owners.
  std::vector<std::string> SchemaTables() const override { return {"vk_users"}; }

  void SetUp() override {
    vorkel::testing::DatabaseTest::SetUp();
    // The hub fixture's setup runs inside this one and is pointed at the fake hub before any
    // handler call.
    env_.Start();
    env_.UseHub(hub_.URL());
    // Role 1 is the administrator and role 2 an ordinary user throughout these tests.
    admin_ = Login(AddUser("root", 1), "root");
    user_ = Login(AddUser("alice", 2), "alice");
  }
  void TearDown() override {
    env_.Stop();
    vorkel::testing::DatabaseTest::TearDown();
  }

  int64_t AddUser(const std::string& name, int role) {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, email, password, role, status) VALUES (?, ?, 'x', ?, 1)",
        {name, name + "@example.test", role});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }

  // Runs the real login routine and joins each Set-Cookie name=value pair, cut at the first
  // semicolon, into one Cookie header value.
  std::string Login(int64_t id, const std::string& name) {
    auto r = http::NewRequest("GET", "/login");
    EXPECT_TRUE(r.ok());
    http::Recorder rec;
    EXPECT_TRUE(performLoginSession(rec, *r, id, name, false).ok());
    std::string cookie;
    for (const std::string& line : rec.result_header().Values("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      cookie += line.substr(0, line.find(';'));
    }
    return cookie;
  }

  http::Recorder Call(const http::Handler& h, const std::string& target, const std::string& cookie,
                      const std::string& method = "GET") {
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r.ok());
    r->header.Set("Cookie", cookie);
    http::Recorder rec;
    h(rec, *r);
    return rec;
  }

  // The hub fixture's environment without its gtest base.
  struct Env : vorkel::hub::testing::HubTest {
    // TestBody is pure virtual in the gtest base, so this empty body lets Env exist as a plain
    // member.
    void TestBody() override {}
    void Start() { SetUp(); }
    void Stop() { TearDown(); }
    void UseHub(const std::string& url) { SetHub(url, ""); }
  } env_;
  FakeHub hub_;
  std::string admin_, user_;
};

TEST_F(HubAdminTest, VersionCheckForAdministratorsOnly) {
  hub_.Set("version", FakeHub::Envelope(R"({"latest":"3.42.0","has_update":true})"));
  http::Recorder rec = Call(HandleAdminVersionCheck, "/admin/version-check", user_);
  // The non-admin is refused before the hub is contacted, so the hit count stays 0.
  EXPECT_EQ(rec.status(), 403);
  EXPECT_EQ(hub_.Hits("version"), 0u);

  rec = Call(HandleAdminVersionCheck, "/admin/version-check?fresh=yes", admin_);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.body(),
            R"({"data":{"has_update":true,"latest":"3.42.0"},"message":"","success":true})");
  // Only "1" bypasses today's answer.
  Call(HandleAdminVersionCheck, "/admin/version-check?fresh=true", admin_);
  // Still one hit: fresh=yes fetched because nothing was stored yet, and fresh=true reused that
  // answer.
  EXPECT_EQ(hub_.Hits("version"), 1u);
  Call(HandleAdminVersionCheck, "/admin/version-check?fresh=1", admin_);
  EXPECT_EQ(hub_.Hits("version"), 2u);
  // HEAD is not accepted, giving 405.
  EXPECT_EQ(Call(HandleAdminVersionCheck, "/admin/version-check", admin_, "HEAD").status(), 405);

  // Dismissed: the cached answer carries suppress_prompt.
  rec = Call(HandleAdminVersionDismiss, "/admin/version-dismiss?type=version&v=3.42.0", admin_);
  EXPECT_EQ(rec.body(), R"({"data":null,"message":"ok","success":true})"
                        "\n");
  rec = Call(HandleAdminVersionCheck, "/admin/version-check", admin_);
  EXPECT_NE(rec.body().find("\"suppress_prompt\":true"), std::string::npos) << rec.body();

  // The hub down: the fallback, still 200.
  hub_.Set("version", vorkel::testing::ScriptedResponse::Text(500, "down"));
  rec = Call(HandleAdminVersionCheck, "/admin/version-check?fresh=1", admin_);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(
      rec.body(),
      R"({"data":{"current":"3.41.9","has_update":false,"latest":""},"message":"","success":true})"
      "\n");
}

TEST_F(HubAdminTest, DismissalSaveFailureAnswers500) {
  // A plain file named cache stands where the cache directory must go, so saving the dismissal
  // fails.
  ASSERT_TRUE(platform::fs::WriteFile("cache", "not a folder", 0644));
  http::Recorder rec = Call(HandleAdminVersionDismiss, "/admin/version-dismiss", admin_);
  EXPECT_EQ(rec.status(), 500);
  EXPECT_NE(rec.body().find("\"success\":false"), std::string::npos);
}

TEST_F(HubAdminTest, NoticesRelay) {
  hub_.Set("notices", FakeHub::Envelope(R"([{"title":"hello"}])"));
  http::Recorder rec = Call(HandleAdminNoticesProxy, "/admin/notices-proxy", admin_);
  EXPECT_EQ(rec.status(), 200);
  // The relayed body has success first and no trailing line feed, so it is built apart from the
  // envelope writers.
  EXPECT_EQ(rec.body(), R"({"success":true,"message":"","data":[{"title":"hello"}]})");
  hub_.Set("notices", vorkel::testing::ScriptedResponse::Text(404, "x"));
  rec = Call(HandleAdminNoticesProxy, "/admin/notices-proxy", admin_);
  // Any hub error becomes 502 with a fixed message.
  EXPECT_EQ(rec.status(), 502);
  EXPECT_EQ(rec.body(), R"({"error_code":502,"message":"Notices API unavailable.","success":false})"
                        "\n");
}

}  // namespace
}  // namespace vorkel::web::hub

/*
 * Tests the IP-geolocation database admin routes through a ServeMux, covering status, check,
 * download, download status and dismiss. Users come from real login sessions, the hub is a
 * FakeHub, and the download job is reset in SetUp so each test starts idle. For each kind, v4 and
 * v6, status reports the configured path, whether the file exists, its size and absolute path, and
 * any saved metadata. Download refusals answer 400 with an error code and a message.
 */
#include "web/hub/ipgeo_upgrade.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/hub_test_util.h"
#include "hub/ipgeo_upgrade.h"
#include "platform/fs/fs.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "support/fake_hub.h"
#include "support/test_db.h"
#include "web/session.h"

namespace vorkel::web::hub {
namespace {

namespace http = platform::http;
using vorkel::testing::FakeHub;

class IpgeoPageTest : public vorkel::testing::DatabaseTest {
 protected:
  std::vector<std::string> SchemaTables() const override { return {"vk_users"}; }

  void SetUp() override {
    vorkel::testing::DatabaseTest::SetUp();
    env_.Start();
    env_.UseHub(hub_.URL());
    // Reset before the routes are registered, so no job left by an earlier test is reported.
    vorkel::hub::ResetIpgeoDownloadForTest();
    RegisterIpgeoUpgradeRoutes(mux_);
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

  // Goes through the mux, so method limits and the login check apply as in a real request; a
  // non-empty form is sent as a URL-encoded body.
  http::Recorder Call(const std::string& method, const std::string& target,
                      const std::string& cookie, const std::string& form = "") {
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r.ok());
    r->header.Set("Cookie", cookie);
    if (!form.empty()) {
      r->header.Set("Content-Type", "application/x-www-form-urlencoded");
      r->body = form;
    }
    http::Recorder rec;
    mux_.ServeHTTP(rec, *r);
    return rec;
  }

  // Returns the envelope's data member, or a null value when the body does not parse or has no
  // data; an unparsable body also fails the test.
  static platform::json::Value Data(const http::Recorder& rec) {
    auto v = platform::json::Parse(rec.body());
    EXPECT_TRUE(v) << rec.body();
    const platform::json::Value* d = v ? v->FindField("data") : nullptr;
    return d != nullptr ? *d : platform::json::Value();
  }

  struct Env : vorkel::hub::testing::HubTest {
    void TestBody() override {}
    void Start() { SetUp(); }
    void Stop() { TearDown(); }
    void UseHub(const std::string& url) { SetHub(url, ""); }
  } env_;
  FakeHub hub_;
  http::ServeMux mux_;
  std::string admin_, user_;
};

TEST_F(IpgeoPageTest, EndpointsAreForAdministratorsOnly) {
  // Every route answers 401 without a session and 403 for a non-admin, and neither reaches the
  // hub.
  for (auto [method, path] : {std::pair{"GET", "/admin/ipgeo-status"},
                              {"GET", "/admin/ipgeo-check"},
                              {"POST", "/admin/ipgeo-download"},
                              {"GET", "/admin/ipgeo-download-status"},
                              {"POST", "/admin/ipgeo-download-dismiss"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call(method, path, "").status(), 401);
    // The form is valid for the download route, so the 403 comes from the role check alone.
    EXPECT_EQ(Call(method, path, user_, "kind=v4").status(), 403);
  }
  EXPECT_EQ(hub_.RequestCount(), 0u);
  // A wrong method gives 405 even for an administrator.
  EXPECT_EQ(Call("POST", "/admin/ipgeo-status", admin_).status(), 405);
  EXPECT_EQ(Call("GET", "/admin/ipgeo-download", admin_).status(), 405);
}

TEST_F(IpgeoPageTest, StatusShowsConfiguredFilesMetaAndJob) {
  // Only the v6 file is created, 6 bytes long, and only v6 metadata is saved, so v4 must show a
  // missing file and no meta fields.
  ASSERT_TRUE(platform::fs::MkdirAll("data/ip2region"));
  ASSERT_TRUE(platform::fs::WriteFile("data/ip2region/ip2region_v6.xdb", "123456", 0644));
  ASSERT_TRUE(vorkel::hub::saveIpgeoMetaKind("v6", 1765000000, "ab", "v6.zip", 1765000100));
  http::Recorder rec = Call("GET", "/admin/ipgeo-status", admin_);
  ASSERT_EQ(rec.status(), 200);
  platform::json::Value d = Data(rec);
  const platform::json::Value* v4 = d.FindField("v4");
  const platform::json::Value* v6 = d.FindField("v6");
  ASSERT_NE(v4, nullptr);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v4->FindField("path")->AsString(), "data/ip2region/ip2region_v4.xdb");
  EXPECT_FALSE(v4->FindField("exists")->AsBool());
  // Absent metadata leaves the field out rather than writing null.
  EXPECT_EQ(v4->FindField("meta_published_at"), nullptr);
  EXPECT_TRUE(v6->FindField("exists")->AsBool());
  EXPECT_EQ(v6->FindField("size_bytes")->AsInt(), 6);
  // abs_path joins the working directory with the relative configured path.
  EXPECT_EQ(v6->FindField("abs_path")->AsString(),
            platform::fs::Join(vorkel::hub::ipgeoWorkingDir(), "data/ip2region/ip2region_v6.xdb"));
  EXPECT_EQ(v6->FindField("meta_published_at")->AsInt(), 1765000000);
  EXPECT_EQ(v6->FindField("meta_sha256")->AsString(), "ab");
  EXPECT_EQ(d.FindField("meta")->FindField("v4"), nullptr);
  EXPECT_EQ(d.FindField("meta")->FindField("v6")->FindField("filename")->AsString(), "v6.zip");
  // No download has been started, so the job state is idle.
  EXPECT_EQ(d.FindField("download")->FindField("state")->AsString(), "idle");
}

TEST_F(IpgeoPageTest, DownloadRefusalsAnswer400WithTheirText) {
  // The hub's v4 entry is null, so even a well-formed kind has nothing to download.
  hub_.Set("ipgeo-v4", FakeHub::Envelope("null"));
  // ipv4 fails the kind check, while V4 passes it and is refused only because the hub lists no v4
  // file.
  for (auto [form, text] : {std::pair{"kind=ipv4", "kind 无效"}, {"kind=V4", "官方暂无登记该类型 IP 库"}}) {
    SCOPED_TRACE(form);
    http::Recorder rec = Call("POST", "/admin/ipgeo-download", admin_, form);
    EXPECT_EQ(rec.status(), 400);
    auto v = platform::json::Parse(rec.body());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->FindField("message")->AsString(), text);
    EXPECT_EQ(v->FindField("error_code")->AsInt(), 400);
  }
  // Dismissing with no job running still succeeds and leaves the state idle.
  http::Recorder rec = Call("POST", "/admin/ipgeo-download-dismiss", admin_);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(Data(rec).FindField("download")->FindField("state")->AsString(), "idle");
}

}  // namespace
}  // namespace vorkel::web::hub

/*
 * Exercises the administrator software-upgrade handlers: listing, verifying and deleting package
 * files, the background package download (start, overwrite, cancel, dismiss, status) and schema
 * status and migration. Every test runs on a database fixture that holds only vk_users. SetUp
 * creates an administrator (role 1) and a plain user (role 2) and logs both in to get their
 * cookies. Requests go straight into a handler with the administrator cookie unless another is
 * given. Replies are read from a Recorder and taken apart with Member's dotted paths. Offer swaps
 * in fetch and sleep hooks so the hub offers a local DownloadServer body. TearDown cancels the
 * download and waits for it to go idle before clearing hooks and state, so no download outlives
 * its test.
 */
#include "web/hub/software_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/migrate.h"
#include "hub/hub_test_util.h"
#include "hub/package_download.h"
#include "i18n/i18n.h"
#include "platform/crypto/crypto.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "support/download_server.h"
#include "support/test_db.h"
#include "web/session.h"

namespace vorkel::web::hub {
namespace {

namespace http = platform::http;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using vorkel::testing::DownloadServer;

// Package name used throughout; the refused-start reply in the download test reports version
// 3.42.0 next to it.
constexpr char kName[] = "vorkel-3.42.0.zip";

// Creates missing parent directories first, so nested paths such as
// "migrations/0001_add_probe.mysql.sql" can be written. A bare name has an empty parent, which the
// check skips. An existing file is truncated, which lets the migration test rewrite a script in
// place.
void WriteFile(const std::string& path, const std::string& data) {
  stdfs::path parent = stdfs::path(path).parent_path();
  if (!parent.empty()) stdfs::create_directories(parent);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Lower-case hex SHA-256, used both as the digest the hub advertises and as the digest the verify
// handler is expected to report.
std::string Sha(std::string_view data) {
  return platform::crypto::HexEncode(platform::crypto::Sha256(data));
}

class SoftwareUpgradeTest : public vorkel::testing::DatabaseTest {
 protected:
  // Only vk_users is needed, for AddUser.
  std::vector<std::string> SchemaTables() const override { return {"vk_users"}; }

  // The database comes up first because AddUser and Login use it. The hub environment is started
  // and pointed at the loopback address before the download state is reset.
  void SetUp() override {
    vorkel::testing::DatabaseTest::SetUp();
    env_.Start();
    env_.UseHub("http://127.0.0.1");
    vorkel::hub::ResetOTADownloadForTest();
    admin_ = Login(AddUser("root", 1), "root");
    user_ = Login(AddUser("alice", 2), "alice");
  }
  // The order matters: cancel, then wait up to 10s for the background download to stop, and only
  // then clear its hooks and state. Without the wait, the worker could still call the hooks while
  // they are being cleared. The hub environment and database go last.
  void TearDown() override {
    vorkel::hub::CancelOTADownload();
    EXPECT_TRUE(vorkel::hub::WaitOTADownloadIdleForTest(10s));
    vorkel::hub::SetOTADownloadHooksForTest({});
    vorkel::hub::ResetOTADownloadForTest();
    env_.Stop();
    vorkel::testing::DatabaseTest::TearDown();
  }

  // Inserts an active user (status 1) with a dummy password hash. On failure the test is marked
  // failed and 0 is returned, so Login still runs.
  int64_t AddUser(const std::string& name, int role) {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, email, password, role, status) VALUES (?, ?, 'x', ?, 1)",
        {name, name + "@example.test", role});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }

  // Logs in through performLoginSession on a dummy GET /login and turns the Set-Cookie headers
  // into one Cookie header. Only the part before the first ';' of each line is kept, joined with
  // "; ". For example, "sid=abc; Path=/; HttpOnly" yields "sid=abc".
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

  // Calls the handler directly, without routing, so the target only fills the request. A null
  // cookie means the administrator. A pointer to an empty string sends an empty Cookie header,
  // which the 401 check uses. The form content type is set only for a non-empty body, so requests
  // that carry overwrite= in the query have no form body.
  http::Recorder Call(const http::Handler& h, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string* cookie = nullptr) {
    auto r = http::NewRequest(method, target, body);
    EXPECT_TRUE(r.ok());
    r->header.Set("Cookie", cookie != nullptr ? *cookie : admin_);
    if (!body.empty()) r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::Recorder rec;
    h(rec, *r);
    return rec;
  }

  // A parse failure fails the test and yields a default Value, so callers can carry on.
  static platform::json::Value JSON(const http::Recorder& rec) {
    auto v = platform::json::Parse(rec.body());
    EXPECT_TRUE(v.ok()) << rec.body();
    return v ? *v : platform::json::Value();
  }
  static std::string Member(const http::Recorder& rec, const std::string& path) {
    platform::json::Value v = JSON(rec);
    const platform::json::Value* at = &v;
    size_t start = 0;
    while (at != nullptr && start <= path.size()) {
      size_t dot = path.find('.', start);
      at = at->Find(path.substr(start, dot == std::string::npos ? dot : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return at == nullptr ? "<none>" : at->is_string() ? at->AsString() : Encode(*at);
  }
  static std::string Encode(const platform::json::Value& v) { return platform::json::Encode(v); }

  // The hub offers the body of `server` as kName.
  void Offer(const DownloadServer& server) {
    // Size and digest are taken from the server body, so the downloaded file should match what is
    // advertised. The fetch hook ignores its flag and always returns this package. The sleep hook
    // returns 0ms at once, so waits in the download cost no time.
    vorkel::hub::hubOTAPackage pkg;
    pkg.URL = server.URL("/pkg.zip");
    pkg.Filename = kName;
    pkg.Size = static_cast<int64_t>(server.body().size());
    pkg.SHA256 = Sha(server.body());
    vorkel::hub::OTADownloadHooks h;
    h.fetch = [pkg](bool) -> platform::Result<vorkel::hub::hubOTAPackage> { return pkg; };
    h.sleep = [](std::chrono::milliseconds) { return 0ms; };
    vorkel::hub::SetOTADownloadHooksForTest(h);
  }

  // Wraps the hub fixture as a member so this fixture can drive its SetUp and TearDown. TestBody
  // gets an empty body because gtest requires one before a fixture can be instantiated.
  struct Env : vorkel::hub::testing::HubTest {
    void TestBody() override {}
    void Start() { SetUp(); }
    void Stop() { TearDown(); }
    void UseHub(const std::string& url) { SetHub(url, ""); }
  } env_;
  // Cookie headers of the two sessions created in SetUp.
  std::string admin_, user_;
};

// A logged-in non-administrator gets 403 and an empty cookie gets 401. A wrong method gets 405:
// HEAD on the status endpoint, GET on migrate.
TEST_F(SoftwareUpgradeTest, EndpointsAreForAdministratorsAndTheirMethod) {
  EXPECT_EQ(Call(HandleAdminOTAList, "GET", "/admin/ota-list", "", &user_).status(), 403);
  std::string nobody;
  EXPECT_EQ(Call(HandleAdminOTADownload, "POST", "/admin/ota-download", "", &nobody).status(), 401);
  http::Recorder rec = Call(HandleAdminOTADownloadStatus, "HEAD", "/admin/ota-download-status");
  EXPECT_EQ(rec.status(), 405);
  EXPECT_EQ(Call(HandleAdminSchemaMigrate, "GET", "/admin/schema-migrate").status(), 405);
}

// Writes three files: the package, a part file of another version and config.json. The list must
// report the working directory as root and exactly two entries, with the package first.
TEST_F(SoftwareUpgradeTest, ListVerifyAndDelete) {
  const std::string data = "package bytes";
  WriteFile(kName, data);
  WriteFile("vorkel-3.41.0.zip.part", "half");
  WriteFile("config.json", "{}");

  http::Recorder rec = Call(HandleAdminOTAList, "GET", "/admin/ota-list");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(Member(rec, "data.root"), stdfs::current_path().string());
  platform::json::Value v = JSON(rec);
  const platform::json::Value* files = v.Find("data")->Find("files");
  ASSERT_EQ(files->items().size(), 2u);
  EXPECT_EQ(files->items()[0].Find("filename")->AsString(), kName);

  // Verify: without a digest, with one in upper case, with a wrong one, of a vanished file.
  std::string sha = Sha(data);
  // Member renders booleans as "true" or "false". An expected sha256 of "" means the field is
  // present but empty, not missing.
  struct Verify {
    std::string body;
    int status;
    std::string ok, sha256, message;
  };
  // Upper-casing the digest shows that the comparison ignores case, since that row still expects
  // success.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Rows are: no digest gives 200 with an empty message; the matching digest in upper case gives
  // the verify-ok message; 64 zeros give 400 but still report the real digest; a missing file
  // gives 400 with an empty digest.
  const Verify verifies[] = {
      {"filename=" + std::string(kName), 200, "true", sha, ""},
      {"filename=" + std::string(kName) + "&sha256=" + upper, 200, "true", sha,
       i18n::T("admin_ota_verify_ok")},
      {"filename=" + std::string(kName) + "&sha256=" + std::string(64, '0'), 400, "false", sha,
       i18n::T("admin_ota_verify_fail")},
      {"filename=vorkel-9.9.9.zip", 400, "false", "", i18n::T("admin_ota_verify_fail")},
  };
  for (const Verify& c : verifies) {
    SCOPED_TRACE(c.body);
    rec = Call(HandleAdminOTAVerify, "POST", "/admin/ota-verify", c.body);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(Member(rec, "data.ok"), c.ok);
    EXPECT_EQ(Member(rec, "data.sha256"), c.sha256);
    EXPECT_EQ(Member(rec, "message"), c.message);
  }

  // Names that are no package file in the root are refused before anything is touched.
  for (const char* name : {"..%2Fconfig.json", "config.json", "..", "vorkel-3.42.0.zip%2F..",
                           "vorkel-3.42%01.0.zip", "", "other-3.42.0.zip"}) {
    SCOPED_TRACE(name);
    for (const http::Handler& h :
         {http::Handler(HandleAdminOTAVerify), http::Handler(HandleAdminOTADelete)}) {
      rec = Call(h, "POST", "/admin/ota-x", std::string("filename=") + name);
      EXPECT_EQ(rec.status(), 400);
      EXPECT_EQ(Member(rec, "message"), i18n::T("admin_ota_verify_fail"));
    }
  }
  EXPECT_TRUE(stdfs::exists("config.json"));

  // A directory part is dropped: sub/name is the root's name.
  rec = Call(HandleAdminOTADelete, "POST", "/admin/ota-delete",
             "filename=sub%2F" + std::string(kName));
  // The whole body is compared, so the key order and the trailing newline are part of what is
  // checked.
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), R"({"data":null,"message":")" + i18n::T("admin_ota_btn_delete") +
                            R"(","success":true})" + "\n");
  EXPECT_FALSE(stdfs::exists(kName));
  // Deleting the now missing file gives 500. The message must start with the request-fail text, ":
  // remove ", the absolute path and ": ", followed by the system's error text. rfind(..., 0) == 0
  // is a prefix test.
  rec = Call(HandleAdminOTADelete, "POST", "/admin/ota-delete", "filename=" + std::string(kName));
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(Member(rec, "message")
                .rfind(i18n::T("admin_ota_request_fail") + ": remove " +
                           stdfs::current_path().string() + "/" + kName + ": ",
                       0),
            0u)
      << rec.body();
}

// Starting while the package is already on disk needs an explicit overwrite. While the download
// runs, a second start is refused and its part file cannot be deleted.
TEST_F(SoftwareUpgradeTest, StartNeedsOverwriteForAPackageOnDiskAndGuardsThePartFile) {
  std::string body(300000, 'x');
  DownloadServer server(body);
  Offer(server);
  // A file already named kName makes the plain start answer 409 with need_overwrite.
  WriteFile(kName, "old");

  http::Recorder rec = Call(HandleAdminOTADownload, "POST", "/admin/ota-download", "");
  EXPECT_EQ(rec.status(), 409);
  EXPECT_EQ(rec.body(), R"({"data":{"need_overwrite":true,"filename":"vorkel-3.42.0.zip",)"
                        R"("version":"3.42.0"},"error_code":409,"message":"3.42.0 版本已存在",)"
                        R"("success":false})"
                        "\n");
  // None of "yes", "on" or "2" counts as overwrite: each still gets 409.
  for (const char* word : {"yes", "on", "2"}) {
    SCOPED_TRACE(word);
    rec =
        Call(HandleAdminOTADownload, "POST", std::string("/admin/ota-download?overwrite=") + word);
    EXPECT_EQ(rec.status(), 409);
  }

  // "TRUE" overwrites; the download then trickles, and its part file may not be deleted.
  server.SetDefault(DownloadServer::Of(DownloadServer::Mode::kTrickle));
  // Here the overwrite flag travels in the form body. The old file is gone as soon as the start
  // answers.
  rec = Call(HandleAdminOTADownload, "POST", "/admin/ota-download", "overwrite=TRUE");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(Member(rec, "message"), i18n::T("admin_ipgeo_download_started"));
  EXPECT_EQ(Member(rec, "data.status.state"), "running");
  EXPECT_FALSE(stdfs::exists(kName));

  // A second start while the first is still running is refused with 400.
  rec = Call(HandleAdminOTADownload, "POST", "/admin/ota-download", "");
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(Member(rec, "message"), "已有下载任务进行中");
  // Polls up to 1000 times at 5ms, about 5s, for the part file to appear before trying to delete
  // it.
  for (int i = 0; i < 1000 && !stdfs::exists(std::string(kName) + ".part"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  rec = Call(HandleAdminOTADelete, "POST", "/admin/ota-delete",
             "filename=" + std::string(kName) + ".part");
  // Deleting the active part file gets 409, and the file stays.
  EXPECT_EQ(rec.status(), 409);
  EXPECT_TRUE(stdfs::exists(std::string(kName) + ".part"));

  rec = Call(HandleAdminOTADownloadDismiss, "POST", "/admin/ota-download-dismiss");
  EXPECT_EQ(Member(rec, "data.status.state"), "running");  // nothing to dismiss while busy
  // Cancel answers with state "paused" and the cancellation text as the error.
  rec = Call(HandleAdminOTADownloadCancel, "POST", "/admin/ota-download-cancel");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(Member(rec, "data.status.state"), "paused");
  EXPECT_EQ(Member(rec, "data.status.error"), "已取消");
  // Waits for the worker to stop. After that, dismiss returns the state to idle and the status no
  // longer names a file.
  ASSERT_TRUE(vorkel::hub::WaitOTADownloadIdleForTest(10s));
  rec = Call(HandleAdminOTADownloadDismiss, "POST", "/admin/ota-download-dismiss");
  EXPECT_EQ(Member(rec, "data.status.state"), "idle");
  rec = Call(HandleAdminOTADownloadStatus, "GET", "/admin/ota-download-status");
  EXPECT_EQ(Member(rec, "data.status.filename"), "<none>");
}

// With no migration files, migrate reports no applied versions and the up-to-date message. The
// second file then fails halfway, and a mended second run finishes the job.
TEST_F(SoftwareUpgradeTest, SchemaStatusAndMigrationThatFailsHalfway) {
  // Makes sure the migration ledger exists before the handlers read it.
  ASSERT_TRUE(db::EnsureSchemaMigrationsReady().ok());
  http::Recorder rec = Call(HandleAdminSchemaMigrate, "POST", "/admin/schema-migrate");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(Member(rec, "data.applied"), "null");
  EXPECT_EQ(Member(rec, "message"), i18n::T("admin_schema_latest_msg"));

  // Target 2 against current 0 in the status reply matches the two numbered files. The second
  // file's INSERT names a table that does not exist.
  WriteFile("migrations/0001_add_probe.mysql.sql",
            "CREATE TABLE vk_probe_a (id INT);\nINSERT INTO vk_probe_a VALUES (1);");
  WriteFile("migrations/0002_half.mysql.sql",
            "CREATE TABLE vk_probe_b (id INT);\nINSERT INTO vk_no_such_table VALUES (1);");
  rec = Call(HandleAdminSchemaStatus, "GET", "/admin/schema-status");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(Member(rec, "data.schema.schema_current"), "0");
  EXPECT_EQ(Member(rec, "data.schema.schema_target"), "2");

  // The run stops at 0002: it answers 500, lists only version 1 as applied, and the message names
  // 0002 and its "half" suffix.
  rec = Call(HandleAdminSchemaMigrate, "POST", "/admin/schema-migrate");
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(Member(rec, "data.applied"), "[1]");
  EXPECT_EQ(Member(rec, "message").rfind("迁移 0002 (half) 失败: ", 0), 0u) << rec.body();

  // Mended by hand, the second run applies the rest.
  WriteFile("migrations/0002_half.mysql.sql", "CREATE TABLE IF NOT EXISTS vk_probe_b (id INT);");
  // The mended file says IF NOT EXISTS because vk_probe_b may remain from the failed run. Only
  // version 2 is applied, and current reaches 2.
  rec = Call(HandleAdminSchemaMigrate, "POST", "/admin/schema-migrate");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(Member(rec, "data.applied"), "[2]");
  EXPECT_EQ(Member(rec, "data.schema.schema_current"), "2");
  EXPECT_EQ(Member(rec, "message"), i18n::T("admin_schema_done"));
}

}  // namespace
}  // namespace vorkel::web::hub

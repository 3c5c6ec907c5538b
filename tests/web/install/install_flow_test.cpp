// The installer end to end against the test MariaDB, in a throwaway project root.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/password.h"
#include "config/config_file.h"
#include "db/database.h"
#include "i18n/install_lang.h"
#include "platform/http/mux.h"
#include "platform/json/json.h"
#include "support/test_db.h"
#include "web/install/install.h"
#include "web/install_state.h"
#include "web/web_test_util.h"

namespace vorkel::web::install {
namespace {

namespace stdfs = std::filesystem;
using platform::http::Recorder;
using platform::json::Value;

// Each test gets a fresh test database and a TempRoot holding install/database.sql (a copy of the
// schema script), two trivial migrations and config.json. The install routes are registered on a
// ServeMux, so requests pass through real routing.
class InstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears cached install language bundles and base config so no state carries over from an
    // earlier test.
    i18n::ResetInstallBundlesForTest();
    config::ResetBaseConfigForTest();
    auto created = vorkel::testing::TestDB::Create();
    ASSERT_TRUE(created.ok()) << created.error().message();
    db_ = std::move(*created);
    stdfs::create_directories(root_.path() + "/install");
    stdfs::copy_file(vorkel::testing::SchemaScriptPath(), root_.path() + "/install/database.sql");
    // Two migrations, so a finished install must stamp versions 1 and 2 into the ledger.
    root_.Write("migrations/0001_first.mysql.sql", "SELECT 1;\n");
    root_.Write("migrations/0002_second.mysql.sql", "SELECT 2;\n");
    // The end-to-end test expects this secret to be replaced by a generated one, while a real
    // secret is kept.
    WriteConfig(db_->name(), "please-change-me");
    registerInstallRoutes(*mux_);
  }
  void TearDown() override { config::ResetBaseConfigForTest(); }

  // Connection settings come from the test database; only the database name and the signing secret
  // vary between tests.
  void WriteConfig(const std::string& database, const std::string& secret) {
    const config::DatabaseConfig& d = db_->config().Database;
    Value cfg = Value::Object()
                    .Set("server", Value::Object().Set("host", "127.0.0.1").Set("port", 8282))
                    .Set("database", Value::Object()
                                         .Set("host", d.Host)
                                         .Set("port", d.Port)
                                         .Set("user", d.User)
                                         .Set("password", d.Password)
                                         .Set("database", database))
                    .Set("app", Value::Object().Set("item_url_secret", secret));
    root_.Write("config.json", platform::json::EncodeIndent(cfg));
  }

  // JSON content type, served through the mux so routing and method handling are part of the test.
  Recorder Post(const std::string& target, const std::string& body) {
    auto r = platform::http::NewRequest("POST", target, body);
    EXPECT_TRUE(r.ok());
    r->header.Set("Content-Type", "application/json");
    Recorder rec;
    mux_->ServeHTTP(rec, *r);
    return rec;
  }
  Recorder Get(const std::string& target) {
    return web::testing::Serve([this](platform::http::ResponseWriter& w,
                                           platform::http::Request& r) { mux_->ServeHTTP(w, r); },
                                    "GET", target);
  }
  static Value JSON(const Recorder& rec) {
    auto v = platform::json::Parse(rec.body());
    EXPECT_TRUE(v.ok()) << rec.body();
    return v.ok() ? *v : Value();
  }
  // Builds the JSON by concatenation without escaping, which holds only for the plain names and
  // passwords used here.
  static std::string Install(const std::string& name, const std::string& password) {
    return "{\"admin_username\":\"" + name + "\",\"admin_password\":\"" + password +
           "\",\"admin_email\":\"" + name + "@example.test\"}";
  }
  void Import() {
    Value v = JSON(Post("/api/install/import-database", "{}"));
    ASSERT_TRUE(v.Find("success")->AsBool()) << platform::json::Encode(v);
  }
  // Returns -1 when the count fails, for example when vk_users does not exist yet.
  int64_t Users() {
    auto n = db_->db()->GetOnePrepared("SELECT COUNT(*) FROM vk_users");
    return n.ok() ? n->int64() : -1;
  }

  web::testing::TempRoot root_;
  std::unique_ptr<vorkel::testing::TestDB> db_;
  std::shared_ptr<platform::http::ServeMux> mux_ = std::make_shared<platform::http::ServeMux>();
};

TEST_F(InstallFlowTest, InstallsEndToEnd) {
  // The whole encoded reply is compared, including the database name taken from the test database.
  Value check = JSON(Get("/api/install/check-config"));
  EXPECT_EQ(platform::json::Encode(check),
            "{\"database_name\":\"" + db_->name() +
                "\",\"database_type\":\"MySQL\",\"message\":\"MySQL configuration OK, "
                "connection successful\",\"success\":true}");

  Value import = JSON(Post("/api/install/import-database", "{}"));
  ASSERT_TRUE(import.Find("success")->AsBool()) << platform::json::Encode(import);
  EXPECT_EQ(import.Find("message")->AsString(), "Database schema imported successfully");
  // The import reply lists one record per statement; one of them must report the vk_users CREATE
  // as OK.
  bool users_created = false;
  for (const Value& rec : import.Find("sql_records")->items()) {
    users_created |= rec.AsString().find("✓ OK: CREATE TABLE vk_users") != std::string::npos;
  }
  EXPECT_TRUE(users_created);

  auto r = platform::http::NewRequest("POST", "/api/install", Install("site_admin", "G00d-pass"));
  ASSERT_TRUE(r.ok());
  r->header.Set("Content-Type", "application/json");
  r->header.Set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  Recorder rec;
  mux_->ServeHTTP(rec, *r);
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "application/json");
  Value reply = JSON(rec);
  ASSERT_TRUE(reply.Find("success")->AsBool()) << rec.body();
  EXPECT_EQ(reply.Find("message")->AsString(), "Installation completed successfully.");
  const Value& data = *reply.Find("data");
  EXPECT_EQ(data.Find("username")->AsString(), "site_admin");
  EXPECT_EQ(data.Find("email")->AsString(), "site_admin@example.test");
  EXPECT_EQ(data.Find("database_type")->AsString(), "MySQL");
  EXPECT_EQ(data.Find("database_name")->AsString(), db_->name());
  // The password must not be echoed anywhere in the reply.
  EXPECT_EQ(rec.body().find("G00d-pass"), std::string::npos);

  // The administrator's row.
  auto row = db_->db()->GetRowPrepared(
      "SELECT id, username, email, password, role, status, reg_ip, last_ip, reg_time, "
      "created_at FROM vk_users");
  ASSERT_TRUE(row.ok() && row->has_value());
  const db::RowMap& u = **row;
  EXPECT_EQ(u.at("id").int64(), data.Find("user_id")->AsInt());
  EXPECT_EQ(u.at("role").int64(), 1);
  EXPECT_EQ(u.at("status").int64(), 1);
  EXPECT_EQ(u.at("reg_ip").text(), "203.0.113.9");
  EXPECT_EQ(u.at("last_ip").text(), "203.0.113.9");
  EXPECT_GT(u.at("reg_time").int64(), 0);
  // reg_time is positive and equal to created_at.
  EXPECT_EQ(u.at("reg_time").int64(), u.at("created_at").int64());
  EXPECT_TRUE(account::VerifyPassword(u.at("password").text(), "G00d-pass"));

  // config.json completed, private, with the database section as it was.
  auto saved = platform::json::Parse(web::testing::ReadFile("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Find("admin")->Find("username")->AsString(), "site_admin");
  const std::string secret = saved->Find("app")->Find("item_url_secret")->AsString();
  // The placeholder secret is replaced by a 55-character value starting with "vorkel_". The file
  // mode must be exactly 0600.
  EXPECT_EQ(secret.size(), 55u);
  EXPECT_EQ(secret.rfind("vorkel_", 0), 0u);
  EXPECT_EQ(saved->Find("database")->Find("database")->AsString(), db_->name());
  EXPECT_EQ(stdfs::status("config.json").permissions() & stdfs::perms::all, stdfs::perms(0600));

  // Lock, restart marker and the migration ledger.
  EXPECT_EQ(web::testing::ReadFile(kInstallLockPath), installLockBody());
  std::string marker = web::testing::ReadFile(kNeedRestartPath);
  EXPECT_GE(marker.size(), 19u);
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos);
  auto stamped =
      db_->db()->GetAllPrepared("SELECT version FROM vk_schema_migrations ORDER BY version");
  ASSERT_TRUE(stamped.ok()) << stamped.error().message();
  // Both migrations are stamped, and the second row is version 2.
  ASSERT_EQ(stamped->size(), 2u);
  EXPECT_EQ((*stamped)[1].at("version").int64(), 2);

  // Installed from now on: the changing endpoints close, the page leaves.
  EXPECT_EQ(Get("/api/install/check-config").status(), 403);
  EXPECT_EQ(Post("/api/install/import-database", "{}").status(), 403);
  EXPECT_EQ(
      JSON(Post("/api/install", Install("other_admin", "G00d-pass"))).Find("message")->AsString(),
      "System is already installed. To reinstall, remove ./cache/install.lock first.");
  EXPECT_EQ(Get("/install").status(), 302);
  EXPECT_EQ(Users(), 1);
}

TEST_F(InstallFlowTest, KeepsAnOwnSecretAndTheBlankDatabaseName) {
  // A blank database name connects to "vorkel", which the test server has; the file keeps it
  // blank. A real secret stays.
  WriteConfig("", "my-own-signing-key");
  Value check = JSON(Get("/api/install/check-config"));
  EXPECT_EQ(check.Find("database_name")->AsString(), "vorkel");
  // The real name is restored before the import, so the import and install go to the test
  // database.
  WriteConfig(db_->name(), "my-own-signing-key");
  Import();
  ASSERT_TRUE(
      JSON(Post("/api/install", Install("site_admin", "G00d-pass"))).Find("success")->AsBool());
  auto saved = platform::json::Parse(web::testing::ReadFile("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Find("app")->Find("item_url_secret")->AsString(), "my-own-signing-key");
}

TEST_F(InstallFlowTest, RefusalsLeaveNoAdministrator) {
  // Before the import there is no table: the lookup counts as free, the insert fails.
  Value early = JSON(Post("/api/install", Install("site_admin", "G00d-pass")));
  EXPECT_EQ(early.Find("message")->AsString(), "Failed to create admin account");
  EXPECT_NE(early.Find("error"), nullptr);

  Import();
  // A five-character password is refused, and the reply carries the password rule as the error.
  Value weak = JSON(Post("/api/install", Install("site_admin", "12345")));
  EXPECT_EQ(weak.Find("message")->AsString(), "加密密码失败");
  EXPECT_EQ(weak.Find("error")->AsString(), "密码至少 6 位");
  EXPECT_EQ(Users(), 0);

}

TEST_F(InstallFlowTest, AccountsInTheDatabaseMeanInstalledWithoutTheLock) {
  // A row in vk_users counts as installed even without a lock file. The install is refused for a
  // new name and for the existing one alike.
  Import();
  ASSERT_TRUE(db_->Exec("INSERT INTO vk_users (username) VALUES ('someone')").ok());
  std::string config_before = web::testing::ReadFile("config.json");
  for (const char* name : {"site_admin", "someone"}) {
    SCOPED_TRACE(name);
    Value refused = JSON(Post("/api/install", Install(name, "G00d-pass")));
    EXPECT_FALSE(refused.Find("success")->AsBool());
    EXPECT_EQ(refused.Find("message")->AsString(), "System is already installed");
    EXPECT_EQ(refused.Find("error")->AsString(), "vk_users already holds user accounts");
  }
  EXPECT_EQ(Users(), 1);
  // A refusal must leave config.json byte for byte unchanged and create no lock.
  EXPECT_EQ(web::testing::ReadFile("config.json"), config_before);
  EXPECT_FALSE(stdfs::exists(kInstallLockPath));
}

TEST_F(InstallFlowTest, FailedConfigSaveFailsBeforeTheLock) {
  Import();
  // The save writes config.json.tmp first; a directory there makes it fail.
  root_.Write("config.json.tmp/keep", "x");
  // Saving the config fails, so the install reports that failure, writes no lock and removes the
  // created account.
  Value failed = JSON(Post("/api/install", Install("site_admin", "G00d-pass")));
  EXPECT_EQ(failed.Find("message")->AsString(), "Failed to save admin config");
  EXPECT_NE(failed.Find("error"), nullptr);
  EXPECT_FALSE(stdfs::exists(kInstallLockPath));
  EXPECT_EQ(Users(), 0);  // undone, so the same name can be used again

  // With the obstacle gone, the same name installs, which shows that the earlier account was
  // really undone.
  stdfs::remove_all("config.json.tmp");
  EXPECT_TRUE(
      JSON(Post("/api/install", Install("site_admin", "G00d-pass"))).Find("success")->AsBool());
}

// Six threads race with different names. Exactly one may succeed and every other one must get the
// lock message. Since successes plus refusals must equal kRequests, any other reply fails the
// test, and only one user row may exist.
TEST_F(InstallFlowTest, ConcurrentInstallsCreateOneAdministrator) {
  Import();
  constexpr int kRequests = 6;
  std::atomic<int> successes{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      Value v = JSON(Post("/api/install", Install("admin_" + std::to_string(i), "G00d-pass")));
      if (v.Find("success") != nullptr && v.Find("success")->AsBool()) {
        ++successes;
      } else if (v.Find("message") != nullptr &&
                 v.Find("message")->AsString() ==
                     "System is already installed. To reinstall, remove ./cache/install.lock "
                     "first.") {
        ++refusals;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(refusals.load(), kRequests - 1);
  EXPECT_EQ(Users(), 1);
}

}  // namespace
}  // namespace vorkel::web::install

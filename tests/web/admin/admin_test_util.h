// The admin console's test fixture: the whole schema in a fresh database, a project root
// with the shipped templates and locales, a loaded configuration with runtime settings, and
// signed-in users of either role.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "config/config_file.h"
#include "config/runtime_config.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/test_db.h"
#include "web/admin/admin.h"
#include "web/session.h"
#include "web/template.h"
#include "web/web_test_util.h"

namespace vorkel::web::admin::testing {

// Each test gets a fresh database from DatabaseTest, a temporary root holding the copied
// templates, a loaded base configuration and a mux with the admin routes registered.
class AdminTest : public ::vorkel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    ::vorkel::testing::DatabaseTest::SetUp();
    // The root must be in place before the runtime cache is initialised on its path and the
    // templates are reloaded.
    root_ = std::make_unique<web::testing::TempRoot>();
    root_->CopyFromSource("template");
    root_->Install();
    // A minimal config.json is written to the working directory, truncating any earlier file, and
    // must load for the test to go on.
    std::ofstream("config.json", std::ios::trunc) << R"({"app": {"name": "Vorkel Test"}})";
    ASSERT_TRUE(config::LoadConfig("config.json").ok());
    config::InitRuntimeCache(root_->path());
    ASSERT_TRUE(web::ReloadTemplates().ok());
    RegisterAdminRoutes(mux_);
  }
  void TearDown() override {
    // Both configurations are reset before the root and the database go, so the next test loads
    // them afresh.
    config::ResetRuntimeConfigForTest();
    config::ResetBaseConfigForTest();
    root_.reset();
    ::vorkel::testing::DatabaseTest::TearDown();
  }

  int64_t AddUser(const std::string& name, int role, const std::string& email = "") {
    // Every added user has the password x and status 1, an empty email is passed as a default
    // db::Value rather than an empty string, and 0 is returned if the insert fails.
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, email, password, role, status) VALUES (?, ?, 'x', ?, 1)",
        {name, email.empty() ? db::Value() : db::Value(email), role});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }

  // The Cookie header of a fresh session of user `id`.
  std::string Login(int64_t id, const std::string& name) {
    auto r = platform::http::NewRequest("GET", "/login");
    platform::http::Recorder rec;
    EXPECT_TRUE(performLoginSession(rec, *r, id, name, false).ok());
    std::string cookie;
    // Each Set-Cookie line is cut at its first semicolon and the name=value parts are joined with
    // "; ", so "a=1; Path=/" contributes "a=1".
    for (const std::string& line : rec.result_header().Values("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      cookie += line.substr(0, line.find(';'));
    }
    return cookie;
  }

  // An administrator's session, made on first use.
  const std::string& AdminCookie() {
    // The administrator, root with role 1, is created and signed in once per test. admin_id_ stays
    // 0 until this first call, so tests that read it must call AdminCookie first.
    if (admin_cookie_.empty()) {
      admin_id_ = AddUser("root", 1, "root@example.test");
      admin_cookie_ = Login(admin_id_, "root");
    }
    return admin_cookie_;
  }

  // Serves one request through the console's routes.
  platform::http::Recorder Serve(const std::string& method, const std::string& target,
                                 const std::string& cookie, const std::string& body = "",
                                 const std::string& content_type =
                                     "application/x-www-form-urlencoded",
                                 bool ajax = false) {
    // A request that cannot be built fails the test and returns an empty recorder. Content-Type is
    // set only when there is a body, and ajax adds the X-Requested-With header that the settings
    // handlers answer with JSON.
    auto r = platform::http::NewRequest(method, target, body);
    EXPECT_TRUE(r.ok());
    platform::http::Recorder rec;
    if (!r.ok()) return rec;
    if (!cookie.empty()) r->header.Set("Cookie", cookie);
    if (!body.empty()) r->header.Set("Content-Type", content_type);
    if (ajax) r->header.Set("X-Requested-With", "XMLHttpRequest");
    mux_.ServeHTTP(rec, *r);
    return rec;
  }

  std::unique_ptr<web::testing::TempRoot> root_;
  platform::http::ServeMux mux_;
  std::string admin_cookie_;
  int64_t admin_id_ = 0;
};

}  // namespace vorkel::web::admin::testing

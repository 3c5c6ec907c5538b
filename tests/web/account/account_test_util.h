// A project root with the shipped templates, locales and captcha clips, a fresh vk_users
// table, and helpers that post forms to the account handlers as a browser does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account/password.h"
#include "account/users.h"
#include "config/config_file.h"
#include "config/runtime_config.h"
#include "platform/captcha/captcha.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/test_db.h"
#include "web/account/account.h"
#include "web/template.h"
#include "web/web_test_util.h"

namespace vorkel::web::account::testing {

namespace http = platform::http;

// Fixture for the account handler tests. Only vk_users is created, and each test gets its own
// project root with the shipped templates and captcha clips.
class AccountTest : public vorkel::testing::DatabaseTest {
 protected:
  std::vector<std::string> SchemaTables() const override { return {"vk_users"}; }

  void SetUp() override {
    // The base SetUp runs first, so the test database exists and is published before any
    // configuration or template is loaded.
    DatabaseTest::SetUp();
    // Both configuration singletons are reset so that one test's UseConfig does not carry over
    // into the next.
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    root_ = std::make_unique<web::testing::TempRoot>();
    root_->CopyFromSource("template");
    root_->Write("data/.keep", "");
    root_->CopyFromSource("data/captcha");
    // ASSERT stops the test here if the copied templates fail to load.
    ASSERT_TRUE(web::ReloadTemplates().ok());
  }
  void TearDown() override {
    // Undone in reverse order of SetUp. OAuth hooks a test installed are cleared before the root
    // and the database go.
    SetOAuthHooks({});
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    root_.reset();
    DatabaseTest::TearDown();
  }

  // Makes `cfg` the loaded configuration (written as config.json of the root).
  void UseConfig(std::shared_ptr<config::Config> cfg) {
    ASSERT_TRUE(config::SaveConfig(root_->path() + "/config.json", std::move(cfg)).ok());
  }

  // A new challenge of the default store and its digits.
  static std::pair<std::string, std::string> Captcha() {
    auto id = platform::captcha::DefaultStore().New();
    EXPECT_TRUE(id.ok());
    return {*id, *platform::captcha::DefaultStore().Digits(*id)};
  }

  // Creates a local user with a hashed password and returns its id. Only roles other than 2 are
  // set with an extra UPDATE.
  int64_t CreateUser(const std::string& name, const std::string& email,
                     const std::string& password, int64_t role = 2) {
    auto hash = vorkel::account::HashPassword(password);
    EXPECT_TRUE(hash.ok());
    vorkel::account::NewLocalUser u{name, email, *hash, "127.0.0.1", 1700000000};
    auto id = vorkel::account::CreateLocalUser(db(), u);
    EXPECT_TRUE(id.ok());
    if (role != 2) {
      EXPECT_TRUE(db().UpdatePrepared("UPDATE vk_users SET role = ? WHERE id = ?", {role, *id}).ok());
    }
    return *id;
  }

  static http::Request Request(const std::string& method, const std::string& target,
                               const std::string& body = "",
                               const std::string& content_type =
                                   "application/x-www-form-urlencoded") {
    auto r = http::NewRequest(method, target, body);
    EXPECT_TRUE(r.ok());
    // The form content type is sent only with a body, so a plain GET carries no Content-Type.
    if (!body.empty()) r->header.Set("Content-Type", content_type);
    return std::move(*r);
  }

  // Calls the handler synchronously on a fresh recorder and hands back what it wrote.
  static http::Recorder Run(const http::Handler& h, http::Request& r) {
    http::Recorder rec;
    h(rec, r);
    return rec;
  }

  static std::string Location(const http::Recorder& rec) {
    return rec.result_header().Get("Location");
  }

  // The Cookie header that carries the session cookies a response set.
  static std::string SessionCookies(const http::Recorder& rec) {
    std::string out;
    for (const std::string& line : rec.result_header().Values("Set-Cookie")) {
      // Keeps only the name=value part before the first ';' and drops the attributes. For example,
      // "qk_uid=5; Path=/" and "qk_uname=bob; HttpOnly" become "qk_uid=5; qk_uname=bob".
      std::string pair = line.substr(0, line.find(';'));
      if (!out.empty()) out += "; ";
      out += pair;
    }
    return out;
  }

  // Signs in with a fresh captcha; returns the response.
  http::Recorder Login(const std::string& login, const std::string& password,
                       const std::string& extra = "") {
    auto [id, digits] = Captcha();
    // Fields are joined unescaped, so callers pass text that is already URL-encoded, and `extra`
    // must begin with "&".
    http::Request r = Request("POST", "/login",
                              "username=" + login + "&password=" + password + "&captcha_id=" +
                                  id + "&captcha=" + digits + extra);
    return Run(HandleLogin, r);
  }

  std::unique_ptr<web::testing::TempRoot> root_;
};

}  // namespace vorkel::web::account::testing

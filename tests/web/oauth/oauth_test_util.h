// The account fixture with the identity table, a stub provider and a ready OAuth2 section.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/oauth_stub.h"
#include "web/account/account_test_util.h"

namespace vorkel::web::oauth::testing {

namespace http = platform::http;

class OAuthTest : public account::testing::AccountTest {
 protected:
  std::vector<std::string> SchemaTables() const override {
    return {"vk_users", "vk_oauth_identities"};
  }

  void SetUp() override {
    AccountTest::SetUp();
    UseOAuth([](config::OAuth2Config&) {});
  }

  // A ready section on the stub, local sign-in on, changed by `edit`.
  template <typename Edit>
  void UseOAuth(Edit edit) {
    auto cfg = std::make_shared<config::Config>();
    config::OAuth2Config oc = stub_.Config("http://example.com/oauth/callback");
    oc.EnableLocalLogin = true;
    oc.EnableLocalRegister = true;
    edit(oc);
    cfg->OAuth2 = oc;
    UseConfig(cfg);
  }

  int64_t CountRows(const std::string& table) {
    auto n = db().GetOnePrepared("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->int64() : -1;
  }

  // The session cookies of a local sign-in as `name`.
  std::string SessionOf(const std::string& name, const std::string& password) {
    http::Recorder rec = Login(name, password);
    EXPECT_EQ(rec.status(), 302) << rec.body();
    return SessionCookies(rec);
  }

  vorkel::testing::OAuthStub stub_;
};

}  // namespace vorkel::web::oauth::testing

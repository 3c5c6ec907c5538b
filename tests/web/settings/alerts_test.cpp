/*
 * Exercises the alert settings handlers for a logged-in user: saving the form through the API and
 * through the page, the DingTalk test send, and the settings page's rendering. The fixture starts
 * a fake HTTP server that answers every request with reply_ and enables the channel with localhost
 * webhooks allowed. It also logs in one user, whose cookie every Post carries. Tests seed state
 * with StoreChannel and StoreDetailPassword, post URL-encoded forms, then read the user row and
 * the stored channel back to see what was saved.
 */
#include "web/settings/alerts.h"

#include <gtest/gtest.h>

#include <string>

#include "account/password.h"
#include "monitor/share.h"
#include "notify/dingtalk.h"
#include "notify/notify_channel.h"
#include "platform/url/url.h"
#include "support/fake_http_server.h"
#include "web/monitors/monitors_test_util.h"

namespace vorkel::web::settings {
namespace {

namespace http = platform::http;
using vorkel::testing::FakeHttpServer;
using vorkel::testing::RecordedRequest;
using vorkel::testing::ScriptedResponse;

// Secret stored with the channel in the blank-webhook test; it is expected back unchanged.
constexpr const char* kSecret = "SECabc123";

class AlertSettingsTest : public monitors::testing::MonitorsTest {
 protected:
  void SetUp() override {
    MonitorsTest::SetUp();
    // reply_ is read each time a request arrives, so a test can change the answer between posts.
    server_.SetHandler([this](const RecordedRequest&) {
      return ScriptedResponse::Text(200, reply_);
    });
    UseDingTalk(true);
    user_ = AddUser("alice");
    cookie_ = Login(user_, "alice");
  }
  // Plain-http webhooks and the localhost host are allowed, so the fake server's address is
  // accepted as a webhook; on toggles only Enabled.
  void UseDingTalk(bool on) {
    Configure([&](config::Config& c) {
      c.DingTalk.Enabled = on;
      c.DingTalk.AllowInsecureWebhook = true;
      c.DingTalk.WebhookHostAllowlist = {"localhost"};
      c.DingTalk.TimeoutSec = 5;
    });
  }
  // Points at the fake server. The token shows up in the recorded request target, which is how a
  // test tells which webhook a send used.
  std::string Webhook(const std::string& token = "tok") const {
    return "http://localhost:" + std::to_string(server_.port()) +
           "/robot/send?access_token=" + token;
  }
  // Values are query-escaped and keys are used as given; an empty list gives an empty body.
  static std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += "&";
      body += k + "=" + platform::url::QueryEscape(v);
    }
    return body;
  }
  // Sends the login cookie and the form content type. If the request cannot be built, the EXPECT
  // reports it and an untouched recorder is returned.
  http::Recorder Post(const http::Handler& handler, const std::string& target,
                      const std::string& body) {
    auto r = http::NewRequest("POST", target, body);
    EXPECT_TRUE(r.ok());
    http::Recorder rec;
    if (!r.ok()) return rec;
    r->header.Set("Cookie", cookie_);
    r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    handler(rec, *r);
    return rec;
  }
  http::Recorder Save(const std::string& body) {
    return Post(HandleAPIAlertSettings, "/api/user/settings/alerts", body);
  }
  db::RowMap UserRow() {
    auto row = db().GetRowPrepared("SELECT * FROM vk_users WHERE id = ?", {user_});
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : db::RowMap{};
  }
  std::string UserText(const std::string& col) { return UserRow()[col].ToText(); }
  // Loads the user's dingtalk channel; the result is nullopt both when none is stored and when the
  // load fails.
  std::optional<notify::NotifyChannelRecord> Channel() {
    auto ch = notify::LoadUserNotifyChannel(&db(), user_, "dingtalk");
    EXPECT_TRUE(ch.ok());
    return ch.ok() ? *ch : std::nullopt;
  }
  // Saves an enabled channel with the given webhook, secret and verification time, where 0 means
  // not verified.
  void StoreChannel(const std::string& webhook, const std::string& secret, int64_t verified) {
    ASSERT_TRUE(notify::SaveUserNotifyChannel(&db(), user_, "dingtalk", true,
                                              notify::BuildDingTalkChannelConfigMap(webhook, secret),
                                              verified)
                    .ok());
  }
  // Only the hash from HashPassword is stored, so tests compare the column with that hash or
  // verify it, never the plain text.
  void StoreDetailPassword(const std::string& plain) {
    auto hash = account::HashPassword(plain);
    ASSERT_TRUE(hash.ok());
    ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET alert_detail_password = ? WHERE id = ?",
                                    {*hash, user_})
                    .ok());
  }

  FakeHttpServer server_;
  std::string reply_ = "{\"errcode\":0,\"errmsg\":\"ok\"}";
  int64_t user_ = 0;
  std::string cookie_;
};

// With the channel switched off, the save keeps the email and the alert switch and stores "0" for
// a box sent as "on". It leaves the stored password hash unchanged despite the clear flag and
// creates no channel.
TEST_F(AlertSettingsTest, DingTalkOffChangesOnlyTheAddressAndSwitches) {
  StoreDetailPassword("Stored-pw1");
  std::string stored = UserText("alert_detail_password");
  UseDingTalk(false);
  http::Recorder rec = Save(Form({{"alert_email", "ops@example.test"},
                                  {"alert_enabled", "1"},
                                  {"notify_on_recovery", "on"},
                                  {"dingtalk_enabled", "1"},
                                  {"dingtalk_webhook", Webhook()},
                                  {"alert_detail_password", "Another-pw2"},
                                  {"alert_detail_password_clear", "1"}}));
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(UserText("alert_email"), "ops@example.test");
  EXPECT_EQ(UserText("alert_enabled"), "1");
  EXPECT_EQ(UserText("notify_on_recovery"), "0");  // only "1" ticks a box
  EXPECT_EQ(UserText("alert_detail_password"), stored);
  EXPECT_FALSE(Channel().has_value());
}

TEST_F(AlertSettingsTest, RefusedFormsSaveNothing) {
  // A channel is already stored, so cases with a blank webhook are not refused for lacking one;
  // each case has a single bad field.
  StoreChannel(Webhook(), "", 0);
  struct Case {
    std::string alert_email, password, webhook, secret, message_key;
  };
  const Case cases[] = {
      {"", "abcd", "", "", "error_alert_detail_password_invalid"},
      {"", "Abcdefghijklmnopqrstu", "", "", "error_alert_detail_password_invalid"},
      {"", "123456", "", "", "error_alert_detail_password_invalid"},
      {"a@example.test\r\nBcc: x@evil.test", "", "", "", "error_email_invalid"},
      {"not an address", "", "", "", "error_email_invalid"},
      {"", "", "https://evil.test/robot/send", "", "error_dingtalk_webhook_invalid"},
      {"", "", "", "nosecprefix", "error_dingtalk_secret_invalid"},
  };
  // Each refusal is a 400 with the translated message and leaves email and detail password empty,
  // so nothing from the form was saved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_key + " " + c.alert_email + c.password + c.webhook + c.secret);
    http::Recorder rec = Save(Form({{"alert_email", c.alert_email},
                                    {"dingtalk_enabled", "1"},
                                    {"dingtalk_webhook", c.webhook},
                                    {"dingtalk_secret", c.secret},
                                    {"alert_detail_password", c.password}}));
    EXPECT_EQ(rec.status(), 400);
    EXPECT_EQ(Message(rec), i18n::T(c.message_key));
    EXPECT_EQ(UserText("alert_email"), "");
    EXPECT_EQ(UserText("alert_detail_password"), "");
  }
  // The page shows the same refusal in place.
  http::Recorder page = Post(HandleUserAlertSettings, "/user/settings/alerts",
                             Form({{"alert_detail_password", "abcd"}}));
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find(i18n::T("error_alert_detail_password_invalid")), std::string::npos);
}

// Blanks around the password are trimmed before hashing. When a new password and the clear flag
// arrive together, clearing wins.
TEST_F(AlertSettingsTest, DetailPasswordSetAndClearingWins) {
  ASSERT_EQ(Save(Form({{"alert_detail_password", " Share-pw7 "}})).status(), 200);
  EXPECT_TRUE(monitor::VerifyAlertDetailPassword(UserText("alert_detail_password"), "Share-pw7"));
  ASSERT_EQ(Save(Form({{"alert_detail_password", "Other-pw8"},
                       {"alert_detail_password_clear", "1"}}))
                .status(),
            200);
  EXPECT_EQ(UserText("alert_detail_password"), "");
}

// Without a stored channel, enabling it with no webhook is refused. With one, a blank field keeps
// the stored webhook, secret and verification time. A different webhook resets verification to 0,
// and a form without dingtalk_enabled disables the channel and resets it as well.
TEST_F(AlertSettingsTest, WebhookBlankKeepsTheStoredOneAndVerificationFollowsIt) {
  EXPECT_EQ(Message(Save(Form({{"dingtalk_enabled", "1"}}))),
            i18n::T("error_dingtalk_webhook_required"));
  StoreChannel(Webhook(), kSecret, 1234);
  ASSERT_EQ(Save(Form({{"dingtalk_enabled", "1"}})).status(), 200);
  auto ch = Channel();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Config["webhook"], Webhook());
  EXPECT_EQ(ch->Config["secret"], kSecret);
  EXPECT_EQ(ch->VerifiedAt, 1234);

  ASSERT_EQ(Save(Form({{"dingtalk_enabled", "1"}, {"dingtalk_webhook", Webhook("other")}}))
                .status(),
            200);
  EXPECT_EQ(Channel()->VerifiedAt, 0);
  StoreChannel(Webhook(), kSecret, 1234);
  ASSERT_EQ(Save(Form({})).status(), 200);  // switched off
  EXPECT_FALSE(Channel()->Enabled);
  EXPECT_EQ(Channel()->VerifiedAt, 0);
}

// The test send ignores any typed webhook. With nothing stored it fails before any request is
// made; with a stored webhook the request carries the stored token, and a successful reply sets
// VerifiedAt.
TEST_F(AlertSettingsTest, DingTalkTestUsesOnlyTheStoredWebhook) {
  http::Recorder rec = Post(HandleAPIDingTalkTest, "/api/user/dingtalk/test",
                            Form({{"dingtalk_webhook", Webhook()}}));
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(Message(rec), i18n::T("error_dingtalk_webhook_required"));
  EXPECT_EQ(server_.RequestCount(), 0u);

  StoreChannel(Webhook("stored"), "", 0);
  rec = Post(HandleAPIDingTalkTest, "/api/user/dingtalk/test",
             Form({{"dingtalk_webhook", Webhook("typed")}}));
  ASSERT_EQ(rec.status(), 200) << rec.body();
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_NE(server_.Requests()[0].target.find("access_token=stored"), std::string::npos);
  EXPECT_GT(Channel()->VerifiedAt, 0);

  // An error reply becomes a 400 whose message starts with the failure text followed by ": ". With
  // the channel switched off, the handler refuses with its own message.
  reply_ = "{\"errcode\":310000,\"errmsg\":\"sign not match\"}";
  rec = Post(HandleAPIDingTalkTest, "/api/user/dingtalk/test", "");
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(Message(rec).rfind(i18n::T("error_dingtalk_test_failed") + ": ", 0), 0u);

  UseDingTalk(false);
  EXPECT_EQ(Message(Post(HandleAPIDingTalkTest, "/api/user/dingtalk/test", "")),
            i18n::T("error_dingtalk_disabled"));
}

// The page must not contain the webhook token, the secret or the password hash. It shows only that
// they are set, the masked webhook, and the saved notice for ?ok=1.
TEST_F(AlertSettingsTest, PageCarriesNoSecretAndShowsWhatIsSet) {
  StoreChannel(Webhook("very-private-token"), "SECtopsecretvalue", 0);
  StoreDetailPassword("Share-pw7");
  std::string hash = UserText("alert_detail_password");
  auto r = http::NewRequest("GET", "/user/settings/alerts?ok=1");
  ASSERT_TRUE(r.ok());
  r->header.Set("Cookie", cookie_);
  http::Recorder rec;
  HandleUserAlertSettings(rec, *r);
  ASSERT_EQ(rec.status(), 200) << rec.body();
  const std::string& html = rec.body();
  for (const std::string& secret : {std::string("very-private-token"),
                                    std::string("SECtopsecretvalue"), hash}) {
    EXPECT_EQ(html.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(html.find(i18n::T("ui.alerts.detail_password_set")), std::string::npos);
  EXPECT_NE(html.find(i18n::T("ui.alerts.dingtalk_secret_set")), std::string::npos);
  EXPECT_NE(html.find(notify::MaskDingTalkWebhook(Webhook("very-private-token"))),
            std::string::npos);
  EXPECT_NE(html.find(i18n::T("ui.common.saved")), std::string::npos);

  // A save through the page redirects back with the flag.
  http::Recorder saved = Post(HandleUserAlertSettings, "/user/settings/alerts",
                              Form({{"alert_email", "ops@example.test"}}));
  // A save through the page redirects back with ok=1 instead of rendering, and that flag is what
  // brings up the saved notice.
  EXPECT_EQ(saved.status(), 302);
  EXPECT_EQ(saved.result_header().Get("Location"), "/user/settings/alerts?ok=1");
}

}  // namespace
}  // namespace vorkel::web::settings

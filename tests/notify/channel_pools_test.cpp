// The process's mail and DingTalk notifiers side by side, as the alert decisions use them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "notify/alerts_test_util.h"
#include "notify/dingtalk_alerts.h"
#include "notify/mail.h"
#include "notify/notify_pool.h"
#include "support/closed_port.h"
#include "support/fake_http_server.h"

namespace vorkel::notify {
namespace {

using testing::AlertsTest;
using vorkel::testing::FakeHttpServer;
using vorkel::testing::RecordedRequest;
using vorkel::testing::ScriptedResponse;
using vorkel::testing::SilentPort;

class ChannelPoolsTest : public AlertsTest {};

TEST_F(ChannelPoolsTest, AStalledMailServerDoesNotHoldDingTalkBack) {
  SilentPort smtp;
  FakeHttpServer webhook;
  webhook.SetHandler([](const RecordedRequest&) {
    return ScriptedResponse::Text(200, "{\"errcode\":0,\"errmsg\":\"ok\"}");
  });
  Configure([&](config::Config& c) {
    c.Mail.Enable = true;
    c.Mail.SmtpHost = "127.0.0.1";
    c.Mail.SmtpPort = smtp.port();
    c.Mail.FromEmail = "alerts@vorkel.test";
    c.DingTalk.Enabled = true;
    c.DingTalk.AllowInsecureWebhook = true;
    c.DingTalk.WebhookHostAllowlist = {"localhost"};
    c.DingTalk.TimeoutSec = 5;
    c.DingTalk.AggregateWindowSec = 0;
  });
  ASSERT_TRUE(DefaultAlertMailer().MailAlertsEnabled());
  // More stalled mails than there are mail threads, so some wait in the queue.
  for (int i = 0; i < 8; ++i) {
    DefaultAlertMailer().NotifyMonitorDown("ops@example.test", "API", "https://x.test/", "", 200,
                                           503, "timeout", "", 42);
  }
  std::string url =
      "http://localhost:" + std::to_string(webhook.port()) + "/robot/send?access_token=tok";
  DefaultDingTalkNotifier().NotifyMonitorDownDingTalk(1, url, "", "API", "https://x.test/", "", 200,
                                                      503, "timeout", "", 42);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (webhook.RequestCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(webhook.RequestCount(), 1u);

  smtp.Close();  // the stalled dialogues fail now, so the mail threads are free again
  EXPECT_TRUE(DefaultMailPool().WaitIdleForTest(std::chrono::seconds(30)));
  EXPECT_TRUE(DefaultDingTalkPool().WaitIdleForTest(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vorkel::notify

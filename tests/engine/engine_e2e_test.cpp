// One monitor through the whole engine: the scheduler loop probes a local site over HTTP,
// the site goes down and comes back, and the owner gets the down and recovery mails (fake
// SMTP server) and DingTalk messages (fake robot webhook).
#include "engine/engine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "monitor/probe.h"
#include "notify/dingtalk.h"
#include "notify/dingtalk_alerts.h"
#include "notify/mail.h"
#include "notify/notify_pool.h"
#include "support/fake_http_server.h"
#include "support/fake_smtp_server.h"
#include "support/test_cert.h"

namespace vorkel::engine {
namespace {

using vorkel::testing::FakeHttpServer;
using vorkel::testing::FakeSmtpServer;
using vorkel::testing::RecordedRequest;
using vorkel::testing::ScriptedResponse;

class EngineEndToEndTest : public testing::WorkerTest {
 protected:
  // Polls `done` for up to 20 seconds.
  static bool Eventually(const std::function<bool()>& done) {
    // The loop makes 200 checks 100 ms apart, about 20 seconds in all, and the call after the loop
    // gives the condition one last chance after the final sleep.
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
};

TEST_F(EngineEndToEndTest, SiteGoesDownAndComesBack) {
  platform::SetAlertClockForTest(nullptr);  // the loop runs on real time
  // The test body writes this flag and the site handler reads it; it is atomic so the handler can
  // safely read it from the fake server's thread.
  std::atomic<bool> site_up{true};
  FakeHttpServer site;
  site.SetHandler([&](const RecordedRequest&) {
    // The site answers 200 while up and 503 while down, and the monitor's state follows that
    // between 1 and 2 below.
    return site_up ? ScriptedResponse::Text(200, "ok") : ScriptedResponse::Text(503, "busy");
  });
  FakeHttpServer robot;
  robot.SetHandler([](const RecordedRequest&) {
    // The robot always answers with errcode 0, and each DingTalk event row below then records
    // sent=1.
    return ScriptedResponse::Text(200, "{\"errcode\":0,\"errmsg\":\"ok\"}");
  });
  FakeSmtpServer smtp;
  Configure([&](config::Config& c) {
    c.Monitor.WorkerEnabled = true;
    // A one-second tick keeps each state change well inside the 20-second windows of Eventually.
    c.Monitor.SchedulerTickSec = 1;
    c.Mail.Enable = true;
    c.Mail.SmtpHost = "127.0.0.1";
    c.Mail.SmtpPort = smtp.port();
    c.Mail.FromEmail = "alerts@vorkel.test";
    c.DingTalk.Enabled = true;
    c.DingTalk.AllowInsecureWebhook = true;
    c.DingTalk.WebhookHostAllowlist = {"localhost"};
    c.DingTalk.TimeoutSec = 5;
  });

  const int64_t user = AddUser();
  const std::string webhook =
      "http://localhost:" + std::to_string(robot.port()) + "/robot/send?access_token=tok";
  AddDingTalkChannel(user, webhook);
  // The interval is 1 second and next_check_at is 0, so the monitor is due on the first tick.
  const int64_t monitor = AddMonitor(user, site.URL("/health"), 1, 0, "Shop front");

  // The engine goes first, then the senders; the test waits for the pool at its end.
  notify::MailSender sender(notify::MailSender::Options{vorkel::testing::GetTestCert().ca_file,
                                                      std::chrono::seconds(10)});
  notify::NotifyPool pool;
  notify::DingTalkClient talk_client(&pool);
  notify::SmtpAlertMailer mailer(&sender, &pool);
  notify::DingTalkAlertSender talk(&talk_client, &pool);
  monitor::HTTPProberOptions probe_options;
  probe_options.address_policy = nullptr;  // the site is on the loopback address
  monitor::HTTPProber prober(probe_options);

  EngineOptions options;
  options.prober = &prober;
  // Unlike WorkerTest::notifiers(), no fake clock goes into the third slot, and the real mail and
  // DingTalk senders are used instead of the recorders.
  options.notifiers = Notifiers{&mailer, &talk, nullptr};
  Engine engine(options);
  engine.Start(nullptr);

  // Reads the monitor's current_state and returns -1 when the query fails, so a failed read never
  // matches 1 or 2 and Eventually keeps polling.
  auto state = [&] {
    auto v = db().GetOnePrepared("SELECT current_state FROM vk_monitors WHERE id=?", {monitor});
    return v.ok() ? v->int64() : -1;
  };
  ASSERT_TRUE(Eventually([&] { return state() == 1; }));
  // The first check finds the site up, so no alert event may exist yet.
  EXPECT_TRUE(Events().empty());

  site_up = false;
  ASSERT_TRUE(Eventually([&] { return state() == 2; }));
  // Both channels must deliver the down alert before the site is brought back.
  ASSERT_TRUE(smtp.WaitForMails(1, std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return robot.RequestCount() >= 1; }));

  site_up = true;
  ASSERT_TRUE(Eventually([&] { return state() == 1; }));
  ASSERT_TRUE(smtp.WaitForMails(2, std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return robot.RequestCount() >= 2; }));

  // The expected event rows name the DingTalk channel by this target, which is derived from the
  // webhook, not by the raw URL.
  const std::string target = notify::DingTalkChannelTarget(webhook);
  // Events() lists rows in id order: the down rows come before the recovery rows, and within each
  // event the mail row comes before the DingTalk row.
  EXPECT_THAT(Events(), ::testing::ElementsAre(
                            "down|mail owner@example.test|sent=1|err=",
                            "down|dingtalk " + target + "|sent=1",
                            "recovery|mail owner@example.test|sent=1|err=",
                            "recovery|dingtalk " + target + "|sent=1"));
  const auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 2u);
  // The user was added with an empty alert_email, and the mail went to the account email.
  EXPECT_THAT(mails[0].rcpt, ::testing::ElementsAre("<owner@example.test>"));
  const auto requests = robot.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr("Shop front"));
  EXPECT_THAT(requests[1].body, ::testing::HasSubstr("Shop front"));
  // Only the down message is checked for the share link.
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr("/share/monitor?t="));
  // After recovery, the node row's down_alert_count and last_down_alert_at are both back to zero.
  EXPECT_EQ(Counters(monitor), std::make_pair(int64_t{0}, int64_t{0}));
  // This fails if the pool still has queued sends after 10 seconds.
  EXPECT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vorkel::engine

/*
 * Tests DingTalk alerting. DingTalkAlertSender collects first-down alerts into windows per user
 * and webhook, builds markdown or action-card messages, and hands each send to DingTalkClient
 * through a NotifyPool whose timers read the fixture's fake clock. Webhooks point at a local
 * FakeHttpServer that answers errcode 0. Advance moves the clock, wakes the pool and waits for it
 * to go idle, so every window closes at a known time. Also covered: reminders and recoveries sent
 * at once, message texts, the eight-item cap of combined messages, and dropping under a full
 * queue.
 */
#include "notify/dingtalk_alerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/alerts_test_util.h"
#include "notify/notify_pool.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "support/fake_http_server.h"

namespace vorkel::notify {
namespace {

using testing::AlertsTest;
using vorkel::testing::FakeHttpServer;
using vorkel::testing::RecordedRequest;
using vorkel::testing::ScriptedResponse;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Builds its own pool, client and sender, so timers and sends can be driven and awaited without
// the process-wide notifiers.
class DingTalkAlertsTest : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    server_.SetHandler([](const RecordedRequest&) {
      return ScriptedResponse::Text(200, "{\"errcode\":0,\"errmsg\":\"ok\"}");
    });
    // The default setup is a 60-second window, markdown, @all on first down alerts, and plain-HTTP
    // webhooks allowed to localhost only.
    Use(60, "markdown");
  }
  void Use(int64_t window, const std::string& format) {
    // Configure replaces the whole configuration, so each call repeats every DingTalk setting.
    Configure([&](config::Config& c) {
      c.App.Name = "站点";
      c.DingTalk.Enabled = true;
      c.DingTalk.AllowInsecureWebhook = true;
      c.DingTalk.WebhookHostAllowlist = {"localhost"};
      c.DingTalk.TimeoutSec = 5;
      c.DingTalk.AggregateWindowSec = window;
      c.DingTalk.MessageFormat = format;
      c.DingTalk.AtAllOnDown = true;
    });
  }
  // A different access token gives a different webhook URL, and so a different bucket.
  std::string Webhook(const std::string& token = "tok") const {
    return "http://localhost:" + std::to_string(server_.port()) +
           "/robot/send?access_token=" + token;
  }
  void Down(int64_t user, int64_t monitor, const std::string& webhook) {
    // The monitor id is built into the name, URL and detail link, so each line of a message can be
    // traced to its alert.
    sender_.NotifyMonitorDownDingTalk(user, webhook, "", "站" + std::to_string(monitor),
                                      "https://s" + std::to_string(monitor) + ".test/", "", 200,
                                      503, "unexpected_status",
                                      "https://d.test/" + std::to_string(monitor), monitor);
  }
  // Moves the clock and lets every timer that fell due, and its sends, run.
  void Advance(int64_t sec) {
    clock().AdvanceSec(sec);
    // Wake makes the pool check its timers against the moved clock. WaitIdleForTest then covers
    // the sends they queued.
    pool_.Wake();
    ASSERT_TRUE(pool_.WaitIdleForTest(std::chrono::seconds(20)));
  }
  // The markdown (or action-card) member of request `i`.
  platform::json::Value Message(size_t i) {
    // at() throws when fewer than i + 1 requests have arrived.
    auto v = platform::json::Parse(server_.Requests().at(i).body);
    EXPECT_TRUE(v.ok());
    if (!v.ok()) return {};
    const platform::json::Value* m = v->Find("markdown");
    // Falls back to the actionCard member when there is no markdown member.
    return m != nullptr ? *m : *v->Find("actionCard");
  }
  bool AtAll(size_t i) {
    auto v = platform::json::Parse(server_.Requests().at(i).body);
    return v->Find("at")->Find("isAtAll")->AsBool();
  }

  FakeHttpServer server_;
  DingTalkClient client_{&pool_};
  DingTalkAlertSender sender_{&client_, &pool_};
  // Last, so its threads stop before the client and sender they run for go away.
  NotifyPool pool_{{.threads = 2}};
};

TEST_F(DingTalkAlertsTest, FirstDownAlertsOfAWindowGoOutAsOne) {
  // A window opens with a bucket's first alert and closes 60 s later. Alerts at 0, 10 and 59 s all
  // wait for it.
  Down(1, 11, Webhook());
  Advance(10);
  Down(1, 12, Webhook());
  Advance(49);
  Down(1, 13, " " + Webhook() + " ");  // the same bucket: the webhook is trimmed
  Advance(0);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(sender_.PendingBucketsForTest(), 1u);

  Advance(1);  // 60 s after the first alert
  ASSERT_EQ(server_.RequestCount(), 1u);
  auto m = Message(0);
  EXPECT_EQ(m.Find("title")->AsString(), "站点 · 3 个监控异常");
  std::string text = m.Find("text")->AsString();
  EXPECT_TRUE(platform::HasPrefix(
      text,
      "#### 🔴 监控异常（3 个站点）\n\n> 60 秒内检测到 **3** 个站点探测失败，已合并为一条告警"
      "（避免钉钉限流）。\n\n---\n\n**1. 站11**\n\n**URL**：https://s11.test/\n\n"
      "**期望 / 实际**：200 / 503\n\n**错误类型**：unexpected_status\n\n"
      "[查看详情](https://d.test/11)\n\n---\n\n**2. 站12**"))
      << text;
  // The time line shows the clock at flush time: the fixture's start plus 60 s, so 12:01:00.
  EXPECT_TRUE(Contains(text, "[查看详情](https://d.test/13)\n\n**时间**：2024-03-10 12:01:00"));
  EXPECT_TRUE(AtAll(0));
  // A combined message counts once against the daily limit, not once per monitor.
  EXPECT_EQ(client_.DailyCountForTest(1), 1);  // one message against the limit

  // A failure 61 s after the first one opened a new window; alone in it, it is sent as the
  // ordinary single message once the window ends.
  Advance(1);
  // At 61 s this opens a window ending at 121 s, so nothing goes at 120 s.
  Down(1, 14, Webhook());
  Advance(59);
  EXPECT_EQ(server_.RequestCount(), 1u);
  Advance(1);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Message(1).Find("title")->AsString(), "站点 · 监控异常");
  EXPECT_TRUE(AtAll(1));
  EXPECT_EQ(sender_.PendingBucketsForTest(), 0u);
}

// This channel has one thread and one queue slot. The pool is declared last so its threads stop
// before the client and sender go away.
TEST_F(DingTalkAlertsTest, AFullQueueDropsTheMessageButEndsTheWindow) {
  struct Channel {
    DingTalkClient client{&pool};
    DingTalkAlertSender sender{&client, &pool};
    NotifyPool pool{{.threads = 1, .max_queued = 1, .name = "dingtalk"}};
  } ch;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> logged;
  // Captures log lines, since the dropped message shows up nowhere else.
  platform::SetLogSinkForTest([&](std::string_view line) {
    std::scoped_lock lock(mu);
    logged.emplace_back(line);
  });
  auto down = [&](int64_t monitor) {
    ch.sender.NotifyMonitorDownDingTalk(1, Webhook(), "", "站" + std::to_string(monitor),
                                        "https://s.test/", "", 200, 503, "unexpected_status", "",
                                        monitor);
  };
  down(11);
  // One task holds the only thread and one more fills the queue.
  std::atomic<bool> holding{false};
  // This task occupies the only thread until release is set.
  ASSERT_TRUE(ch.pool.Submit([&] {
    holding = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }));
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Fills the single queue slot, so the window's send is refused.
  ASSERT_TRUE(ch.pool.Submit([] {}));

  // The fixture's clock also drives this pool's timers.
  clock().AdvanceSec(60);
  ch.pool.Wake();
  // The bucket leaves the table before its message is offered to the full queue, so wait
  // for the refusal's log line itself.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::scoped_lock lock(mu);
      // The deadline keeps the loop from hanging if the refusal is never logged.
      if (!logged.empty() || std::chrono::steady_clock::now() >= deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The bucket is gone although its message was dropped.
  EXPECT_EQ(ch.sender.PendingBucketsForTest(), 0u);
  {
    std::scoped_lock lock(mu);
    // release is set under the mutex before notify_all, so the waiting task cannot miss it.
    release = true;
    EXPECT_EQ(logged.size(), 1u);
    if (!logged.empty()) {
      EXPECT_NE(logged[0].find("[notify] dingtalk queue full, message dropped"),
                std::string::npos)
          << logged[0];
    }
  }
  cv.notify_all();
  ASSERT_TRUE(ch.pool.WaitIdleForTest(std::chrono::seconds(10)));
  // The sink is removed before later code logs into the captured vector.
  platform::SetLogSinkForTest(nullptr);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The next first-down alert opens a window of its own and goes out.
  down(12);
  clock().AdvanceSec(60);
  ch.pool.Wake();
  ASSERT_TRUE(ch.pool.WaitIdleForTest(std::chrono::seconds(20)));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_TRUE(Contains(Message(0).Find("text")->AsString(), "站12"));
}

TEST_F(DingTalkAlertsTest, BucketsPerUserAndWebhook) {
  // Three buckets result: user 1 on webhook a with two alerts, user 2 on a, and user 1 on b.
  Down(1, 11, Webhook("a"));
  Down(2, 21, Webhook("a"));
  Down(1, 12, Webhook("b"));
  Down(1, 13, Webhook("a"));
  EXPECT_EQ(sender_.PendingBucketsForTest(), 3u);
  // The key is the user id, a bar and the trimmed webhook.
  EXPECT_EQ(dingTalkAggregateBucketKey(1, " x "), "1|x");
  Advance(60);
  ASSERT_EQ(server_.RequestCount(), 3u);
  std::vector<std::string> titles;
  for (size_t i = 0; i < 3; ++i) titles.push_back(Message(i).Find("title")->AsString());
  // Buckets sharing a deadline may be sent in any order, so the titles are compared sorted.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"站点 · 2 个监控异常", "站点 · 监控异常",
                                              "站点 · 监控异常"}));
}

TEST_F(DingTalkAlertsTest, WithoutAWindowEveryAlertGoesAtOnce) {
  // A zero window sends every first-down alert at once, without a bucket.
  Use(0, "markdown");
  Down(1, 11, Webhook());
  Down(1, 12, Webhook());
  ASSERT_TRUE(pool_.WaitIdleForTest(std::chrono::seconds(20)));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(sender_.PendingBucketsForTest(), 0u);

  // Disabled, or without a webhook: nothing at all.
  Down(1, 13, "  ");
  Use(0, "markdown");
  // With DingTalk disabled, both down and recovery notices send nothing, so the count stays at 2.
  Configure([](config::Config& c) { c.DingTalk.Enabled = false; });
  Down(1, 14, Webhook());
  sender_.NotifyMonitorRecoveryDingTalk(1, Webhook(), "", "站", "", "", 5, 14);
  ASSERT_TRUE(pool_.WaitIdleForTest(std::chrono::seconds(20)));
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(DingTalkAlertsTest, ActionCardsCarryTheLinksAsButtons) {
  // In action cards the link leaves the text and becomes the button. A combined card points at the
  // site's monitor list, and a single card at its detail URL.
  Use(60, "actionCard");
  Down(1, 11, Webhook());
  Down(1, 12, Webhook());
  Down(2, 21, Webhook());
  Advance(60);
  // Reminders skip the window, so this one goes out without an Advance.
  sender_.NotifyMonitorDownReminderDingTalk(3, Webhook(), "", "站", "u", "", 200, 503, "t",
                                            "https://d.test/r", 31, 2);
  ASSERT_TRUE(pool_.WaitIdleForTest(std::chrono::seconds(20)));
  ASSERT_EQ(server_.RequestCount(), 3u);
  // Counts combined cards, to prove exactly one of the three messages is combined.
  int combined = 0;
  for (size_t i = 0; i < 3; ++i) {
    auto card = Message(i);
    EXPECT_FALSE(Contains(card.Find("text")->AsString(), "[查看详情]"));
    std::string title = card.Find("title")->AsString();
    if (title == "站点 · 2 个监控异常") {
      ++combined;
      EXPECT_EQ(card.Find("singleTitle")->AsString(), "查看全部监控");
      EXPECT_EQ(card.Find("singleURL")->AsString(), "https://mon.example.test/user/monitors");
    } else if (title == "站点 · 监控异常") {
      EXPECT_EQ(card.Find("singleURL")->AsString(), "https://d.test/21");
      EXPECT_EQ(card.Find("singleTitle")->AsString(), "查看详情");
    } else {
      EXPECT_EQ(title, "站点 · 监控仍异常");
      EXPECT_EQ(card.Find("singleURL")->AsString(), "https://d.test/r");
    }
  }
  EXPECT_EQ(combined, 1);
}

TEST_F(DingTalkAlertsTest, RemindersAndRecoveriesGoAtOnceWithoutAtAll) {
  // Reminders and recoveries are sent at once, even with the 60-second window set, and never with
  // @all.
  sender_.NotifyMonitorDownReminderDingTalk(1, Webhook(), "", "站", "https://s.test/", "主站", 200,
                                            0, "timeout", "https://d.test/1", 1, 3);
  sender_.NotifyMonitorRecoveryDingTalk(1, Webhook(), "", "站", "  ", "https://d.test/1", 87, 1);
  ASSERT_TRUE(pool_.WaitIdleForTest(std::chrono::seconds(20)));
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_FALSE(AtAll(0));
  EXPECT_FALSE(AtAll(1));
}

TEST_F(DingTalkAlertsTest, MessageTexts) {
  // Reminder number 3 adds the node row and the reminder row. An actual code of 0 is printed as it
  // is, and the time comes from the fake clock.
  DingTalkMarkdown reminder = buildMonitorDownDingTalkMarkdown("站", "https://s.test/", "主站", 200,
                                                               0, 3, "timeout", "https://d.test/1");
  EXPECT_EQ(reminder.title, "站点 · 监控仍异常");
  EXPECT_EQ(reminder.text,
            "#### 🔴 监控仍异常（第 3 次提醒）\n\n> **站** 探测失败，请及时处理。\n\n---\n\n"
            "**监控名称**：站\n\n**探测节点**：主站\n\n**URL**：https://s.test/\n\n"
            "**期望 / 实际**：200 / 0\n\n**错误类型**：timeout\n\n**时间**：2024-03-10 12:00:00"
            "\n\n**提醒**：故障持续中，这是第 3 次提醒。\n\n[查看详情](https://d.test/1)"
            "\n\n---\n\n[站点](https://mon.example.test/)");
  // Reminder number 1 gives the first-alert form. A blank node and a blank detail URL drop their
  // rows, and an empty error type prints as "-".
  DingTalkMarkdown first = buildMonitorDownDingTalkMarkdown("站", "u", " ", 200, 503, 1, "", "  ");
  EXPECT_EQ(first.title, "站点 · 监控异常");
  EXPECT_TRUE(platform::HasPrefix(first.text, "#### 🔴 监控异常\n\n"));
  EXPECT_FALSE(Contains(first.text, "探测节点"));
  EXPECT_FALSE(Contains(first.text, "提醒"));
  EXPECT_FALSE(Contains(first.text, "[查看详情]"));
  EXPECT_TRUE(Contains(first.text, "**错误类型**：-\n\n"));

  // A blank URL argument drops the URL row from the recovery text.
  DingTalkMarkdown up = buildMonitorRecoveryDingTalkMarkdown("站", " ", "https://d.test/1", 87);
  EXPECT_EQ(up.title, "站点 · 监控已恢复");
  EXPECT_EQ(up.text,
            "#### 🟢 监控已恢复\n\n> **站** "
            "已恢复正常。\n\n---\n\n**监控名称**：站\n\n"
            "**响应时间**：87 ms\n\n**时间**：2024-03-10 12:00:00\n\n[查看详情](https://d.test/1)"
            "\n\n---\n\n[站点](https://mon.example.test/)");
}

TEST_F(DingTalkAlertsTest, CombinedMessageListsEightItems) {
  std::vector<dingTalkAggItem> items;
  // Ten items, only the first with a node. Eight are listed and the other two are summed up in one
  // line.
  for (int i = 1; i <= 10; ++i) {
    items.push_back({i, "站" + std::to_string(i), "u", i == 1 ? "主站" : "", 200, 503, "t", ""});
  }
  DingTalkSendOpts opts = buildAggregatedDownDingTalkMarkdown(items);
  EXPECT_EQ(opts.Title, "站点 · 10 个监控异常");
  EXPECT_TRUE(Contains(opts.Text, "**1. 站1 · 主站**\n\n"));
  EXPECT_TRUE(Contains(opts.Text, "**8. 站8**"));
  EXPECT_FALSE(Contains(opts.Text, "**9. "));
  EXPECT_TRUE(
      Contains(opts.Text, "**错误类型**：t\n\n\n… 另有 2 个监控项异常，请进入控制台查看\n\n**时间**："));
  EXPECT_EQ(opts.ActionURL, "https://mon.example.test/user/monitors");
  EXPECT_EQ(opts.ActionBtn, "查看全部监控");
  // An empty item list gives empty text rather than a header alone.
  EXPECT_EQ(buildAggregatedDownDingTalkMarkdown({}).Text, "");
}

}  // namespace
}  // namespace vorkel::notify

/*
 * Tests the DingTalk robot client against a local fake HTTP server: webhook and secret validation,
 * masking, URL signing, markdown and actionCard request bodies, the connection test message,
 * resending, reply parsing and per-user daily limits. The fake server records every request, and a
 * handler set by each test chooses the reply. Tests then compare the recorded target, headers and
 * JSON body byte for byte. Configure does not keep edits from earlier calls, so each test rebuilds
 * the robot settings it needs through UseWebhookServer.
 */
#include "notify/dingtalk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "notify/alerts_test_util.h"
#include "notify/notify_pool.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "support/fake_http_server.h"

namespace vorkel::notify {
namespace {

namespace crypto = platform::crypto;
using testing::AlertsTest;
using vorkel::testing::FakeHttpServer;
using vorkel::testing::RecordedRequest;
using vorkel::testing::ScriptedResponse;

// Builds the robot's JSON reply. In these tests errcode 0 is a success, and any other code becomes
// a send error carrying errcode and errmsg.
ScriptedResponse Reply(int64_t errcode, const std::string& errmsg = "ok") {
  return ScriptedResponse::Text(
      200, "{\"errcode\":" + std::to_string(errcode) + ",\"errmsg\":\"" + errmsg + "\"}");
}

class DingTalkTest : public AlertsTest {
 protected:
  // Every request gets errcode 0 unless a test installs its own handler. The robot settings are
  // applied once here, so tests that need no changes can send right away.
  void SetUp() override {
    AlertsTest::SetUp();
    server_.SetHandler([](const RecordedRequest&) { return Reply(0); });
    UseWebhookServer();
  }
  // Points the allow-list at the fake robot on localhost.
  void UseWebhookServer(const std::function<void(config::Config&)>& edit = nullptr) {
    // Enabled, the insecure-HTTP switch, the allow-list and the timeout are set again on each call
    // before `edit` adjusts them. The padded, mixed-case entry shows that allow-list hosts are
    // trimmed and matched without regard to case.
    Configure([&](config::Config& c) {
      c.DingTalk.Enabled = true;
      c.DingTalk.AllowInsecureWebhook = true;
      c.DingTalk.WebhookHostAllowlist = {" LocalHost "};
      c.DingTalk.TimeoutSec = 5;
      if (edit) edit(c);
    });
  }
  // The fake server speaks plain HTTP, which is why AllowInsecureWebhook is on; access_token=tok
  // is the parameter the send tests expect to survive in the query.
  std::string Webhook() const {
    return "http://localhost:" + std::to_string(server_.port()) + "/robot/send?access_token=tok";
  }
  // Parses request i's JSON body. If parsing fails, it records the failure and returns an empty
  // Value instead of dereferencing the error result. at() throws if fewer than i+1 requests
  // arrived.
  platform::json::Value Body(size_t i) {
    auto v = platform::json::Parse(server_.Requests().at(i).body);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : platform::json::Value();
  }

  FakeHttpServer server_;
};

// An allowed webhook of exactly `n` bytes.
std::string Padded(size_t n) {
  // The prefix is 39 bytes, so n must be at least 39. Padded(512) appends 473 'a's and Padded(513)
  // appends 474, which probes a 512-byte maximum.
  std::string u = "https://oapi.dingtalk.com/robot/send?x=";
  return u + std::string(n - u.size(), 'a');
}

TEST_F(DingTalkTest, WebhookRules) {
  Configure([](config::Config& c) {
    c.DingTalk.WebhookHostAllowlist = {"oapi.dingtalk.com", "1.2.3.4", "::1"};
  });
  // Taken together, the cases show the rules. The scheme must be https, and the host must match
  // exactly, ignoring case, with no subdomain or longer suffix. Any port is allowed. The path must
  // begin with /robot/send. Surrounding spaces are trimmed, and the URL may be at most 512 bytes.
  // IP hosts fail even when listed.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://oapi.dingtalk.com/robot/send?access_token=x", true},
      {" https://oapi.dingtalk.com/robot/sendmore ", true},
      {"https://OAPI.DingTalk.com/robot/send", true},
      {"https://oapi.dingtalk.com:8443/robot/send", true},
      {"https://oapi.dingtalk.com/robot", false},
      {"https://oapi.dingtalk.com/other/robot/send", false},
      {"http://oapi.dingtalk.com/robot/send", false},
      {"https://oapi.dingtalk.com.evil.test/robot/send", false},
      {"https://sub.oapi.dingtalk.com/robot/send", false},
      {"https://1.2.3.4/robot/send", false},
      {"https://[::1]/robot/send", false},
      {"ftp://oapi.dingtalk.com/robot/send", false},
      {"", false},
      {Padded(513), false},
      {Padded(512), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ValidateDingTalkWebhook(c.url);
    EXPECT_EQ(got.ok(), c.ok);
    // Every rejection shares one message, so the error does not say which rule failed.
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "invalid dingtalk webhook url");
    }
  }
  // With AllowInsecureWebhook set, the same host also passes over plain http.
  Configure([](config::Config& c) { c.DingTalk.AllowInsecureWebhook = true; });
  EXPECT_TRUE(ValidateDingTalkWebhook("http://oapi.dingtalk.com/robot/send").ok());
}

TEST(DingTalkText, SecretsAndMasks) {
  // A blank secret is valid, and the signing test below shows it leaves the URL unsigned. Any
  // other secret must start with uppercase SEC and be at most 128 bytes, so SEC plus 125 'a's
  // passes and SEC plus 126 fails.
  struct Secret {
    std::string in;
    bool ok;
  } secrets[] = {
      {"", true},        {"   ", true},
      {"SEC", true},     {"SECabc123", true},
      {"secabc", false}, {"SEC" + std::string(125, 'a'), true},
      {"XYZabc", false}, {"SEC" + std::string(126, 'a'), false},
  };
  for (const Secret& s : secrets) {
    SCOPED_TRACE(s.in);
    auto got = ValidateDingTalkSecret(s.in);
    EXPECT_EQ(got.ok(), s.ok);
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "invalid dingtalk secret");
    }
  }
  EXPECT_EQ(MaskDingTalkWebhook("  "), "");
  EXPECT_EQ(MaskDingTalkWebhook("123456789012"), "***");
  EXPECT_EQ(MaskDingTalkWebhook("1234567890123"), "12345678...0123");
  EXPECT_EQ(DingTalkChannelTarget("https://oapi.dingtalk.com/robot/send?access_token=abcd"),
            "dingtalk:https://...abcd");
}

TEST(DingTalkText, SigningKeepsTheWebhookParameters) {
  // A blank secret returns the webhook unchanged, parameter order included.
  auto plain = signDingTalkWebhook("https://h.test/robot/send?z=1&access_token=a", "  ", 5);
  EXPECT_EQ(*plain, "https://h.test/robot/send?z=1&access_token=a");

  // The stale sign parameter is replaced and the other parameters are kept. The query is rebuilt
  // through url::Values, so a%20b is decoded to "a b" and encoded again.
  auto signed_url = signDingTalkWebhook("https://h.test/robot/send?z=1&access_token=a%20b&sign=old",
                                        "SECabc", 1700000000123);
  ASSERT_TRUE(signed_url.ok());
  // The string to sign is the millisecond timestamp, a line feed and the secret. It is keyed with
  // the secret under HMAC-SHA256 and encoded in standard Base64.
  std::string want_sign = crypto::Base64Encode(
      crypto::Base64::kStd, crypto::HmacSha256("SECabc", "1700000000123\nSECabc"));
  platform::url::Values q;
  q.Set("access_token", "a b");
  q.Set("sign", want_sign);
  q.Set("timestamp", "1700000000123");
  q.Set("z", "1");
  EXPECT_EQ(*signed_url, "https://h.test/robot/send?" + q.Encode());
}

TEST_F(DingTalkTest, SendsASignedMarkdownMessage) {
  // This clock value becomes the timestamp parameter in milliseconds, 1700000000123.
  clock().Set(1700000000123);
  // The secret " SECtest " is trimmed before use, as the sign check below shows with key SECtest.
  auto sent =
      SendDingTalkMessage(Webhook(), " SECtest ", "标题", "正文\n\n", true, "https://d/", "按钮");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/robot/send");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  // The query after '?' is parsed rather than compared as a string, so the check does not depend
  // on parameter order.
  auto q = platform::url::ParseQuery(reqs[0].target.substr(reqs[0].target.find('?') + 1));
  EXPECT_EQ(q.Get("access_token"), "tok");
  EXPECT_EQ(q.Get("timestamp"), "1700000000123");
  EXPECT_EQ(q.Get("sign"),
            crypto::Base64Encode(crypto::Base64::kStd,
                                 crypto::HmacSha256("SECtest", "1700000000123\nSECtest")));
  // Both keywords were missing: trailing line feeds go, the keyword line comes.
  EXPECT_EQ(
      reqs[0].body,
      "{\"msgtype\":\"markdown\",\"markdown\":{\"title\":\"标题\",\"text\":\"正文\\n\\n\\u003e "
      "监控 · Vorkel\"},\"at\":{\"isAtAll\":true}}");

  // Without a secret the stored address is used as it is.
  ASSERT_TRUE(SendDingTalkMessage(Webhook(), "", "监控 Vorkel", "x", false, "", "").ok());
  EXPECT_EQ(server_.Requests()[1].target, "/robot/send?access_token=tok");
  // The title already holds both keywords, so the text "x" gets no keyword line, and isAtAll
  // follows the false argument.
  EXPECT_EQ(server_.Requests()[1].body,
            "{\"msgtype\":\"markdown\",\"markdown\":{\"title\":\"监控 Vorkel\",\"text\":\"x\"},"
            "\"at\":{\"isAtAll\":false}}");
}

TEST_F(DingTalkTest, ActionCardBodies) {
  // The format name is matched without regard to case: ACTIONCARD here and actionCard later both
  // produce actionCard bodies.
  UseWebhookServer([](config::Config& c) { c.DingTalk.MessageFormat = "ACTIONCARD"; });
  // A blank button title falls back to a default title, while the non-blank URL is sent untrimmed.
  // A blank URL, as in the next call, drops the button fields even though a title is given.
  ASSERT_TRUE(SendDingTalkMessage(Webhook(), "", "监控", "<b>&", true, " https://d/x ", " ").ok());
  ASSERT_TRUE(SendDingTalkMessage(Webhook(), "", "监控", "Vorkel", true, "  ", "按钮").ok());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[0].body,
      "{\"msgtype\":\"actionCard\",\"actionCard\":{\"title\":\"监控\",\"text\":"
      "\"\\u003cb\\u003e\\u0026\\n\\n\\u003e Vorkel\",\"btnOrientation\":\"0\",\"singleTitle\":"
      "\"查看详情\",\"singleURL\":\" https://d/x \"}}");
  // "Vorkel" is already in the text and the title supplies the other keyword, so nothing is
  // appended.
  EXPECT_EQ(reqs[1].body,
            "{\"msgtype\":\"actionCard\",\"actionCard\":{\"title\":\"监控\",\"text\":\"Vorkel\","
            "\"btnOrientation\":\"0\"}}");
}

TEST_F(DingTalkTest, TestMessageAndItsKeywordLine) {
  // A blank app name falls back to Vorkel in the title, the link label and the register button.
  UseWebhookServer([](config::Config& c) {
    c.App.Name = " ";
    c.DingTalk.MessageFormat = "actionCard";
  });
  // The account name goes into the text as is and into the register link URL-encoded, so ann lee
  // becomes ann%20lee. The time shown comes from the test clock.
  ASSERT_TRUE(SendDingTalkTest(Webhook(), "", "ann lee").ok());
  auto card = *Body(0).Find("actionCard");
  EXPECT_EQ(card.Find("title")->AsString(), "Vorkel · 监控告警测试");
  EXPECT_EQ(
      card.Find("text")->AsString(),
      "#### ✅ 钉钉机器人已连接\n\n> 您已成功配置 **监控** 告警通道，后续站点异常将推送到本群。"
      "\n\n---\n\n**账号**：ann lee\n\n**时间**：2024-03-10 12:00:00\n\n---\n\n"
      "[Vorkel](https://mon.example.test/)");
  EXPECT_EQ(card.Find("singleTitle")->AsString(), "邀请好友使用 Vorkel");
  EXPECT_EQ(card.Find("singleURL")->AsString(), "https://mon.example.test/register?ref=ann%20lee");

  // This returns to the default markdown format, whose text has no register link. The name 站点
  // lacks Vorkel, so a "> Vorkel" keyword line follows the link.
  UseWebhookServer([](config::Config& c) { c.App.Name = "站点"; });
  ASSERT_TRUE(SendDingTalkTest(Webhook(), "", "ann").ok());
  auto md = *Body(1).Find("markdown");
  EXPECT_EQ(md.Find("title")->AsString(), "站点 · 监控告警测试");
  std::string text = md.Find("text")->AsString();
  EXPECT_TRUE(platform::HasSuffix(text, "[站点](https://mon.example.test/)\n\n> Vorkel")) << text;
  EXPECT_EQ(text.find("register"), std::string::npos);

  // Each refusal happens before any request is made: disabled alerts, a lowercase "sec" secret,
  // and a host outside the localhost allow-list. Only the two earlier sends reach the server.
  UseWebhookServer([](config::Config& c) { c.DingTalk.Enabled = false; });
  EXPECT_EQ(SendDingTalkTest(Webhook(), "", "ann").error().message(), "dingtalk alerts disabled");
  UseWebhookServer();
  EXPECT_EQ(SendDingTalkTest(Webhook(), "sec", "ann").error().message(), "invalid dingtalk secret");
  EXPECT_EQ(SendDingTalkTest("http://127.0.0.1/robot/send", "", "ann").error().message(),
            "invalid dingtalk webhook url");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(DingTalkTest, ResendsOnceWhenTheRobotAsks) {
  // The handler runs on the server's thread, so the timestamps and the threshold are guarded by
  // mu.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  int answer_ok_after = 100;
  server_.SetHandler([&](const RecordedRequest&) {
    std::scoped_lock lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    // Errcode 300004 is returned until more than answer_ok_after requests have arrived; 100 keeps
    // both attempts failing.
    return static_cast<int>(at.size()) > answer_ok_after ? Reply(0) : Reply(300004, "busy");
  });
  auto sent = SendDingTalkMessage(Webhook(), "SECx", "监控", "Vorkel", false, "", "");
  // The client resends once, at least 200 ms later, then gives up and reports the last reply's
  // errcode and errmsg.
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "dingtalk errcode=300004 errmsg=busy");
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(200));

  {
    std::scoped_lock lock(mu);
    at.clear();
    // With the threshold at 1, the first attempt is refused and the resend succeeds, which is
    // still two requests.
    answer_ok_after = 1;
  }
  EXPECT_TRUE(SendDingTalkMessage(Webhook(), "SECx", "监控", "Vorkel", false, "", "").ok());
  EXPECT_EQ(at.size(), 2u);
}

TEST_F(DingTalkTest, RepliesThatDoNotParse) {
  // A 5000-byte errmsg, a redirect, an empty body and an HTML error page all fail as parse errors.
  // Errcode 310000 is reported as a robot error and, unlike 300004, is not resent.
  struct Case {
    std::string name;
    ScriptedResponse reply;
    std::string prefix;
  } cases[] = {
      {"long",
       ScriptedResponse::Text(200, "{\"errcode\":0,\"errmsg\":\"" + std::string(5000, 'a') + "\"}"),
       "dingtalk response parse: "},
      {"redirect", ScriptedResponse::Redirect(302, "/robot/send2"), "dingtalk response parse: "},
      {"empty", ScriptedResponse::Text(200, ""), "dingtalk response parse: "},
      {"html", ScriptedResponse::Text(502, "<html>bad gateway</html>"),
       "dingtalk response parse: "},
      {"refused", Reply(310000, "sign not match"), "dingtalk errcode=310000 errmsg=sign not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures its own copy of the reply rather than a reference into the cases array.
    ScriptedResponse reply = c.reply;
    server_.SetHandler([reply](const RecordedRequest&) { return reply; });
    size_t before = server_.RequestCount();
    auto sent = SendDingTalkMessage(Webhook(), "", "监控", "Vorkel", false, "", "");
    ASSERT_FALSE(sent.ok());
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(sent.error().message().rfind(c.prefix, 0), 0u) << sent.error().message();
    EXPECT_EQ(server_.RequestCount(), before + 1);  // never followed, never resent
  }
}

TEST_F(DingTalkTest, TransportErrorsLeaveOutTheSignedQuery) {
  // The server is destroyed at the end of this block, leaving a port with nothing listening, so
  // the send fails in transport.
  std::string closed;
  {
    FakeHttpServer gone;
    closed = "http://localhost:" + std::to_string(gone.port()) + "/robot/send?access_token=tok";
  }
  // With a secret, the request URL carries access_token, timestamp and sign. The error must name
  // the path but include none of the query.
  auto sent = SendDingTalkMessage(closed, "SECx", "监控", "Vorkel", false, "", "");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message().find("access_token"), std::string::npos)
      << sent.error().message();
  EXPECT_EQ(sent.error().message().find("sign="), std::string::npos);
  EXPECT_NE(sent.error().message().find("/robot/send"), std::string::npos);
}

TEST_F(DingTalkTest, PerUserDailyLimit) {
  // Alerts are capped at two per user per day; test messages bypass the cap.
  UseWebhookServer([](config::Config& c) { c.DingTalk.DailyLimitAlert = 2; });
  NotifyPool pool({.threads = 1});
  DingTalkClient client(&pool);
  DingTalkSendOpts opts{"监控", "Vorkel", false, "", ""};
  // User 1 dispatches three alerts, and the third is refused by the cap; user 2 dispatches one.
  // Counts are kept per user, so three requests arrive.
  for (int i = 0; i < 3; ++i)
    client.dispatchDingTalk(1, Webhook(), "", 10 + i, "monitor down", opts);
  client.dispatchDingTalk(2, Webhook(), "", 20, "monitor down", opts);
  // dispatchDingTalk only queues work on the pool, so the test waits for the pool to drain before
  // counting.
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(20)));
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(client.DailyCountForTest(1), 2);
  EXPECT_EQ(client.DailyCountForTest(2), 1);

  // Failed sends are not counted.
  server_.SetHandler([](const RecordedRequest&) { return Reply(1, "no"); });
  // The failing reply still reaches the server as the fourth request, but user 2's count stays at
  // 1.
  client.dispatchDingTalk(2, Webhook(), "", 20, "monitor down", opts);
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(20)));
  EXPECT_EQ(client.DailyCountForTest(2), 1);
  server_.SetHandler([](const RecordedRequest&) { return Reply(0); });

  // Test messages are sent whatever the count.
  ASSERT_TRUE(SendDingTalkTest(Webhook(), "", "ann").ok());
  // Five requests in all: three alerts, the failed one and this test message.
  EXPECT_EQ(server_.RequestCount(), 5u);

  // A day later user 1's count starts again from zero, so this alert is sent and counted as 1.
  clock().AdvanceSec(86400);
  client.dispatchDingTalk(1, Webhook(), "", 10, "monitor down", opts);
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(20)));
  EXPECT_EQ(server_.RequestCount(), 6u);
  EXPECT_EQ(client.DailyCountForTest(1), 1);
}

}  // namespace
}  // namespace vorkel::notify

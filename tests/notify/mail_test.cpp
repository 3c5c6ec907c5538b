/*
 * Tests the SMTP mail sender and the alert mailer against a local fake SMTP server. It covers the
 * MIME headers and Base64 body, when PLAIN authentication and STARTTLS are used, and daily send
 * limits under concurrency. It also covers refusing line breaks in headers, RFC 2047 encoding of
 * names and subjects, Message-ID and Date formats, the daily JSON log with share tokens redacted,
 * and the pool-based notifiers. MailTest points the mail config at a fake server through Configure
 * and reads back the day's log file. DecodeWords and HeaderValue take apart raw message data so
 * tests can check folding and encoding.
 */
#include "notify/mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "notify/alert_mail.h"
#include "notify/alerts_test_util.h"
#include "notify/notify_pool.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "support/fake_smtp_server.h"
#include "support/test_cert.h"

namespace vorkel::notify {
namespace {

namespace crypto = platform::crypto;
using testing::AlertsTest;
using vorkel::testing::FakeSmtpServer;

class MailTest : public AlertsTest {
 protected:
  // Configure does not keep edits from earlier calls, so every mail setting is set here. A limit
  // of 0 leaves sends uncapped in these tests, while 1 and 5 cap successful non-test mails per
  // local day.
  void UseServer(const FakeSmtpServer& server, int limit = 0) {
    int port = server.port();
    Configure([&](config::Config& c) {
      c.Mail.Enable = true;
      c.Mail.SmtpHost = "127.0.0.1";
      c.Mail.SmtpPort = port;
      c.Mail.SmtpUser = "mailer";
      c.Mail.SmtpPass = "s3cret";
      c.Mail.FromEmail = "alerts@vorkel.test";
      c.Mail.FromName = " Vorkel 告警 ";
      c.Mail.DailyLimitAlert = limit;
    });
  }
  // The CA file lets the sender verify the test certificate when TLS is used, and the 10-second
  // timeout bounds each send.
  MailSender::Options SenderOptions() {
    MailSender::Options o;
    o.ca_file = vorkel::testing::GetTestCert().ca_file;
    o.timeout = std::chrono::seconds(10);
    return o;
  }
  // There is one log file per local date, named from the clock's current day, so advancing the
  // clock a day moves the path to a new file.
  std::string LogPath() {
    return dir() + "/cache/mail_log/" + platform::LocalDate(clock().NowUnix()) + ".log";
  }
  // Each non-empty line is one JSON object; a line that fails to parse fails the test and is
  // skipped.
  std::vector<platform::json::Value> LogLines() {
    std::vector<platform::json::Value> out;
    for (const std::string& line : platform::Split(ReadText(LogPath()), "\n")) {
      if (line.empty()) continue;
      auto v = platform::json::Parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
};

TEST_F(MailTest, SendsARealMailWithItsHeadersAndShortBodyLines) {
  FakeSmtpServer server;  // plain, STARTTLS offered
  UseServer(server);
  MailSender sender(SenderOptions());
  // 500 ASCII bytes plus multibyte characters make the Base64 body long enough to span several
  // lines.
  std::string html = "<p>" + std::string(500, 'x') + "中文</p>";
  auto sent =
      sender.SendMailHTML("ops@example.test", "【站点】监控异常：API", html, kMailTypeDown, 42);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  // Any port but 465 and 587 stays unencrypted even though STARTTLS is offered; PLAIN goes to
  // the local host only.
  EXPECT_FALSE(m.tls);
  EXPECT_TRUE(m.authenticated);
  EXPECT_EQ(m.auth_user, "mailer");
  // Only the first 20 bytes, the bracketed sender, are compared, leaving room for parameters after
  // it.
  EXPECT_EQ(m.mail_from.substr(0, 20), "<alerts@vorkel.test>");
  EXPECT_EQ(m.rcpt, std::vector<std::string>{"<ops@example.test>"});
  auto commands = server.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "STARTTLS"), 0);

  // A blank line separates headers from body; exactly eight headers are expected, in this order.
  size_t split = m.data.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::vector<std::string> head = platform::Split(m.data.substr(0, split), "\r\n");
  ASSERT_EQ(head.size(), 8u) << m.data.substr(0, split);
  EXPECT_EQ(head[0], "Date: Sun, 10 Mar 2024 12:00:00 +0800");
  // The configured name is trimmed and then sent as a single UTF-8 B encoded word.
  EXPECT_EQ(head[1], "From: =?UTF-8?B?" + crypto::Base64Encode(crypto::Base64::kStd, "Vorkel 告警") +
                         "?= <alerts@vorkel.test>");
  EXPECT_EQ(head[2], "To: ops@example.test");
  EXPECT_EQ(head[3], "Subject: =?UTF-8?B?" +
                         crypto::Base64Encode(crypto::Base64::kStd, "【站点】监控异常：API") + "?=");
  // The Message-ID sits under the sender's domain.
  EXPECT_TRUE(platform::HasPrefix(head[4], "Message-ID: <")) << head[4];
  EXPECT_TRUE(platform::HasSuffix(head[4], "@vorkel.test>")) << head[4];
  EXPECT_EQ(head[5], "MIME-Version: 1.0");
  EXPECT_EQ(head[6], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(head[7], "Content-Transfer-Encoding: base64");
  // All Base64 lines but the last are exactly 76 characters. Joining and decoding them must return
  // the original HTML.
  std::string body(platform::TrimRight(m.data.substr(split + 4), "\r\n"));
  std::vector<std::string> lines = platform::Split(body, "\r\n");
  ASSERT_GT(lines.size(), 2u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u) << i;
  EXPECT_LE(lines.back().size(), 76u);
  auto decoded = crypto::Base64Decode(crypto::Base64::kStd, platform::Join(lines, ""));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, html);
  // One successful alert mail counts toward the daily total.
  EXPECT_EQ(sender.DailyCountForTest(), 1);
}

TEST_F(MailTest, PlainCredentialsNeverGoToARemoteHost) {
  FakeSmtpServer server;
  UseServer(server);
  // This is a copy of the config, so SendAdminTestMail can be pointed at another host without
  // touching the global config.
  config::MailConfig mail = config::GetConfig()->Mail;
  mail.SmtpHost = "127.0.0.2";  // not named as the local host
  MailSender sender(SenderOptions());
  // With a user name set on an unencrypted port, the refusal comes before any SMTP command reaches
  // the server.
  auto sent = sender.SendAdminTestMail(&mail, "ops@example.test", "s", "<p>x</p>");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(),
            "smtp: refusing PLAIN authentication over an unencrypted connection to 127.0.0.2");
  EXPECT_TRUE(server.Commands().empty());
  // Without a user name nothing is authenticated and the mail goes out.
  mail.SmtpHost = "127.0.0.1";
  // A blank user name counts as none, so AUTH is skipped and the mail is still sent.
  mail.SmtpUser = "  ";
  ASSERT_TRUE(sender.SendAdminTestMail(&mail, "ops@example.test", "s", "<p>x</p>").ok());
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_FALSE(server.Mails()[0].authenticated);
}

TEST_F(MailTest, RefusalsBeforeConnectingLeaveNoLogLine) {
  FakeSmtpServer server;
  // With a cap of one, the first send takes the day's only slot.
  UseServer(server, 1);
  MailSender sender(SenderOptions());
  ASSERT_TRUE(sender.SendMailHTML("a@example.test", "s", "b", kMailTypeDown, 1).ok());
  // Each refusal below happens before connecting, so none of them writes a log line.
  EXPECT_EQ(sender.SendMailHTML("a@example.test", "s", "b", kMailTypeDown, 1).error().message(),
            "daily mail limit reached");
  // A blank recipient is treated as "mail not configured", as are an empty From address and a null
  // config.
  EXPECT_EQ(sender.SendMailHTML("  ", "s", "b", kMailTypeDown, 1).error().message(),
            "mail not configured");
  config::MailConfig no_from = config::GetConfig()->Mail;
  no_from.FromEmail = "";
  EXPECT_EQ(sender.SendAdminTestMail(&no_from, "a@example.test", "s", "b").error().message(),
            "mail not configured");
  EXPECT_EQ(sender.SendAdminTestMail(nullptr, "a@example.test", "s", "b").error().message(),
            "mail not configured");
  Configure([](config::Config& c) { c.Mail.Enable = false; });
  EXPECT_EQ(sender.SendMailHTML("a@example.test", "s", "b", kMailTypeDown, 1).error().message(),
            "mail disabled");
  // Only the successful first send was logged.
  EXPECT_EQ(LogLines().size(), 1u);

  // The next local day starts a new count.
  UseServer(server, 1);
  clock().AdvanceSec(86400);
  EXPECT_TRUE(sender.SendMailHTML("a@example.test", "s", "b", kMailTypeDown, 1).ok());
}

TEST_F(MailTest, DailyLimitHoldsUnderABurst) {
  FakeSmtpServer server;
  UseServer(server, 5);
  MailSender sender(SenderOptions());
  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> threads;
  // Twenty threads race for five slots. Exactly five mails must go out and the other fifteen must
  // see the limit message, so slots are taken without overshooting the cap.
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto sent = sender.SendMailHTML("ops@example.test", "s", "<p>b</p>", kMailTypeDown, 1);
      if (sent.ok()) {
        ++ok;
      } else if (sent.error().message() == "daily mail limit reached") {
        ++limited;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(limited.load(), 15);
  EXPECT_EQ(server.Mails().size(), 5u);
  EXPECT_EQ(sender.DailyCountForTest(), 5);
}

TEST_F(MailTest, FailedSendsGiveTheirSlotBack) {
  // The fake server refuses authentication with a 535 reply, so the send fails after connecting.
  FakeSmtpServer refusing({.refuse_auth = true});
  UseServer(refusing, 1);
  MailSender sender(SenderOptions());
  auto failed = sender.SendMailHTML("ops@example.test", "s", "b", kMailTypeDown, 9);
  ASSERT_FALSE(failed.ok());
  // The reserved slot is released on failure, bringing the count back to 0, so with a cap of 1 the
  // later send still goes through.
  EXPECT_EQ(sender.DailyCountForTest(), 0);
  auto lines = LogLines();
  // Failures after connecting are logged with status 0 and the same error text that is returned to
  // the caller.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Find("status")->AsInt(), 0);
  EXPECT_EQ(lines[0].Find("error_msg")->AsString(), failed.error().message());
  EXPECT_NE(failed.error().message().find("535"), std::string::npos) << failed.error().message();

  FakeSmtpServer server;
  UseServer(server, 1);
  EXPECT_TRUE(sender.SendMailHTML("ops@example.test", "s", "b", kMailTypeDown, 9).ok());
}

TEST_F(MailTest, AddressesWithLineBreaksAreRefused) {
  FakeSmtpServer server;
  UseServer(server);
  MailSender sender(SenderOptions());
  // A CRLF that would add a Bcc header and a trailing LF are both refused.
  const char* cases[] = {"ops@example.test\r\nBcc: x@evil.test", "ops@example.test\n"};
  for (const char* to : cases) {
    EXPECT_EQ(sender.SendMailHTML(to, "s", "b", kMailTypeDown, 1).error().message(),
              "mail header holds CR, LF or NUL");
  }
  config::MailConfig mail = config::GetConfig()->Mail;
  // The string is 19 bytes: the 18-byte address plus a NUL, which the plain C-string constructor
  // would drop.
  mail.FromEmail = std::string("alerts@vorkel.test\0", 19);
  EXPECT_EQ(sender.SendAdminTestMail(&mail, "ops@example.test", "s", "b").error().message(),
            "mail header holds CR, LF or NUL");
  // Header checks run before connecting and before a slot is taken.
  EXPECT_TRUE(server.Commands().empty());
  EXPECT_EQ(sender.DailyCountForTest(), 0);
}

// The decoded text of the encoded words of one header value, checking each word's length.
std::string DecodeWords(const std::string& value) {
  std::string out;
  // Folded header lines are split on CRLF and each is trimmed; one line may hold several
  // space-separated words.
  for (const std::string& line : platform::Split(value, "\r\n")) {
    std::string_view rest = platform::TrimSpace(line);
    while (!rest.empty()) {
      size_t end = rest.find("?=");
      EXPECT_TRUE(platform::HasPrefix(rest, "=?UTF-8?B?")) << rest;
      // Stops and returns what was decoded so far if a word lacks the =?UTF-8?B? opener or the ?=
      // closer.
      if (end == std::string_view::npos || !platform::HasPrefix(rest, "=?UTF-8?B?")) return out;
      // end + 2 is the whole word's length including ?=, which must stay within 75 characters.
      EXPECT_LE(end + 2, 75u);
      // The payload starts after the 10-byte =?UTF-8?B? opener and ends before ?=.
      auto text = crypto::Base64Decode(crypto::Base64::kStd, rest.substr(10, end - 10));
      EXPECT_TRUE(text.ok());
      if (text.ok()) {
        // Each word must decode to whole UTF-8 characters on its own, so the encoder may split
        // only between characters.
        EXPECT_TRUE(platform::IsValidUTF8(*text)) << "a word cut inside a character";
        out += *text;
      }
      rest = platform::TrimSpace(rest.substr(end + 2));
    }
  }
  return out;
}

// The value of header `name` in `message`, continuation lines included.
std::string HeaderValue(const std::string& message, const std::string& name) {
  // Requiring CRLF before the name matches only a whole header name at a line start, so a header
  // on the message's first line is not found.
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the CRLF, the name and ": ", which is 4 bytes plus the name.
  at += name.size() + 4;
  size_t end = at;
  // A CRLF followed by a space continues the header. The value ends at the first CRLF not followed
  // by a space and keeps its inner CRLFs.
  while ((end = message.find("\r\n", end)) != std::string::npos && message[end + 2] == ' ') {
    end += 2;
  }
  return message.substr(at, end - at);
}

TEST_F(MailTest, NamesAndSubjectsBecomeSafeHeaderText) {
  FakeSmtpServer server;
  UseServer(server);
  MailSender sender(SenderOptions());
  // Line breaks in names and subjects collapse to one space, a tab becomes a space and NUL is
  // dropped, so no extra header survives. Names containing characters such as ':', ',', '@' or '"'
  // are quoted, with inner quotes escaped. A plain ASCII name stays bare, and an empty name leaves
  // the address without angle brackets.
  struct Case {
    std::string from_name, subject;
    std::string want_from;     // the From line's value
    std::string want_subject;  // the decoded subject
  } cases[] = {
      {"Ops\r\nBcc: x@evil.test", "监控异常：API\r\n\tBcc: x@evil.test",
       "\"Ops Bcc: x@evil.test\" <alerts@vorkel.test>", "监控异常：API Bcc: x@evil.test"},
      {"Ops, Team", std::string("a\0b\tc", 5), "\"Ops, Team\" <alerts@vorkel.test>", "ab c"},
      {"Say \"hi\"", "s", "\"Say \\\"hi\\\"\" <alerts@vorkel.test>", "s"},
      {"Vorkel Ops", "s", "Vorkel Ops <alerts@vorkel.test>", "s"},
      {"", "s", "alerts@vorkel.test", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_name);
    // Only the name changes in this copy. Admin test mails are not capped, so the loop can send
    // many.
    config::MailConfig mail = config::GetConfig()->Mail;
    mail.FromName = c.from_name;
    ASSERT_TRUE(sender.SendAdminTestMail(&mail, "ops@example.test", c.subject, "b").ok());
    std::string data = server.Mails().back().data;
    EXPECT_EQ(HeaderValue(data, "From"), c.want_from);
    EXPECT_EQ(DecodeWords(HeaderValue(data, "Subject")), c.want_subject);
  }

  // A non-ASCII name is encoded; a long subject is cut into words on character boundaries.
  config::MailConfig mail = config::GetConfig()->Mail;
  mail.FromName = "监控中心, 值班";
  std::string subject = "【站点】监控异常：";
  // The 200 iterations add 67 multibyte characters (each i divisible by 3, from 0 to 198) and 133
  // 'x's. This forces the subject into more than five folded lines.
  for (int i = 0; i < 200; ++i) subject += i % 3 == 0 ? "名" : "x";
  ASSERT_TRUE(sender.SendAdminTestMail(&mail, "ops@example.test", subject, "b").ok());
  std::string data = server.Mails().back().data;
  std::string from = HeaderValue(data, "From");
  ASSERT_TRUE(platform::HasSuffix(from, " <alerts@vorkel.test>")) << from;
  EXPECT_EQ(DecodeWords(from.substr(0, from.size() - 21)), "监控中心, 值班");
  std::string value = HeaderValue(data, "Subject");
  EXPECT_GT(platform::Split(value, "\r\n").size(), 5u);
  EXPECT_EQ(DecodeWords(value), subject);
  // Every header line must stay within the 998-byte line limit of RFC 5322.
  for (const std::string& line : platform::Split(data.substr(0, data.find("\r\n\r\n")), "\r\n")) {
    EXPECT_LE(line.size(), 998u);
  }
}

TEST_F(MailTest, MessageIDsAreUniqueUnderTheSenderDomain) {
  std::string a = NewMessageID("alerts@vorkel.test"), b = NewMessageID("alerts@vorkel.test");
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::HasSuffix(a, "@vorkel.test")) << a;
  // 44 bytes is a 32-character unique part plus the 12-byte "@vorkel.test". A sender without '@'
  // falls back to localhost.
  EXPECT_EQ(a.size(), 32u + 12u);
  EXPECT_TRUE(platform::HasSuffix(NewMessageID("nobody"), "@localhost"));
  // TZ is changed so that MailDate formats the epoch in a -0500 zone, checking that day, date and
  // offset roll back to 1969.
  setenv("TZ", "EST+5", 1);
  tzset();
  EXPECT_EQ(MailDate(0), "Wed, 31 Dec 1969 19:00:00 -0500");
}

TEST_F(MailTest, LogLineKeepsNoShareToken) {
  FakeSmtpServer server;
  UseServer(server);
  MailSender sender(SenderOptions());
  // The t= value of this share link must not reach the log, while the mail itself still carries
  // it.
  std::string link = "https://mon.example.test/share/monitor?t=eHx5fDE3MTA.0123456789abcdef";
  // The 6000 'y's push the logged body past its 5000-byte cap.
  std::string html = "<a href=\"" + link + "\">查看详情</a>" + std::string(6000, 'y');
  ASSERT_TRUE(sender.SendMailHTML("ops@example.test", "主题", html, kMailTypeDown, 42).ok());
  ASSERT_TRUE(
      sender
          .SendAdminTestMail(&config::GetConfig()->Mail, "admin@example.test", "test", "<p>hi</p>")
          .ok());
  std::string text = ReadText(LogPath());
  // The log file is readable and writable only by its owner.
  EXPECT_EQ(ModeOf(LogPath()), 0600);
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.find("<"), std::string::npos);  // escaped as \u003c

  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const auto& l = lines[0];
  std::vector<std::string> keys;
  for (const auto& m : l.members()) keys.push_back(m.key);
  // Each line holds exactly these nine fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "error_msg", "mail_type", "related_id",
                                            "status", "subject", "time", "to_email", "ts"}));
  std::string body = l.Find("body")->AsString();
  // The body is redacted first, then cut to 5000 bytes and marked with "...", for 5003 bytes in
  // all.
  EXPECT_EQ(body.size(), 5003u);
  EXPECT_TRUE(platform::HasPrefix(
      body, "<a href=\"https://mon.example.test/share/monitor?t=[redacted]\">查看详情</a>yyy"))
      << body.substr(0, 100);
  EXPECT_EQ(body.substr(5000), "...");
  EXPECT_EQ(l.Find("error_msg")->AsString(), "");
  EXPECT_EQ(l.Find("mail_type")->AsString(), "monitor_down");
  EXPECT_EQ(l.Find("related_id")->AsInt(), 42);
  EXPECT_EQ(l.Find("status")->AsInt(), 1);
  EXPECT_EQ(l.Find("subject")->AsString(), "主题");
  // time is the clock's local time formatted as text, while ts is the same instant in Unix
  // seconds.
  EXPECT_EQ(l.Find("time")->AsString(), "2024-03-10 12:00:00");
  EXPECT_EQ(l.Find("to_email")->AsString(), "ops@example.test");
  EXPECT_EQ(l.Find("ts")->AsInt(), clock().NowUnix());
  // The admin test mail is logged as admin_test with related_id 0.
  EXPECT_EQ(lines[1].Find("mail_type")->AsString(), "admin_test");
  EXPECT_EQ(lines[1].Find("related_id")->AsInt(), 0);
  // The mail itself carries the working link.
  auto decoded = crypto::Base64Decode(
      crypto::Base64::kStd,
      platform::ReplaceAll(
          server.Mails()[0].data.substr(server.Mails()[0].data.find("\r\n\r\n") + 4), "\r\n", ""));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, html);
  // Test mails are neither limited nor counted.
  EXPECT_EQ(sender.DailyCountForTest(), 1);
}

TEST(MailRedaction, ShareTokens) {
  // Only the t parameter of /share/ links is replaced, whether it follows ?t= or &amp;t=, up to a
  // space or quote. Every occurrence is redacted, and other paths keep their t value.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x /share/monitor?t=abc.def y", "x /share/monitor?t=[redacted] y"},
      {"\"/share/report?a=1&amp;t=Zz-_9.0f\"", "\"/share/report?a=1&amp;t=[redacted]\""},
      {"/share/monitor?t=a /share/monitor?t=b",
       "/share/monitor?t=[redacted] /share/monitor?t=[redacted]"},
      {"/other?t=keep", "/other?t=keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactShareTokens(c.in), c.want);
  }
}

TEST_F(MailTest, NotifiersSendOnThePoolAndLogFailures) {
  FakeSmtpServer server;
  UseServer(server);
  // Configure does not keep earlier edits, so the mail settings just applied are copied in along
  // with the app name.
  Configure([&](config::Config& c) {
    c.App.Name = "站点";
    c.Mail = config::GetConfig()->Mail;
  });
  MailSender sender(SenderOptions());
  // With two worker threads the mails can arrive in any order, which is why the logged types are
  // sorted before comparing.
  NotifyPool pool({.threads = 2});
  SmtpAlertMailer mailer(&sender, &pool);
  ASSERT_TRUE(mailer.MailAlertsEnabled());
  mailer.NotifyMonitorDown("ops@example.test", "API", "https://x.test/", "", 200, 503, "timeout",
                           "https://d.test/", 42);
  mailer.NotifyMonitorDownReminder("ops@example.test", "API", "https://x.test/", "", 200, 503,
                                   "timeout", "https://d.test/", 42, 3);
  mailer.NotifyMonitorRecovery("ops@example.test", "API", "https://x.test/", "主站", 88,
                               "https://d.test/", 42);
  // Each notifier only queues its mail on the pool and returns, so the test waits for all three to
  // finish.
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(20)));
  ASSERT_EQ(server.Mails().size(), 3u);
  std::vector<std::string> types;
  for (const auto& l : LogLines()) types.push_back(l.Find("mail_type")->AsString());
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"monitor_down", "monitor_down_reminder",
                                             "monitor_recovery"}));

  std::vector<std::string> logged;
  // The log sink captures failures on the pool, where there is no caller to return an error to.
  platform::SetLogSinkForTest([&](std::string_view line) { logged.emplace_back(line); });
  // `bad` copies the working settings; only the host is then changed, to one where PLAIN is
  // refused.
  config::MailConfig bad = config::GetConfig()->Mail;
  Configure([&](config::Config& c) {
    c.Mail = bad;
    c.Mail.SmtpHost = "127.0.0.2";
  });
  mailer.NotifyMonitorDown("ops@example.test", "API", "u", "", 200, 503, "t", "", 42);
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(20)));
  platform::SetLogSinkForTest(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  // The log line names the notification kind, the related id and the recipient before the error
  // text.
  EXPECT_NE(logged[0].find("[mail] monitor down id=42 to=ops@example.test: smtp: refusing PLAIN"),
            std::string::npos)
      << logged[0];

  // With mail disabled, the notifier reports alerts off and sends nothing, so the mail count stays
  // at three.
  Configure([&](config::Config& c) {
    c.Mail = bad;
    c.Mail.Enable = false;
  });
  EXPECT_FALSE(mailer.MailAlertsEnabled());
  mailer.NotifyMonitorDown("ops@example.test", "API", "u", "", 200, 503, "t", "", 42);
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_EQ(server.Mails().size(), 3u);
}

}  // namespace
}  // namespace vorkel::notify

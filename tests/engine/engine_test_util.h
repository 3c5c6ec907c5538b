// Fixture of the engine tests: a fresh database, a private project root with a configuration
// in memory, recording mail and DingTalk notifiers, and a settable clock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "engine/engine.h"
#include "notify/alerts_test_util.h"
#include "notify/dingtalk_alerts.h"
#include "notify/mail.h"
#include "platform/base/format.h"
#include "support/test_db.h"

namespace vorkel::engine::testing {

// Records every notifier call as one line of text.
class RecordingMailer final : public notify::AlertMailer {
 public:
  // It is atomic so a test can switch mail alerts off while engine threads read the flag through
  // MailAlertsEnabled.
  std::atomic<bool> enabled{true};

  bool MailAlertsEnabled() override { return enabled.load(); }
  void NotifyMonitorDown(const std::string& to, const std::string& name, const std::string&,
                         const std::string& node_label, int64_t expected, int64_t status,
                         const std::string& error_type, const std::string& link,
                         int64_t id) override {
    // Unnamed parameters are left out of the line, so the test tables compare only these fields,
    // and the link shrinks to " link" or " nolink".
    Add(platform::Sprintf("down to=%s name=%s node=%s expected=%d status=%d error=%s id=%d%s", to,
                          name, node_label, expected, status, error_type, id, LinkMark(link)));
  }
  void NotifyMonitorDownReminder(const std::string& to, const std::string& name,
                                 const std::string&, const std::string&, int64_t, int64_t status,
                                 const std::string&, const std::string& link, int64_t id,
                                 int64_t reminder) override {
    // n is the reminder count; in the scheduler test the first reminder after the down alert
    // records n=2.
    Add(platform::Sprintf("reminder to=%s name=%s status=%d id=%d n=%d%s", to, name, status, id,
                          reminder, LinkMark(link)));
  }
  void NotifyMonitorRecovery(const std::string& to, const std::string& name, const std::string&,
                             const std::string&, int64_t response_ms, const std::string& link,
                             int64_t id) override {
    Add(platform::Sprintf("recovery to=%s name=%s ms=%d id=%d%s", to, name, response_ms, id,
                          LinkMark(link)));
  }

  // Returns a copy made under the lock, so the caller can inspect it while probe threads keep
  // appending.
  std::vector<std::string> Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    calls_.clear();
  }

  // " link" when the detail link is a share link, so the tables need not spell tokens.
  static std::string LinkMark(const std::string& link) {
    // For example, ".../share/monitor?t=abc" gives " link" and an empty link gives " nolink"; the
    // leading space lets it follow the id directly in the format.
    return link.find("/share/monitor?t=") != std::string::npos ? " link" : " nolink";
  }

 private:
  // Every append takes mu_, because notifier calls can arrive from several probe threads at once.
  void Add(std::string s) {
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Uses the same recording pattern as RecordingMailer; only its down line carries the webhook and
// secret, so a test can check what the channel configuration passed to the sender.
class RecordingDingTalk final : public notify::DingTalkNotifier {
 public:
  std::atomic<bool> enabled{true};

  bool DingTalkAlertsEnabled() override { return enabled.load(); }
  void NotifyMonitorDownDingTalk(int64_t user, const std::string& webhook, const std::string& secret,
                                 const std::string& name, const std::string&,
                                 const std::string& label, int64_t, int64_t status,
                                 const std::string&, const std::string& link,
                                 int64_t id) override {
    Add(platform::Sprintf("down user=%d hook=%s secret=%s name=%s node=%s status=%d id=%d%s", user,
                          webhook, secret, name, label, status, id,
                          RecordingMailer::LinkMark(link)));
  }
  void NotifyMonitorDownReminderDingTalk(int64_t user, const std::string&, const std::string&,
                                         const std::string& name, const std::string&,
                                         const std::string&, int64_t, int64_t status,
                                         const std::string&, const std::string& link, int64_t id,
                                         int64_t reminder) override {
    Add(platform::Sprintf("reminder user=%d name=%s status=%d id=%d n=%d%s", user, name, status,
                          id, reminder, RecordingMailer::LinkMark(link)));
  }
  void NotifyMonitorRecoveryDingTalk(int64_t user, const std::string&, const std::string&,
                                     const std::string& name, const std::string& label,
                                     const std::string& link, int64_t ms, int64_t id) override {
    // In this interface the link comes before the response time, which is the reverse of the
    // mailer's recovery call; the line keeps the mailer's field order anyway.
    Add(platform::Sprintf("recovery user=%d name=%s node=%s ms=%d id=%d%s", user, name, label, ms,
                          id, RecordingMailer::LinkMark(link)));
  }

  std::vector<std::string> Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    calls_.clear();
  }

 private:
  void Add(std::string s) {
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// AddUser inserts these values as given; the empty alert_email leaves the account email as the
// only address.
struct UserSpec {
  std::string email = "owner@example.test";
  std::string alert_email;
  int alert_enabled = 1;
  int notify_on_recovery = 1;
};

class WorkerTest : public vorkel::testing::DatabaseTest {
 protected:
  // The base database setup runs before the alerts environment starts, and TearDown undoes the two
  // in reverse order.
  void SetUp() override {
    DatabaseTest::SetUp();
    env_.Start();
  }
  void TearDown() override {
    env_.Stop();
    DatabaseTest::TearDown();
  }

  void Configure(const std::function<void(config::Config&)>& edit) { env_.Configure(edit); }
  notify::testing::FakeClock& clock() { return env_.clock(); }
  // Engines built with these notifiers record their calls in mailer_ and dingtalk_ and read time
  // from the fake clock.
  Notifiers notifiers() { return Notifiers{&mailer_, &dingtalk_, &env_.clock()}; }

  // Usernames come from users_, so they read "user1", "user2" and so on within one test. On
  // failure the expectation is recorded and 0 is returned.
  int64_t AddUser(const UserSpec& u = {}) {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, email, alert_email, alert_enabled, notify_on_recovery, "
        "status) VALUES (?, ?, ?, ?, ?, 1)",
        {platform::Sprintf("user%d", ++users_), u.email, u.alert_email, u.alert_enabled,
         u.notify_on_recovery});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  // An active monitor with its node row on "local", first due at `next_check_at`.
  int64_t AddMonitor(int64_t user_id, const std::string& url, int64_t interval_sec,
                     int64_t next_check_at, const std::string& name = "Shop") {
    // The timeout is fixed at 5 seconds, and the node is always 'local' in region 'default', the
    // same key that Counters() and the probe locks use.
    auto id = db().InsertPrepared(
        "INSERT INTO vk_monitors (user_id, name, url, interval_sec, timeout_sec, "
        "next_check_at, probe_node_id, probe_region_code) VALUES (?, ?, ?, ?, 5, ?, 'local', "
        "'default')",
        {user_id, name, url, interval_sec, next_check_at});
    EXPECT_TRUE(id.ok()) << id.error().message();
    // The node row gets the same next_check_at as the monitor row, so both agree on when the
    // monitor is first due.
    auto node = db().InsertPrepared(
        "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, "
        "next_check_at) VALUES (?, 'local', 'default', ?)",
        {*id, next_check_at});
    EXPECT_TRUE(node.ok()) << node.error().message();
    return *id;
  }

  void AddDingTalkChannel(int64_t user_id, const std::string& webhook, int enabled = 1) {
    // The channel rows use the fixed secret "SECtest" and a timestamp of 1 for both created_at and
    // updated_at.
    auto r = db().InsertPrepared(
        "INSERT INTO vk_notify_channels (user_id, channel_type, enabled, config_json, "
        "created_at, updated_at) VALUES (?, 'dingtalk', ?, ?, 1, 1)",
        {user_id, enabled,
         platform::Sprintf("{\"secret\":\"SECtest\",\"webhook\":\"%s\"}", webhook)});
    // ASSERT in a void helper only returns from the helper; the calling test keeps running, now
    // marked as failed.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // Every vk_alert_events row as "type|mail <to>|sent=..|err=.." or "type|dingtalk
  // <target>|sent=..", in id order.
  std::vector<std::string> Events() {
    auto rows = db().GetAllPrepared(
        "SELECT event_type, status_code, mail_to, mail_sent, mail_error, channel, "
        "channel_target, channel_sent, created_at FROM vk_alert_events ORDER BY id");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    // When the query fails, the loop runs over an empty vector, so the caller gets an empty list
    // after the failed expectation.
    for (const auto& r : rows.ok() ? *rows : std::vector<db::RowMap>{}) {
      const std::string type = r.at("event_type").text();
      // Any channel other than "dingtalk", including an empty one, is formatted as a mail row.
      if (r.at("channel").text() == "dingtalk") {
        out.push_back(platform::Sprintf("%s|dingtalk %s|sent=%d", type,
                                        r.at("channel_target").text(),
                                        r.at("channel_sent").int64()));
      } else {
        out.push_back(platform::Sprintf("%s|mail %s|sent=%d|err=%s", type,
                                        r.at("mail_to").text(), r.at("mail_sent").int64(),
                                        r.at("mail_error").text()));
      }
    }
    return out;
  }

  // down_alert_count and last_down_alert_at of the monitor's node row.
  std::pair<int64_t, int64_t> Counters(int64_t monitor_id) {
    auto row = db().GetRowPrepared(
        "SELECT down_alert_count, last_down_alert_at FROM vk_monitor_probe_nodes WHERE "
        "monitor_id=? AND probe_node_id='local'",
        {monitor_id});
    // {-1, -1} means the query failed or the monitor has no 'local' node row.
    if (!row.ok() || !*row) return {-1, -1};
    return {(**row).at("down_alert_count").int64(), (**row).at("last_down_alert_at").int64()};
  }

  // Empties the tables of users, monitors and events (ids restart at 1) and the recordings.
  void Reset() {
    // The check-log tables are not in this list, so a test that uses Reset must clear them itself.
    for (const char* t : {"vk_users", "vk_monitors", "vk_monitor_probe_nodes", "vk_alert_events",
                          "vk_notify_channels"}) {
      ASSERT_TRUE(test_db().Exec(std::string("TRUNCATE TABLE ") + t).ok());
    }
    mailer_.Clear();
    dingtalk_.Clear();
  }

  // Returns the first column of the first row, so it also serves for plain values such as
  // consecutive_failures, and -1 when the query fails.
  int64_t CountRows(const std::string& sql) {
    auto v = db().GetOnePrepared(sql);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? v->int64() : -1;
  }

  // env_ holds the configuration and the fake clock; SetUp starts it and TearDown stops it.
  notify::testing::AlertsEnv env_;
  RecordingMailer mailer_;
  RecordingDingTalk dingtalk_;
  int users_ = 0;
};

}  // namespace vorkel::engine::testing

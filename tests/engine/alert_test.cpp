/*
 * Tests how ApplyProbeReport decides on down, reminder and recovery alerts, together with the
 * reminder-gap helpers, row-value coercion and the in-flight probe lock. AlertDecisionTest::Run
 * seeds a monitor, sets the probe-node row's state and counters, and switches mail and DingTalk on
 * or off on the recording notifiers. It then builds the monitor row, applies one probe result, and
 * compares the recorded events, the notifier calls and the node's down_alert_count and
 * last_down_alert_at. AlertTimes feeds a run of failed checks through the same function to trace
 * the schedule of reminder gaps.
 */
#include "engine/engine.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine_internal.h"
#include "engine/engine_test_util.h"
#include "monitor/checklog.h"

namespace vorkel::engine {
namespace {

using ::testing::ElementsAreArray;
using testing::UserSpec;
using Strings = std::vector<std::string>;

constexpr const char* kHook = "https://oapi.dingtalk.com/robot/send?access_token=abcdef123456";
// This is the shortened form of the webhook recorded as the DingTalk target in event rows; the
// notifier call itself gets the full hook.
constexpr const char* kTarget = "dingtalk:https://...3456";

// The node row before the check: no row at all, or a state with its counters.
struct Before {
  int state = -1;  // -1: no node row yet (the monitor's first check)
  // The node's down_alert_count before the check.
  int64_t count = 0;
  int64_t last_ago = 0;  // last_down_alert_at = check time - last_ago; 0 keeps it 0
};

// The server switches enable each notifier for the whole process, while the remaining fields are
// per-monitor settings from the row.
struct Channels {
  bool mail_server = true;  // MailAlertsEnabled
  int alert_enabled = 1;
  std::string email = "owner@example.test";
  std::string alert_email;
  bool dingtalk_server = true;  // DingTalkAlertsEnabled
  int dingtalk_enabled = 1;
  std::string webhook = kHook;
  int notify_on_recovery = 1;
};

// Each expected event string reads type, channel and target, then whether it was sent and any
// error text.
struct DecisionCase {
  const char* name;
  Before before;
  bool up;
  Channels ch;
  int64_t max_mails;  // alert_max_down_mails; 0 for the default
  Strings events;
  Strings mails;
  Strings dingtalks;
  // Expected down_alert_count after the check.
  int64_t count_after;
  int64_t last_ago_after;  // -1: last_down_alert_at is 0
};

class AlertDecisionTest : public testing::WorkerTest {
 protected:
  void Run(const DecisionCase& c) {
    SCOPED_TRACE(c.name);
    const int64_t now = clock().NowUnix();
    const int64_t user = AddUser();
    const int64_t monitor = AddMonitor(user, "https://shop.example.test/", 60, now);
    // Deleting every node row makes the report create the row, just as a monitor's first check
    // would.
    if (c.before.state < 0) {
      ASSERT_TRUE(db().DeletePrepared("DELETE FROM vk_monitor_probe_nodes").ok());
    } else {
      const int64_t last = c.before.last_ago > 0 ? now - c.before.last_ago : 0;
      // This updates every node row, which is fine because Reset clears the data between cases and
      // each case has one monitor.
      ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_monitor_probe_nodes SET current_state=?, "
                                      "down_alert_count=?, last_down_alert_at=?",
                                      {c.before.state, c.before.count, last})
                      .ok());
    }
    mailer_.enabled = c.ch.mail_server;
    dingtalk_.enabled = c.ch.dingtalk_server;
    config::Config cfg;
    // A value of 0 leaves the built-in maximum in force.
    cfg.Monitor.AlertMaxDownMails = c.max_mails;

    // The row mimics a joined monitor-and-owner row. The secret is padded with spaces, and the
    // expected DingTalk call shows it trimmed.
    db::RowMap row = {
        {"id", monitor},
        {"user_id", user},
        {"name", "Shop"},
        {"url", "https://shop.example.test/"},
        {"expected_status", int64_t{200}},
        {"interval_sec", int64_t{60}},
        {"alert_enabled", int64_t{c.ch.alert_enabled}},
        {"notify_on_recovery", int64_t{c.ch.notify_on_recovery}},
        {"alert_email", c.ch.alert_email},
        {"email", c.ch.email},
        {"dingtalk_enabled", int64_t{c.ch.dingtalk_enabled}},
        {"dingtalk_webhook", c.ch.webhook},
        {"dingtalk_secret", " SECabc "},
    };
    // An up report carries status 200 and 42 ms; a down report carries status 503 with the error
    // "unexpected_status".
    if (c.up) {
      ApplyProbeReport(&db(), &cfg, &row, "local", "default", now, 200, 42, true, "", "",
                       notifiers());
    } else {
      ApplyProbeReport(&db(), &cfg, &row, "local", "default", now, 503, 42, false,
                       "unexpected_status", "", notifiers());
    }

    EXPECT_THAT(Events(), ElementsAreArray(c.events));
    EXPECT_THAT(mailer_.Calls(), ElementsAreArray(c.mails));
    EXPECT_THAT(dingtalk_.Calls(), ElementsAreArray(c.dingtalks));
    const auto [count, last] = Counters(monitor);
    EXPECT_EQ(count, c.count_after);
    // A last_ago_after of -1 means the timestamp must be 0; otherwise it must lie that many
    // seconds before now.
    EXPECT_EQ(last, c.last_ago_after < 0 ? 0 : now - c.last_ago_after);
  }
};

const char* kDownMail =
    "down to=owner@example.test name=Shop node=主站 expected=200 status=503 "
    "error=unexpected_status id=1 link";
const char* kDownTalk =
    "down user=1 hook=https://oapi.dingtalk.com/robot/send?access_token=abcdef123456 "
    "secret=SECabc name=Shop node=主站 status=503 id=1 link";

Channels MailOnly() {
  Channels ch;
  ch.dingtalk_enabled = 0;
  return ch;
}
Channels DingTalkOnly() {
  // A zero alert_enabled turns off mail for this monitor only, while the mail server switch stays
  // on.
  Channels ch;
  ch.alert_enabled = 0;
  return ch;
}
Channels Closed() {
  // Both server switches are off while every per-monitor flag stays on.
  Channels ch;
  ch.mail_server = false;
  ch.dingtalk_server = false;
  return ch;
}

TEST_F(AlertDecisionTest, FirstDownAndNoChange) {
  const std::string dt_row = std::string("down|dingtalk ") + kTarget + "|sent=1";
  Channels no_address = Closed();
  no_address.email = "  ";
  Channels alert_mail = MailOnly();
  alert_mail.alert_email = " alerts@example.test ";
  // When the first down check reaches no channel, count and last stay 0, so a later check still
  // counts as the first down. A trimmed alert_email takes precedence over the owner's email. Up
  // results without an outage write nothing.
  const DecisionCase cases[] = {
      {"first check down, both channels open", {}, false, {}, 0,
       {"down|mail owner@example.test|sent=1|err=", dt_row}, {kDownMail}, {kDownTalk}, 1, 0},
      {"down after up, mail only, alert address preferred", {1}, false, alert_mail, 0,
       {"down|mail alerts@example.test|sent=1|err="},
       {"down to=alerts@example.test name=Shop node=主站 expected=200 status=503 "
        "error=unexpected_status id=1 link"},
       {}, 1, 0},
      {"first check up", {}, true, {}, 0, {}, {}, {}, 0, -1},
      {"up after up", {1}, true, {}, 0, {}, {}, {}, 0, -1},
      {"up after unknown", {0}, true, {}, 0, {}, {}, {}, 0, -1},
      {"both closed, owner wants mail: the error text", {1}, false, Closed(), 0,
       {"down|mail owner@example.test|sent=0|err=mail disabled or smtp not configured"}, {},
       {}, 0, -1},
      {"both closed, no address: no error text", {1}, false, no_address, 0,
       {"down|mail |sent=0|err="}, {}, {}, 0, -1},
      {"mail alerts off, DingTalk open", {1}, false, DingTalkOnly(), 0,
       {"down|mail owner@example.test|sent=0|err=", dt_row}, {}, {kDownTalk}, 1, 0},
  };
  for (const auto& c : cases) {
    Run(c);
    // A failing case stops the loop so its leftover state cannot spoil the cases after it; Reset
    // clears that state between cases.
    if (HasFailure()) return;
    Reset();
  }
}

TEST_F(AlertDecisionTest, WhileDown) {
  // State 2 is down. A count of 0 means no alert has gone out yet, so it gets a normal down alert.
  // Otherwise the reminder gap for count n is the n-th entry of 180, 360, 600, 1800, 3600, and the
  // last entry repeats. Reminder number n is count + 1, and the default maximum is 6 alerts in
  // all.
  const DecisionCase cases[] = {
      {"late first down: the outage began with every channel closed", {2, 0, 0}, false, {}, 0,
       {"down|mail owner@example.test|sent=1|err=",
        std::string("down|dingtalk ") + kTarget + "|sent=1"},
       {kDownMail}, {kDownTalk}, 1, 0},
      {"count 0 and still closed", {2, 0, 0}, false, Closed(), 0, {}, {}, {}, 0, -1},
      {"first reminder at its gap", {2, 1, 180}, false, {}, 0,
       {"down_reminder|mail owner@example.test|sent=1|err=",
        std::string("down_reminder|dingtalk ") + kTarget + "|sent=1"},
       {"reminder to=owner@example.test name=Shop status=503 id=1 n=2 link"},
       {"reminder user=1 name=Shop status=503 id=1 n=2 link"}, 2, 0},
      {"first reminder a second early", {2, 1, 179}, false, {}, 0, {}, {}, {}, 1, 179},
      {"third gap", {2, 3, 600}, false, MailOnly(), 0,
       {"down_reminder|mail owner@example.test|sent=1|err="},
       {"reminder to=owner@example.test name=Shop status=503 id=1 n=4 link"}, {}, 4, 0},
      {"past the list the last gap repeats", {2, 5, 3599}, false, MailOnly(), 10, {}, {}, {},
       5, 3599},
      {"past the list at the last gap", {2, 5, 3600}, false, MailOnly(), 10,
       {"down_reminder|mail owner@example.test|sent=1|err="},
       {"reminder to=owner@example.test name=Shop status=503 id=1 n=6 link"}, {}, 6, 0},
      {"at the maximum", {2, 6, 100000}, false, {}, 0, {}, {}, {}, 6, 100000},
      {"maximum of one: no reminders", {2, 1, 100000}, false, {}, 1, {}, {}, {}, 1, 100000},
      {"reminder with mail alerts off", {2, 2, 360}, false, DingTalkOnly(), 0,
       {"down_reminder|mail owner@example.test|sent=0|err=",
        std::string("down_reminder|dingtalk ") + kTarget + "|sent=1"},
       {}, {"reminder user=1 name=Shop status=503 id=1 n=3 link"}, 3, 0},
      {"reminder due but every channel closed", {2, 2, 1000}, false, Closed(), 0, {}, {}, {}, 2,
       1000},
  };
  for (const auto& c : cases) {
    Run(c);
    if (HasFailure()) return;
    Reset();
  }
}

TEST_F(AlertDecisionTest, Recovery) {
  Channels no_recovery;
  no_recovery.notify_on_recovery = 0;
  Channels closed_mail = DingTalkOnly();
  // A recovery clears both counters in every case. When recovery notices are off, only a mail row
  // with sent=0 is written. After an outage that sent no alerts, an open DingTalk channel is still
  // notified.
  const DecisionCase cases[] = {
      {"recovery with notices", {2, 3, 50}, true, {}, 0,
       {"recovery|mail owner@example.test|sent=1|err=",
        std::string("recovery|dingtalk ") + kTarget + "|sent=1"},
       {"recovery to=owner@example.test name=Shop ms=42 id=1 link"},
       {"recovery user=1 name=Shop node=主站 ms=42 id=1 link"}, 0, -1},
      {"owner wants no recovery notices", {2, 3, 50}, true, no_recovery, 0,
       {"recovery|mail owner@example.test|sent=0|err="}, {}, {}, 0, -1},
      {"recovery after an outage without alerts", {2, 0, 0}, true, closed_mail, 0,
       {"recovery|mail owner@example.test|sent=0|err=",
        std::string("recovery|dingtalk ") + kTarget + "|sent=1"},
       {}, {"recovery user=1 name=Shop node=主站 ms=42 id=1 link"}, 0, -1},
      {"recovery with every channel closed still writes its row", {2, 1, 50}, true, Closed(), 0,
       {"recovery|mail owner@example.test|sent=0|err="}, {}, {}, 0, -1},
  };
  for (const auto& c : cases) {
    Run(c);
    if (HasFailure()) return;
    Reset();
  }
}

class AlertScheduleTest : public testing::WorkerTest {};

// A monitor that stays down, checked every `interval` seconds for `span` seconds: the seconds
// after the first check at which down alerts went out.
std::vector<int64_t> AlertTimes(testing::WorkerTest& t, db::Database& db,
                                testing::RecordingMailer& mailer, const Notifiers& n,
                                const config::Config& cfg, int64_t interval, int64_t span,
                                int64_t start, int64_t user, int64_t monitor) {
  // This row has no DingTalk fields, so mail calls alone show when alerts went out.
  db::RowMap row = {{"id", monitor},        {"user_id", user},
                         {"name", "Shop"},       {"url", "https://shop.example.test/"},
                         {"interval_sec", interval}, {"alert_enabled", int64_t{1}},
                         {"email", "o@example.test"}};
  std::vector<int64_t> out;
  // Checks fall at start, start + interval, and so on, up to and including start + span.
  for (int64_t at = start; at <= start + span; at += interval) {
    const size_t before = mailer.Calls().size();
    ApplyProbeReport(&db, &cfg, &row, "local", "default", at, 0, 5, false, "timeout",
                     "deadline", n);
    // A check counts as alerting when the mailer gained a call during it; the offset from the
    // first check is stored.
    if (mailer.Calls().size() > before) out.push_back(at - start);
  }
  (void)t;
  return out;
}

TEST_F(AlertScheduleTest, DefaultGapsCountFromThePreviousAlert) {
  const int64_t start = clock().NowUnix();
  const int64_t user = AddUser();
  const int64_t monitor = AddMonitor(user, "https://shop.example.test/", 60, start);
  config::Config cfg;
  EXPECT_THAT(AlertTimes(*this, db(), mailer_, notifiers(), cfg, 60, 9000, start, user, monitor),
              ElementsAreArray(std::vector<int64_t>{0, 180, 540, 1140, 2940, 6540}));
  EXPECT_EQ(Counters(monitor), std::make_pair(int64_t{6}, start + 6540));
  // Of the six alerts, the first is a down event and the other five are reminders.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM vk_alert_events WHERE event_type='down_reminder'"),
            5);
  // Every check was logged, with its node and region.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM " + monitor::CheckLogTableForUnix(start) +
                      " WHERE probe_node_id='local' AND probe_region_code='default'"),
            151);
}

TEST_F(AlertScheduleTest, IntervalThatDoesNotDivideTheGaps) {
  const int64_t start = clock().NowUnix();
  const int64_t user = AddUser();
  const int64_t monitor = AddMonitor(user, "https://shop.example.test/", 70, start);
  config::Config cfg;
  cfg.Monitor.AlertMaxDownMails = 3;
  // 180 -> the check at 210; 360 after it -> 570 is no check, 630 is.
  EXPECT_THAT(AlertTimes(*this, db(), mailer_, notifiers(), cfg, 70, 2000, start, user, monitor),
              ElementsAreArray(std::vector<int64_t>{0, 210, 630}));
}

TEST_F(AlertScheduleTest, SingleGapList) {
  const int64_t start = clock().NowUnix();
  const int64_t user = AddUser();
  const int64_t monitor = AddMonitor(user, "https://shop.example.test/", 30, start);
  config::Config cfg;
  cfg.Monitor.AlertReminderIntervalsSec = {60};
  cfg.Monitor.AlertMaxDownMails = 4;
  // A one-entry list repeats its gap of 60, and the maximum of 4 stops the alerts after 180.
  EXPECT_THAT(AlertTimes(*this, db(), mailer_, notifiers(), cfg, 30, 600, start, user, monitor),
              ElementsAreArray(std::vector<int64_t>{0, 60, 120, 180}));
}

TEST(ReminderTest, ShouldSendDownReminder) {
  config::MonitorConfig defaults;  // all zero: the test's own defaults apply
  config::MonitorConfig custom;
  custom.AlertMaxDownMails = 3;
  custom.AlertReminderIntervalsSec = {10, 20};
  struct Case {
    int64_t count, last, now;
    const config::MonitorConfig* settings;
    bool want;
  } cases[] = {
      {0, 100, 1000, &defaults, false},    {1, 0, 1000, &defaults, false},
      {1, 100, 279, &defaults, false},     {1, 100, 280, &defaults, true},
      {5, 100, 3700, &defaults, true},     {6, 100, 99999, &defaults, false},
      {2, 100, 120, &custom, true},        {2, 100, 119, &custom, false},
      {3, 100, 99999, &custom, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.last << " " << c.now);
    EXPECT_EQ(ShouldSendDownReminder(c.count, c.last, c.now, *c.settings), c.want);
  }
  EXPECT_EQ(DownAlertReminderGapSec(1, {}), 180);
  EXPECT_EQ(DownAlertReminderGapSec(9, {}), 3600);
  // Counts past the end of the list use its last entry.
  EXPECT_EQ(DownAlertReminderGapSec(3, {15, 25}), 25);
}

TEST(ReminderTest, ParseAndFormatIntervals) {
  struct Case {
    const char* text;
    std::vector<int64_t> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"60", {60}},
      {" 60 , ,abc, -5, 0, 120,60,+30, 9x ", {60, 120, 60, 30}},
      {"300,200,100", {300, 200, 100}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseReminderIntervals(c.text), c.want);
  }
  // An empty list is formatted as the default gaps; any other list is joined exactly as given.
  EXPECT_EQ(FormatReminderIntervals({}), "180,360,600,1800,3600");
  EXPECT_EQ(FormatReminderIntervals({60, 60, 5}), "60,60,5");
}

TEST(RowValuesTest, Coercion) {
  using db::Value;
  const Value text12("12"), word("twelve"), d(3.9), neg(-3.9), i(int64_t{7}), u(uint64_t{8}),
      padded(" 5 "), one_text("1"), f(2.5f);
  EXPECT_EQ(detail::toInt64(&text12), 12);
  EXPECT_EQ(detail::toInt64(&word), 0);
  EXPECT_EQ(detail::toInt64(&d), 3);
  EXPECT_EQ(detail::toInt64(&neg), -3);
  EXPECT_EQ(detail::toInt64(&i), 7);
  EXPECT_EQ(detail::toInt64(&u), 8);
  // Unlike "12", text with surrounding spaces converts to 0, because toInt64 does not trim; uint64
  // and float32 do convert, which schemaCount does not do.
  EXPECT_EQ(detail::toInt64(&padded), 0);
  EXPECT_EQ(detail::toInt64(&one_text), 1);
  EXPECT_EQ(detail::toInt64(&f), 2);
  EXPECT_EQ(detail::toInt64(nullptr), 0);
  EXPECT_EQ(detail::toString(nullptr), "");
  EXPECT_EQ(detail::toString(&i), "7");
  EXPECT_EQ(detail::toString(&padded), " 5 ");
  EXPECT_EQ(detail::stringsTrim(&padded), "5");
  // The lock key joins the monitor id with the trimmed node name.
  EXPECT_EQ(detail::probeLockKey(42, " local "), "42:local");
}

TEST(InflightTest, SecondAcquireFailsUntilReleased) {
  EXPECT_TRUE(detail::tryAcquireProbe(42, "local"));
  // Node names are trimmed for the key, so " local" is the same probe as "local" and is refused.
  EXPECT_FALSE(detail::tryAcquireProbe(42, " local"));
  EXPECT_TRUE(detail::tryAcquireProbe(42, "other"));
  detail::releaseProbe(42, "local");
  EXPECT_TRUE(detail::tryAcquireProbe(42, "local"));
  // Releasing every key taken here leaves none held for later tests.
  detail::releaseProbe(42, "local");
  detail::releaseProbe(42, "other");
}

}  // namespace
}  // namespace vorkel::engine

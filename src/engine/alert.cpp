// Applying one check result and the alert decisions.
#include "engine/engine.h"

#include <optional>
#include <string>

#include "config/config.h"
#include "engine/engine_internal.h"
#include "monitor/checklog.h"
#include "monitor/probe_node.h"
#include "monitor/share.h"
#include "notify/dingtalk.h"
#include "notify/dingtalk_alerts.h"
#include "notify/mail.h"
#include "notify/notify_pool.h"
#include "platform/base/text.h"

namespace vorkel::engine {
namespace {

using db::Database;
using db::RowMap;

// Written as mail_error on a down row when alerting is on and a recipient is set but the mailer
// reports mail alerts off.
constexpr const char* kMailOffError = "mail disabled or smtp not configured";

// Everything one decision needs, read once from the due row and the check.
struct Check {
  Database* db = nullptr;
  notify::AlertMailer* mailer = nullptr;
  notify::DingTalkNotifier* dingtalk = nullptr;
  // Built by buildAlertChannels from the row and the notifiers; MailOpen, DingTalkOpen and
  // anyDownChannel decide which notices go out.
  detail::alertChannels ch;
  int64_t monitor_id = 0;
  int64_t user_id = 0;
  std::string name;
  std::string url;
  int64_t expected_status = 0;
  // node is the raw ID written to probe_node_id and used to match the node row; node_label is only
  // the text shown in notices.
  std::string node;
  std::string node_label;
  // Used as created_at of every event row and as last_down_alert_at, so reminder gaps are measured
  // between check times, not wall-clock times.
  int64_t checked_at = 0;
  int64_t status_code = 0;
  int64_t response_ms = 0;
  std::string error_type;

  std::string DetailLink() const { return monitor::MonitorAlertDetailURL(user_id, monitor_id); }
};

// Insert failures are deliberately not reported: the messages still go out, and the
// follow-up update of id 0 matches nothing.
int64_t InsertMailRow(const Check& c, const char* event_type) {
  // event_type is concatenated into the statement as a literal; the callers pass only "down",
  // "down_reminder" and "recovery".
  auto id = c.db->InsertPrepared(
      std::string("INSERT INTO vk_alert_events (monitor_id, probe_node_id, user_id, event_type, "
                  "status_code, mail_to, created_at) VALUES (?, ?, ?, '") +
          event_type + "', ?, ?, ?)",
      {c.monitor_id, c.node, c.user_id, c.status_code, c.ch.MailTo, c.checked_at});
  // A failed insert gives 0, so later updates by this id change nothing.
  return id ? *id : 0;
}

void MarkMailSent(const Check& c, int64_t event_id) {
  (void)c.db->UpdatePrepared("UPDATE vk_alert_events SET mail_sent=1 WHERE id=?", {event_id});
}

// Stores the alert count and this check's time as the last alert for this monitor and node;
// ShouldSendDownReminder measures the next gap from that time.
void SetDownCounters(const Check& c, int64_t count) {
  (void)c.db->UpdatePrepared(
      "UPDATE vk_monitor_probe_nodes SET down_alert_count=?, last_down_alert_at=? "
      "WHERE monitor_id=? AND probe_node_id=?",
      {count, c.checked_at, c.monitor_id, c.node});
}

// channel_target holds what DingTalkChannelTarget derives from the webhook, not the webhook
// itself.
int64_t InsertDingTalkRow(const Check& c, const std::string& event_type) {
  auto id = c.db->InsertPrepared(
      "INSERT INTO vk_alert_events (monitor_id, probe_node_id, user_id, event_type, "
      "status_code, channel, channel_target, created_at) VALUES (?, ?, ?, ?, ?, 'dingtalk', ?, ?)",
      {c.monitor_id, c.node, c.user_id, event_type, c.status_code,
       notify::DingTalkChannelTarget(c.ch.Webhook), c.checked_at});
  return id ? *id : 0;
}

void MarkChannelSent(const Check& c, int64_t event_id) {
  (void)c.db->UpdatePrepared("UPDATE vk_alert_events SET channel_sent=1 WHERE id=?", {event_id});
}

// Returns whether the DingTalk channel was used.
bool dispatchDingTalkDown(const Check& c, const std::string& event_type, int64_t alert_number) {
  // A closed channel writes no DingTalk row and reports false.
  if (!c.ch.DingTalkOpen) return false;
  const int64_t id = InsertDingTalkRow(c, event_type);
  const std::string link = c.DetailLink();
  // Alert number 1 sends the first-down notice; 2 and above send the reminder, which carries its
  // number.
  if (alert_number < 2) {
    c.dingtalk->NotifyMonitorDownDingTalk(c.user_id, c.ch.Webhook, c.ch.Secret, c.name, c.url,
                                          c.node_label, c.expected_status, c.status_code,
                                          c.error_type, link, c.monitor_id);
  } else {
    c.dingtalk->NotifyMonitorDownReminderDingTalk(
        c.user_id, c.ch.Webhook, c.ch.Secret, c.name, c.url, c.node_label, c.expected_status,
        c.status_code, c.error_type, link, c.monitor_id, alert_number);
  }
  // Set right after the notifier call returns; it means handed over, not delivered.
  MarkChannelSent(c, id);
  return true;
}

// The caller has already checked DingTalkOpen and NotifyOnRecovery.
void dispatchDingTalkRecovery(const Check& c, const std::string& link) {
  const int64_t id = InsertDingTalkRow(c, "recovery");
  c.dingtalk->NotifyMonitorRecoveryDingTalk(c.user_id, c.ch.Webhook, c.ch.Secret, c.name,
                                            c.node_label, link, c.response_ms, c.monitor_id);
  MarkChannelSent(c, id);
}

void NotifyDownMail(const Check& c) {
  c.mailer->NotifyMonitorDown(c.ch.MailTo, c.name, c.url, c.node_label, c.expected_status,
                              c.status_code, c.error_type, c.DetailLink(), c.monitor_id);
}

void handleDownAlert(const Check& c) {
  // The mail row is written even when no channel is open, so every turn to down leaves a record.
  const int64_t id = InsertMailRow(c, "down");
  bool mail_sent = false;
  std::string mail_error;
  if (c.ch.MailOpen) {
    NotifyDownMail(c);
    mail_sent = true;
  } else if (c.ch.AlertEnabled && !c.ch.MailTo.empty() && !c.mailer->MailAlertsEnabled()) {
    mail_error = kMailOffError;
  }
  (void)c.db->UpdatePrepared("UPDATE vk_alert_events SET mail_sent=?, mail_error=? WHERE id=?",
                             {mail_sent ? 1 : 0, mail_error, id});
  const bool dingtalk_sent = dispatchDingTalkDown(c, "down", 1);
  // Without an open channel the counters stay 0, so a later down check can still send the
  // first alert once a channel opens.
  if (c.ch.anyDownChannel() && (mail_sent || dingtalk_sent)) SetDownCounters(c, 1);
}

// With a count of 0 and a channel now open, the first alert was never sent when the node turned
// down. It is sent now as "down" and the counters become 1, whatever the reminder schedule says.
void handleDownReminderAlert(const Check& c, int64_t count, int64_t last_at,
                             const config::MonitorConfig& settings) {
  if (count == 0 && c.ch.anyDownChannel()) {
    const int64_t id = InsertMailRow(c, "down");
    if (c.ch.MailOpen) {
      NotifyDownMail(c);
      MarkMailSent(c, id);
    }
    dispatchDingTalkDown(c, "down", 1);
    SetDownCounters(c, 1);
    return;
  }
  // Otherwise nothing is sent: no first alert yet, no open channel, or the gap not yet passed. For
  // example, count 1 with last_at 1000 and the default list needs 180 s, so a check at 1180 sends
  // alert 2.
  if (count == 0 || !c.ch.anyDownChannel() ||
      !ShouldSendDownReminder(count, last_at, c.checked_at, settings)) {
    return;
  }
  const int64_t id = InsertMailRow(c, "down_reminder");
  // The ordinal of this alert, counting the first one as 1; it is shown in the notice and stored
  // as the new count.
  const int64_t number = count + 1;
  if (c.ch.MailOpen) {
    c.mailer->NotifyMonitorDownReminder(c.ch.MailTo, c.name, c.url, c.node_label, c.expected_status,
                                        c.status_code, c.error_type, c.DetailLink(), c.monitor_id,
                                        number);
    MarkMailSent(c, id);
  }
  dispatchDingTalkDown(c, "down_reminder", number);
  SetDownCounters(c, number);
}

// The down-alert counters need no change: the up check has reset them already.
void handleRecoveryAlert(const Check& c, const std::string& link) {
  // The recovery row is always written; mail_sent becomes 1 only when mail is open and the owner
  // wants recovery notices.
  const int64_t id = InsertMailRow(c, "recovery");
  bool mail_sent = false;
  if (c.ch.MailOpen && c.ch.NotifyOnRecovery) {
    c.mailer->NotifyMonitorRecovery(c.ch.MailTo, c.name, c.url, c.node_label, c.response_ms, link,
                                    c.monitor_id);
    mail_sent = true;
  }
  (void)c.db->UpdatePrepared("UPDATE vk_alert_events SET mail_sent=? WHERE id=?",
                             {mail_sent ? 1 : 0, id});
  if (c.ch.DingTalkOpen && c.ch.NotifyOnRecovery) dispatchDingTalkRecovery(c, link);
}

// The node row as the due selection read it, for a monitor whose only node it is (its
// markers name this node, not "multi"): the check then needs no read of its own. Nothing for
// a row without the node columns.
std::optional<monitor::MonitorProbeAssignment> knownNodeRow(const RowMap& row,
                                                            std::string_view nodeID) {
  const db::Value* state = detail::Field(row, "node_current_state");
  // A row without node_current_state has no node columns at all.
  if (state == nullptr) return std::nullopt;
  const std::string node(platform::TrimSpace(nodeID));
  // A blank node ID, or a row whose probe_node_id names another node, gives nothing, so the row's
  // columns are not used for this node.
  if (node.empty() || detail::stringsTrim(detail::Field(row, "probe_node_id")) != node) {
    return std::nullopt;
  }
  monitor::MonitorProbeAssignment a;
  a.CurrentState = static_cast<int>(detail::toInt64(state));
  a.ConsecutiveFailures = detail::toInt64(detail::Field(row, "node_consecutive_failures"));
  a.DownAlertCount =
      static_cast<int>(detail::toInt64(detail::Field(row, "node_down_alert_count")));
  a.LastDownAlertAt = detail::toInt64(detail::Field(row, "node_last_down_alert_at"));
  return a;
}

}  // namespace

namespace detail {

// Moves the node state first, then decides on the alerts from the states before and after.
// NewState 2 from any other state sends the first down alert; 2 staying 2 may send a reminder; 1
// after 2 sends recovery; any other pair sends nothing.
void applyCheckResult(Database* db, const config::Config* cfg, const RowMap* row,
                      std::string_view nodeID, std::string_view regionCode, int64_t checkedAt,
                      int64_t statusCode, int64_t responseMs, bool isUp, std::string_view errorType,
                      std::string_view errorMessage, const Notifiers& notifiers) {
  if (db == nullptr || row == nullptr) return;
  // A null cfg gives a zeroed MonitorConfig, which falls back to 6 alerts and the default interval
  // list.
  const config::MonitorConfig settings =
      cfg != nullptr ? cfg->Monitor.EffectiveDefaults() : config::MonitorConfig{};
  const platform::Clock& clock = notifiers.clock ? *notifiers.clock : platform::AlertClock();

  Check c;
  c.db = db;
  c.mailer = notifiers.mailer ? notifiers.mailer : &notify::DefaultAlertMailer();
  c.dingtalk = notifiers.dingtalk ? notifiers.dingtalk : &notify::DefaultDingTalkNotifier();
  c.monitor_id = toInt64(Field(*row, "id"));
  c.user_id = toInt64(Field(*row, "user_id"));
  c.name = toString(Field(*row, "name"));
  c.url = toString(Field(*row, "url"));
  c.expected_status = toInt64(Field(*row, "expected_status"));
  const int64_t interval = toInt64(Field(*row, "interval_sec"));
  c.node = std::string(nodeID);
  c.checked_at = checkedAt > 0 ? checkedAt : clock.NowUnix();
  c.status_code = statusCode;
  c.response_ms = responseMs;
  c.error_type = std::string(errorType);

  // The node's stored summary prefers the error type and falls back to the message when the type
  // is empty.
  const std::string summary(errorType.empty() ? errorMessage : errorType);
  const std::optional<monitor::MonitorProbeAssignment> known = knownNodeRow(*row, nodeID);
  const monitor::ProbeNodeReport report = monitor::ApplyMonitorProbeNodeReport(
      *db, c.monitor_id, nodeID, regionCode, interval, isUp, statusCode, responseMs, summary,
      c.checked_at, known ? &*known : nullptr);

  c.ch = buildAlertChannels(*row, *c.mailer, *c.dingtalk);
  c.node_label = monitor::ProbeNodeAlertLabel(db, nodeID, regionCode);

  // The report's counters are the row's after the check too: an up check clears them, but
  // only a down check reads them.
  if (report.NewState == 2 && report.PreviousState != 2) {
    handleDownAlert(c);
  } else if (report.NewState == 2) {
    handleDownReminderAlert(c, report.DownAlertCount, report.LastDownAlertAt, settings);
  } else if (report.NewState == 1 && report.PreviousState == 2) {
    handleRecoveryAlert(c, c.DetailLink());
  }
}

}  // namespace detail

void ApplyProbeReport(Database* db, const config::Config* cfg, const RowMap* row,
                      std::string_view nodeID, std::string_view regionCode, int64_t checkedAt,
                      int64_t statusCode, int64_t responseMs, bool isUp, std::string_view errorType,
                      std::string_view errorMessage, const Notifiers& notifiers) {
  if (db == nullptr || row == nullptr) return;
  const platform::Clock& clock = notifiers.clock ? *notifiers.clock : platform::AlertClock();
  // The time is resolved once here, so the check log and the node state carry the same time.
  const int64_t at = checkedAt > 0 ? checkedAt : clock.NowUnix();
  // The check log keeps at most 512 bytes of the message, cut at a character boundary, so a
  // multi-byte character cannot leave invalid text that the server would refuse.
  (void)monitor::InsertCheckLog(*db, detail::toInt64(detail::Field(*row, "id")), nodeID, regionCode,
                                statusCode, responseMs, isUp ? 1 : 0, errorType, errorMessage, at);
  detail::applyCheckResult(db, cfg, row, nodeID, regionCode, at, statusCode, responseMs, isUp,
                           errorType, errorMessage, notifiers);
}

bool ShouldSendDownReminder(int64_t count, int64_t lastAt, int64_t now,
                            const config::MonitorConfig& settings) {
  // With the default of 6, a count of 6 returns false, so one outage gets at most the first alert
  // and five reminders.
  const int64_t max = settings.AlertMaxDownMails > 0 ? settings.AlertMaxDownMails : 6;
  if (count < 1 || count >= max || lastAt <= 0) return false;
  // For example, count 2 with lastAt 1000 and the default list gives a gap of 360, so now 1360
  // returns true and 1359 returns false.
  return now - lastAt >= DownAlertReminderGapSec(count, settings.AlertReminderIntervalsSec);
}

int64_t DownAlertReminderGapSec(int64_t count, const std::vector<int64_t>& intervals) {
  // This default list must match the one FormatReminderIntervals writes.
  static const std::vector<int64_t> kDefault = {180, 360, 600, 1800, 3600};
  const std::vector<int64_t>& list = intervals.empty() ? kDefault : intervals;
  // The index is clamped into the list: count 0 uses 180, and count 9 uses the last element, 3600;
  // a custom list {60} gives 60 for every count.
  int64_t i = count - 1;
  if (i < 0) i = 0;
  if (i >= static_cast<int64_t>(list.size())) i = static_cast<int64_t>(list.size()) - 1;
  return list[static_cast<size_t>(i)];
}

std::vector<int64_t> ParseReminderIntervals(std::string_view text) {
  std::vector<int64_t> out;
  text = platform::TrimSpace(text);
  if (text.empty()) return out;
  size_t start = 0;
  // The loop runs while start <= size, so the piece after the last comma is read, and a trailing
  // comma yields an empty piece. Once a piece ends at the end of the text, start passes size and
  // the loop stops.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string piece(platform::TrimSpace(text.substr(start, comma - start)));
    const db::Value v(piece);
    const int64_t n = detail::toInt64(&v);
    // Zero, negative and unparsable pieces are dropped without an error, so "60,,120" gives {60,
    // 120}.
    if (n > 0) out.push_back(n);
    start = comma + 1;
  }
  return out;
}

std::string FormatReminderIntervals(const std::vector<int64_t>& intervals) {
  std::string out;
  // An empty list prints the default list, so the form shows the gaps DownAlertReminderGapSec
  // actually uses.
  for (int64_t n :
       intervals.empty() ? std::vector<int64_t>{180, 360, 600, 1800, 3600} : intervals) {
    if (!out.empty()) out += ',';
    out += std::to_string(n);
  }
  return out;
}

}  // namespace vorkel::engine

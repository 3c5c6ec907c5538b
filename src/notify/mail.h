// Mail delivery: HTML mails over SMTP to one recipient at a time, the process-wide daily
// limit on alert mails, the mail log (one JSON line per mail that reached the SMTP stage, in
// cache/mail_log/YYYY-MM-DD.log under the project root), and the alert notifiers, which
// return at once and send on the sender pool (notify_pool.h).
//
// Settings come from the mail section of the effective configuration, read on every call.
// Ports: 465 implicit TLS; 587 STARTTLS, required; every other port stays unencrypted. PLAIN
// credentials never cross an unencrypted link except to the local host.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::config {
struct MailConfig;
}

namespace vorkel::notify {

class NotifyPool;

// Mail types carried into the mail log.
inline constexpr std::string_view kMailTypeDown = "monitor_down";
inline constexpr std::string_view kMailTypeDownReminder = "monitor_down_reminder";
inline constexpr std::string_view kMailTypeRecovery = "monitor_recovery";
inline constexpr std::string_view kMailTypeAdminTest = "admin_test";

// The alert mails as the alert decisions send them. Implementations are thread-safe; the
// notifiers return at once and report nothing (failures show only in the logs).
class AlertMailer {
 public:
  virtual ~AlertMailer() = default;

  // True when a configuration is loaded, mail is enabled and both the SMTP host and the
  // sender address are non-blank.
  virtual bool MailAlertsEnabled() = 0;
  // First down alert.
  virtual void NotifyMonitorDown(const std::string& to, const std::string& monitor_name,
                                 const std::string& monitor_url, const std::string& node_label,
                                 int64_t expected_status, int64_t status_code,
                                 const std::string& error_type, const std::string& detail_link,
                                 int64_t monitor_id) = 0;
  // Reminder while down; `reminder` is the number of this down alert (2 for the first
  // reminder).
  virtual void NotifyMonitorDownReminder(const std::string& to, const std::string& monitor_name,
                                         const std::string& monitor_url,
                                         const std::string& node_label, int64_t expected_status,
                                         int64_t status_code, const std::string& error_type,
                                         const std::string& detail_link, int64_t monitor_id,
                                         int64_t reminder) = 0;
  virtual void NotifyMonitorRecovery(const std::string& to, const std::string& monitor_name,
                                     const std::string& monitor_url, const std::string& node_label,
                                     int64_t response_ms, const std::string& detail_link,
                                     int64_t monitor_id) = 0;
};

// The send procedure with its daily counter. Thread-safe: sends run concurrently; the
// counter's lock is held only to roll the day over and read or change the count.
class MailSender {
 public:
  struct Options {
    std::string ca_file;  // trust only this PEM file instead of the system roots (tests)
    // Bounds a whole SMTP dialogue, so a silent server cannot hold a sender.
    std::chrono::milliseconds timeout{60000};
  };

  MailSender();
  explicit MailSender(Options options);
  MailSender(const MailSender&) = delete;
  MailSender& operator=(const MailSender&) = delete;

  // One alert mail with the stored settings, enable check and daily limit on. Errors:
  // "mail disabled" (no configuration, or not enabled), then those of the send procedure.
  platform::Result<void> SendMailHTML(std::string_view to, std::string_view subject,
                                      std::string_view html, std::string_view mail_type,
                                      int64_t related_id);
  // The admin console's test mail with `mail` (the stored settings overlaid by the form):
  // neither enabled-checked nor limited nor counted, logged as "admin_test" with id 0.
  // "mail not configured" for no record.
  platform::Result<void> SendAdminTestMail(const config::MailConfig* mail, std::string_view to,
                                           std::string_view subject, std::string_view html);

  // The send procedure. Errors before any connection (no mail log line): "config not
  // loaded", "mail disabled" (enable check on and the stored flag off), "mail not
  // configured" (empty SMTP host or sender, blank recipient), "daily mail limit reached".
  // Later errors (an address holding CR, LF or NUL: "mail header holds CR, LF or NUL";
  // the connection, TLS or SMTP failure as the client reports it) are logged in the mail
  // log. With the limit on, a slot of today's count is reserved before sending and given
  // back when the send fails.
  platform::Result<void> sendMailHTMLWithConfig(const config::MailConfig& mail, std::string_view to,
                                                std::string_view subject, std::string_view html,
                                                std::string_view mail_type, int64_t related_id,
                                                bool check_enable, bool check_limit);

  // Today's count of sent alert mails. Tests.
  int64_t DailyCountForTest();

 private:
  // Takes one slot of today's count when it is below `limit`; the day it was taken on, or ""
  // when the limit is reached.
  std::string reserveDailySlot(int64_t limit);
  void releaseDailySlot(const std::string& day);

  const Options options_;
  // Guards the members below; never held across a send.
  std::mutex mu_;
  std::string day_;  // YYYY-MM-DD the count is for
  int64_t count_ = 0;
};

// The alert notifiers over a MailSender, sending on `pool`.
class SmtpAlertMailer final : public AlertMailer {
 public:
  // Neither is owned; both must outlive the mailer and its queued sends.
  SmtpAlertMailer(MailSender* sender, NotifyPool* pool) : sender_(sender), pool_(pool) {}

  bool MailAlertsEnabled() override;
  void NotifyMonitorDown(const std::string& to, const std::string& monitor_name,
                         const std::string& monitor_url, const std::string& node_label,
                         int64_t expected_status, int64_t status_code,
                         const std::string& error_type, const std::string& detail_link,
                         int64_t monitor_id) override;
  void NotifyMonitorDownReminder(const std::string& to, const std::string& monitor_name,
                                 const std::string& monitor_url, const std::string& node_label,
                                 int64_t expected_status, int64_t status_code,
                                 const std::string& error_type, const std::string& detail_link,
                                 int64_t monitor_id, int64_t reminder) override;
  void NotifyMonitorRecovery(const std::string& to, const std::string& monitor_name,
                             const std::string& monitor_url, const std::string& node_label,
                             int64_t response_ms, const std::string& detail_link,
                             int64_t monitor_id) override;

 private:
  MailSender* const sender_;
  NotifyPool* const pool_;
};

// The process's sender (one daily counter for the whole process) and its notifiers on
// DefaultMailPool().
MailSender& DefaultMailSender();
AlertMailer& DefaultAlertMailer();

// The process-wide forms of the operations above.
platform::Result<void> SendMailHTML(std::string_view to, std::string_view subject,
                                    std::string_view html, std::string_view mail_type,
                                    int64_t related_id);
platform::Result<void> SendAdminTestMail(const config::MailConfig* mail, std::string_view to,
                                         std::string_view subject, std::string_view html);
bool MailAlertsEnabled();

// The header fields of one mail.
struct MailHeader {
  std::string from_name;   // display name; empty for the bare address
  std::string from_email;  // the sender address
  std::string to;
  std::string subject;
  int64_t date = 0;        // Unix seconds, written as local time with its offset
  std::string message_id;  // without the angle brackets
};

// The message as sent: Date, From, To, Subject, Message-ID, MIME-Version, Content-Type and
// Content-Transfer-Encoding header lines, an empty line, and the base64 of `html` in lines
// of 76 characters joined by CRLF (no line ending after the last). The subject and a
// non-ASCII display name are UTF-8 base64 encoded words of at most 75 characters, cut on
// character boundaries and folded onto continuation lines; CR, LF and TAB in them become
// single spaces and NUL is dropped. An ASCII display name holding specials is quoted.
std::string BuildMailMessage(const MailHeader& header, std::string_view html);

// "Sun, 10 Mar 2024 12:00:00 +0800": `unix` in local time.
std::string MailDate(int64_t unix);

// A unique id "<32 hex digits>@<domain of from_email>" ("localhost" without a domain).
std::string NewMessageID(std::string_view from_email);

// `body` with the tokens of share links ("/share/...?t=<token>") replaced by "[redacted]":
// the mail log must not keep working links.
std::string RedactShareTokens(std::string_view body);

}  // namespace vorkel::notify

#include "notify/mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "config/config.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "notify/alert_mail.h"
#include "notify/notify_pool.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/smtp/smtp.h"

namespace vorkel::notify {
namespace {

namespace crypto = platform::crypto;
namespace json = platform::json;
namespace smtp = platform::smtp;
using platform::Error;
using platform::Logf;
using platform::Result;
using platform::TrimSpace;

constexpr int64_t kDefaultDailyLimit = 180;
constexpr size_t kLoggedBodyBytes = 5000;
constexpr size_t kBase64LineChars = 76;

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool HoldsLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The ports the mail settings know: 465 speaks TLS from the start, 587 must upgrade, and
// every other port stays as it is even when the server offers STARTTLS.
smtp::Security SecurityForMailPort(int64_t port) {
  if (port == 465) return smtp::Security::kImplicitTLS;
  if (port == 587) return smtp::Security::kStartTLS;
  return smtp::Security::kPlain;
}

std::string MailLogDir() {
  std::string root = config::ProjectRoot();
  if (root.empty()) return "./cache/mail_log";
  return platform::fs::Join(root, "cache", "mail_log");
}

// One line of the mail log. Nothing is reported: a line that cannot be written is lost.
void writeMailLog(std::string_view to, std::string_view subject, std::string_view body,
                  const Result<void>& outcome, std::string_view mail_type, int64_t related_id) {
  std::string logged = RedactShareTokens(body);
  if (logged.size() > kLoggedBodyBytes) {
    logged.resize(kLoggedBodyBytes);
    logged += "...";
  }
  int64_t now = platform::AlertClock().NowUnix();
  json::Value line = json::Value::Object();
  line.Set("body", logged)
      .Set("error_msg", outcome.ok() ? std::string() : outcome.error().message())
      .Set("mail_type", mail_type)
      .Set("related_id", related_id)
      .Set("status", outcome.ok() ? 1 : 0)
      .Set("subject", subject)
      .Set("time", platform::LocalDateTime(now))
      .Set("to_email", to)
      .Set("ts", now);
  std::string dir = MailLogDir();
  (void)platform::fs::MkdirAll(dir, 0755);  // a failure shows as the open failing below
  std::string path = platform::fs::Join(dir, platform::LocalDate(now) + ".log");
  // 0600: the log holds recipients and alert bodies.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string data = json::Encode(line) + "\n";
  // One write per line keeps concurrent lines apart; a short write loses the rest.
  ssize_t written = write(fd, data.data(), data.size());
  (void)written;
  close(fd);
}

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool EndsURL(char c) {
  return c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == ')';
}

}  // namespace

std::string RedactShareTokens(std::string_view body) {
  constexpr std::string_view kShare = "/share/";
  constexpr std::string_view kRedacted = "[redacted]";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = body.find(kShare, pos);
    if (at == std::string_view::npos) break;
    size_t end = at + kShare.size();
    while (end < body.size() && !EndsURL(body[end])) ++end;
    // Copy the link, replacing the value of every "t" parameter in it.
    size_t i = at;
    out.append(body.substr(pos, at - pos));
    while (i < end) {
      bool param_start = body[i] == '?' || body[i] == '&' || body[i] == ';';
      if (param_start && body.substr(i + 1, 2) == "t=") {
        out.append(body.substr(i, 3));
        i += 3;
        size_t tok = i;
        while (i < end && IsTokenChar(body[i])) ++i;
        if (i > tok) out.append(kRedacted);
        continue;
      }
      out += body[i++];
    }
    pos = end;
  }
  out.append(body.substr(pos));
  return out;
}

std::string BuildMailMessage(std::string_view from_value, std::string_view to,
                             std::string_view subject, std::string_view html) {
  std::string msg;
  msg += "From: " + std::string(from_value) + "\r\n";
  msg += "To: " + std::string(to) + "\r\n";
  msg += "Subject: =?UTF-8?B?" + crypto::Base64Encode(crypto::Base64::kStd, subject) + "?=\r\n";
  msg += "Content-Type: text/html; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n";
  msg += "\r\n";
  // SMTP limits a line to 1000 octets, so the body cannot be one line.
  std::string body = crypto::Base64Encode(crypto::Base64::kStd, html);
  for (size_t i = 0; i < body.size(); i += kBase64LineChars) {
    if (i > 0) msg += "\r\n";
    msg.append(body, i, kBase64LineChars);
  }
  return msg;
}

MailSender::MailSender() : MailSender(Options{}) {}

MailSender::MailSender(Options options) : options_(std::move(options)) {}

std::string MailSender::reserveDailySlot(int64_t limit) {
  std::string today = platform::LocalDate(platform::AlertClock().NowUnix());
  std::scoped_lock lock(mu_);
  if (day_ != today) {
    day_ = today;
    count_ = 0;
  }
  if (count_ >= limit) return "";
  ++count_;
  return today;
}

void MailSender::releaseDailySlot(const std::string& day) {
  std::scoped_lock lock(mu_);
  if (day_ == day && count_ > 0) --count_;
}

int64_t MailSender::DailyCountForTest() {
  std::string today = platform::LocalDate(platform::AlertClock().NowUnix());
  std::scoped_lock lock(mu_);
  return day_ == today ? count_ : 0;
}

Result<void> MailSender::sendMailHTMLWithConfig(const config::MailConfig& mail, std::string_view to,
                                                std::string_view subject, std::string_view html,
                                                std::string_view mail_type, int64_t related_id,
                                                bool check_enable, bool check_limit) {
  auto cfg = config::GetConfig();
  if (!cfg) return Error("config not loaded");
  if (check_enable && !cfg->Mail.Enable) return Error("mail disabled");
  if (mail.SmtpHost.empty() || mail.FromEmail.empty() || Blank(to)) {
    return Error("mail not configured");
  }
  std::string slot;
  if (check_limit) {
    int64_t limit = cfg->Mail.DailyLimitAlert > 0 ? cfg->Mail.DailyLimitAlert : kDefaultDailyLimit;
    slot = reserveDailySlot(limit);
    if (slot.empty()) return Error("daily mail limit reached");
  }

  const int64_t port = mail.SmtpPort > 0 ? mail.SmtpPort : 465;
  std::string_view from_name = TrimSpace(mail.FromName);
  std::string from_value =
      from_name.empty() ? mail.FromEmail : std::string(from_name) + " <" + mail.FromEmail + ">";
  Result<void> outcome = platform::Ok();
  if (HoldsLineBreak(to) || HoldsLineBreak(mail.FromEmail) || HoldsLineBreak(from_name) ||
      HoldsLineBreak(subject)) {
    outcome = Error("mail header holds CR, LF or NUL");
  } else {
    smtp::Options o;
    o.host = mail.SmtpHost;
    o.port = static_cast<int>(port);
    o.security = SecurityForMailPort(port);
    o.authenticate = port == 465 || !Blank(mail.SmtpUser);
    o.user = mail.SmtpUser;
    o.password = mail.SmtpPass;
    o.timeout = options_.timeout;
    o.ca_file = options_.ca_file;
    smtp::Message m;
    m.from = mail.FromEmail;
    m.to = {std::string(to)};
    m.data = BuildMailMessage(from_value, to, subject, html);
    outcome = smtp::Send(o, m);
  }
  writeMailLog(to, subject, html, outcome, mail_type, related_id);
  if (!outcome.ok() && check_limit) releaseDailySlot(slot);
  return outcome;
}

Result<void> MailSender::SendMailHTML(std::string_view to, std::string_view subject,
                                      std::string_view html, std::string_view mail_type,
                                      int64_t related_id) {
  auto cfg = config::GetConfig();
  if (!cfg || !cfg->Mail.Enable) return Error("mail disabled");
  return sendMailHTMLWithConfig(cfg->Mail, to, subject, html, mail_type, related_id, true, true);
}

Result<void> MailSender::SendAdminTestMail(const config::MailConfig* mail, std::string_view to,
                                           std::string_view subject, std::string_view html) {
  if (mail == nullptr) return Error("mail not configured");
  return sendMailHTMLWithConfig(*mail, to, subject, html, kMailTypeAdminTest, 0, false, false);
}

bool SmtpAlertMailer::MailAlertsEnabled() {
  auto cfg = config::GetConfig();
  return cfg && cfg->Mail.Enable && !Blank(cfg->Mail.SmtpHost) && !Blank(cfg->Mail.FromEmail);
}

void SmtpAlertMailer::NotifyMonitorDown(const std::string& to, const std::string& monitor_name,
                                        const std::string& monitor_url,
                                        const std::string& node_label, int64_t expected_status,
                                        int64_t status_code, const std::string& error_type,
                                        const std::string& detail_link, int64_t monitor_id) {
  if (!MailAlertsEnabled()) return;
  std::string site = siteDisplayName(config::GetConfig().get());
  MailSender* sender = sender_;
  pool_->Submit([=] {
    MailContent mail =
        buildMonitorDownMailWithReminder(site, monitor_name, monitor_url, node_label,
                                         expected_status, status_code, error_type, detail_link, 1);
    auto sent = sender->SendMailHTML(to, mail.subject, mail.html, kMailTypeDown, monitor_id);
    if (!sent.ok()) Logf("[mail] monitor down id=%d to=%s: %v", monitor_id, to, sent.error());
  });
}

void SmtpAlertMailer::NotifyMonitorDownReminder(
    const std::string& to, const std::string& monitor_name, const std::string& monitor_url,
    const std::string& node_label, int64_t expected_status, int64_t status_code,
    const std::string& error_type, const std::string& detail_link, int64_t monitor_id,
    int64_t reminder) {
  if (!MailAlertsEnabled()) return;
  std::string site = siteDisplayName(config::GetConfig().get());
  MailSender* sender = sender_;
  pool_->Submit([=] {
    MailContent mail = buildMonitorDownMailWithReminder(site, monitor_name, monitor_url, node_label,
                                                        expected_status, status_code, error_type,
                                                        detail_link, reminder);
    auto sent =
        sender->SendMailHTML(to, mail.subject, mail.html, kMailTypeDownReminder, monitor_id);
    if (!sent.ok()) {
      Logf("[mail] monitor down reminder id=%d to=%s: %v", monitor_id, to, sent.error());
    }
  });
}

void SmtpAlertMailer::NotifyMonitorRecovery(const std::string& to, const std::string& monitor_name,
                                            const std::string& monitor_url,
                                            const std::string& node_label, int64_t response_ms,
                                            const std::string& detail_link, int64_t monitor_id) {
  if (!MailAlertsEnabled()) return;
  std::string site = siteDisplayName(config::GetConfig().get());
  MailSender* sender = sender_;
  pool_->Submit([=] {
    MailContent mail = buildMonitorRecoveryMail(site, monitor_name, monitor_url, node_label,
                                                response_ms, detail_link);
    auto sent = sender->SendMailHTML(to, mail.subject, mail.html, kMailTypeRecovery, monitor_id);
    if (!sent.ok()) {
      Logf("[mail] monitor recovery id=%d to=%s: %v", monitor_id, to, sent.error());
    }
  });
}

MailSender& DefaultMailSender() {
  static MailSender* sender = new MailSender();  // outlives the sender pool's threads
  return *sender;
}

AlertMailer& DefaultAlertMailer() {
  static SmtpAlertMailer* mailer = new SmtpAlertMailer(&DefaultMailSender(), &DefaultNotifyPool());
  return *mailer;
}

Result<void> SendMailHTML(std::string_view to, std::string_view subject, std::string_view html,
                          std::string_view mail_type, int64_t related_id) {
  return DefaultMailSender().SendMailHTML(to, subject, html, mail_type, related_id);
}

Result<void> SendAdminTestMail(const config::MailConfig* mail, std::string_view to,
                               std::string_view subject, std::string_view html) {
  return DefaultMailSender().SendAdminTestMail(mail, to, subject, html);
}

bool MailAlertsEnabled() { return DefaultAlertMailer().MailAlertsEnabled(); }

}  // namespace vorkel::notify

/*
 * Builds HTML mails, sends them over SMTP, writes a log line for each attempt, and turns monitor
 * alerts into mails. The SmtpAlertMailer notifiers check MailAlertsEnabled and read the site name
 * on the caller's thread. They then submit a task to the pool, which builds the content and calls
 * MailSender::SendMailHTML. That call checks the config, reserves a slot in the daily counter,
 * builds the headers and a base64 body, and sends with smtp::Send. It then appends a JSON line to
 * a per-day log and gives the slot back if sending failed. The daily counter (day_, count_) is the
 * only state shared between calls, and mu_ guards it.
 */
#include "notify/mail.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Used when Mail.DailyLimitAlert is zero or negative.
constexpr int64_t kDefaultDailyLimit = 180;
// Applies to the body after share tokens are redacted; longer bodies are cut to this many bytes,
// with "..." added.
constexpr size_t kLoggedBodyBytes = 5000;
// 76 base64 characters per body line, well under the SMTP line limit.
constexpr size_t kBase64LineChars = 76;

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool HoldsLineBreak(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; without it the view would end at the NUL
  // and only CR and LF would be checked.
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
  // With no project root the path is relative to the working directory.
  if (root.empty()) return "./cache/mail_log";
  return platform::fs::Join(root, "cache", "mail_log");
}

// One line of the mail log. Nothing is reported: a line that cannot be written is lost.
void writeMailLog(std::string_view to, std::string_view subject, std::string_view body,
                  const Result<void>& outcome, std::string_view mail_type, int64_t related_id) {
  // Tokens are redacted before the cap, so the cap measures the redacted text and no token reaches
  // the log.
  std::string logged = RedactShareTokens(body);
  if (logged.size() > kLoggedBodyBytes) {
    logged.resize(kLoggedBodyBytes);
    logged += "...";
  }
  // One timestamp feeds both time fields and the file name, so a line always lands in the file of
  // its own local date.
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
  // One file per local day, "<local date>.log", so the log rolls over at local midnight.
  std::string path = platform::fs::Join(dir, platform::LocalDate(now) + ".log");
  // 0600: the log holds recipients and alert bodies.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // If the directory or file cannot be opened, the line is dropped without a report.
  if (fd < 0) return;
  std::string data = json::Encode(line) + "\n";
  // One write per line keeps concurrent lines apart; a short write loses the rest.
  ssize_t written = write(fd, data.data(), data.size());
  (void)written;
  close(fd);
}

// Characters of a share token; the redacted value ends at the first other character, such as '#'
// or '%'.
bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Characters that end a link, whether in plain text or inside an HTML attribute.
bool EndsURL(char c) {
  return c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == ')';
}

// Texts that become encoded words may hold line breaks (a monitor name can): they fold to
// one space each run, so the mail still goes out.
std::string FoldHeaderText(std::string_view text) {
  // Example: "a\r\n\tb" becomes "a b". NULs are skipped without ending a run, so "\r\0\n" still
  // gives one space.
  std::string out;
  bool in_break = false;
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  return out;
}

// Base64 encoded words of at most 75 characters ("=?UTF-8?B?" + 60 + "?="), so at most 45
// bytes of text each, never cut inside a UTF-8 sequence, folded onto continuation lines.
std::string EncodedWords(std::string_view text) {
  // 45 bytes encode to exactly 60 base64 characters.
  constexpr size_t kWordBytes = 45;
  std::string out;
  size_t start = 0;
  // The do-while emits at least one word, so even empty text gives a well-formed encoded word.
  do {
    size_t end = std::min(text.size(), start + kWordBytes);
    if (end < text.size()) {
      size_t cut = end;
      while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > start) end = cut;  // a run of 45 continuation bytes is not text; cut anyway
    }
    // CRLF plus a space folds the header onto a continuation line.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" +
           crypto::Base64Encode(crypto::Base64::kStd, text.substr(start, end - start)) + "?=";
    start = end;
  } while (start < text.size());
  return out;
}

bool IsAtext(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The space is allowed so that names of several plain words need no quotes.
  return std::string_view("!#$%&'*+-/=?^_`{|}~ ").find(c) != std::string_view::npos;
}

// "name <address>": the name as it stands when it is plain words, quoted when it holds
// specials (a comma would start a second address), encoded words when it is not ASCII.
std::string Mailbox(std::string_view name, std::string_view email) {
  // The name is folded and trimmed first; an empty result gives the bare address.
  std::string folded(TrimSpace(FoldHeaderText(name)));
  if (folded.empty()) return std::string(email);
  bool ascii = true, plain = true;
  for (char c : folded) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (!IsAtext(c)) plain = false;
  }
  std::string phrase;
  // Any non-ASCII byte selects encoded words, even when specials are present as well.
  if (!ascii) {
    phrase = EncodedWords(folded);
  } else if (plain) {
    phrase = folded;
  } else {
    // Quoted-string form: "Ops, Night" becomes "\"Ops, Night\" <address>", with each quote and
    // backslash escaped.
    phrase = "\"";
    for (char c : folded) {
      if (c == '"' || c == '\\') phrase += '\\';
      phrase += c;
    }
    phrase += '"';
  }
  return phrase + " <" + std::string(email) + ">";
}

}  // namespace

// For each "/share/", the link runs to the first EndsURL character. Inside it, the value of every
// t parameter introduced by '?', '&' or ';' is replaced. Example: "/share/5?t=abc-1&x=2" becomes
// "/share/5?t=[redacted]&x=2". A name such as "at=" is not touched because it needs one of those
// three characters before it.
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
    // Copies the text between the previous link and this one unchanged.
    out.append(body.substr(pos, at - pos));
    while (i < end) {
      bool param_start = body[i] == '?' || body[i] == '&' || body[i] == ';';
      if (param_start && body.substr(i + 1, 2) == "t=") {
        out.append(body.substr(i, 3));
        i += 3;
        size_t tok = i;
        while (i < end && IsTokenChar(body[i])) ++i;
        // An empty value (t=&...) stays as it is; only a non-empty token is replaced.
        if (i > tok) out.append(kRedacted);
        continue;
      }
      out += body[i++];
    }
    pos = end;
  }
  // Copies the text after the last link.
  out.append(body.substr(pos));
  return out;
}

// RFC 5322 date in local time with a numeric offset. Example: tm_gmtoff of 19800 s is 330 min,
// giving "+0530"; -18000 s gives "-0500".
std::string MailDate(int64_t unix) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm_gmtoff comes from localtime_r, so the offset includes daylight saving time for that
  // instant.
  int64_t offset_min = static_cast<int64_t>(tm.tm_gmtoff) / 60;
  char sign = offset_min < 0 ? '-' : '+';
  if (offset_min < 0) offset_min = -offset_min;
  return platform::Sprintf("%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[tm.tm_wday],
                           tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                           tm.tm_min, tm.tm_sec, sign, offset_min / 60, offset_min % 60);
}

std::string NewMessageID(std::string_view from_email) {
  std::string domain = "localhost";
  size_t at = from_email.rfind('@');
  // The domain is the part after the last '@', or "localhost" when the address has none or ends in
  // '@'.
  if (at != std::string_view::npos && at + 1 < from_email.size()) {
    domain = std::string(from_email.substr(at + 1));
  }
  auto random = crypto::RandomHex(16);
  if (random.ok()) return *random + "@" + domain;
  // Without the random source the time and a process counter still keep ids apart.
  static std::atomic<uint64_t> counter{0};
  // Milliseconds, pid and a counter keep fallback ids apart within the process and across
  // processes.
  return platform::Sprintf("%d.%d.%d@%s", platform::AlertClock().NowMillis(),
                           static_cast<int64_t>(getpid()), static_cast<int64_t>(++counter),
                           domain);
}

std::string BuildMailMessage(const MailHeader& header, std::string_view html) {
  std::string msg;
  msg += "Date: " + MailDate(header.date) + "\r\n";
  msg += "From: " + Mailbox(header.from_name, header.from_email) + "\r\n";
  // The To address goes in as given; its line breaks are refused before this is called.
  msg += "To: " + header.to + "\r\n";
  // The subject is always sent as encoded words, even when it is plain ASCII.
  msg += "Subject: " + EncodedWords(FoldHeaderText(header.subject)) + "\r\n";
  msg += "Message-ID: <" + header.message_id + ">\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/html; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n";
  msg += "\r\n";
  // SMTP limits a line to 1000 octets, so the body cannot be one line.
  std::string body = crypto::Base64Encode(crypto::Base64::kStd, html);
  // Splits the body into lines of 76 characters joined by CRLF; the last line may be shorter.
  for (size_t i = 0; i < body.size(); i += kBase64LineChars) {
    if (i > 0) msg += "\r\n";
    msg.append(body, i, kBase64LineChars);
  }
  return msg;
}

MailSender::MailSender() : MailSender(Options{}) {}

MailSender::MailSender(Options options) : options_(std::move(options)) {}

// The count resets when the local date changes. Returns the day the slot was taken on, or an empty
// string when the limit is reached (count 180 with limit 180 refuses).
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
  // Matching the day means a send that started before midnight and failed after it does not lower
  // the new day's count.
  if (day_ == day && count_ > 0) --count_;
}

int64_t MailSender::DailyCountForTest() {
  std::string today = platform::LocalDate(platform::AlertClock().NowUnix());
  std::scoped_lock lock(mu_);
  return day_ == today ? count_ : 0;
}

// The checks run in order: loaded config, enable flag, host, sender and recipient, then the slot.
// Refusals up to this point are neither logged nor counted.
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
    // The slot is taken before sending, so concurrent sends cannot together go past the limit.
    slot = reserveDailySlot(limit);
    if (slot.empty()) return Error("daily mail limit reached");
  }

  // With no port set, 465 is used, which means implicit TLS.
  const int64_t port = mail.SmtpPort > 0 ? mail.SmtpPort : 465;
  Result<void> outcome = platform::Ok();
  // Only the addresses are refused: names and the subject are folded into encoded words.
  if (HoldsLineBreak(to) || HoldsLineBreak(mail.FromEmail)) {
    outcome = Error("mail header holds CR, LF or NUL");
  } else {
    smtp::Options o;
    o.host = mail.SmtpHost;
    o.port = static_cast<int>(port);
    o.security = SecurityForMailPort(port);
    // Port 465 always authenticates; other ports do so only when a user is set.
    o.authenticate = port == 465 || !Blank(mail.SmtpUser);
    o.user = mail.SmtpUser;
    o.password = mail.SmtpPass;
    o.timeout = options_.timeout;
    o.ca_file = options_.ca_file;
    smtp::Message m;
    m.from = mail.FromEmail;
    m.to = {std::string(to)};
    // The display name is trimmed; the recipient is used as passed in.
    MailHeader header{std::string(TrimSpace(mail.FromName)),
                      mail.FromEmail,
                      std::string(to),
                      std::string(subject),
                      platform::AlertClock().NowUnix(),
                      NewMessageID(mail.FromEmail)};
    m.data = BuildMailMessage(header, html);
    outcome = smtp::Send(o, m);
  }
  // Every attempt that got past the checks is logged, whether it succeeded or failed.
  writeMailLog(to, subject, html, outcome, mail_type, related_id);
  // Failed sends give back their slot, so only delivered mails count toward the daily limit.
  if (!outcome.ok() && check_limit) releaseDailySlot(slot);
  return outcome;
}

Result<void> MailSender::SendMailHTML(std::string_view to, std::string_view subject,
                                      std::string_view html, std::string_view mail_type,
                                      int64_t related_id) {
  auto cfg = config::GetConfig();
  // The same checks run again inside sendMailHTMLWithConfig; both enable and limit checks apply.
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
  // Host and sender are checked after trimming here, while sending only rejects empty values.
  return cfg && cfg->Mail.Enable && !Blank(cfg->Mail.SmtpHost) && !Blank(cfg->Mail.FromEmail);
}

void SmtpAlertMailer::NotifyMonitorDown(const std::string& to, const std::string& monitor_name,
                                        const std::string& monitor_url,
                                        const std::string& node_label, int64_t expected_status,
                                        int64_t status_code, const std::string& error_type,
                                        const std::string& detail_link, int64_t monitor_id) {
  // The config is read again when the task runs, so turning mail off in between makes the send
  // fail with "mail disabled", which is logged.
  if (!MailAlertsEnabled()) return;
  std::string site = siteDisplayName(config::GetConfig().get());
  MailSender* sender = sender_;
  // [=] copies the strings and the sender pointer into the task, so it does not depend on the
  // caller's arguments. Reminder 1 marks the first down mail.
  pool_->Submit([=] {
    MailContent mail =
        buildMonitorDownMailWithReminder(site, monitor_name, monitor_url, node_label,
                                         expected_status, status_code, error_type, detail_link, 1);
    auto sent = sender->SendMailHTML(to, mail.subject, mail.html, kMailTypeDown, monitor_id);
    // A failed send is only logged; the caller never sees it.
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
  // Never deleted, like the sender, so queued tasks can still use it during exit.
  static SmtpAlertMailer* mailer = new SmtpAlertMailer(&DefaultMailSender(), &DefaultMailPool());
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

// The process-wide check, backed by the default mailer.
bool MailAlertsEnabled() { return DefaultAlertMailer().MailAlertsEnabled(); }

}  // namespace vorkel::notify

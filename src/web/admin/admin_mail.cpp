/*
 * Serves two JSON endpoints of the mail settings page: a preview that renders a mail template, and
 * a test send that mails a rendered template using SMTP values typed into the form, laid over the
 * stored mail section. The test handler takes its input from a JSON body through ReadPayload, or
 * from form fields when the body is empty. It then settles the recipient, merges the SMTP values
 * with mergeAdminTestMailConfig, renders and sends. Each refusal goes through Fail as a 400 JSON
 * answer with ok false; only a wrong method in the preview gets a plain 405.
 */
#include <string>

#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "notify/alert_mail.h"
#include "notify/mail.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/json/json.h"
#include "platform/regex/regex.h"
#include "web/admin/admin.h"
#include "web/admin/admin_internal.h"
#include "web/admin_guard.h"
#include "web/http_json.h"

namespace vorkel::web::admin {

namespace {

namespace http = platform::http;
namespace json = platform::json;

// Upper bound in bytes for the test request body. A longer body is cut to this size before
// parsing, so its JSON then fails to parse and gets the JSON error.
constexpr size_t kMaxTestBody = 65536;

void Fail(http::ResponseWriter& w, std::string_view message) { jsonMsg(w, 400, false, message); }

std::string Lower(std::string_view s) { return platform::ToLowerASCII(platform::TrimSpace(s)); }

// Reads the JSON body; false when it is no payload object (the caller answers).
bool ReadPayload(std::string_view body, std::string* to, std::string* tpl, TestMailValues* mail) {
  // Any failed read, including a value of the wrong type for one of the keys, makes the whole
  // payload invalid.
  auto doc = json::Parse(body);
  if (!doc.ok() || !(doc->is_object())) return false;
  if (!json::GetString(*doc, "to", to).ok() || !json::GetString(*doc, "template", tpl).ok()) {
    return false;
  }
  const json::Value* m = nullptr;
  if (!json::GetObject(*doc, "mail", &m).ok()) return false;
  // When GetObject leaves m null, the typed values stay empty, and mergeAdminTestMailConfig then
  // gives back the stored section unchanged.
  if (!m) return true;
  std::optional<bool> enable;  // read so a wrong type fails, then ignored
  return json::GetOptionalBool(*m, "enable", &enable).ok() &&
         json::GetString(*m, "smtp_host", &mail->smtp_host).ok() &&
         json::GetInt(*m, "smtp_port", &mail->smtp_port).ok() &&
         json::GetString(*m, "smtp_user", &mail->smtp_user).ok() &&
         json::GetString(*m, "smtp_pass", &mail->smtp_pass).ok() &&
         json::GetString(*m, "from_email", &mail->from_email).ok() &&
         json::GetString(*m, "from_name", &mail->from_name).ok();
}

}  // namespace

config::MailConfig mergeAdminTestMailConfig(const TestMailValues& typed) {
  auto cfg = config::GetConfig();
  // A copy, so changing out below never touches the loaded configuration, and stored stays
  // available for the password comparison.
  const config::MailConfig stored = cfg ? cfg->Mail : config::MailConfig{};
  config::MailConfig out = stored;
  auto text = [](const std::string& v, std::string* field) {
    std::string_view t = platform::TrimSpace(v);
    if (!t.empty()) *field = std::string(t);
  };
  text(typed.smtp_host, &out.SmtpHost);
  if (typed.smtp_port > 0) out.SmtpPort = typed.smtp_port;
  text(typed.smtp_user, &out.SmtpUser);
  text(typed.from_email, &out.FromEmail);
  text(typed.from_name, &out.FromName);
  std::string_view pass = platform::TrimSpace(typed.smtp_pass);
  // Example: stored host "smtp.a.example", port 465, user "u". A typed host "SMTP.A.example " with
  // a blank password keeps the stored password, because the host compares case-insensitively after
  // trimming. A typed port 587 clears it.
  if (!pass.empty() && pass != config::kPasswordMask) {
    out.SmtpPass = std::string(pass);
  } else if (!platform::EqualFold(out.SmtpHost, platform::TrimSpace(stored.SmtpHost)) ||
             out.SmtpPort != stored.SmtpPort || out.SmtpUser != stored.SmtpUser) {
    // The stored password belongs to the stored server and account only.
    out.SmtpPass.clear();
  }
  return out;
}

void HandleAdminMailPreview(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  if (r.method != "GET") {
    http::WriteError(w, "Method Not Allowed", 405);
    return;
  }
  // The raw query value is rendered, while the answer reports its normalized name.
  auto content = notify::RenderMailTemplate(r.Query().Get("template"));
  if (!content.ok()) {
    Fail(w, content.error().message());
    return;
  }
  jsonPayload(w, true,
              json::Value::Object()
                  .Set("template", notify::NormalizeMailTemplateType(r.Query().Get("template")))
                  .Set("subject", content->subject)
                  .Set("html", content->html));
}

void HandleAdminMailTest(http::ResponseWriter& w, http::Request& r) {
  auto admin = requireAdminJSON(w, r);
  if (!admin) return;
  std::string_view body = r.body;
  if (body.size() > kMaxTestBody) body = body.substr(0, kMaxTestBody);
  std::string to, tpl;
  TestMailValues typed;
  // An empty body selects the form fields; any non-empty body must be a JSON payload object.
  if (!body.empty()) {
    if (!ReadPayload(body, &to, &tpl, &typed)) {
      Fail(w, i18n::T("admin.error.json"));
      return;
    }
  } else {
    if (!r.ParseForm().ok()) {
      Fail(w, i18n::T("admin.error.bad_request"));
      return;
    }
    to = r.FormValue("to");
    tpl = r.FormValue("template");
    typed.smtp_host = r.FormValue("mail_smtp_host");
    // A blank or unreadable port becomes 0, which mergeAdminTestMailConfig treats as not typed.
    typed.smtp_port = parseDecimal(platform::TrimSpace(r.FormValue("mail_smtp_port"))).value_or(0);
    typed.smtp_user = r.FormValue("mail_smtp_user");
    typed.smtp_pass = r.FormValue("mail_smtp_pass");
    typed.from_email = r.FormValue("mail_from_email");
    typed.from_name = r.FormValue("mail_from_name");
  }
  // Recipient order: the typed address, then the admin's own email, then the configured alert
  // address, each trimmed and lowercased. The first non-empty one is used even if it then fails
  // the pattern.
  std::string recipient = Lower(to);
  if (recipient.empty()) recipient = Lower(admin->Email);
  if (recipient.empty()) {
    auto cfg = config::GetConfig();
    if (cfg) recipient = Lower(cfg->Mail.AlertEmail);
  }
  static const platform::regex::Regexp kEmail =
      platform::regex::Regexp::MustCompile(R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)");
  if (recipient.empty() || !kEmail.FullMatch(recipient)) {
    Fail(w, i18n::T("admin.mail.invalid_test_email"));
    return;
  }
  config::MailConfig mail = mergeAdminTestMailConfig(typed);
  // Checked after merging, so a blank typed host passes when a host is stored.
  if (platform::TrimSpace(mail.SmtpHost).empty() || platform::TrimSpace(mail.FromEmail).empty()) {
    Fail(w, i18n::T("admin.mail.smtp_required"));
    return;
  }
  // The normalized type is both rendered and echoed, so the answer names the template that was
  // actually sent.
  std::string type = notify::NormalizeMailTemplateType(tpl);
  auto content = notify::RenderMailTemplate(type);
  if (!content.ok()) {
    Fail(w, content.error().message());
    return;
  }
  std::string subject = i18n::T("admin.mail.test_subject_prefix") + content->subject;
  // The merged section only goes to the send; it is not saved to the configuration.
  if (auto sent = notify::SendAdminTestMail(&mail, recipient, subject, content->html); !sent.ok()) {
    Fail(w, sent.error().message());
    return;
  }
  jsonPayload(w, true,
              json::Value::Object()
                  .Set("to", recipient)
                  .Set("template", type)
                  .Set("subject", subject)
                  .Set("message", i18n::T("admin.mail.test_sent")));
}

}  // namespace vorkel::web::admin

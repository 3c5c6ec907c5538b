/*
 * Turns the monitor, mail and DingTalk settings forms into configuration sections, and the
 * configuration back into page views. Each handler serves GET by reading the current configuration
 * into a template map and rendering it through Render. It serves POST by handing its save function
 * to SaveForm, which parses the form, saves and answers with a redirect or JSON. Each save
 * function builds a fresh section from form values alone, with a fixed default for each unreadable
 * number. It passes only that section to SaveRuntimeConfig, with the other three arguments
 * nullopt. parseDecimal and the two form readers are the number and flag rules shared with the
 * other admin files.
 */
#include <charconv>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "engine/engine.h"
#include "i18n/i18n.h"
#include "notify/alert_mail.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/json/json.h"
#include "web/admin/admin.h"
#include "web/admin/admin_internal.h"
#include "web/helpers.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/session.h"

namespace vorkel::web::admin {

namespace {

namespace http = platform::http;
using platform::tmpl::Value;

std::string FormText(http::Request& r, std::string_view key) {
  return std::string(platform::TrimSpace(r.FormValue(key)));
}


// Adds the keys every settings page shares, the active nav item and the runtime configuration
// path, before wrapping the view in the admin base data.
void Render(http::ResponseWriter& w, const http::Request& r, std::string_view tpl,
            std::string_view title_key, std::string_view nav, Value::Map view) {
  view["ActiveNav"] = std::string(nav);
  view["RuntimeCachePath"] = config::RuntimeConfigPath();
  renderHTML(w, tpl, baseTemplateData(r, i18n::T(title_key), "admin", std::move(view)));
}

// Copies every field for the template; the reminder schedule becomes a template list of integers.
Value MonitorValue(const config::MonitorConfig& m) {
  Value::Map v;
  v["WorkerEnabled"] = m.WorkerEnabled;
  v["DefaultIntervalSec"] = m.DefaultIntervalSec;
  v["MinIntervalSec"] = m.MinIntervalSec;
  v["DefaultTimeoutSec"] = m.DefaultTimeoutSec;
  v["MaxMonitorsPerUser"] = m.MaxMonitorsPerUser;
  v["LogRetentionDays"] = m.LogRetentionDays;
  v["AlertCooldownSec"] = m.AlertCooldownSec;
  v["AlertMaxDownMails"] = m.AlertMaxDownMails;
  v["UserAgent"] = m.UserAgent;
  v["SchedulerTickSec"] = m.SchedulerTickSec;
  v["BatchSize"] = m.BatchSize;
  v["MaxConcurrentProbes"] = m.MaxConcurrentProbes;
  Value::List reminders;
  for (int64_t s : m.AlertReminderIntervalsSec) reminders.push_back(s);
  v["AlertReminderIntervalsSec"] = std::move(reminders);
  return Value(std::move(v));
}

}  // namespace

std::optional<int64_t> parseDecimal(std::string_view s) {
  // One leading '+' is dropped and a second one makes the text invalid, so "+7" is 7 and "++7" is
  // nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  // from_chars accepts an optional '-' but no spaces, so "-7" is -7 and " 7" is nullopt. A value
  // beyond the int64 range sets ec and also gives nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Trailing characters count as failure: for "7x", from_chars reads 7, but end stops short of the
  // string's end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t adminFormParseInt(http::Request& r, std::string_view key, int64_t fallback) {
  // Example: " 42 " gives 42, while "", "4.2" and "99999999999999999999" give fallback.
  return parseDecimal(platform::TrimSpace(r.FormValue(key))).value_or(fallback);
}

// Not trimmed, so " 1", "true" and "on" are all false.
bool adminFormParseBool(http::Request& r, std::string_view key) { return r.FormValue(key) == "1"; }

platform::Result<void> saveAdminMonitorSettings(http::Request& r) {
  // Starts from a default-constructed section, so no stored value carries over into the save.
  config::MonitorConfig m;
  m.WorkerEnabled = adminFormParseBool(r, "monitor_worker_enabled");
  m.DefaultIntervalSec = adminFormParseInt(r, "monitor_default_interval_sec", 300);
  m.MinIntervalSec = adminFormParseInt(r, "monitor_min_interval_sec", 60);
  m.DefaultTimeoutSec = adminFormParseInt(r, "monitor_default_timeout_sec", 30);
  m.MaxMonitorsPerUser = adminFormParseInt(r, "monitor_max_monitors_per_user", 10);
  m.LogRetentionDays = adminFormParseInt(r, "monitor_log_retention_days", 30);
  m.AlertMaxDownMails = adminFormParseInt(r, "monitor_alert_max_down_mails", 6);
  m.UserAgent = FormText(r, "monitor_user_agent");
  m.SchedulerTickSec = adminFormParseInt(r, "monitor_scheduler_tick_sec", 10);
  m.BatchSize = adminFormParseInt(r, "monitor_batch_size", 100);
  m.MaxConcurrentProbes = adminFormParseInt(r, "monitor_max_concurrent_probes", 20);
  m.AlertReminderIntervalsSec =
      engine::ParseReminderIntervals(r.FormValue("monitor_alert_reminder_intervals"));
  // When ParseReminderIntervals yields nothing, the reminder schedule falls back to 180, 360, 600,
  // 1800 and 3600 seconds.
  if (m.AlertReminderIntervalsSec.empty()) m.AlertReminderIntervalsSec = {180, 360, 600, 1800, 3600};
  // Not on the form; every save from this page stores it as 0.
  m.AlertCooldownSec = 0;
  // The section goes in the second argument with the other three nullopt, so this form saves the
  // monitor section alone.
  return config::SaveRuntimeConfig(std::nullopt, m, std::nullopt, std::nullopt);
}

platform::Result<void> saveAdminMailSettings(http::Request& r) {
  config::MailConfig m;
  m.Enable = adminFormParseBool(r, "mail_enable");
  m.SmtpHost = FormText(r, "mail_smtp_host");
  // A blank or unreadable port becomes 465.
  m.SmtpPort = adminFormParseInt(r, "mail_smtp_port", 465);
  m.SmtpUser = FormText(r, "mail_smtp_user");
  // Blank and the mask both reach SaveRuntimeConfig, which keeps the stored password for them.
  m.SmtpPass = FormText(r, "mail_smtp_pass");
  m.FromEmail = FormText(r, "mail_from_email");
  m.FromName = FormText(r, "mail_from_name");
  m.AlertEmail = FormText(r, "mail_alert_email");
  m.DailyLimitAlert = adminFormParseInt(r, "mail_daily_limit_alert", 180);
  // The mail section goes in the first argument, with the rest nullopt.
  return config::SaveRuntimeConfig(m, std::nullopt, std::nullopt, std::nullopt);
}

platform::Result<void> saveAdminDingTalkSettings(http::Request& r) {
  config::DingTalkConfig d;
  d.Enabled = adminFormParseBool(r, "dingtalk_enable");
  d.AllowInsecureWebhook = adminFormParseBool(r, "dingtalk_allow_insecure_webhook");
  // Example: "A.example, ,b.example" becomes a.example and b.example; blank items are dropped.
  for (std::string_view item : platform::Split(r.FormValue("dingtalk_webhook_host_allowlist"), ",")) {
    std::string host = platform::ToLowerASCII(platform::TrimSpace(item));
    if (!host.empty()) d.WebhookHostAllowlist.push_back(host);
  }
  // A list left empty is replaced by the default configuration's list, so a blank field never
  // saves an empty allowlist.
  if (d.WebhookHostAllowlist.empty()) {
    d.WebhookHostAllowlist = config::DefaultDingTalkConfig().WebhookHostAllowlist;
  }
  // Any value other than exactly "actionCard" after trimming is stored as "markdown".
  d.MessageFormat = FormText(r, "dingtalk_message_format") == "actionCard" ? "actionCard" : "markdown";
  d.DailyLimitAlert = adminFormParseInt(r, "dingtalk_daily_limit_alert", 200);
  d.AtAllOnDown = adminFormParseBool(r, "dingtalk_at_all_on_down");
  d.TimeoutSec = adminFormParseInt(r, "dingtalk_timeout_sec", 10);
  d.AggregateWindowSec = adminFormParseInt(r, "dingtalk_aggregate_window_sec", 60);
  // The DingTalk section goes in the third argument.
  return config::SaveRuntimeConfig(std::nullopt, std::nullopt, d, std::nullopt);
}

void HandleAdminSettingsMonitor(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method == "POST") {
    // This redirect carries no ok=1, so the GET that follows it renders Ok as false.
    SaveForm(w, r, saveAdminMonitorSettings, "/admin/settings/monitor",
             "admin.msg.config_saved");
    return;
  }
  auto cfg = config::GetConfig();
  // Without a configuration this starts from a default section. Either way the page shows the
  // result of EffectiveDefaults rather than the raw stored values.
  config::MonitorConfig m = (cfg ? cfg->Monitor : config::MonitorConfig{}).EffectiveDefaults();
  Value::Map view;
  view["Monitor"] = MonitorValue(m);
  view["AlertMaxDownMails"] = m.AlertMaxDownMails;
  // Shown as text; a POST reads it back through ParseReminderIntervals.
  view["AlertReminderIntervalsText"] = engine::FormatReminderIntervals(m.AlertReminderIntervalsSec);
  http::Values query = r.Query();
  view["Ok"] = query.Get("ok") == "1";
  Render(w, r, "admin/settings_monitor.html", "admin.page.settings_monitor", "settings_monitor",
         std::move(view));
}

void HandleAdminSettingsMail(http::ResponseWriter& w, http::Request& r) {
  auto admin = requireAdmin(w, r);
  if (!admin) return;
  if (r.method == "POST") {
    SaveForm(w, r, saveAdminMailSettings, "/admin/settings/mail?ok=1",
             "admin.msg.config_saved");
    return;
  }
  auto cfg = config::GetConfig();
  // Shown as stored, without EffectiveDefaults, unlike the monitor and DingTalk pages.
  config::MailConfig m = cfg ? cfg->Mail : config::MailConfig{};
  Value::Map view;
  view["MailEnable"] = m.Enable;
  view["MailHost"] = m.SmtpHost;
  view["MailPort"] = m.SmtpPort;
  view["MailUser"] = m.SmtpUser;
  view["MailFromEmail"] = m.FromEmail;
  view["MailFromName"] = m.FromName;
  view["MailAlertEmail"] = m.AlertEmail;
  view["MailDailyLimit"] = m.DailyLimitAlert;
  // The password itself never enters the view; only the flag from MailPassMasked does.
  view["MailPassMasked"] = config::MailPassMasked();
  Value::List templates;
  for (const notify::MailTemplateOption& o : notify::MailTemplateOptions()) {
    templates.push_back(Value(Value::Map{{"id", o.id}, {"name", o.name}}));
  }
  view["MailTemplates"] = std::move(templates);
  // The default test recipient follows the same order as HandleAdminMailTest: the admin's email,
  // then the alert address. The key is left out when both are blank.
  std::string to(platform::TrimSpace(admin->Email));
  if (to.empty()) to = std::string(platform::TrimSpace(m.AlertEmail));
  if (!to.empty()) view["MailTestDefaultTo"] = to;
  view["Ok"] = r.Query().Get("ok") == "1";
  Render(w, r, "admin/settings_mail.html", "admin.page.settings_mail", "settings_mail",
         std::move(view));
}

void HandleAdminSettingsDingTalk(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method == "POST") {
    SaveForm(w, r, saveAdminDingTalkSettings, "/admin/settings/dingtalk?ok=1",
             "admin.msg.config_saved");
    return;
  }
  auto cfg = config::GetConfig();
  config::DingTalkConfig d = (cfg ? cfg->DingTalk : config::DingTalkConfig{}).EffectiveDefaults();
  std::string hosts;
  for (const std::string& h : d.WebhookHostAllowlist) {
    // Joined with ", ", which the save splits on "," and trims, giving the same list back.
    if (!hosts.empty()) hosts += ", ";
    hosts += h;
  }
  Value::Map view;
  view["DingTalkEnabled"] = d.Enabled;
  view["AllowInsecure"] = d.AllowInsecureWebhook;
  view["WebhookHostAllowlist"] = hosts;
  view["DailyLimitAlert"] = d.DailyLimitAlert;
  view["MessageFormat"] = d.MessageFormat;
  view["AtAllOnDown"] = d.AtAllOnDown;
  view["TimeoutSec"] = d.TimeoutSec;
  view["AggregateWindowSec"] = d.AggregateWindowSec;
  view["Ok"] = r.Query().Get("ok") == "1";
  Render(w, r, "admin/settings_dingtalk.html", "admin.page.settings_dingtalk",
         "settings_dingtalk", std::move(view));
}

void SaveForm(http::ResponseWriter& w, http::Request& r,
              platform::Result<void> (*save)(http::Request&), std::string_view redirect,
              std::string_view saved_key) {
  // A form that does not parse gets a plain "bad request" 400 even for AJAX callers, and save is
  // never called.
  if (!r.ParseForm().ok()) {
    http::WriteError(w, "bad request", 400);
    return;
  }
  auto saved = save(r);
  bool ajax = adminIsAjax(r);
  // AJAX callers get the message as a JSON 400 with ok false; others get it as a plain-text 400.
  if (!saved.ok()) {
    if (ajax) {
      jsonMsg(w, 400, false, saved.error().message());
    } else {
      http::WriteError(w, saved.error().message(), 400);
    }
    return;
  }
  if (ajax) {
    jsonPayload(w, true, platform::json::Value::Object().Set("message", i18n::T(saved_key)));
    return;
  }
  // A successful plain POST ends in a 302, so reloading the next page does not resend the form.
  http::Redirect(w, r, redirect, 302);
}

}  // namespace vorkel::web::admin

// The subject lines and HTML bodies of the alert mails (first down alert, reminder while
// down, recovery) and the admin console's preview of them. The texts are fixed Chinese texts
// whatever the locale; every outside text is HTML-escaped where the body shows it (subjects
// are plain text). Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::config {
struct Config;
}

namespace vorkel::notify {

struct MailContent {
  std::string subject;
  std::string html;
};

// The down mail: the first form for a reminder number of 1 or less, the reminder form
// ("网站监控仍异常", with the number in the subject and a "提醒" row) from 2 on.
MailContent buildMonitorDownMailWithReminder(std::string_view site_name,
                                             std::string_view monitor_name,
                                             std::string_view monitor_url,
                                             std::string_view node_label, int64_t expected,
                                             int64_t actual, std::string_view error_type,
                                             std::string_view detail_link, int64_t reminder);
// The first form (reminder number 0).
MailContent buildMonitorDownMail(std::string_view site_name, std::string_view monitor_name,
                                 std::string_view monitor_url, std::string_view node_label,
                                 int64_t expected, int64_t actual, std::string_view error_type,
                                 std::string_view detail_link);
MailContent buildMonitorRecoveryMail(std::string_view site_name, std::string_view monitor_name,
                                     std::string_view monitor_url, std::string_view node_label,
                                     int64_t response_ms, std::string_view detail_link);

// The preview of template type `type` (normalised) with sample data. Fails only with
// "config not loaded".
platform::Result<MailContent> RenderMailTemplate(std::string_view type);

// Lower-cased and trimmed; "monitor_down" or "monitor_recovery", anything else
// "monitor_down".
std::string NormalizeMailTemplateType(std::string_view type);

struct MailTemplateOption {
  std::string id;    // "monitor_down", "monitor_recovery"
  std::string name;  // "监控异常告警", "监控恢复通知"
};
// The template types in their fixed order.
std::vector<MailTemplateOption> MailTemplateOptions();

// app.name when not empty (as stored), else "Vorkel"; "Vorkel" for no configuration.
std::string siteDisplayName(const config::Config* cfg);

// Replaces & < > and the double quote by their entities (the single quote stays).
std::string escapeHTML(std::string_view text);

}  // namespace vorkel::notify

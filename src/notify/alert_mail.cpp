/*
 * Builds the alert mails' plain-text subjects and HTML bodies from one shared layout. The public
 * builders collect detail rows with CommonRows and mailDetailLine, wrap them with mailContentBox,
 * add a mailActionLink button, and hand the result to mailLayout, which picks a palette by kind
 * and adds the header, card and footer. Outside text is escaped with escapeHTML where it enters
 * markup, while arguments named *_html are finished markup and pass through as given.
 * RenderMailTemplate feeds the same builders fixed sample data for the preview, reading the
 * configuration and site address on each call and keeping no state.
 */
#include "notify/alert_mail.h"

#include "config/config.h"
#include "config/config_file.h"
#include "config/runtime_config.h"
#include "monitor/monitor_ref.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace vorkel::notify {
namespace {

using platform::Sprintf;

// Fallback site name, used when app.name is empty or no configuration is loaded.
constexpr std::string_view kProductName = "Vorkel";
// Sample monitor name and URL, used only by RenderMailTemplate's preview.
constexpr std::string_view kSampleMonitorName = "示例站点 API";
constexpr std::string_view kSampleMonitorURL = "https://api.example.com/health";

// Colours of one mail kind: page background, card border, card shadow and the two header gradient
// stops, plus the header icon, which is inserted into the markup without escaping.
struct Palette {
  std::string_view page;
  std::string_view border;
  std::string_view shadow;
  std::string_view start;
  std::string_view end;
  std::string_view icon;
};

// Used only when mailLayout's kind is exactly "alert"; every other kind gets kCalmPalette.
constexpr Palette kAlertPalette = {
    "#f1e4e4", "#fecaca", "0 4px 6px -1px rgba(220,38,38,0.1),0 16px 40px rgba(220,38,38,0.14)",
    "#991b1b", "#dc2626", "&#10005;"};
constexpr Palette kCalmPalette = {
    "#e2e8f0", "#cbd5e1", "0 4px 6px -1px rgba(15,23,42,0.08),0 16px 40px rgba(15,23,42,0.12)",
    "#1e40af", "#2563eb", "&#10003;"};

// The configured site URL with trailing slashes removed, so appending a path that starts with "/"
// gives exactly one slash. Empty when SiteURL is empty.
std::string SiteAddressNoSlash() {
  return std::string(platform::TrimRight(config::SiteURL(), "/"));
}

// One "label：value" paragraph. The label is escaped here, but value_html is inserted as given, so
// callers escape any outside text inside it themselves.
std::string mailDetailLine(std::string_view label, std::string_view value_html) {
  return Sprintf(
      "<p style=\"margin:0 0 10px;font-size:14px;line-height:1.6;color:#334155;\">"
      "<strong style=\"color:#0f172a;\">%s：</strong>%s</p>",
      escapeHTML(label), value_html);
}

std::string mailContentBox(std::string_view rows_html) {
  return Sprintf(
      "<div style=\"background:#f8fafc;border:1px solid #e2e8f0;border-radius:10px;"
      "padding:16px 18px;margin:0;\">%s</div>",
      rows_html);
}

// Both the address and the label are escaped. An empty url still renders a button, with an empty
// href.
std::string mailActionLink(std::string_view url, std::string_view label) {
  return Sprintf(
      "<p style=\"margin:16px 0 0;\"><a href=\"%s\" style=\"display:inline-block;padding:8px "
      "16px;background:#2563eb;color:#fff;text-decoration:none;border-radius:8px;"
      "font-size:13px;font-weight:600;\">%s</a></p>",
      escapeHTML(url), escapeHTML(label));
}

// Escapes once and uses the same escaped text as both the href and the visible link text.
std::string MonitorURLValue(std::string_view monitor_url) {
  std::string u = escapeHTML(monitor_url);
  return Sprintf(
      "<a href=\"%s\" style=\"color:#2563eb;text-decoration:none;word-break:break-all;\">%s</a>", u,
      u);
}

// A node label counts as present only when it is not blank, so a whitespace-only label is treated
// as no node.
bool HasNode(std::string_view node_label) { return !platform::TrimSpace(node_label).empty(); }

// Subjects are plain text, so the label is added as is, untrimmed and unescaped. Returns "" when
// the label is blank.
std::string NodeSuffix(std::string_view node_label) {
  return HasNode(node_label) ? " · " + std::string(node_label) : std::string();
}

// Name, node and URL rows, which both mails open with.
std::string CommonRows(std::string_view monitor_name, std::string_view monitor_url,
                       std::string_view node_label) {
  // Rows appear in the order name, optional node, URL. The down and recovery mails append their
  // own rows after these.
  std::string rows = mailDetailLine("监控名称", escapeHTML(monitor_name));
  if (HasNode(node_label)) rows += mailDetailLine("探测节点", escapeHTML(node_label));
  rows += mailDetailLine("URL", MonitorURLValue(monitor_url));
  return rows;
}

// The headline serves as both the <title> and the large header text. A doubled "%%" in the Sprintf
// formats below yields a literal "%".
std::string mailLayout(std::string_view site_name, std::string_view headline,
                       std::string_view monitor_name, std::string_view content_html,
                       std::string_view kind) {
  const Palette& p = kind == "alert" ? kAlertPalette : kCalmPalette;
  std::string out;
  out += "<!DOCTYPE html><html><head><meta charset=\"UTF-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">";
  out += Sprintf("<title>%s</title></head>", escapeHTML(headline));
  out += Sprintf(
      "<body style=\"margin:0;padding:0;font-family:-apple-system,BlinkMacSystemFont,'Segoe "
      "UI',Roboto,'Helvetica Neue',Arial,'Noto Sans SC','PingFang SC','Microsoft "
      "YaHei',sans-serif;background:%s;\">",
      p.page);
  out += Sprintf(
      "<table role=\"presentation\" width=\"100%%\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"background:%s;padding:24px 12px;\"><tr><td align=\"center\">",
      p.page);
  out += Sprintf(
      "<table role=\"presentation\" width=\"100%%\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"max-width:640px;border-collapse:separate;border-spacing:0;border:1px solid "
      "%s;border-radius:12px;overflow:hidden;box-shadow:%s;\">",
      p.border, p.shadow);
  out += Sprintf(
      "<tr><td style=\"background:linear-gradient(135deg,%s,%s);padding:0;color:#fff;\">"
      "<table role=\"presentation\" width=\"100%%\" cellpadding=\"0\" cellspacing=\"0\"><tr>",
      p.start, p.end);
  out += Sprintf(
      "<td style=\"padding:24px 12px 24px 24px;vertical-align:middle;\">"
      "<div style=\"font-size:13px;opacity:.88;\">%s</div>"
      "<div style=\"font-size:20px;font-weight:700;margin-top:6px;\">%s</div>"
      "<div style=\"font-size:13px;margin-top:8px;opacity:.92;\">%s</div></td>",
      escapeHTML(site_name), escapeHTML(headline), escapeHTML(monitor_name));
  out += Sprintf(
      "<td width=\"88\" style=\"width:88px;padding:24px 24px 24px 8px;text-align:center;"
      "vertical-align:middle;\"><div style=\"width:64px;height:64px;border-radius:50%%;"
      "background:rgba(255,255,255,0.22);margin:0 auto;text-align:center;color:#fff;"
      "font-weight:bold;font-size:36px;line-height:64px;\">%s</div></td>",
      p.icon);
  out += "</tr></table></td></tr>";
  out += Sprintf(
      "<tr><td style=\"background:#fff;padding:24px;border-top:1px solid "
      "rgba(148,163,184,0.25);\">%s</td></tr></table>",
      content_html);
  out +=
      "<p style=\"text-align:center;font-size:12px;color:#64748b;margin:16px 0 0;"
      "line-height:1.6;\">本邮件由系统自动发送，请勿直接回复。";
  std::string site = SiteAddressNoSlash();
  // The site link is added only when a site URL is configured.
  if (!site.empty()) {
    std::string s = escapeHTML(site);
    out += Sprintf("<br><a href=\"%s\" style=\"color:#2563eb;text-decoration:none;\">%s</a>", s, s);
  }
  out += "</p></td></tr></table></body></html>";
  return out;
}

}  // namespace

// Works byte by byte. Multi-byte UTF-8 passes unchanged because none of its bytes equal these
// ASCII characters. The reserve is only a lower bound, since each entity lengthens the output.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string siteDisplayName(const config::Config* cfg) {
  // The name is returned as stored, without trimming, so a name of only spaces is still used.
  if (cfg != nullptr && !cfg->App.Name.empty()) return cfg->App.Name;
  return std::string(kProductName);
}

// Example: reminder 0 or 1 gives the subject "【site】监控异常：name · node 返回 503". Reminder 3 gives
// "【site】监控仍异常（第3次提醒）：name · node" and adds a reminder row below the box.
MailContent buildMonitorDownMailWithReminder(std::string_view site_name,
                                             std::string_view monitor_name,
                                             std::string_view monitor_url,
                                             std::string_view node_label, int64_t expected,
                                             int64_t actual, std::string_view error_type,
                                             std::string_view detail_link, int64_t reminder) {
  const bool first = reminder <= 1;
  MailContent mail;
  if (first) {
    mail.subject = Sprintf("【%s】监控异常：%s%s 返回 %d", site_name, monitor_name,
                           NodeSuffix(node_label), actual);
  } else {
    mail.subject = Sprintf("【%s】监控仍异常（第%d次提醒）：%s%s", site_name, reminder,
                           monitor_name, NodeSuffix(node_label));
  }
  std::string rows = CommonRows(monitor_name, monitor_url, node_label);
  // Expected and actual status share one row.
  rows += mailDetailLine(
      "期望状态码",
      Sprintf("%d &nbsp; <strong style=\"color:#0f172a;\">实际：</strong>%d", expected, actual));
  rows += mailDetailLine("错误类型",
                         Sprintf("<code style=\"background:#eef2ff;color:#1e40af;padding:2px 6px;"
                                 "border-radius:4px;font-size:13px;\">%s</code>",
                                 escapeHTML(error_type)));
  std::string content = mailContentBox(rows);
  // The reminder row sits outside the grey box, between the box and the button.
  if (!first) {
    content += mailDetailLine("提醒", Sprintf("故障持续中，这是第 %d 次邮件提醒。", reminder));
  }
  content += mailActionLink(detail_link, "查看详情");
  // Both forms use the "alert" palette; only the headline differs.
  mail.html = mailLayout(site_name, first ? "网站监控异常" : "网站监控仍异常", monitor_name,
                         content, "alert");
  return mail;
}

MailContent buildMonitorDownMail(std::string_view site_name, std::string_view monitor_name,
                                 std::string_view monitor_url, std::string_view node_label,
                                 int64_t expected, int64_t actual, std::string_view error_type,
                                 std::string_view detail_link) {
  // Passing 0 selects the first form, because the builder treats any reminder of 1 or less as
  // first.
  return buildMonitorDownMailWithReminder(site_name, monitor_name, monitor_url, node_label,
                                          expected, actual, error_type, detail_link, 0);
}

// Has no status or error rows; shows the response time instead. The kind "recovery" selects the
// calm palette, as any kind other than "alert" would.
MailContent buildMonitorRecoveryMail(std::string_view site_name, std::string_view monitor_name,
                                     std::string_view monitor_url, std::string_view node_label,
                                     int64_t response_ms, std::string_view detail_link) {
  MailContent mail;
  mail.subject = Sprintf("【%s】监控已恢复：%s%s", site_name, monitor_name, NodeSuffix(node_label));
  std::string rows = CommonRows(monitor_name, monitor_url, node_label);
  rows += mailDetailLine("响应时间", Sprintf("%d ms", response_ms));
  std::string content = mailContentBox(rows) + mailActionLink(detail_link, "查看详情");
  mail.html = mailLayout(site_name, "网站监控已恢复", monitor_name, content, "recovery");
  return mail;
}

std::string NormalizeMailTemplateType(std::string_view type) {
  // Lower-cases, then trims. Example: " Monitor_Recovery " becomes "monitor_recovery", while "" or
  // any unknown type becomes "monitor_down".
  std::string t(platform::TrimSpace(platform::ToLower(type)));
  if (t == "monitor_down" || t == "monitor_recovery") return t;
  return "monitor_down";
}

std::vector<MailTemplateOption> MailTemplateOptions() {
  // The ids are exactly the two that NormalizeMailTemplateType keeps.
  return {{"monitor_down", "监控异常告警"}, {"monitor_recovery", "监控恢复通知"}};
}

platform::Result<MailContent> RenderMailTemplate(std::string_view type) {
  auto cfg = config::GetConfig();
  // This is the only failure. Past this check cfg is non-null, so siteDisplayName never takes its
  // null branch here.
  if (!cfg) return platform::Error("config not loaded");
  std::string site = siteDisplayName(cfg.get());
  std::string detail = SiteAddressNoSlash() + monitor::MonitorUserPath(1);
  if (NormalizeMailTemplateType(type) == "monitor_recovery") {
    // The sample recovery has a node label and a 128 ms response time.
    return buildMonitorRecoveryMail(site, kSampleMonitorName, kSampleMonitorURL, "主站", 128,
                                    detail);
  }
  // The empty node label leaves out the node row and subject suffix. The sample expects 200 and
  // receives 503.
  return buildMonitorDownMail(site, kSampleMonitorName, kSampleMonitorURL, "", 200, 503,
                              "unexpected_status", detail);
}

}  // namespace vorkel::notify

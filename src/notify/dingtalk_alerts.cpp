/*
 * Turns monitor events into DingTalk messages and routes them through DingTalkClient. Down alerts
 * go through enqueueDingTalkDownAlert. With an aggregate window set, they gather in a bucket per
 * user and webhook, and a pool task scheduled for the window's end flushes the bucket: a single
 * item is sent as an ordinary down message, several as one combined list. Without a window each
 * alert is sent at once. Reminders and recoveries skip the buckets and are dispatched directly.
 * Buckets live in buckets_ under mu_, and each bucket's serial ties it to the flush task scheduled
 * for it. The free functions forward to the process-wide sender.
 */
#include "notify/dingtalk_alerts.h"

#include <algorithm>
#include <utility>

#include "config/runtime_config.h"
#include "monitor/monitor_labels.h"
#include "monitor/share.h"
#include "notify/notify_pool.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace vorkel::notify {
namespace {

using platform::Sprintf;
using platform::TrimSpace;

// A combined message lists at most this many items; the rest appear as one count line.
constexpr size_t kMaxListedItems = 8;

// Whitespace-only text counts as no text.
bool HasText(std::string_view s) { return !TrimSpace(s).empty(); }

// "\n\n[查看详情](url)" where the format shows links in the text: in action cards the detail
// link is the card's button instead.
bool DetailLinkInText(std::string_view detail_url) {
  // In action-card format the detail link is left out of the text, because callers pass it as the
  // card's button.
  return HasText(detail_url) && !dingTalkActionCard(dingTalkConfig());
}

int64_t WindowSec() {
  auto cfg = config::GetConfig();
  // Reads the raw AggregateWindowSec. Without a configuration it returns 0, which means alerts are
  // sent immediately.
  return cfg ? cfg->DingTalk.AggregateWindowSec : 0;
}

}  // namespace

DingTalkMarkdown buildMonitorDownDingTalkMarkdown(std::string_view name, std::string_view url,
                                                  std::string_view probe_label, int64_t expected,
                                                  int64_t actual, int64_t reminder,
                                                  std::string_view error_type,
                                                  std::string_view detail_url) {
  // Any reminder below 2 gives the first form, the same cut as the mail's "1 or less". Example:
  // reminder 3 gives the title "site · 监控仍异常", a heading with "第 3 次提醒", and an extra reminder row
  // after the time.
  const bool first = reminder < 2;
  DingTalkMarkdown md;
  md.title = Sprintf(first ? "%s · 监控异常" : "%s · 监控仍异常", dingTalkSiteName());
  std::string& t = md.text;
  t = first ? std::string("#### 🔴 监控异常\n\n")
            : Sprintf("#### 🔴 监控仍异常（第 %d 次提醒）\n\n", reminder);
  // The monitor name and the other values go into the markdown as given, without escaping.
  t += Sprintf("> **%s** 探测失败，请及时处理。\n\n---\n\n", name);
  t += dingTalkFieldLine("监控名称", name) + "\n\n";
  if (HasText(probe_label)) t += dingTalkFieldLine("探测节点", probe_label) + "\n\n";
  t += dingTalkFieldLine("URL", url) + "\n\n";
  t += dingTalkFieldLine("期望 / 实际", Sprintf("%d / %d", expected, actual)) + "\n\n";
  // The error type is shown through monitor::ErrorTypeLabel rather than as the raw value.
  t += dingTalkFieldLine("错误类型", monitor::ErrorTypeLabel(error_type)) + "\n\n";
  t += dingTalkFieldLine("时间", dingTalkTimeStr());
  if (!first) {
    t += "\n\n" + dingTalkFieldLine("提醒", Sprintf("故障持续中，这是第 %d 次提醒。", reminder));
  }
  if (DetailLinkInText(detail_url)) t += Sprintf("\n\n[查看详情](%s)", detail_url);
  t += dingTalkSiteFooter();
  return md;
}

// Unlike the down message, it has no URL, status or error rows.
DingTalkMarkdown buildMonitorRecoveryDingTalkMarkdown(std::string_view name,
                                                      std::string_view probe_label,
                                                      std::string_view detail_url,
                                                      int64_t response_ms) {
  DingTalkMarkdown md;
  md.title = Sprintf("%s · 监控已恢复", dingTalkSiteName());
  std::string& t = md.text;
  t = Sprintf("#### 🟢 监控已恢复\n\n> **%s** 已恢复正常。\n\n---\n\n", name);
  t += dingTalkFieldLine("监控名称", name) + "\n\n";
  if (HasText(probe_label)) t += dingTalkFieldLine("探测节点", probe_label) + "\n\n";
  t += dingTalkFieldLine("响应时间", Sprintf("%d ms", response_ms)) + "\n\n";
  t += dingTalkFieldLine("时间", dingTalkTimeStr());
  if (DetailLinkInText(detail_url)) t += Sprintf("\n\n[查看详情](%s)", detail_url);
  t += dingTalkSiteFooter();
  return md;
}

// The button target of combined messages.
std::string userMonitorsListURL() { return monitor::SiteBase() + "/user/monitors"; }

DingTalkSendOpts buildAggregatedDownDingTalkMarkdown(const std::vector<dingTalkAggItem>& items) {
  DingTalkSendOpts opts;
  opts.ActionURL = userMonitorsListURL();
  opts.ActionBtn = "查看全部监控";
  const size_t k = items.size();
  // With no items, only the button fields are set, and the title and text stay empty.
  if (k == 0) return opts;
  int64_t window = WindowSec();
  // Flushes run only while a window was set, but the setting may have dropped to 0 since; the text
  // then shows 60 seconds.
  if (window <= 0) window = 60;
  // Example: 10 items give the title "site · 10 个监控异常". Items 1 to 8 are listed, separated by
  // "---", then a line reports 2 more.
  opts.Title = Sprintf("%s · %d 个监控异常", dingTalkSiteName(), k);
  std::string& t = opts.Text;
  t = Sprintf("#### 🔴 监控异常（%d 个站点）\n\n", k);
  t += Sprintf(
      "> %d 秒内检测到 **%d** 个站点探测失败，已合并为一条告警（避免钉钉限流）。\n\n---\n\n",
      window, k);
  const size_t m = std::min(k, kMaxListedItems);
  for (size_t i = 0; i < m; ++i) {
    const dingTalkAggItem& it = items[i];
    std::string title = it.Name;
    // The probe label is appended to the item heading only when it is not blank.
    if (HasText(it.ProbeLabel)) title += " · " + it.ProbeLabel;
    t += Sprintf("**%d. %s**\n\n", i + 1, title);
    t += dingTalkFieldLine("URL", it.URL) + "\n\n";
    t += dingTalkFieldLine("期望 / 实际", Sprintf("%d / %d", it.Expected, it.Actual)) + "\n\n";
    t += dingTalkFieldLine("错误类型", monitor::ErrorTypeLabel(it.ErrorType)) + "\n\n";
    if (DetailLinkInText(it.DetailURL)) t += Sprintf("[查看详情](%s)\n\n", it.DetailURL);
    // Separators go only between listed items, never after the last one.
    if (i + 1 < m) t += "---\n\n";
  }
  if (k > kMaxListedItems) {
    t += Sprintf("\n… 另有 %d 个监控项异常，请进入控制台查看\n\n", k - kMaxListedItems);
  }
  t += dingTalkFieldLine("时间", dingTalkTimeStr());
  t += dingTalkSiteFooter();
  return opts;
}

std::string dingTalkAggregateBucketKey(int64_t user_id, std::string_view webhook) {
  return Sprintf("%d|%s", user_id, TrimSpace(webhook));
}

// Forwards to the free function, which reads the raw dingtalk.enabled.
bool DingTalkAlertSender::DingTalkAlertsEnabled() { return notify::DingTalkAlertsEnabled(); }

void DingTalkAlertSender::sendDingTalkDownImmediate(int64_t user_id, const std::string& webhook,
                                                    const std::string& secret,
                                                    const dingTalkAggItem& item) {
  // Reminder 1 selects the first form.
  DingTalkMarkdown md =
      buildMonitorDownDingTalkMarkdown(item.Name, item.URL, item.ProbeLabel, item.Expected,
                                       item.Actual, 1, item.ErrorType, item.DetailURL);
  // AtAll follows AtAllOnDown. The detail link becomes the button target, and the empty label
  // falls back to "查看详情".
  DingTalkSendOpts opts{md.title, md.text, dingTalkConfig().AtAllOnDown, item.DetailURL, ""};
  client_->dispatchDingTalk(user_id, webhook, secret, item.MonitorID, "monitor down",
                            std::move(opts));
}

void DingTalkAlertSender::NotifyMonitorDownDingTalk(
    int64_t user_id, const std::string& webhook, const std::string& secret,
    const std::string& monitor_name, const std::string& monitor_url, const std::string& probe_label,
    int64_t expected, int64_t actual, const std::string& error_type, const std::string& detail_url,
    int64_t monitor_id) {
  // Returns silently, with no error, when alerts are disabled or the webhook is blank.
  if (!DingTalkAlertsEnabled() || !HasText(webhook)) return;
  enqueueDingTalkDownAlert(user_id, webhook, secret,
                           dingTalkAggItem{monitor_id, monitor_name, monitor_url, probe_label,
                                           expected, actual, error_type, detail_url});
}

void DingTalkAlertSender::enqueueDingTalkDownAlert(int64_t user_id, const std::string& webhook,
                                                   const std::string& secret,
                                                   dingTalkAggItem item) {
  // Example with a 30 s window: the first alert at time t creates the bucket and schedules its
  // flush for t + 30000 ms. Alerts arriving at t+10 s and t+29 s join it. An alert after the flush
  // starts a new bucket with a new serial.
  const int64_t window = WindowSec();
  if (window <= 0) {
    sendDingTalkDownImmediate(user_id, webhook, secret, item);
    return;
  }
  std::string key = dingTalkAggregateBucketKey(user_id, webhook);
  std::scoped_lock lock(mu_);
  auto [it, created] = buckets_.try_emplace(key);
  Bucket& b = it->second;
  if (created) {
    b.user_id = user_id;
    b.webhook = webhook;
    b.secret = secret;
    // The serial tells this bucket apart from a later one under the same key, so a flush task
    // never empties a bucket it was not scheduled for.
    b.serial = next_serial_++;
    // The window starts with the first alert and is never extended by later ones.
    uint64_t serial = b.serial;
    // The window is in seconds and is converted to Unix milliseconds on the alert clock.
    pool_->SubmitAt(platform::AlertClock().NowMillis() + window * 1000,
                    [this, key, serial] { flushDingTalkAggregateBucket(key, serial); });
  }
  // Items stay in arrival order, so items[0] is the alert that opened the window.
  b.items.push_back(std::move(item));
}

void DingTalkAlertSender::flushDingTalkAggregateBucket(const std::string& key, uint64_t serial) {
  // The bucket is moved out under the lock and sent after the lock is released. Alerts arriving
  // meanwhile start a fresh bucket.
  Bucket b;
  {
    std::scoped_lock lock(mu_);
    auto it = buckets_.find(key);
    // No bucket under the key, or a newer one, means there is nothing for this task to flush.
    if (it == buckets_.end() || it->second.serial != serial) return;
    b = std::move(it->second);
    buckets_.erase(it);
  }
  if (b.items.empty()) return;
  // A single item is sent in the ordinary single-alert form rather than as a list of one.
  if (b.items.size() == 1) {
    sendDingTalkDownImmediate(b.user_id, b.webhook, b.secret, b.items[0]);
    return;
  }
  DingTalkSendOpts opts = buildAggregatedDownDingTalkMarkdown(b.items);
  // Set here because the aggregated builder leaves AtAll false.
  opts.AtAll = dingTalkConfig().AtAllOnDown;
  // The first item's monitor id only labels debug lines. The combined message counts once against
  // the daily limit.
  client_->dispatchDingTalk(b.user_id, b.webhook, b.secret, b.items[0].MonitorID, "aggregate down",
                            std::move(opts));
}

void DingTalkAlertSender::NotifyMonitorDownReminderDingTalk(
    int64_t user_id, const std::string& webhook, const std::string& secret,
    const std::string& monitor_name, const std::string& monitor_url, const std::string& probe_label,
    int64_t expected, int64_t actual, const std::string& error_type, const std::string& detail_url,
    int64_t monitor_id, int64_t reminder) {
  if (!DingTalkAlertsEnabled() || !HasText(webhook)) return;
  // Reminders are never aggregated and never notify the whole group.
  DingTalkMarkdown md = buildMonitorDownDingTalkMarkdown(
      monitor_name, monitor_url, probe_label, expected, actual, reminder, error_type, detail_url);
  client_->dispatchDingTalk(user_id, webhook, secret, monitor_id, "down reminder",
                            DingTalkSendOpts{md.title, md.text, false, detail_url, ""});
}

void DingTalkAlertSender::NotifyMonitorRecoveryDingTalk(int64_t user_id, const std::string& webhook,
                                                        const std::string& secret,
                                                        const std::string& monitor_name,
                                                        const std::string& probe_label,
                                                        const std::string& detail_url,
                                                        int64_t response_ms, int64_t monitor_id) {
  // Recoveries are sent at once, without aggregation, and never notify the whole group.
  if (!DingTalkAlertsEnabled() || !HasText(webhook)) return;
  DingTalkMarkdown md =
      buildMonitorRecoveryDingTalkMarkdown(monitor_name, probe_label, detail_url, response_ms);
  client_->dispatchDingTalk(user_id, webhook, secret, monitor_id, "recovery",
                            DingTalkSendOpts{md.title, md.text, false, detail_url, ""});
}

size_t DingTalkAlertSender::PendingBucketsForTest() {
  std::scoped_lock lock(mu_);
  return buckets_.size();
}

DingTalkNotifier& DefaultDingTalkNotifier() {
  // Heap-allocated and never deleted, like the client it wraps, so it outlives static destruction.
  // It is handed out as the DingTalkNotifier interface.
  static DingTalkAlertSender* sender =
      new DingTalkAlertSender(&DefaultDingTalkClient(), &DefaultDingTalkPool());
  return *sender;
}

void NotifyMonitorDownDingTalk(int64_t user_id, const std::string& webhook,
                               const std::string& secret, const std::string& monitor_name,
                               const std::string& monitor_url, const std::string& probe_label,
                               int64_t expected, int64_t actual, const std::string& error_type,
                               const std::string& detail_url, int64_t monitor_id) {
  // Each free function forwards unchanged to the process-wide sender.
  DefaultDingTalkNotifier().NotifyMonitorDownDingTalk(user_id, webhook, secret, monitor_name,
                                                      monitor_url, probe_label, expected, actual,
                                                      error_type, detail_url, monitor_id);
}

void NotifyMonitorDownReminderDingTalk(int64_t user_id, const std::string& webhook,
                                       const std::string& secret, const std::string& monitor_name,
                                       const std::string& monitor_url,
                                       const std::string& probe_label, int64_t expected,
                                       int64_t actual, const std::string& error_type,
                                       const std::string& detail_url, int64_t monitor_id,
                                       int64_t reminder) {
  DefaultDingTalkNotifier().NotifyMonitorDownReminderDingTalk(
      user_id, webhook, secret, monitor_name, monitor_url, probe_label, expected, actual,
      error_type, detail_url, monitor_id, reminder);
}

void NotifyMonitorRecoveryDingTalk(int64_t user_id, const std::string& webhook,
                                   const std::string& secret, const std::string& monitor_name,
                                   const std::string& probe_label, const std::string& detail_url,
                                   int64_t response_ms, int64_t monitor_id) {
  DefaultDingTalkNotifier().NotifyMonitorRecoveryDingTalk(
      user_id, webhook, secret, monitor_name, probe_label, detail_url, response_ms, monitor_id);
}

}  // namespace vorkel::notify

// DingTalk alert messages: the down, reminder and recovery markdown texts (fixed Chinese
// texts), and the collecting of first-down alerts per (user, webhook) for
// aggregate_window_sec seconds, sent as one combined message when several arrive together.
// Collected alerts live in memory only. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "notify/dingtalk.h"

namespace vorkel::notify {

class NotifyPool;

// The DingTalk alerts as the alert decisions send them. The notifiers do nothing unless
// DingTalk alerts are enabled and the trimmed webhook is not empty; they return at once and
// report nothing. Implementations are thread-safe.
class DingTalkNotifier {
 public:
  virtual ~DingTalkNotifier() = default;

  // DingTalkAlertsEnabled() of dingtalk.h.
  virtual bool DingTalkAlertsEnabled() = 0;
  // First down alert: collected for the window, or sent at once without one.
  virtual void NotifyMonitorDownDingTalk(int64_t user_id, const std::string& webhook,
                                         const std::string& secret, const std::string& monitor_name,
                                         const std::string& monitor_url,
                                         const std::string& probe_label, int64_t expected,
                                         int64_t actual, const std::string& error_type,
                                         const std::string& detail_url, int64_t monitor_id) = 0;
  // Reminder number `reminder` (2 or more) while down: sent at once.
  virtual void NotifyMonitorDownReminderDingTalk(int64_t user_id, const std::string& webhook,
                                                 const std::string& secret,
                                                 const std::string& monitor_name,
                                                 const std::string& monitor_url,
                                                 const std::string& probe_label, int64_t expected,
                                                 int64_t actual, const std::string& error_type,
                                                 const std::string& detail_url, int64_t monitor_id,
                                                 int64_t reminder) = 0;
  // Recovery: sent at once.
  virtual void NotifyMonitorRecoveryDingTalk(int64_t user_id, const std::string& webhook,
                                             const std::string& secret,
                                             const std::string& monitor_name,
                                             const std::string& probe_label,
                                             const std::string& detail_url, int64_t response_ms,
                                             int64_t monitor_id) = 0;
};

// One collected first-down alert.
struct dingTalkAggItem {
  int64_t MonitorID = 0;
  std::string Name;
  std::string URL;
  std::string ProbeLabel;
  int64_t Expected = 0;
  int64_t Actual = 0;
  std::string ErrorType;
  std::string DetailURL;
};

// The notifiers over a DingTalkClient; windows are timers of `pool` on the alert clock.
class DingTalkAlertSender final : public DingTalkNotifier {
 public:
  // Neither is owned; both must outlive the sender and its timers.
  DingTalkAlertSender(DingTalkClient* client, NotifyPool* pool) : client_(client), pool_(pool) {}
  DingTalkAlertSender(const DingTalkAlertSender&) = delete;
  DingTalkAlertSender& operator=(const DingTalkAlertSender&) = delete;

  bool DingTalkAlertsEnabled() override;
  void NotifyMonitorDownDingTalk(int64_t user_id, const std::string& webhook,
                                 const std::string& secret, const std::string& monitor_name,
                                 const std::string& monitor_url, const std::string& probe_label,
                                 int64_t expected, int64_t actual, const std::string& error_type,
                                 const std::string& detail_url, int64_t monitor_id) override;
  void NotifyMonitorDownReminderDingTalk(int64_t user_id, const std::string& webhook,
                                         const std::string& secret, const std::string& monitor_name,
                                         const std::string& monitor_url,
                                         const std::string& probe_label, int64_t expected,
                                         int64_t actual, const std::string& error_type,
                                         const std::string& detail_url, int64_t monitor_id,
                                         int64_t reminder) override;
  void NotifyMonitorRecoveryDingTalk(int64_t user_id, const std::string& webhook,
                                     const std::string& secret, const std::string& monitor_name,
                                     const std::string& probe_label, const std::string& detail_url,
                                     int64_t response_ms, int64_t monitor_id) override;

  // Number of buckets waiting for their window to end. Tests.
  size_t PendingBucketsForTest();

 private:
  struct Bucket {
    int64_t user_id = 0;
    std::string webhook;
    std::string secret;
    std::vector<dingTalkAggItem> items;  // arrival order
    uint64_t serial = 0;                 // tells a bucket from a later one of the same key
  };

  void enqueueDingTalkDownAlert(int64_t user_id, const std::string& webhook,
                                const std::string& secret, dingTalkAggItem item);
  void flushDingTalkAggregateBucket(const std::string& key, uint64_t serial);
  void sendDingTalkDownImmediate(int64_t user_id, const std::string& webhook,
                                 const std::string& secret, const dingTalkAggItem& item);

  DingTalkClient* const client_;
  NotifyPool* const pool_;
  // Guards the members below; held for look-ups, inserts, removals and one append, never
  // while texts are built or messages sent. Never taken together with the client's lock.
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  uint64_t next_serial_ = 1;
};

// The process's notifiers on DefaultDingTalkClient(), with their timers on
// DefaultDingTalkPool().
DingTalkNotifier& DefaultDingTalkNotifier();

// The process-wide forms of the three notifiers.
void NotifyMonitorDownDingTalk(int64_t user_id, const std::string& webhook,
                               const std::string& secret, const std::string& monitor_name,
                               const std::string& monitor_url, const std::string& probe_label,
                               int64_t expected, int64_t actual, const std::string& error_type,
                               const std::string& detail_url, int64_t monitor_id);
void NotifyMonitorDownReminderDingTalk(int64_t user_id, const std::string& webhook,
                                       const std::string& secret, const std::string& monitor_name,
                                       const std::string& monitor_url,
                                       const std::string& probe_label, int64_t expected,
                                       int64_t actual, const std::string& error_type,
                                       const std::string& detail_url, int64_t monitor_id,
                                       int64_t reminder);
void NotifyMonitorRecoveryDingTalk(int64_t user_id, const std::string& webhook,
                                   const std::string& secret, const std::string& monitor_name,
                                   const std::string& probe_label, const std::string& detail_url,
                                   int64_t response_ms, int64_t monitor_id);

// The message texts.
DingTalkMarkdown buildMonitorDownDingTalkMarkdown(std::string_view name, std::string_view url,
                                                  std::string_view probe_label, int64_t expected,
                                                  int64_t actual, int64_t reminder,
                                                  std::string_view error_type,
                                                  std::string_view detail_url);
DingTalkMarkdown buildMonitorRecoveryDingTalkMarkdown(std::string_view name,
                                                      std::string_view probe_label,
                                                      std::string_view detail_url,
                                                      int64_t response_ms);
// Title and text of the combined message (empty for no items), its action URL
// (userMonitorsListURL) and button "查看全部监控".
DingTalkSendOpts buildAggregatedDownDingTalkMarkdown(const std::vector<dingTalkAggItem>& items);
// "<user id>|<trimmed webhook>".
std::string dingTalkAggregateBucketKey(int64_t user_id, std::string_view webhook);
// SiteBase() + "/user/monitors".
std::string userMonitorsListURL();

}  // namespace vorkel::notify

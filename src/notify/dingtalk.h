// The DingTalk custom-robot client: webhook and secret checks, the signed webhook address,
// the markdown and action-card bodies, the robot's reply with its one resend, the per-user
// daily limit on alert messages, background dispatch on the sender pool, the text pieces
// every DingTalk message shares, and the connection test message.
//
// Settings: the dingtalk section of the effective configuration with its defaults, read on
// every call, so a change applies to the next message. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/base/error.h"

namespace vorkel::notify {

class NotifyPool;

// One message as handed to the sender.
struct DingTalkSendOpts {
  std::string Title;
  std::string Text;       // markdown
  bool AtAll = false;     // markdown format only: ask the robot to notify the whole group
  std::string ActionURL;  // action-card format only: the card's button target (may be empty)
  std::string ActionBtn;  // its label; "查看详情" when blank
};

struct DingTalkMarkdown {
  std::string title;
  std::string text;
};

// "invalid dingtalk webhook url" unless the trimmed URL has at most 512 bytes, is HTTPS
// (or HTTP while allow_insecure_webhook is on), names a host (no IP literal) of the
// allow-list, and its path begins with "/robot/send".
platform::Result<void> ValidateDingTalkWebhook(std::string_view webhook);
// Blank is accepted (unsigned robot); otherwise "invalid dingtalk secret" unless it begins
// with "SEC" and has at most 128 bytes.
platform::Result<void> ValidateDingTalkSecret(std::string_view secret);
// Trimmed; "" for empty, first 8 bytes + "..." + last 4 bytes past 12 bytes, else "***".
std::string MaskDingTalkWebhook(std::string_view webhook);
// "dingtalk:" + MaskDingTalkWebhook(webhook).
std::string DingTalkChannelTarget(std::string_view webhook);
// The effective dingtalk.enabled; false without a configuration.
bool DingTalkAlertsEnabled();

// Sends one message now on the calling thread, not limited or counted. Errors: "dingtalk
// alerts disabled", those of the two validations, "dingtalk response parse: %w",
// "dingtalk errcode=%d errmsg=%s" (after the one resend that errcode 300004 asks for), and
// transport errors, whose text leaves out the query of the signed address.
platform::Result<void> SendDingTalkMessage(std::string_view webhook, std::string_view secret,
                                           std::string_view title, std::string_view text,
                                           bool at_all, std::string_view action_url,
                                           std::string_view action_btn);
// The connection test for `account`: the test message with the account's referral link as
// the action-card button.
platform::Result<void> SendDingTalkTest(std::string_view webhook, std::string_view secret,
                                        std::string_view account);
DingTalkMarkdown BuildDingTalkTestMarkdown(std::string_view account);

// Alert messages through the per-user daily limit, sent on a pool. Thread-safe; the counter
// lock is held only to roll the day over and read or bump one count, never across a send,
// so messages sent at one moment for one user may together pass the limit by their number.
class DingTalkClient {
 public:
  // `pool` is not owned and must outlive the client and its queued sends.
  explicit DingTalkClient(NotifyPool* pool) : pool_(pool) {}
  DingTalkClient(const DingTalkClient&) = delete;
  DingTalkClient& operator=(const DingTalkClient&) = delete;

  // Queues one message for `user_id`: sent when the user's count of today is below
  // daily_limit_alert (200 when unset), counted when sent. `kind` and the monitor id only
  // label the debug lines. Returns at once.
  void dispatchDingTalk(int64_t user_id, const std::string& webhook, const std::string& secret,
                        int64_t monitor_id, const std::string& kind, DingTalkSendOpts opts);

  // Today's count for `user_id`. Tests.
  int64_t DailyCountForTest(int64_t user_id);

 private:
  bool checkDingTalkDailyLimit(int64_t user_id, int64_t limit);
  void incDingTalkDailyCount(int64_t user_id);
  // REQUIRES: mu_ held.
  void RollDayLocked();

  NotifyPool* const pool_;
  // Guards the members below.
  std::mutex mu_;
  std::string day_;                    // YYYY-MM-DD the counts are for
  std::map<int64_t, int64_t> counts_;  // user id -> messages sent today
};

// The process's client on DefaultDingTalkPool().
DingTalkClient& DefaultDingTalkClient();

// The text pieces of every message.
// The effective section with its defaults; the defaults of an empty section without one.
config::DingTalkConfig dingTalkConfig();
// Local "YYYY-MM-DD HH:MM:SS" of now.
std::string dingTalkTimeStr();
// The trimmed app.name, or "Vorkel".
std::string dingTalkSiteName();
// SiteBase() (share.h).
std::string dingTalkSiteURL();
// "\n\n---\n\n[site name](site URL/)".
std::string dingTalkSiteFooter();
// "**label**：value".
std::string dingTalkFieldLine(std::string_view label, std::string_view value);
// Whether message_format asks for action cards (any case).
bool dingTalkActionCard(const config::DingTalkConfig& cfg);

// The webhook with the "timestamp" (Unix ms `now_ms`) and "sign" query parameters of the
// robot protocol, the query rebuilt with sorted keys; unchanged for a blank secret. Fails
// with the URL parser's error.
platform::Result<std::string> signDingTalkWebhook(std::string_view webhook, std::string_view secret,
                                                  int64_t now_ms);
// Appends "\n\n> " and the keywords ("监控", "Vorkel") that neither title nor text holds.
void ensureDingTalkKeywords(const std::string& title, std::string* text);
// The JSON request body of `opts` in the format the settings name (keyword line applied).
std::string dingTalkRequestBody(const config::DingTalkConfig& cfg, const DingTalkSendOpts& opts);

}  // namespace vorkel::notify

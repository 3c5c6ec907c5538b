/*
 * Sends messages to DingTalk custom robots. SendChecked checks that alerts are enabled and that
 * the webhook and secret are valid. sendDingTalkOnce then signs the webhook with the alert clock's
 * current time, POSTs the JSON body from dingTalkRequestBody, and reads errcode and errmsg from
 * the reply, resending once when asked to. DingTalkClient runs this in the background:
 * dispatchDingTalk submits a pool task that checks the user's daily count, sends, and counts only
 * successful sends. The counts live in a map under mu_ that is cleared when the local date
 * changes. Settings are fetched anew at each step.
 */
#include "notify/dingtalk.h"

#include <arpa/inet.h>

#include <chrono>
#include <thread>
#include <utility>

#include "config/runtime_config.h"
#include "monitor/share.h"
#include "notify/notify_pool.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace vorkel::notify {
namespace {

namespace crypto = platform::crypto;
namespace httpclient = platform::httpclient;
namespace json = platform::json;
using platform::Error;
using platform::Errorf;
using platform::Logf;
using platform::Result;
using platform::Sprintf;
using platform::TrimSpace;

constexpr std::string_view kProductName = "Vorkel";
// Every non-blank secret must start with this prefix.
constexpr std::string_view kSecretPrefix = "SEC";
constexpr size_t kMaxWebhookBytes = 512;
constexpr size_t kMaxSecretBytes = 128;
// Passed as the HTTP body_limit for the robot's reply.
constexpr size_t kMaxReplyBytes = 4096;
// The errcode on which sendDingTalkOnce waits kResendPause and tries exactly once more.
constexpr int64_t kErrcodeResend = 300004;
constexpr auto kResendPause = std::chrono::milliseconds(200);

Error BadWebhook() { return Error("invalid dingtalk webhook url"); }

bool IsIPLiteral(const std::string& host) {
  // 16 bytes fit either an IPv4 or an IPv6 address. A host is rejected if it parses as either
  // form.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Transport errors name the request address, whose query holds the robot's access token and
// the signature: keep only what comes before it.
Error WithoutQuery(const Error& err, const std::string& signed_url) {
  // Without a query there is nothing to strip, so the error is returned unchanged.
  size_t q = signed_url.find('?');
  if (q == std::string::npos) return err;
  // Only exact copies of the full signed address in the message are cut down to the part before
  // '?'. When none occur, the original error object is returned as is.
  std::string text = platform::ReplaceAll(err.message(), signed_url, signed_url.substr(0, q));
  if (text == err.message()) return err;
  return Error(std::move(text));
}

Result<void> sendDingTalkOnce(const std::string& webhook, const std::string& secret,
                              const DingTalkSendOpts& opts, bool resend) {
  config::DingTalkConfig cfg = dingTalkConfig();
  // Signing happens on every attempt, so the resend carries a fresh timestamp and signature.
  auto signed_url = signDingTalkWebhook(webhook, secret, platform::AlertClock().NowMillis());
  if (!signed_url.ok()) return signed_url.error();
  httpclient::Request req;
  req.method = "POST";
  req.url = *signed_url;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = dingTalkRequestBody(cfg, opts);
  // The timeout comes from the settings read at send time.
  req.timeout = std::chrono::seconds(cfg.TimeoutSec);
  req.max_redirects = 0;  // a redirect reply is read as the robot's reply
  req.body_limit = kMaxReplyBytes;
  auto resp = httpclient::Do(httpclient::ClientOptions{}, req);
  if (!resp.ok()) return WithoutQuery(resp.error(), *signed_url);

  auto parsed = json::Parse(resp->body);
  int64_t errcode = 0;
  std::string errmsg;
  // The reads stop at the first failed step. A JSON parse error, a non-object reply, or a failed
  // errcode or errmsg read all become "dingtalk response parse: ...".
  Result<void> read =
      parsed.ok() ? json::ExpectObject(*parsed, "dingtalk response") : Result<void>(parsed.error());
  if (read.ok()) read = json::GetInt(*parsed, "errcode", &errcode);
  if (read.ok()) read = json::GetString(*parsed, "errmsg", &errmsg);
  if (!read.ok()) return Errorf("dingtalk response parse: %w", read.error());
  // errcode 0 counts as success whatever errmsg says.
  if (errcode == 0) return platform::Ok();
  // The resend flag is true on the recursive call, so at most two requests are made. The pause
  // blocks the calling thread, which is a pool worker for dispatched sends.
  if (errcode == kErrcodeResend && !resend) {
    std::this_thread::sleep_for(kResendPause);
    return sendDingTalkOnce(webhook, secret, opts, true);
  }
  // Covers every other errcode, and the resend code arriving a second time.
  return Errorf("dingtalk errcode=%d errmsg=%s", errcode, errmsg);
}

Result<void> SendChecked(std::string_view webhook, std::string_view secret,
                         const DingTalkSendOpts& opts) {
  if (!dingTalkConfig().Enabled) return Error("dingtalk alerts disabled");
  if (auto ok = ValidateDingTalkWebhook(webhook); !ok.ok()) return ok;
  if (auto ok = ValidateDingTalkSecret(secret); !ok.ok()) return ok;
  // The webhook is trimmed here. The secret is passed untrimmed because signDingTalkWebhook trims
  // it itself.
  return sendDingTalkOnce(std::string(TrimSpace(webhook)), std::string(secret), opts, false);
}

bool DebugOn() {
  auto cfg = config::GetConfig();
  // Debug lines are written only when a configuration is loaded and App.Debug is set.
  return cfg && cfg->App.Debug;
}

}  // namespace

config::DingTalkConfig dingTalkConfig() {
  auto cfg = config::GetConfig();
  // Without a configuration, the defaults are applied to an empty section.
  if (!cfg) return config::DingTalkConfig{}.EffectiveDefaults();
  return cfg->DingTalk.EffectiveDefaults();
}

bool dingTalkActionCard(const config::DingTalkConfig& cfg) {
  // Case-insensitive comparison. Any other value, including empty, means markdown.
  return platform::EqualFold(cfg.MessageFormat, "actionCard");
}

Result<void> ValidateDingTalkWebhook(std::string_view webhook) {
  webhook = TrimSpace(webhook);
  if (webhook.empty() || webhook.size() > kMaxWebhookBytes) return BadWebhook();
  auto u = platform::url::Parse(webhook);
  if (!u.ok()) return BadWebhook();
  config::DingTalkConfig cfg = dingTalkConfig();
  std::string scheme = platform::ToLowerASCII(u->scheme);
  // The scheme is compared case-insensitively. Plain HTTP is accepted only while
  // AllowInsecureWebhook is set.
  if (scheme != "https" && !(scheme == "http" && cfg.AllowInsecureWebhook)) return BadWebhook();
  std::string host = platform::ToLower(TrimSpace(u->Hostname()));
  if (host.empty() || IsIPLiteral(host)) return BadWebhook();
  for (const std::string& entry : cfg.WebhookHostAllowlist) {
    if (platform::ToLower(TrimSpace(entry)) != host) continue;
    // This is a prefix test, so any path that begins with "/robot/send" passes.
    if (platform::HasPrefix(u->path, "/robot/send")) return platform::Ok();
    return BadWebhook();
  }
  // An empty allow-list rejects every webhook.
  return BadWebhook();
}

Result<void> ValidateDingTalkSecret(std::string_view secret) {
  secret = TrimSpace(secret);
  if (secret.empty()) return platform::Ok();
  // The length limit applies to the trimmed secret.
  if (!platform::HasPrefix(secret, kSecretPrefix) || secret.size() > kMaxSecretBytes) {
    return Error("invalid dingtalk secret");
  }
  return platform::Ok();
}

std::string MaskDingTalkWebhook(std::string_view webhook) {
  webhook = TrimSpace(webhook);
  if (webhook.empty()) return "";
  // Example: for a 40-byte URL, the first 8 bytes are followed by "..." and the last 4 bytes. A
  // URL of 12 bytes or fewer shows only "***", so short values never appear in full.
  if (webhook.size() > 12) {
    return std::string(webhook.substr(0, 8)) + "..." +
           std::string(webhook.substr(webhook.size() - 4));
  }
  return "***";
}

std::string DingTalkChannelTarget(std::string_view webhook) {
  return "dingtalk:" + MaskDingTalkWebhook(webhook);
}

bool DingTalkAlertsEnabled() {
  auto cfg = config::GetConfig();
  // Reads the raw DingTalk.Enabled, not the dingTalkConfig() defaults that SendChecked checks.
  return cfg && cfg->DingTalk.Enabled;
}

Result<std::string> signDingTalkWebhook(std::string_view webhook, std::string_view secret,
                                        int64_t now_ms) {
  // A blank secret returns the webhook untouched, untrimmed and without parsing.
  secret = TrimSpace(secret);
  if (secret.empty()) return std::string(webhook);
  std::string timestamp = std::to_string(now_ms);
  // The HMAC-SHA256 is keyed by the trimmed secret over timestamp, newline and secret, then
  // encoded in standard Base64. Example: now_ms 1000 signs "1000\n" followed by the secret.
  std::string sign = crypto::Base64Encode(
      crypto::Base64::kStd, crypto::HmacSha256(secret, timestamp + "\n" + std::string(secret)));
  auto u = platform::url::Parse(webhook);
  if (!u.ok()) return u.error();
  platform::url::Values q = platform::url::ParseQuery(u->raw_query);
  // Existing query parameters are kept. Set replaces any timestamp or sign already present.
  q.Set("timestamp", timestamp);
  q.Set("sign", sign);
  u->raw_query = q.Encode();
  return u->String();
}

void ensureDingTalkKeywords(const std::string& title, std::string* text) {
  std::vector<std::string> missing;
  // Each keyword is missing only if it appears in neither the title nor the text. Example: a title
  // holding "监控" whose text lacks the product name gets the line "> " followed by the product
  // name.
  for (std::string_view kw : {std::string_view("监控"), kProductName}) {
    if (!platform::Contains(title, kw) && !platform::Contains(*text, kw)) {
      missing.emplace_back(kw);
    }
  }
  if (missing.empty()) return;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  *text += "\n\n> " + platform::Join(missing, " · ");
}

std::string dingTalkRequestBody(const config::DingTalkConfig& cfg, const DingTalkSendOpts& opts) {
  // Works on a copy, so opts.Text stays unchanged.
  std::string text = opts.Text;
  ensureDingTalkKeywords(opts.Title, &text);
  json::Value body = json::Value::Object();
  // In action-card format AtAll is not sent. In markdown format ActionURL and ActionBtn are not
  // sent.
  if (dingTalkActionCard(cfg)) {
    json::Value card = json::Value::Object();
    card.Set("title", opts.Title).Set("text", text).Set("btnOrientation", "0");
    std::string_view action = TrimSpace(opts.ActionURL);
    // Emptiness is judged on the trimmed URL, but singleURL receives the untrimmed value.
    if (!action.empty()) {
      std::string_view btn = TrimSpace(opts.ActionBtn);
      card.Set("singleTitle", btn.empty() ? std::string_view("查看详情") : btn);
      card.Set("singleURL", opts.ActionURL);
    }
    body.Set("msgtype", "actionCard").Set("actionCard", std::move(card));
  } else {
    json::Value md = json::Value::Object();
    md.Set("title", opts.Title).Set("text", text);
    json::Value at = json::Value::Object();
    at.Set("isAtAll", opts.AtAll);
    body.Set("msgtype", "markdown").Set("markdown", std::move(md)).Set("at", std::move(at));
  }
  return json::Encode(body);
}

Result<void> SendDingTalkMessage(std::string_view webhook, std::string_view secret,
                                 std::string_view title, std::string_view text, bool at_all,
                                 std::string_view action_url, std::string_view action_btn) {
  // Copies the views into owned strings for the opts struct.
  DingTalkSendOpts opts{std::string(title), std::string(text), at_all, std::string(action_url),
                        std::string(action_btn)};
  return SendChecked(webhook, secret, opts);
}

// The account is inserted into the markdown as given, without escaping.
DingTalkMarkdown BuildDingTalkTestMarkdown(std::string_view account) {
  DingTalkMarkdown md;
  md.title = Sprintf("%s · 监控告警测试", dingTalkSiteName());
  md.text = "#### ✅ 钉钉机器人已连接\n\n";
  md.text += "> 您已成功配置 **监控** 告警通道，后续站点异常将推送到本群。\n\n---\n\n";
  md.text += dingTalkFieldLine("账号", account);
  md.text += "\n\n";
  md.text += dingTalkFieldLine("时间", dingTalkTimeStr());
  md.text += dingTalkSiteFooter();
  return md;
}

Result<void> SendDingTalkTest(std::string_view webhook, std::string_view secret,
                              std::string_view account) {
  DingTalkMarkdown md = BuildDingTalkTestMarkdown(account);
  // Sent at once on the calling thread, outside the daily limit. The referral button appears only
  // in action-card format, since markdown bodies leave out the action fields.
  return SendDingTalkMessage(webhook, secret, md.title, md.text, false, monitor::BuildReferralURL(account),
                             "邀请好友使用 Vorkel");
}

// Uses AlertClock, the same clock as signing and the daily counter.
std::string dingTalkTimeStr() { return platform::LocalDateTime(platform::AlertClock().NowUnix()); }

std::string dingTalkSiteName() {
  auto cfg = config::GetConfig();
  // Trimmed, unlike the mail's siteDisplayName, so a blank name falls back to the product name
  // here.
  std::string_view name = cfg ? TrimSpace(cfg->App.Name) : std::string_view();
  return std::string(name.empty() ? kProductName : name);
}

std::string dingTalkSiteURL() { return monitor::SiteBase(); }

std::string dingTalkSiteFooter() {
  // A "/" is appended after the site URL in the link target.
  return Sprintf("\n\n---\n\n[%s](%s/)", dingTalkSiteName(), dingTalkSiteURL());
}

std::string dingTalkFieldLine(std::string_view label, std::string_view value) {
  return Sprintf("**%s**：%s", label, value);
}

void DingTalkClient::RollDayLocked() {
  // Counts cover one local calendar day, not a rolling 24 hours. On the first call, or when the
  // date string changes, the counts of every user are cleared.
  std::string today = platform::LocalDate(platform::AlertClock().NowUnix());
  if (day_ != today) {
    day_ = today;
    counts_.clear();
  }
}

bool DingTalkClient::checkDingTalkDailyLimit(int64_t user_id, int64_t limit) {
  std::scoped_lock lock(mu_);
  RollDayLocked();
  auto it = counts_.find(user_id);
  // A missing user counts as 0. Example with limit 200: a count of 199 passes, 200 does not. A
  // limit of 0 or less blocks every message.
  return (it == counts_.end() ? 0 : it->second) < limit;
}

void DingTalkClient::incDingTalkDailyCount(int64_t user_id) {
  std::scoped_lock lock(mu_);
  RollDayLocked();
  // operator[] inserts 0 for a new user, then increments it.
  ++counts_[user_id];
}

int64_t DingTalkClient::DailyCountForTest(int64_t user_id) {
  std::scoped_lock lock(mu_);
  RollDayLocked();
  auto it = counts_.find(user_id);
  return it == counts_.end() ? 0 : it->second;
}

void DingTalkClient::dispatchDingTalk(int64_t user_id, const std::string& webhook,
                                      const std::string& secret, int64_t monitor_id,
                                      const std::string& kind, DingTalkSendOpts opts) {
  // The task captures copies of the strings and takes opts by move, so it owns its data after
  // dispatchDingTalk returns. It captures this, so the client must outlive its queued tasks.
  pool_->Submit([this, user_id, webhook, secret, monitor_id, kind, opts = std::move(opts)] {
    // The limit is read when the task runs, not when it is queued.
    int64_t limit = dingTalkConfig().DailyLimitAlert;
    if (!checkDingTalkDailyLimit(user_id, limit)) {
      if (DebugOn()) Logf("[dingtalk] daily limit user=%d monitor=%d", user_id, monitor_id);
      // A message over the limit is dropped: neither counted nor retried.
      return;
    }
    auto sent = SendChecked(webhook, secret, opts);
    if (sent.ok()) {
      // Only successful sends count, so failed sends do not use up the day's quota.
      incDingTalkDailyCount(user_id);
    } else if (DebugOn()) {
      Logf("[dingtalk] %s id=%d user=%d: %v", kind, monitor_id, user_id, sent.error());
    }
  });
}

DingTalkClient& DefaultDingTalkClient() {
  // Heap-allocated and never deleted, so it is not destroyed at exit while pool tasks may still
  // refer to it.
  static DingTalkClient* client = new DingTalkClient(&DefaultDingTalkPool());
  return *client;
}

}  // namespace vorkel::notify

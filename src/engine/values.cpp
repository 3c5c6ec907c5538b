// Row value coercion, the in-flight set and the alert channels of a due row.
#include "engine/engine_internal.h"

#include <cmath>
#include <mutex>
#include <unordered_set>

#include "notify/dingtalk_alerts.h"
#include "notify/mail.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace vorkel::engine::detail {
namespace {

using Kind = db::Value::Kind;

// A whole signed base-10 number, as the strict integer parse of the due rows reads it.
int64_t ParseDecimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  // At most one leading sign is read; a second sign fails the digit check below and gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Empty text and a bare "+" or "-" give 0.
  if (i == s.size()) return 0;
  uint64_t n = 0;
  // A negative number may reach magnitude 2^63, so "-9223372036854775808" parses while the same
  // digits with no sign are out of range.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Overflow test before multiplying. With the positive limit 9223372036854775807 and n =
    // 922337203685477580, digit 7 passes ((limit-7)/10 equals n) but digit 8 fails ((limit-8)/10 =
    // 922337203685477579 < n).
    if (n > (limit - d) / 10) return 0;  // out of range counts as not a number
    n = n * 10 + d;
  }
  // Unsigned negation followed by conversion yields -n, and for n = 2^63 it yields the lowest
  // int64_t.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Guards the in-flight keys.
std::mutex inflight_mu;
std::unordered_set<std::string>& Inflight() {
  // Allocated once and never freed, so the set stays usable during static destruction.
  static auto* set = new std::unordered_set<std::string>();
  return *set;
}

}  // namespace

std::string toString(const db::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->kind() == Kind::kText || v->kind() == Kind::kBytes) return v->text();
  return v->ToText();
}

int64_t toInt64(const db::Value* v) {
  if (v == nullptr || v->is_null()) return 0;
  switch (v->kind()) {
    case Kind::kInt64:
      return v->int64();
    case Kind::kFloat64:
      // 9.2e18 lies below 2^63 (about 9.223e18), so the truncating cast stays in range; NaN,
      // infinities and larger magnitudes give 0.
      return std::isfinite(v->float64()) && std::fabs(v->float64()) < 9.2e18
                 ? static_cast<int64_t>(v->float64())
                 : 0;
    case Kind::kFloat32:
      return std::isfinite(v->float32()) && std::fabs(v->float32()) < 9.2e18f
                 ? static_cast<int64_t>(v->float32())
                 : 0;
    default:
      // Text, bytes and any other kind go through their text and the strict parse, so "12abc", "
      // 5" and "1.5" all give 0.
      return ParseDecimal(toString(v));
  }
}

std::string stringsTrim(const db::Value* v) {
  return std::string(platform::TrimSpace(toString(v)));
}

const db::Value* Field(const db::RowMap& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it == row.end() ? nullptr : &it->second;
}

std::string probeLockKey(int64_t monitorID, std::string_view nodeID) {
  // The node id is trimmed, so " n1 " and "n1" share a key; monitor 7 on node " n1 " gives "7:n1".
  return platform::Sprintf("%d:%s", monitorID, std::string(platform::TrimSpace(nodeID)));
}

bool tryAcquireProbe(int64_t monitorID, std::string_view nodeID) {
  std::string key = probeLockKey(monitorID, nodeID);
  std::scoped_lock lock(inflight_mu);
  // insert reports false when the key already exists, meaning a probe of the same monitor on the
  // same node is still running.
  return Inflight().insert(std::move(key)).second;
}

void releaseProbe(int64_t monitorID, std::string_view nodeID) {
  std::string key = probeLockKey(monitorID, nodeID);
  std::scoped_lock lock(inflight_mu);
  // Erasing a key that is absent does nothing.
  Inflight().erase(key);
}

alertChannels buildAlertChannels(const db::RowMap& row, notify::AlertMailer& mailer,
                                 notify::DingTalkNotifier& dingtalk) {
  alertChannels c;
  c.AlertEnabled = toInt64(Field(row, "alert_enabled")) == 1;
  c.MailTo = stringsTrim(Field(row, "alert_email"));
  // A blank alert_email falls back to the account email.
  if (c.MailTo.empty()) c.MailTo = stringsTrim(Field(row, "email"));
  // Mail needs alert_enabled set to 1, a non-blank address and mail alerts switched on in the
  // mailer.
  c.MailOpen = c.AlertEnabled && !c.MailTo.empty() && mailer.MailAlertsEnabled();
  c.Webhook = stringsTrim(Field(row, "dingtalk_webhook"));
  c.Secret = stringsTrim(Field(row, "dingtalk_secret"));
  // DingTalk has its own dingtalk_enabled flag and does not look at alert_enabled.
  c.DingTalkOpen = toInt64(Field(row, "dingtalk_enabled")) == 1 &&
                   dingtalk.DingTalkAlertsEnabled() && !c.Webhook.empty();
  c.NotifyOnRecovery = toInt64(Field(row, "notify_on_recovery")) == 1;
  return c;
}

}  // namespace vorkel::engine::detail

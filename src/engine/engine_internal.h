// Steps of the engine, for the engine and its tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"
#include "engine/engine.h"

namespace vorkel::notify {
class AlertMailer;
class DingTalkNotifier;
}  // namespace vorkel::notify

namespace vorkel::engine::detail {

// Row values: absent/null gives "", text and bytes their text, anything else its default
// text form.
std::string toString(const db::Value* v);
// Absent 0; integers as they are; floats truncated toward zero; text parsed as a whole
// base-10 signed integer (0 when it is not one); anything else by its text form.
int64_t toInt64(const db::Value* v);
// toString, trimmed.
std::string stringsTrim(const db::Value* v);

// The value of `key` in `row`, or nullptr.
const db::Value* Field(const db::RowMap& row, std::string_view key);

// The in-flight key "<monitor id>:<trimmed node id>".
std::string probeLockKey(int64_t monitorID, std::string_view nodeID);
// Atomically inserts the key; false when it was present already. Process-wide.
bool tryAcquireProbe(int64_t monitorID, std::string_view nodeID);
void releaseProbe(int64_t monitorID, std::string_view nodeID);

// The owner's channels as one check result sees them.
struct alertChannels {
  bool AlertEnabled = false;
  std::string MailTo;  // trimmed alert_email, else trimmed email
  bool MailOpen = false;
  bool DingTalkOpen = false;
  std::string Webhook;
  std::string Secret;
  bool NotifyOnRecovery = false;

  bool anyDownChannel() const { return MailOpen || DingTalkOpen; }
};

// ApplyProbeReport without the check-log row, which the caller writes (the scheduler queues
// it on its batched writer).
void applyCheckResult(db::Database* db, const config::Config* cfg, const db::RowMap* row,
                      std::string_view nodeID, std::string_view regionCode, int64_t checkedAt,
                      int64_t statusCode, int64_t responseMs, bool isUp,
                      std::string_view errorType, std::string_view errorMessage,
                      const Notifiers& notifiers);

alertChannels buildAlertChannels(const db::RowMap& row, notify::AlertMailer& mailer,
                                 notify::DingTalkNotifier& dingtalk);

}  // namespace vorkel::engine::detail

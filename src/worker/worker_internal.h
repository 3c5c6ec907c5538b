// Steps of the engine, for the worker module and its tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "include/database.h"

namespace vorkel::utils {
class AlertMailer;
class DingTalkNotifier;
}  // namespace vorkel::utils

namespace vorkel::worker::detail {

// Row values: absent/null gives "", text and bytes their text, anything else its default
// text form.
std::string toString(const include::Value* v);
// Absent 0; integers as they are; floats truncated toward zero; text parsed as a whole
// base-10 signed integer (0 when it is not one); anything else by its text form.
int64_t toInt64(const include::Value* v);
// toString, trimmed.
std::string stringsTrim(const include::Value* v);

// The value of `key` in `row`, or nullptr.
const include::Value* Field(const include::RowMap& row, std::string_view key);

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

alertChannels buildAlertChannels(const include::RowMap& row, utils::AlertMailer& mailer,
                                 utils::DingTalkNotifier& dingtalk);

}  // namespace vorkel::worker::detail

// Users' notification channels besides e-mail (vk_notify_channels, one row per user and
// channel type; the only type is "dingtalk"): records for the alert settings, and the
// DingTalk keys merged into user rows and due monitor rows.
//
// No lock is taken; the merges change only row maps that belong to their caller.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "platform/base/error.h"

namespace vorkel::notify {

inline constexpr const char* kNotifyChannelDingTalk = "dingtalk";

using NotifyChannelConfig = std::map<std::string, std::string>;

// One channel of one user.
struct NotifyChannelRecord {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string ChannelType;
  bool Enabled = false;        // enabled = 1
  NotifyChannelConfig Config;  // config_json decoded; empty when unreadable
  int64_t VerifiedAt = 0;      // last successful test message, 0 when none
};

// The user's channel of `channelType`; none without a database, for a user ID of 0 or less,
// a blank type or no row. A failed read returns its error.
platform::Result<std::optional<NotifyChannelRecord>> LoadUserNotifyChannel(
    db::Database* db, int64_t userID, std::string_view channelType);

// The user's channels in id order; empty without a database or for a user ID of 0 or less.
platform::Result<std::vector<NotifyChannelRecord>> LoadUserNotifyChannels(db::Database* db,
                                                                          int64_t userID);

// Updates the user's row of that type, or inserts one. Fails with "invalid notify channel
// save" without a database, for a user ID of 0 or less or a blank type (nothing written).
platform::Result<void> SaveUserNotifyChannel(db::Database* db, int64_t userID,
                                             std::string_view channelType, bool enabled,
                                             const std::optional<NotifyChannelConfig>& settings,
                                             int64_t verifiedAt);

// The trimmed webhook and secret of a DingTalk record; two empty texts for none.
std::pair<std::string, std::string> DingTalkConfigFromRecord(
    const std::optional<NotifyChannelRecord>& record);

// {"webhook": trimmed webhook, "secret": trimmed secret}.
NotifyChannelConfig BuildDingTalkChannelConfigMap(std::string_view webhook,
                                                  std::string_view secret);

// Sets dingtalk_enabled, dingtalk_webhook, dingtalk_secret and dingtalk_verified_at on `row`
// from the user's DingTalk channel. Without one, or when the read fails, the row stays.
void MergeNotifyChannelsIntoUserRow(db::Database* db, int64_t userID, db::RowMap* row);

// The same for a batch of rows, each merged by its user_id (its id when user_id is below 1),
// with one query for all owners. A failed read leaves every row unchanged.
void MergeNotifyChannelsIntoUserRows(db::Database* db, std::vector<db::RowMap>* rows);

// config_json as a map: "", "{}", null and anything but an object of strings give {}.
NotifyChannelConfig parseNotifyChannelConfig(std::string_view text);

// Compact JSON with sorted keys and HTML characters escaped; "{}" for none or empty.
std::string serializeNotifyChannelConfig(const std::optional<NotifyChannelConfig>& settings);

}  // namespace vorkel::notify

/*
 * Reads and writes users' notification channels in vk_notify_channels. notifyChannelFromRow turns
 * each selected row into a NotifyChannelRecord, decoding config_json with
 * parseNotifyChannelConfig. SaveUserNotifyChannel encodes the config back with
 * serializeNotifyChannelConfig, and it first loads the existing row to choose between UPDATE and
 * INSERT. The merge functions copy DingTalk channel fields into row maps the caller owns, under
 * dingtalk_* keys. The batch merge uses one IN query over the distinct owners. No state is kept
 * between calls.
 */
#include "notify/notify_channel.h"

#include <cmath>
#include <ctime>
#include <set>

#include "platform/base/text.h"
#include "platform/json/json.h"

namespace vorkel::notify {
namespace {

using db::Args;
using db::Database;
using db::RowMap;
using db::Value;
using platform::Error;
using platform::Result;

// Column list shared by both loads; each caller appends its own WHERE clause.
constexpr const char* kChannelColumns =
    "SELECT id, user_id, channel_type, enabled, config_json, verified_at FROM vk_notify_channels";

// A missing column gives nullptr, so the helpers below treat an absent column like SQL NULL.
const Value* Get(const RowMap& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

// Null or missing gives "". Text and bytes come back exactly as stored, untrimmed; any other kind
// is rendered as text and then trimmed.
std::string mapValStringNotify(const Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->kind() == Value::Kind::kText || v->kind() == Value::Kind::kBytes) return v->text();
  return std::string(platform::TrimSpace(v->ToText()));
}

int64_t mapValInt64Notify(const Value* v) { return platform::mysql::ValueToInt64(v); }

NotifyChannelRecord notifyChannelFromRow(const RowMap& row) {
  NotifyChannelRecord r;
  r.ID = mapValInt64Notify(Get(row, "id"));
  r.UserID = mapValInt64Notify(Get(row, "user_id"));
  r.ChannelType = mapValStringNotify(Get(row, "channel_type"));
  // Only exactly 1 counts as enabled; 2 or -1 give false.
  r.Enabled = mapValInt64Notify(Get(row, "enabled")) == 1;
  r.Config = parseNotifyChannelConfig(mapValStringNotify(Get(row, "config_json")));
  r.VerifiedAt = mapValInt64Notify(Get(row, "verified_at"));
  return r;
}

// A missing key gives "", and a present value is trimmed, so " abc " becomes "abc".
std::string ConfigValue(const NotifyChannelConfig& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? "" : std::string(platform::TrimSpace(it->second));
}

// Writes all four keys on every call, overwriting whatever the row already held for them; Enabled
// is stored as 1 or 0.
void SetDingTalkKeys(const NotifyChannelRecord& channel, RowMap* row) {
  (*row)["dingtalk_enabled"] = Value(int64_t{channel.Enabled ? 1 : 0});
  (*row)["dingtalk_webhook"] = Value(ConfigValue(channel.Config, "webhook"));
  (*row)["dingtalk_secret"] = Value(ConfigValue(channel.Config, "secret"));
  (*row)["dingtalk_verified_at"] = Value(channel.VerifiedAt);
}

}  // namespace

NotifyChannelConfig parseNotifyChannelConfig(std::string_view text) {
  std::string_view trimmed = platform::TrimSpace(text);
  NotifyChannelConfig out;
  // Short cut taken before parsing: "  {} " trims to "{}" and yields an empty map.
  if (trimmed.empty() || trimmed == "{}") return out;
  auto parsed = platform::json::Parse(trimmed);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& m : parsed->members()) {
    // One non-string member discards the whole map: {"webhook":"x","n":1} gives {}, not
    // {"webhook":"x"}.
    if (!m.value.is_string()) return {};
    out[m.key] = m.value.AsString();
  }
  return out;
}

std::string serializeNotifyChannelConfig(const std::optional<NotifyChannelConfig>& settings) {
  // No config and an empty config are both stored as "{}", which parses back to an empty map.
  if (!settings || settings->empty()) return "{}";
  auto obj = platform::json::Value::Object();
  for (const auto& [k, v] : *settings) obj.Set(k, v);
  obj.SortKeys();
  return platform::json::Encode(obj);
}

Result<std::optional<NotifyChannelRecord>> LoadUserNotifyChannel(Database* db, int64_t userID,
                                                                 std::string_view channelType) {
  // Invalid input is reported as "no channel", not as an error.
  if (db == nullptr || userID <= 0 || platform::TrimSpace(channelType).empty()) {
    return std::optional<NotifyChannelRecord>();
  }
  auto row =
      db->GetRowPrepared(std::string(kChannelColumns) + " WHERE user_id=? AND channel_type=?",
                         {userID, std::string(channelType)});
  if (!row) return row.error();
  // A successful read that found no row: success with an empty optional.
  if (!*row) return std::optional<NotifyChannelRecord>();
  return std::optional<NotifyChannelRecord>(notifyChannelFromRow(**row));
}

Result<std::vector<NotifyChannelRecord>> LoadUserNotifyChannels(Database* db, int64_t userID) {
  std::vector<NotifyChannelRecord> out;
  if (db == nullptr || userID <= 0) return out;
  auto rows = db->GetAllPrepared(std::string(kChannelColumns) + " WHERE user_id=? ORDER BY id ASC",
                                 {userID});
  if (!rows) return rows.error();
  for (const RowMap& row : *rows) out.push_back(notifyChannelFromRow(row));
  return out;
}

Result<void> SaveUserNotifyChannel(Database* db, int64_t userID, std::string_view channelType,
                                   bool enabled, const std::optional<NotifyChannelConfig>& settings,
                                   int64_t verifiedAt) {
  if (db == nullptr || userID <= 0 || platform::TrimSpace(channelType).empty()) {
    return Error("invalid notify channel save");
  }
  // On insert, the same timestamp is written to created_at and updated_at.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string text = serializeNotifyChannelConfig(settings);
  const std::string type(channelType);
  // An existing row means UPDATE, otherwise INSERT. A failed load also takes the INSERT branch.
  auto existing = LoadUserNotifyChannel(db, userID, channelType);
  const Result<int64_t> r =
      existing && existing->has_value()
          ? db->UpdatePrepared(
                "UPDATE vk_notify_channels SET enabled=?, config_json=?, verified_at=?, "
                "updated_at=? WHERE user_id=? AND channel_type=?",
                {int64_t{enabled ? 1 : 0}, text, verifiedAt, now, userID, type})
          : db->InsertPrepared(
                "INSERT INTO vk_notify_channels (user_id, channel_type, enabled, config_json, "
                "verified_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {userID, type, int64_t{enabled ? 1 : 0}, text, verifiedAt, now, now});
  // The affected-row count or insert id is ignored; only failure is reported.
  if (!r) return r.error();
  return platform::Ok();
}

std::pair<std::string, std::string> DingTalkConfigFromRecord(
    const std::optional<NotifyChannelRecord>& record) {
  if (!record) return {"", ""};
  return {ConfigValue(record->Config, "webhook"), ConfigValue(record->Config, "secret")};
}

NotifyChannelConfig BuildDingTalkChannelConfigMap(std::string_view webhook,
                                                  std::string_view secret) {
  return {{"webhook", std::string(platform::TrimSpace(webhook))},
          {"secret", std::string(platform::TrimSpace(secret))}};
}

void MergeNotifyChannelsIntoUserRow(Database* db, int64_t userID, RowMap* row) {
  if (db == nullptr || row == nullptr || userID <= 0) return;
  auto channels = LoadUserNotifyChannels(db, userID);
  // A read error is dropped here and the row is left as it was.
  if (!channels) return;
  for (const auto& c : *channels) {
    if (c.ChannelType == kNotifyChannelDingTalk) SetDingTalkKeys(c, row);
  }
}

void MergeNotifyChannelsIntoUserRows(Database* db, std::vector<RowMap>* rows) {
  if (db == nullptr || rows == nullptr || rows->empty()) return;
  // Rows without a positive user_id are keyed by their own id. For example, a user row lacking
  // user_id resolves to its id.
  auto owner_of = [](const RowMap& row) {
    int64_t owner = mapValInt64Notify(Get(row, "user_id"));
    return owner < 1 ? mapValInt64Notify(Get(row, "id")) : owner;
  };
  std::vector<int64_t> owners;
  std::set<int64_t> seen;
  for (const RowMap& row : *rows) {
    const int64_t owner = owner_of(row);
    // Owners below 1 are skipped, and duplicates are removed while keeping first-seen order.
    if (owner > 0 && seen.insert(owner).second) owners.push_back(owner);
  }
  if (owners.empty()) return;
  std::string marks;
  Args args;
  for (int64_t id : owners) {
    // For three owners this builds "?,?,?" with the ids bound in the same order.
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  // Without the channels this batch sends no DingTalk alerts; mail alerts go on.
  auto result = db->GetAllPrepared(
      "SELECT user_id, channel_type, enabled, config_json, verified_at FROM vk_notify_channels "
      "WHERE user_id IN (" +
          marks + ")",
      args);
  if (!result) return;
  std::map<int64_t, std::vector<NotifyChannelRecord>> by_owner;
  for (const RowMap& r : *result) {
    NotifyChannelRecord c = notifyChannelFromRow(r);
    // The batch query selects no id column, so ID is set to 0 explicitly.
    c.ID = 0;
    by_owner[c.UserID].push_back(std::move(c));
  }
  // Every row sharing an owner receives that owner's DingTalk keys; rows whose owner has no
  // channel stay unchanged.
  for (RowMap& row : *rows) {
    auto it = by_owner.find(owner_of(row));
    if (it == by_owner.end()) continue;
    for (const auto& c : it->second) {
      if (c.ChannelType == kNotifyChannelDingTalk) SetDingTalkKeys(c, &row);
    }
  }
}

}  // namespace vorkel::notify

/*
 * Tests the per-user notify channel store on a database holding the vk_notify_channels table:
 * saving and loading one row per user and channel type, refusing bad saves, copying channel
 * settings into user rows, and turning the config map to and from JSON text. The fixture's Save
 * helper builds a DingTalk config from a webhook and secret and stops at a failed save. Rows
 * counts the stored rows and returns -1 when the count query fails, so a broken read cannot pass
 * for an empty table.
 */
#include "notify/notify_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.h"

namespace vorkel::notify {
namespace {

using db::RowMap;
using db::Value;

class NotifyChannelTest : public vorkel::testing::DatabaseTest {
 protected:
  // SchemaTables names the tables the base fixture sets up; here only the channel table, which the
  // merge test later drops to force a failed read.
  std::vector<std::string> SchemaTables() const override { return {"vk_notify_channels"}; }

  void Save(int64_t user, bool enabled, const std::string& webhook, const std::string& secret,
            int64_t verified = 0) {
    auto r = SaveUserNotifyChannel(&db(), user, "dingtalk", enabled,
                                   BuildDingTalkChannelConfigMap(webhook, secret), verified);
    // A fatal assertion in a helper ends only Save, not the calling test, so the checks after a
    // failed save still run and fail on their own.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  int64_t Rows() {
    auto n = db().GetOnePrepared("SELECT COUNT(*) FROM vk_notify_channels");
    return n.ok() ? n->int64() : -1;
  }
};

TEST_F(NotifyChannelTest, SavesLoadsAndUpdatesOneRowPerType) {
  Save(3, true, "  https://oapi.example/robot/send?access_token=a&b=1 ", " SEC ", 77);
  auto rec = LoadUserNotifyChannel(&db(), 3, "dingtalk");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  ASSERT_TRUE(rec->has_value());
  EXPECT_GT((*rec)->ID, 0);
  EXPECT_EQ((*rec)->UserID, 3);
  EXPECT_EQ((*rec)->ChannelType, "dingtalk");
  EXPECT_TRUE((*rec)->Enabled);
  EXPECT_EQ((*rec)->VerifiedAt, 77);
  auto [webhook, secret] = DingTalkConfigFromRecord(*rec);
  EXPECT_EQ(webhook, "https://oapi.example/robot/send?access_token=a&b=1");
  EXPECT_EQ(secret, "SEC");
  auto text = db().GetOnePrepared("SELECT config_json FROM vk_notify_channels");
  ASSERT_TRUE(text.ok());
  // Keys are written in sorted order and HTML-sensitive characters escaped, which is what makes
  // this exact comparison stable.
  EXPECT_EQ(
      text->text(),
      R"({"secret":"SEC","webhook":"https://oapi.example/robot/send?access_token=a\u0026b=1"})");

  // Backdating both timestamps to 1 lets the next save prove that it keeps created_at and moves
  // updated_at forward, so a second save for the same user and type updates the row in place.
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_notify_channels SET created_at=1, updated_at=1").ok());
  // Same user and type, so this overwrites: enabled and verified_at take the new false and 0, and
  // the count stays at one row.
  Save(3, false, "https://other.example/", "", 0);
  EXPECT_EQ(Rows(), 1);
  auto row = db().GetRowPrepared("SELECT * FROM vk_notify_channels");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row).at("created_at").int64(), 1);
  EXPECT_GT((**row).at("updated_at").int64(), 1);
  EXPECT_EQ((**row).at("enabled").int64(), 0);
  EXPECT_EQ((**row).at("verified_at").int64(), 0);

  // A missing row, a null database, a zero user id and a blank type each give an ok result that
  // holds no record.
  auto none = LoadUserNotifyChannel(&db(), 4, "dingtalk");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(LoadUserNotifyChannel(nullptr, 3, "dingtalk")->has_value());
  EXPECT_FALSE(LoadUserNotifyChannel(&db(), 0, "dingtalk")->has_value());
  EXPECT_FALSE(LoadUserNotifyChannel(&db(), 3, "  ")->has_value());
}

TEST_F(NotifyChannelTest, RefusesBadSavesAndWritesNothing) {
  // Zero or negative user ids and empty or all-space types are each refused with the same message.
  for (auto [user, type] : std::vector<std::pair<int64_t, std::string>>{
           {0, "dingtalk"}, {-1, "dingtalk"}, {3, ""}, {3, "  "}}) {
    SCOPED_TRACE(type);
    auto r = SaveUserNotifyChannel(&db(), user, type, true, NotifyChannelConfig{}, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid notify channel save");
  }
  // A null database with no config is refused the same way, and none of the refused saves leaves a
  // row behind.
  auto r = SaveUserNotifyChannel(nullptr, 3, "dingtalk", true, std::nullopt, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid notify channel save");
  EXPECT_EQ(Rows(), 0);

  // An empty config is accepted once user and type are valid and is stored as an empty JSON
  // object.
  ASSERT_TRUE(SaveUserNotifyChannel(&db(), 3, "dingtalk", true, NotifyChannelConfig{}, 0).ok());
  auto text = db().GetOnePrepared("SELECT config_json FROM vk_notify_channels");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text(), "{}");
}

TEST_F(NotifyChannelTest, MergesTheOwnersChannelsIntoABatch) {
  Save(3, true, "https://hook/3", "s3", 30);
  Save(5, false, "https://hook/5", "s5", 50);
  // User 6 gets only a wechat channel, so its row shows that other channel types add no dingtalk_
  // fields.
  ASSERT_TRUE(
      SaveUserNotifyChannel(&db(), 6, "wechat", true, NotifyChannelConfig{{"k", "v"}}, 0).ok());
  // Rows are matched on user_id, or on id when user_id is absent, as the last row shows; ids 7 and
  // 9 both belong to user 3 and both get its settings.
  std::vector<RowMap> rows = {
      {{"id", Value(int64_t{7})}, {"user_id", Value(int64_t{3})}},
      {{"id", Value(int64_t{8})}, {"user_id", Value(int64_t{5})}},
      {{"id", Value(int64_t{9})}, {"user_id", Value(int64_t{3})}},
      {{"id", Value(int64_t{10})}, {"user_id", Value(int64_t{6})}},
      {{"id", Value(int64_t{5})}},  // a user row: its id is the user
  };
  MergeNotifyChannelsIntoUserRows(&db(), &rows);
  EXPECT_EQ(rows[0].at("dingtalk_webhook").text(), "https://hook/3");
  EXPECT_EQ(rows[0].at("dingtalk_secret").text(), "s3");
  EXPECT_EQ(rows[0].at("dingtalk_enabled").int64(), 1);
  EXPECT_EQ(rows[0].at("dingtalk_verified_at").int64(), 30);
  EXPECT_EQ(rows[2].at("dingtalk_webhook").text(), "https://hook/3");
  // A disabled channel still hands its settings on.
  EXPECT_EQ(rows[1].at("dingtalk_enabled").int64(), 0);
  EXPECT_EQ(rows[1].at("dingtalk_webhook").text(), "https://hook/5");
  EXPECT_EQ(rows[1].at("dingtalk_verified_at").int64(), 50);
  // With no DingTalk channel, user 6's row keeps exactly its two original fields.
  EXPECT_EQ(rows[3].count("dingtalk_enabled"), 0u);
  EXPECT_EQ(rows[3].size(), 2u);
  EXPECT_EQ(rows[4].at("dingtalk_secret").text(), "s5");

  // The single-row form takes the user id as an argument; user 4 has no channel, so its row keeps
  // only its id.
  RowMap user = {{"id", Value(int64_t{3})}};
  MergeNotifyChannelsIntoUserRow(&db(), 3, &user);
  EXPECT_EQ(user.at("dingtalk_webhook").text(), "https://hook/3");
  RowMap other = {{"id", Value(int64_t{4})}};
  MergeNotifyChannelsIntoUserRow(&db(), 4, &other);
  EXPECT_EQ(other.size(), 1u);

  // A failed read leaves the rows as they were.
  ASSERT_TRUE(test_db().Exec("DROP TABLE vk_notify_channels").ok());
  // With the table gone the read fails, and the merge leaves the row with its one field.
  std::vector<RowMap> untouched = {{{"user_id", Value(int64_t{3})}}};
  MergeNotifyChannelsIntoUserRows(&db(), &untouched);
  EXPECT_EQ(untouched[0].size(), 1u);
}

TEST(NotifyChannelConfigText, ParsesAndSerialises) {
  // Blank text, null, arrays, malformed JSON and objects with a non-string value all parse to an
  // empty map; the last case shows that one bad value voids the whole object, not just that key.
  for (const char* text :
       {"", "  ", "{}", "null", "[]", R"({"webhook":1})", "{bad", R"({"webhook":"x","n":null})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parseNotifyChannelConfig(text).empty());
  }
  // Whitespace around the JSON text is skipped, but values keep their own spaces;
  // DingTalkConfigFromRecord trims them, as shown below.
  EXPECT_EQ(parseNotifyChannelConfig(R"( {"webhook":" w ","secret":"s"} )"),
            (NotifyChannelConfig{{"secret", "s"}, {"webhook", " w "}}));
  EXPECT_EQ(serializeNotifyChannelConfig(std::nullopt), "{}");
  EXPECT_EQ(serializeNotifyChannelConfig(NotifyChannelConfig{}), "{}");
  EXPECT_EQ(serializeNotifyChannelConfig(NotifyChannelConfig{{"b", "<x>"}, {"a", "1"}}),
            R"({"a":"1","b":"\u003cx\u003e"})");

  // A record with no secret key yields an empty secret, and no record at all yields two empty
  // strings.
  NotifyChannelRecord no_secret;
  no_secret.Config = {{"webhook", " https://hook "}};
  auto [webhook, secret] = DingTalkConfigFromRecord(no_secret);
  EXPECT_EQ(webhook, "https://hook");
  EXPECT_EQ(secret, "");
  auto empty = DingTalkConfigFromRecord(std::nullopt);
  EXPECT_EQ(empty.first, "");
  EXPECT_EQ(empty.second, "");
}

}  // namespace
}  // namespace vorkel::notify

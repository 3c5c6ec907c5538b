#include "site/announcements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "platform/base/text.h"
#include "support/test_db.h"

namespace vorkel::site {
namespace {

TEST(AnnouncementText, NavTextColor) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {" #ABC ", "#abc"}, {"#A1B2C3", "#a1b2c3"}, {"abc", ""},
      {"#abcd", ""},      {"#ggg", ""},           {"red", ""},
      {"", ""},           {"#12345", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeNavTextColor(c.in), c.want);
  }
}

TEST(AnnouncementText, TitleCleaning) {
  std::string long_title;
  for (int i = 0; i < 250; ++i) long_title += "公";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Tags go before references are decoded, so an escaped tag survives as text.
      {"escaped tag kept, real tag removed", "&lt;b&gt;Hi&lt;/b&gt; <i>there</i>",
       "<b>Hi</b> there"},
      {"named and numeric references", "  R&amp;D &copy 2024 &eacute;&#233;&#x4E2D; ",
       "R&D \u00a9 2024 \u00e9\u00e9\u4e2d"},
      {"only tags", "  <b></b> <br/> ", ""},
      {"empty angle brackets stay", "a <> b", "a <> b"},
      {"unclosed tag stays", "a < b", "a < b"},
      {"decoded blanks trimmed", "&nbsp;x&nbsp;", "x"},
      {"cut to 200 characters", long_title, long_title.substr(0, 200 * 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeAnnouncementTitle(c.in), c.want);
  }
}

class AnnouncementStoreTest : public testing::DatabaseTest {
 protected:
  std::vector<std::string> SchemaTables() const override { return {"vk_announcements"}; }

  int64_t Save(int64_t id, int64_t status, const std::string& title = "Title",
               const std::string& body = "<p>Body</p>") {
    auto saved = SaveAnnouncementAdmin(id, 7, true, "", 0, status, title, body);
    EXPECT_TRUE(saved.ok()) << saved.error().message();
    return saved.value_or(0);
  }

  // A row written directly, for what the save path refuses or sets itself.
  void Insert(const std::string& title, int status, int show_in_nav, int sort_order,
              int64_t published_at, const std::string& color = "") {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_announcements (show_in_nav, nav_text_color, sort_order, status, title, "
        "body, published_at) VALUES (?, ?, ?, ?, ?, '<p>x</p>', ?)",
        {show_in_nav, color, sort_order, status, title, published_at});
    ASSERT_TRUE(id.ok()) << id.error().message();
    DropAnnouncementsNavCacheForTest();
  }
};

TEST_F(AnnouncementStoreTest, SaveRefusesInTheirOrder) {
  std::string huge = "<p>" + std::string(200001, 'x') + "</p>";
  struct Case {
    const char* name;
    std::string title;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"blank title", " <b> </b> ", "<p>x</p>", "标题不能为空"},
      {"blank title before a long body", "", huge, "标题不能为空"},
      {"long body", "T", huge, "正文过长"},
      {"empty paragraph", "T", "<p> </p>", "正文不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = SaveAnnouncementAdmin(0, 1, false, "", 0, 1, c.title, c.body);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), c.want);
  }
  // The sanitiser drops the script tags but keeps their code as text.
  auto script = SaveAnnouncementAdmin(0, 1, false, "", 0, 1, "T", "<script>alert(1)</script>");
  ASSERT_TRUE(script.ok()) << script.error().message();
  auto row = GetAnnouncementAdmin(*script);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Body.find("<script"), std::string::npos);
  EXPECT_NE(row->Body.find("alert(1)"), std::string::npos);
}

TEST_F(AnnouncementStoreTest, SaveStoresCleanedFields) {
  auto id =
      SaveAnnouncementAdmin(0, 7, true, " #ABC ", 3, 2, "&lt;b&gt;News<i>!</i>", "<p>Hello</p>");
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto row = GetAnnouncementAdmin(*id);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Title, "<b>News!");
  EXPECT_EQ(row->NavTextColor, "#abc");
  EXPECT_TRUE(row->ShowInNav);
  EXPECT_EQ(row->SortOrder, 3);
  EXPECT_EQ(row->Status, 0);  // any status but 1 is a draft
  EXPECT_EQ(row->PublishedAt, 0);
  EXPECT_EQ(row->CreatedBy, 7);
  EXPECT_GT(row->CreatedAt, 0);
  EXPECT_EQ(row->Body, "<p>Hello</p>");
}

TEST_F(AnnouncementStoreTest, FirstPublicationTimeIsKept) {
  int64_t id = Save(0, 0);
  auto draft = GetAnnouncementAdmin(id);
  ASSERT_TRUE(draft.ok());
  EXPECT_EQ(draft->PublishedAt, 0);

  EXPECT_EQ(Save(id, 1), id);
  auto published = GetAnnouncementAdmin(id);
  ASSERT_TRUE(published.ok());
  EXPECT_GT(published->PublishedAt, 0);

  // Mark the first publication so that a later "now" cannot be mistaken for it.
  ASSERT_TRUE(
      db().UpdatePrepared("UPDATE vk_announcements SET published_at = 12345 WHERE id = ?", {id})
          .ok());
  Save(id, 0);
  Save(id, 1);
  auto again = GetAnnouncementAdmin(id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->PublishedAt, 12345);
  EXPECT_EQ(again->Status, 1);
  EXPECT_EQ(again->CreatedBy, 7);
}

TEST_F(AnnouncementStoreTest, IdsAndMissingRows) {
  for (int64_t bad : {0, -1}) {
    EXPECT_EQ(GetAnnouncementPublic(bad).error().message(), "invalid id");
    EXPECT_EQ(GetAnnouncementAdmin(bad).error().message(), "invalid id");
    EXPECT_EQ(DeleteAnnouncementAdmin(bad).error().message(), "invalid id");
  }
  EXPECT_EQ(GetAnnouncementAdmin(999).error().message(), "not found");
  auto update_missing = SaveAnnouncementAdmin(999, 7, false, "", 0, 1, "T", "<p>x</p>");
  ASSERT_FALSE(update_missing.ok());
  EXPECT_EQ(update_missing.error().message(), "not found");
  EXPECT_TRUE(DeleteAnnouncementAdmin(999).ok());

  int64_t draft = Save(0, 0);
  EXPECT_EQ(GetAnnouncementPublic(draft).error().message(), "not found");
  int64_t published = Save(0, 1, "  Pub  ", "<p onclick=\"x()\">Hi</p>");
  auto detail = GetAnnouncementPublic(published);
  ASSERT_TRUE(detail.ok()) << detail.error().message();
  EXPECT_EQ(detail->Title, "Pub");
  EXPECT_EQ(detail->Body.find("onclick"), std::string::npos);

  ASSERT_TRUE(DeleteAnnouncementAdmin(published).ok());
  EXPECT_EQ(GetAnnouncementAdmin(published).error().message(), "not found");
}

TEST_F(AnnouncementStoreTest, NavigationListClampsOrdersAndSkipsBlankTitles) {
  for (int i = 0; i < 24; ++i) Insert("N" + std::to_string(i), 1, 1, i % 3, 100 + i);
  Insert("   ", 1, 1, -5, 1);            // blank: left out
  Insert("Draft", 0, 1, -5, 0);          // not published
  Insert("Hidden", 1, 0, -5, 1);         // not for the navigation bar
  Insert("First", 1, 1, -1, 1, "#F0F");  // lowest sort order first, colour normalised

  struct Case {
    int limit;
    size_t want;
  };
  // The blank row takes one place of the limit and is then dropped.
  for (const Case& c : {Case{0, 7}, Case{21, 7}, Case{20, 19}, Case{3, 2}}) {
    SCOPED_TRACE(c.limit);
    auto nav = ListAnnouncementsNav(c.limit);
    ASSERT_TRUE(nav.ok()) << nav.error().message();
    ASSERT_EQ(nav->size(), c.want);
    EXPECT_EQ((*nav)[0].Title, "First");
    EXPECT_EQ((*nav)[0].NavTextColor, "#f0f");
    EXPECT_TRUE((*nav)[0].ShowInNav);
    // Within one sort order the newest id comes first: N21 (order 0) before N18.
    EXPECT_EQ((*nav)[1].Title, "N21");
    if (nav->size() > 2) {
      EXPECT_EQ((*nav)[2].Title, "N18");
    }
  }
}

TEST_F(AnnouncementStoreTest, NavigationListIsKeptUntilASaveOrDelete) {
  auto titles = [] {
    auto nav = ListAnnouncementsNav(8);
    EXPECT_TRUE(nav.ok());
    std::vector<std::string> out;
    for (const auto& a : nav.ok() ? *nav : std::vector<AnnouncementSummary>{}) {
      out.push_back(a.Title);
    }
    return out;
  };
  const int64_t first = Save(0, 1, "First");
  EXPECT_THAT(titles(), ::testing::ElementsAre("First"));
  // A row written behind the store's back is not read again ...
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_announcements (show_in_nav, status, title, "
                                  "body, sort_order) VALUES (1, 1, 'Direct', '<p>x</p>', 9)")
                  .ok());
  EXPECT_THAT(titles(), ::testing::ElementsAre("First"));
  // ... until the store itself writes.
  Save(first, 1, "Renamed");
  EXPECT_THAT(titles(), ::testing::ElementsAre("Renamed", "Direct"));
  ASSERT_TRUE(DeleteAnnouncementAdmin(first).ok());
  EXPECT_THAT(titles(), ::testing::ElementsAre("Direct"));
}

TEST_F(AnnouncementStoreTest, PublicListPagesByPublicationTime) {
  for (int i = 0; i < 25; ++i) Insert("P" + std::to_string(i), 1, 0, 0, 1000 + i);
  Insert(" ", 1, 0, 0, 5000);  // blank titles are listed publicly
  Insert("Draft", 0, 0, 0, 9000);

  auto first = ListAnnouncementsPublic(0, 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Total, 26);
  ASSERT_EQ(first->Items.size(), 20u);
  EXPECT_EQ(first->Items[0].Title, "");
  EXPECT_EQ(first->Items[0].PublishedAt, 5000);
  EXPECT_EQ(first->Items[1].Title, "P24");
  EXPECT_FALSE(first->Items[1].ShowInNav);

  auto last = ListAnnouncementsPublic(3, 10);
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->Items.size(), 6u);
  EXPECT_EQ(last->Items.back().Title, "P0");

  auto admin = ListAnnouncementsAdmin(1, 500);
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(admin->Total, 27);
  EXPECT_EQ(admin->Items.size(), 27u);
  EXPECT_EQ(admin->Items[0].Title, "Draft");  // newest id first, any status
}

TEST_F(AnnouncementStoreTest, WithoutADatabase) {
  db::SetDBForTest(nullptr);
  auto nav = ListAnnouncementsNav(5);
  ASSERT_TRUE(nav.ok());
  EXPECT_TRUE(nav->empty());
  auto pub = ListAnnouncementsPublic(1, 10);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->Total, 0);
  EXPECT_TRUE(ListAnnouncementsAdmin(1, 10).ok());
  EXPECT_EQ(GetAnnouncementPublic(1).error().message(), "database unavailable");
  EXPECT_EQ(GetAnnouncementAdmin(1).error().message(), "database unavailable");
  EXPECT_EQ(DeleteAnnouncementAdmin(1).error().message(), "database unavailable");
  EXPECT_EQ(SaveAnnouncementAdmin(0, 1, false, "", 0, 1, "", "").error().message(),
            "database unavailable");
}

}  // namespace
}  // namespace vorkel::site

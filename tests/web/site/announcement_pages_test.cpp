/*
 * Tests the public announcement list and detail pages, reached through the router behind a home
 * catch-all. The fixture copies the shipped templates into a temporary root and installs the
 * themed page renderers. It builds a mux with the home handler at "/" plus the announcement
 * routes, then wraps it with RouterHandler. TearDown restores the default renderers and configs
 * and drops the announcement navigation cache, which would otherwise keep one test's announcements
 * in the next test's navigation. Rows are inserted straight into vk_announcements or saved through
 * SaveAnnouncementAdmin.
 */
#include "web/site/announcement_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/product.h"
#include "config/runtime_config.h"
#include "platform/base/log.h"
#include "platform/http/mux.h"
#include "site/announcements.h"
#include "support/test_db.h"
#include "web/notfound_page.h"
#include "web/router.h"
#include "web/template.h"
#include "web/web_test_util.h"

namespace vorkel::web::site {
namespace {

namespace http = platform::http;

// The shipped templates and locales, the announcement routes behind the catch-all, and a
// database of its own.
class PublicAnnouncementsTest : public ::vorkel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    ::vorkel::testing::DatabaseTest::SetUp();
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    root_ = std::make_unique<testing::TempRoot>();
    root_->CopyFromSource("template");
    ASSERT_TRUE(web::ReloadTemplates().ok());
    SetPageRenderers(ThemedPageRenderers());
    auto mux = std::make_shared<http::ServeMux>();
    HandleRoutes(*mux, {{"/", HandleHome}});
    RegisterPublicAnnouncementRoutes(*mux);
    // Requests go through the router, so paths the mux does not match still get the themed 404
    // page.
    handler_ = RouterHandler(mux);
  }
  void TearDown() override {
    platform::SetLogSinkForTest(nullptr);
    SetPageRenderers(DefaultPageRenderers());
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    root_.reset();
    // The navigation cache is separate from the database, which DatabaseTest tears down, and must
    // be dropped by hand.
    vorkel::site::DropAnnouncementsNavCacheForTest();
    ::vorkel::testing::DatabaseTest::TearDown();
  }

  // Stores `n` published announcements "A1".."An", "An" the newest, and returns their ids.
  std::vector<int64_t> Publish(int n) {
    std::vector<int64_t> ids;
    for (int i = 1; i <= n; ++i) {
      // published_at is 1700000000 + i, so a newest-first list puts the highest number first.
      auto id = db().InsertPrepared(
          "INSERT INTO vk_announcements (status, title, body, published_at, created_at, "
          "updated_at) VALUES (1, ?, '<p>b</p>', ?, 1, 1)",
          {"A" + std::to_string(i), int64_t{1700000000} + i});
      EXPECT_TRUE(id.ok()) << id.error().message();
      // A failed insert records 0, so the vector still holds n entries.
      ids.push_back(id.value_or(0));
    }
    return ids;
  }

  http::Recorder Serve(const std::string& method, const std::string& target) {
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r.ok());
    http::Recorder rec;
    if (r.ok()) handler_(rec, *r);
    return rec;
  }
  static bool Has(const http::Recorder& rec, const std::string& s) {
    return rec.body().find(s) != std::string::npos;
  }

  std::unique_ptr<testing::TempRoot> root_;
  http::Handler handler_;
};

// With 26 rows at 25 a page there are two pages. Zero, negative and non-numeric pages fall back to
// 1, and " 2 " with spaces is trimmed to 2. Page 9, past the end, still answers 200 with a prev
// link and no next link.
TEST_F(PublicAnnouncementsTest, PagingReadsThePageQuery) {
  Publish(26);
  struct Case {
    std::string query;
    int page;
    bool prev, next;
    std::string first;  // the first title listed
  } cases[] = {
      {"", 1, false, true, ">A26<"},
      {"?page=0", 1, false, true, ">A26<"},
      {"?page=-3", 1, false, true, ">A26<"},
      {"?page=abc", 1, false, true, ">A26<"},
      {"?page=%202%20", 2, true, false, ">A1<"},
      {"?page=2", 2, true, false, ">A1<"},
      {"?page=9", 9, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Recorder rec = Serve("GET", "/announcements" + c.query);
    ASSERT_EQ(rec.status(), 200);
    EXPECT_TRUE(Has(rec, "<span class=\"current\">" + std::to_string(c.page) + "</span>"));
    // A prev or next link exists only when that neighbouring page is expected, for example
    // "?page=1" as prev on page 2.
    EXPECT_EQ(Has(rec, "?page=" + std::to_string(c.page - 1) + "\" rel=\"prev\""), c.prev);
    EXPECT_EQ(Has(rec, "?page=" + std::to_string(c.page + 1) + "\" rel=\"next\""), c.next);
    if (!c.first.empty()) {
      EXPECT_TRUE(Has(rec, c.first));
    }
    // Paging input never produces the error alert, whatever the query.
    EXPECT_FALSE(Has(rec, "alert-danger"));
  }
  http::Recorder page1 = Serve("GET", "/announcements");
  // A2 through A26 fill the first page, which leaves A1 for page 2.
  EXPECT_FALSE(Has(page1, ">A1<"));  // 25 to a page
  EXPECT_TRUE(Has(page1, ">A2<"));
}

// Exactly 25 rows fit one page, so there is neither a next link nor a pagination block.
TEST_F(PublicAnnouncementsTest, ExactlyOnePageHasNoNextPage) {
  Publish(25);
  http::Recorder rec = Serve("GET", "/announcements");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_TRUE(Has(rec, ">A1<"));
  EXPECT_FALSE(Has(rec, "rel=\"next\""));
  EXPECT_FALSE(Has(rec, "class=\"pagination\""));
}

TEST_F(PublicAnnouncementsTest, DetailWritesTheStoredBody) {
  auto id = vorkel::site::SaveAnnouncementAdmin(0, 1, true, "", 0, 1, "Upgrade & restart",
                                                "<p>Read <strong>this</strong></p>");
  ASSERT_TRUE(id.ok()) << id.error().message();
  // HEAD must answer 200 like GET, and its body is not inspected.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http::Recorder rec = Serve(method, "/announcements?id=" + std::to_string(*id));
    ASSERT_EQ(rec.status(), 200);
    if (std::string(method) == "HEAD") continue;
    // The stored body is written as HTML, while the title is escaped in both the <title> and the
    // description meta.
    EXPECT_TRUE(Has(rec, "<p>Read <strong>this</strong></p>"));
    EXPECT_TRUE(Has(rec, "<title>Upgrade &amp; restart - "));
    EXPECT_TRUE(Has(rec, R"(<meta name="description" content="Upgrade &amp; restart">)"));
    // And the navigation bar of every page links it.
    EXPECT_TRUE(Has(rec, "href=\"/announcements?id=" + std::to_string(*id) + "\""));
  }
}

// A draft id and an unknown id show a not-found notice above the list. Non-numeric and negative
// ids show the list with no notice, and no case ever leaks the draft.
TEST_F(PublicAnnouncementsTest, UnknownIdsFallBackToTheList) {
  Publish(1);
  auto draft =
      vorkel::site::SaveAnnouncementAdmin(0, 1, false, "", 0, 0, "Secret draft", "<p>not yet</p>");
  ASSERT_TRUE(draft.ok());
  struct Case {
    std::string query;
    bool notice;
  } cases[] = {
      {"?id=" + std::to_string(*draft), true},
      {"?id=999999", true},
      {"?id=abc", false},
      {"?id=-2&page=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Recorder rec = Serve("GET", "/announcements" + c.query);
    ASSERT_EQ(rec.status(), 200);
    EXPECT_EQ(Has(rec, "That announcement does not exist or is not published."), c.notice);
    EXPECT_TRUE(Has(rec, ">A1<"));
    EXPECT_FALSE(Has(rec, "Secret draft"));
    EXPECT_FALSE(Has(rec, "not yet"));
  }
}

TEST_F(PublicAnnouncementsTest, OtherPathsAndMethods) {
  // A path below /announcements is not matched, so the router gives the themed 404.
  http::Recorder extra = Serve("GET", "/announcements/extra");
  EXPECT_EQ(extra.status(), 404);
  EXPECT_TRUE(Has(extra, "error-code"));  // the themed page

  // Reached directly, the handler still holds to its one path and its two methods.
  auto r = http::NewRequest("GET", "/announcements/");
  http::Recorder direct;
  HandlePublicAnnouncements(direct, *r);
  EXPECT_EQ(direct.status(), 404);
  auto post = http::NewRequest("POST", "/announcements");
  http::Recorder refused;
  HandlePublicAnnouncements(refused, *post);
  EXPECT_EQ(refused.status(), 405);
  EXPECT_NE(refused.body().find("Method Not Allowed"), std::string::npos);
}

// After the table is dropped, the page shows only a fixed message with status 200. The log line,
// prefixed with the page number, carries the database error that names the table.
TEST_F(PublicAnnouncementsTest, DatabaseFailureShowsAFixedTextAndLogsTheCause) {
  std::vector<std::string> lines;
  platform::SetLogSinkForTest(
      [&](std::string_view line) { lines.push_back(::vorkel::testing::LogMessage(line)); });
  ASSERT_TRUE(test_db().Exec("DROP TABLE vk_announcements").ok());
  http::Recorder rec = Serve("GET", "/announcements?page=3");
  // The sink is removed before the checks, so only lines logged while serving are inspected.
  platform::SetLogSinkForTest(nullptr);
  ASSERT_EQ(rec.status(), 200);
  EXPECT_TRUE(Has(rec, "Announcements cannot be loaded right now. Please try again later."));
  EXPECT_FALSE(Has(rec, "vk_announcements"));
  bool logged = false;
  for (const std::string& line : lines) {
    if (line.rfind("[announcements] public list page 3: ", 0) == 0 &&
        line.find("vk_announcements") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vorkel::web::site

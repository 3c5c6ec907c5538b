/*
 * Tests the admin announcement page on the admin fixture, with its routes registered alongside the
 * console's. Every change is a POST whose action field picks save or delete. Success answers 303
 * with an ok key that a later GET turns into a notice, while a refusal re-renders the page with
 * 200, an error and the typed form. Stored rows are checked through the site announcement
 * functions and a row count.
 */
#include "web/admin/announcements.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/url/url.h"
#include "site/announcements.h"
#include "web/admin/admin_test_util.h"

namespace vorkel::web::admin {
namespace {

namespace content = vorkel::site;

class AdminAnnouncementsTest : public testing::AdminTest {
 protected:
  // The announcement routes are added to the same mux after the console routes.
  void SetUp() override {
    testing::AdminTest::SetUp();
    RegisterAdminAnnouncementRoutes(mux_);
  }

  // Encodes the form and sends it as the administrator, creating that session on first use so
  // admin_id_ is set.
  platform::http::Recorder Post(const std::string& target, const platform::url::Values& form) {
    return Serve("POST", target, AdminCookie(), form.Encode());
  }
  platform::http::Recorder Get(const std::string& target) {
    return Serve("GET", target, AdminCookie());
  }
  static bool Has(const platform::http::Recorder& rec, const std::string& s) {
    return rec.body().find(s) != std::string::npos;
  }
  // -1 marks a failed query, so it cannot be mistaken for a count.
  int64_t Count() {
    auto v = db().GetOnePrepared("SELECT COUNT(*) FROM vk_announcements");
    return v.ok() ? v->int64() : -1;
  }
};

// Builds a save form where id 0 creates and an existing id updates, leaving status, show_in_nav,
// colour and order to the caller.
platform::url::Values SaveForm(const std::string& id, const std::string& title,
                               const std::string& body) {
  platform::url::Values f;
  f.Set("action", "save");
  f.Set("id", id);
  f.Set("title", title);
  f.Set("body", body);
  return f;
}

TEST_F(AdminAnnouncementsTest, CreateUpdateAndDeleteRedirectWithTheirNotice) {
  // The colour is trimmed and lower-cased on save, so " #B91C1C " is stored as #b91c1c, and the
  // negative sort order is kept.
  platform::url::Values form = SaveForm("0", "Maintenance", "<p>Tonight</p>");
  form.Set("status", "1");
  form.Set("show_in_nav", "1");
  form.Set("nav_text_color", " #B91C1C ");
  form.Set("sort_order", "-2");
  platform::http::Recorder created = Post("/admin/announcements", form);
  ASSERT_EQ(created.status(), 303) << created.body();
  EXPECT_EQ(created.result_header().Get("Location"), "/admin/announcements?ok=created");

  auto rows = content::ListAnnouncementsAdmin(1, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->Items.size(), 1u);
  const content::AnnouncementAdminRow& row = rows->Items[0];
  EXPECT_EQ(row.CreatedBy, admin_id_);
  EXPECT_EQ(row.Status, 1);
  EXPECT_TRUE(row.ShowInNav);
  EXPECT_EQ(row.NavTextColor, "#b91c1c");
  EXPECT_EQ(row.SortOrder, -2);

  // This form sends no status or show_in_nav field, so both are cleared by the update.
  platform::url::Values edit =
      SaveForm(std::to_string(row.ID), "Maintenance moved", "<p>Later</p>");
  platform::http::Recorder updated = Post("/admin/announcements", edit);
  ASSERT_EQ(updated.status(), 303) << updated.body();
  EXPECT_EQ(updated.result_header().Get("Location"), "/admin/announcements?ok=updated");
  auto stored = content::GetAnnouncementAdmin(row.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Title, "Maintenance moved");
  EXPECT_EQ(stored->Status, 0);  // the switch was off: a draft
  EXPECT_FALSE(stored->ShowInNav);

  // Delete trims the id, so a padded id still removes the row.
  platform::url::Values del;
  del.Set("action", "delete");
  del.Set("id", " " + std::to_string(row.ID) + " ");
  platform::http::Recorder deleted = Post("/admin/announcements", del);
  ASSERT_EQ(deleted.status(), 303);
  EXPECT_EQ(deleted.result_header().Get("Location"), "/admin/announcements?ok=deleted");
  EXPECT_EQ(Count(), 0);
}

TEST_F(AdminAnnouncementsTest, ResultNoticesOnGetOnly) {
  struct Case {
    std::string query, notice;
  } cases[] = {
      {"?ok=created", "Announcement created."},       {"?ok=updated", "Announcement saved."},
      {"?ok=deleted", "Announcement deleted."},       {"?ok=saved", ""},
      {"?ok=%20created%20", "Announcement created."}, {"", ""},
  };
  // The ok key is trimmed, and only created, updated and deleted have a notice; saved and no key
  // show no success alert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    platform::http::Recorder rec = Get("/admin/announcements" + c.query);
    ASSERT_EQ(rec.status(), 200);
    EXPECT_EQ(Has(rec, "alert-success"), !c.notice.empty());
    if (!c.notice.empty()) {
      EXPECT_TRUE(Has(rec, c.notice));
    }
  }
  // A POST ignores the ok key in its query: an unknown action shows its error and no success
  // notice.
  platform::url::Values unknown;
  unknown.Set("action", "publish");
  platform::http::Recorder post = Post("/admin/announcements?ok=created", unknown);
  EXPECT_EQ(post.status(), 200);
  EXPECT_FALSE(Has(post, "alert-success"));
  EXPECT_TRUE(Has(post, "Unknown action."));
}

TEST_F(AdminAnnouncementsTest, FailedSaveShowsTheTypedFormAndTheError) {
  // A title of blanks around an empty tag counts as empty and is refused. The re-rendered form
  // keeps the body HTML-escaped in its textarea and the other fields exactly as typed, the
  // upper-case colour included, and nothing is stored.
  platform::url::Values form = SaveForm("0", "  <b></b>  ", "<p>Typed & kept</p>");
  form.Set("status", "1");
  form.Set("show_in_nav", "1");
  form.Set("nav_text_color", "#ABC");
  form.Set("sort_order", "7");
  platform::http::Recorder rec = Post("/admin/announcements", form);
  ASSERT_EQ(rec.status(), 200);
  EXPECT_TRUE(Has(rec, "标题不能为空"));
  EXPECT_TRUE(Has(rec, "&lt;p&gt;Typed &amp; kept&lt;/p&gt;</textarea>"));
  EXPECT_TRUE(Has(rec, R"(name="nav_text_color" value="#ABC")"));
  EXPECT_TRUE(Has(rec, R"(name="sort_order" value="7")"));
  EXPECT_TRUE(Has(rec, R"(name="status" value="1" checked)"));
  EXPECT_TRUE(Has(rec, R"(name="show_in_nav" value="1" checked)"));
  EXPECT_EQ(Count(), 0);

  // Saving an announcement that was deleted meanwhile keeps its id and text in the form.
  platform::http::Recorder gone = Post("/admin/announcements", SaveForm("41", "Old", "<p>x</p>"));
  // Id 41 matches no row in the empty table, so the update reports not found instead of creating
  // one.
  ASSERT_EQ(gone.status(), 200);
  EXPECT_TRUE(Has(gone, "not found"));
  EXPECT_TRUE(Has(gone, R"(name="id" value="41")"));
  EXPECT_TRUE(Has(gone, R"(name="title" value="Old")"));
  EXPECT_EQ(Count(), 0);
}

TEST_F(AdminAnnouncementsTest, RefusedActionsShowTheirError) {
  struct Case {
    std::string action, id, error;
  } cases[] = {
      {"delete", "", "invalid id"},   {"delete", "abc", "invalid id"},
      {"delete", "-4", "invalid id"}, {"Save", "0", "Unknown action."},
      {"", "0", "Unknown action."},
  };
  // Delete needs a positive numeric id, so empty, non-numeric and negative ids are refused. Action
  // names are case-sensitive, so Save and an empty action are unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.id);
    platform::url::Values form;
    form.Set("action", c.action);
    form.Set("id", c.id);
    form.Set("title", "T");
    form.Set("body", "<p>b</p>");
    platform::http::Recorder rec = Post("/admin/announcements", form);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_TRUE(Has(rec, "alert-danger"));
    EXPECT_TRUE(Has(rec, c.error));
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(AdminAnnouncementsTest, EditLoadsTheAnnouncementAndListsAll) {
  // Rows are made directly in this order: the test expects the first to load with show_in_nav
  // checked, colour #0a0 and status unchecked, and the second to be listed as published.
  auto draft = content::SaveAnnouncementAdmin(0, 1, true, "#0a0", 3, 0, "Draft one", "<p>d</p>");
  auto live = content::SaveAnnouncementAdmin(0, 1, false, "", 0, 1, "Live one", "<p>l</p>");
  ASSERT_TRUE(draft.ok() && live.ok());

  platform::http::Recorder edit = Get("/admin/announcements?edit=" + std::to_string(*draft));
  ASSERT_EQ(edit.status(), 200);
  EXPECT_TRUE(Has(edit, R"(name="title" value="Draft one")"));
  EXPECT_TRUE(Has(edit, R"(name="nav_text_color" value="#0a0")"));
  EXPECT_FALSE(Has(edit, R"(name="status" value="1" checked)"));
  EXPECT_TRUE(Has(edit, R"(name="show_in_nav" value="1" checked)"));
  // Newest id first, with the status labels.
  size_t list = edit.body().find("<tbody>");
  size_t live_at = edit.body().find("Live one", list),
         draft_at = edit.body().find("Draft one", list);
  ASSERT_NE(live_at, std::string::npos);
  ASSERT_NE(draft_at, std::string::npos);
  EXPECT_LT(live_at, draft_at);
  EXPECT_TRUE(Has(edit, ">Published</span>"));
  EXPECT_TRUE(Has(edit, ">Draft</span>"));

  // An edit id that is unknown, not a number or negative gives the blank form with id 0 instead of
  // an error.
  for (const char* q : {"?edit=999", "?edit=abc", "?edit=-1"}) {
    SCOPED_TRACE(q);
    platform::http::Recorder blank = Get(std::string("/admin/announcements") + q);
    ASSERT_EQ(blank.status(), 200);
    EXPECT_TRUE(Has(blank, R"(name="id" value="0")"));
    EXPECT_TRUE(Has(blank, R"(name="title" value="")"));
  }
}

TEST_F(AdminAnnouncementsTest, AdministratorsOnly) {
  // A role 2 user is refused with 403 and a visitor is redirected with 302, and neither request
  // stores a row.
  int64_t user = AddUser("alice", 2);
  std::string cookie = Login(user, "alice");
  platform::http::Recorder refused =
      Serve("POST", "/admin/announcements", cookie, SaveForm("0", "T", "<p>b</p>").Encode());
  EXPECT_EQ(refused.status(), 403);
  platform::http::Recorder anonymous = Serve("GET", "/admin/announcements", "");
  EXPECT_EQ(anonymous.status(), 302);
  EXPECT_EQ(Count(), 0);
}

}  // namespace
}  // namespace vorkel::web::admin

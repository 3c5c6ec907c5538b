/*
 * Exercises the JSON monitor endpoints through MonitorAPITest, which adds a user and logs in
 * during SetUp; most requests carry that session cookie. Create requests go through binding,
 * validation, defaults and a per-user quota, and the stored row is then read back from
 * vk_monitors. Update, pause, delete, logs and stats take a monitor id as either an encoded
 * reference or a decimal. Several tests change configuration with Configure before sending
 * requests. One test adds a database trigger so that updates fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "monitor/checklog.h"
#include "web/monitors/monitor_list.h"
#include "web/monitors/monitors.h"
#include "web/monitors/monitors_test_util.h"

namespace vorkel::web::monitors {
namespace {

namespace http = platform::http;
using testing::MonitorsTest;
namespace json = platform::json;

// Seconds since the epoch, used as bounds around times that the server sets.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

class MonitorAPITest : public MonitorsTest {
 protected:
  // The user_ and cookie_ set here are shared by Create, CreateOK and the calls in every test of
  // this fixture.
  void SetUp() override {
    MonitorsTest::SetUp();
    user_ = AddUser("alice");
    cookie_ = Login(user_, "alice");
  }

  http::Recorder Create(const std::string& body) {
    // The empty fifth argument passes no monitor id, since a create has none yet.
    return Call(HandleAPIMonitorCreate, "POST", "/api/user/monitors", cookie_, "", body);
  }
  // Creates a monitor and returns its id.
  int64_t CreateOK(const std::string& body) {
    http::Recorder rec = Create(body);
    EXPECT_EQ(rec.status(), 200) << rec.body();
    json::Value reply = Body(rec);
    const json::Value* data = Data(reply);
    // Returns 0 when the reply has no data or no ref. A failed create then leaves later lookups
    // with an id that matches nothing, instead of crashing; the EXPECT above has already recorded
    // the failure.
    if (!data || !data->Find("ref")) return 0;
    auto id = monitor::DecodeMonitorRef(data->Find("ref")->AsString());
    return id.ok() ? *id : 0;
  }

  int64_t user_ = 0;
  std::string cookie_;
};

// With an empty cookie, every handler answers 401 with the translated session message, whatever
// its method, and even though an id of "1" is given.
TEST_F(MonitorAPITest, EveryEndpointAnswers401WithoutASession) {
  const std::pair<http::Handler, const char*> endpoints[] = {
      {HandleAPIMonitorList, "GET"},     {HandleAPIMonitorCreate, "POST"},
      {HandleAPIMonitorUpdate, "PUT"},   {HandleAPIMonitorPause, "POST"},
      {HandleAPIMonitorDelete, "DELETE"}, {HandleAPIMonitorLogs, "GET"},
      {HandleAPIMonitorStats, "GET"},
  };
  for (const auto& [handler, method] : endpoints) {
    http::Recorder rec = Call(handler, method, "/api/user/monitors", "", "1");
    EXPECT_EQ(rec.status(), 401);
    EXPECT_EQ(rec.body(),
              "{\"message\":\"" + i18n::T("admin.error.session") + "\",\"success\":false}\n");
  }
}

// Shows the defaults when only name and url are sent. The scheme is lowercased ("HTTPS" becomes
// "https"), the method is GET, interval 300, timeout 30, expected status 200, no redirect
// following and status 1. The probe node is "local", with exactly one matching row in
// vk_monitor_probe_nodes.
TEST_F(MonitorAPITest, CreateWithNameAndURLOnlyTakesTheDefaults) {
  int64_t before = Now();
  http::Recorder rec = Create(R"({"name":"Shop","url":"HTTPS://shop.example.com/health"})");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  json::Value body = Body(rec);
  auto id = monitor::DecodeMonitorRef(Data(body)->Find("ref")->AsString());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(Data(body)->Find("redirect")->AsString(), "/user/monitors/" + Ref(*id));
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "application/json; charset=utf-8");

  db::RowMap row = MonitorRow(*id);
  EXPECT_EQ(RowText(row, "name"), "Shop");
  EXPECT_EQ(RowText(row, "url"), "https://shop.example.com/health");
  EXPECT_EQ(RowText(row, "method"), "GET");
  EXPECT_EQ(RowInt(row, "interval_sec"), 300);
  EXPECT_EQ(RowInt(row, "timeout_sec"), 30);
  EXPECT_EQ(RowInt(row, "expected_status"), 200);
  EXPECT_EQ(RowInt(row, "follow_redirects"), 0);
  EXPECT_EQ(RowInt(row, "status"), 1);
  EXPECT_EQ(RowInt(row, "user_id"), user_);
  EXPECT_EQ(RowText(row, "probe_node_id"), "local");
  EXPECT_GE(RowInt(row, "next_check_at"), before);
  // next_check_at must fall from the start of the create up to, but not including, one full
  // 300-second interval later.
  EXPECT_LT(RowInt(row, "next_check_at"), Now() + 300);
  auto nodes = db().GetOnePrepared(
      "SELECT COUNT(*) FROM vk_monitor_probe_nodes WHERE monitor_id = ? AND probe_node_id = "
      "'local'",
      {*id});
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(platform::mysql::ValueToInt64(&*nodes), 1);
}

TEST_F(MonitorAPITest, ValidationTable) {
  struct Case {
    std::string body;
    std::string want_error;  // "" for success
    // The column to check on success. A non-empty want_text selects a text comparison, otherwise
    // want_int is compared.
    const char* column = "";
    int64_t want_int = 0;
    const char* want_text = "";
  };
  const std::string url = R"("url":"https://example.com/")";
  const Case cases[] = {
      {"{\"name\":\"a\"," + url + ",\"timeout_sec\":90}", "", "timeout_sec", 60},
      {"{\"name\":\"a\"," + url + ",\"method\":\" head \"}", "", "method", 0, "HEAD"},
      {"{\"name\":\"a\"," + url + ",\"method\":\"post\"}", "", "method", 0, "GET"},
      {"{\"name\":\"a\"," + url + ",\"interval_sec\":0}", "", "interval_sec", 300},
      {"{\"name\":\"a\"," + url + ",\"interval_sec\":30}", i18n::T("error_interval_short")},
      {"{\"name\":\"a\"," + url + ",\"expected_status\":-1}", "", "expected_status", 200},
      {"{\"name\":\"<script>alert(1)</script>\"," + url + "}", i18n::T("error_invalid_name")},
      {"{\"name\":\"<b>Shop</b> 1\"," + url + "}", "", "name", 0, "Shop 1"},
      {"{\"name\":\"" + std::string(129, 'x') + "\"," + url + "}", i18n::T("error_invalid_name")},
      {R"({"name":"a","url":"http://192.168.1.1/"})", i18n::T("error_private_url")},
      {R"({"name":"a","url":"http://internal.test/"})", i18n::T("error_private_url")},
      {R"({"name":"a","url":"http://localhost:8080/"})", i18n::T("error_private_url")},
      {R"({"name":"a","url":"ftp://example.com/"})", i18n::T("error_invalid_url")},
      {R"({"name":"a","url":"http://nowhere.test/"})", i18n::T("error_invalid_url")},
      {R"({"name":"a"})", i18n::T("error_invalid_url")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Recorder rec = Create(c.body);
    if (!c.want_error.empty()) {
      EXPECT_EQ(rec.status(), 400);
      EXPECT_EQ(Message(rec), c.want_error);
      continue;
    }
    ASSERT_EQ(rec.status(), 200) << rec.body();
    auto id = monitor::DecodeMonitorRef(Data(Body(rec))->Find("ref")->AsString());
    ASSERT_TRUE(id.ok());
    db::RowMap row = MonitorRow(*id);
    if (*c.want_text) {
      EXPECT_EQ(RowText(row, c.column), c.want_text);
    } else {
      EXPECT_EQ(RowInt(row, c.column), c.want_int);
    }
    // Deletes the row outright, so successful cases do not pile up monitors for this user.
    ASSERT_TRUE(db().UpdatePrepared("DELETE FROM vk_monitors WHERE id = ?", {*id}).ok());
  }
  // A default interval under the minimum refuses a create without an interval as well.
  Configure([](config::Config& cfg) { cfg.Monitor.DefaultIntervalSec = 30; });
  // With a default interval of 30, which is below the minimum, a body without interval_sec gets
  // the too-short error. So the default goes through the same check as a sent value.
  http::Recorder rec = Create("{\"name\":\"a\"," + url + "}");
  EXPECT_EQ(Message(rec), i18n::T("error_interval_short"));
}

// Keys match without regard to case, and the last match wins: "NAME" then "name" stores "second".
// A null after "Interval_Sec":600 leaves 600 in place. Unknown keys are ignored and an empty
// probe_node_ids is accepted. A wrong type gives 400 with a json unmarshal message. Malformed
// JSON, a non-object body or a non-string node id give 400 with some message.
TEST_F(MonitorAPITest, BodyBindingRules) {
  const std::string url = R"("url":"https://example.com/")";
  // Key case, the last of two keys, null leaving the field, an unknown key.
  int64_t id = CreateOK("{\"NAME\":\"first\",\"name\":\"second\"," + url +
                        ",\"Interval_Sec\":600,\"interval_sec\":null,\"follow_redirects\":true,"
                        "\"extra\":[1,2],\"probe_node_ids\":[]}");
  db::RowMap row = MonitorRow(id);
  EXPECT_EQ(RowText(row, "name"), "second");
  EXPECT_EQ(RowInt(row, "interval_sec"), 600);
  EXPECT_EQ(RowInt(row, "follow_redirects"), 1);

  struct Bad {
    std::string body;
    std::string want;
  };
  const Bad bad[] = {
      {"{\"name\":\"a\"," + url + ",\"interval_sec\":\"600\"}",
       "json: cannot unmarshal string into field \"interval_sec\" of type int64"},
      {"{\"name\":\"a\"," + url + ",\"timeout_sec\":1.5}",
       "json: cannot unmarshal number 1.5 into field \"timeout_sec\" of type int64"},
      {"{\"name\":\"a\"," + url + ",\"probe_node_ids\":[1]}", ""},
      {"{\"name\":\"a\"", ""},
      {"[1]", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    http::Recorder rec = Create(b.body);
    EXPECT_EQ(rec.status(), 400);
    if (!b.want.empty()) {
      EXPECT_EQ(Message(rec).substr(0, b.want.size()), b.want);
    } else {
      EXPECT_FALSE(Message(rec).empty());
    }
  }

  // An empty body reads the form values of the query.
  http::Recorder rec =
      Call(HandleAPIMonitorCreate, "POST",
           "/api/user/monitors?name=Form&url=https%3A%2F%2Fexample.com%2F&interval_sec=x&"
           "follow_redirects=1&method=head",
           cookie_);
  ASSERT_EQ(rec.status(), 200) << rec.body();
  auto form_id = monitor::DecodeMonitorRef(Data(Body(rec))->Find("ref")->AsString());
  ASSERT_TRUE(form_id.ok());
  row = MonitorRow(*form_id);
  EXPECT_EQ(RowText(row, "name"), "Form");
  EXPECT_EQ(RowInt(row, "interval_sec"), 300);
  EXPECT_EQ(RowInt(row, "follow_redirects"), 1);
  EXPECT_EQ(RowText(row, "method"), "HEAD");
}

// A body of exactly 65536 bytes is accepted. A longer one fails with a message that begins "json:
// parse error", which fits only the first 65536 bytes being read, leaving the JSON cut short
// inside the pad string.
TEST_F(MonitorAPITest, BodyIsReadOnlyUpTo64KiB) {
  std::string name(200, 'n');
  std::string fits = R"({"url":"https://example.com/","name":"ok","pad":")";
  // The pad is 65536 minus the prefix minus the two closing characters `"}`, so the total is
  // exactly 65536.
  fits += std::string(65536 - fits.size() - 2, 'p') + "\"}";
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(Create(fits).status(), 200);

  std::string over = R"({"url":"https://example.com/","name":"ok","pad":")";
  over += std::string(65536, 'p') + "\"}";
  http::Recorder rec = Create(over);
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(Message(rec).rfind("json: parse error", 0), 0u) << Message(rec).substr(0, 80);
}

// With the quota at 2, the third create is refused, while update and pause on an existing monitor
// still answer 200. A paused monitor still counts against the quota. A deleted one frees a place,
// so the next create succeeds.
TEST_F(MonitorAPITest, QuotaRefusesCreatesButNotOtherWrites) {
  Configure([](config::Config& cfg) { cfg.Monitor.MaxMonitorsPerUser = 2; });
  const std::string body = R"({"name":"a","url":"https://example.com/"})";
  int64_t first = CreateOK(body);
  int64_t second = CreateOK(body);
  http::Recorder refused = Create(body);
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(Message(refused), i18n::T("error_monitor_quota"));

  EXPECT_EQ(Call(HandleAPIMonitorUpdate, "PUT", "/x", cookie_, Ref(first),
                 R"({"name":"b","url":"https://example.com/"})")
                .status(),
            200);
  EXPECT_EQ(Call(HandleAPIMonitorPause, "POST", "/x", cookie_, Ref(first)).status(), 200);
  EXPECT_EQ(Create(body).status(), 400);  // a paused monitor still counts
  EXPECT_EQ(Call(HandleAPIMonitorDelete, "DELETE", "/x", cookie_, Ref(second)).status(), 200);
  EXPECT_EQ(Create(body).status(), 200);  // the deleted one freed a place
}

// Two monitors exist and the quota is 3. Of six concurrent creates, exactly one must succeed and
// five must get the quota error, ending at a count of 3. The quota check and the insert must
// therefore act as one step across concurrent requests.
TEST_F(MonitorAPITest, ConcurrentCreatesCannotPassTheQuota) {
  Configure([](config::Config& cfg) { cfg.Monitor.MaxMonitorsPerUser = 3; });
  const std::string body = R"({"name":"a","url":"https://example.com/"})";
  CreateOK(body);
  CreateOK(body);
  std::atomic<int> ok{0}, quota{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      http::Recorder rec = Create(body);
      if (rec.status() == 200) ++ok;
      if (rec.status() == 400 && Message(rec) == i18n::T("error_monitor_quota")) ++quota;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(quota.load(), 5);
  EXPECT_EQ(countUserMonitors(db(), user_), 3);
}

// Both the encoded ref and the decimal id of one's own active monitor give 200 for logs and stats.
// Another user's monitor, a status-0 monitor, "abc", "0", "-1" and a ref with a trailing character
// all give 404 with error_not_found. Pause, delete and update refuse another user's or a deleted
// monitor in the same way, and bob's monitor keeps status 1.
TEST_F(MonitorAPITest, IdsAcceptReferencesAndDecimalsOfOwnMonitorsOnly) {
  int64_t mine = AddMonitor(user_, "mine");
  int64_t theirs = AddMonitor(AddUser("bob"), "theirs");
  int64_t gone = AddMonitor(user_, "gone", 0);
  struct Case {
    std::string id;
    int want;
  };
  const Case cases[] = {
      {Ref(mine), 200},     {std::to_string(mine), 200}, {Ref(theirs), 404},
      {std::to_string(theirs), 404}, {Ref(gone), 404},   {"abc", 404},
      {"0", 404},           {"-1", 404},                 {Ref(mine) + "x", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    for (const auto& [handler, method] :
         std::vector<std::pair<http::Handler, const char*>>{{HandleAPIMonitorLogs, "GET"},
                                                            {HandleAPIMonitorStats, "GET"}}) {
      http::Recorder rec = Call(handler, method, "/x", cookie_, c.id);
      EXPECT_EQ(rec.status(), c.want);
      if (c.want == 404) {
        EXPECT_EQ(Message(rec), i18n::T("error_not_found"));
      }
    }
  }
  EXPECT_EQ(Call(HandleAPIMonitorPause, "POST", "/x", cookie_, Ref(theirs)).status(), 404);
  EXPECT_EQ(Call(HandleAPIMonitorDelete, "DELETE", "/x", cookie_, std::to_string(theirs)).status(),
            404);
  EXPECT_EQ(Call(HandleAPIMonitorUpdate, "PUT", "/x", cookie_, Ref(gone),
                 R"({"name":"b","url":"https://example.com/"})")
                .status(),
            404);
  EXPECT_EQ(Cell(theirs, "status"), 1);
}

// Name, url and interval change, while status 2, current_state 2 and next_check_at 12345 stay as
// they were. The reply gives the encoded ref even though a decimal id was sent.
TEST_F(MonitorAPITest, UpdateKeepsStatusStateAndDueTime) {
  int64_t id = AddMonitor(user_, "old", 2, 2);
  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_monitors SET next_check_at = 12345 WHERE id = ?", {id})
                  .ok());
  http::Recorder rec = Call(HandleAPIMonitorUpdate, "PUT", "/x", cookie_, std::to_string(id),
                            R"({"name":"new","url":"https://example.org/x","interval_sec":900})");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(Data(Body(rec))->Find("ref")->AsString(), Ref(id));
  db::RowMap row = MonitorRow(id);
  EXPECT_EQ(RowText(row, "name"), "new");
  EXPECT_EQ(RowInt(row, "interval_sec"), 900);
  EXPECT_EQ(RowInt(row, "status"), 2);
  EXPECT_EQ(RowInt(row, "current_state"), 2);
  EXPECT_EQ(RowInt(row, "next_check_at"), 12345);
}

// Pause toggles status between 1 and 2. Pausing moves next_check_at at least 31536000 seconds, one
// year, ahead, with 5 seconds of slack for time passing during the test. Resuming makes the
// monitor due again at once. Delete sets status 0, after which pause gets 404 and the user's count
// drops to 0.
TEST_F(MonitorAPITest, PauseTogglesAndDeleteHides) {
  int64_t id = AddMonitor(user_, "m");
  http::Recorder paused = Call(HandleAPIMonitorPause, "POST", "/x", cookie_, Ref(id));
  EXPECT_EQ(paused.body(), "{\"data\":{\"status\":2},\"success\":true}\n");
  EXPECT_GE(Cell(id, "next_check_at"), Now() + 31536000 - 5);
  http::Recorder resumed = Call(HandleAPIMonitorPause, "POST", "/x", cookie_, Ref(id));
  EXPECT_EQ(Data(Body(resumed))->Find("status")->AsInt(), 1);
  EXPECT_LE(Cell(id, "next_check_at"), Now());
  EXPECT_EQ(Cell(id, "status"), 1);

  http::Recorder deleted = Call(HandleAPIMonitorDelete, "DELETE", "/x", cookie_, Ref(id));
  EXPECT_EQ(deleted.body(), "{\"data\":{},\"success\":true}\n");
  EXPECT_EQ(Cell(id, "status"), 0);
  EXPECT_EQ(Call(HandleAPIMonitorPause, "POST", "/x", cookie_, Ref(id)).status(), 404);
  EXPECT_EQ(countUserMonitors(db(), user_), 0);
}

TEST_F(MonitorAPITest, FailedWritesAnswer500AndChangeNothing) {
  int64_t id = AddMonitor(user_, "m");
  // The trigger raises SQLSTATE 45000 on every UPDATE of vk_monitors. Pause and delete therefore
  // both fail, answer 500 with error_db, and leave status 1.
  ASSERT_TRUE(test_db()
                  .Exec("CREATE TRIGGER vk_monitors_frozen BEFORE UPDATE ON vk_monitors FOR EACH "
                        "ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'frozen'")
                  .ok());
  for (const auto& [handler, method] : std::vector<std::pair<http::Handler, const char*>>{
           {HandleAPIMonitorPause, "POST"}, {HandleAPIMonitorDelete, "DELETE"}}) {
    http::Recorder rec = Call(handler, method, "/x", cookie_, Ref(id));
    EXPECT_EQ(rec.status(), 500);
    EXPECT_EQ(Message(rec), i18n::T("error_db"));
  }
  EXPECT_EQ(Cell(id, "status"), 1);
}

TEST_F(MonitorAPITest, ListAnswersTheModelAndRefusesHEAD) {
  // i % 2 + 1 alternates current_state between 1 and 2 over the 12 monitors.
  for (int i = 0; i < 12; ++i) AddMonitor(user_, "m" + std::to_string(i), 1, i % 2 + 1);
  http::Recorder rec = Call(HandleAPIMonitorList, "GET", "/api/user/monitors?page=2", cookie_);
  ASSERT_EQ(rec.status(), 200);
  json::Value body = Body(rec);
  const json::Value* data = Data(body);
  ASSERT_NE(data, nullptr);
  // Page size is 10, so page 2 of 12 holds 2 rows. The quota reported is the default of 10, and
  // URLPrev for page 2 is the bare list path. Items carry no raw "id" key.
  EXPECT_EQ(data->Find("monitors")->size(), 2u);
  EXPECT_EQ(data->Find("max_monitors")->AsInt(), 10);
  EXPECT_EQ(data->Find("filter")->AsString(), "all");
  EXPECT_EQ(data->Find("summary")->Find("total")->AsInt(), 12);
  EXPECT_EQ(data->Find("pagination")->Find("Page")->AsInt(), 2);
  EXPECT_EQ(data->Find("pagination")->Find("URLPrev")->AsString(), "/user/monitors");
  EXPECT_EQ(data->Find("form_options")->Find("show_probe_node_field")->AsBool(), false);
  EXPECT_EQ(data->Find("monitors")->items()[0].Find("id"), nullptr);

  // None of the 12 monitors has an unknown state, so filter=unknown gives an empty list and a null
  // PageNav.
  http::Recorder empty = Call(HandleAPIMonitorList, "GET", "/api/user/monitors?filter=unknown",
                              cookie_);
  EXPECT_NE(empty.body().find("\"monitors\":[]"), std::string::npos);
  EXPECT_NE(empty.body().find("\"PageNav\":null"), std::string::npos);

  // The list endpoint refuses HEAD with 405 and the translated method-not-allowed message.
  http::Recorder head = Call(HandleAPIMonitorList, "HEAD", "/api/user/monitors", cookie_);
  EXPECT_EQ(head.status(), 405);
  EXPECT_EQ(Message(head), i18n::T("error_method_not_allowed"));
}

class MonitorLogsTest : public MonitorAPITest {
 protected:
  // Inserts one check log for the "default" region. An up check records 200 with no error; a down
  // check records 503, error type unexpected_status and detail "503".
  void Check(int64_t monitor, int64_t at, int up, int64_t ms, const char* node = "local") {
    ASSERT_TRUE(monitor::InsertCheckLog(db(), monitor, node, "default", up ? 200 : 503, ms, up,
                                        up ? "" : "unexpected_status", up ? "" : "503", at)
                    .ok());
  }
};

// Sixty logs one minute apart, newest first, where even i (including the newest, at now) is down.
// A missing limit, 0, or anything above 50 gives 50 rows, and page 2 holds the other 10. A page of
// 0 or non-numeric values fall back to page 1 and 50 rows. An unknown probe node returns no rows.
TEST_F(MonitorLogsTest, LogsPageLimitAndNode) {
  int64_t id = AddMonitor(user_, "m");
  int64_t now = Now();
  for (int i = 0; i < 60; ++i) Check(id, now - i * 60, i % 2, 100 + i);
  struct Case {
    const char* query;
    size_t rows;
    int64_t page;
  };
  const Case cases[] = {
      {"", 50, 1},         {"?limit=0", 50, 1},  {"?limit=51", 50, 1}, {"?limit=7", 7, 1},
      {"?page=0", 50, 1},  {"?page=2", 10, 2},   {"?page=x&limit=x", 50, 1},
      {"?probe_node_id=local&limit=5", 5, 1}, {"?probe_node_id=far", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Recorder rec = Call(HandleAPIMonitorLogs, "GET", std::string("/x") + c.query, cookie_,
                              Ref(id));
    ASSERT_EQ(rec.status(), 200);
    json::Value body = Body(rec);
    EXPECT_EQ(Data(body)->Find("logs")->size(), c.rows);
    EXPECT_EQ(Data(body)->Find("page")->AsInt(), c.page);
  }
  http::Recorder rec = Call(HandleAPIMonitorLogs, "GET", "/x?limit=2", cookie_, Ref(id));
  json::Value body = Body(rec);
  // items()[0] is the log at now with i = 0, a down check, hence "danger" and the
  // unexpected-status label. items()[1] is up, so its error_label is "-".
  const json::Value& newest = Data(body)->Find("logs")->items()[0];
  EXPECT_EQ(newest.Find("checked_at")->AsInt(), now);
  EXPECT_EQ(newest.Find("result_class")->AsString(), "danger");
  EXPECT_EQ(newest.Find("result_label")->AsString(), i18n::Tp("user_monitor_detail", "result_down"));
  EXPECT_EQ(newest.Find("error_label")->AsString(), i18n::T("err_type_unexpected_status"));
  EXPECT_EQ(newest.Find("probe_node_id")->AsString(), "local");
  EXPECT_EQ(newest.Find("checked_label")->AsString().size(), 19u);
  EXPECT_EQ(Data(body)->Find("logs")->items()[1].Find("error_label")->AsString(), "-");
}

// Three checks fall in the last day: two up out of three gives 66.666…%, and avg_ms is (100 + 200
// + 0) / 3 = 100. Series run oldest first. The check 25 hours old is left out by default but
// counted with range=7d. "7D" does not match that range, so the default window applies, but "7D"
// is still echoed back.
TEST_F(MonitorLogsTest, StatsOfThreeChecks) {
  int64_t id = AddMonitor(user_, "m");
  int64_t now = Now();
  Check(id, now - 300, 1, 100);
  Check(id, now - 200, 1, 200);
  Check(id, now - 100, 0, 0);
  Check(id, now - 25 * 3600, 0, 9999);  // outside the day
  http::Recorder rec = Call(HandleAPIMonitorStats, "GET", "/x", cookie_, Ref(id));
  ASSERT_EQ(rec.status(), 200);
  EXPECT_NE(rec.body().find("\"uptime_pct\":66.66666666666667"), std::string::npos) << rec.body();
  EXPECT_NE(rec.body().find("\"uptime_series\":[100,100,0]"), std::string::npos);
  EXPECT_NE(rec.body().find("\"response_ms\":[100,200,0]"), std::string::npos);
  json::Value body = Body(rec);
  EXPECT_EQ(Data(body)->Find("avg_ms")->AsInt(), 100);
  EXPECT_EQ(Data(body)->Find("total_checks")->AsInt(), 3);
  EXPECT_EQ(Data(body)->Find("labels")->items()[0].AsString().size(), 11u);  // "MM-DD HH:MM"
  EXPECT_EQ(Data(body)->Find("range")->AsString(), "");

  json::Value week = Body(Call(HandleAPIMonitorStats, "GET", "/x?range=7d", cookie_, Ref(id)));
  EXPECT_EQ(Data(week)->Find("total_checks")->AsInt(), 4);
  json::Value upper = Body(Call(HandleAPIMonitorStats, "GET", "/x?range=7D", cookie_, Ref(id)));
  EXPECT_EQ(Data(upper)->Find("total_checks")->AsInt(), 3);
  EXPECT_EQ(Data(upper)->Find("range")->AsString(), "7D");

  int64_t quiet = AddMonitor(user_, "quiet");
  http::Recorder none = Call(HandleAPIMonitorStats, "GET", "/x", cookie_, Ref(quiet));
  // A monitor with no checks gives zeros and empty arrays, with the data keys written in
  // alphabetical order.
  EXPECT_EQ(none.body(),
            "{\"data\":{\"avg_ms\":0,\"labels\":[],\"probe_node_id\":\"\",\"range\":\"\","
            "\"response_ms\":[],\"total_checks\":0,\"uptime_pct\":0,\"uptime_series\":[]},"
            "\"success\":true}\n");
}

}  // namespace
}  // namespace vorkel::web::monitors

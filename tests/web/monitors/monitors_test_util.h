// Fixture of the monitor page and API tests: a fresh database with the whole schema, a
// private project root holding the templates and locales, a configuration in memory with a
// reference secret and fixed monitor settings, a fixed time zone, a resolver that never
// leaves the process, and helpers that sign users in and drive the handlers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "monitor/monitor_ref.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "support/test_db.h"
#include "web/monitors/monitor_payload.h"
#include "web/session.h"
#include "web/template.h"

namespace vorkel::web::monitors::testing {

namespace http = platform::http;
namespace json = platform::json;

class MonitorsTest : public vorkel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    vorkel::testing::DatabaseTest::SetUp();
    setenv("TZ", "CST-8", 1);
    tzset();
    char dir[] = "/tmp/vorkel-monitors-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd;
    free(cwd);
    for (const char* sub : {"language", "template"}) {
      std::filesystem::copy(std::string(VORKEL_SOURCE_DIR) + "/" + sub, dir_ + "/" + sub,
                            std::filesystem::copy_options::recursive);
    }
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    config::SetProjectRoot(dir_);
    i18n::SetLanguageBaseDir(dir_ + "/language");
    ASSERT_TRUE(i18n::InitLocales().ok());
    Configure([](config::Config&) {});
    SetMonitorURLResolverForTest([](const std::string& host)
                                     -> platform::Result<std::vector<std::string>> {
      if (host == "internal.test") return std::vector<std::string>{"10.0.0.5"};
      if (host == "nowhere.test") return platform::Error("lookup nowhere.test: no such host");
      return std::vector<std::string>{"93.184.216.34"};
    });
  }

  void TearDown() override {
    SetMonitorURLResolverForTest(nullptr);
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    if (!old_cwd_.empty()) {
      EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    vorkel::testing::DatabaseTest::TearDown();
  }

  // A configuration with a reference secret and the monitor settings below, edited by
  // `edit`, becomes the effective one.
  void Configure(const std::function<void(config::Config&)>& edit) {
    auto cfg = std::make_shared<config::Config>();
    cfg->App.ItemURLSecret = "monitor-test-secret";
    cfg->Admin.SiteURL = "https://mon.example.test";
    cfg->Monitor.MinIntervalSec = 60;
    cfg->Monitor.DefaultIntervalSec = 300;
    cfg->Monitor.DefaultTimeoutSec = 30;
    cfg->Monitor.MaxMonitorsPerUser = 10;
    edit(*cfg);
    ASSERT_TRUE(config::SaveConfig("config.json", cfg).ok());
  }

  int64_t AddUser(const std::string& name, int64_t max_monitors = 0) {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_users (username, email, password, role, status, max_monitors) "
        "VALUES (?, ?, 'x', 2, 1, ?)",
        {name, name + "@example.test", max_monitors});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }

  // Signs the user in through the session layer; returns the Cookie header to send back.
  std::string Login(int64_t id, const std::string& name) {
    auto r = http::NewRequest("POST", "/login");
    EXPECT_TRUE(r.ok());
    http::Recorder rec;
    auto started = performLoginSession(rec, *r, id, name, false);
    EXPECT_TRUE(started.ok()) << started.error().message();
    std::string cookie;
    for (const std::string& line : rec.result_header().Values("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      cookie += line.substr(0, line.find(';'));
    }
    return cookie;
  }

  // A monitor row of `user` with the given status and state; returns its id.
  int64_t AddMonitor(int64_t user, const std::string& name, int status = 1, int state = 0,
                     int64_t last_checked_at = 0) {
    auto id = db().InsertPrepared(
        "INSERT INTO vk_monitors (user_id, name, url, method, interval_sec, timeout_sec, "
        "expected_status, follow_redirects, probe_node_id, probe_region_code, status, "
        "current_state, last_status_code, last_response_ms, last_checked_at, created_at, "
        "updated_at) VALUES (?, ?, 'https://example.com/', 'GET', 300, 10, 200, 0, 'local', "
        "'default', ?, ?, ?, ?, ?, 1, 1)",
        {user, name, status, state, state == 0 ? 0 : (state == 1 ? 200 : 503), state * 50,
         last_checked_at});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }

  // Runs `handler` as the router would for `pattern`, with the {id} value and the cookie.
  http::Recorder Call(const http::Handler& handler, const std::string& method,
                      const std::string& target, const std::string& cookie,
                      const std::string& id = "", const std::string& body = "") {
    auto r = http::NewRequest(method, target, body);
    EXPECT_TRUE(r.ok()) << target;
    http::Recorder rec;
    if (!r.ok()) return rec;
    if (!cookie.empty()) r->header.Set("Cookie", cookie);
    if (!body.empty()) r->header.Set("Content-Type", "application/json");
    if (!id.empty()) r->SetPathValue("id", id);
    handler(rec, *r);
    return rec;
  }

  static json::Value Body(const http::Recorder& rec) {
    auto v = json::Parse(rec.body());
    EXPECT_TRUE(v.ok()) << rec.body();
    return v.ok() ? *v : json::Value();
  }
  static std::string Message(const http::Recorder& rec) {
    json::Value body = Body(rec);
    const json::Value* m = body.Find("message");
    return m && m->is_string() ? m->AsString() : "";
  }
  static const json::Value* Data(const json::Value& body) { return body.Find("data"); }

  db::RowMap MonitorRow(int64_t id) {
    auto row = db().GetRowPrepared("SELECT * FROM vk_monitors WHERE id = ?", {id});
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : db::RowMap{};
  }
  int64_t Cell(int64_t id, const std::string& column) {
    db::RowMap row = MonitorRow(id);
    return platform::mysql::ValueToInt64(&row[column]);
  }

  static std::string Ref(int64_t id) { return monitor::MonitorRefFromID(id); }

 private:
  std::string dir_;
  std::string old_cwd_;
};

}  // namespace vorkel::web::monitors::testing

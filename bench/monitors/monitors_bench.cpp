// The two heaviest monitor API requests of a signed-in user, driven in-process through the
// real handlers (session lookup included) against the test MariaDB:
//
//   stats: GET /api/user/monitors/{ref}/stats?range=30d of one monitor holding 43,200 checks
//          (one a minute for 30 days, so over two month tables);
//   list:  GET /api/user/monitors for a user with 50 monitors (page 1, with summary, quota
//          and form options).
//
// Each request runs `rounds` times; wall time per request, process CPU per request and the
// reply size are printed. MariaDB's own CPU is not counted.
//
// Usage: vorkel_monitors_bench [rounds]   (needs VORKEL_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD)
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "db/database.h"
#include "i18n/i18n.h"
#include "monitor/checklog.h"
#include "monitor/monitor_ref.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/test_db.h"
#include "web/monitors/monitors.h"
#include "web/session.h"

namespace {

namespace http = vorkel::platform::http;
using Clock = std::chrono::steady_clock;

// Sums user and system time of the whole process. Seconds and microseconds are added separately
// before they are combined, and work done on any thread of the process, such as pool threads, is
// included.
double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Every setup step goes through this, so a failure exits with status 1 before any figure is
// printed.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "bench: %s\n", what.c_str());
    exit(1);
  }
}

// Creates an active user with role 2 and a limit of 100 monitors; the email is derived from the
// name, and the insert id is returned.
int64_t AddUser(vorkel::db::Database& db, const std::string& name) {
  auto id = db.InsertPrepared(
      "INSERT INTO vk_users (username, email, password, role, status, max_monitors) VALUES "
      "(?, ?, 'x', 2, 1, 100)",
      {name, name + "@example.test"});
  Check(id.ok(), "add user");
  return *id;
}

// Each monitor gets one 'local' node row. current_state alternates with i: i=0 gives 1 and i=1
// gives 2, so the list shows a mix of states.
int64_t AddMonitor(vorkel::db::Database& db, int64_t user, int i) {
  auto id = db.InsertPrepared(
      "INSERT INTO vk_monitors (user_id, name, url, method, interval_sec, timeout_sec, "
      "expected_status, probe_node_id, probe_region_code, status, current_state, "
      "last_status_code, last_response_ms, last_checked_at, created_at, updated_at) VALUES "
      "(?, ?, 'https://example.com/', 'GET', 60, 10, 200, 'local', 'default', 1, ?, 200, 120, "
      "?, 1, 1)",
      {user, "monitor " + std::to_string(i), 1 + i % 2, static_cast<int64_t>(time(nullptr))});
  Check(id.ok(), "add monitor");
  Check(db.InsertPrepared("INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, "
                          "current_state, last_checked_at) VALUES (?, 'local', 1, ?)",
                          {*id, static_cast<int64_t>(time(nullptr))})
            .ok(),
        "add node row");
  return *id;
}

// One check a minute for 30 days up to now, written in multi-row inserts per month table.
void FillChecks(vorkel::db::Database& db, int64_t monitor, int count) {
  // `now` is read once, so the rows form an exact one-minute grid: i = count-1 is the oldest, at
  // now - 43199*60, and i = 0 is exactly now.
  int64_t now = time(nullptr);
  std::string table, values;
  int rows = 0;
  // Sends the pending rows as one multi-row insert into the current table. It does nothing when no
  // rows are pending, so calling it on the first table switch and at the end is harmless.
  auto flush = [&] {
    if (rows == 0) return;
    Check(db.UpdatePrepared("INSERT INTO " + table +
                            " (monitor_id, probe_node_id, probe_region_code, status_code, "
                            "response_ms, is_up, error_type, error_message, checked_at) VALUES " +
                            values)
              .ok(),
          "insert checks");
    values.clear();
    rows = 0;
  };
  for (int i = count - 1; i >= 0; --i) {
    int64_t at = now - static_cast<int64_t>(i) * 60;
    std::string t = vorkel::monitor::CheckLogTableForUnix(at);
    // Pending rows are flushed before `table` changes, so they go into their own month's table.
    // The new table is created the first time it is reached, and a statement never holds more than
    // 1000 rows.
    if (t != table || rows == 1000) {
      flush();
      if (t != table) Check(vorkel::monitor::EnsureCheckLogTable(db, t).ok(), "table " + t);
      table = t;
    }
    // Rows where i is a multiple of 97 are down, with 503 and unexpected_status: for 43200 rows
    // that is i = 0, 97, … 43165, or 446 failures.
    bool up = i % 97 != 0;
    if (!values.empty()) values += ",";
    // response_ms cycles from 80 to 249 (80 + i % 170).
    values += "(" + std::to_string(monitor) + ",'local','default'," + (up ? "200" : "503") + "," +
              std::to_string(80 + i % 170) + "," + (up ? "1" : "0") + ",'" +
              (up ? "" : "unexpected_status") + "',''," + std::to_string(at) + ")";
    ++rows;
  }
  flush();
}

// Logs the user in against a recorder and joins the name=value part of each Set-Cookie, cut at the
// first ';', with "; " into one Cookie header value.
std::string Cookie(int64_t user, const std::string& name) {
  auto r = http::NewRequest("POST", "/login");
  http::Recorder rec;
  Check(vorkel::web::performLoginSession(rec, *r, user, name, false).ok(), "login");
  std::string cookie;
  for (const std::string& line : rec.result_header().Values("Set-Cookie")) {
    if (!cookie.empty()) cookie += "; ";
    cookie += line.substr(0, line.find(';'));
  }
  return cookie;
}

// A fresh request is built each round, and any non-200 reply ends the bench. `bytes` keeps only
// the last reply's size, and wall time and CPU are divided by rounds.
void Run(const char* label, const http::Handler& handler, const std::string& target,
         const std::string& cookie, const std::string& id, int rounds) {
  size_t bytes = 0;
  double cpu0 = CPUSeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto r = http::NewRequest("GET", target);
    r->header.Set("Cookie", cookie);
    // No mux runs, so the monitor ref is supplied as the id path value; the target contributes
    // only the query string.
    if (!id.empty()) r->SetPathValue("id", id);
    http::Recorder rec;
    handler(rec, *r);
    Check(rec.status() == 200, std::string(label) + ": status " + std::to_string(rec.status()));
    bytes = rec.body().size();
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CPUSeconds() - cpu0;
  printf("%-6s rounds=%-4d %8.2f ms/request  %8.2f cpu-ms/request  reply %zu bytes\n", label,
         rounds, wall * 1000 / rounds, cpu * 1000 / rounds, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, non-numeric or negative argument still gives at least one round: atoi("x") is 0,
  // which becomes 1.
  int rounds = argc > 1 ? atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;
  auto test_db = vorkel::testing::TestDB::Create();
  Check(test_db.ok(), test_db.ok() ? "" : test_db.error().message());
  Check((*test_db)->LoadSchema().ok(), "schema");
  // The handlers reach the database through this global, which is cleared again before test_db is
  // destroyed at return.
  vorkel::db::SetDBForTest((*test_db)->db());
  vorkel::db::Database& db = *(*test_db)->db();

  auto cfg = std::make_shared<vorkel::config::Config>();
  cfg->App.ItemURLSecret = "bench-secret";
  Check(vorkel::config::SaveConfig("/tmp/vorkel-monitors-bench-config.json", cfg).ok(), "config");
  vorkel::i18n::SetLanguageBaseDir(VORKEL_SOURCE_DIR "/language");
  Check(vorkel::i18n::InitLocales().ok(), "locales");

  int64_t one = AddUser(db, "statsuser");
  int64_t monitor = AddMonitor(db, one, 0);
  // 43200 = 30 days × 24 hours × 60 minutes, which reaches back across a month boundary into two
  // check-log tables.
  FillChecks(db, monitor, 43200);
  int64_t fifty = AddUser(db, "listuser");
  for (int i = 0; i < 50; ++i) AddMonitor(db, fifty, i);

  Run("stats", vorkel::web::monitors::HandleAPIMonitorStats, "/api/x/stats?range=30d",
      Cookie(one, "statsuser"), vorkel::monitor::MonitorRefFromID(monitor), rounds);
  // The list request runs five times as many rounds as stats.
  Run("list", vorkel::web::monitors::HandleAPIMonitorList, "/api/user/monitors",
      Cookie(fifty, "listuser"), "", rounds * 5);
  vorkel::db::SetDBForTest(nullptr);
  remove("/tmp/vorkel-monitors-bench-config.json");
  return 0;
}

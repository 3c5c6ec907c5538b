/*
 * Serves the admin console's pages and POST actions. Each handler passes its admin guard, reads
 * through db::GetDB, builds a template map, and hands it to Render, which adds the nav key and the
 * shared page data. Count and Rows turn a missing database or a failed query into 0 or an empty
 * list, so most pages render with blanks instead of errors. Only the check-log tables page answers
 * database failures with a 500. POST actions write and then redirect with ok or err query flags,
 * which the matching GET echoes into the view. Database rows reach templates through RowToValue,
 * which maps MySQL cell kinds onto template values.
 */
#include "web/admin/admin.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/product.h"
#include "db/database.h"
#include "i18n/i18n.h"
#include "ipgeo/ipgeo.h"
#include "monitor/checklog.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/url/url.h"
#include "web/admin/admin_internal.h"
#include "web/helpers.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::admin {

namespace {

namespace http = platform::http;
using platform::tmpl::Value;

// Seconds since the Unix epoch, used for the 24-hour window and for updated_at.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A count query; a failure counts 0 (the dashboard never reports read errors).
int64_t Count(db::Database* database, std::string_view statement, const db::Args& args = {}) {
  if (!database) return 0;
  auto v = database->GetOnePrepared(statement, args);
  // The single cell is converted with toInt64, so a non-numeric result is whatever that conversion
  // gives.
  return v.ok() ? toInt64(*v) : 0;
}

Value::List Rows(db::Database* database, std::string_view statement, const db::Args& args = {}) {
  Value::List out;
  if (!database) return out;
  auto rows = database->GetAllPrepared(statement, args);
  if (!rows.ok()) return out;
  for (const db::RowMap& row : *rows) out.push_back(RowToValue(row));
  return out;
}

// Any ActiveNav already in the view is overwritten, and the title key is translated before
// rendering under the "admin" section.
void Render(http::ResponseWriter& w, const http::Request& r, std::string_view tpl,
            std::string_view title_key, std::string_view nav, Value::Map view) {
  view["ActiveNav"] = std::string(nav);
  renderHTML(w, tpl, baseTemplateData(r, i18n::T(title_key), "admin", std::move(view)));
}

// Copies each metadata field under its own name, so templates use the struct's field names.
Value TableMetaValue(const monitor::CheckLogTableMeta& t) {
  Value::Map m;
  m["TableName"] = t.TableName;
  m["MonthKey"] = t.MonthKey;
  m["MonthLabel"] = t.MonthLabel;
  m["RowCount"] = t.RowCount;
  m["DataSize"] = t.DataSize;
  m["DataSizeLabel"] = t.DataSizeLabel;
  m["MinCheckedAt"] = t.MinCheckedAt;
  m["MaxCheckedAt"] = t.MaxCheckedAt;
  m["IsCurrentMonth"] = t.IsCurrentMonth;
  m["IsLegacy"] = t.IsLegacy;
  m["CanDrop"] = t.CanDrop;
  return Value(std::move(m));
}

// Fields that are missing or non-numeric become 0 and are stored as posted. For example, status
// "abc" is written as 0.
void UsersPost(http::ResponseWriter& w, http::Request& r, const SessionUser& admin) {
  if (!r.ParseForm().ok()) {
    http::WriteError(w, "bad request", 400);
    return;
  }
  int64_t user_id = parseDecimal(r.FormValue("user_id")).value_or(0);
  int64_t max_monitors = parseDecimal(r.FormValue("max_monitors")).value_or(0);
  int64_t status = parseDecimal(r.FormValue("status")).value_or(0);
  // Disabling oneself would end the only session that could undo it.
  if (user_id == admin.ID && status != 1) {
    http::Redirect(w, r, "/admin/users?err=self", 302);
    return;
  }
  auto database = db::GetDB();
  bool ok = false;
  if (database) {
    ok = database
             ->UpdatePrepared(
                 "UPDATE vk_users SET max_monitors=?, status=?, updated_at=? WHERE id=?",
                 {max_monitors, status, Now(), user_id})
             .ok();
  }
  // The result only reports whether the statement returned ok.
  http::Redirect(w, r, ok ? "/admin/users?ok=1" : "/admin/users?err=1", 302);
}

}  // namespace

void HandleAdminDashboard(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  auto database = db::GetDB();
  // The window starts 86400 seconds (24 hours) back. For example, a now of 1000000 gives since =
  // 913600.
  int64_t since = Now() - 86400;
  Value::Map view;
  // Only users with status 1 are counted, while monitors with status 1 or 2 are both counted.
  view["UserCount"] = Count(database.get(), "SELECT COUNT(*) FROM vk_users WHERE status=1");
  view["MonitorCount"] =
      Count(database.get(), "SELECT COUNT(*) FROM vk_monitors WHERE status IN (1,2)");
  int64_t checks = 0, fails = 0;
  if (database) {
    monitor::CheckLogQuery q;
    q.Since = since;
    if (auto n = monitor::CountCheckLogs(*database, q); n.ok()) checks = *n;
    // The same query object is reused, so the failed count shares the Since bound and only adds
    // the failure filter.
    q.OnlyFailed = true;
    if (auto n = monitor::CountCheckLogs(*database, q); n.ok()) fails = *n;
  }
  view["CheckCount"] = checks;
  view["FailCount"] = fails;
  view["AlertCount"] =
      Count(database.get(), "SELECT COUNT(*) FROM vk_alert_events WHERE created_at>=?", {since});
  // The LEFT JOIN keeps a down monitor whose user row is gone, with a null username.
  view["DownMonitors"] = Rows(database.get(),
                              "SELECT m.id, m.name, m.url, u.username FROM vk_monitors m "
                              "LEFT JOIN vk_users u ON u.id=m.user_id "
                              "WHERE m.status=1 AND m.current_state=2 "
                              "ORDER BY m.last_checked_at DESC LIMIT 10");
  Render(w, r, "admin/dashboard.html", "admin.page.dashboard", "dashboard", std::move(view));
}

// POST is handed to UsersPost. GET lists the 200 highest ids with each user's live-monitor count.
void HandleAdminUsers(http::ResponseWriter& w, http::Request& r) {
  auto admin = requireAdmin(w, r);
  if (!admin) return;
  if (r.method == "POST") {
    UsersPost(w, r, *admin);
    return;
  }
  auto database = db::GetDB();
  Value::List users;
  if (database) {
    auto rows = database->GetAllPrepared(
        "SELECT u.id, u.username, u.email, u.role, u.status, u.reg_ip, u.reg_time, u.last_ip, "
        "u.last_time, u.created_at, u.updated_at, u.max_monitors, u.alert_email, "
        "u.alert_enabled, u.notify_on_recovery, "
        "(SELECT COUNT(*) FROM vk_monitors m WHERE m.user_id=u.id AND m.status IN (1,2)) "
        "AS monitor_count FROM vk_users u ORDER BY u.id DESC LIMIT 200");
    if (rows.ok()) {
      std::string locale = config::GetDefaultLocale();
      for (db::RowMap& row : *rows) {
        std::string ip(platform::TrimSpace(toString(row["last_ip"])));
        if (!ip.empty()) {
          // Each non-blank last_ip costs one geo look-up per row. Labels use the configured
          // default locale, not the visitor's.
          ipgeo::IPGeoInfo geo = ipgeo::LookupIPGeo(ip);
          row["last_ip_geo"] = ipgeo::FormatGeoLabelLang(locale, geo.Country, geo.Province,
                                                         geo.City, geo.ISP, geo.CountryCode);
        }
        users.push_back(RowToValue(row));
      }
    }
  }
  Value::Map view;
  view["Users"] = std::move(users);
  http::Values query = r.Query();
  // Ok is true only for exactly "1". Err is passed through raw for the template to interpret.
  view["Ok"] = query.Get("ok") == "1";
  view["Err"] = query.Get("err");
  // The template gets the admin's own id so it can tell his row apart.
  view["SelfID"] = admin->ID;
  Render(w, r, "admin/users.html", "admin.page.users", "users", std::move(view));
}

void HandleAdminMonitors(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  std::string user_id = r.Query().Get("user_id");
  constexpr std::string_view kSelect =
      "SELECT m.*, u.username FROM vk_monitors m LEFT JOIN vk_users u ON u.id=m.user_id "
      "WHERE m.status IN (1,2)";
  Value::List monitors;
  auto database = db::GetDB();
  if (!user_id.empty()) {
    monitors = Rows(database.get(),
                    std::string(kSelect) + " AND m.user_id=? ORDER BY m.id DESC LIMIT 200",
                    {parseDecimal(user_id).value_or(0)});
  } else {
    monitors = Rows(database.get(), std::string(kSelect) + " ORDER BY m.id DESC LIMIT 200");
  }
  Value::Map view;
  view["Monitors"] = std::move(monitors);
  view["UserID"] = user_id;
  Render(w, r, "admin/monitors.html", "admin.page.monitors", "monitors", std::move(view));
}

void HandleAdminCheckLogs(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  CheckLogFilter f = parseCheckLogFilter(r.Query());
  Value::List logs;
  if (auto database = db::GetDB()) {
    if (auto rows = monitor::QueryCheckLogs(*database, f.query); rows.ok()) {
      for (const db::RowMap& row : *rows) logs.push_back(RowToValue(row));
    }
  }
  Value::Map view;
  view["Logs"] = std::move(logs);
  view["MonitorID"] = f.monitor_id;
  view["Keyword"] = f.keyword;
  view["Result"] = f.result;
  view["HasFilter"] = f.has_filter;
  Render(w, r, "admin/check_logs.html", "admin.page.check_logs", "logs", std::move(view));
}

// POST drops the selected tables in the posted order, and GET lists the month tables with a row
// total.
void HandleAdminCheckLogTables(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  auto database = db::GetDB();
  if (r.method == "POST") {
    if (!r.ParseForm().ok()) {
      http::WriteError(w, "bad request", 400);
      return;
    }
    const std::vector<std::string>& names = r.form().All("tables");
    if (names.empty()) {
      http::Redirect(w, r, "/admin/check-log-tables?err=empty", 302);
      return;
    }
    if (!database) {
      // The message is already URL-escaped here; the error branch below escapes its own message.
      http::Redirect(w, r, "/admin/check-log-tables?err=database%20unavailable", 302);
      return;
    }
    monitor::PartialCount dropped = monitor::DropCheckLogTables(*database, names);
    // On a failure, the redirect carries only the error text, and the count dropped before it is
    // not shown.
    if (!dropped.ok()) {
      http::Redirect(w, r,
                     "/admin/check-log-tables?err=" +
                         platform::url::QueryEscape(dropped.error->message()),
                     302);
      return;
    }
    http::Redirect(w, r, "/admin/check-log-tables?ok=" + std::to_string(dropped.count), 302);
    return;
  }
  // Unlike the other pages, the table list treats a missing database or a failed listing as a 500.
  if (!database) {
    http::WriteError(w, "database unavailable", 500);
    return;
  }
  auto tables = monitor::ListCheckLogTableMeta(*database);
  if (!tables.ok()) {
    http::WriteError(w, tables.error().message(), 500);
    return;
  }
  Value::List list;
  int64_t total = 0;
  for (const monitor::CheckLogTableMeta& t : *tables) {
    // The total is the sum of RowCount over every listed table.
    total += t.RowCount;
    list.push_back(TableMetaValue(t));
  }
  http::Values query = r.Query();
  Value::Map view;
  view["Tables"] = std::move(list);
  view["TotalRows"] = total;
  // Ok is passed as the raw count string from the redirect, not as a boolean.
  view["Ok"] = query.Get("ok");
  view["Err"] = query.Get("err");
  Render(w, r, "admin/check_log_tables.html", "admin.page.log_tables", "log_tables",
         std::move(view));
}

void HandleAdminSettingsRedirect(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  http::Redirect(w, r, "/admin/settings/system", 302);
}

void RegisterAdminRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /admin", HandleAdminDashboard},
                        {"GET /admin/", HandleAdminDashboard},
                        {"GET /admin/users", HandleAdminUsers},
                        {"POST /admin/users", HandleAdminUsers},
                        {"GET /admin/monitors", HandleAdminMonitors},
                        {"GET /admin/check-logs", HandleAdminCheckLogs},
                        {"GET /admin/check-log-tables", HandleAdminCheckLogTables},
                        {"POST /admin/check-log-tables", HandleAdminCheckLogTables},
                        {"GET /admin/settings", HandleAdminSettingsRedirect},
                        {"GET /admin/settings/monitor", HandleAdminSettingsMonitor},
                        {"POST /admin/settings/monitor", HandleAdminSettingsMonitor},
                        {"GET /admin/settings/mail", HandleAdminSettingsMail},
                        {"POST /admin/settings/mail", HandleAdminSettingsMail},
                        {"GET /admin/settings/dingtalk", HandleAdminSettingsDingTalk},
                        {"POST /admin/settings/dingtalk", HandleAdminSettingsDingTalk},
                        {"GET /admin/api/mail/preview", HandleAdminMailPreview},
                        {"POST /admin/api/mail/test", HandleAdminMailTest},
                    });
}

}  // namespace vorkel::web::admin

namespace vorkel::web::admin {

// All three inputs are trimmed. The monitor filter applies only to a positive decimal id, so "0",
// "-3" or "x" filter nothing but are still echoed.
CheckLogFilter parseCheckLogFilter(const platform::url::Values& values) {
  CheckLogFilter f;
  f.monitor_id = std::string(platform::TrimSpace(values.Get("monitor_id")));
  f.keyword = std::string(platform::TrimSpace(values.Get("q")));
  f.result = std::string(platform::TrimSpace(values.Get("result")));
  if (auto id = parseDecimal(f.monitor_id); id && *id > 0) f.query.MonitorID = *id;
  f.query.Keyword = f.keyword;
  // Exact comparisons: "UP" filters nothing.
  f.query.OnlyOK = f.result == "up";
  f.query.OnlyFailed = f.result == "down";
  // At most 100 rows, joined with their monitor.
  f.query.Limit = 100;
  f.query.JoinMonitor = true;
  // Built from the raw strings, so a value that filters nothing, like "UP", still marks the view
  // as filtered.
  f.has_filter = !f.monitor_id.empty() || !f.keyword.empty() || !f.result.empty();
  return f;
}

// Null cells become template null. Integer and bool cells become int64, so true becomes 1. Every
// other kind, such as text or dates, is passed as a string.
platform::tmpl::Value RowToValue(const db::RowMap& row) {
  using Kind = platform::mysql::Value::Kind;
  platform::tmpl::Value::Map out;
  for (const auto& [name, cell] : row) {
    switch (cell.kind()) {
      case Kind::kNull:
        out[name] = nullptr;
        break;
      case Kind::kInt64:
      case Kind::kUint64:
      case Kind::kBool:
        out[name] = toInt64(cell);
        break;
      default:
        out[name] = toString(cell);
    }
  }
  return platform::tmpl::Value(std::move(out));
}

}  // namespace vorkel::web::admin

// The admin console: dashboard, users, all monitors, check logs and their month tables, and
// the monitoring, mail and DingTalk settings with the mail preview and test.
//
// Every page is guarded by requireAdmin, every JSON endpoint by requireAdminJSON; each
// handler stops when its guard has answered. Stateless and thread-safe: settings saves are
// serialised by the runtime settings.
#pragma once

#include "platform/http/mux.h"
#include "platform/http/response.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web::admin {

// Registers every route of the console on `mux`.
void RegisterAdminRoutes(platform::http::ServeMux& mux);

// GET /admin and every GET under /admin/ that no other route claims: the counts of the last
// 24 hours and up to 10 monitors that are down.
void HandleAdminDashboard(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET: the 200 newest users. POST user_id, max_monitors, status: stores them as posted and
// redirects to "/admin/users?ok=1"; "?err=1" when the update fails, "?err=self" when an
// administrator would disable his own account.
void HandleAdminUsers(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET, query user_id: the 200 newest live monitors, of that user only when given.
void HandleAdminMonitors(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET, query monitor_id, q, result ("up" / "down"): the 100 newest matching checks.
void HandleAdminCheckLogs(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET: the month tables. POST tables (repeated): drops them in order and redirects with
// "?ok=<count>", "?err=empty" or "?err=<refusal>".
void HandleAdminCheckLogTables(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/settings: 302 to "/admin/settings/system".
void HandleAdminSettingsRedirect(platform::http::ResponseWriter& w, platform::http::Request& r);

// The three settings pages: GET shows the effective section, POST saves the posted one.
// An AJAX save answers JSON (200, or 400 with the error), a form save redirects back or
// answers a plain-text 400.
void HandleAdminSettingsMonitor(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleAdminSettingsMail(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleAdminSettingsDingTalk(platform::http::ResponseWriter& w, platform::http::Request& r);

// GET ?template=: the alert mail of that type with sample data, as JSON.
void HandleAdminMailPreview(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST: sends the alert mail of a type as a test, with SMTP values typed into the form
// laid over the stored ones. Saves nothing.
void HandleAdminMailTest(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace vorkel::web::admin

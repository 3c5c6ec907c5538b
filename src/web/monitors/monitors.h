// The signed-in user's monitors: the JSON API (list, create, update, pause and resume,
// delete, check log, statistics) and the pages (list with the add/edit dialog, detail).
//
// The API answers 401 in JSON without a session; the pages send the visitor to the login
// page, except that a monitor's reference address leads a visitor without a session to the
// monitor's signed share page. Every `{id}` accepts a monitor reference or a decimal id.
// Handlers are thread-safe; creates of one user are serialised on the user's row.
#pragma once

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web::monitors {

// Registers the routes below.
void RegisterMonitorRoutes(platform::http::ServeMux& mux);

// GET /api/user/monitors (HEAD: 405).
void HandleAPIMonitorList(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /api/user/monitors: {"ref", "redirect"}.
void HandleAPIMonitorCreate(platform::http::ResponseWriter& w, platform::http::Request& r);
// PUT /api/user/monitors/{id}: {"ref"}.
void HandleAPIMonitorUpdate(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /api/user/monitors/{id}/pause: toggles active and paused, {"status"}.
void HandleAPIMonitorPause(platform::http::ResponseWriter& w, platform::http::Request& r);
// DELETE /api/user/monitors/{id}: marks the monitor deleted, {}.
void HandleAPIMonitorDelete(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/user/monitors/{id}/logs?page=&limit=&probe_node_id=.
void HandleAPIMonitorLogs(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/user/monitors/{id}/stats?range=24h|7d|30d&probe_node_id=.
void HandleAPIMonitorStats(platform::http::ResponseWriter& w, platform::http::Request& r);

// GET /user/monitors: the list page.
void HandleUserMonitors(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /user/monitors/add and /user/monitors/{id}/edit: back to the list, which holds the form.
void HandleUserMonitorAdd(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleUserMonitorEdit(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /user/monitors/{id}: the detail page.
void HandleUserMonitorDetail(platform::http::ResponseWriter& w, platform::http::Request& r);

// With `isLegacy` and a monitor id above 0 whose reference can be made: 302 to the
// reference address (the raw query kept) and true. Otherwise false, nothing written.
bool redirectMonitorCanonical(platform::http::ResponseWriter& w, const platform::http::Request& r,
                              int64_t monitorID, bool isLegacy);

}  // namespace vorkel::web::monitors

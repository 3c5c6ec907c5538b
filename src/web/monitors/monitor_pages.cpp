// The monitor pages and the route table of the feature.
#include <algorithm>
#include <string>

#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "monitor/checklog.h"
#include "monitor/monitor_labels.h"
#include "monitor/monitor_ref.h"
#include "monitor/probe_node.h"
#include "monitor/share.h"
#include "web/monitors/monitor_list.h"
#include "web/monitors/monitors.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::monitors {
namespace {

namespace http = platform::http;
using platform::tmpl::Value;

// Passed as the Limit of the check-log query, so the detail page lists at most this many log rows.
constexpr int64_t kDetailLogRows = 20;

// The effective defaults of the loaded settings, or those derived from an empty MonitorConfig when
// none are loaded, so callers get filled values either way.
config::MonitorConfig MonitorSettings() {
  auto cfg = config::GetConfig();
  return cfg ? cfg->Monitor.EffectiveDefaults() : config::MonitorConfig{}.EffectiveDefaults();
}

// An interval in the page's own language (the shared label is the same in every locale).
std::string intervalText(int64_t sec) {
  // Hours are tried first so that 7200 reads as 2 hours rather than 120 minutes; 120 gives 2
  // minutes, while 90 fails the minute test (90 % 60 = 30) and falls through to 90 seconds.
  if (sec >= 3600 && sec % 3600 == 0) return i18n::Tf("ui.monitor.unit_hour", sec / 3600);
  if (sec >= 60 && sec % 60 == 0) return i18n::Tf("ui.monitor.unit_min", sec / 60);
  return i18n::Tf("ui.monitor.unit_sec", sec);
}

// What the pages add for their own display: the localised interval of a row.
Map pageRow(db::Database& db, const db::RowMap& row) {
  // enrichMonitorRow gives the same keys the API uses; interval_text is added only for pages.
  Map out = enrichMonitorRow(db, row);
  out["interval_text"] = intervalText(RowInt(row, "interval_sec"));
  return out;
}

// The form's settings, which both pages carry since both open the dialog.
void addFormData(Map& data) {
  // IntervalChoices and IntervalOptions come from the same loop, so the raw seconds and the
  // labelled options stay index-aligned.
  config::MonitorConfig settings = MonitorSettings();
  List choices, options;
  for (int64_t sec : monitor::IntervalChoices(monitorMinIntervalSec())) {
    choices.push_back(sec);
    options.push_back(Map{{"value", sec}, {"label", intervalText(sec)}});
  }
  data["IntervalChoices"] = std::move(choices);
  data["IntervalOptions"] = std::move(options);
  data["DefaultInterval"] = settings.DefaultIntervalSec;
  data["DefaultTimeout"] = settings.DefaultTimeoutSec;
  // Here the probe node field is always hidden: no choices, no field, and the local node as
  // default.
  data["ProbeNodes"] = Value();
  data["ShowProbeNodeField"] = false;
  data["DefaultProbeNodeID"] = monitor::kLocalProbeNodeID;
}

// Status 2 marks a paused monitor; a failed read counts as 0, like the other counters.
int64_t countPaused(db::Database& db, int64_t userID) {
  auto v = db.GetOnePrepared("SELECT COUNT(*) FROM vk_monitors WHERE user_id = ? AND status = 2",
                             {userID});
  return v.ok() ? platform::mysql::ValueToInt64(&*v) : 0;
}

}  // namespace

// Sends a legacy numeric address to the canonical user path, keeping the query string. It returns
// false and writes nothing when the address is not legacy, the id is not positive, or the path
// builder gives "" or "#", so the caller must then answer itself.
bool redirectMonitorCanonical(http::ResponseWriter& w, const http::Request& r, int64_t monitorID,
                              bool isLegacy) {
  if (!isLegacy || monitorID <= 0) return false;
  std::string path = monitor::MonitorUserPath(monitorID);
  if (path.empty() || path == "#") return false;
  if (!r.raw_query.empty()) path += "?" + r.raw_query;
  http::Redirect(w, r, path, 302);
  return true;
}

// Without a database the page still renders, with no monitors, zero counts and quota, and
// pagination built for the requested page with a total of 0.
void HandleUserMonitors(http::ResponseWriter& w, http::Request& r) {
  auto user = requireLogin(w, r);
  if (!user) return;
  auto db = db::GetDB();
  int64_t page = monitorListPage(r);
  std::string filter = monitorListFilter(r);
  List monitors;
  Map pagination, summary{{"total", 0}, {"up", 0}, {"down", 0}, {"unknown", 0}};
  int64_t maxMonitors = 0, used = 0, paused = 0;
  if (db) {
    MonitorListPage list = listUserMonitors(*db, user->ID, filter, page);
    for (const db::RowMap& row : list.rows) monitors.push_back(pageRow(*db, row));
    // list.page is the page after clamping, so the navigation matches the rows actually shown.
    pagination = buildMonitorPagination(kMonitorListPath, filter, list.page, list.total);
    summary = monitorSummary(*db, user->ID);
    maxMonitors = userMaxMonitors(*db, user->ID);
    used = countUserMonitors(*db, user->ID);
    paused = countPaused(*db, user->ID);
  } else {
    pagination = buildMonitorPagination(kMonitorListPath, filter, page, 0);
  }
  // QuotaPercent uses integer division capped at 100: 3 used of 10 gives 30, 12 of 10 gives 100,
  // and a quota of 0 gives 0 without dividing.
  Map data{{"ActiveNav", "monitors"},
           {"Monitors", std::move(monitors)},
           {"Filter", filter},
           {"Pagination", std::move(pagination)},
           {"Summary", std::move(summary)},
           {"MaxMonitors", maxMonitors},
           {"UsedCount", used},
           {"PausedCount", paused},
           {"QuotaPercent", maxMonitors > 0 ? std::min<int64_t>(100, used * 100 / maxMonitors) : 0}};
  // Both pages open the same add/edit dialog, so both carry its settings.
  addFormData(data);
  renderHTML(w, "user/monitors.html",
             baseTemplateData(r, i18n::T("user_monitors_title"), "user", std::move(data)));
}

// The list page's dialog serves as the add form, so signed-in users go back to the list;
// requireLogin answers everyone else.
void HandleUserMonitorAdd(http::ResponseWriter& w, http::Request& r) {
  if (!requireLogin(w, r)) return;
  http::Redirect(w, r, kMonitorListPath, 302);
}

// Editing also happens in the list page's dialog, so this route only redirects signed-in users.
void HandleUserMonitorEdit(http::ResponseWriter& w, http::Request& r) {
  if (!requireLogin(w, r)) return;
  http::Redirect(w, r, kMonitorListPath, 302);
}

void HandleUserMonitorDetail(http::ResponseWriter& w, http::Request& r) {
  monitor::MonitorPathSegment seg = monitor::ParseMonitorPathSegment(r.PathValue("id"));
  // An unparsable or non-positive id gets a 404 before any session or database work.
  if (seg.id <= 0) {
    http::NotFound(w, r);
    return;
  }
  auto user = GetSessionUser(r);
  // For legacy numeric addresses, anonymous visitors get the login answer and signed-in users get
  // the canonical redirect; when no redirect is possible, they get a 404.
  if (seg.legacy_numeric) {
    if (!user) {
      (void)requireLogin(w, r);
      return;
    }
    if (redirectMonitorCanonical(w, r, seg.id, true)) return;
    http::NotFound(w, r);
    return;
  }
  auto db = db::GetDB();
  if (!db) {
    http::NotFound(w, r);
    return;
  }
  if (!user) {
    // A reference is what alert links and shared addresses carry: its holder gets the
    // signed share page, where the owner's detail password applies.
    auto owner = db->GetOnePrepared(
        "SELECT user_id FROM vk_monitors WHERE id = ? AND status IN (1, 2)", {seg.id});
    // A failed read or a missing row gives owner 0 and a 404, as does an empty share path.
    int64_t ownerID = owner.ok() ? platform::mysql::ValueToInt64(&*owner) : 0;
    std::string target = ownerID > 0 ? monitor::BuildMonitorAlertSharePath(ownerID, seg.id) : "";
    if (target.empty()) {
      http::NotFound(w, r);
      return;
    }
    http::Redirect(w, r, target, 302);
    return;
  }
  // A monitor that belongs to someone else gets the same 404 as one that is missing or deleted.
  auto row = loadMonitorOwned(*db, seg.id, user->ID);
  if (!row) {
    http::NotFound(w, r);
    return;
  }
  Map item = pageRow(*db, *row);
  monitor::CheckLogQuery query;
  query.MonitorID = seg.id;
  query.Limit = kDetailLogRows;
  List logs;
  // A failed log query leaves the log list empty rather than failing the page.
  if (auto rows = monitor::QueryCheckLogs(*db, query); rows.ok()) {
    for (const db::RowMap& log : *rows) logs.push_back(FromRow(log));
  }
  Value nodes = item["probe_nodes"];
  // The multi-node view is shown only when the enriched row's probe_nodes is a list with at least
  // two entries.
  bool multi = nodes.kind() == Value::Kind::kList && nodes.list().size() >= 2;
  Map data{{"ActiveNav", "monitors"},
           {"Monitor", std::move(item)},
           {"MonitorRef", monitor::MonitorRefFromID(seg.id)},
           {"Logs", std::move(logs)},
           {"ProbeNodes", nodes},
           {"ShowMultiNode", multi}};
  // addFormData sets ProbeNodes to null, so it must run before the line that restores the
  // monitor's own nodes.
  addFormData(data);
  data["ProbeNodes"] = nodes;  // the detail page's own key: the monitor's nodes
  renderHTML(w, "user/monitor_detail.html",
             baseTemplateData(r, i18n::T("user_monitor_detail_title"), "user", std::move(data)));
}

void RegisterMonitorRoutes(http::ServeMux& mux) {
  // Each pattern pairs an HTTP method with a path; the `{id}` wildcard supplies the "id" value
  // that the detail page and the API handlers read.
  HandleRoutes(mux, {
                        {"GET /user/monitors", HandleUserMonitors},
                        {"GET /user/monitors/add", HandleUserMonitorAdd},
                        {"GET /user/monitors/{id}", HandleUserMonitorDetail},
                        {"GET /user/monitors/{id}/edit", HandleUserMonitorEdit},
                        {"GET /api/user/monitors", HandleAPIMonitorList},
                        {"POST /api/user/monitors", HandleAPIMonitorCreate},
                        {"PUT /api/user/monitors/{id}", HandleAPIMonitorUpdate},
                        {"POST /api/user/monitors/{id}/pause", HandleAPIMonitorPause},
                        {"DELETE /api/user/monitors/{id}", HandleAPIMonitorDelete},
                        {"GET /api/user/monitors/{id}/logs", HandleAPIMonitorLogs},
                        {"GET /api/user/monitors/{id}/stats", HandleAPIMonitorStats},
                    });
}

}  // namespace vorkel::web::monitors

// The read side of a signed-in user's monitors, shared by the monitor pages and the monitor
// API: the list filter and page, the pagination record, per-state counts, the quota and the
// smallest interval, the form choices, and how a stored row becomes what a page or the API
// shows. It also holds the ownership lookup every `{id}` route starts with.
//
// Records are template values (maps keyed by text, in key order), so one model feeds the
// pages and, through ToJSONValue, the JSON replies. Nothing here reports an error: a failed
// read counts as nothing found, as each function says. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "platform/json/json.h"
#include "platform/tmpl/tmpl.h"
#include "platform/url/url.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web::monitors {

using Map = platform::tmpl::Value::Map;
using List = platform::tmpl::Value::List;

inline constexpr int64_t kMonitorPageSize = 10;
inline constexpr const char* kMonitorListPath = "/user/monitors";

// The trimmed query value "page" as a decimal; 1 when it does not parse or is below 1.
int64_t monitorListPage(const platform::http::Request& r);
// The trimmed query value "filter" when exactly "up", "down" or "unknown"; else "all".
std::string monitorListFilter(const platform::http::Request& r);

// The user's monitors with status 1 or 2 matching `filter`; 0 on a failed read.
int64_t countUserMonitorsWithFilter(db::Database& db, int64_t userID, std::string_view filter);

struct MonitorListPage {
  std::vector<db::RowMap> rows;  // every column, newest first
  int64_t total = 0;             // matching monitors
  int64_t page = 1;              // the page used: clamped to the last page when beyond it
};
// One page of ten. A failed count reads as 0, a failed list as no rows.
MonitorListPage listUserMonitors(db::Database& db, int64_t userID, std::string_view filter,
                                 int64_t page);

// The pages to offer, -1 for a gap: all pages up to 10, else 1, current±5 and the last,
// with a gap of one page filled in.
std::vector<int64_t> paginationPageSeq(int64_t current, int64_t totalPages);
// Page-navigation items ({"gap": true} or {"gap", "page", "url", "current"}), or null when
// there are fewer than two pages. Links are `basePath` with `baseQuery` and "page" (only
// above 1), keys in sorted order.
platform::tmpl::Value buildPageNav(std::string_view basePath, const platform::url::Values& baseQuery,
                                   int64_t current, int64_t totalPages);
// The pagination record: "Page", "PageSize", "Total", "TotalPages", "HasPrev", "HasNext",
// "PrevPage", "NextPage", "URLPrev", "URLNext", "PageNav", "Filter".
Map buildMonitorPagination(std::string_view basePath, std::string_view filter, int64_t page,
                           int64_t total);

// The user's quota: vk_users.max_monitors when above 0, else max_monitors_per_user of the
// effective settings (10 when nothing is loaded).
int64_t userMaxMonitors(db::Database& db, int64_t userID);
// The user's monitors with status 1 or 2 (paused ones count); 0 on a failed read.
int64_t countUserMonitors(db::Database& db, int64_t userID);
// min_interval_sec of the effective settings, or 300 when nothing is loaded.
int64_t monitorMinIntervalSec();
// {"total", "up", "down", "unknown"} of the user's listed monitors; zeros on a failed read.
Map monitorSummary(db::Database& db, int64_t userID);

// T("stat_up"), T("stat_down") or T("stat_unknown").
std::string stateLabelI18n(int64_t state);

// The display entry of the built-in node, without status fields (whatever `nodeID` is).
Map probeNodeMeta(db::Database& db, std::string_view nodeID);
struct ProbeNodesMeta {
  List views;
  std::vector<std::string> ids;
};
// One view per node id of the monitor; the single node "local" when the ids cannot be read.
ProbeNodesMeta probeNodesMetaList(db::Database& db, int64_t monitorID);

struct ProbeNodeStatus {
  int64_t state = 0;
  int64_t statusCode = 0;
  int64_t responseMs = 0;
  int64_t checkedAt = 0;
};
// The row's current_state, last_status_code, last_response_ms, last_checked_at; zeros
// without a row.
ProbeNodeStatus probeNodeStatusFromMonitorRow(const db::RowMap* row);
// Adds "node_state", "node_state_class", "node_state_label", "node_state_badge",
// "last_status_code", "last_response_ms", "last_checked_at", "last_checked_label".
void mergeProbeNodeStatusFields(Map& view, const ProbeNodeStatus& status);
// Adds "probe_nodes", "probe_node_ids", "show_probe_detail" and the first view's keys.
void applyProbeNodesToMonitorOut(Map& out, db::Database& db, int64_t monitorID,
                                 const db::RowMap* row);

// Every column of the row with the node keys added.
Map enrichMonitorRow(db::Database& db, const db::RowMap& row);
// The monitor as the API shows it (no numeric id; "ref" addresses it).
Map enrichMonitorForAPI(db::Database& db, const db::RowMap& row);

struct ProbeNodeFormChoices {
  platform::tmpl::Value choices;  // null: no node can be chosen
  bool show = false;
};
ProbeNodeFormChoices probeNodeFormChoices(db::Database& db);
// "interval_choices", "default_interval", "default_timeout", "probe_nodes",
// "show_probe_node_field", "default_probe_node_id".
Map monitorFormOptions(db::Database& db);

// The data of the list API: "monitors", "summary", "max_monitors", "form_options",
// "pagination", "filter".
Map userMonitorsAPIPayload(db::Database& db, int64_t userID, int64_t page,
                           std::string_view filter);

// The route wildcard "id" as a monitor id: a reference or a decimal above 0; else 0.
int64_t monitorIDFromRequest(const platform::http::Request& r);
// The monitor row with that id, owner and status 1 or 2; nullopt otherwise or on error.
std::optional<db::RowMap> loadMonitorOwned(db::Database& db, int64_t monitorID, int64_t userID);

Map FromRow(const db::RowMap& row);
// A template value as JSON (maps as objects in key order, lists as arrays).
platform::json::Value ToJSONValue(const platform::tmpl::Value& v);
// An integer read from a row cell (absent 0).
int64_t RowInt(const db::RowMap& row, std::string_view key);
std::string RowText(const db::RowMap& row, std::string_view key);

enum class TimeLayout {
  kMinute,          // "2006-01-02 15:04"
  kMonthDayMinute,  // "01-02 15:04"
  kSecond,          // "2006-01-02 15:04:05"
};
// Unix seconds in the local time zone.
std::string LocalTimeLabel(int64_t unix, TimeLayout layout);

}  // namespace vorkel::web::monitors

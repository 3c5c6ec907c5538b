/*
 * Builds the data behind a user's monitor list. It runs a filtered, paged query over the user's
 * active and paused monitors, turns each row into a template map carrying per-node state, and adds
 * summary counts, the quota, form options and pagination links. listUserMonitors counts first and
 * clamps the page before fetching. userMonitorsAPIPayload joins it with the other builders, and
 * applyProbeNodesToMonitorOut merges probe assignment state onto each monitor. RowInt and RowText
 * read absent keys as 0 and "". Configuration is read on every call, with built-in defaults when
 * none is loaded.
 */
#include "web/monitors/monitor_list.h"

#include <time.h>

#include <map>

#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "monitor/monitor_labels.h"
#include "monitor/monitor_ref.h"
#include "monitor/probe_node.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "web/template_data.h"

namespace vorkel::web::monitors {
namespace {

using platform::tmpl::Value;

// Status 1 (active) and 2 (paused) are listed; 0 is a deleted monitor.
constexpr const char* kListedWhere = "user_id = ? AND status IN (1, 2)";

// Each filter maps to a fixed SQL fragment, and any other value, such as "all", adds no condition,
// so request text never enters the query. "unknown" selects every state other than 1 and 2.
std::string monitorFilterSQL(std::string_view filter) {
  if (filter == "up") return " AND current_state = 1";
  if (filter == "down") return " AND current_state = 2";
  if (filter == "unknown") return " AND current_state NOT IN (1, 2)";
  return "";
}

std::string stateClass(int64_t state) {
  if (state == 1) return "up";
  if (state == 2) return "down";
  return "unknown";
}

// A timestamp below 1 means the monitor has never been checked and shows "-".
std::string checkedLabel(int64_t unix) {
  return unix < 1 ? "-" : LocalTimeLabel(unix, TimeLayout::kMinute);
}

config::MonitorConfig effectiveMonitorConfig(bool* loaded) {
  auto cfg = config::GetConfig();
  *loaded = cfg != nullptr;
  return cfg ? cfg->Monitor.EffectiveDefaults() : config::MonitorConfig{}.EffectiveDefaults();
}

// The link of one page: the base query without "page", plus "page" only above 1.
std::string pageLink(std::string_view basePath, platform::url::Values query, int64_t page) {
  // `query` is a copy, so the caller's values are untouched. Example: base "/m" with filter=up
  // gives "/m?filter=up" for page 1 and "/m?filter=up&page=3" for page 3. An empty query at page 1
  // gives just "/m".
  query.Del("page");
  if (page > 1) query.Set("page", std::to_string(page));
  std::string encoded = query.Encode();
  return encoded.empty() ? std::string(basePath) : std::string(basePath) + "?" + encoded;
}

}  // namespace

std::string LocalTimeLabel(int64_t unix, TimeLayout layout) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  // Converts to the process's local time zone.
  localtime_r(&t, &tm);
  const char* fmt = layout == TimeLayout::kMinute          ? "%Y-%m-%d %H:%M"
                    : layout == TimeLayout::kMonthDayMinute ? "%m-%d %H:%M"
                                                            : "%Y-%m-%d %H:%M:%S";
  char buf[32];
  // strftime returns 0 when the text does not fit. The longest layout, "%Y-%m-%d %H:%M:%S", is 19
  // characters for a four-digit year, well inside 32.
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

Map FromRow(const db::RowMap& row) {
  Map out;
  for (const auto& [k, v] : row) out.emplace(k, FromDBValue(v));
  return out;
}

platform::json::Value ToJSONValue(const Value& v) {
  auto text = platform::tmpl::ToJSON(v);
  // Only NaN or an infinity cannot be written; no value of this model holds one.
  return text.ok() ? platform::json::Value::Raw(*text) : platform::json::Value();
}

int64_t RowInt(const db::RowMap& row, std::string_view key) {
  auto it = row.find(std::string(key));
  // A missing key reads as 0; a present value goes through ValueToInt64.
  return it == row.end() ? 0 : platform::mysql::ValueToInt64(&it->second);
}

std::string RowText(const db::RowMap& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it == row.end() ? "" : it->second.ToText();
}

int64_t monitorListPage(const platform::http::Request& r) {
  std::string raw(platform::TrimSpace(r.Query().Get("page")));
  int64_t page = platform::mysql::ParseBase10Int64(raw);
  // Only the lower bound is applied here. listUserMonitors clamps the upper bound once the total
  // is known.
  return page < 1 ? 1 : page;
}

std::string monitorListFilter(const platform::http::Request& r) {
  std::string f(platform::TrimSpace(r.Query().Get("filter")));
  // Any unknown filter is normalised to "all", which monitorFilterSQL turns into no condition.
  return f == "up" || f == "down" || f == "unknown" ? f : "all";
}

int64_t countUserMonitorsWithFilter(db::Database& db, int64_t userID, std::string_view filter) {
  auto v = db.GetOnePrepared(
      std::string("SELECT COUNT(*) FROM vk_monitors WHERE ") + kListedWhere +
          monitorFilterSQL(filter),
      {userID});
  // A failed count reads as zero monitors.
  return v.ok() ? platform::mysql::ValueToInt64(&*v) : 0;
}

MonitorListPage listUserMonitors(db::Database& db, int64_t userID, std::string_view filter,
                                 int64_t page) {
  MonitorListPage out;
  out.total = countUserMonitorsWithFilter(db, userID, filter);
  out.page = page;
  // Ceiling division: a total of one more than the page size gives (size+1 + size-1) / size = 2
  // pages. A page past the end is pulled back to the last page. With a total of 0 the page is kept
  // as asked, and the query below returns no rows.
  int64_t totalPages = out.total >= 1 ? (out.total + kMonitorPageSize - 1) / kMonitorPageSize : 0;
  if (totalPages > 0 && out.page > totalPages) out.page = totalPages;
  auto rows = db.GetAllPrepared(std::string("SELECT * FROM vk_monitors WHERE ") + kListedWhere +
                                    monitorFilterSQL(filter) +
                                    " ORDER BY id DESC LIMIT ? OFFSET ?",
                                {userID, kMonitorPageSize, (out.page - 1) * kMonitorPageSize});
  if (rows.ok()) out.rows = std::move(*rows);
  return out;
}

std::vector<int64_t> paginationPageSeq(int64_t current, int64_t totalPages) {
  std::vector<int64_t> out;
  if (totalPages < 1) return out;
  if (totalPages <= 10) {
    for (int64_t i = 1; i <= totalPages; ++i) out.push_back(i);
    return out;
  }
  // With more than 10 pages, only the first page, the last page and a window of current±5 are
  // kept, in ascending order.
  std::vector<int64_t> pages;
  for (int64_t i = 1; i <= totalPages; ++i) {
    if (i == 1 || i == totalPages || (i >= current - 5 && i <= current + 5)) pages.push_back(i);
  }
  for (size_t k = 0; k < pages.size(); ++k) {
    if (k > 0) {
      int64_t p = pages[k], q = pages[k - 1];
      // A hole of exactly one page is filled with that page; a wider hole becomes -1. Example:
      // current 8 of 30 keeps 1, 3..13 and 30, which gives 1,2,3..13,-1,30. Current 10 of 30 gives
      // 1,-1,5..15,-1,30.
      if (p - q == 2) {
        out.push_back(q + 1);
      } else if (p != q + 1) {
        out.push_back(-1);
      }
    }
    out.push_back(pages[k]);
  }
  return out;
}

Value buildPageNav(std::string_view basePath, const platform::url::Values& baseQuery,
                   int64_t current, int64_t totalPages) {
  // Zero or one page gives a null value, so the template can leave the nav out.
  if (totalPages < 2) return Value();
  List items;
  for (int64_t p : paginationPageSeq(current, totalPages)) {
    if (p == -1) {
      items.push_back(Map{{"gap", true}});
      continue;
    }
    items.push_back(Map{{"gap", false},
                        {"page", p},
                        {"url", pageLink(basePath, baseQuery, p)},
                        {"current", p == current}});
  }
  return Value(std::move(items));
}

Map buildMonitorPagination(std::string_view basePath, std::string_view filter, int64_t page,
                           int64_t total) {
  platform::url::Values query;
  if (!filter.empty() && filter != "all") query.Set("filter", std::string(filter));
  // The same ceiling division as listUserMonitors. With no pages, hasNext is false.
  int64_t totalPages = total > 0 ? (total + kMonitorPageSize - 1) / kMonitorPageSize : 0;
  bool hasPrev = page > 1;
  bool hasNext = page < totalPages && totalPages > 0;
  std::string urlNext;
  // URLNext always carries a page number of 2 or more, so the query is never empty and "?" can be
  // joined directly. URLPrev goes through pageLink, so a link back to page 1 leaves "page" out.
  if (hasNext) {
    platform::url::Values next = query;
    next.Set("page", std::to_string(page + 1));
    urlNext = std::string(basePath) + "?" + next.Encode();
  }
  return Map{{"Page", page},
             {"PageSize", kMonitorPageSize},
             {"Total", total},
             {"TotalPages", totalPages},
             {"HasPrev", hasPrev},
             {"HasNext", hasNext},
             {"PrevPage", page - 1},
             {"NextPage", page + 1},
             {"URLPrev", hasPrev ? pageLink(basePath, query, page - 1) : ""},
             {"URLNext", urlNext},
             {"PageNav", buildPageNav(basePath, query, page, totalPages)},
             {"Filter", std::string(filter)}};
}

int64_t userMaxMonitors(db::Database& db, int64_t userID) {
  bool loaded = false;
  config::MonitorConfig mc = effectiveMonitorConfig(&loaded);
  // 10 applies only when no configuration is loaded; a loaded configuration's value is used as it
  // stands. A user's own max_monitors above 0 overrides both.
  int64_t def = loaded ? mc.MaxMonitorsPerUser : 10;
  auto row = db.GetRowPrepared("SELECT max_monitors FROM vk_users WHERE id = ?", {userID});
  if (row.ok() && row->has_value()) {
    int64_t own = RowInt(**row, "max_monitors");
    if (own > 0) return own;
  }
  return def;
}

int64_t countUserMonitors(db::Database& db, int64_t userID) {
  return countUserMonitorsWithFilter(db, userID, "all");
}

int64_t monitorMinIntervalSec() {
  bool loaded = false;
  config::MonitorConfig mc = effectiveMonitorConfig(&loaded);
  // 300 seconds applies only when no configuration is loaded.
  return loaded ? mc.MinIntervalSec : 300;
}

Map monitorSummary(db::Database& db, int64_t userID) {
  int64_t total = 0, up = 0, down = 0, unknown = 0;
  // One grouped query replaces a count per state. Any state other than 1 and 2 adds to unknown,
  // and a failed query leaves all four counts at 0.
  auto rows = db.GetAllPrepared(std::string("SELECT current_state, COUNT(*) AS n FROM vk_monitors "
                                            "WHERE ") +
                                    kListedWhere + " GROUP BY current_state",
                                {userID});
  if (rows.ok()) {
    for (const db::RowMap& row : *rows) {
      int64_t n = RowInt(row, "n");
      total += n;
      int64_t state = RowInt(row, "current_state");
      if (state == 1) {
        up += n;
      } else if (state == 2) {
        down += n;
      } else {
        unknown += n;
      }
    }
  }
  return Map{{"total", total}, {"up", up}, {"down", down}, {"unknown", unknown}};
}

std::string stateLabelI18n(int64_t state) {
  if (state == 1) return i18n::T("stat_up");
  if (state == 2) return i18n::T("stat_down");
  return i18n::T("stat_unknown");
}

// Both parameters are ignored: every node id gets the local node's description.
Map probeNodeMeta(db::Database&, std::string_view) {
  return Map{{"probe_node_id", monitor::kLocalProbeNodeID},
             {"probe_node_name", i18n::Tp("user_monitors", "probe_node_local_name")},
             {"probe_node_kind", "builtin"},
             {"probe_node_online", true},
             {"probe_node_badge", "primary"},
             {"show_probe_badge", false}};
}

ProbeNodesMeta probeNodesMetaList(db::Database& db, int64_t monitorID) {
  ProbeNodesMeta out;
  auto ids = monitor::ListMonitorProbeNodeIDs(db, monitorID);
  if (ids.ok()) out.ids = std::move(*ids);
  // A monitor with no assignments, or whose listing failed, is shown on the local node.
  if (out.ids.empty()) out.ids = {monitor::kLocalProbeNodeID};
  for (const std::string& id : out.ids) out.views.push_back(probeNodeMeta(db, id));
  return out;
}

ProbeNodeStatus probeNodeStatusFromMonitorRow(const db::RowMap* row) {
  if (row == nullptr) return {};
  return {RowInt(*row, "current_state"), RowInt(*row, "last_status_code"),
          RowInt(*row, "last_response_ms"), RowInt(*row, "last_checked_at")};
}

void mergeProbeNodeStatusFields(Map& view, const ProbeNodeStatus& s) {
  view["node_state"] = s.state;
  view["node_state_class"] = stateClass(s.state);
  view["node_state_label"] = stateLabelI18n(s.state);
  view["node_state_badge"] = monitor::StateBadgeClass(s.state);
  view["last_status_code"] = s.statusCode;
  view["last_response_ms"] = s.responseMs;
  view["last_checked_at"] = s.checkedAt;
  view["last_checked_label"] = checkedLabel(s.checkedAt);
}

void applyProbeNodesToMonitorOut(Map& out, db::Database& db, int64_t monitorID,
                                 const db::RowMap* row) {
  ProbeNodesMeta meta = probeNodesMetaList(db, monitorID);
  std::map<std::string, monitor::MonitorProbeAssignment> byNode;
  auto assignments = monitor::ListMonitorProbeAssignments(db, monitorID);
  if (assignments.ok()) {
    for (const auto& a : *assignments) byNode.emplace(a.ProbeNodeID, a);
  }
  List views;
  for (const Value& v : meta.views) {
    // Copied so the status fields can be added to each view.
    Map view = v.map();
    ProbeNodeStatus s;
    std::string id = view["probe_node_id"].text();
    if (auto it = byNode.find(id); it != byNode.end()) {
      s = {it->second.CurrentState, it->second.LastStatusCode, it->second.LastResponseMs,
           it->second.LastCheckedAt};
    }
    // A node never checked takes the monitor row's state: rows older than node tracking
    // keep their history there.
    if (s.checkedAt == 0 && row != nullptr && meta.views.size() == 1) {
      s = probeNodeStatusFromMonitorRow(row);
    }
    mergeProbeNodeStatusFields(view, s);
    view["show_probe_badge"] = false;
    views.push_back(std::move(view));
  }
  List ids;
  for (const std::string& id : meta.ids) ids.push_back(id);
  out["probe_nodes"] = views;
  out["probe_node_ids"] = std::move(ids);
  out["show_probe_detail"] = false;
  if (!views.empty()) {
    // The first node's fields are copied to the top level, so templates can read node_state and
    // the other node fields straight from the monitor. This also replaces the row's
    // last_status_code, last_response_ms and last_checked_at with the node's values.
    for (const auto& [k, v] : views.front().map()) out[k] = v;
  }
}

Map enrichMonitorRow(db::Database& db, const db::RowMap& row) {
  Map out = FromRow(row);
  applyProbeNodesToMonitorOut(out, db, RowInt(row, "id"), &row);
  return out;
}

Map enrichMonitorForAPI(db::Database& db, const db::RowMap& row) {
  int64_t id = RowInt(row, "id");
  int64_t status = RowInt(row, "status");
  int64_t state = RowInt(row, "current_state");
  int64_t checked = RowInt(row, "last_checked_at");
  // Keeps the column's own value type; a missing column gives an empty Value.
  auto cell = [&](const char* key) {
    auto it = row.find(key);
    return it == row.end() ? Value() : FromDBValue(it->second);
  };
  Map out{{"ref", monitor::MonitorRefFromID(id)},
          {"name", cell("name")},
          {"url", cell("url")},
          {"method", cell("method")},
          {"interval_sec", RowInt(row, "interval_sec")},
          {"timeout_sec", RowInt(row, "timeout_sec")},
          {"expected_status", RowInt(row, "expected_status")},
          {"follow_redirects", RowInt(row, "follow_redirects") == 1},
          {"status", status},
          {"current_state", state},
          {"state_class", stateClass(state)},
          {"state_label", stateLabelI18n(state)},
          {"interval_label", monitor::FormatInterval(RowInt(row, "interval_sec"))},
          {"last_status_code", cell("last_status_code")},
          {"last_response_ms", cell("last_response_ms")},
          {"last_checked_label", checked > 0 ? LocalTimeLabel(checked, TimeLayout::kMinute) : "-"},
          {"pause_label", i18n::T(status == 2 ? "btn_enable" : "btn_pause")}};
  applyProbeNodesToMonitorOut(out, db, id, &row);
  return out;
}

// Always returns no choices and hides the field.
ProbeNodeFormChoices probeNodeFormChoices(db::Database&) { return {Value(), false}; }

Map monitorFormOptions(db::Database& db) {
  bool loaded = false;
  config::MonitorConfig mc = effectiveMonitorConfig(&loaded);
  List choices;
  // The interval choices start from the effective minimum interval.
  for (int64_t sec : monitor::IntervalChoices(monitorMinIntervalSec())) {
    choices.push_back(Map{{"value", sec}, {"label", monitor::FormatInterval(sec)}});
  }
  ProbeNodeFormChoices nodes = probeNodeFormChoices(db);
  return Map{{"interval_choices", std::move(choices)},
             {"default_interval", mc.DefaultIntervalSec},
             {"default_timeout", mc.DefaultTimeoutSec},
             {"probe_nodes", nodes.choices},
             {"show_probe_node_field", nodes.show},
             {"default_probe_node_id", monitor::kLocalProbeNodeID}};
}

Map userMonitorsAPIPayload(db::Database& db, int64_t userID, int64_t page,
                           std::string_view filter) {
  // Each call runs the count and page queries, the summary, the quota lookup, and two probe-node
  // queries per listed monitor.
  MonitorListPage list = listUserMonitors(db, userID, filter, page);
  List monitors;
  for (const db::RowMap& row : list.rows) monitors.push_back(enrichMonitorForAPI(db, row));
  return Map{{"monitors", std::move(monitors)},
             {"summary", monitorSummary(db, userID)},
             {"max_monitors", userMaxMonitors(db, userID)},
             {"form_options", monitorFormOptions(db)},
             {"pagination", buildMonitorPagination(kMonitorListPath, filter, list.page, list.total)},
             {"filter", std::string(filter)}};
}

int64_t monitorIDFromRequest(const platform::http::Request& r) {
  // Takes the id from the route's {id} segment. A result of 0 or below is turned away by
  // loadMonitorOwned without any query.
  return monitor::ParseMonitorPathSegment(r.PathValue("id")).id;
}

std::optional<db::RowMap> loadMonitorOwned(db::Database& db, int64_t monitorID, int64_t userID) {
  // Non-positive ids are rejected before any query is sent.
  if (monitorID <= 0 || userID <= 0) return std::nullopt;
  auto row = db.GetRowPrepared(
      "SELECT * FROM vk_monitors WHERE id = ? AND user_id = ? AND status IN (1, 2)",
      {monitorID, userID});
  // A query error and a missing row both give nullopt, and callers answer both with the same 404.
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return std::move(**row);
}

}  // namespace vorkel::web::monitors

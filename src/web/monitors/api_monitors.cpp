// The monitor JSON API.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "monitor/checklog.h"
#include "monitor/monitor_labels.h"
#include "monitor/monitor_ref.h"
#include "monitor/probe_node.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/mysql/pool.h"
#include "web/http_json.h"
#include "web/monitors/monitor_list.h"
#include "web/monitors/monitor_payload.h"
#include "web/monitors/monitors.h"
#include "web/session.h"

namespace vorkel::web::monitors {
namespace {

namespace http = platform::http;
using platform::tmpl::Value;

// Pausing moves next_check_at a year ahead (365 × 86400 seconds) instead of clearing it, so the
// monitor simply stops being due. Resuming sets it to now, which makes the monitor due at once.
constexpr int64_t kPauseAheadSec = 31536000;  // a paused monitor is "due" a year from now
// The cap on log rows per page. It is also the limit used when the requested limit is below 1 or
// above this cap.
constexpr int64_t kMaxLogLimit = 50;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

void Fail(http::ResponseWriter& w, int status, const std::string& message) {
  jsonMsg(w, status, false, message);
}

// The template map goes through ToJSONValue, which yields a JSON null value when conversion fails.
void Reply(http::ResponseWriter& w, const Map& data) {
  jsonPayload(w, true, ToJSONValue(Value(data)));
}

// The session user and the database, or an answer already written.
struct Caller {
  SessionUser user;
  std::shared_ptr<db::Database> db;
};
// Every handler calls this first, so an unauthenticated request gets the unauthorized answer even
// when its method or monitor id is wrong. It returns nullopt only after a response has been
// written, so callers just return.
std::optional<Caller> Authenticate(http::ResponseWriter& w, const http::Request& r) {
  auto user = GetSessionUser(r);
  if (!user) {
    jsonPayloadUnauthorized(w, "");
    return std::nullopt;
  }
  auto db = db::GetDB();
  if (!db) {
    Fail(w, 500, i18n::T("error_db"));
    return std::nullopt;
  }
  return Caller{*user, db};
}

// The caller's monitor of the route's {id}, or a 404 already written.
std::optional<db::RowMap> OwnedMonitor(http::ResponseWriter& w, const http::Request& r,
                                       const Caller& c) {
  // Ownership is part of the query: another user's id, a deleted monitor (status 0) and an
  // unreadable id all get the same 404.
  auto row = loadMonitorOwned(*c.db, monitorIDFromRequest(r), c.user.ID);
  if (!row) Fail(w, 404, i18n::T("error_not_found"));
  return row;
}

config::MonitorConfig MonitorSettings() {
  auto cfg = config::GetConfig();
  // Built-in defaults apply when no configuration is loaded.
  return cfg ? cfg->Monitor.EffectiveDefaults() : config::MonitorConfig{}.EffectiveDefaults();
}

// Parses and validates the body; an answer is written when it fails.
std::optional<monitorPayload> ReadPayload(http::ResponseWriter& w, http::Request& r) {
  // Settings are read on each call, so a configuration change applies from the next request on.
  config::MonitorConfig settings = MonitorSettings();
  auto parsed = parseMonitorPayload(r);
  if (!parsed.ok()) {
    Fail(w, 400, parsed.error().message());
    return std::nullopt;
  }
  // Parse errors (a malformed body) and validation errors (values rejected under the monitor
  // settings) both answer 400 with their own message.
  ValidatedPayload v = validateMonitorPayload(std::move(*parsed), settings);
  if (!v.error.empty()) {
    Fail(w, 400, v.error);
    return std::nullopt;
  }
  return std::move(v.payload);
}

enum class CreateOutcome { kCreated, kQuota, kDBError };
// The outcome defaults to kDBError, so every bare `return {}` in InsertWithinQuota reports a
// database failure.
struct CreateResult {
  CreateOutcome outcome = CreateOutcome::kDBError;
  int64_t id = 0;
};

// Count and insert under a lock on the owner's row, so parallel creates of one user cannot
// pass the quota together.
CreateResult InsertWithinQuota(db::Database& db, int64_t userID, int64_t quota,
                               const monitorPayload& p, int64_t now) {
  // A transaction from the pool is needed, because the row lock below lasts only as long as the
  // transaction does.
  auto pool = db.GetDB();
  if (!pool) return {};
  auto tx = pool->Begin();
  if (!tx.ok()) {
    platform::Logf("[monitors] create: %v", tx.error());
    return {};
  }
  // FOR UPDATE on the owner's row makes concurrent creates for that user wait their turn, and each
  // one counts after the previous one commits. Example: quota 10 with 9 monitors and two parallel
  // creates. The first sees 9 and inserts. The second waits, then sees 10 and gets kQuota.
  auto locked = tx->Query("SELECT id FROM vk_users WHERE id = ? FOR UPDATE", {userID});
  // If taking the lock failed, its error is carried into `count`, so the single check below covers
  // both queries.
  auto count = locked.ok() ? tx->Query(
                                 "SELECT COUNT(*) FROM vk_monitors WHERE user_id = ? AND "
                                 "status IN (1, 2)",
                                 {userID})
                           : platform::Result<platform::mysql::ResultSet>(locked.error());
  // An empty result set is treated as a database failure, not as a count of zero.
  if (!count.ok() || count->rows.empty() || count->rows[0].empty()) {
    if (!count.ok()) platform::Logf("[monitors] create: %v", count.error());
    return {};
  }
  // Only monitors with status 1 or 2 count, so deleted monitors give their slot back. Being
  // exactly at the quota already refuses the create.
  if (platform::mysql::ValueToInt64(&count->rows[0][0]) >= quota) {
    return {CreateOutcome::kQuota, 0};
  }
  // A new monitor starts active (status 1), on the local probe node and the default region. Its
  // next_check_at comes from StaggeredNextCheckAt with the creation time and interval.
  auto ins = tx->Exec(
      "INSERT INTO vk_monitors (user_id, name, url, method, interval_sec, timeout_sec, "
      "expected_status, follow_redirects, probe_node_id, probe_region_code, status, "
      "next_check_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
      {userID, p.Name, p.URL, p.Method, p.IntervalSec, p.TimeoutSec, p.ExpectedStatus,
       p.FollowRedirects ? 1 : 0, monitor::kLocalProbeNodeID, monitor::kDefaultProbeRegion,
       monitor::StaggeredNextCheckAt(now, p.IntervalSec), now, now});
  if (!ins.ok()) {
    platform::Logf("[monitors] create: %v", ins.error());
    return {};
  }
  if (auto done = tx->Commit(); !done.ok()) {
    platform::Logf("[monitors] create: %v", done.error());
    return {};
  }
  // The id is read from the insert result, which was obtained before the commit.
  return {CreateOutcome::kCreated, ins->last_insert_id};
}

}  // namespace

void HandleAPIMonitorList(http::ResponseWriter& w, http::Request& r) {
  auto c = Authenticate(w, r);
  if (!c) return;
  if (r.method != "GET") {
    Fail(w, 405, i18n::T("error_method_not_allowed"));
    return;
  }
  // The method is checked only after authentication, so an anonymous request never sees a 405.
  Reply(w, userMonitorsAPIPayload(*c->db, c->user.ID, monitorListPage(r), monitorListFilter(r)));
}

void HandleAPIMonitorCreate(http::ResponseWriter& w, http::Request& r) {
  auto c = Authenticate(w, r);
  if (!c) return;
  auto p = ReadPayload(w, r);
  if (!p) return;
  db::Database& db = *c->db;
  int64_t now = Now();
  // Probe nodes are resolved before the insert, so the same list can be saved once the row exists.
  std::vector<std::string> nodes = resolveMonitorPayloadProbeNodes(*p);
  // The quota is the user's own max_monitors when it is above 0, otherwise the configured default.
  CreateResult created = InsertWithinQuota(db, c->user.ID, userMaxMonitors(db, c->user.ID), *p, now);
  if (created.outcome == CreateOutcome::kQuota) {
    Fail(w, 400, i18n::T("error_monitor_quota"));
    return;
  }
  if (created.outcome != CreateOutcome::kCreated) {
    Fail(w, 500, i18n::T("error_db"));
    return;
  }
  // Node assignment is written after the commit, in a separate write. If the soft delete in the
  // failure branch fails, that result is ignored and the client still gets 400.
  if (auto saved = monitor::SaveMonitorProbeNodes(db, created.id, nodes, p->IntervalSec, now);
      !saved.ok()) {
    // Without its node assignment the monitor would never be checked: take it back.
    (void)db.UpdatePrepared("UPDATE vk_monitors SET status = 0, updated_at = ? WHERE id = ?",
                            {Now(), created.id});
    Fail(w, 400, i18n::Tp("user_monitors", "error_probe_node_invalid"));
    return;
  }
  // Both the ref and the redirect path are derived from the new id.
  Reply(w, Map{{"ref", monitor::MonitorRefFromID(created.id)},
               {"redirect", monitor::MonitorUserPath(created.id)}});
}

void HandleAPIMonitorUpdate(http::ResponseWriter& w, http::Request& r) {
  auto c = Authenticate(w, r);
  if (!c) return;
  auto row = OwnedMonitor(w, r, *c);
  if (!row) return;
  auto p = ReadPayload(w, r);
  if (!p) return;
  // The id comes from the row that passed the ownership check, not from the request text.
  int64_t id = RowInt(*row, "id");
  int64_t now = Now();
  std::vector<std::string> nodes = resolveMonitorPayloadProbeNodes(*p);
  // The user_id condition sits in the WHERE clause as well, so the update only reaches a row this
  // user owns. Status and next_check_at are left alone, so a paused monitor stays paused after an
  // edit.
  auto updated = c->db->UpdatePrepared(
      "UPDATE vk_monitors SET name = ?, url = ?, method = ?, interval_sec = ?, timeout_sec = ?, "
      "expected_status = ?, follow_redirects = ?, updated_at = ? WHERE id = ? AND user_id = ?",
      {p->Name, p->URL, p->Method, p->IntervalSec, p->TimeoutSec, p->ExpectedStatus,
       p->FollowRedirects ? 1 : 0, now, id, c->user.ID});
  if (!updated.ok()) {
    platform::Logf("[monitors] update %d: %v", id, updated.error());
    Fail(w, 500, i18n::T("error_db"));
    return;
  }
  // If saving the nodes fails here, the field changes above remain written and only the error is
  // reported.
  if (auto saved = monitor::SaveMonitorProbeNodes(*c->db, id, nodes, p->IntervalSec, now);
      !saved.ok()) {
    Fail(w, 400, i18n::Tp("user_monitors", "error_probe_node_invalid"));
    return;
  }
  Reply(w, Map{{"ref", monitor::MonitorRefFromID(id)}});
}

void HandleAPIMonitorPause(http::ResponseWriter& w, http::Request& r) {
  auto c = Authenticate(w, r);
  if (!c) return;
  auto row = OwnedMonitor(w, r, *c);
  if (!row) return;
  int64_t id = RowInt(*row, "id");
  int64_t now = Now();
  // Toggles between the two listed states: 2 (paused) becomes 1, and 1 becomes 2. Ownership rests
  // on the OwnedMonitor load above.
  bool resume = RowInt(*row, "status") == 2;
  int64_t status = resume ? 1 : 2;
  auto written = c->db->UpdatePrepared(
      "UPDATE vk_monitors SET status = ?, next_check_at = ?, updated_at = ? WHERE id = ?",
      {status, resume ? now : now + kPauseAheadSec, now, id});
  if (!written.ok()) {
    platform::Logf("[monitors] pause %d: %v", id, written.error());
    Fail(w, 500, i18n::T("error_db"));
    return;
  }
  Reply(w, Map{{"status", status}});
}

void HandleAPIMonitorDelete(http::ResponseWriter& w, http::Request& r) {
  auto c = Authenticate(w, r);
  if (!c) return;
  auto row = OwnedMonitor(w, r, *c);
  if (!row) return;
  int64_t id = RowInt(*row, "id");
  // A soft delete: status 0 drops the monitor from every listing and from OwnedMonitor, so later
  // calls on it get 404.
  auto written = c->db->UpdatePrepared(
      "UPDATE vk_monitors SET status = 0, updated_at = ? WHERE id = ? AND user_id = ?",
      {Now(), id, c->user.ID});
  if (!written.ok()) {
    platform::Logf("[monitors] delete %d: %v", id, written.error());
    Fail(w, 500, i18n::T("error_db"));
    return;
  }
  // An empty map answers success with no fields.
  Reply(w, Map{});
}

void HandleAPIMonitorLogs(http::ResponseWriter& w, http::Request& r) {
  auto c = Authenticate(w, r);
  if (!c) return;
  auto row = OwnedMonitor(w, r, *c);
  if (!row) return;
  platform::url::Values q = r.Query();
  // Pages below 1 become 1, and limits outside 1..50 become 50. Example: page=3&limit=20 gives
  // Offset (3-1)*20 = 40.
  int64_t page = platform::mysql::ParseBase10Int64(q.Get("page"));
  if (page < 1) page = 1;
  int64_t limit = platform::mysql::ParseBase10Int64(q.Get("limit"));
  if (limit < 1 || limit > kMaxLogLimit) limit = kMaxLogLimit;
  // Trimmed, passed to the log query, and echoed back in the reply.
  std::string node(platform::TrimSpace(q.Get("probe_node_id")));

  monitor::CheckLogQuery query;
  query.MonitorID = RowInt(*row, "id");
  query.ProbeNodeID = node;
  query.Limit = limit;
  query.Offset = (page - 1) * limit;
  query.Columns =
      "l.probe_node_id, l.status_code, l.response_ms, l.is_up, l.error_type, l.error_message, "
      "l.checked_at";
  auto rows = monitor::QueryCheckLogs(*c->db, query);
  List logs;
  // A failed query still answers success, with an empty logs list.
  if (rows.ok()) {
    for (const db::RowMap& log : *rows) {
      Map out = FromRow(log);
      std::string nodeID(platform::TrimSpace(RowText(log, "probe_node_id")));
      bool up = RowInt(log, "is_up") == 1;
      int64_t checked = RowInt(log, "checked_at");
      // A row with a blank node id is reported as the local node. Every row carries the local
      // node's display name whatever its id.
      out["probe_node_id"] = nodeID.empty() ? std::string(monitor::kLocalProbeNodeID) : nodeID;
      out["probe_node_name"] = i18n::Tp("user_monitors", "probe_node_local_name");
      out["checked_label"] = checked > 0 ? LocalTimeLabel(checked, TimeLayout::kSecond) : "-";
      out["result_label"] = i18n::Tp("user_monitor_detail", up ? "result_up" : "result_down");
      out["result_class"] = up ? "success" : "danger";
      out["error_label"] =
          monitor::ErrorTypeLabel(platform::TrimSpace(RowText(log, "error_type")));
      logs.push_back(std::move(out));
    }
  }
  Reply(w, Map{{"logs", std::move(logs)}, {"page", page}, {"probe_node_id", node}});
}

void HandleAPIMonitorStats(http::ResponseWriter& w, http::Request& r) {
  auto c = Authenticate(w, r);
  if (!c) return;
  auto row = OwnedMonitor(w, r, *c);
  if (!row) return;
  platform::url::Values q = r.Query();
  std::string range = q.Get("range");
  // Any range other than "7d" (168 h) or "30d" (720 h), including none, covers 24 hours. The reply
  // echoes the range text as given, which may be "".
  int64_t hours = range == "7d" ? 168 : range == "30d" ? 720 : 24;
  std::string node(platform::TrimSpace(q.Get("probe_node_id")));

  monitor::CheckLogQuery query;
  query.MonitorID = RowInt(*row, "id");
  query.ProbeNodeID = node;
  query.Since = Now() - hours * 3600;
  // Oldest first, so the series line up in time order for a chart.
  query.Ascending = true;
  query.Columns = "l.checked_at, l.response_ms, l.is_up";
  auto rows = monitor::QueryCheckLogs(*c->db, query);
  List labels, response, uptime;
  int64_t sum = 0, up = 0, total = 0;
  if (rows.ok()) {
    labels.reserve(rows->size());
    response.reserve(rows->size());
    uptime.reserve(rows->size());
    for (const db::RowMap& log : *rows) {
      int64_t ms = RowInt(log, "response_ms");
      bool isUp = RowInt(log, "is_up") == 1;
      labels.push_back(LocalTimeLabel(RowInt(log, "checked_at"), TimeLayout::kMonthDayMinute));
      response.push_back(ms);
      uptime.push_back(isUp ? 100.0 : 0.0);
      sum += ms;
      if (isUp) ++up;
      ++total;
    }
  }
  // Example: three checks of 100, 150 and 200 ms, two of them up, give uptime_pct 2*100/3 ≈ 66.67
  // and avg_ms 450/3 = 150. The average uses integer division, so it is truncated. With no rows,
  // both are 0.
  Reply(w, Map{{"uptime_pct", total > 0 ? static_cast<double>(up) * 100 / total : 0.0},
               {"avg_ms", total > 0 ? sum / total : 0},
               {"labels", std::move(labels)},
               {"response_ms", std::move(response)},
               {"uptime_series", std::move(uptime)},
               {"total_checks", total},
               {"probe_node_id", node},
               {"range", range}});
}

}  // namespace vorkel::web::monitors

/*
 * Keeps each monitor's per-node check state in vk_monitor_probe_nodes and mirrors it into the
 * monitor's own columns in vk_monitors. SaveMonitorProbeNodes diffs the wanted node rows against
 * the stored ones, then SyncMonitorProbeMeta rewrites the monitor's node markers. Each check
 * result goes through ApplyMonitorProbeNodeReport, which updates the node's row and refolds the
 * aggregate with foldProbeNodeRows in one joined UPDATE. Monitors with no node rows yet get one
 * from their own columns via EnsureMonitorProbeAssignmentsFromLegacy.
 * ListDueMonitorRowsForProbeNode calls that when the local node finds nothing due.
 */
#include "monitor/probe_node.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"

namespace vorkel::monitor {
namespace {

using db::Args;
using db::Database;
using db::RowMap;
using db::Value;
using platform::Error;
using platform::Result;

constexpr size_t kLastErrorBytes = 255;

// Shared head of both due-monitor queries. Each caller appends its own node_* columns and FROM
// clause, so this text must end with a comma and a space.
constexpr const char* kDueSelect =
    "SELECT m.*, u.email, u.alert_email, u.alert_enabled, u.notify_on_recovery, ";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Null when the column is absent from the row; Int and Text then give 0 and "".
const Value* Get(const RowMap& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

int64_t Int(const RowMap& row, const char* name) { return probeToInt64(Get(row, name)); }

// Trimmed text form of the column, so padded ids compare equal to clean ones.
std::string Text(const RowMap& row, const char* name) {
  const Value* v = Get(row, name);
  return v == nullptr ? "" : std::string(platform::TrimSpace(v->ToText()));
}

// Trims, drops blanks and removes duplicates, and the set also sorts the result. For example, ["
// b", "a", "b", ""] gives ["a", "b"].
std::vector<std::string> normalizeProbeNodeIDList(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    std::string trimmed(platform::TrimSpace(id));
    if (!trimmed.empty()) seen.insert(std::move(trimmed));
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

MonitorProbeAssignment LocalAssignment() {
  MonitorProbeAssignment a;
  a.ProbeNodeID = kLocalProbeNodeID;
  a.ProbeRegionCode = kDefaultProbeRegion;
  return a;
}

// Reads the columns selected by ListMonitorProbeAssignments; a missing column gives 0 or "".
MonitorProbeAssignment mapMonitorProbeAssignment(const RowMap& row) {
  MonitorProbeAssignment a;
  a.MonitorID = Int(row, "monitor_id");
  a.ProbeNodeID = Text(row, "probe_node_id");
  a.ProbeRegionCode = Text(row, "probe_region_code");
  a.NextCheckAt = Int(row, "next_check_at");
  a.LastCheckedAt = Int(row, "last_checked_at");
  a.LastStatusCode = static_cast<int>(Int(row, "last_status_code"));
  a.LastResponseMs = static_cast<int>(Int(row, "last_response_ms"));
  a.CurrentState = static_cast<int>(Int(row, "current_state"));
  a.ConsecutiveFailures = Int(row, "consecutive_failures");
  a.DownAlertCount = static_cast<int>(Int(row, "down_alert_count"));
  a.LastDownAlertAt = Int(row, "last_down_alert_at");
  return a;
}

// Enabled is true only for the stored value 1. monitor_count comes from the subquery in
// GetProbeNode.
ProbeNodeRecord mapProbeNodeRow(const RowMap& row) {
  ProbeNodeRecord n;
  n.ID = Text(row, "id");
  n.Name = Text(row, "name");
  n.RegionCode = Text(row, "region_code");
  n.RegionLabel = Text(row, "region_label");
  n.BaseURL = Text(row, "base_url");
  n.Enabled = Int(row, "enabled") == 1;
  n.MaxMonitors = static_cast<int>(Int(row, "max_monitors"));
  n.LastHeartbeatAt = Int(row, "last_heartbeat_at");
  n.LastTaskAt = Int(row, "last_task_at");
  n.AgentVersion = Text(row, "agent_version");
  n.Status = static_cast<int>(Int(row, "status"));
  n.MonitorCount = Int(row, "monitor_count");
  n.CreatedAt = Int(row, "created_at");
  n.UpdatedAt = Int(row, "updated_at");
  return n;
}

// Returns the due rows of one node, oldest due first, for active monitors of active users only.
// The node_* aliases carry the node row's schedule and alert state next to the monitor's own
// columns.
Result<std::vector<DueMonitorRow>> DueOnNode(Database& db, const std::string& node, int64_t now,
                                             int64_t limit) {
  return db.GetAllPrepared(
      std::string(kDueSelect) +
          "mp.next_check_at AS node_next_check_at, mp.current_state AS node_current_state, "
          "mp.consecutive_failures AS node_consecutive_failures, mp.down_alert_count AS "
          "node_down_alert_count, mp.last_down_alert_at AS node_last_down_alert_at FROM "
          "vk_monitor_probe_nodes mp INNER JOIN "
          "vk_monitors m ON m.id = mp.monitor_id INNER JOIN vk_users u ON u.id = m.user_id AND "
          "u.status = 1 WHERE m.status = 1 AND mp.probe_node_id = ? AND mp.next_check_at <= ? "
          "ORDER BY mp.next_check_at ASC LIMIT ?",
      {node, now, limit});
}

// A monitor's state columns folded from its node rows.
struct MonitorAggregate {
  int state = 0;  // 2 when any node is down, else 1 when any is up, else 0
  // latest is the newest last_checked_at, earliest_due the earliest positive next_check_at,
  // most_failures the longest streak, and status and response belong to the newest check.
  int64_t latest = 0, earliest_due = 0, most_failures = 0, status = 0, response = 0;
  std::string last_error;  // the summary while down, cut to kLastErrorBytes
};

// Status and response come from the row with the newest check, and a tie keeps the earlier row. A
// zero due never replaces a set value, but while the value is still 0 the next row's due is taken
// as is. So dues [0, 300] give 300, [500, 0] give 500, and [500, 300, 0] give 300.
MonitorAggregate foldProbeNodeRows(const std::vector<RowMap>& rows, std::string_view errorSummary) {
  MonitorAggregate a;
  bool any_down = false, any_up = false;
  for (const RowMap& row : rows) {
    const int64_t checked = Int(row, "last_checked_at");
    if (checked > a.latest) {
      a.latest = checked;
      a.status = Int(row, "last_status_code");
      a.response = Int(row, "last_response_ms");
    }
    const int64_t due = Int(row, "next_check_at");
    if (a.earliest_due == 0) {
      a.earliest_due = due;
    } else if (due > 0 && due < a.earliest_due) {
      a.earliest_due = due;
    }
    a.most_failures = std::max(a.most_failures, Int(row, "consecutive_failures"));
    const int64_t state = Int(row, "current_state");
    any_down = any_down || state == 2;
    any_up = any_up || state == 1;
  }
  // Down on any node outweighs up on others, so states [1, 2, 1] give 2. All-zero states or no
  // rows give 0, and last_error stays empty unless the result is 2.
  a.state = any_down ? 2 : any_up ? 1 : 0;
  // A split character would fail the update under strict mode and lose the state change.
  if (a.state == 2) {
    // The summary is made valid UTF-8 first, then cut at a character boundary to at most
    // kLastErrorBytes bytes.
    a.last_error = std::string(
        platform::CutBytesAtBoundary(platform::ToValidUTF8(errorSummary), kLastErrorBytes));
  }
  return a;
}

// The monitor's node markers: the single node and "default", or "multi" twice.
struct ProbeMeta {
  std::string node = kLocalProbeNodeID;
  std::string region = kDefaultProbeRegion;
};

// Counts the distinct node ids of the rows. Two or more mark both node and region as multi;
// exactly one gives that node with the default region; none keeps the local node.
ProbeMeta probeMetaForRows(const std::vector<RowMap>& rows) {
  std::set<std::string> ids;
  for (const RowMap& row : rows) ids.insert(Text(row, "probe_node_id"));
  ProbeMeta m;
  if (ids.size() >= 2) {
    m.node = m.region = "multi";
  } else if (ids.size() == 1) {
    m.node = *ids.begin();
  }
  return m;
}

}  // namespace

int64_t probeToInt64(const Value* v) { return platform::mysql::ValueToInt64(v); }

// The result is never empty: a selection with no usable ids falls back to the local node.
std::vector<std::string> ResolveMonitorProbeNodeSelection(const std::vector<std::string>& ids) {
  std::vector<std::string> out = normalizeProbeNodeIDList(ids);
  if (out.empty()) out.emplace_back(kLocalProbeNodeID);
  return out;
}

// Only the local node id yields an assignment here; other ids are skipped and the database is not
// read. The result always holds at least the local assignment.
std::vector<MonitorProbeAssignment> ResolveMonitorProbeNodes(Database&,
                                                             const std::vector<std::string>& ids) {
  std::vector<MonitorProbeAssignment> out;
  for (const std::string& id : ResolveMonitorProbeNodeSelection(ids)) {
    if (id == kLocalProbeNodeID) out.push_back(LocalAssignment());
  }
  if (out.empty()) out.push_back(LocalAssignment());
  return out;
}

// Reads the node rows first. With none, it falls back to the monitor's own probe_node_id, where an
// empty or multi value, a missing monitor or a failed read gives the local node.
Result<std::vector<std::string>> ListMonitorProbeNodeIDs(Database& db, int64_t monitorID) {
  auto rows = db.GetAllPrepared(
      "SELECT probe_node_id FROM vk_monitor_probe_nodes WHERE monitor_id=? ORDER BY "
      "probe_node_id ASC",
      {monitorID});
  if (!rows) return rows.error();
  std::vector<std::string> out;
  for (const RowMap& row : *rows) out.push_back(Text(row, "probe_node_id"));
  if (!out.empty()) return out;
  auto row = db.GetRowPrepared("SELECT probe_node_id FROM vk_monitors WHERE id=?", {monitorID});
  std::string id = row && *row ? Text(**row, "probe_node_id") : "";
  if (id.empty() || id == "multi") id = kLocalProbeNodeID;
  return std::vector<std::string>{id};
}

// With no node rows, the assignments come from ListMonitorProbeNodeIDs. A failure there is taken
// as an empty list, which still resolves to the local assignment.
Result<std::vector<MonitorProbeAssignment>> ListMonitorProbeAssignments(Database& db,
                                                                        int64_t monitorID) {
  auto rows = db.GetAllPrepared(
      "SELECT monitor_id, probe_node_id, probe_region_code, next_check_at, last_checked_at, "
      "last_status_code, last_response_ms, current_state, consecutive_failures, "
      "down_alert_count, last_down_alert_at FROM vk_monitor_probe_nodes WHERE monitor_id=? "
      "ORDER BY probe_node_id ASC",
      {monitorID});
  if (!rows) return rows.error();
  std::vector<MonitorProbeAssignment> out;
  for (const RowMap& row : *rows) out.push_back(mapMonitorProbeAssignment(row));
  if (!out.empty()) return out;
  auto ids = ListMonitorProbeNodeIDs(db, monitorID);
  return ResolveMonitorProbeNodes(db, ids.value_or({}));
}

// Deletes the rows of nodes no longer wanted and inserts rows for new ones with a random first due
// time within one interval. Rows of nodes kept are left with their state untouched.
Result<void> SaveMonitorProbeNodes(Database& db, int64_t monitorID,
                                   const std::vector<std::string>& ids, int64_t intervalSec,
                                   int64_t now) {
  const std::vector<MonitorProbeAssignment> wanted = ResolveMonitorProbeNodes(db, ids);
  std::set<std::string> existing;
  // A failed read counts as no rows: the inserts below then meet the unique key at worst.
  if (auto rows = db.GetAllPrepared(
          "SELECT probe_node_id FROM vk_monitor_probe_nodes WHERE monitor_id=?", {monitorID})) {
    for (const RowMap& row : *rows) existing.insert(Text(row, "probe_node_id"));
  }
  std::set<std::string> wanted_ids;
  for (const auto& a : wanted) wanted_ids.insert(a.ProbeNodeID);
  for (const std::string& id : existing) {
    if (wanted_ids.count(id) > 0) continue;
    // A row left behind only costs a stale assignment; the save goes on.
    (void)db.DeletePrepared(
        "DELETE FROM vk_monitor_probe_nodes WHERE monitor_id=? AND probe_node_id=?",
        {monitorID, id});
  }
  for (const auto& a : wanted) {
    if (existing.count(a.ProbeNodeID) > 0) continue;
    auto r = db.InsertPrepared(
        "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, "
        "next_check_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
        {monitorID, a.ProbeNodeID, a.ProbeRegionCode, StaggeredNextCheckAt(now, intervalSec), now,
         now});
    // An insert failure stops before SyncMonitorProbeMeta, so the monitor's markers keep their old
    // values.
    if (!r) return r.error();
  }
  return SyncMonitorProbeMeta(db, monitorID);
}

// Two or more ids give multi for node and region; one id gives that node with the default region.
Result<void> SyncMonitorProbeMeta(Database& db, int64_t monitorID) {
  auto ids = ListMonitorProbeNodeIDs(db, monitorID);
  if (!ids) return ids.error();
  std::string node = kLocalProbeNodeID, region = kDefaultProbeRegion;
  if (ids->size() >= 2) {
    node = region = "multi";
  } else if (ids->size() == 1) {
    node = (*ids)[0];
  }
  auto r = db.UpdatePrepared(
      "UPDATE vk_monitors SET probe_node_id=?, probe_region_code=?, updated_at=? WHERE id=?",
      {node, region, Now(), monitorID});
  if (!r) return r.error();
  return platform::Ok();
}

// Records one node's check. It reads the node's earlier state, derives the new state and failure
// streak, then writes the node row and the monitor aggregate in a single statement. Errors come
// back in out.error, with the other fields filled as far as the work got.
ProbeNodeReport ApplyMonitorProbeNodeReport(Database& db, int64_t monitorID,
                                            std::string_view rawNode, std::string_view rawRegion,
                                            int64_t intervalSec, bool isUp, int64_t statusCode,
                                            int64_t responseMs, std::string_view errorSummary,
                                            int64_t checkedAt,
                                            const MonitorProbeAssignment* known) {
  ProbeNodeReport out;
  // A non-positive check time means now.
  if (checkedAt <= 0) checkedAt = Now();
  const std::string node(platform::TrimSpace(rawNode));
  const std::string region(platform::TrimSpace(rawRegion));
  // Starts as an empty success so the `known` path and the read path share the error check below.
  Result<std::vector<RowMap>> rows = std::vector<RowMap>{};
  // With `known`, the caller's copy of this node's state replaces the read. The aggregate and the
  // node markers are then folded from this one row only, without the monitor's other nodes.
  if (known != nullptr) {
    rows->push_back(RowMap{{"probe_node_id", Value(node)},
                           {"current_state", Value(int64_t{known->CurrentState})},
                           {"consecutive_failures", Value(known->ConsecutiveFailures)},
                           {"down_alert_count", Value(int64_t{known->DownAlertCount})},
                           {"last_down_alert_at", Value(known->LastDownAlertAt)}});
  } else {
    // Every node row of the monitor at once: this node's state and what the aggregate folds.
    rows = db.GetAllPrepared(
        "SELECT probe_node_id, next_check_at, last_checked_at, last_status_code, "
        "last_response_ms, current_state, consecutive_failures, down_alert_count, "
        "last_down_alert_at FROM vk_monitor_probe_nodes WHERE monitor_id=?",
        {monitorID});
  }
  // Taking a failed read for a missing row would insert a second row and fake a change.
  if (!rows) {
    out.error = rows.error();
    return out;
  }
  // If several rows share this node id, the last one is used.
  RowMap* own = nullptr;
  for (RowMap& row : *rows) {
    if (Text(row, "probe_node_id") == node) own = &row;
  }
  int64_t prev_failures = 0;
  if (own != nullptr) {
    out.PreviousState = static_cast<int>(Int(*own, "current_state"));
    prev_failures = Int(*own, "consecutive_failures");
    out.DownAlertCount = static_cast<int>(Int(*own, "down_alert_count"));
    out.LastDownAlertAt = Int(*own, "last_down_alert_at");
  } else {
    // A node reporting without a row gets one, due one interval after this check. Its earlier
    // streak then counts as 0.
    auto r = db.InsertPrepared(
        "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, "
        "next_check_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
        {monitorID, node, region, checkedAt + intervalSec, checkedAt, checkedAt});
    if (!r) {
      out.error = r.error();
      return out;
    }
    // The new row is appended to the local copy so the fold below counts it. `own` stays valid
    // because no rows are added after this.
    own = &rows->emplace_back(RowMap{{"probe_node_id", Value(node)}});
  }
  out.NewState = isUp ? 1 : 2;
  // A success resets the streak and clears the alert count and time. A failure adds one to the
  // stored streak, so 2 becomes 3, and keeps the alert fields as read.
  const int64_t failures = isUp ? 0 : prev_failures + 1;
  const int64_t alert_count = isUp ? 0 : out.DownAlertCount;
  const int64_t alert_at = isUp ? 0 : out.LastDownAlertAt;
  (*own)["current_state"] = Value(int64_t{out.NewState});
  (*own)["last_status_code"] = Value(statusCode);
  (*own)["last_response_ms"] = Value(responseMs);
  (*own)["last_checked_at"] = Value(checkedAt);
  (*own)["next_check_at"] = Value(checkedAt + intervalSec);
  (*own)["consecutive_failures"] = Value(failures);

  // The node row, the aggregate and the node markers in one statement: the aggregate is
  // folded here from the rows read above with this check applied.
  const MonitorAggregate agg = foldProbeNodeRows(*rows, errorSummary);
  const ProbeMeta meta = probeMetaForRows(*rows);
  std::string sql =
      "UPDATE vk_monitor_probe_nodes mp INNER JOIN vk_monitors m ON m.id = mp.monitor_id SET "
      "mp.current_state=?, mp.last_status_code=?, mp.last_response_ms=?, mp.last_checked_at=?, "
      "mp.next_check_at=?, mp.consecutive_failures=?, mp.updated_at=?, mp.probe_region_code=?, "
      "mp.down_alert_count=?, mp.last_down_alert_at=?, m.current_state=?, "
      "m.last_status_code=?, m.last_response_ms=?, m.last_error=?, m.last_checked_at=?, "
      "m.next_check_at=?, m.consecutive_failures=?, m.updated_at=?, m.probe_node_id=?, "
      "m.probe_region_code=?";
  // Alert counters are reset only when the whole monitor folds to up. A node coming up while
  // another is still down leaves them alone.
  if (agg.state == 1) sql += ", m.down_alert_count=0, m.last_down_alert_at=0";
  sql += " WHERE mp.monitor_id=? AND mp.probe_node_id=?";
  // The values follow the SET list in order, then the two WHERE values; a new column needs its
  // value at the same position.
  auto r = db.UpdatePrepared(sql, {out.NewState,
                                   statusCode,
                                   responseMs,
                                   checkedAt,
                                   checkedAt + intervalSec,
                                   failures,
                                   checkedAt,
                                   region,
                                   alert_count,
                                   alert_at,
                                   agg.state,
                                   agg.status,
                                   agg.response,
                                   agg.last_error,
                                   agg.latest,
                                   agg.earliest_due,
                                   agg.most_failures,
                                   checkedAt,
                                   meta.node,
                                   meta.region,
                                   monitorID,
                                   node});
  // A failed update still returns the states computed above, with the error set.
  if (!r) out.error = r.error();
  return out;
}

// Refolds the monitor's columns from all its node rows without changing them, then rewrites the
// node markers. A monitor with no node rows is left as it is.
Result<void> SyncMonitorAggregateFromProbeNodes(Database& db, int64_t monitorID,
                                                std::string_view errorSummary, int64_t now) {
  auto rows = db.GetAllPrepared(
      "SELECT probe_node_id, probe_region_code, next_check_at, last_checked_at, "
      "last_status_code, last_response_ms, current_state, consecutive_failures FROM "
      "vk_monitor_probe_nodes WHERE monitor_id=?",
      {monitorID});
  if (!rows) return rows.error();
  if (rows->empty()) return platform::Ok();
  const MonitorAggregate agg = foldProbeNodeRows(*rows, errorSummary);
  if (now <= 0) now = Now();
  std::string sql =
      "UPDATE vk_monitors SET current_state=?, last_status_code=?, last_response_ms=?, "
      "last_error=?, last_checked_at=?, next_check_at=?, consecutive_failures=?, updated_at=?";
  if (agg.state == 1) sql += ", down_alert_count=0, last_down_alert_at=0";
  sql += " WHERE id=?";
  auto r = db.UpdatePrepared(sql, {agg.state, agg.status, agg.response, agg.last_error, agg.latest,
                                   agg.earliest_due, agg.most_failures, now, monitorID});
  if (!r) return r.error();
  return SyncMonitorProbeMeta(db, monitorID);
}

// Copies the state of a monitor in status 1 or 2 from its own columns into a first node row, only
// when it has none. An empty or multi node or region falls back to the local node and the default
// region, and missing due or creation times become now.
Result<void> EnsureMonitorProbeAssignmentsFromLegacy(Database& db, int64_t monitorID) {
  auto count = db.GetOnePrepared("SELECT COUNT(*) FROM vk_monitor_probe_nodes WHERE monitor_id=?",
                                 {monitorID});
  if (!count) return count.error();
  if (probeToInt64(&*count) > 0) return platform::Ok();
  auto row = db.GetRowPrepared(
      "SELECT probe_node_id, probe_region_code, next_check_at, last_checked_at, "
      "last_status_code, last_response_ms, current_state, consecutive_failures, created_at "
      "FROM vk_monitors WHERE id=? AND status IN (1,2)",
      {monitorID});
  if (!row) return row.error();
  if (!*row) return platform::Ok();
  const RowMap& m = **row;
  std::string node = Text(m, "probe_node_id");
  if (node.empty() || node == "multi") node = kLocalProbeNodeID;
  std::string region = Text(m, "probe_region_code");
  if (region.empty() || region == "multi") region = kDefaultProbeRegion;
  const int64_t now = Now();
  int64_t next = Int(m, "next_check_at");
  if (next <= 0) next = now;
  int64_t created = Int(m, "created_at");
  if (created <= 0) created = now;
  auto r = db.InsertPrepared(
      "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, probe_region_code, "
      "next_check_at, last_checked_at, last_status_code, last_response_ms, current_state, "
      "consecutive_failures, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {monitorID, node, region, next, Int(m, "last_checked_at"), Int(m, "last_status_code"),
       Int(m, "last_response_ms"), Int(m, "current_state"), Int(m, "consecutive_failures"), created,
       now});
  if (!r) return r.error();
  return platform::Ok();
}

// For a remote node this is one query. For the local node with nothing due, it finds due monitors
// still lacking node rows, gives each a row and queries again, so they appear in this same call.
Result<std::vector<DueMonitorRow>> ListDueMonitorRowsForProbeNode(Database& db,
                                                                  std::string_view rawNode,
                                                                  int64_t now, int64_t limit) {
  std::string node(platform::TrimSpace(rawNode));
  // A blank node name means the local node.
  if (node.empty()) node = kLocalProbeNodeID;
  auto due = DueOnNode(db, node, now, limit);
  if (!due) return due.error();
  if (!due->empty() || node != kLocalProbeNodeID) return due;
  auto legacy = db.GetAllPrepared(
      std::string(kDueSelect) +
          "m.next_check_at AS node_next_check_at FROM vk_monitors m INNER JOIN vk_users u ON "
          "u.id = m.user_id AND u.status = 1 WHERE m.status = 1 AND m.next_check_at <= ? AND "
          "(m.probe_node_id = '' OR m.probe_node_id = ?) AND NOT EXISTS (SELECT 1 FROM "
          "vk_monitor_probe_nodes mp WHERE mp.monitor_id = m.id) ORDER BY m.next_check_at ASC "
          "LIMIT ?",
      {now, kLocalProbeNodeID, limit});
  if (!legacy) return legacy.error();
  if (legacy->empty()) return due;
  for (const RowMap& row : *legacy) {
    // A monitor that fails to move is tried again in a later quiet tick.
    (void)EnsureMonitorProbeAssignmentsFromLegacy(db, Int(row, "id"));
  }
  return DueOnNode(db, node, now, limit);
}

// Builds a 64-bit value from 8 random bytes, with byte 0 lowest, and returns it modulo n, so n =
// 300 gives 0..299. An n of 1 or less, or a failed random read, gives 0.
int64_t randomInt63n(int64_t n) {
  if (n <= 1) return 0;
  auto bytes = platform::crypto::RandomBytes(8);
  if (!bytes || bytes->size() != 8) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*bytes)[i]);
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

// Spreads first checks over one interval, using 300 s when the interval is 0 or negative. For
// example, now 1000 with interval 60 gives a value in 1000..1059.
int64_t StaggeredNextCheckAt(int64_t now, int64_t intervalSec) {
  return now + randomInt63n(intervalSec > 0 ? intervalSec : 300);
}

// monitor_count counts distinct monitors in status 1 or 2 assigned to the node. A null db, a
// failed read and a missing row all give the same not-found error.
Result<ProbeNodeRecord> GetProbeNode(Database* db, std::string_view nodeID) {
  const Error not_found("probe node not found");
  if (db == nullptr) return not_found;
  auto row = db->GetRowPrepared(
      "SELECT n.*, (SELECT COUNT(DISTINCT mp.monitor_id) FROM vk_monitor_probe_nodes mp INNER "
      "JOIN vk_monitors m ON m.id = mp.monitor_id AND m.status IN (1,2) WHERE mp.probe_node_id "
      "= n.id) AS monitor_count FROM vk_probe_nodes n WHERE n.id=?",
      {std::string(platform::TrimSpace(nodeID))});
  if (!row || !*row) return not_found;
  return mapProbeNodeRow(**row);
}

// Chooses the alert label: a fixed label for a blank or local node, else the node's region label,
// then its name, then a region code other than the default or multi, and last the trimmed node id
// itself. Lookup failures fall through to the region and id.
std::string ProbeNodeAlertLabel(Database* db, std::string_view rawNode,
                                std::string_view rawRegion) {
  const std::string node(platform::TrimSpace(rawNode));
  if (node.empty() || node == kLocalProbeNodeID) return "主站";
  if (db != nullptr) {
    if (auto n = GetProbeNode(db, node)) {
      if (!n->RegionLabel.empty()) return n->RegionLabel;
      if (!n->Name.empty()) return n->Name;
    }
  }
  const std::string region(platform::TrimSpace(rawRegion));
  if (!region.empty() && region != kDefaultProbeRegion && region != "multi") return region;
  return node;
}

}  // namespace vorkel::monitor

// A monitor's check state per probe node (vk_monitor_probe_nodes) and its aggregate in the
// monitor's own row: node selection and saving, the node state machine, the due selection
// for the scheduler (with the move of monitors that predate node rows), the staggered first
// due time, and the node label of alert texts. The only node is the built-in "local".
//
// No lock and no transaction: each statement stands alone. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "platform/base/error.h"

namespace vorkel::monitor {

inline constexpr const char* kLocalProbeNodeID = "local";
inline constexpr const char* kDefaultProbeRegion = "default";

// A monitor's state on one node: one row of vk_monitor_probe_nodes.
struct MonitorProbeAssignment {
  int64_t MonitorID = 0;
  std::string ProbeNodeID;
  std::string ProbeRegionCode;
  int64_t NextCheckAt = 0;
  int64_t LastCheckedAt = 0;
  int LastStatusCode = 0;
  int LastResponseMs = 0;
  int CurrentState = 0;  // 0 unknown, 1 up, 2 down
  int64_t ConsecutiveFailures = 0;
  int DownAlertCount = 0;
  int64_t LastDownAlertAt = 0;

  bool operator==(const MonitorProbeAssignment&) const = default;
};

// A probe node of the read-only table vk_probe_nodes, with its monitor count.
struct ProbeNodeRecord {
  std::string ID;
  std::string Name;
  std::string RegionCode;
  std::string RegionLabel;
  std::string BaseURL;
  bool Enabled = false;
  int MaxMonitors = 0;
  int64_t LastHeartbeatAt = 0;
  int64_t LastTaskAt = 0;
  std::string AgentVersion;
  int Status = 0;
  int64_t MonitorCount = 0;  // distinct monitors in status 1 or 2 assigned to the node
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// One due monitor: every vk_monitors column, the owner's email, alert_email, alert_enabled
// and notify_on_recovery, node_next_check_at, and (when read from a node row) the row's
// state as node_current_state, node_consecutive_failures, node_down_alert_count and
// node_last_down_alert_at (the DingTalk keys are merged in later).
using DueMonitorRow = db::RowMap;

// What one applied check did to a node row.
struct ProbeNodeReport {
  int PreviousState = 0;   // before the check; 0 for a row made by it
  int NewState = 0;        // 1 up, 2 down
  int DownAlertCount = 0;  // the row's values before the check
  int64_t LastDownAlertAt = 0;
  std::optional<platform::Error> error;
};

// The requested IDs trimmed, without blanks and repeats, sorted; {"local"} when none is left.
std::vector<std::string> ResolveMonitorProbeNodeSelection(const std::vector<std::string>& ids);

// The assignments the requested IDs stand for: "local"/"default" for "local"; unknown IDs are
// dropped, and nothing left gives "local". The database is not consulted.
std::vector<MonitorProbeAssignment> ResolveMonitorProbeNodes(db::Database& db,
                                                             const std::vector<std::string>& ids);

// The monitor's node IDs from its node rows (by ID), else from its probe_node_id column,
// where "", "multi" and a failed read give "local". Fails only when the first read fails.
platform::Result<std::vector<std::string>> ListMonitorProbeNodeIDs(db::Database& db,
                                                                   int64_t monitorID);

// The monitor's node rows ordered by node ID; without rows the resolved "local" assignment.
platform::Result<std::vector<MonitorProbeAssignment>> ListMonitorProbeAssignments(
    db::Database& db, int64_t monitorID);

// Makes the monitor's node rows match the selection: rows of nodes no longer selected go,
// new nodes get a row first due at a random moment within one interval, kept rows keep
// their state and due time. Then rewrites the monitor's node markers.
platform::Result<void> SaveMonitorProbeNodes(db::Database& db, int64_t monitorID,
                                             const std::vector<std::string>& ids,
                                             int64_t intervalSec, int64_t now);

// Writes the monitor's probe_node_id and probe_region_code: the single node and "default",
// or "multi" twice for two or more nodes.
platform::Result<void> SyncMonitorProbeMeta(db::Database& db, int64_t monitorID);

// Applies one check result to the node row (made when missing) and to the monitor aggregate
// and node markers: one read of the monitor's node rows and one update of both tables (an
// insert before it when the row is new). A failed read writes nothing and returns its error.
// `known`, when set, is the node row as the caller has just read it (its state, failures
// and alert counters) for a monitor with no other node row; the read is skipped then.
ProbeNodeReport ApplyMonitorProbeNodeReport(db::Database& db, int64_t monitorID,
                                            std::string_view nodeID, std::string_view regionCode,
                                            int64_t intervalSec, bool isUp, int64_t statusCode,
                                            int64_t responseMs, std::string_view errorSummary,
                                            int64_t checkedAt,
                                            const MonitorProbeAssignment* known = nullptr);

// Folds the monitor's node rows into its state columns; no rows leave it untouched.
// last_error is the summary (at most 255 bytes, cut at a character boundary) while down.
platform::Result<void> SyncMonitorAggregateFromProbeNodes(db::Database& db, int64_t monitorID,
                                                          std::string_view errorSummary,
                                                          int64_t now);

// Gives a monitor without node rows one, carrying its old state and due time.
platform::Result<void> EnsureMonitorProbeAssignmentsFromLegacy(db::Database& db,
                                                               int64_t monitorID);

// Up to `limit` active monitors of active users due on the node by `now`, most overdue first.
// When nothing is due on "local", monitors that predate node rows are moved first.
platform::Result<std::vector<DueMonitorRow>> ListDueMonitorRowsForProbeNode(db::Database& db,
                                                                            std::string_view nodeID,
                                                                            int64_t now,
                                                                            int64_t limit);

// now + a random offset within the interval (300 when 0 or less).
int64_t StaggeredNextCheckAt(int64_t now, int64_t intervalSec);

// A random number in 0 .. n-1 from the cryptographic source; 0 for n <= 1 or a failed read.
int64_t randomInt63n(int64_t n);

// The node with its monitor count; "probe node not found" without a database, on a failed
// read and when there is no such node.
platform::Result<ProbeNodeRecord> GetProbeNode(db::Database* db, std::string_view nodeID);

// The node's name in alert texts: "主站" for "local" and blank; else its region label or
// name; else the region code unless "", "default" or "multi"; else the node ID.
std::string ProbeNodeAlertLabel(db::Database* db, std::string_view nodeID,
                                std::string_view regionCode);

// A row value as an integer: absent 0, integers as they are, doubles truncated, text parsed
// as a base-10 integer (0 when it is none).
int64_t probeToInt64(const db::Value* v);

}  // namespace vorkel::monitor

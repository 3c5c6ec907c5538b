// The monitoring engine: the scheduler that probes the due monitors of the built-in node on
// every tick, the retention loop that removes old check logs, and the handling of one check
// result (check log, node state, and the down, reminder and recovery alerts with their
// vk_alert_events rows).
//
// The prober, the alert notifiers and the clock are injectable so tests can pass fakes; the
// process-wide Start uses the real ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace vorkel::config {
struct Config;
struct MonitorConfig;
}  // namespace vorkel::config

namespace vorkel::monitor {
class Prober;
}  // namespace vorkel::monitor

namespace vorkel::notify {
class AlertMailer;
class DingTalkNotifier;
}  // namespace vorkel::notify

namespace vorkel::platform {
class Clock;
}  // namespace vorkel::platform

namespace vorkel::engine {

// Where alerts go and what time it is. A null member means the process's own: the mail
// notifiers of DefaultAlertMailer(), the DingTalk notifiers of DefaultDingTalkNotifier() and
// the alert clock. None is owned; each must outlive its use.
struct Notifiers {
  notify::AlertMailer* mailer = nullptr;
  notify::DingTalkNotifier* dingtalk = nullptr;
  const platform::Clock* clock = nullptr;
};

// Applies one check of the monitor in `row` (a due row with the owner's DingTalk keys merged
// in) on node `nodeID`/`regionCode`: writes the check log, moves the node state and the
// monitor aggregate, and decides the alerts: a first down alert when the node turns down
// (also late, when no channel was open at the start of the outage), reminders while it stays
// down at the gaps of alert_reminder_intervals_sec up to alert_max_down_mails alerts, and a
// recovery row (with notices when the owner wants them) when it comes back up. Every event
// writes a mail row in vk_alert_events and a DingTalk row when that channel is used;
// mail_sent and channel_sent mean handed to the notifier. `cfg` may be null (all monitor
// settings zero); `checkedAt` of 0 or less means now. Database failures are not reported and
// do not stop the later steps. Never waits for a send. Thread-safe for different monitors;
// the caller keeps one monitor and node from being applied twice at once.
void ApplyProbeReport(db::Database* db, const config::Config* cfg,
                      const db::RowMap* row, std::string_view nodeID,
                      std::string_view regionCode, int64_t checkedAt, int64_t statusCode,
                      int64_t responseMs, bool isUp, std::string_view errorType,
                      std::string_view errorMessage, const Notifiers& notifiers = {});

// Whether the next reminder is due at `now` after `count` down alerts, the last at `lastAt`:
// false below one alert, at alert_max_down_mails (6 when 0 or less) or without a last time;
// else true once the gap of DownAlertReminderGapSec has passed.
bool ShouldSendDownReminder(int64_t count, int64_t lastAt, int64_t now,
                            const config::MonitorConfig& settings);

// The wait after the last of `count` down alerts: element count-1 of `intervals` (the
// default list 180, 360, 600, 1800, 3600 when empty), the last one when the list is shorter.
int64_t DownAlertReminderGapSec(int64_t count, const std::vector<int64_t>& intervals);

// The form field of alert_reminder_intervals_sec: the positive decimal integers between the
// commas, in order, repeats kept; anything else is dropped. Blank text: an empty list.
std::vector<int64_t> ParseReminderIntervals(std::string_view text);
// The list (the default list when empty) joined by "," without spaces.
std::string FormatReminderIntervals(const std::vector<int64_t>& intervals);

struct EngineOptions {
  monitor::Prober* prober = nullptr;  // nullptr: monitor::DefaultProber()
  Notifiers notifiers;
  // The retention loop's sleep between purges. Default six hours.
  int64_t retention_period_sec = 21600;
};

// The scheduler and retention loops with the probe worker threads, which are made as the
// concurrency bound needs them (at most 200) and kept for every later batch, so their
// transfer handles are reused. Thread-safe. The destructor stops the loops, waits for the
// running batch and joins every thread.
class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the retention and scheduler loops with the tick period of the effective monitor
  // settings (`loaded` when nothing is in effect yet, else the defaults) and logs one line.
  // Both loops run whatever worker_enabled says; each batch decides for itself. Calls after
  // the first do nothing.
  void Start(const config::Config* loaded);

  // One tick: probes up to batch_size due monitors of node "local", at most
  // max_concurrent_probes at once, skipping monitors already being probed, and returns once
  // every probe of the tick has ended. Nothing without a database, a configuration or
  // worker_enabled.
  void runBatch();

  // One purge: check logs older than the retention days are removed. `days` holds the days
  // in force and is replaced by those of the effective settings when there are any. The
  // count of rows deleted plus tables dropped; 0 when skipped or failed.
  int64_t retentionPass(int64_t* days);

  // Writes the check-log rows queued so far (they are written in batches at least every
  // 500 ms, at the end of each tick and when the engine is destroyed).
  void flushCheckLogs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the process's engine once (see Engine::Start). It runs for the life of the process.
void Start(const config::Config* loaded);

// Writes the check-log rows the process's engine still holds; for the end of the process.
// Nothing when the engine was never started.
void FlushCheckLogs();

}  // namespace vorkel::engine

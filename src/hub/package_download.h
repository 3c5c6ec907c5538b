// The background download of the software package the hub offers: one job at a time, resumed
// from its ".part" file by Range, retried up to five times, its progress published in one
// status record (also kept in "cache/ota-download.json"), the file tested against the
// announced SHA-256 and then moved into place under its final name. The package is never
// installed or run.
//
// Thread-safe: the record, the busy flag and the running job's cancel live behind one
// process-wide lock (the download lock), held only for short in-memory steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "hub/packages.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::hub {

// The job's status record.
struct otaDownloadStatus {
  std::string State;          // "idle", "running", "paused", "error" or "done"; "" reads as idle
  std::string Filename;       // package being fetched; left out of the JSON when empty
  int64_t Received = 0;       // bytes in the part file, the resumed part included
  int64_t Total = 0;          // expected size; 0 when unknown
  int Percent = 0;            // 0 to 100
  int64_t SpeedBPS = 0;       // over the last speed window; 0 when not measured
  std::string Error;          // why it failed or paused; left out when empty
  int64_t UpdatedAt = 0;      // Unix seconds of the last change
  std::string NoRangeNotice;  // set once a server ignored a resume; left out when empty

  // {"state", ["filename"], "received", "total", "percent", "speed_bps", ["error"],
  //  "updated_at", ["no_range_notice"]}
  platform::json::Value ToJSON() const;
};

// Why a start was refused when a complete package is already on disk.
struct otaPackageExistsError {
  std::string Filename;  // the file found
  std::string Version;   // parseOTAVersionFromName(Filename)
  // "%s 版本已存在" with the version, or "?" when it is empty.
  std::string Message() const;
};

// Accepts a job and starts its background task with the status "running", or refuses it:
// "已有下载任务进行中" while a job is busy, the package query's own texts, "文件名校验失败",
// otaPackageExistsError (also stored in *exists when given) without `overwrite`, or
// "无法删除旧升级包：%v". A refused start leaves the record as it was. `debug` (also on with
// app.debug) adds the task's retry log lines.
platform::Result<void> StartOTADownload(bool debug, bool overwrite,
                                        otaPackageExistsError* exists = nullptr);

// Stops the running job, if any, at once (also while it waits between attempts), and marks a
// running record paused with "已取消". The busy flag clears when the task has left.
void CancelOTADownload();

// Resets a finished, failed or paused record to idle; does nothing while a job is busy.
void DismissOTADownloadStatus();

// A copy of the record, "" read as "idle". Loads the saved status first, once per process.
otaDownloadStatus otaStatusSnapshot();

// True when `name` (reduced to its base name) is the part file of the job that is busy now.
bool IsRunningOTAPartFile(std::string_view name);

// Test hooks. Every pause of the job (between attempts, between rename tries) goes through
// `sleep`, which gets the pause it stands for and returns the pause to make; a cancel still
// cuts a pause between attempts short. `steady_ms` is the clock of the progress reports and
// the speed window. `fetch` replaces the hub query. Empty members restore the real ones.
struct OTADownloadHooks {
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> sleep;
  std::function<int64_t()> steady_ms;
  std::function<platform::Result<hubOTAPackage>(bool debug)> fetch;
};
void SetOTADownloadHooksForTest(OTADownloadHooks hooks);
// Waits up to `timeout` for the busy flag to clear; true when it did.
bool WaitOTADownloadIdleForTest(std::chrono::milliseconds timeout);
// Forgets the record and the load of the saved status (the job must not be busy).
void ResetOTADownloadForTest();

// Implementation details follow
namespace detail {

// The progress reports of one transfer: at most one per 500 ms; the speed is measured over a
// window of at least one second and is 0 in a report made earlier in a window.
class ProgressMeter {
 public:
  explicit ProgressMeter(int64_t now_ms) : last_report_ms_(now_ms), window_start_ms_(now_ms) {}
  // Adds `bytes`; when a report is due, returns true and sets *speed.
  bool Add(int64_t bytes, int64_t now_ms, int64_t* speed);

 private:
  int64_t last_report_ms_;
  int64_t window_start_ms_;
  int64_t window_bytes_ = 0;
};

// Percent of received in total, integer division, at most 100; 0 without a total.
int OTAPercent(int64_t received, int64_t total);

// Moves `source` over `target`: up to 8 renames (pausing 80 to 560 ms between them), then a
// copy. `rename_fn` stands in for rename(2) in tests (returns 0 or sets errno).
platform::Result<void> otaReplaceFile(
    const std::string& source, const std::string& target,
    const std::function<int(const char*, const char*)>& rename_fn = nullptr);

// The complete package on disk for `name`: root/name when it is a non-empty file, else the
// newest listed complete package of the same name or version.
bool otaFindExistingCompleteZip(const std::string& root, std::string_view name, std::string* found);

}  // namespace detail

}  // namespace vorkel::hub

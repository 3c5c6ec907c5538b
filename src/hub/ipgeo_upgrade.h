// The IP-database upgrade: one background job at a time downloads the hub's ZIP package of
// one kind, checks its size and SHA-256, unpacks the single xdb file it holds, checks that
// file as an xdb database of that kind, installs it at the configured path and hot-reloads
// the databases. The installed file is replaced only by a complete, checked copy and is put
// back when the reload refuses the new one. Also the installed files' details and the
// meta file that records what was installed.
//
// Thread safety: every function may be called from any thread. One lock (the IP-database
// status lock) guards the status and the busy flag; it is never held across the hub lookup,
// the download, the unpack or the reload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hub/packages.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::hub {

// Caps: the package and the unpacked xdb file, 80 MiB each.
inline constexpr int64_t kIpgeoPackageCap = 80ll << 20;
inline constexpr int64_t kIpgeoXdbCap = 80ll << 20;

// The job status.
struct ipgeoDownloadStatus {
  std::string State;  // "idle", "running", "error" or "done"
  std::string Kind;   // requested kind
  std::string Filename;
  int64_t Received = 0;
  int64_t Total = 0;  // 0: unknown
  int Percent = 0;    // 0..90 downloading, 90 verified, 100 done
  int64_t SpeedBPS = 0;
  std::string Error;
  int64_t UpdatedAt = 0;  // Unix seconds

  // {"state", "kind"?, "filename"?, "received", "total", "percent", "speed_bps", "error"?,
  //  "updated_at"}; members marked "?" are left out when empty.
  platform::json::Value ToJSON() const;
};

// A copy of the status; an empty state reads "idle".
ipgeoDownloadStatus ipgeoStatusSnapshot();

// Applies `change` to the status under the lock, stamps `UpdatedAt`, then mirrors the status
// to cache/ipgeo-download.json (failures ignored).
void setIpgeoStatus(const std::function<void(ipgeoDownloadStatus&)>& change);

// Validates the kind (trimmed, any case: "v4" or "v6"), looks the package up and starts the
// job. Fails with "kind 无效", "已有 IP 库下载任务进行中", the lookup's error, "官方暂无登记该类型
// IP 库", or "官方 IP 库类型与请求不符" when the hub names another kind; the status is left as
// it was then. No error means the job runs.
platform::Result<void> StartIpgeoDownload(std::string_view kind);

// The job's body: download, verify, unpack, install, record, reload. Returns the failure
// text the status shows.
platform::Result<void> runIpgeoDownloadAndInstall(const hubIpgeoPackage& pkg);

// Unpacks the one entry of the ZIP at `zip_path`, whose base name must be `name`, to
// `target` through "<target>.tmp". Fails with "打开 zip 失败: %v", "zip 内须恰好一个文件",
// "zip 内文件名须为 %s", "非法路径", "xdb 过大" (declared or actual size over the cap) or the
// reader's error (bad checksum, wrong size); `target` is untouched on every failure.
platform::Result<void> extractIpgeoZipSingleXdb(const std::string& zip_path,
                                                const std::string& target,
                                                const std::string& name);

// Checks that `path` is an xdb database of `kind` ("v4"/"v6"): header, structure version,
// index pointers inside the file, and one lookup. Fails with "IP 库文件无效: %v".
platform::Result<void> verifyIpgeoXdb(const std::string& path, std::string_view kind);

// Clears a finished job's status (state not "running" and no job busy); nothing otherwise.
void DismissIpgeoDownloadStatus();

// The progress counter of one download. Not thread-safe: one copy loop owns it.
class ipgeoProgressWriter {
 public:
  explicit ipgeoProgressWriter(int64_t total, const platform::Clock& clock = platform::AlertClock())
      : total_(total), clock_(clock) {}
  // Counts `n` bytes and publishes progress at most every 200 ms.
  void Write(size_t n);
  int64_t received() const { return recv_; }

 private:
  const int64_t total_;
  const platform::Clock& clock_;
  int64_t recv_ = 0;
  int64_t lastAt_ = 0;  // ms; 0 before the first write
  int64_t lastN_ = 0;
  int64_t speed_ = 0;
  int64_t forceAt_ = 0;
};

// The percentage of `recv` of `total` during the transfer: 0..90, at least 1 once bytes came.
int ipgeoDownloadPercent(int64_t recv, int64_t total);

// One entry of cache/ipgeo_meta.json.
struct ipgeoMetaEntry {
  int64_t published_at = 0;
  std::string sha256;
  std::string filename;
  int64_t installed_at = 0;
  platform::json::Value ToJSON() const;
};
struct ipgeoMeta {
  std::optional<ipgeoMetaEntry> v4;
  std::optional<ipgeoMetaEntry> v6;
};

// The meta file; missing or unreadable gives no entries, a broken one what decoded before.
ipgeoMeta loadIpgeoMeta();
// Replaces the entry of `kind` ("v6", else v4), keeping the other; written atomically.
platform::Result<void> saveIpgeoMetaKind(std::string_view kind, int64_t published_at,
                                         const std::string& sha256, const std::string& filename,
                                         int64_t installed_at);

// {"path", "abs_path", "exists", "size_bytes", "modified_at"} of `path` under `root`.
platform::json::Value ipgeoFileInfo(const std::string& root, std::string_view path);

// The configured database path of `kind`, trimmed, its default when blank.
std::string ipgeoConfiguredPath(std::string_view kind);
// That path resolved against `root` (an absolute path stays).
std::string ipgeoInstallPath(const std::string& root, std::string_view kind);

// The working directory, "" when it cannot be read.
std::string ipgeoWorkingDir();

// The check endpoint's object of one kind: the hub's offer against the installed file.
platform::json::Value ipgeoCheckKind(std::string_view kind);

// True while a job runs. Tests only.
bool IpgeoDownloadBusyForTest();
// Forgets status and busy flag. Tests only; no job may run.
void ResetIpgeoDownloadForTest();

}  // namespace vorkel::hub

/*
 * Runs at most one background IP-database upgrade and publishes its progress. StartIpgeoDownload
 * checks the kind, claims the busy flag, looks up the hub package and hands it to a detached
 * thread running runIpgeoDownloadAndInstall. That job streams the ZIP to a ".part" file and checks
 * its SHA-256. It then unpacks and verifies the xdb into a ".new" file beside the target.
 * InstallAndReload swaps it in with a ".bak" fallback, and the installed version is recorded in
 * the meta file. Every status change goes through setIpgeoStatus, which updates the mutex-guarded
 * status and then rewrites the JSON mirror outside that lock.
 */
#include "hub/ipgeo_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config_file.h"
#include "config/runtime_config.h"
#include "hub/download_url.h"
#include "hub/ota_files.h"
#include "ipgeo/ipgeo.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/httpclient/httpclient.h"

namespace vorkel::hub {
namespace {

using platform::Error;
using platform::Result;
using platform::json::Value;
namespace fs = platform::fs;
namespace httpclient = platform::httpclient;

// These paths are relative, so they resolve against the process's working directory at the time of
// each call.
constexpr char kStatusMirror[] = "cache/ipgeo-download.json";
constexpr char kMetaFile[] = "cache/ipgeo_meta.json";
constexpr char kDownloadDir[] = "cache/ipgeo-download";
// The whole package transfer may take up to 15 minutes, far longer than the hub's own GET
// timeouts.
constexpr auto kDownloadTimeout = std::chrono::seconds(900);
constexpr int64_t kReportEveryMs = 200;

// Guards the two members below. Never held across I/O.
std::mutex status_mu;
// Starts with an empty State, which every reader reports as "idle".
ipgeoDownloadStatus status;  // guarded by status_mu
// Kept apart from State because it stays true from the claim in StartIpgeoDownload, through the
// hub lookup, until the job thread has written its final status.
bool busy = false;           // guarded by status_mu
// Serialises the mirror writes so the file ends with the newest status. Taken before
// status_mu, never inside it.
std::mutex mirror_mu;

int64_t NowUnix() { return platform::AlertClock().NowUnix(); }

std::string ErrnoText() { return std::strerror(errno); }

// mirror_mu is held across both the snapshot and the write, so the writer that takes it later also
// takes the newer snapshot, and the file ends with the latest status.
void MirrorStatus() {
  std::scoped_lock mirror(mirror_mu);
  Value v;
  {
    std::scoped_lock lock(status_mu);
    v = status.ToJSON();
  }
  (void)fs::MkdirAll("cache", 0755);
  (void)fs::WriteFile(kStatusMirror, platform::json::Encode(v), 0644);
}

// "", ".", ".." and names with control characters could leave the download directory or
// confuse the file system; the hub has no business sending them.
bool SafePackageName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // Only C0 controls and DEL are refused; bytes from 0x80 up pass, so UTF-8 names are accepted.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<std::string> PackageName(const hubIpgeoPackage& pkg) {
  // A blank hub filename falls back to one built from the kind, e.g. kind "v4" gives
  // "ip2region_v4.zip".
  if (platform::TrimSpace(pkg.filename).empty()) return "ip2region_" + pkg.kind + ".zip";
  std::string name = filepathBaseSafe(pkg.filename);
  if (!SafePackageName(name)) return Error("官方 IP 库文件名无效");
  return name;
}

struct Download {
  int64_t bytes = 0;
  bool over_cap = false;
};

// Streams the package into `part_path`, counting progress; "下载失败: %v", "下载 HTTP %d",
// "包体积超过上限" or the file's error. The part file is removed on every failure.
Result<Download> FetchPackage(const hubIpgeoPackage& pkg, const std::string& part_path) {
  // O_TRUNC discards bytes left by an earlier attempt that the caller's removal could not clear.
  int fd = ::open(part_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::Errorf("open %s: %s", part_path, ErrnoText());
  // The response headers do not reach the body sink, so the descriptor's size is the total
  // while the bytes flow.
  int64_t total = pkg.size_bytes;
  // The hub's declared size becomes Total; zero leaves the percentage at 0 until the job sets
  // Total from the bytes received.
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.Total = total;
    s.Received = 0;
    s.Percent = 0;
    s.SpeedBPS = 0;
  });
  ipgeoProgressWriter progress(total);
  Download d;
  std::string write_error;
  httpclient::Request req;
  req.url = pkg.package_url;
  req.timeout = kDownloadTimeout;
  req.max_redirects = 10;
  // One byte past the cap lets the client mark a body as truncated instead of silently stopping
  // exactly at the cap.
  req.body_limit = static_cast<size_t>(kIpgeoPackageCap) + 1;
  // The guard's redirect check goes on the request and its address policy on the client options,
  // so both apply to every hop.
  DownloadGuard guard = NewDownloadGuard(pkg.package_url);
  req.check_redirect = guard.check_redirect;
  req.body_sink = [&](std::string_view chunk) {
    // The check comes before any write, so the part file never grows past the cap. Example: with
    // the cap minus 10 bytes already written, a 64-byte chunk is refused whole.
    if (d.bytes + static_cast<int64_t>(chunk.size()) > kIpgeoPackageCap) {
      d.over_cap = true;
      return false;
    }
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write is treated as a failure too, so the loop cannot spin forever on a file
      // that accepts nothing.
      if (n <= 0) {
        write_error = platform::Errorf("write %s: %s", part_path, ErrnoText()).message();
        return false;
      }
      // Only bytes actually written are counted, so a partial write advances the chunk and
      // progress by exactly n.
      d.bytes += n;
      progress.Write(static_cast<size_t>(n));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  httpclient::ClientOptions options;
  options.address_policy = guard.address_policy;
  auto resp = httpclient::Do(options, req);
  // The descriptor is closed before any result is judged, so no path leaks it. Its failure is
  // reported only after every transfer error.
  bool closed = ::close(fd) == 0;
  auto fail = [&](Error e) -> Result<Download> {
    (void)fs::RemoveIfExists(part_path);
    return e;
  };
  // The cap is checked first so a refused chunk reports the size limit, whatever error the client
  // returns for the aborted body.
  if (d.over_cap || (resp && resp->body_truncated)) return fail(Error("包体积超过上限"));
  // A disk write failure outranks the client's error, which only reflects the sink stopping.
  if (!write_error.empty()) return fail(Error(write_error));
  if (!resp) return fail(platform::Errorf("下载失败: %v", resp.error()));
  if (resp->status != 200) return fail(platform::Errorf("下载 HTTP %d", resp->status));
  if (!closed) return fail(platform::Errorf("close %s: %s", part_path, ErrnoText()));
  return d;
}

// Moves the checked file `staged` to `target`, reloads, and puts the previous file back when
// the reload refuses it. The readers in service stay as they were on a failure.
Result<void> InstallAndReload(const std::string& root, const std::string& staged,
                              const std::string& target) {
  const std::string backup = target + ".bak";
  const bool had_old = fs::IsRegularFile(target);
  // If this rename fails nothing has changed yet, so the error is returned without restoring.
  if (had_old && ::rename(target.c_str(), backup.c_str()) != 0) {
    return platform::Errorf("rename %s %s: %s", target, backup, ErrnoText());
  }
  // Puts the backup back, or removes the freshly placed file when no old one existed, so the
  // target returns to its previous state.
  auto restore = [&] {
    if (had_old) {
      (void)::rename(backup.c_str(), target.c_str());
    } else {
      (void)fs::RemoveIfExists(target);
    }
  };
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    Error e = platform::Errorf("rename %s %s: %s", staged, target, ErrnoText());
    (void)fs::RemoveIfExists(staged);
    restore();
    return e;
  }
  config::PersistIPGeoDefaultsIfNeeded();
  // Both families reload from their configured paths, so the kind not being upgraded is reopened
  // from its current file.
  if (auto r = ipgeo::InitIPGeo(root, ipgeoConfiguredPath("v4"), ipgeoConfiguredPath("v6"));
      !r) {
    restore();
    return platform::Errorf("热加载失败，已恢复原库文件: %v", r.error());
  }
  // The backup survives until the reload accepted the new file, so restore always has something to
  // put back until then.
  if (had_old) (void)fs::RemoveIfExists(backup);
  return platform::Ok();
}

}  // namespace

Value ipgeoDownloadStatus::ToJSON() const {
  Value v = Value::Object();
  v.Set("state", State.empty() ? "idle" : State);
  if (!Kind.empty()) v.Set("kind", Kind);
  if (!Filename.empty()) v.Set("filename", Filename);
  v.Set("received", Received);
  v.Set("total", Total);
  v.Set("percent", Percent);
  v.Set("speed_bps", SpeedBPS);
  if (!Error.empty()) v.Set("error", Error);
  v.Set("updated_at", UpdatedAt);
  return v;
}

ipgeoDownloadStatus ipgeoStatusSnapshot() {
  std::scoped_lock lock(status_mu);
  ipgeoDownloadStatus s = status;
  if (s.State.empty()) s.State = "idle";
  return s;
}

void setIpgeoStatus(const std::function<void(ipgeoDownloadStatus&)>& change) {
  {
    std::scoped_lock lock(status_mu);
    if (status.State.empty()) status.State = "idle";
    // `change` runs while status_mu is held, so it must not call setIpgeoStatus or anything else
    // that locks it.
    change(status);
    status.UpdatedAt = NowUnix();
  }
  MirrorStatus();
}

Result<void> StartIpgeoDownload(std::string_view kind_in) {
  // " V4 " becomes "v4"; anything other than "v4" or "v6" after this is refused.
  std::string kind = platform::ToLower(platform::TrimSpace(kind_in));
  if (kind != "v4" && kind != "v6") return Error("kind 无效");
  {
    std::scoped_lock lock(status_mu);
    // The flag is claimed before the hub lookup, so a second caller is refused even while the
    // first is still looking up.
    if (busy) return Error("已有 IP 库下载任务进行中");
    busy = true;
  }
  auto clear_busy = [] {
    std::scoped_lock lock(status_mu);
    busy = false;
  };
  auto pkg = fetchHubIpgeoPackage(kind);
  if (!pkg) {
    clear_busy();
    return pkg.error();
  }
  if (!pkg->has_value()) {
    clear_busy();
    return Error("官方暂无登记该类型 IP 库");
  }
  hubIpgeoPackage p = std::move(**pkg);
  // Installing a v6 file in place of the v4 one would turn off a family.
  if (p.kind != kind) {
    clear_busy();
    return Error("官方 IP 库类型与请求不符");
  }
  // The status shows "running" before the thread exists, so a poller never sees a stale state
  // between return and job start.
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.State = "running";
    s.Kind = kind;
    s.Filename = p.filename;
    s.Received = 0;
    s.Total = p.size_bytes;
    s.Percent = 0;
    s.SpeedBPS = 0;
    s.Error.clear();
  });
  // Without a thread the job never runs: say so rather than leave it "running" and busy.
  try {
    std::thread([p = std::move(p)] {
      // Preset so that a non-standard exception, swallowed by the bare catch, still ends as an
      // error.
      Result<void> r = Error("internal error");
      try {
        r = runIpgeoDownloadAndInstall(p);
      } catch (const std::exception& e) {
        r = platform::Errorf("internal error: %s", e.what());
      } catch (...) {
      }
      if (!r) platform::Logf("warn: [ipgeo] IP 库升级失败: %v", r.error());
      // The final status is written before busy is cleared, so a caller that finds busy false also
      // finds the finished state.
      setIpgeoStatus([&](ipgeoDownloadStatus& s) {
        if (r) {
          s.State = "done";
          s.Percent = 100;
          s.Error.clear();
        } else {
          s.State = "error";
          s.Error = r.error().message();
        }
      });
      std::scoped_lock lock(status_mu);
      busy = false;
    }).detach();
  } catch (const std::system_error& e) {
    setIpgeoStatus([&](ipgeoDownloadStatus& s) {
      s.State = "error";
      s.Error = e.what();
    });
    clear_busy();
    return Error(e.what());
  }
  return platform::Ok();
}

Result<void> runIpgeoDownloadAndInstall(const hubIpgeoPackage& pkg) {
  std::string root = ipgeoWorkingDir();
  // An unreadable working directory stops the job, since every later path is built from it.
  if (root.empty()) return platform::Errorf("getwd: %s", ErrnoText());
  const std::string dir = fs::Join(root, kDownloadDir);
  if (auto r = fs::MkdirAll(dir, 0755); !r) return r.error();
  auto named = PackageName(pkg);
  if (!named) return named.error();
  const std::string name = *named;
  const std::string package_path = fs::Join(dir, name);
  const std::string part_path = package_path + ".part";
  (void)fs::RemoveIfExists(part_path);

  auto fetched = FetchPackage(pkg, part_path);
  if (!fetched) return fetched.error();
  const Download d = *fetched;
  // The hub's digest is lowered before comparison, so an uppercase hex value from the hub still
  // matches.
  auto digest = platform::crypto::Sha256File(part_path);
  if (!digest || platform::crypto::HexEncode(*digest) != platform::ToLowerASCII(pkg.sha256)) {
    (void)fs::RemoveIfExists(part_path);
    return Error("SHA256 校验失败");
  }
  (void)fs::RemoveIfExists(package_path);
  if (::rename(part_path.c_str(), package_path.c_str()) != 0) {
    Error e = platform::Errorf("rename %s %s: %s", part_path, package_path, ErrnoText());
    (void)fs::RemoveIfExists(part_path);
    return e;
  }
  // 90 marks the package as downloaded and checked; unpacking and reloading fill the rest up to
  // 100.
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.Received = d.bytes;
    // A hub that declared no size gets the received byte count as Total.
    if (s.Total < 1) s.Total = d.bytes;
    s.Percent = 90;
    s.SpeedBPS = 0;
  });

  // Any kind other than "v6" is handled as v4.
  const std::string kind = pkg.kind == "v6" ? "v6" : "v4";
  const std::string xdb_name = "ip2region_" + kind + ".xdb";
  const std::string target = ipgeoInstallPath(root, kind);
  if (auto r = fs::MkdirAll(fs::Dir(target), 0755); !r) return r.error();
  // The staged file sits beside the target, so the later rename stays within one file system.
  const std::string staged = target + ".new";
  if (auto r = extractIpgeoZipSingleXdb(package_path, staged, xdb_name); !r) return r.error();
  if (auto ok = verifyIpgeoXdb(staged, kind); !ok) {
    (void)fs::RemoveIfExists(staged);
    return ok.error();
  }
  (void)fs::RemoveIfExists(package_path);
  if (auto r = InstallAndReload(root, staged, target); !r) return r.error();
  (void)saveIpgeoMetaKind(kind, pkg.published_at, platform::ToLowerASCII(pkg.sha256),
                          pkg.filename, NowUnix());
  platform::Logf("info: [ipgeo] IP 库已更新并热加载: %s", target);
  return platform::Ok();
}

void DismissIpgeoDownloadStatus() {
  {
    std::scoped_lock lock(status_mu);
    // A running job or a held busy flag leaves the status untouched, so its progress cannot be
    // wiped.
    if (busy || status.State == "running") return;
    status = ipgeoDownloadStatus{};
    status.State = "idle";
    status.UpdatedAt = NowUnix();
  }
  MirrorStatus();
}

int ipgeoDownloadPercent(int64_t recv, int64_t total) {
  // An unknown or zero total gives 0 and avoids a division by zero.
  if (total <= 0) return 0;
  // recv is at most the 80 MiB cap plus a chunk, so the product cannot overflow.
  int64_t p = recv * 90 / total;
  // Clamped because the received bytes may pass a hub total that was understated.
  if (p > 90) p = 90;
  // Example: 1 byte of 80 MiB rounds to 0 and is raised to 1; 40 MiB of 80 MiB gives 45.
  if (p == 0 && recv > 0) p = 1;
  return static_cast<int>(p);
}

void ipgeoProgressWriter::Write(size_t n) {
  recv_ += static_cast<int64_t>(n);
  const int64_t now = clock_.NowMillis();
  // The first write only sets the baseline; no speed or status is published yet.
  if (lastAt_ == 0) {
    lastAt_ = forceAt_ = now;
    lastN_ = recv_;
    return;
  }
  const int64_t elapsed = now - lastAt_;
  if (elapsed < kReportEveryMs) return;
  // Example: 1,000,000 bytes over 250 ms gives 1,000,000 × 1000 / 250 = 4,000,000 B/s.
  speed_ = static_cast<int64_t>(static_cast<double>(recv_ - lastN_) * 1000.0 /
                                static_cast<double>(elapsed));
  lastAt_ = forceAt_ = now;
  lastN_ = recv_;
  const int percent = ipgeoDownloadPercent(recv_, total_);
  const int64_t recv = recv_, total = total_, speed = speed_;
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.State = "running";
    s.Received = recv;
    s.Total = total;
    s.Percent = percent;
    s.SpeedBPS = speed;
  });
}

Value ipgeoMetaEntry::ToJSON() const {
  Value v = Value::Object();
  v.Set("published_at", published_at);
  v.Set("sha256", sha256);
  v.Set("filename", filename);
  v.Set("installed_at", installed_at);
  return v;
}

ipgeoMeta loadIpgeoMeta() {
  ipgeoMeta meta;
  auto text = fs::ReadFile(kMetaFile);
  // A missing or unreadable file yields a meta with neither entry.
  if (!text) return meta;
  auto parsed = platform::json::Parse(*text);
  if (!parsed || !parsed->is_object()) return meta;
  auto entry = [&](const char* key) -> std::optional<ipgeoMetaEntry> {
    const Value* e = parsed->FindField(key);
    // A kind whose entry is absent or not an object stays empty; fields that fail to decode keep
    // their zero defaults.
    if (e == nullptr || !e->is_object()) return std::nullopt;
    ipgeoMetaEntry m;
    (void)platform::json::GetInt(*e, "published_at", &m.published_at);
    (void)platform::json::GetString(*e, "sha256", &m.sha256);
    (void)platform::json::GetString(*e, "filename", &m.filename);
    (void)platform::json::GetInt(*e, "installed_at", &m.installed_at);
    return m;
  };
  meta.v4 = entry("v4");
  meta.v6 = entry("v6");
  return meta;
}

Result<void> saveIpgeoMetaKind(std::string_view kind, int64_t published_at,
                               const std::string& sha256, const std::string& filename,
                               int64_t installed_at) {
  (void)fs::MkdirAll("cache", 0755);
  // The other kind's entry is carried over from the current file, so only `kind` changes.
  ipgeoMeta meta = loadIpgeoMeta();
  ipgeoMetaEntry e{published_at, sha256, filename, installed_at};
  if (kind == "v6") {
    meta.v6 = e;
  } else {
    meta.v4 = e;
  }
  Value v = Value::Object();
  if (meta.v4) v.Set("v4", meta.v4->ToJSON());
  if (meta.v6) v.Set("v6", meta.v6->ToJSON());
  // A crash halfway through must not leave a meta file that no longer decodes.
  return fs::WriteFileAtomic(kMetaFile, platform::json::EncodeIndent(v), 0644);
}

Value ipgeoFileInfo(const std::string& root, std::string_view path_in) {
  std::string path(platform::TrimSpace(path_in));
  // A relative path is joined to root; a blank one leaves abs empty and reports the file as
  // missing.
  std::string abs = path.empty() || path.front() == '/' ? path : fs::Join(root, path);
  Value v = Value::Object();
  v.Set("path", path);
  v.Set("abs_path", abs);
  struct stat st {};
  // A directory at the path counts as not existing.
  bool exists = !abs.empty() && ::stat(abs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  v.Set("exists", exists);
  v.Set("size_bytes", exists ? static_cast<int64_t>(st.st_size) : int64_t{0});
  v.Set("modified_at", exists ? static_cast<int64_t>(st.st_mtim.tv_sec) : int64_t{0});
  return v;
}

std::string ipgeoConfiguredPath(std::string_view kind) {
  auto cfg = config::GetConfig();
  std::string path;
  // Without a loaded config, both kinds use their default paths.
  if (cfg != nullptr) {
    path = std::string(platform::TrimSpace(kind == "v6" ? cfg->IPGeo.V6XdbPath
                                                        : cfg->IPGeo.V4XdbPath));
  }
  if (path.empty()) {
    path = std::string(kind == "v6" ? config::kDefaultIPGeoV6Path : config::kDefaultIPGeoV4Path);
  }
  return path;
}

std::string ipgeoInstallPath(const std::string& root, std::string_view kind) {
  std::string path = ipgeoConfiguredPath(kind);
  // An absolute path is only cleaned; a relative one resolves under root.
  return path.front() == '/' ? fs::Clean(path) : fs::Join(root, path);
}

std::string ipgeoWorkingDir() {
  char buf[4096];
  // Paths longer than the buffer make getcwd fail, which reads as "".
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

Value ipgeoCheckKind(std::string_view kind) {
  Value v = Value::Object();
  // Every key is preset so the replies for a lookup error and for no package keep the same shape;
  // "status" appears only when the hub offers a package.
  v.Set("hub", nullptr);
  v.Set("kind", std::string(kind));
  v.Set("available", false);
  v.Set("updatable", false);
  v.Set("error", "");
  auto pkg = fetchHubIpgeoPackage(kind);
  if (!pkg) {
    v.Set("error", pkg.error().message());
    return v;
  }
  if (!pkg->has_value()) return v;
  const hubIpgeoPackage& p = **pkg;
  v.Set("available", true);
  v.Set("hub", Value::Object()
                   .Set("release_date", p.release_date)
                   .Set("published_at", p.published_at)
                   .Set("filename", p.filename)
                   .Set("size_bytes", p.size_bytes)
                   .Set("sha256", p.sha256)
                   .Set("title", p.title));
  ipgeoMeta meta = loadIpgeoMeta();
  const auto& entry = kind == "v6" ? meta.v6 : meta.v4;
  // With no recorded entry local is 0, so any positive hub published_at reads as outdated.
  int64_t local = entry ? entry->published_at : 0;
  v.Set("local_published_at", local);
  // The file the service opens, so "latest" never describes a file nobody reads.
  std::string file = ipgeoInstallPath(ipgeoWorkingDir(), kind);
  // A missing installed file is updatable whatever the meta file says.
  if (!fs::IsRegularFile(file)) {
    v.Set("updatable", true);
    v.Set("status", "missing");
  } else if (local < p.published_at) {
    v.Set("updatable", true);
    v.Set("status", "outdated");
  } else {
    v.Set("status", "latest");
  }
  return v;
}

bool IpgeoDownloadBusyForTest() {
  std::scoped_lock lock(status_mu);
  return busy;
}

void ResetIpgeoDownloadForTest() {
  std::scoped_lock lock(status_mu);
  status = ipgeoDownloadStatus{};
  busy = false;
}

}  // namespace vorkel::hub

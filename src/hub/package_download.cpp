/*
 * Runs at most one package download at a time on a detached thread and keeps a process-wide status
 * record mirrored to a JSON file under cache/. StartOTADownload claims the busy flag, fetches the
 * package description and deals with an already-present complete package. It then starts
 * runOTADownload, which resumes from the part file's size, retries transfers through
 * otaDownloadOnce and PartWriter, checks the SHA-256 and moves the part file into place. Every
 * status change goes through setOTAStatus, which loads the saved record first and drops reports
 * from a cancelled job. Test hooks can replace the clock, the pauses and the package fetch.
 */
#include "hub/package_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "config/runtime_config.h"
#include "hub/download_url.h"
#include "hub/ota_files.h"
#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/httpclient/httpclient.h"

namespace vorkel::hub {
namespace {

namespace httpclient = platform::httpclient;
using platform::Error;
using platform::Result;
using platform::json::Value;

constexpr char kStatusPath[] = "cache/ota-download.json";
constexpr char kNoRangeNotice[] = "源不支持断点续传，将重新下载";
// Counts failed transfers of one job; the fifth failure ends it in the error state.
constexpr int kMaxAttempts = 5;
// Chunk size of the copy fallback in otaReplaceFile, where the buffer lives on the stack.
constexpr size_t kBufferSize = 32768;

// The running job's context: a cancel reaches the transfer through the token and any pause
// through the condition variable.
class JobContext {
 public:
  JobContext() : token_(std::make_shared<httpclient::CancelToken>()) {}
  // The token is cancelled before the notify, and the notify happens under mu_, so a WaitFor that
  // has just tested the predicate cannot miss the wake-up.
  void Cancel() {
    token_->Cancel();
    std::scoped_lock lock(mu_);
    cv_.notify_all();
  }
  bool cancelled() const { return token_->cancelled(); }
  const std::shared_ptr<httpclient::CancelToken>& token() const { return token_; }
  // Pauses up to `d`; true when the pause ended by a cancel.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate is re-tested on every wake, so spurious wake-ups do not end the pause early;
    // false means the whole time passed uncancelled.
    return cv_.wait_for(lock, d, [&] { return token_->cancelled(); });
  }

 private:
  std::shared_ptr<httpclient::CancelToken> token_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// The process-wide job state. Never destroyed: a detached task may outlive every caller.
struct JobState {
  // The download lock. Guards the members below. Taken before persist_mu, never after it.
  std::mutex mu;
  // Notified by ClearBusy each time busy turns false; WaitOTADownloadIdleForTest waits on it.
  std::condition_variable idle_cv;
  otaDownloadStatus status;
  // Set by StartOTADownload before any slow work and cleared only through ClearBusy, so a second
  // start is refused during setup as well as during the transfer.
  bool busy = false;
  std::shared_ptr<JobContext> job;  // the running task's context; none while no task exists
  std::string part_name;            // base name of the busy job's part file, "" before known
  bool loaded = false;              // the saved status has been read
  OTADownloadHooks hooks;

  // Serialises the status-file writes in the order of the changes.
  std::mutex persist_mu;
};

JobState& State() {
  // The function-local static is initialised once, even under concurrent first calls.
  static JobState* state = new JobState();
  return *state;
}

// Returns a copy taken under the lock, so hooks run without holding mu and a concurrent
// SetOTADownloadHooksForTest cannot change them mid-call.
OTADownloadHooks Hooks() {
  std::scoped_lock lock(State().mu);
  return State().hooks;
}

int64_t SteadyMillis() {
  // The steady clock is used so wall-clock jumps do not distort the speed readings.
  if (auto h = Hooks(); h.steady_ms) return h.steady_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds PauseFor(std::chrono::milliseconds d) {
  // The hook receives the requested pause and returns the one actually used; callers sleep or wait
  // for the returned value, so a hook returning zero removes pauses.
  if (auto h = Hooks(); h.sleep) return h.sleep(d);
  return d;
}

bool Debug(bool debug) {
  auto cfg = config::GetConfig();
  // Debug output is on when asked for or when the loaded config enables it; a missing config
  // counts as off.
  return debug || (cfg != nullptr && cfg->App.Debug);
}

void persistOTAStatus(const otaDownloadStatus& s) {
  // Failures are not reported: the record in memory stays the truth.
  if (!platform::fs::MkdirAll("cache", 0755)) return;
  (void)platform::fs::WriteFileAtomic(kStatusPath, platform::json::Encode(s.ToJSON()), 0644);
}

// Any error from parsing or from a single key rejects the whole text; loadPersistedOTAStatus then
// keeps the empty record.
Result<otaDownloadStatus> DecodeStatus(std::string_view text) {
  auto v = platform::json::Parse(text);
  if (!v) return v.error();
  if (auto r = platform::json::ExpectObject(*v, "status"); !r) return r.error();
  otaDownloadStatus s;
  for (auto [key, out] : {std::pair{"state", &s.State},
                          {"filename", &s.Filename},
                          {"error", &s.Error},
                          {"no_range_notice", &s.NoRangeNotice}}) {
    if (auto r = platform::json::GetString(*v, key, out); !r) return r.error();
  }
  for (auto [key, out] : {std::pair{"received", &s.Received},
                          {"total", &s.Total},
                          {"speed_bps", &s.SpeedBPS},
                          {"updated_at", &s.UpdatedAt}}) {
    if (auto r = platform::json::GetInt(*v, key, out); !r) return r.error();
  }
  if (auto r = platform::json::GetInt(*v, "percent", &s.Percent); !r) return r.error();
  return s;
}

// Once per process, before the record is first read or changed.
void loadPersistedOTAStatus() {
  JobState& st = State();
  {
    std::scoped_lock lock(st.mu);
    // After the first load every caller returns here without touching the file.
    if (st.loaded) return;
  }
  // Read outside the lock; the flag is tested again before the record is replaced, so two
  // concurrent first callers load it only once.
  std::optional<otaDownloadStatus> saved;
  if (auto text = platform::fs::ReadFile(kStatusPath); text) {
    if (auto s = DecodeStatus(*text); s) saved = std::move(*s);
  }
  std::scoped_lock lock(st.mu);
  if (st.loaded) return;
  st.loaded = true;
  if (!saved) return;
  // A job does not outlive the process, so a saved "running" state becomes paused with a notice; a
  // later start resumes from the part file left on disk.
  if (saved->State == "running") {
    saved->State = "paused";
    saved->Error = "进程重启后请继续下载";
  }
  st.status = std::move(*saved);
}

// The one way the record changes. `change` runs under the download lock; when `job` is given
// and has been cancelled, nothing changes (a late report must not undo a pause).
void setOTAStatus(const std::function<void(otaDownloadStatus&)>& change,
                  const JobContext* job = nullptr) {
  // Loading first ensures a later first load of the saved file can never overwrite this change.
  loadPersistedOTAStatus();
  JobState& st = State();
  std::unique_lock lock(st.mu);
  if (job != nullptr && job->cancelled()) return;
  // An empty state becomes "idle" before the change, so a change that leaves State alone never
  // persists an empty state.
  if (st.status.State.empty()) st.status.State = "idle";
  change(st.status);
  st.status.UpdatedAt = platform::AlertClock().NowUnix();
  otaDownloadStatus copy = st.status;
  // persist_mu is taken before mu is released, so the next change cannot write until this one has.
  // The file then ends in the same order as the record in memory; taking the locks the other way
  // round could deadlock.
  std::unique_lock persist(st.persist_mu);
  lock.unlock();
  // The disk write uses a copy while only persist_mu is held, so status readers are not blocked by
  // file I/O.
  persistOTAStatus(copy);
}

void ApplyFailure(const std::string& text, const JobContext* job) {
  setOTAStatus(
      [&](otaDownloadStatus& s) {
        s.State = "error";
        s.Error = text;
      },
      job);
}

// A missing file gives size 0 with ok false, and runOTADownload treats 0 as a fresh start.
int64_t FileSize(const std::string& path, bool* ok = nullptr) {
  struct stat sb {};
  bool good = ::stat(path.c_str(), &sb) == 0;
  if (ok != nullptr) *ok = good;
  return good ? static_cast<int64_t>(sb.st_size) : 0;
}

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return platform::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

// "bytes N-..." of a 206 answer: true when N is `offset`.
bool ContentRangeStartsAt(const std::string& header, int64_t offset) {
  std::string_view v = platform::TrimSpace(header);
  if (!platform::HasPrefix(v, "bytes ")) return false;
  v.remove_prefix(6);
  v = platform::TrimSpace(v);
  // Only the start is checked: for offset 1000, "bytes 1000-1999/2000" passes and "bytes
  // 0-1999/2000" does not.
  return platform::HasPrefix(v, std::to_string(offset) + "-");
}

// The complete length of a 416's "bytes */N"; -1 when absent.
int64_t UnsatisfiedLength(const std::string& header) {
  std::string_view v = platform::TrimSpace(header);
  if (!platform::HasPrefix(v, "bytes */")) return -1;
  v.remove_prefix(8);
  // At most 18 digits, so n*10+digit cannot overflow int64; a longer or non-numeric length counts
  // as absent.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

int64_t ParseLength(const std::string& header) {
  std::string_view v = platform::TrimSpace(header);
  // Same 18-digit bound; an empty or malformed Content-Length gives 0, which Begin treats as
  // unknown.
  if (v.empty() || v.size() > 18) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

void MarkRangeIgnored(const JobContext& job) {
  // Received drops to 0 because the part starts again; the notice stays until a later start or
  // completion clears it. A cancelled job changes nothing.
  setOTAStatus(
      [](otaDownloadStatus& s) {
        s.Received = 0;
        s.NoRangeNotice = kNoRangeNotice;
      },
      &job);
}

using ProgressFn = std::function<void(int64_t received, int64_t total, int64_t speed)>;

// One transfer's writing side: opens the part file when the answer is known and writes what
// arrives, never beyond the expected total.
class PartWriter {
 public:
  PartWriter(JobContext& job, const hubOTAPackage& pkg, std::string part, int64_t offset,
             ProgressFn progress)
      : job_(job),
        pkg_(pkg),
        part_(std::move(part)),
        offset_(offset),
        progress_(std::move(progress)) {}
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  // kComplete: the part file already holds the package. kFail: stop, and error() may say why.
  enum class Verdict { kWrite, kRestart, kComplete, kFail };

  // Decides on the answer's status and headers. kRestart: start again from byte 0.
  Verdict Begin(int status, const httpclient::HeaderList& headers) {
    began_ = true;
    auto header = [&](std::string_view name) {
      for (const auto& [k, v] : headers) {
        if (platform::EqualFold(k, name)) return v;
      }
      return std::string();
    };
    if (offset_ > 0 && status == 416) {
      // A server that has nothing beyond our offset: the part file already holds the file.
      int64_t whole = UnsatisfiedLength(header("Content-Range"));
      if (whole == offset_ || (whole < 0 && pkg_.Size < 1)) return verdict_ = Verdict::kComplete;
    }
    if (offset_ > 0 && status == 200) {
      // The server ignored the range: its body is the whole file, so start the part again.
      (void)platform::fs::RemoveIfExists(part_);
      // Received is reset in the record before writing starts again from byte 0.
      MarkRangeIgnored(job_);
      offset_ = 0;
    }
    if (status != 200 && status != 206) {
      error_ = platform::Sprintf("下载失败 HTTP %d", status);
      return verdict_ = Verdict::kFail;
    }
    // A 206 that starts anywhere but our offset would misalign the bytes; kRestart makes the
    // caller delete the part and retry from 0.
    if (status == 206 && !ContentRangeStartsAt(header("Content-Range"), offset_)) {
      return verdict_ = Verdict::kRestart;
    }
    int64_t length = ParseLength(header("Content-Length"));
    if (length > 0) {
      // For 206 the total is offset plus the remaining length, e.g. 4000 + 6000 = 10000. For 200
      // the announced package size wins over the header, and with no usable length the announced
      // size is used, 0 meaning unknown.
      total_ = status == 206 ? offset_ + length : (pkg_.Size != 0 ? pkg_.Size : length);
    } else {
      total_ = pkg_.Size;
    }
    // Offset 0 creates or truncates the file. A resume opens the existing file without O_CREAT and
    // seeks, so a part deleted meanwhile fails the open instead of being recreated.
    fd_ = offset_ == 0 ? ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                       : ::open(part_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0 || (offset_ > 0 && ::lseek(fd_, offset_, SEEK_SET) < 0)) {
      error_ = ErrnoText("open", part_, errno);
      return verdict_ = Verdict::kFail;
    }
    // Counting starts at the offset, so progress and the size check cover the whole file, not just
    // this body.
    received_ = offset_;
    meter_.emplace(SteadyMillis());
    return verdict_ = Verdict::kWrite;
  }

  bool Write(std::string_view chunk) {
    if (job_.cancelled()) return false;
    // With a known total, a chunk that would pass it is cut to what fits. For total 10000,
    // received 9990 and a 50-byte chunk, 10 bytes are written and then the transfer stops with an
    // error.
    if (total_ > 0 && received_ + static_cast<int64_t>(chunk.size()) > total_) {
      // Keep what fits: a part file that reaches the announced size still gets verified.
      chunk = chunk.substr(0, static_cast<size_t>(total_ - received_));
      overflow_ = true;
    }
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      // An interrupted write is retried; a zero-byte write counts as a failure so the loop cannot
      // spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = ErrnoText("write", part_, errno);
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
      received_ += n;
      // The meter decides when to report, at most every 500 ms, not on every chunk.
      if (int64_t speed = 0; meter_->Add(n, SteadyMillis(), &speed)) {
        progress_(received_, total_, speed);
      }
    }
    if (overflow_) error_ = "下载数据超出预期大小";
    return !overflow_;
  }

  // At the end of the body.
  Result<void> Finish() {
    (void)::fsync(fd_);  // a failed flush still leaves the data for the digest to judge
    // fd_ is cleared before close, so the destructor never closes it a second time, even when
    // close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error(ErrnoText("close", part_, errno));
    // A final report with speed 0 shows the full count even when the meter held back the last one.
    progress_(received_, total_, 0);
    return platform::Ok();
  }

  bool began() const { return began_; }
  Verdict verdict() const { return verdict_; }
  const std::string& error() const { return error_; }

 private:
  JobContext& job_;
  const hubOTAPackage& pkg_;
  const std::string part_;
  int64_t offset_;
  ProgressFn progress_;
  bool began_ = false;
  Verdict verdict_ = Verdict::kFail;
  std::string error_;
  int fd_ = -1;
  int64_t total_ = 0;
  int64_t received_ = 0;
  bool overflow_ = false;
  std::optional<detail::ProgressMeter> meter_;
};

Result<void> otaDownloadOnce(JobContext& job, const hubOTAPackage& pkg, const std::string& part,
                             int64_t offset, const ProgressFn& progress) {
  // A second pass runs only when the first answer could not be used from the offset.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass gets a fresh writer and guard; the guard's redirect check and address policy go to
    // the client for this URL.
    PartWriter writer(job, pkg, part, offset, progress);
    DownloadGuard guard = NewDownloadGuard(pkg.URL);
    httpclient::Request req;
    req.url = pkg.URL;
    if (offset > 0) req.headers.emplace_back("Range", platform::Sprintf("bytes=%d-", offset));
    req.max_redirects = 10;
    req.check_redirect = guard.check_redirect;
    // The body is handed to body_sink chunk by chunk; when a total is known, Write's size check
    // bounds what reaches disk.
    req.body_limit = SIZE_MAX;
    req.cancel = job.token();
    // The callbacks answer true only while the writer accepts the answer and its data.
    req.on_response = [&](int status, const httpclient::HeaderList& headers) {
      return writer.Begin(status, headers) == PartWriter::Verdict::kWrite;
    };
    req.body_sink = [&](std::string_view chunk) { return writer.Write(chunk); };
    httpclient::ClientOptions opts;
    opts.address_policy = guard.address_policy;
    auto resp = httpclient::Do(opts, req);
    // A cancel overrides whatever the transfer produced; the caller then returns without touching
    // the status.
    if (job.cancelled()) return Error("context canceled");
    // An empty body never reached the callbacks: judge the answer now.
    if (resp && !writer.began()) writer.Begin(resp->status, resp->headers);
    // A writer error wins over a transport error; only a clean kWrite answer reaches Finish.
    switch (writer.verdict()) {
      case PartWriter::Verdict::kComplete:
        return platform::Ok();
      case PartWriter::Verdict::kRestart:
        (void)platform::fs::RemoveIfExists(part);
        MarkRangeIgnored(job);
        offset = 0;
        continue;
      case PartWriter::Verdict::kFail:
        if (!writer.error().empty()) return Error(writer.error());
        if (!resp) return resp.error();
        return Error("下载失败");
      case PartWriter::Verdict::kWrite:
        if (!writer.error().empty()) return Error(writer.error());
        if (!resp) return resp.error();
        return writer.Finish();
    }
  }
  return Error("下载失败");
}

Result<std::string> otaFileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The open only tests that the file exists, so a missing part gets its own message.
  if (fd < 0) return Error("找不到未完成文件");
  ::close(fd);
  auto digest = platform::crypto::Sha256File(path);
  if (!digest) return digest.error();
  return platform::crypto::HexEncode(*digest);
}

Result<void> verifyAndFinalize(const std::string& part, const std::string& final_path,
                               const std::string& expected) {
  auto digest = otaFileSHA256(part);
  if (!digest) return digest.error();
  // Letter case is ignored, so an expected digest in either case matches.
  if (!platform::EqualFold(*digest, expected)) {
    // Resuming a file with a wrong digest can only fail again: keep it aside for a look and
    // let the next start fetch the package afresh.
    std::string bad = part + ".bad";
    (void)platform::fs::RemoveIfExists(bad);
    // If the rename fails the part is deleted, so a file with a wrong digest is never resumed.
    if (::rename(part.c_str(), bad.c_str()) != 0) (void)platform::fs::RemoveIfExists(part);
    return Error("SHA256 校验失败");
  }
  if (auto moved = detail::otaReplaceFile(part, final_path); !moved) {
    return platform::Wrap("落盘失败: %w", moved.error());
  }
  return platform::Ok();
}

void Pause(std::chrono::milliseconds d) {
  std::chrono::milliseconds actual = PauseFor(d);
  // A zero or negative pause from the hook skips the sleep.
  if (actual.count() > 0) std::this_thread::sleep_for(actual);
}

void runOTADownload(JobContext& job, const std::string& root, const hubOTAPackage& pkg,
                    bool debug) {
  const std::string part = platform::fs::Join(root, pkg.Filename + ".part");
  const std::string final_path = platform::fs::Join(root, pkg.Filename);
  // An existing part file's size is the resume offset; no file gives 0.
  int64_t offset = FileSize(part);
  auto progress = [&](int64_t received, int64_t total, int64_t speed) {
    setOTAStatus(
        [&](otaDownloadStatus& s) {
          s.State = "running";
          s.Filename = pkg.Filename;
          s.Received = received;
          s.Total = total;
          s.Percent = detail::OTAPercent(received, total);
          s.SpeedBPS = speed;
        },
        &job);
  };

  // A part at least as large as the announced size skips the transfer and goes straight to
  // verification; an unknown size (below 1) always downloads.
  bool have_file = pkg.Size >= 1 && offset >= pkg.Size;
  if (have_file) {
    setOTAStatus(
        [&](otaDownloadStatus& s) {
          s.State = "running";
          s.Filename = pkg.Filename;
          s.Received = offset;
          s.Total = pkg.Size;
          s.Percent = 100;
          s.SpeedBPS = 0;
          s.Error.clear();
          s.NoRangeNotice.clear();
        },
        &job);
  }
  // The loop ends on a finished body, or on a part that reached the announced size despite an
  // error; a cancel returns without writing to the record.
  for (int failures = 0; !have_file;) {
    if (job.cancelled()) return;
    auto once = otaDownloadOnce(job, pkg, part, offset, progress);
    if (once) break;
    if (job.cancelled()) return;
    // The transfer failed, but the announced size is on disk, so the digest check decides.
    if (pkg.Size >= 1 && FileSize(part) >= pkg.Size) {
      if (debug) platform::Logf("[ota] part complete after err (%v), finalize", once.error());
      break;
    }
    if (++failures == kMaxAttempts) {
      ApplyFailure(once.error().message(), &job);
      return;
    }
    if (debug) platform::Logf("[ota] download retry %d: %v", failures, once.error());
    // The back-off grows 2, 4, 6 and 8 s before attempts 2 to 5; a cancel during the wait ends the
    // job at once.
    if (job.WaitFor(PauseFor(std::chrono::seconds(2 * failures)))) return;
    bool ok = false;
    // The next attempt resumes from what is on disk now; if the stat fails the previous offset is
    // kept.
    int64_t size = FileSize(part, &ok);
    if (ok) offset = size;
  }

  if (auto done = verifyAndFinalize(part, final_path, pkg.SHA256); !done) {
    ApplyFailure(done.error().message(), &job);
    return;
  }
  int64_t final_size = FileSize(final_path);
  setOTAStatus(
      [&](otaDownloadStatus& s) {
        s.State = "done";
        s.Filename = pkg.Filename;
        // With no announced size, the final file's size is shown as the total.
        if (s.Total < 1) s.Total = final_size;
        s.Received = s.Total;
        s.Percent = 100;
        s.SpeedBPS = 0;
        s.Error.clear();
        s.NoRangeNotice.clear();
      },
      &job);
}

Result<void> otaRemoveForOverwrite(const std::string& root, std::string_view package_name,
                                   std::string_view existing_name) {
  // The set drops the duplicate when the package and the found file share a name; each base also
  // gets its ".part" companion.
  std::set<std::string> names;
  for (std::string_view n : {package_name, existing_name}) {
    std::string base = filepathBaseSafe(n);
    if (base.empty()) continue;
    names.insert(base);
    names.insert(base + ".part");
  }
  for (const std::string& name : names) {
    // A name otaSafeJoin refuses, or a file already gone (ENOENT), is skipped; any other unlink
    // error stops the loop and is returned.
    if (name.empty() || name == ".part") continue;
    auto path = otaSafeJoin(root, name);
    if (!path) continue;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return Error(ErrnoText("remove", *path, errno));
    }
  }
  return platform::Ok();
}

void ClearBusy() {
  JobState& st = State();
  std::scoped_lock lock(st.mu);
  // job and part_name are cleared in the same locked step as busy, so IsRunningOTAPartFile turns
  // false together with busy.
  st.busy = false;
  st.job.reset();
  st.part_name.clear();
  st.idle_cv.notify_all();
}

// Every later refusal of a start clears the busy flag on its way out.
struct BusyGuard {
  // Disarmed only after the detached thread has started; from then on that thread's own ClearBusy
  // clears busy.
  bool armed = true;
  ~BusyGuard() {
    if (armed) ClearBusy();
  }
};

}  // namespace

Value otaDownloadStatus::ToJSON() const {
  Value v = Value::Object();
  v.Set("state", Value(State.empty() ? "idle" : State));
  if (!Filename.empty()) v.Set("filename", Value(Filename));
  v.Set("received", Value(Received));
  v.Set("total", Value(Total));
  v.Set("percent", Value(Percent));
  v.Set("speed_bps", Value(SpeedBPS));
  if (!Error.empty()) v.Set("error", Value(Error));
  v.Set("updated_at", Value(UpdatedAt));
  if (!NoRangeNotice.empty()) v.Set("no_range_notice", Value(NoRangeNotice));
  return v;
}

std::string otaPackageExistsError::Message() const {
  return platform::Sprintf("%s 版本已存在", Version.empty() ? std::string("?") : Version);
}

Result<void> StartOTADownload(bool debug, bool overwrite, otaPackageExistsError* exists) {
  loadPersistedOTAStatus();
  JobState& st = State();
  {
    std::scoped_lock lock(st.mu);
    // busy is tested and set in one locked step, so only one of two concurrent starts proceeds.
    if (st.busy) return Error("已有下载任务进行中");
    st.busy = true;
  }
  BusyGuard busy;
  debug = Debug(debug);
  OTADownloadHooks hooks = Hooks();
  // The hook replaces the network fetch in tests.
  auto pkg = hooks.fetch ? hooks.fetch(debug) : fetchHubOTAPackage(debug);
  if (!pkg) return pkg.error();
  auto root = otaProgramRoot();
  if (!root) return root.error();
  if (!otaAllowedBasename(pkg->Filename + ".part") && !otaAllowedBasename(pkg->Filename)) {
    return Error("文件名校验失败");
  }
  std::string found;
  // A complete package with the same name or version blocks the start unless overwrite is set; the
  // caller receives the found name and its version.
  if (detail::otaFindExistingCompleteZip(*root, pkg->Filename, &found)) {
    if (!overwrite) {
      otaPackageExistsError e{found, parseOTAVersionFromName(found)};
      if (exists != nullptr) *exists = e;
      return Error(e.Message());
    }
    if (auto removed = otaRemoveForOverwrite(*root, pkg->Filename, found); !removed) {
      return platform::Errorf("无法删除旧升级包：%v", removed.error());
    }
  }

  // The context is published before the thread starts, so a cancel from now on reaches the job.
  auto job = std::make_shared<JobContext>();
  {
    std::scoped_lock lock(st.mu);
    st.job = job;
    st.part_name = pkg->Filename + ".part";
  }
  setOTAStatus(
      [&](otaDownloadStatus& s) {
        s.State = "running";
        s.Filename = pkg->Filename;
        s.Received = 0;
        s.Total = pkg->Size;
        s.Percent = 0;
        s.SpeedBPS = 0;
        s.Error.clear();
        s.NoRangeNotice.clear();
      },
      job.get());  // a cancel that came first keeps the record as the cancel left it
  try {
    // The thread keeps its own copies of root and package and shares the context; ClearBusy runs
    // after every outcome, exceptions included.
    std::thread([job, root = *root, pkg = *pkg, debug] {
      try {
        runOTADownload(*job, root, pkg, debug);
      } catch (const std::exception& e) {
        ApplyFailure(e.what(), job.get());
      } catch (...) {
        ApplyFailure("下载任务异常结束", job.get());
      }
      ClearBusy();
    }).detach();
  } catch (const std::system_error& e) {
    ApplyFailure(e.what(), job.get());
    return Error(e.what());
  }
  busy.armed = false;
  return platform::Ok();
}

void CancelOTADownload() {
  loadPersistedOTAStatus();
  std::shared_ptr<JobContext> job;
  {
    std::scoped_lock lock(State().mu);
    job = State().job;
  }
  // The token is cancelled first. The change below passes no job, so the paused state is still
  // written, and later reports from the cancelled job are dropped.
  if (job) job->Cancel();
  setOTAStatus([](otaDownloadStatus& s) {
    // Only a running record becomes paused; for any other state the call changes only UpdatedAt.
    if (s.State != "running") return;
    s.State = "paused";
    s.Error = "已取消";
  });
}

void DismissOTADownloadStatus() {
  loadPersistedOTAStatus();
  {
    std::scoped_lock lock(State().mu);
    // A busy job or a running record is kept; any other state is reset to an empty idle record.
    if (State().busy || State().status.State == "running") return;
  }
  setOTAStatus([](otaDownloadStatus& s) {
    s = otaDownloadStatus();
    s.State = "idle";
  });
}

otaDownloadStatus otaStatusSnapshot() {
  loadPersistedOTAStatus();
  std::scoped_lock lock(State().mu);
  otaDownloadStatus s = State().status;
  if (s.State.empty()) s.State = "idle";
  return s;
}

bool IsRunningOTAPartFile(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  std::scoped_lock lock(State().mu);
  // The base name is compared, so a path to the part file also matches; false when no job is busy.
  return State().busy && !State().part_name.empty() && base == State().part_name;
}

void SetOTADownloadHooksForTest(OTADownloadHooks hooks) {
  std::scoped_lock lock(State().mu);
  State().hooks = std::move(hooks);
}

bool WaitOTADownloadIdleForTest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(State().mu);
  // True when the job went idle within the timeout.
  return State().idle_cv.wait_for(lock, timeout, [] { return !State().busy; });
}

void ResetOTADownloadForTest() {
  std::scoped_lock lock(State().mu);
  State().status = otaDownloadStatus{};
  // Clearing loaded makes the next status call read the saved file again; the hooks stay as set.
  State().loaded = false;
}

namespace detail {

// Bytes always accumulate, but a report is due no sooner than 500 ms after the last one. Speed is
// measured over a window of at least 1 s: 3,000,000 bytes over 1500 ms gives 2,000,000 B/s and
// opens a new window. A report within the first second gives speed 0 and keeps the window.
bool ProgressMeter::Add(int64_t bytes, int64_t now_ms, int64_t* speed) {
  window_bytes_ += bytes;
  if (now_ms - last_report_ms_ < 500) return false;
  int64_t elapsed_ms = now_ms - window_start_ms_;
  if (elapsed_ms >= 1000) {
    *speed = window_bytes_ * 1000 / elapsed_ms;
    window_start_ms_ = now_ms;
    window_bytes_ = 0;
  } else {
    *speed = 0;
  }
  last_report_ms_ = now_ms;
  return true;
}

int OTAPercent(int64_t received, int64_t total) {
  if (total <= 0) return 0;
  // received*100/total, capped at 100: 4500 of 10000 gives 45, a part beyond its total still shows
  // 100, and an unknown total shows 0.
  return static_cast<int>(std::min<int64_t>(received * 100 / total, 100));
}

Result<void> otaReplaceFile(const std::string& source, const std::string& target,
                            const std::function<int(const char*, const char*)>& rename_fn) {
  auto do_rename = [&] {
    return rename_fn ? rename_fn(source.c_str(), target.c_str())
                     : ::rename(source.c_str(), target.c_str());
  };
  (void)platform::fs::RemoveIfExists(target);
  std::string rename_error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) {
      // Seven retries pause 80, 160, ... 560 ms; the pause hook can change them.
      Pause(std::chrono::milliseconds(80 * attempt));
      (void)platform::fs::RemoveIfExists(target);
    }
    if (do_rename() == 0) return platform::Ok();
    rename_error = platform::Sprintf("rename %s %s: %s", source, target, std::strerror(errno));
  }

  // When every rename fails the data is copied instead; if even the source cannot be opened, the
  // rename error is returned.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error(rename_error);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::string open_error = ErrnoText("open", target, errno);
    ::close(in);
    return platform::Errorf("%v; copy fallback open: %w", rename_error, Error(open_error));
  }
  std::optional<std::string> failed;
  char buf[kBufferSize];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = ErrnoText("read", source, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = ErrnoText("write", target, errno);
        break;
      }
      off += w;
    }
    if (failed) break;
  }
  if (!failed && ::fsync(out) != 0) failed = ErrnoText("sync", target, errno);
  if (::close(out) != 0 && !failed) failed = ErrnoText("close", target, errno);
  bool source_closed = ::close(in) == 0;
  // errno is saved at once, before the calls below can change it.
  int close_errno = errno;
  // A failed copy removes the partial target; the source part file stays for a later attempt.
  if (failed) {
    (void)platform::fs::RemoveIfExists(target);
    return Error(*failed);
  }
  if (!source_closed) return Error(ErrnoText("close", source, close_errno));
  // A source left behind after a good copy is only logged, because the package is already in
  // place.
  if (::unlink(source.c_str()) != 0) {
    platform::Logf("[ota] copy fallback left part file: %v", ErrnoText("remove", source, errno));
  }
  return platform::Ok();
}

bool otaFindExistingCompleteZip(const std::string& root, std::string_view name,
                                std::string* found) {
  // The exact name is tried first; an empty file or a directory does not count.
  std::string base = filepathBaseSafe(name);
  std::string version = parseOTAVersionFromName(base);
  if (!base.empty()) {
    struct stat sb {};
    std::string path = platform::fs::Join(root, base);
    if (::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode) && sb.st_size > 0) {
      *found = base;
      return true;
    }
  }
  // Otherwise any complete package in the listing with the same version counts, and the listing
  // order makes the newest such file the one reported. An unreadable root counts as none.
  auto files = scanOTAFiles(root);
  if (!files) return false;
  for (const otaFileEntry& f : *files) {
    if (f.IsPartial) continue;
    if (f.Filename == base || (!version.empty() && f.Version == version)) {
      *found = f.Filename;
      return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace vorkel::hub

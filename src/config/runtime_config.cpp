/*
 * Lays the sections of the runtime settings file over the base configuration. Each GetConfig first
 * calls reloadRuntimeIfChanged, which stats the recorded path and compares a FileStamp; on a
 * difference reloadRuntimeFromDisk decodes the file, and SetContent swaps the content in and bumps
 * content_generation. GetConfig then returns the cached snapshot while both the base and content
 * generations match, or else builds a fresh copy with each present section merged in.
 * SaveRuntimeConfig, under runtime_save_mu, merges the submitted sections over the stored ones,
 * writes through a temporary file and reloads, so the saved values are in force at once.
 */
#include "config/runtime_config.h"

#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>

#include "config/config_internal.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace vorkel::config {
namespace {

using platform::Result;
using platform::TrimSpace;

// Relative to the working directory; RuntimePathOrDefault records it on first use when no path was
// recorded.
constexpr std::string_view kDefaultRuntimePath = "cache/runtime_config.json";
// The public SMTP service the mail section starts from (implicit TLS on 465).
constexpr std::string_view kDefaultSmtpHost = "smtp.gmail.com";

// The merges treat a blank submitted text as "keep the current value".
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Identifies one version of the file. The inode is compared with the modification time: every
// save renames a new file into place, so two saves within one timestamp tick still differ.
struct FileStamp {
  // Nanoseconds since the epoch: st_mtim seconds × 1000000000 + nanoseconds, e.g. 2 s and 5 ns
  // give 2000000005.
  int64_t mtime_ns = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // Equality compares all three members, so a renamed-in file with a new inode counts as changed
  // even when the times match.
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) {
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   st.st_dev, st.st_ino};
}

// Serialises saves of the file and the seeding; taken before save_mu of config_file.cpp.
std::mutex runtime_save_mu;

// The runtime-settings lock: guards the members below. Never held with the configuration
// lock, nor across file operations.
std::shared_mutex runtime_mu;
// Unset until RecordRuntimePath or RuntimePathOrDefault; while unset, reloadRuntimeIfChanged does
// nothing.
std::optional<std::string> runtime_path;
// The last content that decoded, or null when the file is missing; shared so a reader keeps its
// version while it is replaced.
std::shared_ptr<const RuntimeConfigFile> runtime_content;
// True when the content came from an existing file; a failing stat counts as a change only then.
bool runtime_loaded = false;
FileStamp runtime_stamp;
// Bumped by every SetContent and by the reset, even when the content is equal, so the snapshot is
// rebuilt once.
uint64_t content_generation = 0;

// Guards the cached effective configuration and the generations it was built from.
std::mutex snapshot_mu;
std::shared_ptr<const Config> snapshot;
// The generations the snapshot was built from; a mismatch in either forces a rebuild.
uint64_t snapshot_base_generation = 0;
uint64_t snapshot_content_generation = 0;

// Copies the path out so the stat runs without the lock.
std::optional<std::string> RecordedPath() {
  std::shared_lock lock(runtime_mu);
  return runtime_path;
}

void SetContent(std::shared_ptr<const RuntimeConfigFile> content, bool loaded, FileStamp stamp) {
  std::unique_lock lock(runtime_mu);
  runtime_content = std::move(content);
  runtime_loaded = loaded;
  runtime_stamp = stamp;
  ++content_generation;
}

// Four cases: no recorded path, nothing; stat fails, reload only if something was loaded (the file
// vanished); stat succeeds, reload when the stamp differs. The initial zero stamp differs from any
// real file's, so the first check loads it.
void reloadRuntimeIfChanged() {
  std::optional<std::string> path = RecordedPath();
  if (!path) return;
  struct stat st;
  bool changed;
  if (::stat(path->c_str(), &st) != 0) {
    std::shared_lock lock(runtime_mu);
    changed = runtime_loaded;
  } else {
    std::shared_lock lock(runtime_mu);
    changed = !(StampOf(st) == runtime_stamp);
  }
  // The reload runs with no lock held, since file operations never run under runtime_mu; two
  // threads may both reload, and the later SetContent wins.
  if (changed) detail::reloadRuntimeFromDisk();
}

// "cache/runtime_config.json" gives "cache", "/x" gives "/", and a bare "x" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The base configuration's section, or its default record, as a save starts from it.
MailConfig baseMail(const Config* base) {
  if (base && detail::legacyMailMeaningful(base->Mail)) return base->Mail;
  return DefaultMailConfig();
}
MonitorConfig baseMonitor(const Config* base) {
  if (base && detail::legacyMonitorMeaningful(base->Monitor)) {
    return base->Monitor.EffectiveDefaults();
  }
  return DefaultMonitorConfig();
}
DingTalkConfig baseDingTalk(const Config* base) {
  if (base && detail::legacyDingTalkMeaningful(base->DingTalk)) {
    return base->DingTalk.EffectiveDefaults();
  }
  return DefaultDingTalkConfig();
}
ProbeAgentConfig baseProbeAgent(const Config* base) {
  if (base && detail::legacyProbeAgentMeaningful(base->ProbeAgent)) {
    return base->ProbeAgent.EffectiveDefaults();
  }
  return DefaultProbeAgentConfig();
}

// A submitted secret that is blank or the mask keeps the stored one.
bool TakeSecret(std::string_view submitted) {
  std::string_view v = TrimSpace(submitted);
  return !v.empty() && v != kPasswordMask;
}

}  // namespace

namespace detail {

// Starts from the stored section, else from base. Enable is always taken from next; texts only
// when not blank; the port only when positive; DailyLimitAlert whenever it is at least 0, so 0 is
// kept. For example, a stored port of 465 and a submitted port of 0 stay 465.
MailConfig mergeMailConfig(const std::optional<MailConfig>& stored,
                           const std::optional<MailConfig>& next, const MailConfig& base) {
  MailConfig out = stored ? *stored : base;
  if (!next) return out;
  const MailConfig& n = *next;
  out.Enable = n.Enable;
  if (!Blank(n.SmtpHost)) out.SmtpHost = n.SmtpHost;
  if (n.SmtpPort > 0) out.SmtpPort = n.SmtpPort;
  if (!Blank(n.SmtpUser)) out.SmtpUser = n.SmtpUser;
  if (TakeSecret(n.SmtpPass)) out.SmtpPass = std::string(TrimSpace(n.SmtpPass));
  if (!Blank(n.FromEmail)) out.FromEmail = n.FromEmail;
  if (!Blank(n.FromName)) out.FromName = n.FromName;
  if (!Blank(n.AlertEmail)) out.AlertEmail = n.AlertEmail;
  if (n.DailyLimitAlert >= 0) out.DailyLimitAlert = n.DailyLimitAlert;
  return out;
}

// The worker flag is always copied; DefaultIntervalSec accepts 0; the other counts are copied only
// when positive; the reminder list is copied only when non-empty. No EffectiveDefaults is applied
// to the result.
MonitorConfig mergeMonitorConfig(const std::optional<MonitorConfig>& stored,
                                 const std::optional<MonitorConfig>& next,
                                 const MonitorConfig& base) {
  MonitorConfig out = stored ? *stored : base;
  if (!next) return out;
  const MonitorConfig& n = *next;
  auto positive = [](int64_t& field, int64_t v) {
    if (v > 0) field = v;
  };
  out.WorkerEnabled = n.WorkerEnabled;
  if (n.DefaultIntervalSec >= 0) out.DefaultIntervalSec = n.DefaultIntervalSec;
  positive(out.MinIntervalSec, n.MinIntervalSec);
  positive(out.DefaultTimeoutSec, n.DefaultTimeoutSec);
  positive(out.MaxMonitorsPerUser, n.MaxMonitorsPerUser);
  positive(out.LogRetentionDays, n.LogRetentionDays);
  positive(out.AlertMaxDownMails, n.AlertMaxDownMails);
  positive(out.AlertCooldownSec, n.AlertCooldownSec);
  positive(out.SchedulerTickSec, n.SchedulerTickSec);
  positive(out.BatchSize, n.BatchSize);
  positive(out.MaxConcurrentProbes, n.MaxConcurrentProbes);
  if (!n.AlertReminderIntervalsSec.empty()) {
    out.AlertReminderIntervalsSec = n.AlertReminderIntervalsSec;
  }
  if (!Blank(n.UserAgent)) out.UserAgent = n.UserAgent;
  return out;
}

DingTalkConfig mergeDingTalkConfig(const std::optional<DingTalkConfig>& stored,
                                   const std::optional<DingTalkConfig>& next,
                                   const DingTalkConfig& base) {
  // The starting point passes through EffectiveDefaults; the three flags are always taken from
  // next.
  DingTalkConfig out = (stored ? *stored : base).EffectiveDefaults();
  if (!next) return out;
  const DingTalkConfig& n = *next;
  out.Enabled = n.Enabled;
  out.AllowInsecureWebhook = n.AllowInsecureWebhook;
  out.AtAllOnDown = n.AtAllOnDown;
  if (!n.WebhookHostAllowlist.empty()) out.WebhookHostAllowlist = n.WebhookHostAllowlist;
  if (n.DailyLimitAlert >= 0) out.DailyLimitAlert = n.DailyLimitAlert;
  if (!Blank(n.MessageFormat)) out.MessageFormat = n.MessageFormat;
  if (n.TimeoutSec > 0) out.TimeoutSec = n.TimeoutSec;
  // 0 switches gathering off, but only over a stored section: without one it would silently
  // override a legacy window.
  if (n.AggregateWindowSec > 0 || (n.AggregateWindowSec == 0 && stored)) {
    // GetConfig passes no stored section, so a 0 in the file leaves the base window in effect
    // there; SaveRuntimeConfig passes the file's section, so a 0 submitted over it is written.
    out.AggregateWindowSec = n.AggregateWindowSec;
  }
  return out;
}

ProbeAgentConfig mergeProbeAgentConfig(const std::optional<ProbeAgentConfig>& stored,
                                       const std::optional<ProbeAgentConfig>& next,
                                       const ProbeAgentConfig& base) {
  // EffectiveDefaults is applied both to the starting point and to the result; the node ID is
  // stored trimmed.
  ProbeAgentConfig out = (stored ? *stored : base).EffectiveDefaults();
  if (!next) return out;
  const ProbeAgentConfig& n = *next;
  out.Enabled = n.Enabled;
  if (TakeSecret(n.AgentSecret)) out.AgentSecret = std::string(TrimSpace(n.AgentSecret));
  if (!Blank(n.DefaultNodeID)) out.DefaultNodeID = std::string(TrimSpace(n.DefaultNodeID));
  if (n.TaskBatchSize > 0) out.TaskBatchSize = n.TaskBatchSize;
  if (n.NodeOfflineSec > 0) out.NodeOfflineSec = n.NodeOfflineSec;
  return out.EffectiveDefaults();
}

// Decides whether a config.json section counts as configured; a port, sender name, alert address
// or limit alone does not, so a section with only FromName yields the defaults.
bool legacyMailMeaningful(const MailConfig& m) {
  return m.Enable || !Blank(m.SmtpHost) || !Blank(m.SmtpUser) || !Blank(m.SmtpPass) ||
         !Blank(m.FromEmail);
}

bool legacyMonitorMeaningful(const MonitorConfig& m) {
  return m.WorkerEnabled || m.DefaultIntervalSec > 0 || m.MinIntervalSec > 0 ||
         m.MaxMonitorsPerUser > 0 || m.BatchSize > 0 || !Blank(m.UserAgent);
}

bool legacyDingTalkMeaningful(const DingTalkConfig& d) {
  return d.Enabled || d.DailyLimitAlert > 0 || d.TimeoutSec > 0 ||
         !d.WebhookHostAllowlist.empty();
}

bool legacyProbeAgentMeaningful(const ProbeAgentConfig& p) {
  return p.Enabled || !Blank(p.AgentSecret) || p.TaskBatchSize > 0;
}

// Only records the path; the content is loaded by the next reloadRuntimeFromDisk or the next
// changed-file check.
void RecordRuntimePath(std::string path) {
  std::unique_lock lock(runtime_mu);
  runtime_path = std::move(path);
}

// Takes the exclusive lock because it may record the default path.
std::string RuntimePathOrDefault() {
  std::unique_lock lock(runtime_mu);
  if (!runtime_path) runtime_path = std::string(kDefaultRuntimePath);
  return *runtime_path;
}

// A missing file clears the content with a zero stamp and loaded false, so the next GetConfig sees
// no change until the file appears.
void reloadRuntimeFromDisk() {
  std::string path = RuntimePathOrDefault();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    SetContent(nullptr, false, FileStamp{});
    return;
  }
  auto text = ReadWholeFile(path);
  // A read failure keeps the previous content and stamp, so a later check retries.
  if (!text.ok()) return;
  auto decoded = DecodeRuntimeFile(*text);
  // A file that does not decode leaves the last good content; its stamp stays different, so
  // the next read tries again.
  if (!decoded.ok()) return;
  // The stamp of the version read: if the file was replaced between stat and read, the
  // next check sees the difference and reloads.
  struct stat after;
  FileStamp stamp = StampOf(st);
  // If the second stat fails, the first stamp stays; the next check then sees the stat fail with
  // loaded true and reloads.
  if (::stat(path.c_str(), &after) == 0 && !(StampOf(after) == stamp)) stamp = FileStamp{};
  SetContent(std::make_shared<const RuntimeConfigFile>(std::move(*decoded)), true, stamp);
}

// Returns the shared pointer to the current content; callers copy *stored before changing it.
std::shared_ptr<const RuntimeConfigFile> loadRuntimeOverlayCopy() {
  reloadRuntimeIfChanged();
  std::shared_lock lock(runtime_mu);
  return runtime_content;
}

// Creates the directory, encodes with indentation and writes through a temporary file. Any failure
// returns before the reload, leaving the content in force unchanged; after success the reload
// takes the new file's content and stamp.
Result<void> writeRuntimeFile(const RuntimeConfigFile& content) {
  std::string path = RuntimePathOrDefault();
  auto made = MkdirAll(DirOf(path));
  if (!made.ok()) return made;
  std::string bytes = platform::json::EncodeIndent(EncodeRuntimeFile(content));
  auto written = WriteFileViaTmp(path, bytes, /*remove_tmp_on_rename_failure=*/false);
  if (!written.ok()) return written;
  reloadRuntimeFromDisk();
  return platform::Ok();
}

// Lets the start-up seeding take the same save lock as SaveRuntimeConfig.
std::mutex& RuntimeSaveMutex() { return runtime_save_mu; }

}  // namespace detail

std::shared_ptr<const Config> GetConfig() {
  reloadRuntimeIfChanged();
  // Both generations are read before the base copy is taken, so a newer copy is at worst cached
  // under older keys.
  uint64_t base_gen = detail::BaseGeneration();
  std::shared_ptr<const RuntimeConfigFile> overlay;
  uint64_t content_gen;
  {
    std::shared_lock lock(runtime_mu);
    overlay = runtime_content;
    content_gen = content_generation;
  }
  {
    // Fast path: both generations unchanged since the last build.
    std::scoped_lock lock(snapshot_mu);
    if (snapshot && snapshot_base_generation == base_gen &&
        snapshot_content_generation == content_gen) {
      return snapshot;
    }
  }
  // Built outside snapshot_mu; concurrent builders may each build, and the last to store wins.
  std::shared_ptr<Config> cfg = detail::BaseConfigCopy();
  // Without a base configuration, nothing is cached and every call retries.
  if (!cfg) return nullptr;
  if (overlay) {
    // No stored section is passed, so each file section is merged over the base configuration's
    // section; sections absent from the file leave the base as is.
    if (overlay->Mail) cfg->Mail = detail::mergeMailConfig(std::nullopt, overlay->Mail, cfg->Mail);
    if (overlay->DingTalk) {
      cfg->DingTalk = detail::mergeDingTalkConfig(std::nullopt, overlay->DingTalk, cfg->DingTalk);
    }
    if (overlay->Monitor) {
      cfg->Monitor = detail::mergeMonitorConfig(std::nullopt, overlay->Monitor, cfg->Monitor);
    }
    if (overlay->ProbeAgent) {
      cfg->ProbeAgent =
          detail::mergeProbeAgentConfig(std::nullopt, overlay->ProbeAgent, cfg->ProbeAgent);
    }
  }
  std::shared_ptr<const Config> result = std::move(cfg);
  std::scoped_lock lock(snapshot_mu);
  // The copy is at least as new as base_gen, so keying it by base_gen can only cause one
  // extra rebuild, never a stale hit.
  snapshot = result;
  snapshot_base_generation = base_gen;
  snapshot_content_generation = content_gen;
  return result;
}

Result<void> SaveRuntimeConfig(const std::optional<MailConfig>& mail,
                               const std::optional<MonitorConfig>& monitor,
                               const std::optional<DingTalkConfig>& dingtalk,
                               const std::optional<ProbeAgentConfig>& probe_agent) {
  std::scoped_lock save(runtime_save_mu);
  // Records the default path if none was set, so that loadRuntimeOverlayCopy's change check runs
  // instead of returning early.
  detail::RuntimePathOrDefault();
  std::shared_ptr<const RuntimeConfigFile> stored = detail::loadRuntimeOverlayCopy();
  // Sections not submitted are written back as stored.
  RuntimeConfigFile next = stored ? *stored : RuntimeConfigFile{};
  // Seconds since the epoch.
  next.UpdatedAt = static_cast<int64_t>(::time(nullptr));
  std::shared_ptr<Config> base = detail::BaseConfigCopy();
  // The legacy section or the defaults serve as the start only when the file has no mail section.
  if (mail) next.Mail = detail::mergeMailConfig(next.Mail, mail, baseMail(base.get()));
  if (monitor) {
    next.Monitor = detail::mergeMonitorConfig(next.Monitor, monitor, baseMonitor(base.get()));
  }
  if (dingtalk) {
    next.DingTalk =
        detail::mergeDingTalkConfig(next.DingTalk, dingtalk, baseDingTalk(base.get()));
  }
  if (probe_agent) {
    next.ProbeAgent = detail::mergeProbeAgentConfig(next.ProbeAgent, probe_agent,
                                                    baseProbeAgent(base.get()));
  }
  return detail::writeRuntimeFile(next);
}

// Reads the effective configuration, so a password coming from the base configuration also shows
// the mask.
std::string MailPassMasked() {
  auto cfg = GetConfig();
  if (cfg && !Blank(cfg->Mail.SmtpPass)) return std::string(kPasswordMask);
  return "";
}

// Unlike RuntimePathOrDefault, this does not record the default.
std::string RuntimeConfigPath() {
  return RecordedPath().value_or(std::string(kDefaultRuntimePath));
}

// Port 465 matches the implicit TLS of the default host; the daily alert limit is 180.
MailConfig DefaultMailConfig() {
  MailConfig m;
  m.SmtpHost = kDefaultSmtpHost;
  m.SmtpPort = 465;
  m.FromName = "Vorkel";
  m.DailyLimitAlert = 180;
  return m;
}

MonitorConfig DefaultMonitorConfig() {
  MonitorConfig m;
  m.WorkerEnabled = true;
  return m.EffectiveDefaults();
}

DingTalkConfig DefaultDingTalkConfig() {
  DingTalkConfig d;
  // Gathering is on with a 60-second window before the other defaults are filled in.
  d.AggregateWindowSec = 60;
  return d.EffectiveDefaults();
}

ProbeAgentConfig DefaultProbeAgentConfig() { return ProbeAgentConfig{}.EffectiveDefaults(); }

// The generation bump and the dropped snapshot make the next GetConfig rebuild from scratch.
void ResetRuntimeConfigForTest() {
  {
    std::unique_lock lock(runtime_mu);
    runtime_path.reset();
    runtime_content.reset();
    runtime_loaded = false;
    runtime_stamp = FileStamp{};
    ++content_generation;
  }
  std::scoped_lock lock(snapshot_mu);
  snapshot.reset();
}

}  // namespace vorkel::config

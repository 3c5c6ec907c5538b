// Start-up of the runtime settings: seeding missing sections and moving the legacy sections
// out of config.json on the first start after an upgrade.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "config/config_internal.h"
#include "config/runtime_config.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace vorkel::config {
namespace {

namespace json = platform::json;

bool RootGiven(std::string_view project_root) {
  return !platform::TrimSpace(project_root).empty();
}

MailConfig SeedMail(const Config* base) {
  if (!base || !detail::legacyMailMeaningful(base->Mail)) return DefaultMailConfig();
  MailConfig m = base->Mail;
  if (m.SmtpPort <= 0) m.SmtpPort = 465;
  if (m.DailyLimitAlert <= 0) m.DailyLimitAlert = 180;
  return m;
}

MonitorConfig SeedMonitor(const Config* base) {
  if (!base || !detail::legacyMonitorMeaningful(base->Monitor)) return DefaultMonitorConfig();
  const MonitorConfig& legacy = base->Monitor;
  MonitorConfig m = legacy.EffectiveDefaults();
  // Old files configured the worker without the flag, which did not exist yet.
  if (!legacy.WorkerEnabled &&
      (legacy.DefaultIntervalSec > 0 || legacy.MinIntervalSec > 0 ||
       legacy.MaxMonitorsPerUser > 0 || legacy.BatchSize > 0 ||
       !platform::TrimSpace(legacy.UserAgent).empty())) {
    m.WorkerEnabled = true;
  }
  return m;
}

DingTalkConfig SeedDingTalk(const Config* base) {
  if (!base || !detail::legacyDingTalkMeaningful(base->DingTalk)) return DefaultDingTalkConfig();
  return base->DingTalk.EffectiveDefaults();
}

ProbeAgentConfig SeedProbeAgent(const Config* base) {
  if (!base || !detail::legacyProbeAgentMeaningful(base->ProbeAgent)) {
    return DefaultProbeAgentConfig();
  }
  return base->ProbeAgent.EffectiveDefaults();
}

// Removes the four legacy members from config.json, keeping every other member's text, and
// clears them in the base record. Gives up silently at the first failure.
void stripLegacyRuntimeFromConfigJSON(std::string_view project_root) {
  std::scoped_lock save(detail::ConfigSaveMutex());
  std::string path = "config.json";
  if (RootGiven(project_root)) {
    std::string rooted = detail::JoinPath(project_root, "config.json");
    if (detail::FileExists(rooted)) path = rooted;
  }
  auto text = detail::ReadWholeFile(path);
  if (!text.ok()) return;
  auto members = json::SplitObject(*text);
  if (!members.ok()) return;
  json::Value kept = json::Value::Object();
  bool removed = false;
  for (json::Member& m : *members) {
    if (m.key == "mail" || m.key == "dingtalk" || m.key == "monitor" || m.key == "probe_agent") {
      removed = true;
      continue;
    }
    kept.Set(m.key, json::Value::Raw(m.value.AsString()));
  }
  if (!removed) return;
  kept.SortKeys();
  std::string bytes = json::EncodeIndent(kept) + "\n";
  if (!detail::WriteFileViaTmp(path, bytes, /*remove_tmp_on_rename_failure=*/true).ok()) return;
  detail::ClearBaseLegacySections();
}

void ensureRuntimeSeeded(std::string_view project_root) {
  std::scoped_lock save(detail::RuntimeSaveMutex());
  std::shared_ptr<Config> base = detail::BaseConfigCopy();
  std::shared_ptr<const RuntimeConfigFile> stored = detail::loadRuntimeOverlayCopy();
  RuntimeConfigFile next = stored ? *stored : RuntimeConfigFile{};
  next.UpdatedAt = static_cast<int64_t>(::time(nullptr));
  bool changed = !stored;
  if (!next.Mail) {
    next.Mail = SeedMail(base.get());
    changed = true;
  }
  if (!next.Monitor) {
    next.Monitor = SeedMonitor(base.get());
    changed = true;
  }
  if (!next.DingTalk) {
    next.DingTalk = SeedDingTalk(base.get());
    changed = true;
  }
  if (!next.ProbeAgent) {
    next.ProbeAgent = SeedProbeAgent(base.get());
    changed = true;
  }
  if (!changed) return;
  if (!detail::writeRuntimeFile(next).ok()) return;
  if (!base) return;
  bool legacy_configured = detail::legacyMailMeaningful(base->Mail) ||
                           detail::legacyMonitorMeaningful(base->Monitor) ||
                           detail::legacyDingTalkMeaningful(base->DingTalk) ||
                           detail::legacyProbeAgentMeaningful(base->ProbeAgent);
  if (!stored || legacy_configured) stripLegacyRuntimeFromConfigJSON(project_root);
}

// Seeding would overwrite a settings file that does not decode, and with it the mail
// server's host, user and password: keep it beside as "<file>.bad" (replacing an older one).
// Returns false when the file could not be set aside, so that nothing may overwrite it.
bool SetAsideUndecodableRuntimeFile() {
  const std::string path = detail::RuntimePathOrDefault();
  if (!detail::FileExists(path)) return true;
  auto text = detail::ReadWholeFile(path);
  if (!text.ok()) return true;  // Unreadable is not undecodable: left to the normal reads.
  auto decoded = detail::DecodeRuntimeFile(*text);
  if (decoded.ok()) return true;
  const std::string bad = path + ".bad";
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    platform::Logf("warn: runtime config %s does not decode (%v) and cannot be kept as %s: %s",
                   path, decoded.error(), bad, strerror(errno));
    return false;
  }
  platform::Logf("warn: runtime config %s does not decode (%v); kept as %s, seeding defaults",
                 path, decoded.error(), bad);
  return true;
}

}  // namespace

void InitRuntimeCache(std::string_view project_root) {
  if (RootGiven(project_root)) {
    std::string joined = detail::JoinPath(project_root, "cache");
    detail::RecordRuntimePath(detail::JoinPath(joined, "runtime_config.json"));
  } else {
    detail::RecordRuntimePath("cache/runtime_config.json");
  }
  const bool set_aside = SetAsideUndecodableRuntimeFile();
  detail::reloadRuntimeFromDisk();
  if (set_aside) ensureRuntimeSeeded(project_root);
}

}  // namespace vorkel::config

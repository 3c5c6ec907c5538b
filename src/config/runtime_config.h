// The runtime settings file cache/runtime_config.json (mail, monitoring, DingTalk and probe
// agent) laid over the base configuration: the effective configuration every reader uses.
//
// Every GetConfig re-checks the file, so a change on disk applies at the next read.
// Thread safety: all functions may be called from any thread; saves are serialised by the
// runtime-settings save lock, which is taken before the configuration save lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/base/error.h"

namespace vorkel::config {

// Shown in place of a stored secret; a submitted secret equal to it keeps the stored one.
inline constexpr std::string_view kPasswordMask = "***";

// The effective configuration: the base configuration with the file's sections merged over
// it, as an immutable snapshot (replaced whole when either changes). nullptr when no
// configuration is loaded. Never fails.
std::shared_ptr<const Config> GetConfig();

// Merges each given section into the stored one and rewrites the file; see the merge rules
// in runtime_config.cpp. Returns the first error of creating the directory, encoding,
// writing the temporary file or renaming it; the file and the settings in force stay as they
// were then.
platform::Result<void> SaveRuntimeConfig(const std::optional<MailConfig>& mail,
                                         const std::optional<MonitorConfig>& monitor,
                                         const std::optional<DingTalkConfig>& dingtalk,
                                         const std::optional<ProbeAgentConfig>& probe_agent);

// "***" when the effective SMTP password is not blank, otherwise "".
std::string MailPassMasked();

// The recorded path of the runtime settings file ("cache/runtime_config.json" until one is
// recorded).
std::string RuntimeConfigPath();

// The default sections, built fresh on every call.
MailConfig DefaultMailConfig();
MonitorConfig DefaultMonitorConfig();
DingTalkConfig DefaultDingTalkConfig();
ProbeAgentConfig DefaultProbeAgentConfig();

// Start-up: records the file's path under `project_root` (blank: relative to the working
// directory), loads it and seeds every missing section, from the legacy sections of
// config.json where those were configured. When the file was new or a legacy section was
// configured, the legacy sections are then removed from config.json and cleared in the base
// record. Reports nothing.
void InitRuntimeCache(std::string_view project_root);

// Forgets the recorded path and the loaded content. Tests only.
void ResetRuntimeConfigForTest();

}  // namespace vorkel::config

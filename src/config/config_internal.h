// Internals shared by the config module's files and its tests: the JSON forms of the
// records, the file writer and the process-wide base configuration. Not for other modules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::config::detail {

using platform::Error;
using platform::Result;

// The six core sections in file order ("oauth2" only when present), as SaveConfig writes.
platform::json::Value EncodeCoreConfig(const Config& cfg);
// A whole config.json; unknown keys are ignored, a wrong type is an error.
Result<Config> DecodeConfig(std::string_view text);
// The "ipgeo" section of a config.json text alone.
Result<IPGeoConfig> DecodeIPGeoSection(std::string_view text);

platform::json::Value EncodeRuntimeFile(const RuntimeConfigFile& file);
Result<RuntimeConfigFile> DecodeRuntimeFile(std::string_view text);

// Writes `bytes` to `path` + ".tmp", created fresh with mode 0600 (a stale temporary file is
// removed first), then renames it over `path`. On a failed rename the temporary file is
// removed when `remove_tmp_on_rename_failure`, else left in place.
Result<void> WriteFileViaTmp(const std::string& path, std::string_view bytes,
                             bool remove_tmp_on_rename_failure);
// The whole file, or the reader's error.
Result<std::string> ReadWholeFile(const std::string& path);

// The base configuration slot. The configuration lock is internal to config_file.cpp.

// A copy of the base configuration taken under the configuration lock, or nullptr.
std::shared_ptr<Config> BaseConfigCopy();
// A number that changes whenever the base record is replaced or changed in place.
uint64_t BaseGeneration();
// Clears the four runtime sections of the base record in place (start-up only).
void ClearBaseLegacySections();
// The configuration save lock, taken before any configuration or runtime-settings lock.
std::mutex& ConfigSaveMutex();

// Creates `dir` and its parents with mode 0755.
Result<void> MkdirAll(const std::string& dir);
// Lexical path cleaning and joining with Go's rules ("" becomes ".").
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
bool FileExists(const std::string& path);

// Runtime settings internals.

// The four merges: merge(stored or none, new or none, base section).
MailConfig mergeMailConfig(const std::optional<MailConfig>& stored,
                           const std::optional<MailConfig>& next, const MailConfig& base);
MonitorConfig mergeMonitorConfig(const std::optional<MonitorConfig>& stored,
                                 const std::optional<MonitorConfig>& next,
                                 const MonitorConfig& base);
DingTalkConfig mergeDingTalkConfig(const std::optional<DingTalkConfig>& stored,
                                   const std::optional<DingTalkConfig>& next,
                                   const DingTalkConfig& base);
ProbeAgentConfig mergeProbeAgentConfig(const std::optional<ProbeAgentConfig>& stored,
                                       const std::optional<ProbeAgentConfig>& next,
                                       const ProbeAgentConfig& base);

// Whether a legacy section of config.json was really configured.
bool legacyMailMeaningful(const MailConfig& m);
bool legacyMonitorMeaningful(const MonitorConfig& m);
bool legacyDingTalkMeaningful(const DingTalkConfig& d);
bool legacyProbeAgentMeaningful(const ProbeAgentConfig& p);

// Records `path` as the runtime file's path.
void RecordRuntimePath(std::string path);
// The recorded path, recording "cache/runtime_config.json" when none is.
std::string RuntimePathOrDefault();
// Re-reads the file; keeps the last good content when it cannot be read or decoded.
void reloadRuntimeFromDisk();
// The file content after a change check, or nullptr when none is loaded.
std::shared_ptr<const RuntimeConfigFile> loadRuntimeOverlayCopy();
// Writes `content` through "<path>.tmp" and reloads it.
Result<void> writeRuntimeFile(const RuntimeConfigFile& content);
// The runtime-settings save lock.
std::mutex& RuntimeSaveMutex();

}  // namespace vorkel::config::detail

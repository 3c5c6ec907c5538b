/*
 * Owns the process-wide base configuration: a shared_ptr slot and a generation counter guarded by
 * config_mu, replaced whole by SetBase. LoadConfig decodes config.json, fills the load-time
 * defaults, installs the record and rewrites the file when its IP-database paths are incomplete.
 * Every write holds save_mu, taken before config_mu, then goes through SaveConfigLocked. That
 * function fills the IP defaults, encodes under a shared lock, writes through a temporary file and
 * installs the record only after a successful write. UpdateAndSave edits a private copy, so
 * readers never see a half-applied edit. The site-text getters read GetConfig and fall back to
 * built-in texts.
 */
#include "config/config_file.h"

#include <mutex>
#include <shared_mutex>

#include "config/config_internal.h"
#include "config/runtime_config.h"
#include "config/site_logo.h"
#include "platform/base/log.h"
#include "platform/base/text.h"

namespace vorkel::config {
namespace {

using platform::Result;
using platform::TrimSpace;

// These built-in keywords and description are used when the configured ones are blank.
constexpr std::string_view kBuiltinKeywords =
    "网站监控,可用性监控,HTTP监控,宕机告警,website monitoring,uptime monitoring,HTTP monitoring";
constexpr std::string_view kBuiltinDescription =
    "多用户 HTTP 可用性监控，异常邮件告警 / Multi-user HTTP uptime monitoring with email alerts";
constexpr std::string_view kIPGeoFilledLog = "info: [ipgeo] config.json 已补全默认 v4/v6 路径";

// Serialises every write of config.json with the base replacement after it. Taken before
// config_mu.
std::mutex save_mu;
// The configuration lock: guards the base slot, the record in it and the generation.
std::shared_mutex config_mu;
std::shared_ptr<Config> base_config;
// Bumped on every replacement or in-place change, so a reader can detect a change by comparing
// numbers without copying the record.
uint64_t base_generation = 0;

// Accepts nullptr, which the test reset uses, and still bumps the generation.
void SetBase(std::shared_ptr<Config> cfg) {
  std::unique_lock lock(config_mu);
  base_config = std::move(cfg);
  ++base_generation;
}

// True when the config.json at `path` names both IP-database paths; unreadable or
// undecodable counts as not.
bool FileNamesBothIPGeoPaths(const std::string& path) {
  auto text = detail::ReadWholeFile(path);
  if (!text.ok()) return false;
  auto ipgeo = detail::DecodeIPGeoSection(*text);
  if (!ipgeo.ok()) return false;
  // A path of spaces only counts as missing.
  return !TrimSpace(ipgeo->V4XdbPath).empty() && !TrimSpace(ipgeo->V6XdbPath).empty();
}

// The steps of SaveConfig. REQUIRES: save_mu held.
Result<void> SaveConfigLocked(const std::string& path, const std::shared_ptr<Config>& cfg) {
  if (!cfg) return platform::Error("config nil");
  {
    // `cfg` may be the base record that readers are copying.
    std::unique_lock lock(config_mu);
    // The fill takes the exclusive lock because readers may be copying this very record. The
    // generation is bumped only when cfg is the installed base; a change to any other record is
    // invisible to readers.
    if (EnsureIPGeoDefaults(cfg.get()) && cfg == base_config) ++base_generation;
  }
  std::string bytes;
  {
    // A shared lock is enough, since save_mu already excludes other saves. It still keeps in-place
    // changes such as ClearBaseLegacySections out while the record is being encoded.
    std::shared_lock lock(config_mu);
    bytes = platform::json::EncodeIndent(detail::EncodeCoreConfig(*cfg));
  }
  bytes += '\n';
  auto written = detail::WriteFileViaTmp(path, bytes, /*remove_tmp_on_rename_failure=*/true);
  // A failed write returns before SetBase, so the base slot keeps its previous record.
  if (!written.ok()) return written;
  SetBase(cfg);
  return platform::Ok();
}

// Returns a deep copy, so callers may edit it without touching the shared record.
std::shared_ptr<Config> CopyBase() {
  std::shared_lock lock(config_mu);
  if (!base_config) return nullptr;
  return std::make_shared<Config>(*base_config);
}

}  // namespace

namespace detail {

std::shared_ptr<Config> BaseConfigCopy() { return CopyBase(); }

uint64_t BaseGeneration() {
  std::shared_lock lock(config_mu);
  return base_generation;
}

// Does nothing when no base is loaded; otherwise it changes the record in place and bumps the
// generation.
void ClearBaseLegacySections() {
  std::unique_lock lock(config_mu);
  if (!base_config) return;
  base_config->Mail = MailConfig{};
  base_config->DingTalk = DingTalkConfig{};
  base_config->Monitor = MonitorConfig{};
  base_config->ProbeAgent = ProbeAgentConfig{};
  ++base_generation;
}

std::mutex& ConfigSaveMutex() { return save_mu; }

}  // namespace detail

Result<std::shared_ptr<Config>> LoadConfig(const std::string& path) {
  auto text = detail::ReadWholeFile(path);
  if (!text.ok()) return text.error();
  auto decoded = detail::DecodeConfig(*text);
  if (!decoded.ok()) return decoded.error();
  auto cfg = std::make_shared<Config>(std::move(*decoded));
  if (cfg->Database.Charset.empty()) cfg->Database.Charset = "utf8mb4";
  if (cfg->Database.Collation.empty()) cfg->Database.Collation = "utf8mb4_unicode_ci";
  if (cfg->Server.Host.empty()) cfg->Server.Host = "0.0.0.0";
  // Only exactly 0 is replaced; a negative port is kept.
  if (cfg->Server.Port == 0) cfg->Server.Port = 8282;
  NormalizeAppLogoFields(cfg->App);
  // The file is checked before the fill: after EnsureIPGeoDefaults the record always has both
  // paths and can no longer tell whether the file named them. For example, a file naming only v4
  // yields filled=true and is rewritten.
  bool complete = FileNamesBothIPGeoPaths(path);
  bool filled = EnsureIPGeoDefaults(cfg.get());
  // The record is installed before the rewrite, so it becomes the base even when the rewrite
  // fails.
  SetBase(cfg);
  if (filled || !complete) {
    auto saved = SaveConfig(path, cfg);
    if (saved.ok()) {
      platform::LogLine(kIPGeoFilledLog);
    } else {
      platform::Logf("Warning: persist ipgeo defaults on load failed: %v", saved.error());
    }
  }
  return cfg;
}

Result<void> SaveConfig(const std::string& path, std::shared_ptr<Config> cfg) {
  // Kept apart from SaveConfigLocked because callers that already hold save_mu call that function
  // directly; std::mutex is not recursive.
  std::scoped_lock lock(save_mu);
  return SaveConfigLocked(path, cfg);
}

Result<void> UpdateAndSave(const std::function<Result<void>(Config&)>& edit) {
  std::scoped_lock lock(save_mu);
  // The copy is taken under save_mu, so two concurrent edits cannot both start from the same base
  // and lose one of them.
  std::shared_ptr<Config> copy = CopyBase();
  if (!copy) return platform::Error("config nil");
  auto edited = edit(*copy);
  if (!edited.ok()) return edited;
  // The copy is installed before the write, which is why a failed write leaves the edit in memory.
  SetBase(copy);
  return SaveConfigLocked("config.json", copy);
}

Result<void> SaveSiteSystemSettings(std::string_view name, std::string_view keywords,
                                    std::string_view description, bool register_enabled,
                                    std::string_view site_url,
                                    std::optional<bool> footer_show_dev_version) {
  return UpdateAndSave([&](Config& cfg) -> Result<void> {
    cfg.App.Name = std::string(TrimSpace(name));
    cfg.App.Keywords = std::string(TrimSpace(keywords));
    cfg.App.Description = std::string(TrimSpace(description));
    cfg.App.RegisterEnabled = register_enabled;
    cfg.Admin.SiteURL = std::string(TrimSpace(site_url));
    // An absent footer flag keeps the stored value, while RegisterEnabled is always overwritten.
    if (footer_show_dev_version) cfg.App.FooterShowDevVersion = *footer_show_dev_version;
    return platform::Ok();
  });
}

bool EnsureIPGeoDefaults(Config* cfg) {
  if (cfg == nullptr) return false;
  bool filled = false;
  if (TrimSpace(cfg->IPGeo.V4XdbPath).empty()) {
    cfg->IPGeo.V4XdbPath = kDefaultIPGeoV4Path;
    filled = true;
  }
  if (TrimSpace(cfg->IPGeo.V6XdbPath).empty()) {
    cfg->IPGeo.V6XdbPath = kDefaultIPGeoV6Path;
    filled = true;
  }
  return filled;
}

void PersistIPGeoDefaultsIfNeeded() {
  std::scoped_lock lock(save_mu);
  std::shared_ptr<Config> copy = CopyBase();
  if (!copy) return;
  bool filled = EnsureIPGeoDefaults(copy.get());
  // The save is skipped only when nothing was filled and the file already names both paths. A base
  // with both paths over a file lacking v6 is still rewritten.
  if (!filled && FileNamesBothIPGeoPaths("config.json")) return;
  auto saved = SaveConfigLocked("config.json", copy);
  if (saved.ok()) {
    platform::LogLine(kIPGeoFilledLog);
  } else {
    platform::Logf("Warning: persist ipgeo defaults failed: %v", saved.error());
  }
}

std::string SiteURL() {
  auto cfg = GetConfig();
  // The stored value is not trimmed, so a whitespace-only address is returned as it is.
  if (cfg && !cfg->Admin.SiteURL.empty()) return cfg->Admin.SiteURL;
  return "http://127.0.0.1:8282";
}

std::string AppSiteName() {
  auto cfg = GetConfig();
  if (!cfg) return DefaultSiteLogoText();
  std::string_view name = TrimSpace(cfg->App.Name);
  // A stock title is shown as the default logo text, the same result as having no configuration.
  if (IsStockSiteLogoName(name)) return DefaultSiteLogoText();
  return std::string(name);
}

std::string AppSiteKeywords() {
  auto cfg = GetConfig();
  // With no configuration, the empty view selects the built-in text.
  std::string_view keywords = cfg ? TrimSpace(cfg->App.Keywords) : std::string_view();
  return std::string(keywords.empty() ? kBuiltinKeywords : keywords);
}

std::string AppSiteDescription() {
  auto cfg = GetConfig();
  std::string_view description = cfg ? TrimSpace(cfg->App.Description) : std::string_view();
  return std::string(description.empty() ? kBuiltinDescription : description);
}

void ResetBaseConfigForTest() { SetBase(nullptr); }

}  // namespace vorkel::config

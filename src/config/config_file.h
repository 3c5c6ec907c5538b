// config.json: loading it, saving its core sections, the process-wide base configuration and
// the site texts derived from the configuration.
//
// Thread safety: every function may be called from any thread. Writes of config.json are
// serialised by the configuration save lock; the base record is replaced whole on every
// change, except during start-up (load-time defaults, the legacy move of runtime_config.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/base/error.h"

namespace vorkel::config {

// Default IP-database paths, relative to the project root.
inline constexpr std::string_view kDefaultIPGeoV4Path = "data/ip2region/ip2region_v4.xdb";
inline constexpr std::string_view kDefaultIPGeoV6Path = "data/ip2region/ip2region_v6.xdb";

// Reads `path`, fills the load-time defaults (server host and port, database charset and
// collation), normalises the logo fields and the IP-database paths, and makes the record the
// base configuration; the returned record is the base record itself. When the file did not
// name both IP-database paths it is rewritten (a failed rewrite is only logged). Fails with
// the read or decoding error unchanged; the previous base configuration stays then.
platform::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path);

// Writes the core sections of `cfg` (after filling its IP-database paths in place) to
// `path` through "<path>.tmp" (mode 0600) and makes `cfg` the base configuration.
// Fails with "config nil" for no record, or with the write or rename error; the file and
// the base configuration stay as they were then.
platform::Result<void> SaveConfig(const std::string& path, std::shared_ptr<Config> cfg);

// Applies `edit` to a copy of the base configuration, makes the copy the base and writes it
// to "config.json" in the working directory. Fails with "config nil" without a base, with
// the edit's error (nothing changed), or with the write error (the edit stays in memory).
platform::Result<void> UpdateAndSave(const std::function<platform::Result<void>(Config&)>& edit);

// The system-settings form's save: trimmed name, keywords, description and site address,
// the registration flag, and the footer flag only when given.
platform::Result<void> SaveSiteSystemSettings(std::string_view name, std::string_view keywords,
                                              std::string_view description,
                                              bool register_enabled, std::string_view site_url,
                                              std::optional<bool> footer_show_dev_version);

// Fills a blank IP-database path of `cfg` with its default; true when it filled one. False
// for no record.
bool EnsureIPGeoDefaults(Config* cfg);

// Makes sure "config.json" in the working directory names both IP-database paths; reports
// only through the log.
void PersistIPGeoDefaultsIfNeeded();

// Admin.SiteURL as stored, or "http://127.0.0.1:8282" when it is empty or nothing is loaded.
std::string SiteURL();
// The trimmed site name, or DefaultSiteLogoText() for a stock title or no configuration.
std::string AppSiteName();
// The trimmed keywords / description, or the built-in texts when blank.
std::string AppSiteKeywords();
std::string AppSiteDescription();

// Forgets the base configuration. Tests only.
void ResetBaseConfigForTest();

}  // namespace vorkel::config

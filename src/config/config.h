// The configuration record: the sections of config.json (server, database, app, admin,
// oauth2, ipgeo) and the four runtime sections (mail, dingtalk, monitor, probe_agent) that
// cache/runtime_config.json holds. Records are plain values; see config_file.h for loading,
// saving and the process-wide base configuration, runtime_config.h for the effective
// configuration that every reader uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorkel::config {

// User-Agent of the checks when the monitoring section names none.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36 Vorkel/1.0";
// The host of DingTalk's open API, where robot webhooks live: the default allow-list.
inline constexpr std::string_view kDingTalkWebhookHost = "oapi.dingtalk.com";

struct ServerConfig {
  std::string Host;  // "host": listen host; a load fills "" with "0.0.0.0".
  int64_t Port = 0;  // "port": listen port; a load replaces exactly 0 with 8282.
};

struct DatabaseConfig {
  std::string Host;       // "host"
  std::string Port;       // "port": text, not a number.
  std::string User;       // "user"
  std::string Password;   // "password"
  std::string Database;   // "database": the schema name.
  std::string Charset;    // "charset": a load fills "" with "utf8mb4".
  std::string Collation;  // "collation": a load fills "" with "utf8mb4_unicode_ci".
  int64_t MaxOpenConns = 0;  // "max_open_conns": pool limit; the database layer defaults it.
  int64_t MaxIdleConns = 0;  // "max_idle_conns"
  // "io_timeout_seconds" (omitted when 0): how long a statement may wait on a silent server,
  // and a request on a free pooled connection, before failing; 0 means 30.
  int64_t IOTimeoutSeconds = 0;
};

struct AppConfig {
  std::string Name;           // "name": the site name.
  std::string LogoType;       // "logo_type" (omitted when empty): "text" or "image".
  std::string Logo;           // "logo" (omitted): logo text or image address.
  std::string LogoIcon;       // "logo_icon" (omitted)
  std::string LogoIconColor;  // "logo_icon_color" (omitted)
  std::string LogoIconShape;  // "logo_icon_shape" (omitted)
  int64_t LogoIconSize = 0;   // "logo_icon_size" (omitted)
  int64_t LogoFontSize = 0;   // "logo_font_size" (omitted)
  std::string LogoTextColor;  // "logo_text_color" (omitted)
  std::string Keywords;       // "keywords" (omitted)
  std::string Description;    // "description" (omitted)
  bool Debug = false;         // "debug" (always written)
  std::optional<bool> RegisterEnabled;       // "register_enabled" (null when absent)
  std::optional<bool> FooterShowDevVersion;  // "footer_show_dev_version" (omitted)
  std::string ItemURLSecret;                 // "item_url_secret" (omitted): signing key.
  bool TrustForwardedHost = false;           // "trust_forwarded_host" (omitted)

  // RegisterEnabled, absent gives true.
  bool IsRegisterEnabled() const;
  // FooterShowDevVersion, absent gives true.
  bool IsFooterShowDevVersion() const;
};

struct AdminConfig {
  std::string Username;  // "username": the first administrator.
  std::string SiteURL;   // "site_url": public base address of the site.
};

struct OAuth2Config {
  bool Enabled = false;       // "enabled"
  std::string Provider;       // "provider" (omitted)
  std::string ClientID;       // "client_id"
  std::string ClientSecret;   // "client_secret"
  std::string AuthorizeURL;   // "authorize_url"
  std::string TokenURL;       // "token_url"
  std::string UserinfoURL;    // "userinfo_url"
  std::string RedirectURI;    // "redirect_uri"
  std::string Scopes;         // "scopes" (omitted)
  std::string LogoutURL;      // "logout_url" (omitted)
  std::optional<bool> DisableLocalLogin;     // "disable_local_login" (omitted when absent)
  std::optional<bool> EnableLocalLogin;      // "enable_local_login"
  std::optional<bool> DisableLocalRegister;  // "disable_local_register"
  std::optional<bool> EnableLocalRegister;   // "enable_local_register"
  bool CookieSecure = false;       // "cookie_secure" (omitted)
  bool TrustEmailLink = false;     // "trust_email_link" (omitted)
  std::string SessionEmbedURL;     // "session_embed_url" (omitted)

  // Provider trimmed, or "dorlent" when empty.
  std::string ProviderOrDefault() const;
  // Scopes trimmed, or "openid profile email" when empty.
  std::string ScopesOrDefault() const;
};

struct IPGeoConfig {
  std::string V4XdbPath;  // "v4_xdb_path": relative to the project root unless absolute.
  std::string V6XdbPath;  // "v6_xdb_path"
};

struct MailConfig {
  bool Enable = false;        // "enable"
  std::string SmtpHost;       // "smtp_host"
  int64_t SmtpPort = 0;       // "smtp_port"
  std::string SmtpUser;       // "smtp_user"
  std::string SmtpPass;       // "smtp_pass"
  std::string FromEmail;      // "from_email"
  std::string FromName;       // "from_name"
  std::string AlertEmail;     // "alert_email"
  int64_t DailyLimitAlert = 0;  // "daily_limit_alert"
};

struct DingTalkConfig {
  bool Enabled = false;                           // "enabled"
  bool AllowInsecureWebhook = false;              // "allow_insecure_webhook"
  std::vector<std::string> WebhookHostAllowlist;  // "webhook_host_allowlist"
  int64_t DailyLimitAlert = 0;                    // "daily_limit_alert"
  std::string MessageFormat;                      // "message_format"
  bool AtAllOnDown = false;                       // "at_all_on_down"
  int64_t TimeoutSec = 0;                         // "timeout_sec"
  int64_t AggregateWindowSec = 0;                 // "aggregate_window_sec"

  // A copy with the effective defaults filled; this section is unchanged.
  DingTalkConfig EffectiveDefaults() const;
};

struct MonitorConfig {
  bool WorkerEnabled = false;          // "worker_enabled"
  int64_t DefaultIntervalSec = 0;      // "default_interval_sec"
  int64_t MinIntervalSec = 0;          // "min_interval_sec"
  int64_t DefaultTimeoutSec = 0;       // "default_timeout_sec"
  int64_t MaxMonitorsPerUser = 0;      // "max_monitors_per_user"
  int64_t LogRetentionDays = 0;        // "log_retention_days"
  int64_t AlertCooldownSec = 0;        // "alert_cooldown_sec"
  std::vector<int64_t> AlertReminderIntervalsSec;  // "alert_reminder_intervals_sec"
  int64_t AlertMaxDownMails = 0;       // "alert_max_down_mails"
  std::string UserAgent;               // "user_agent"
  int64_t SchedulerTickSec = 0;        // "scheduler_tick_sec"
  int64_t BatchSize = 0;               // "batch_size"
  int64_t MaxConcurrentProbes = 0;     // "max_concurrent_probes"

  // A copy with the effective defaults filled; this section is unchanged.
  MonitorConfig EffectiveDefaults() const;
};

struct ProbeAgentConfig {
  bool Enabled = false;        // "enabled"
  std::string AgentSecret;     // "agent_secret"
  std::string DefaultNodeID;   // "default_node_id"
  int64_t TaskBatchSize = 0;   // "task_batch_size"
  int64_t NodeOfflineSec = 0;  // "node_offline_sec"

  // A copy with the effective defaults filled; this section is unchanged.
  ProbeAgentConfig EffectiveDefaults() const;
};

// The whole configuration. The sections in config.json are server, database, app, admin,
// oauth2 and ipgeo; mail, dingtalk, monitor and probe_agent are legacy there (read, never
// written) and live in the runtime settings file.
struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  AppConfig App;
  AdminConfig Admin;
  MailConfig Mail;
  DingTalkConfig DingTalk;
  MonitorConfig Monitor;
  ProbeAgentConfig ProbeAgent;
  std::optional<OAuth2Config> OAuth2;  // absent when the key is missing or null
  IPGeoConfig IPGeo;
};

// The content of cache/runtime_config.json; absent sections are left out of the file.
struct RuntimeConfigFile {
  std::optional<MailConfig> Mail;              // "mail"
  std::optional<DingTalkConfig> DingTalk;      // "dingtalk"
  std::optional<MonitorConfig> Monitor;        // "monitor"
  std::optional<ProbeAgentConfig> ProbeAgent;  // "probe_agent"
  int64_t UpdatedAt = 0;                       // "updated_at": Unix seconds of the last write.
};

// (the OAuth2 section, true) only when `cfg` and its OAuth2 section are present, Enabled,
// and client id, secret, authorize, token, redirect and userinfo addresses are non-blank.
std::pair<std::optional<OAuth2Config>, bool> OAuth2Ready(const Config* cfg);
// Local sign-in / registration switched off by OAuth2 (false for an absent section).
bool DisableLocalLoginEffective(const OAuth2Config* oauth);
bool DisableLocalRegisterEffective(const OAuth2Config* oauth);
// The provider's session-probe page: explicit, or derived from the authorize address.
std::string SessionEmbedURLOrDerived(const OAuth2Config* oauth);

}  // namespace vorkel::config

/*
 * Holds the accessors and derived values over the configuration records: defaults for optional
 * flags, the OAuth2 readiness check and local sign-in switches, derivation of the session-embed
 * address, and per-section EffectiveDefaults that return filled copies while leaving the section
 * itself alone.
 */
#include "config/config.h"

#include <algorithm>

#include "platform/base/text.h"
#include "platform/url/url.h"

namespace vorkel::config {
namespace {

using platform::TrimSpace;

// Whitespace-only counts as blank, so a required OAuth2 field holding only spaces is treated as
// missing.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

bool AppConfig::IsRegisterEnabled() const { return RegisterEnabled.value_or(true); }

bool AppConfig::IsFooterShowDevVersion() const { return FooterShowDevVersion.value_or(true); }

std::string OAuth2Config::ProviderOrDefault() const {
  std::string_view p = TrimSpace(Provider);
  return p.empty() ? "dorlent" : std::string(p);
}

std::string OAuth2Config::ScopesOrDefault() const {
  std::string_view s = TrimSpace(Scopes);
  return s.empty() ? "openid profile email" : std::string(s);
}

// On success it returns a copy of the section, not a pointer into cfg.
std::pair<std::optional<OAuth2Config>, bool> OAuth2Ready(const Config* cfg) {
  if (cfg == nullptr || !cfg->OAuth2) return {std::nullopt, false};
  const OAuth2Config& o = *cfg->OAuth2;
  // Every one of the six required fields must be non-blank; for example, an enabled section with
  // an empty TokenURL yields (nullopt, false).
  if (!o.Enabled || Blank(o.ClientID) || Blank(o.ClientSecret) || Blank(o.AuthorizeURL) ||
      Blank(o.TokenURL) || Blank(o.RedirectURI) || Blank(o.UserinfoURL)) {
    return {std::nullopt, false};
  }
  return {o, true};
}

// An explicit EnableLocalLogin=true wins over everything else. Otherwise DisableLocalLogin
// decides, and when it is absent it defaults to true, so an enabled section with neither flag set
// turns local sign-in off.
bool DisableLocalLoginEffective(const OAuth2Config* oauth) {
  if (oauth == nullptr || !oauth->Enabled) return false;
  if (oauth->EnableLocalLogin.value_or(false)) return false;
  return oauth->DisableLocalLogin.value_or(true);
}

// Follows the same precedence as DisableLocalLoginEffective, applied to registration.
bool DisableLocalRegisterEffective(const OAuth2Config* oauth) {
  if (oauth == nullptr || !oauth->Enabled) return false;
  if (oauth->EnableLocalRegister.value_or(false)) return false;
  return oauth->DisableLocalRegister.value_or(true);
}

std::string SessionEmbedURLOrDerived(const OAuth2Config* oauth) {
  if (oauth == nullptr) return "";
  std::string_view explicit_url = TrimSpace(oauth->SessionEmbedURL);
  if (!explicit_url.empty()) return std::string(explicit_url);
  auto parsed = platform::url::Parse(TrimSpace(oauth->AuthorizeURL));
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) return "";
  platform::url::URL u = *parsed;
  u.path = "/oauth/embed/session";
  // The raw and query forms and the fragments are cleared so that only the new path follows the
  // authority in the output.
  u.raw_path.clear();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  return u.String();
}

MonitorConfig MonitorConfig::EffectiveDefaults() const {
  MonitorConfig c = *this;
  // Zero and negative values both count as unset; for example, DefaultIntervalSec -5 becomes 300.
  auto fill = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  fill(c.DefaultIntervalSec, 300);
  fill(c.MinIntervalSec, 60);
  fill(c.DefaultTimeoutSec, 30);
  fill(c.MaxMonitorsPerUser, 10);
  fill(c.LogRetentionDays, 30);
  if (c.AlertReminderIntervalsSec.empty()) c.AlertReminderIntervalsSec = {180, 360, 600, 1800, 3600};
  fill(c.AlertMaxDownMails, 6);
  fill(c.SchedulerTickSec, 10);
  fill(c.BatchSize, 100);
  fill(c.MaxConcurrentProbes, 20);
  // The fill runs before the cap, so 0 becomes 20 and 500 becomes 200. AlertCooldownSec is not
  // defaulted, so 0 stays 0.
  c.MaxConcurrentProbes = std::min<int64_t>(c.MaxConcurrentProbes, 200);
  if (c.UserAgent.empty()) c.UserAgent = kDefaultUserAgent;
  return c;
}

DingTalkConfig DingTalkConfig::EffectiveDefaults() const {
  DingTalkConfig c = *this;
  // An empty allow-list falls back to the DingTalk open API host. AggregateWindowSec is not
  // defaulted.
  if (c.WebhookHostAllowlist.empty()) c.WebhookHostAllowlist = {std::string(kDingTalkWebhookHost)};
  if (c.DailyLimitAlert <= 0) c.DailyLimitAlert = 200;
  if (Blank(c.MessageFormat)) c.MessageFormat = "markdown";
  if (c.TimeoutSec <= 0) c.TimeoutSec = 10;
  return c;
}

ProbeAgentConfig ProbeAgentConfig::EffectiveDefaults() const {
  ProbeAgentConfig c = *this;
  // A blank node id, including one of spaces only, becomes "local".
  if (Blank(c.DefaultNodeID)) c.DefaultNodeID = "local";
  if (c.TaskBatchSize <= 0) c.TaskBatchSize = 50;
  if (c.NodeOfflineSec <= 0) c.NodeOfflineSec = 180;
  return c;
}

}  // namespace vorkel::config

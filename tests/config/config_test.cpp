/*
 * Tests the values derived from the configuration records: the effective local-login and
 * local-register switches, whether OAuth2 is ready, the session embed URL taken from the authorize
 * URL, and the defaults that EffectiveDefaults fills in for the monitor, DingTalk and probe agent
 * sections. Each test builds plain records in memory and compares the getters with fixed values,
 * so no file or process-wide state is involved.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace vorkel::config {
namespace {

TEST(ConfigRecords, OAuth2Switches) {
  // Each row sets disable and enable on both the login and register optionals, and want is the
  // expected result of both effective getters. With OAuth2 off nothing is disabled, even when the
  // disable switch is true. With OAuth2 on, local login is disabled by default and also when
  // enable is false. An explicit disable of false, or an enable of true, turns it back on.
  struct Case {
    bool enabled;
    std::optional<bool> disable, enable;
    bool want;
  } cases[] = {
      {false, true, std::nullopt, false},
      {true, std::nullopt, std::nullopt, true},
      {true, true, true, false},
      {true, false, std::nullopt, false},
      {true, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    OAuth2Config o;
    o.Enabled = c.enabled;
    o.DisableLocalLogin = o.DisableLocalRegister = c.disable;
    o.EnableLocalLogin = o.EnableLocalRegister = c.enable;
    EXPECT_EQ(DisableLocalLoginEffective(&o), c.want);
    EXPECT_EQ(DisableLocalRegisterEffective(&o), c.want);
  }
  // A null section counts as not disabling anything.
  EXPECT_FALSE(DisableLocalLoginEffective(nullptr));

  Config cfg;
  // The second element of the pair says whether the config is ready; a null config and a config
  // without an OAuth2 section are both not ready.
  EXPECT_FALSE(OAuth2Ready(nullptr).second);
  EXPECT_FALSE(OAuth2Ready(&cfg).second);
  OAuth2Config o;
  o.Enabled = true;
  o.ClientID = "id";
  o.ClientSecret = "secret";
  o.AuthorizeURL = "https://idp.example/authorize";
  o.TokenURL = "https://idp.example/token";
  o.UserinfoURL = "https://idp.example/me";
  o.RedirectURI = "cb";
  cfg.OAuth2 = o;
  EXPECT_TRUE(OAuth2Ready(&cfg).second);
  cfg.OAuth2->UserinfoURL = " ";
  // A UserinfoURL of only a space leaves the first element empty.
  EXPECT_EQ(OAuth2Ready(&cfg).first, std::nullopt);
  // An unset Provider falls back to the fixed provider name, and a padded one is returned trimmed.
  EXPECT_EQ(cfg.OAuth2->ProviderOrDefault(), "dorlent");
  EXPECT_EQ(cfg.OAuth2->ScopesOrDefault(), "openid profile email");
  cfg.OAuth2->Provider = " idp ";
  EXPECT_EQ(cfg.OAuth2->ProviderOrDefault(), "idp");
}

TEST(ConfigRecords, SessionEmbedURLOrDerived) {
  // An explicit URL is trimmed and wins. Otherwise the URL is built from the trimmed authorize
  // URL, with the query and fragment dropped. For example, user, host and port stay, and the path
  // /oauth/authorize becomes /oauth/embed/session. A relative or unparsable authorize URL gives
  // "".
  struct Case {
    const char* explicit_url;
    const char* authorize;
    const char* want;
  } cases[] = {
      {" https://own.example/e ", "https://idp.example/a", "https://own.example/e"},
      {"", " https://u@idp.example:8443/oauth/authorize?x=1#f ",
       "https://u@idp.example:8443/oauth/embed/session"},
      {"", "/relative/authorize", ""},
      {"", "http://[::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorize);
    OAuth2Config o;
    o.SessionEmbedURL = c.explicit_url;
    o.AuthorizeURL = c.authorize;
    EXPECT_EQ(SessionEmbedURLOrDerived(&o), c.want);
  }
  EXPECT_EQ(SessionEmbedURLOrDerived(nullptr), "");
}

TEST(ConfigRecords, EffectiveDefaults) {
  MonitorConfig m;
  m.MaxConcurrentProbes = 500;
  m.UserAgent = "  ";
  m.AlertCooldownSec = -5;
  // The result is a copy. A MaxConcurrentProbes of 500 is capped at 200, a blank UserAgent and a
  // negative cooldown are kept as given, and zero fields get the defaults below.
  MonitorConfig got = m.EffectiveDefaults();
  EXPECT_EQ(got.MaxConcurrentProbes, 200);
  EXPECT_EQ(got.UserAgent, "  ");
  EXPECT_EQ(got.AlertCooldownSec, -5);
  EXPECT_EQ(got.AlertReminderIntervalsSec, (std::vector<int64_t>{180, 360, 600, 1800, 3600}));
  EXPECT_EQ(got.DefaultIntervalSec, 300);
  EXPECT_EQ(got.MinIntervalSec, 60);
  EXPECT_EQ(got.DefaultTimeoutSec, 30);
  EXPECT_EQ(got.MaxMonitorsPerUser, 10);
  EXPECT_EQ(got.LogRetentionDays, 30);
  EXPECT_EQ(got.AlertMaxDownMails, 6);
  EXPECT_EQ(got.SchedulerTickSec, 10);
  EXPECT_EQ(got.BatchSize, 100);
  EXPECT_EQ(m.MaxConcurrentProbes, 500);  // the section itself is unchanged
  EXPECT_EQ(MonitorConfig{}.EffectiveDefaults().UserAgent.size(), 122u);
  EXPECT_EQ(MonitorConfig{}.EffectiveDefaults().MaxConcurrentProbes, 20);

  DingTalkConfig d;
  // Unlike UserAgent, a MessageFormat of only blanks is replaced by "markdown". A negative window
  // is still kept.
  d.MessageFormat = " ";
  d.AggregateWindowSec = -1;
  DingTalkConfig dg = d.EffectiveDefaults();
  EXPECT_EQ(dg.WebhookHostAllowlist, std::vector<std::string>{"oapi.dingtalk.com"});
  EXPECT_EQ(dg.DailyLimitAlert, 200);
  EXPECT_EQ(dg.MessageFormat, "markdown");
  EXPECT_EQ(dg.TimeoutSec, 10);
  EXPECT_EQ(dg.AggregateWindowSec, -1);

  ProbeAgentConfig p;
  p.DefaultNodeID = " n1 ";
  ProbeAgentConfig pg = p.EffectiveDefaults();
  // A padded node ID is kept untrimmed; only an empty one becomes "local".
  EXPECT_EQ(pg.DefaultNodeID, " n1 ");
  EXPECT_EQ(pg.TaskBatchSize, 50);
  EXPECT_EQ(pg.NodeOfflineSec, 180);
  EXPECT_EQ(ProbeAgentConfig{}.EffectiveDefaults().DefaultNodeID, "local");
}

}  // namespace
}  // namespace vorkel::config

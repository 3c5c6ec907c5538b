/*
 * Tests the runtime overlay: a JSON file at cache/runtime_config.json whose sections are merged
 * over the base configuration loaded by LoadConfig. The tests cover the merge rule of each
 * section, change detection by modification time, and how SaveRuntimeConfig writes the file.
 * Fixture tests must call LoadBase first, since it loads the base and records the runtime path
 * that GetConfig reads. GetConfig hands out snapshots that the tests expect never to change, and
 * saves from several threads are expected to merge rather than overwrite each other.
 */
#include "config/runtime_config.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "config/config_test_util.h"
#include "platform/fs/fs.h"

namespace vorkel::config {
namespace {

class RuntimeConfigTest : public testing::ConfigDirTest {
 protected:
  // Loads a base configuration whose legacy DingTalk section has a 60-second window.
  void LoadBase(const std::string& legacy = R"("dingtalk":{"enabled":true,"aggregate_window_sec":60},)") {
    // The legacy text is spliced in front of the ipgeo section, so passing "" leaves the base with
    // no legacy sections. The trailing comma in the default keeps the JSON valid.
    WriteText("config.json", "{" + legacy + R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    ASSERT_TRUE(LoadConfig("config.json").ok());
    detail::RecordRuntimePath("cache/runtime_config.json");
    // cache is created here so that tests can write the runtime file directly with WriteText.
    ASSERT_TRUE(platform::fs::MkdirAll("cache").ok());
  }
  const std::string kPath = "cache/runtime_config.json";
};

TEST(RuntimeMerge, MailAndMonitor) {
  MailConfig stored;
  stored.SmtpHost = "old.example";
  stored.SmtpPass = "secret";
  stored.DailyLimitAlert = 50;
  struct Case {
    const char* pass;
    int64_t limit;
    const char* want_pass;
    int64_t want_limit;
  } cases[] = {{"***", -1, "secret", 50}, {"", 0, "secret", 0}, {" new ", 7, "new", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    MailConfig next;
    next.SmtpHost = "  ";
    next.FromName = " Ops ";
    next.SmtpPass = c.pass;
    next.DailyLimitAlert = c.limit;
    MailConfig got = detail::mergeMailConfig(stored, next, DefaultMailConfig());
    EXPECT_EQ(got.SmtpHost, "old.example");
    EXPECT_EQ(got.FromName, " Ops ");  // taken untrimmed
    EXPECT_EQ(got.SmtpPass, c.want_pass);
    EXPECT_EQ(got.DailyLimitAlert, c.want_limit);
  }
  // No stored section: the base section is the start value, without defaults.
  MailConfig base;
  base.SmtpHost = "legacy.example";
  // A SmtpPort of 0 shows that the base is returned without defaults applied.
  EXPECT_EQ(detail::mergeMailConfig(std::nullopt, std::nullopt, base).SmtpPort, 0);

  MonitorConfig mstored = DefaultMonitorConfig();
  mstored.AlertCooldownSec = 99;
  MonitorConfig mnext;
  mnext.DefaultIntervalSec = 0;
  mnext.MinIntervalSec = 0;
  mnext.UserAgent = " UA ";
  // The form's 0 default interval is taken and only resolved to 300 by EffectiveDefaults. The 0
  // minimum interval and cooldown keep 60 and 99, WorkerEnabled comes from the form, and the
  // reminder list keeps its five stored entries.
  MonitorConfig mgot = detail::mergeMonitorConfig(mstored, mnext, MonitorConfig{});
  EXPECT_EQ(mgot.DefaultIntervalSec, 0);
  EXPECT_EQ(mgot.EffectiveDefaults().DefaultIntervalSec, 300);
  EXPECT_EQ(mgot.MinIntervalSec, 60);
  EXPECT_EQ(mgot.AlertCooldownSec, 99);
  EXPECT_FALSE(mgot.WorkerEnabled);
  EXPECT_EQ(mgot.UserAgent, " UA ");
  EXPECT_EQ(mgot.AlertReminderIntervalsSec.size(), 5u);
}

TEST(RuntimeMerge, DingTalkAndProbeAgent) {
  DingTalkConfig legacy;
  legacy.AggregateWindowSec = 60;
  DingTalkConfig next;
  next.AggregateWindowSec = 0;
  next.DailyLimitAlert = 0;
  // Over a stored section 0 switches gathering off; over the legacy base it does not.
  EXPECT_EQ(detail::mergeDingTalkConfig(legacy, next, {}).AggregateWindowSec, 0);
  EXPECT_EQ(detail::mergeDingTalkConfig(std::nullopt, next, legacy).AggregateWindowSec, 60);
  // A negative window keeps the stored 60.
  next.AggregateWindowSec = -5;
  EXPECT_EQ(detail::mergeDingTalkConfig(legacy, next, {}).AggregateWindowSec, 60);
  // With neither a stored nor a base value, a limit of 0 is kept, while the format and allowlist
  // are filled in.
  DingTalkConfig got = detail::mergeDingTalkConfig(std::nullopt, next, {});
  EXPECT_EQ(got.DailyLimitAlert, 0);
  EXPECT_EQ(got.EffectiveDefaults().DailyLimitAlert, 200);
  EXPECT_EQ(got.MessageFormat, "markdown");
  EXPECT_EQ(got.WebhookHostAllowlist, std::vector<std::string>{"oapi.dingtalk.com"});

  ProbeAgentConfig stored;
  stored.AgentSecret = "s";
  ProbeAgentConfig pnext;
  // The "***" secret keeps the stored one, the node ID is trimmed here, and the batch size gets
  // its default of 50.
  pnext.AgentSecret = "***";
  pnext.DefaultNodeID = " n2 ";
  ProbeAgentConfig pgot = detail::mergeProbeAgentConfig(stored, pnext, {});
  EXPECT_EQ(pgot.AgentSecret, "s");
  EXPECT_EQ(pgot.DefaultNodeID, "n2");
  EXPECT_EQ(pgot.TaskBatchSize, 50);
}

TEST_F(RuntimeConfigTest, OverlayRules) {
  LoadBase();
  struct Case {
    const char* file;
    int64_t window;
    int64_t daily_limit;
    const char* format;
  } cases[] = {
      // No "dingtalk" key: the base's section as it is.
      {R"({"updated_at":1})", 60, 0, ""},
      // The file's 0 does not clear the legacy window.
      {R"({"dingtalk":{"aggregate_window_sec":0}})", 60, 0, "markdown"},
      {R"({"dingtalk":{"aggregate_window_sec":30,"daily_limit_alert":5}})", 30, 5, "markdown"},
  };
  time_t stamp = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteText(kPath, c.file);
    // Each rewrite gets a new modification time, since a change that keeps the time is not
    // noticed.
    SetMTime(kPath, ++stamp);
    auto cfg = GetConfig();
    EXPECT_EQ(cfg->DingTalk.AggregateWindowSec, c.window);
    EXPECT_EQ(cfg->DingTalk.DailyLimitAlert, c.daily_limit);
    EXPECT_EQ(cfg->DingTalk.MessageFormat, c.format);
  }

  // After the move (empty legacy sections) an empty "dingtalk" object gives the defaults.
  ResetBaseConfigForTest();
  LoadBase("");
  WriteText(kPath, R"({"dingtalk":{}})");
  SetMTime(kPath, ++stamp);
  auto cfg = GetConfig();
  EXPECT_EQ(cfg->DingTalk.WebhookHostAllowlist, std::vector<std::string>{"oapi.dingtalk.com"});
  EXPECT_EQ(cfg->DingTalk.MessageFormat, "markdown");
  EXPECT_EQ(cfg->DingTalk.TimeoutSec, 10);
  // Defaults are filled in, but the limit and the window stay 0.
  EXPECT_EQ(cfg->DingTalk.DailyLimitAlert, 0);
  EXPECT_EQ(cfg->DingTalk.AggregateWindowSec, 0);
}

TEST_F(RuntimeConfigTest, ChangeDetectionByModificationTime) {
  LoadBase("");
  WriteText(kPath, R"({"mail":{"smtp_host":"one.example"}})");
  SetMTime(kPath, 5000);
  std::shared_ptr<const Config> first = GetConfig();
  EXPECT_EQ(first->Mail.SmtpHost, "one.example");
  EXPECT_EQ(GetConfig(), first);  // unchanged: the same snapshot

  // Rewritten in place with the same modification time: not seen.
  WriteText(kPath, R"({"mail":{"smtp_host":"two.example"}})");
  SetMTime(kPath, 5000);
  // The file's content changed but its modification time did not, so the cached content is still
  // returned.
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "one.example");

  SetMTime(kPath, 5001);
  std::shared_ptr<const Config> second = GetConfig();
  EXPECT_EQ(second->Mail.SmtpHost, "two.example");
  EXPECT_EQ(first->Mail.SmtpHost, "one.example");  // snapshots never change

  // Invalid JSON: the last good content stays, and every read tries again.
  WriteText(kPath, "{not json");
  SetMTime(kPath, 5002);
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "two.example");
  WriteText(kPath, R"({"mail":{"smtp_host":"three.example","smtp_pass":" p "}})");
  // This has the same modification time as the invalid content, yet it is read, because the failed
  // parse left nothing recorded.
  SetMTime(kPath, 5002);
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "three.example");
  // A set password reads as "***", and no password reads as "".
  EXPECT_EQ(MailPassMasked(), "***");

  // Deleted: the base configuration alone.
  ASSERT_EQ(unlink(kPath.c_str()), 0);
  // The base loaded with "" has no mail section, so the host is empty.
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "");
  EXPECT_EQ(MailPassMasked(), "");
}

TEST_F(RuntimeConfigTest, SaveWithoutFileWritesGivenSections) {
  LoadBase(R"("monitor":{"batch_size":7},)");
  ASSERT_EQ(rmdir("cache"), 0);  // the writer creates it
  // Merged over the legacy section with its defaults; the form's 0 interval is taken.
  MonitorConfig monitor;
  monitor.MinIntervalSec = 30;
  // Only the monitor section is given, so the written file holds that section and updated_at and
  // nothing else.
  ASSERT_TRUE(SaveRuntimeConfig(std::nullopt, monitor, std::nullopt, std::nullopt).ok());
  // The file is written with mode 0600.
  EXPECT_EQ(ModeOf(kPath), 0600u);
  std::string text = ReadText(kPath);
  auto file = detail::DecodeRuntimeFile(text);
  ASSERT_TRUE(file.ok());
  // The expected text fixes the two-space indentation and the key order. batch_size 7 comes from
  // the legacy section, and max_concurrent_probes 20 is a default.
  const std::string want = std::string(R"({
  "monitor": {
    "worker_enabled": false,
    "default_interval_sec": 0,
    "min_interval_sec": 30,
    "default_timeout_sec": 30,
    "max_monitors_per_user": 10,
    "log_retention_days": 30,
    "alert_cooldown_sec": 0,
    "alert_reminder_intervals_sec": [
      180,
      360,
      600,
      1800,
      3600
    ],
    "alert_max_down_mails": 6,
    "user_agent": ")") + std::string(kDefaultUserAgent) + R"(",
    "scheduler_tick_sec": 10,
    "batch_size": 7,
    "max_concurrent_probes": 20
  },
  "updated_at": )" + std::to_string(file->UpdatedAt) + "\n}";
  EXPECT_EQ(text, want);
  // UpdatedAt is in Unix seconds and is checked only for being a plausible value, not an exact
  // one.
  EXPECT_GT(file->UpdatedAt, 1600000000);
  EXPECT_EQ(GetConfig()->Monitor.BatchSize, 7);
}

// Two threads save different sections 40 times each while a third reads. Both sections must end at
// kRounds, which holds only if each save merges into the latest file content rather than an older
// copy.
TEST_F(RuntimeConfigTest, ConcurrentSavesLoseNothing) {
  LoadBase("");
  constexpr int kRounds = 40;
  std::thread mail_saver([] {
    for (int i = 1; i <= kRounds; ++i) {
      MailConfig m;
      m.SmtpPort = i;
      ASSERT_TRUE(SaveRuntimeConfig(m, std::nullopt, std::nullopt, std::nullopt).ok());
    }
  });
  std::thread dingtalk_saver([] {
    for (int i = 1; i <= kRounds; ++i) {
      DingTalkConfig d;
      d.TimeoutSec = i;
      ASSERT_TRUE(SaveRuntimeConfig(std::nullopt, std::nullopt, d, std::nullopt).ok());
    }
  });
  std::thread reader([] {
    for (int i = 0; i < 200; ++i) ASSERT_NE(GetConfig(), nullptr);
  });
  mail_saver.join();
  dingtalk_saver.join();
  reader.join();
  auto file = detail::DecodeRuntimeFile(ReadText(kPath));
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->Mail && file->DingTalk);
  EXPECT_EQ(file->Mail->SmtpPort, kRounds);
  EXPECT_EQ(file->DingTalk->TimeoutSec, kRounds);
  auto cfg = GetConfig();
  EXPECT_EQ(cfg->Mail.SmtpPort, kRounds);
  EXPECT_EQ(cfg->DingTalk.TimeoutSec, kRounds);
}

TEST_F(RuntimeConfigTest, SaveFailureKeepsFileAndContent) {
  LoadBase("");
  MailConfig m;
  m.SmtpHost = "first.example";
  ASSERT_TRUE(SaveRuntimeConfig(m, std::nullopt, std::nullopt, std::nullopt).ok());
  const std::string before = ReadText(kPath);

  // A directory at the .tmp path makes the save's open fail, and the error names that path.
  ASSERT_EQ(mkdir((kPath + ".tmp").c_str(), 0755), 0);
  m.SmtpHost = "second.example";
  auto saved = SaveRuntimeConfig(m, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "open cache/runtime_config.json.tmp: File exists");
  // A failed save leaves both the file and the current snapshot as they were.
  EXPECT_EQ(ReadText(kPath), before);
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "first.example");

  // A stale temporary file with a wide mode is replaced, never reused.
  ASSERT_EQ(rmdir((kPath + ".tmp").c_str()), 0);
  WriteText(kPath + ".tmp", "stale");
  ASSERT_EQ(chmod((kPath + ".tmp").c_str(), 0666), 0);
  // A stale temporary file with mode 0666 does not block the save, and the result is still 0600.
  ASSERT_TRUE(SaveRuntimeConfig(m, std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(ModeOf(kPath), 0600u);
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "second.example");
}

}  // namespace
}  // namespace vorkel::config

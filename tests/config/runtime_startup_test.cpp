/*
 * Checks what InitRuntimeCache does at start-up with config.json and cache/runtime_config.json.
 * When no runtime file exists yet, the mail, monitor and dingtalk sections are moved out of
 * config.json into a runtime file. Any section still missing from the runtime file is filled with
 * defaults. Each test writes config.json, builds or loads the base record, calls InitRuntimeCache,
 * then reads both files back, decoding the runtime one with detail::DecodeRuntimeFile. Base and
 * runtime state are process-wide and read through GetConfig, so SeedingCases resets both before
 * each case. The failure cases are an unparsable config.json, a truncated runtime file and a cache
 * path that cannot be made a directory.
 */
#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "config/config_test_util.h"
#include "platform/base/log.h"
#include "platform/fs/fs.h"

namespace vorkel::config {
namespace {

class RuntimeStartupTest : public testing::ConfigDirTest {
 protected:
  // Path of the runtime file that InitRuntimeCache writes and the tests decode. An undecodable
  // file is kept under the same name plus ".bad".
  const std::string kRuntime = "cache/runtime_config.json";
};

// An upgraded config.json: legacy sections, members out of order, a number written as
// 1e3 and a "<" that the move must keep as they are (re-indented, "<" escaped).
constexpr char kUpgradeConfig[] = R"({"server":{"port":1e3,"host":"h"},
"mail":{"smtp_host":"smtp.old.example"},
"monitor":{"batch_size":50},
"admin":{"site_url":"https://a.example/?x=<y>"},"app":{"name":"S","extra":[1, {"k":null}]},
"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"dingtalk":{"enabled":false}})";

// Expected config.json after the move. Mail, monitor and dingtalk are gone, and the remaining
// top-level members are written in sorted key order with two-space indent and a trailing newline.
// Members inside each section keep their order (port before host, name before extra), and 1e3
// stays written as 1e3.
constexpr char kUpgradeConfigMoved[] = R"({
  "admin": {
    "site_url": "https://a.example/?x=\u003cy\u003e"
  },
  "app": {
    "name": "S",
    "extra": [
      1,
      {
        "k": null
      }
    ]
  },
  "ipgeo": {
    "v4_xdb_path": "a",
    "v6_xdb_path": "b"
  },
  "server": {
    "port": 1e3,
    "host": "h"
  }
}
)";

TEST_F(RuntimeStartupTest, UpgradeMovesLegacySections) {
  // 1e3 is no integer to the loader, so the record is given directly; the file is what the
  // move rewrites.
  WriteText("config.json", kUpgradeConfig);
  auto base = std::make_shared<Config>();
  base->Mail.SmtpHost = "smtp.old.example";
  base->Monitor.BatchSize = 50;
  base->IPGeo = {"a", "b"};
  // SaveConfig must succeed before InitRuntimeCache runs. The values set on base here are the ones
  // the runtime file is expected to carry afterwards.
  ASSERT_TRUE(SaveConfig("saved.json", base).ok());
  InitRuntimeCache(dir_);

  EXPECT_EQ(ReadText("config.json"), kUpgradeConfigMoved);
  // The rewrite leaves config.json at mode 0600, owner read/write only.
  EXPECT_EQ(ModeOf("config.json"), 0600u);
  auto file = detail::DecodeRuntimeFile(ReadText(kRuntime));
  ASSERT_TRUE(file.ok());
  // All four runtime sections are present, even probe_agent, which config.json never had; sections
  // not taken from config.json come from defaults.
  ASSERT_TRUE(file->Mail && file->Monitor && file->DingTalk && file->ProbeAgent);
  EXPECT_EQ(file->Mail->SmtpHost, "smtp.old.example");
  // Fields config.json never set get defaults: SMTP port 465, daily alert limit 180, worker
  // enabled and a 60 s minimum interval. The given batch size 50 is kept.
  EXPECT_EQ(file->Mail->SmtpPort, 465);
  EXPECT_EQ(file->Mail->DailyLimitAlert, 180);
  EXPECT_TRUE(file->Monitor->WorkerEnabled);
  EXPECT_EQ(file->Monitor->BatchSize, 50);
  EXPECT_EQ(file->Monitor->MinIntervalSec, 60);
  EXPECT_EQ(file->DingTalk->AggregateWindowSec, 60);  // the default record
  EXPECT_EQ(file->ProbeAgent->DefaultNodeID, "local");
  // The base record handed out by the load is cleared in place.
  EXPECT_EQ(base->Mail.SmtpHost, "");
  EXPECT_EQ(base->Monitor.BatchSize, 0);
  // GetConfig still returns the moved SMTP host even though base itself has been cleared.
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "smtp.old.example");
}

TEST_F(RuntimeStartupTest, SeedingCases) {
  struct Case {
    const char* name;
    const char* config;   // config.json
    const char* runtime;  // nullptr: no runtime file
    // True when InitRuntimeCache is expected to change the text of config.json.
    bool config_rewritten;
  } cases[] = {
      {"dingtalk enabled only", R"({"dingtalk":{"enabled":true},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})",
       nullptr, true},
      {"mail from-name only", R"({"mail":{"from_name":"X"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})",
       nullptr, true},
      {"runtime complete", R"({"mail":{"smtp_host":"legacy.example"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})",
       R"({"mail":{},"dingtalk":{},"monitor":{},"probe_agent":{},"updated_at":1})", false},
      {"runtime mail only", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})",
       R"({"mail":{"smtp_host":"kept.example"}})", false},
      {"fresh install", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})", nullptr, false},
  };
  // Each case starts from empty base and runtime state with no runtime file, so one case's seeding
  // cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBaseConfigForTest();
    ResetRuntimeConfigForTest();
    ASSERT_TRUE(platform::fs::MkdirAll("cache").ok());
    // The result of unlink is ignored, because on the first case the file does not exist yet.
    unlink(kRuntime.c_str());
    WriteText("config.json", c.config);
    ASSERT_TRUE(LoadConfig("config.json").ok());
    if (c.runtime) WriteText(kRuntime, c.runtime);
    // Captured so the "runtime complete" case can check that the file is left byte for byte.
    const std::string runtime_before = c.runtime ? ReadText(kRuntime) : "";
    InitRuntimeCache("");
    // This compares text, so a rewrite that produced identical bytes would count as unchanged.
    EXPECT_EQ(ReadText("config.json") != c.config, c.config_rewritten);
    auto file = detail::DecodeRuntimeFile(ReadText(kRuntime));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Mail && file->Monitor && file->DingTalk && file->ProbeAgent);
    std::string name = c.name;
    // With only enabled given, the window stays 0 while the timeout becomes 10. In the upgrade
    // test, a disabled section yields the whole default record with a 60 s window.
    if (name == "dingtalk enabled only") {
      EXPECT_TRUE(file->DingTalk->Enabled);
      EXPECT_EQ(file->DingTalk->AggregateWindowSec, 0);
      EXPECT_EQ(file->DingTalk->TimeoutSec, 10);
    } else if (name == "mail from-name only") {
      // A section that sets only from_name still ends up with the stock from-name and port 465, so
      // the legacy value X is not carried over.
      EXPECT_EQ(file->Mail->FromName, "Vorkel");
      EXPECT_EQ(file->Mail->SmtpPort, 465);
    } else if (name == "runtime complete") {
      // A runtime file holding all four sections is left exactly as it was, and config.json keeps
      // its legacy mail section.
      EXPECT_EQ(ReadText(kRuntime), runtime_before);
      // Where the file leaves a field empty the legacy value still shows through.
      EXPECT_EQ(GetConfig()->Mail.SmtpHost, "legacy.example");
    } else if (name == "runtime mail only") {
      // An existing partial runtime file keeps its values and gains the missing sections; monitor
      // gets its worker enabled.
      EXPECT_EQ(file->Mail->SmtpHost, "kept.example");
      EXPECT_TRUE(file->Monitor->WorkerEnabled);
    }
  }
}

TEST_F(RuntimeStartupTest, InvalidConfigJSONStillSeeds) {
  WriteText("config.json", R"({"mail":{"enable":true},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  // config.json is broken only after the base has loaded. Seeding therefore works from the loaded
  // base, and the unparsable file is left untouched instead of being rewritten.
  WriteText("config.json", "{broken");
  InitRuntimeCache(dir_);
  EXPECT_EQ(ReadText("config.json"), "{broken");
  auto file = detail::DecodeRuntimeFile(ReadText(kRuntime));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->Mail->Enable);
  EXPECT_TRUE(GetConfig()->Mail.Enable);  // the base keeps its legacy sections
}

TEST_F(RuntimeStartupTest, UndecodableRuntimeFileIsKeptAsBad) {
  std::string log;
  // Log lines are gathered into one string so the test can check the warning text and that no part
  // of the password reaches the log.
  platform::SetLogSinkForTest([&](std::string_view line) { log += line; });
  WriteText("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  ASSERT_TRUE(platform::fs::MkdirAll("cache").ok());
  // A stale .bad file already exists; the new undecodable file replaces it.
  WriteText(kRuntime + ".bad", "older");
  const std::string truncated = R"({"mail":{"smtp_host":"smtp.kept.example","smtp_pass":"pw)";
  WriteText(kRuntime, truncated);
  InitRuntimeCache("");
  // The sink is cleared before the expectations, so later tests do not write into this lambda's
  // captured string.
  platform::SetLogSinkForTest(nullptr);

  EXPECT_EQ(ReadText(kRuntime + ".bad"), truncated);
  EXPECT_NE(log.find("warn: runtime config cache/runtime_config.json does not decode "
                     "(runtime_config.json: syntax error at line 1, column "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kept as cache/runtime_config.json.bad, seeding defaults"),
            std::string::npos)
      << log;
  // The password fragment must not appear anywhere in the log, so the decode error may report only
  // its position.
  EXPECT_EQ(log.find("pw"), std::string::npos) << log;
  // After the bad file is moved aside, a fresh runtime file with all four sections is seeded and
  // decodes cleanly.
  auto file = detail::DecodeRuntimeFile(ReadText(kRuntime));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_TRUE(file->Mail && file->Monitor && file->DingTalk && file->ProbeAgent);
}

TEST_F(RuntimeStartupTest, LegacySectionsStayWhenTheRuntimeFileCannotBeWritten) {
  const std::string legacy =
      R"({"mail":{"smtp_host":"smtp.old.example"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})";
  WriteText("config.json", legacy);
  ASSERT_TRUE(LoadConfig("config.json").ok());
  // A regular file named cache blocks creating the cache directory, so the runtime file cannot be
  // written.
  WriteText("cache", "a file where the directory should be");
  InitRuntimeCache(dir_);
  // When the runtime file cannot be written, config.json keeps its legacy sections and the base
  // still serves them, so no setting is lost.
  EXPECT_EQ(ReadText("config.json"), legacy);
  EXPECT_EQ(GetConfig()->Mail.SmtpHost, "smtp.old.example");
}

}  // namespace
}  // namespace vorkel::config

/*
 * Checks loading, saving and editing of the process-wide config record. LoadConfig parses the
 * JSON, fills defaults and publishes the record for GetConfig. It rewrites config.json when ipgeo
 * paths are filled in, dropping legacy sections; any load error keeps the earlier record.
 * SaveConfig writes "<path>.tmp" with mode 0600 and renames it over the target, and publishes the
 * record only when this succeeds. UpdateAndSave edits a copy and always saves config.json in the
 * working directory. Records handed out earlier never change.
 */
#include "config/config_file.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "platform/base/log.h"
#include "platform/fs/fs.h"

namespace vorkel::config {
namespace {

using platform::Result;

class ConfigFileTest : public testing::ConfigDirTest {
 protected:
  // The sink appends the raw lines, so checks search log_ for substrings.
  void SetUp() override {
    ConfigDirTest::SetUp();
    platform::SetLogSinkForTest([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    platform::SetLogSinkForTest(nullptr);
    ConfigDirTest::TearDown();
  }
  std::string log_;
};

// Holds a legacy mail section, an unknown key, a protocol-relative logo and a three-digit colour,
// all of which loading must cope with.
constexpr char kFullFile[] = R"({
  "server": {"host": "127.0.0.1", "port": 9000},
  "database": {"host": "db", "port": "3306", "user": "u", "password": "p<w>&", "database": "vk"},
  "app": {"name": "Site", "logo_type": "image", "logo": "//cdn.example/l.png",
          "logo_icon_color": "ABC", "debug": true, "footer_show_dev_version": false,
          "item_url_secret": "s", "unknown": 1},
  "admin": {"username": "root", "site_url": "https://site.example"},
  "mail": {"enable": true, "smtp_host": "smtp.example"},
  "oauth2": {"enabled": true, "client_id": "id", "enable_local_login": true},
  "ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "b.xdb"}
})";

// SaveConfig's layout: record order, omitted keys left out, null for an absent
// registration flag, no legacy sections, escaped < > &, a final line feed.
constexpr char kFullFileSaved[] = R"({
  "server": {
    "host": "127.0.0.1",
    "port": 9000
  },
  "database": {
    "host": "db",
    "port": "3306",
    "user": "u",
    "password": "p\u003cw\u003e\u0026",
    "database": "vk",
    "charset": "utf8mb4",
    "collation": "utf8mb4_unicode_ci",
    "max_open_conns": 0,
    "max_idle_conns": 0
  },
  "app": {
    "name": "Site",
    "logo_type": "image",
    "logo": "https://cdn.example/l.png",
    "logo_icon_color": "#aabbcc",
    "logo_icon_shape": "square",
    "logo_icon_size": 28,
    "logo_font_size": 16,
    "debug": true,
    "register_enabled": null,
    "footer_show_dev_version": false,
    "item_url_secret": "s"
  },
  "admin": {
    "username": "root",
    "site_url": "https://site.example"
  },
  "oauth2": {
    "enabled": true,
    "client_id": "id",
    "client_secret": "",
    "authorize_url": "",
    "token_url": "",
    "userinfo_url": "",
    "redirect_uri": "",
    "enable_local_login": true
  },
  "ipgeo": {
    "v4_xdb_path": "a.xdb",
    "v6_xdb_path": "b.xdb"
  }
}
)";

TEST_F(ConfigFileTest, LoadAppliesDefaultsAndSaveWritesCoreSections) {
  WriteText("config.json", kFullFile);
  auto loaded = LoadConfig("config.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::shared_ptr<Config> cfg = *loaded;
  EXPECT_EQ(cfg->Mail.SmtpHost, "smtp.example");  // legacy sections are read
  EXPECT_EQ(log_, "");                            // both paths named: no rewrite
  EXPECT_EQ(GetConfig()->Server.Port, 9000);

  ASSERT_TRUE(SaveConfig("out.json", cfg).ok());
  EXPECT_EQ(ReadText("out.json"), kFullFileSaved);
  EXPECT_EQ(ModeOf("out.json"), 0600u);
  EXPECT_FALSE(testing::ConfigDirTest::ModeOf("out.json.tmp"));
}

// Defaults fill only keys that are absent. A port of -1 and a blank charset stay as written, while
// collation and logo take their defaults in both cases.
TEST_F(ConfigFileTest, LoadTimeDefaults) {
  struct Case {
    const char* text;
    const char* host;
    int64_t port;
    const char* charset;
  } cases[] = {
      {R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})", "0.0.0.0", 8282, "utf8mb4"},
      {R"({"server":{"port":-1},"database":{"charset":" "},
           "ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})", "0.0.0.0", -1, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText("config.json", c.text);
    auto cfg = LoadConfig("config.json");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ((*cfg)->Server.Host, c.host);
    EXPECT_EQ((*cfg)->Server.Port, c.port);
    EXPECT_EQ((*cfg)->Database.Charset, c.charset);
    EXPECT_EQ((*cfg)->Database.Collation, "utf8mb4_unicode_ci");
    EXPECT_EQ((*cfg)->App.Logo, "Vorkel");
  }
}

// Each failure must leave GetConfig's earlier "a" path in place. The last two cases are a
// truncated document and a file that starts with a UTF-8 byte-order mark.
TEST_F(ConfigFileTest, LoadErrorsKeepTheBase) {
  WriteText("config.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {nullptr, "open missing.json: no such file or directory"},
      {R"({"server":{"port":"80"}})", "json: cannot unmarshal"},
      {R"({"server":)", ""},
      {"\xEF\xBB\xBF{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A null text means the file is never written, which gives the missing-file error.
    std::string path = c.text ? "bad.json" : "missing.json";
    if (c.text) WriteText(path, c.text);
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos) << cfg.error().message();
    EXPECT_EQ(GetConfig()->IPGeo.V4XdbPath, "a");
  }
}

// Syntax errors give the file name and line but never quote the file, so the password value
// "s3cret" never reaches a message.
TEST_F(ConfigFileTest, SyntaxErrorsNameThePlaceButNeverQuoteTheFile) {
  struct Case {
    const char* text;
    const char* tail;  // how the message ends
  } cases[] = {
      {"{\"database\":{\"password\":\"s3cret\nx\"}}", "(LF) must be escaped to \\u000A or \\n"},
      {R"({"database":{"password":"s3cret\q"}})", "forbidden character after backslash"},
      {R"({"database":{"password" "s3cret"}})", "unexpected string literal; expected ':'"},
      {R"({"database":{"password":s3cret}})", "invalid literal"},
      {R"({"database":{"password":"s3cret)", "missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText("config.json", c.text);
    auto cfg = LoadConfig("config.json");
    ASSERT_FALSE(cfg.ok());
    const std::string msg = cfg.error().message();
    EXPECT_EQ(msg.rfind("config.json: syntax error at line ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
    // Compares the end of the message. std::min keeps substr in range when the message is shorter
    // than the expected tail.
    EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), strlen(c.tail))), c.tail) << msg;
  }
}

// A blank v4 path counts as missing. Both paths get defaults and the file is rewritten without the
// legacy mail section, while the record in memory keeps Mail.Enable.
TEST_F(ConfigFileTest, LoadFillsIPGeoPathsAndRewrites) {
  WriteText("config.json", R"({"mail":{"enable":true},"ipgeo":{"v4_xdb_path":" "}})");
  auto cfg = LoadConfig("config.json");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->IPGeo.V4XdbPath, "data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ((*cfg)->IPGeo.V6XdbPath, "data/ip2region/ip2region_v6.xdb");
  EXPECT_TRUE((*cfg)->Mail.Enable);  // still in the record, gone from the file
  std::string text = ReadText("config.json");
  EXPECT_EQ(text.find("\"mail\""), std::string::npos);
  EXPECT_NE(text.find("\"v6_xdb_path\": \"data/ip2region/ip2region_v6.xdb\""), std::string::npos);
  EXPECT_NE(log_.find("info: [ipgeo] config.json 已补全默认 v4/v6 路径"), std::string::npos);

  // A file that cannot be rewritten still loads.
  log_.clear();
  WriteText("config.json", "{}");
  // A directory with the temporary file's name makes the rewrite fail. Loading still succeeds, and
  // the file is left unchanged.
  ASSERT_EQ(mkdir("config.json.tmp", 0755), 0);
  ASSERT_TRUE(LoadConfig("config.json").ok());
  EXPECT_NE(log_.find("Warning: persist ipgeo defaults on load failed: open config.json.tmp"),
            std::string::npos)
      << log_;
  EXPECT_EQ(ReadText("config.json"), "{}");
}

// A null record is refused. Neither failed save below changes the published record or the file on
// disk.
TEST_F(ConfigFileTest, SaveFailures) {
  EXPECT_EQ(SaveConfig("x.json", nullptr).error().message(), "config nil");

  WriteText("config.json", R"({"app":{"name":"old"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  const std::string before = ReadText("config.json");
  auto next = std::make_shared<Config>(*GetConfig());
  next->App.Name = "new";

  // A directory where the temporary file goes: the write fails.
  ASSERT_EQ(mkdir("config.json.tmp", 0755), 0);
  auto saved = SaveConfig("config.json", next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "open config.json.tmp: File exists");
  ASSERT_EQ(rmdir("config.json.tmp"), 0);

  // A directory as the target: the rename fails and the temporary file is removed.
  ASSERT_EQ(mkdir("target", 0755), 0);
  WriteText("target/keep", "x");
  // Renaming onto a directory that is not empty fails, and the temporary file is removed
  // afterwards.
  saved = SaveConfig("target", next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message().rfind("rename target.tmp target: ", 0), 0u);
  EXPECT_FALSE(platform::fs::Exists("target.tmp"));

  EXPECT_EQ(GetConfig()->App.Name, "old");
  EXPECT_EQ(ReadText("config.json"), before);
}

TEST_F(ConfigFileTest, UpdateAndSave) {
  // An edit that succeeds. UpdateAndSave refuses it while nothing is loaded.
  auto edit_ok = [](Config& c) -> Result<void> {
    c.App.Name = "edited";
    return platform::Ok();
  };
  EXPECT_EQ(UpdateAndSave(edit_ok).error().message(), "config nil");

  // UpdateAndSave writes config.json in the working directory whatever was loaded.
  WriteText("loaded.json", R"({"app":{"name":"old"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  auto base = LoadConfig("loaded.json");
  ASSERT_TRUE(base.ok());
  // When the edit returns an error, its change to the copy is discarded and nothing is written.
  auto failed = UpdateAndSave([](Config& c) -> Result<void> {
    c.App.Name = "half";
    return platform::Error("refused");
  });
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_EQ(GetConfig()->App.Name, "old");
  EXPECT_FALSE(platform::fs::Exists("config.json"));

  ASSERT_TRUE(UpdateAndSave(edit_ok).ok());
  EXPECT_EQ(GetConfig()->App.Name, "edited");
  EXPECT_EQ((*base)->App.Name, "old");  // the record handed out earlier never changes
  EXPECT_NE(ReadText("config.json").find("\"name\": \"edited\""), std::string::npos);
  EXPECT_EQ(ModeOf("config.json"), 0600u);

  // A write that fails keeps the edit in memory.
  ASSERT_EQ(mkdir("config.json.tmp", 0755), 0);
  // SaveSiteSystemSettings trims its texts and publishes them even when the write fails. The file
  // keeps the earlier "edited" name, and the std::nullopt leaves FooterShowDevVersion unset.
  ASSERT_FALSE(SaveSiteSystemSettings(" Name ", " k ", " d ", false, " https://s.example ",
                                      std::nullopt)
                   .ok());
  auto cfg = GetConfig();
  EXPECT_EQ(cfg->App.Name, "Name");
  EXPECT_EQ(cfg->App.Keywords, "k");
  EXPECT_EQ(cfg->App.Description, "d");
  EXPECT_EQ(cfg->App.RegisterEnabled, std::optional<bool>(false));
  EXPECT_EQ(cfg->App.FooterShowDevVersion, std::nullopt);
  EXPECT_EQ(cfg->Admin.SiteURL, "https://s.example");
  EXPECT_NE(ReadText("config.json").find("\"name\": \"edited\""), std::string::npos);
}

TEST_F(ConfigFileTest, PersistIPGeoDefaultsIfNeeded) {
  // With no record loaded there is nothing to persist.
  PersistIPGeoDefaultsIfNeeded();  // nothing loaded: nothing happens
  EXPECT_FALSE(platform::fs::Exists("config.json"));

  WriteText("loaded.json", R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(LoadConfig("loaded.json").ok());
  // The record came from loaded.json, yet the paths are written to config.json in the working
  // directory.
  PersistIPGeoDefaultsIfNeeded();  // config.json lacks the paths: it is written
  EXPECT_NE(ReadText("config.json").find("\"v4_xdb_path\": \"a\""), std::string::npos);
  EXPECT_NE(log_.find("info: [ipgeo]"), std::string::npos);

  log_.clear();
  // The call is idempotent: once config.json holds both paths there is neither a write nor a log
  // line.
  PersistIPGeoDefaultsIfNeeded();  // complete now: no write, no log
  EXPECT_EQ(log_, "");

  WriteText("config.json", "{}");
  ASSERT_EQ(mkdir("config.json.tmp", 0755), 0);
  PersistIPGeoDefaultsIfNeeded();
  EXPECT_NE(log_.find("Warning: persist ipgeo defaults failed: open config.json.tmp"),
            std::string::npos)
      << log_;
}

// Before any save, the derived texts fall back to built-in defaults. After each SaveConfig, the
// name and keywords are trimmed. The site URL falls back to the default only when it is empty; a
// blank one stays as it is.
TEST_F(ConfigFileTest, DerivedSiteTexts) {
  EXPECT_EQ(SiteURL(), "http://127.0.0.1:8282");
  EXPECT_EQ(AppSiteName(), "Vorkel");
  EXPECT_EQ(AppSiteKeywords().rfind("网站监控,", 0), 0u);
  EXPECT_EQ(AppSiteDescription().rfind("多用户 HTTP", 0), 0u);

  struct Case {
    const char* name;
    const char* site_url;
    const char* want_name;
    const char* want_url;
  } cases[] = {
      {"  Vorkel  ", "", "Vorkel", "http://127.0.0.1:8282"},
      {" Mine ", "  ", "Mine", "  "},
      {"沃刻网站监控(zuvorkel)", "https://s.example/", "沃刻网站监控(zuvorkel)",
       "https://s.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<Config>();
    cfg->App.Name = c.name;
    cfg->App.Keywords = " kw ";
    cfg->Admin.SiteURL = c.site_url;
    ASSERT_TRUE(SaveConfig("config.json", cfg).ok());
    EXPECT_EQ(AppSiteName(), c.want_name);
    EXPECT_EQ(SiteURL(), c.want_url);
    EXPECT_EQ(AppSiteKeywords(), "kw");
  }
  // With the other build settings, the plain name "ZuVorkel" is shown as that product's full site
  // name.
  config::SetBuildSettingsForTest(testing::ZuVorkelSettings());
  auto cfg = std::make_shared<Config>();
  cfg->App.Name = "ZuVorkel";
  ASSERT_TRUE(SaveConfig("config.json", cfg).ok());
  EXPECT_EQ(AppSiteName(), "沃刻网站监控(ZuVorkel)");
}

}  // namespace
}  // namespace vorkel::config

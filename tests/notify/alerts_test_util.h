// Shared fixture of the share, mail and DingTalk tests: a private working directory that is
// also the project root, a configuration set in memory, a fixed local time zone and a test
// clock that the alert code reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/config_file.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "notify/notify_pool.h"

namespace vorkel::notify::testing {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(int64_t unix_ms) : ms_(unix_ms) {}
  int64_t NowMillis() const override { return ms_.load(); }
  void Set(int64_t unix_ms) { ms_.store(unix_ms); }
  void AdvanceSec(int64_t sec) { ms_.fetch_add(sec * 1000); }

 private:
  std::atomic<int64_t> ms_;
};

// Unix seconds of a local date-time (the fixture's time zone).
inline int64_t LocalUnix(int year, int month, int day, int hour = 12, int minute = 0,
                         int second = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// The environment itself, for fixtures that have another base.
class AlertsEnv {
 public:
  void Start() {
    setenv("TZ", "CST-8", 1);  // UTC+8 without daylight saving, no zone files needed
    tzset();
    char tmpl[] = "/tmp/vorkel-alerts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    config::SetProjectRoot(dir_);
    clock_ = std::make_unique<FakeClock>(LocalUnix(2024, 3, 10) * 1000);
    platform::SetAlertClockForTest(clock_.get());
    Configure([](config::Config&) {});
  }

  void Stop() {
    config::ResetBaseConfigForTest();
    config::ResetRuntimeConfigForTest();
    if (chdir(old_cwd_.c_str()) == 0) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }
    platform::SetAlertClockForTest(nullptr);  // tests use pools of their own, stopped by now
  }

  // Makes a configuration with a share secret, edited by `edit`, the effective one.
  void Configure(const std::function<void(config::Config&)>& edit) {
    auto cfg = std::make_shared<config::Config>();
    cfg->App.ItemURLSecret = "test-secret-1";
    cfg->Admin.SiteURL = "https://mon.example.test/";
    edit(*cfg);
    ASSERT_TRUE(config::SaveConfig("config.json", cfg).ok());
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  FakeClock& clock() { return *clock_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_cwd_;
  std::unique_ptr<FakeClock> clock_;
};

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Start(); }
  void TearDown() override { env_.Stop(); }

  void Configure(const std::function<void(config::Config&)>& edit) { env_.Configure(edit); }
  FakeClock& clock() { return env_.clock(); }
  const std::string& dir() const { return env_.dir(); }
  static std::string ReadText(const std::string& path) { return AlertsEnv::ReadText(path); }
  static mode_t ModeOf(const std::string& path) { return AlertsEnv::ModeOf(path); }

  AlertsEnv env_;
};

}  // namespace vorkel::notify::testing

// Shared fixture of the hub tests: a private working directory (the project root), build
// settings naming a hub and development hubs, a name resolver of fixed answers, a fixed
// time zone and a test clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/official_hub.h"
#include "config/product.h"
#include "hub/download_url.h"
#include "hub/hub_api.h"
#include "platform/base/clock.h"

namespace vorkel::hub::testing {

class FakeClock final : public platform::Clock {
 public:
  int64_t NowMillis() const override { return ms_.load(); }
  void SetUnix(int64_t unix) { ms_.store(unix * 1000); }

 private:
  std::atomic<int64_t> ms_{0};
};

// Unix seconds of a local date-time.
inline int64_t LocalUnix(int year, int month, int day, int hour, int minute, int second = 0) {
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

// Names the fake resolver knows. Any other name does not resolve.
inline const std::map<std::string, std::vector<std::string>>& FakeDNS() {
  static const std::map<std::string, std::vector<std::string>> kNames = {
      {"pkg.public.test", {"203.0.113.5", "2001:db8::5"}},
      {"mixed.test", {"203.0.113.6", "10.0.0.6"}},
      {"mapped.test", {"::ffff:192.168.1.1"}},
      {"empty.test", {}},
  };
  return kNames;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);  // UTC+8 without daylight saving, no zone files needed
    tzset();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) unsetenv(v);
    char tmpl[] = "/tmp/vorkel-hub-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    SetHub("http://hub.test", "");
    SetHubResolverForTest(
        [](const std::string& host) -> platform::Result<std::vector<std::string>> {
          auto it = FakeDNS().find(host);
          if (it == FakeDNS().end()) return platform::Errorf("lookup %s: no such host", host);
          return it->second;
        });
    clock_.SetUnix(LocalUnix(2026, 12, 16, 10, 0));
    platform::SetAlertClockForTest(&clock_);
  }

  void TearDown() override {
    platform::SetAlertClockForTest(nullptr);
    SetHubResolverForTest({});
    SetHubTimeoutForTest(std::chrono::milliseconds(0));
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    config::ResetOfficialBrandForTest();
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // Build settings with this hub override and these development hubs (comma-separated).
  static void SetHub(const std::string& hub, const std::string& dev_hubs) {
    config::BuildSettings s = config::CompiledBuildSettings();
    s.OfficialHubURLOverride = hub;
    s.DevHubURLs = dev_hubs;
    s.BuildVersion = "3.41.9";
    s.BuildDate = "20261101";
    s.MakerSiteURL = "https://www.vorkel.example";
    s.PublisherSiteURL = "https://www.brisam.example";
    s.BuildBrandURL = "";
    config::SetBuildSettingsForTest(s);
    config::ResetOfficialBrandForTest();
  }

  std::string dir_;
  std::filesystem::path old_cwd_;
  FakeClock clock_;
};

}  // namespace vorkel::hub::testing

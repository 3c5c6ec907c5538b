// Shared fixture of the config tests: a fresh temporary working directory and clean
// process-wide configuration state.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/official_hub.h"
#include "config/product.h"
#include "config/runtime_config.h"

namespace vorkel::config::testing {

// The compiled addresses with every text setting blank: the international variant whatever
// the build's own options are.
inline config::BuildSettings IntlSettings() {
  config::BuildSettings s = config::CompiledBuildSettings();
  // An empty BuildProductCode is what selects the international variant; the site addresses keep
  // their compiled values.
  s.BuildProductCode = s.BuildProductName = s.BuildBrandName = s.BuildBrandTeam = "";
  s.BuildBrandURL = s.BuildBrandHost = s.BuildDefaultLocale = s.OfficialHubURLOverride = "";
  return s;
}

// Only the product code differs from IntlSettings, so a comparison of the two shows what the code
// alone switches.
inline config::BuildSettings ZuVorkelSettings() {
  config::BuildSettings s = IntlSettings();
  s.BuildProductCode = "zuvorkel";
  return s;
}

// Each test runs with a fresh temporary directory as its working directory, so relative paths such
// as config.json and cache/ stay inside that directory.
class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorkel-config-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path. A failed assertion
    // here stops SetUp before chdir.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // getcwd with a null buffer allocates the result, so it is copied and then freed.
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Base config, runtime config, build settings and the official brand are all reset, so no
    // earlier test's state shows through.
    ResetBaseConfigForTest();
    ResetRuntimeConfigForTest();
    config::SetBuildSettingsForTest(IntlSettings());
    ResetOfficialBrandForTest();
  }
  void TearDown() override {
    ResetBaseConfigForTest();
    ResetRuntimeConfigForTest();
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    // The directory is removed only once the test is back in the old directory, never while it is
    // still the working directory.
    if (chdir(old_cwd_.c_str()) == 0) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }
  }

  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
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
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // results compare directly with 0600. A missing path gives 0.
    return st.st_mode & 07777;
  }
  // Sets the modification time of `path` to `sec` seconds.
  static void SetMTime(const std::string& path, time_t sec) {
    // Access and modification times are both set to sec with zero nanoseconds. The runtime tests
    // use this to control the file's modification time exactly.
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string dir_;
  std::string old_cwd_;
};

}  // namespace vorkel::config::testing

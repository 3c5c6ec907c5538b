// A throwaway project root for the site-content tests: each test runs in a fresh temporary
// directory (the working directory) with empty in-memory lists and the compiled variant.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/product.h"
#include "i18n/i18n.h"
#include "i18n/install_lang.h"
#include "site/compliance.h"
#include "site/custom_page.h"

namespace vorkel::testing {

class SiteContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/vorkel-content-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::current_path(root_);
    i18n::SetLanguageBaseDir("language");
    ResetAll();
  }

  void TearDown() override {
    i18n::UnbindRequest();
    config::SetBuildSettingsForTest(config::CompiledBuildSettings());
    ResetAll();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }

  static void ResetAll() {
    site::ResetSitePagesForTest();
    site::ResetComplianceForTest();
    i18n::ResetInstallBundlesForTest();
  }

  // Selects the variant: "vorkel" (international, locale en) or "zuvorkel".
  static void UseVariant(const std::string& code) {
    config::BuildSettings settings = config::CompiledBuildSettings();
    settings.BuildProductCode = code;
    settings.BuildDefaultLocale = code == "zuvorkel" ? "zh-cn" : "en";
    config::SetBuildSettingsForTest(settings);
  }

  static void WriteFile(const std::string& relative, const std::string& content) {
    std::filesystem::path path(relative);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string ReadFile(const std::string& relative) {
    std::ifstream in(relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Two locales with a common catalog each, loaded with `en` as the fallback locale.
  static void LoadLocales(const std::string& en_common = "{}",
                          const std::string& zh_common = "{}") {
    WriteFile("language/en/common.json", en_common);
    WriteFile("language/zh-cn/common.json", zh_common);
    auto loaded = i18n::InitLocales();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  }

  std::filesystem::path old_cwd_;
  std::filesystem::path root_;
};

}  // namespace vorkel::testing

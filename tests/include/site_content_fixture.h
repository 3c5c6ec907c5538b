// A throwaway project root for the site-content tests: each test runs in a fresh temporary
// directory (the working directory) with empty in-memory lists and the compiled variant.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "include/compliance.h"
#include "include/custom_page.h"
#include "include/i18n.h"
#include "include/install_lang.h"
#include "include/product.h"

namespace vorkel::testing {

class SiteContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/vorkel-content-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::current_path(root_);
    include::SetLanguageBaseDir("language");
    ResetAll();
  }

  void TearDown() override {
    include::UnbindRequest();
    include::SetBuildSettingsForTest(include::CompiledBuildSettings());
    ResetAll();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }

  static void ResetAll() {
    include::ResetSitePagesForTest();
    include::ResetComplianceForTest();
    include::ResetInstallBundlesForTest();
  }

  // Selects the variant: "vorkel" (international, locale en) or "zuvorkel".
  static void UseVariant(const std::string& code) {
    include::BuildSettings settings = include::CompiledBuildSettings();
    settings.BuildProductCode = code;
    settings.BuildDefaultLocale = code == "zuvorkel" ? "zh-cn" : "en";
    include::SetBuildSettingsForTest(settings);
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
    auto loaded = include::InitLocales();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  }

  std::filesystem::path old_cwd_;
  std::filesystem::path root_;
};

}  // namespace vorkel::testing

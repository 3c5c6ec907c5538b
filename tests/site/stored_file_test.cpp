/*
 * Tests the shared rule for the site cache files: before a save replaces a file that exists but
 * does not parse, the old bytes are kept as <path>.bad and one log line names that copy, and a
 * file that cannot be read stops the save. The StoredFiles fixture captures log lines through a
 * test sink guarded by a mutex, and it can list any other files left under cache/. Each case
 * writes broken bytes, saves through a public API, then checks the .bad copy, the log and the new
 * file.
 */
#include "site/stored_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "site/compliance.h"
#include "site/custom_page.h"
#include "site/public_page.h"
#include "site/site_content_fixture.h"
#include "site/site_embed.h"

namespace vorkel::site {
namespace {

class StoredFiles : public testing::SiteContentTest {
 protected:
  void SetUp() override {
    SiteContentTest::SetUp();
    // The sink is installed after the base SetUp and removed before the base TearDown, so it
    // exists only while the temporary root does.
    platform::SetLogSinkForTest([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      logged_.emplace_back(line);
    });
  }
  void TearDown() override {
    platform::SetLogSinkForTest(nullptr);
    SiteContentTest::TearDown();
  }
  std::vector<std::string> Logged() {
    std::scoped_lock lock(mu_);
    return logged_;
  }
  // Names in cache/ and below that are neither the files themselves nor their .bad copies.
  static std::vector<std::string> StrayFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator("cache")) {
      std::string name = e.path().filename().string();
      // A file is reported unless its name ends in ".json" or ".json.bad".
      if (e.is_regular_file() && name.find(".json") + 5 != name.size() &&
          name.find(".json.bad") + 9 != name.size()) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> logged_;
};

// With 19 pages the list file is far longer than 40 bytes, so the cut copy no longer parses. After
// the reset, loading yields an empty list, and the next create saves only "fresh" after moving the
// cut bytes to .bad.
TEST_F(StoredFiles, ACutPageListIsKeptBeforeTheNextSave) {
  LoadLocales();
  for (int i = 0; i < 19; ++i) {
    ASSERT_TRUE(CreateCustomPublicPage("page-" + std::to_string(i), "", "en").ok()) << i;
  }
  std::string whole = ReadFile("cache/site_pages_custom.json");
  std::string cut = whole.substr(0, 40);
  WriteFile("cache/site_pages_custom.json", cut);
  ResetSitePagesForTest();
  EXPECT_TRUE(LoadSitePagesCustom().empty());

  ASSERT_TRUE(CreateCustomPublicPage("fresh", "", "en").ok());
  EXPECT_EQ(ReadFile("cache/site_pages_custom.json.bad"), cut);
  ASSERT_EQ(LoadSitePagesCustom().size(), 1u);
  std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[site] cache/site_pages_custom.json does not parse; kept it as "
                           "cache/site_pages_custom.json.bad before saving"),
            std::string::npos)
      << logged[0];

  // A readable file is replaced without a copy; the newest bad copy stays.
  ASSERT_TRUE(CreateCustomPublicPage("later", "", "en").ok());
  EXPECT_EQ(ReadFile("cache/site_pages_custom.json.bad"), cut);
  EXPECT_EQ(Logged().size(), 1u);
  EXPECT_TRUE(StrayFiles().empty());
}

// Each site file, including an empty site_embed.json, must be saved successfully over unparsable
// bytes. The save keeps those bytes as .bad, adds exactly one log line naming the copy, and writes
// new content in place.
TEST_F(StoredFiles, EverySiteFileKeepsWhatDoesNotParse) {
  LoadLocales();
  UseVariant("vorkel");
  ASSERT_TRUE(CreateCustomPublicPage("extra", "", "en").ok());
  struct Case {
    std::string path;
    std::string bad;  // bytes the reader refuses
    std::function<platform::Result<void>()> save;
  } cases[] = {
      {"cache/site_pages_nav.json", "{\"items\": [{\"stem\": 5}]}",
       [] { return SaveSitePagesNav(LoadSitePagesNav()); }},
      {"cache/compliance_settings.json", "{\"enabled\": tr",
       [] {
         return SaveComplianceSettings(true, "G", "GT", "<p>g</p>", "C", "CT", "<p>c</p>", "K",
                                       "cookies");
       }},
      {"cache/site_embed.json", "",
       [] { return SaveSiteEmbed("<meta name=\"a\" content=\"b\">", ""); }},
      {"cache/public_pages/en/about.json", "[\"not an object\"]",
       [] {
         return SavePublicPageOverlay("en", "about", {{"page.title", "About"}});
       }},
      {"cache/site_pages_custom.json", "{\"items\": {}}",
       [] { return CreateCustomPublicPage("other", "", "en"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WriteFile(c.path, c.bad);
    size_t before = Logged().size();
    auto saved = c.save();
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(ReadFile(c.path + ".bad"), c.bad);
    ASSERT_EQ(Logged().size(), before + 1);
    EXPECT_NE(Logged().back().find(c.path + ".bad"), std::string::npos);
    EXPECT_NE(ReadFile(c.path), c.bad);
  }
  EXPECT_TRUE(StrayFiles().empty());
}

// When the path is a directory, the file cannot be read, so ReplaceStoredFile refuses with a "keep
// <path>: " prefix and leaves the directory where it is.
TEST_F(StoredFiles, AnUnreadableFileIsNotReplaced) {
  std::filesystem::create_directories("cache/x.json");  // there, but no file to read
  auto r = ReplaceStoredFile("cache/x.json", "{}", [](std::string_view) { return true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("keep cache/x.json: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_directory("cache/x.json"));
}

}  // namespace
}  // namespace vorkel::site

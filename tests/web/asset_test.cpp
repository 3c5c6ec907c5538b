/*
 * Checks that AssetURL appends a version query taken from the asset file's modification time,
 * finding the file by mapping the URL onto disk the way the static mounts do. When no regular file
 * matches, the build version is used instead. Each fixture test runs in a fresh temporary working
 * directory whose files carry known timestamps, so every expected v= value is exact.
 */
#include "web/asset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/product.h"
#include "platform/fs/fs.h"
#include "web/asset_internal.h"

namespace vorkel::web {
namespace {

// Runs each test inside a fresh directory that mirrors the static mounts.
class AssetURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorkel-asset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Fixed mtimes make the expected query exact, e.g. app.css gives ?v=1700000000.
    Touch("static/css/app.css", 1700000000);
    Touch("static/app.js", 1700000100);
    Touch("template/default/assets/site.css", 1600000000);
    // A directory named like a stylesheet, showing that a match that is not a regular file falls
    // back to the build version.
    ASSERT_TRUE(platform::fs::MkdirAll("static/css/dir.css").ok());
    // Called once the files are in place, so no version remembered from another test's directory
    // is reused.
    detail::ForgetAssetVersionsForTest();
  }
  void TearDown() override {
    // Leaves the temporary directory before deleting it.
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void Touch(const std::string& path, time_t mtime) {
    ASSERT_TRUE(platform::fs::MkdirAll(platform::fs::Dir(path)).ok());
    std::ofstream(path) << "x";
    struct utimbuf t{mtime, mtime};
    ASSERT_EQ(utime(path.c_str(), &t), 0);
  }

  std::string dir_, old_cwd_;
};

// An existing query gets &v= rather than ?v=, surrounding spaces are trimmed, /assets/ paths also
// resolve under the default template, and blank input stays empty.
TEST_F(AssetURLTest, VersionFromFileOrBuild) {
  const std::string build = config::GetBuildSettings().BuildVersion;
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/static/css/app.css", "/static/css/app.css?v=1700000000"},
      {"  /static/css/app.css  ", "/static/css/app.css?v=1700000000"},
      {"/static/app.js?x=1", "/static/app.js?x=1&v=1700000100"},
      {"/assets/site.css", "/assets/site.css?v=1600000000"},
      {"assets/site.css", "assets/site.css?v=1600000000"},
      {"template/default/assets/site.css", "template/default/assets/site.css?v=1600000000"},
      {"static/css/app.css", "static/css/app.css?v=1700000000"},
      {"/static/css/../css/app.css", "/static/css/../css/app.css?v=1700000000"},
      {"/missing.css", "/missing.css?v=" + build},
      {"/static/css/dir.css", "/static/css/dir.css?v=" + build},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AssetURL(c.path), c.want);
  }
}

TEST_F(AssetURLTest, NoBuildVersionGivesOne) {
  config::BuildSettings saved = config::GetBuildSettings();
  config::BuildSettings s = saved;
  s.BuildVersion = "";
  config::SetBuildSettingsForTest(s);
  // With an empty build version the fallback version is the literal 1.
  EXPECT_EQ(AssetURL("/missing.css"), "/missing.css?v=1");
  config::SetBuildSettingsForTest(saved);
}

TEST(AssetDiskCandidates, MirrorTheMounts) {
  using V = std::vector<std::string>;
  // Candidates drop the query and resolve .. and doubled slashes; an assets path also tries the
  // default template's copy, duplicates are kept in order, and a bare query yields none.
  EXPECT_EQ(detail::assetDiskCandidates("/assets/a/../b.css?x=1"),
            (V{"assets/b.css", "template/default/assets/b.css"}));
  EXPECT_EQ(detail::assetDiskCandidates("assets//b.css"),
            (V{"assets/b.css", "assets/b.css", "template/default/assets/b.css"}));
  EXPECT_EQ(detail::assetDiskCandidates("template/x.css"),
            (V{"template/x.css", "template/x.css", "template/x.css"}));
  EXPECT_EQ(detail::assetDiskCandidates("?v=1"), V{});
}

}  // namespace
}  // namespace vorkel::web

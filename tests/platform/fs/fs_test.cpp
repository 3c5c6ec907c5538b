/*
 * Tests the path helpers as pure string functions, and the file helpers against a fresh temporary
 * directory made for each test. The path tests are tables of input and expected output, checked
 * one by one under a trace naming the input. FilesTest makes the directory in SetUp and fixes the
 * umask at 022 so created modes are predictable. TearDown restores the old umask and deletes the
 * tree. Entries and Mode let a test see leftover files and permission bits.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vorkel::platform::fs {
namespace {

// A '..' at the root of a rooted path stops at '/', but in a relative path it is kept. For
// example, in 'abc/def/../../../ghi/jkl/../../../mno', abc and def cancel and one '..' remains.
// Then ghi and jkl cancel and a second '..' remains, giving '../../mno'.
TEST(Path, CleanMatchesGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"abc//def//ghi", "abc/def/ghi"},
      {"///abc//", "/abc"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"/../a/..b", "/a/..b"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    // The trace names the failing input, since all cases share one EXPECT line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

// Join cleans its result, so '..' parts are resolved. 'a' joined with '../../b' gives 'a/../../b',
// which cleans to '../b'. Empty parts are skipped, and all-empty input gives '' rather than '.'.
TEST(Path, JoinDirBaseExt) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("/root/", "cache", "runtime_config.json"), "/root/cache/runtime_config.json");
  EXPECT_EQ(Join("/", "..", "x"), "/x");
  EXPECT_EQ(Join("a", "../../b"), "../b");

  // Dir is the cleaned text before the last slash, or '.' when there is none. Base strips trailing
  // slashes first, so 'x/' gives 'x'. Ext starts at the last dot of the final element only, so
  // 'a.dir/b' has none and '.x' is its own extension.
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"/.", "/", ".", "."},
      {"x/", "x", "x", ""},
      {"abc", ".", "abc", ""},
      {"/foo", "/", "foo", ""},
      {"a/b/.x", "a/b", ".x", ".x"},
      {"a/b/c.pb.go", "a/b", "c.pb.go", ".go"},
      {"a.dir/b", "a.dir", "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Ext(c.in), c.ext);
  }
  // Only a leading '/' makes a path absolute; empty input does not.
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. umask returns
  // the previous mask, which is kept for TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/vorkel-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    // The path is single-quoted for the shell; a nonzero exit fails the test.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Names come in readdir order, so tests only compare directories expected to hold a single
  // entry.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
  }
  // Masks to the permission bits, so the results compare against values like 0644. The stat result
  // is not checked.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// The new mode 0600 must replace the old file's 0644, and no temporary sibling may be left behind.
TEST_F(FilesTest, AtomicReplaceLeavesOnlyTarget) {
  std::string target = dir_ + "/config.json";
  ASSERT_TRUE(WriteFile(target, "old", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(target, "{\n}\n", 0600).ok());
  EXPECT_EQ(*ReadFile(target), "{\n}\n");
  EXPECT_EQ(Mode(target), 0600u);  // the fresh file's mode, not the old file's
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(FilesTest, AtomicReplaceFailuresKeepTarget) {
  // A directory where the file should be: the rename fails, the temporary file goes.
  std::string target = dir_ + "/runtime_config.json";
  ASSERT_TRUE(MkdirAll(target).ok());
  Result<void> r = WriteFileAtomic(target, "x", 0600);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a prefix test: the error must start with "rename <target>.tmp-",
  // which names the temporary file.
  EXPECT_EQ(r.error().message().rfind("rename " + target + ".tmp-", 0), 0u) << r.error().message();
  EXPECT_TRUE(IsDir(target));
  // The temporary file is removed after the failed rename, leaving only the directory.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"runtime_config.json"});

  // With a missing parent, the write fails before any rename, and the system error text is
  // appended after ': '.
  r = WriteFileAtomic(dir_ + "/missing/x.json", "x", 0600);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(": no such file or directory"), std::string::npos);
}

// Plain WriteFile on an existing file rewrites it in place. The inode stays the same, the 0600
// argument is ignored in favour of the existing 0644, and shorter content truncates the rest.
TEST_F(FilesTest, InPlaceRewriteKeepsInodeAndMode) {
  std::string target = dir_ + "/nav.json";
  ASSERT_TRUE(WriteFile(target, "longer content", 0644).ok());
  EXPECT_EQ(Mode(target), 0644u);
  struct stat before, after;
  stat(target.c_str(), &before);
  ASSERT_TRUE(WriteFile(target, "short", 0600).ok());
  stat(target.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Mode(target), 0644u);
  EXPECT_EQ(*ReadFile(target), "short");

  Result<std::string> missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  // Errors read "open <path>: <error text>".
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: no such file or directory");
}

// A second MkdirAll on an existing tree succeeds, and new directories get 0755 under the 022
// umask. It fails when a component is a regular file.
TEST_F(FilesTest, MkdirAllAndTimes) {
  std::string deep = dir_ + "/cache/public_pages/en";
  ASSERT_TRUE(MkdirAll(deep).ok());
  ASSERT_TRUE(MkdirAll(deep).ok());
  EXPECT_TRUE(IsDir(deep));
  EXPECT_EQ(Mode(dir_ + "/cache"), 0755u);
  ASSERT_TRUE(WriteFile(dir_ + "/cache/file", "", 0644).ok());
  EXPECT_TRUE(IsRegularFile(dir_ + "/cache/file"));
  EXPECT_FALSE(MkdirAll(dir_ + "/cache/file/sub").ok());

  std::string f = dir_ + "/cache/file";
  // The first timespec is the access time and the second the modification time. ModTime must
  // report the second one, with nanoseconds intact.
  timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  Result<FileTime> t = ModTime(f);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (FileTime{1700000000, 123456789}));
  EXPECT_FALSE(ModTime(dir_ + "/none").ok());

  EXPECT_TRUE(RemoveIfExists(f).ok());
  // Removing an already missing file still succeeds.
  EXPECT_TRUE(RemoveIfExists(f).ok());
  EXPECT_FALSE(Exists(f));
}

}  // namespace
}  // namespace vorkel::platform::fs

/*
 * Tests the helpers that recognise, locate, list, hash and delete update package files kept in one
 * directory. A package name must have the form vorkel-MAJOR.MINOR.PATCH.zip, or end in .zip.part
 * for an unfinished download. Any directory part of a given name is dropped, so every operation
 * acts on files directly in the root. The tests run with dir_ as the working directory, so the
 * relative names written here are the files the helpers scan and delete.
 */
#include "hub/ota_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <string>
#include <vector>

#include "hub/hub_test_util.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"

namespace vorkel::hub {
namespace {

using testing::HubTest;

class OTAFilesTest : public HubTest {
 protected:
  // Writes `data` to `name` relative to the working directory; a positive mtime sets both access
  // and modification time, so listing tests control ModifiedAt.
  void Write(const std::string& name, const std::string& data, int64_t mtime = 0) {
    std::ofstream(name, std::ios::binary) << data;
    if (mtime > 0) {
      struct utimbuf t {
        static_cast<time_t>(mtime), static_cast<time_t>(mtime)
      };
      ASSERT_EQ(utime(name.c_str(), &t), 0);
    }
  }
};

TEST_F(OTAFilesTest, PackageNames) {
  struct Case {
    const char* name;
    bool allowed;
  };
  // Blanks around the name and a directory prefix with either slash are tolerated. The version
  // needs three dot-separated groups of digits, and prefix and extension are matched
  // case-sensitively.
  const Case cases[] = {
      {"vorkel-3.41.9.zip", true},
      {"vorkel-3.41.9.zip.part", true},
      {"sub/vorkel-3.41.9.zip", true},
      {"sub\\vorkel-3.41.9.zip", true},
      {" vorkel-3.41.9.zip ", true},
      {"vorkel-10.0.123.zip", true},
      {"vorkel-3.41.zip", false},
      {"Vorkel-3.41.9.zip", false},
      {"other-3.41.9.zip", false},
      {"vorkel-3.41.9.zip.tmp", false},
      {"vorkel-3.41.9.ZIP", false},
      {"vorkel-3.41.9a.zip", false},
      {"vorkel-3..9.zip", false},
      {"vorkel-3.41.9.zip/", false},
      {"", false},
      {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(otaAllowedBasename(c.name), c.allowed) << c.name;
}

TEST_F(OTAFilesTest, SafeJoinStaysInTheRoot) {
  // Only the basename of the relative path is kept, so ../../etc is dropped and the result stays
  // inside the root; a trailing slash on the root adds no second slash.
  auto p = otaSafeJoin("/srv/vk/", "../../etc/vorkel-1.2.3.zip");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/srv/vk/vorkel-1.2.3.zip");
  // Anything that is not a package name after stripping is refused with the generic
  // invalid-argument error, including a traversal that ends in "..".
  for (const char* bad : {"../etc/passwd", "vorkel-1.2.3.zip.tmp", "", "x/.."}) {
    auto r = otaSafeJoin("/srv/vk", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid argument");
  }
}

TEST_F(OTAFilesTest, VersionsCompareNumerically) {
  // The version is read from the basename, with .zip.part accepted too; a name that is not a
  // package yields an empty string.
  EXPECT_EQ(parseOTAVersionFromName("dir/vorkel-3.41.9.zip.part"), "3.41.9");
  EXPECT_EQ(parseOTAVersionFromName("other-3.41.9.zip"), "");
  // Blanks and a leading v are trimmed, parsing stops at a pre-release or build suffix, and empty
  // input gives {0}. A non-numeric group, or one too large for int64, becomes 0.
  EXPECT_EQ(otaSemVerParts(" v1.2.3-beta+7 "), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(otaSemVerParts(""), (std::vector<int64_t>{0}));
  EXPECT_EQ(otaSemVerParts("1.x.99999999999999999999"), (std::vector<int64_t>{1, 0, 0}));
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Groups compare as numbers, and missing trailing groups count as zero, so 1.10.0 is newer than
  // 1.9.9 and 1.2 equals 1.2.0; the case of the v and any suffix make no difference.
  const Case cases[] = {{"1.2", "1.2.0", 0},     {"1.10.0", "1.9.9", 1},
                        {"v1.2.3", "V1.2.3", 0}, {"1.2.3-beta", "1.2.3", 0},
                        {"3.9.1", "3.10.0", -1}, {"", "0.0", 0}};
  for (const Case& c : cases) EXPECT_EQ(otaSemVerCompare(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST_F(OTAFilesTest, ListingOrder) {
  // A directory with no packages lists as an empty vector rather than an error.
  auto empty = scanOTAFiles(dir_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Write("vorkel-3.9.1.zip", "a", 1000);
  Write("vorkel-3.10.0.zip.part", "bb", 3000);
  Write("vorkel-3.10.0.zip", "ccc", 2000);
  Write("vorkel-3.9.1.zip.part", "d", 5000);
  // A name that is not a package, a .tmp leftover and a directory named like a package must all be
  // left out of the listing.
  Write("other-4.0.0.zip", "x");
  Write("vorkel-4.0.0.zip.tmp", "x");
  ASSERT_EQ(mkdir("vorkel-9.9.9.zip", 0755), 0);
  auto files = scanOTAFiles(dir_);
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Filename);
  // Entries are ordered by version, newest first, and a finished package comes before its part,
  // whatever their modification times.
  EXPECT_EQ(names, (std::vector<std::string>{"vorkel-3.10.0.zip", "vorkel-3.10.0.zip.part",
                                             "vorkel-3.9.1.zip", "vorkel-3.9.1.zip.part"}));
  const otaFileEntry& part = (*files)[1];
  EXPECT_TRUE(part.IsPartial);
  EXPECT_EQ(part.Version, "3.10.0");
  EXPECT_EQ(part.SizeBytes, 2);
  EXPECT_EQ(part.ModifiedAt, 3000);
  // Keys follow the order shown, edition reads free and verify_state stays empty after a plain
  // scan.
  EXPECT_EQ(platform::json::Encode(part.ToJSON()),
            R"({"filename":"vorkel-3.10.0.zip.part","version":"3.10.0","edition":"free",)"
            R"("size_bytes":2,"modified_at":3000,"is_partial":true,"verify_state":""})");
  // A missing directory, unlike an empty one, is an error.
  EXPECT_FALSE(scanOTAFiles(dir_ + "/missing"));
}

TEST_F(OTAFilesTest, DigestIgnoresLetterCase) {
  Write("vorkel-1.0.0.zip", "hello");
  // The expected digest is computed as lowercase hex, and the test passes it in uppercase.
  const std::string hex = platform::crypto::HexEncode(platform::crypto::Sha256("hello"));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // d.hex holds the file's digest in lowercase, whatever case the expected value had.
  OTAFileDigest d = verifyOTAFileSHA256("vorkel-1.0.0.zip", upper);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.hex, hex);
  // An empty expected value skips the comparison, while a mismatching value fails.
  EXPECT_TRUE(verifyOTAFileSHA256("vorkel-1.0.0.zip", "").ok);
  EXPECT_FALSE(verifyOTAFileSHA256("vorkel-1.0.0.zip", std::string(64, '0')).ok);
  // A file that cannot be read fails and leaves hex empty.
  d = verifyOTAFileSHA256("missing.zip", "");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.hex, "");
}

TEST_F(OTAFilesTest, DeleteOnlyPackageFiles) {
  Write("config.json", "{}");
  Write("vorkel-1.0.0.zip.part", "x");
  ASSERT_EQ(mkdir("sub", 0755), 0);
  // Names that are not packages must fail as kInvalidName before anything is removed; why starts
  // as kRemove so the assertion shows it was overwritten.
  for (const char* name : {"config.json", "../config.json", "sub/../config.json", ""}) {
    OTADeleteFailure why = OTADeleteFailure::kRemove;
    auto r = DeleteOTAFile(dir_, name, &why);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(why, OTADeleteFailure::kInvalidName) << name;
  }
  EXPECT_TRUE(platform::fs::Exists("config.json"));
  // A directory part is dropped: the file in the root goes.
  EXPECT_TRUE(DeleteOTAFile(dir_, "sub/vorkel-1.0.0.zip.part"));
  EXPECT_FALSE(platform::fs::Exists("vorkel-1.0.0.zip.part"));
  OTADeleteFailure why = OTADeleteFailure::kInvalidName;
  // Deleting the same file a second time fails as kRemove, and the message carries the joined path
  // and the system error text.
  auto missing = DeleteOTAFile(dir_, "vorkel-1.0.0.zip.part", &why);
  ASSERT_FALSE(missing);
  EXPECT_EQ(why, OTADeleteFailure::kRemove);
  EXPECT_EQ(missing.error().message(),
            "remove " + dir_ + "/vorkel-1.0.0.zip.part: No such file or directory");
}

}  // namespace
}  // namespace vorkel::hub
